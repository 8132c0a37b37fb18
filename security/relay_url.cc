/*
 * Splits a relay URL into its parts and decides whether a connector may use it. ParseRelayURL cuts
 * the text from the outside in, taking scheme, fragment, query, path, user information and port in
 * turn, and the order matters because each cut limits where the next separator is looked for.
 * CheckRelayURL then applies its rules to the parsed parts and reports the first one broken. When
 * parsing fails, the output keeps the parts read so far.
 */
#include "security/relay_url.h"

#include <algorithm>

namespace security {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2f" into 2 * 16 + 15 = 47, the slash. An escape cut off by the end of the text gives -1
// for the missing digit and fails, leaving out partly filled.
bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool schemeByte(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

bool ParseRelayURL(std::string_view text, RelayURL& out) {
  out = RelayURL{};
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control bytes.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!schemeByte(text[i], i == 0)) return false;
  }
  out.scheme.assign(text.substr(0, colon));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first because a "?" after the "#" belongs to it and must not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!percentDecode(rest.substr(hash + 1), out.fragment)) return false;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    out.query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return false;
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  out.rawPath.assign(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
  if (!percentDecode(out.rawPath, out.path)) return false;
  // Splits at the last "@", so an earlier one stays in the user information and not in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.userInfo = true;
    authority = authority.substr(at + 1);
  }
  out.hostPort.assign(authority);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host.assign(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    out.host.assign(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (out.host.find_first_of("[]") != std::string::npos) return false;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  out.port.assign(port);
  // Decoding waits until the port is split off, so an escaped colon cannot act as a separator. It
  // needs its own buffer because percentDecode clears its output first, which would wipe the host
  // it is reading.
  std::string decodedHost;
  if (!percentDecode(out.host, decodedHost)) return false;
  out.host = decodedHost;
  return true;
}

std::string CheckRelayURL(std::string_view text, bool allowLoopback, RelayURL& u) {
  if (!ParseRelayURL(text, u) || u.host.empty() || u.userInfo || !u.query.empty() || !u.fragment.empty()) {
    return "invalid_stream_origin";
  }
  bool secure = u.scheme == "wss";
  // Compares the host as text, so "localhost" does not qualify.
  bool loopback = u.scheme == "ws" && allowLoopback && u.host == "127.0.0.1";
  if (!secure && !loopback) return "secure_stream_origin_required";
  constexpr std::string_view kSuffix = "/e2e/bridge";
  // The length test comes first because the unsigned subtraction would wrap on a shorter path. For
  // "/x/e2e/bridge" the comparison starts at 13 - 11 = 2.
  if (u.path.size() < kSuffix.size() || u.path.compare(u.path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return "invalid_stream_path";
  }
  return "";
}

}  // namespace security
