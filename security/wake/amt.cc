/*
 * Powers on a machine through its AMT web service over HTTPS with a pinned certificate. PowerOn
 * first validates the settings and parses the endpoint into an address to connect to and the
 * authority text, then builds one client for the attempt. An unauthenticated Identify request must
 * come first, because its 401 reply carries the challenge from which the Digest authorization of
 * the power request is computed. The reply is then checked against the message ID of that request.
 * Parsing reports a refusal as an empty optional, while Validate and PowerOn turn failures into
 * the single ErrAMT.
 */
#include "security/wake/amt.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "security/encoding.h"
#include "security/wake/amt_internal.h"
#include "security/wake/https.h"

namespace security::wake {

// Validate and PowerOn throw this one value whatever went wrong, so a caller cannot tell a bad
// setting from a network failure or a refused login.
const Rejected ErrAMT{std::string(kErrAMTText)};

namespace {

constexpr std::string_view kContentType = "application/soap+xml;charset=UTF-8";

bool privateIPv4(const uint8_t* a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Parses an IP literal and applies the private-address rule; on success
// `canonical` holds the address to connect to.
bool privateLiteral(const std::string& host, bool bracketed, std::string& canonical) {
  // Sized for IPv6; an IPv4 address fills only the first four bytes.
  std::array<uint8_t, 16> a{};
  char text[INET6_ADDRSTRLEN] = {};
  if (!bracketed) {
    // inet_pton takes only numeric addresses, so a host name fails here and no name lookup decides
    // where the connection goes.
    if (inet_pton(AF_INET, host.c_str(), a.data()) != 1 || !privateIPv4(a.data())) return false;
    canonical = host;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), a.data()) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped, 12) == 0) {
    // An IPv4-mapped address counts as the IPv4 address it carries.
    if (!privateIPv4(a.data() + 12) || inet_ntop(AF_INET, a.data() + 12, text, sizeof text) == nullptr) return false;
  } else {
    // fc00::/7 (unique local); the unspecified address is not inside it.
    if ((a[0] & 0xfe) != 0xfc || inet_ntop(AF_INET6, a.data(), text, sizeof text) == nullptr) return false;
  }
  canonical = text;
  return true;
}

// Quotes and backslashes are refused because they would need escaping inside the quoted strings of
// a Digest header. Empty text passes here; validated checks for that itself.
bool printableCredential(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Escapes text as XML character data: the markup characters, quotes, tab,
// line feed and carriage return become references; bytes that are not valid
// UTF-8 or not XML characters become U+FFFD.
std::string escapeXML(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* ref = nullptr;
    switch (c) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&#34;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      case '\t':
        ref = "&#x9;";
        break;
      case '\n':
        ref = "&#xA;";
        break;
      case '\r':
        ref = "&#xD;";
        break;
      default:
        break;
    }
    if (ref != nullptr) {
      out += ref;
      ++i;
      continue;
    }
    // Tab, line feed and carriage return were already turned into references above, so only
    // control characters that XML 1.0 forbids reach this test.
    if (c < 0x20) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one. A zero length
    // or a sequence cut off by the end of the text leaves `rune` empty.
    size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    std::string_view rune = len && i + len <= s.size() ? s.substr(i, len) : std::string_view{};
    // U+FFFE and U+FFFF are not XML characters.
    if (rune.empty() || !validUTF8(rune) || rune == "\xEF\xBF\xBE" || rune == "\xEF\xBF\xBF") {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by `len`, so a valid character right after a broken lead byte is
      // kept. A text ending in E2 82 therefore gives two U+FFFD.
      ++i;
      continue;
    }
    out += rune;
    i += len;
  }
  return out;
}

// Neither argument is escaped, so both must already be valid XML text, as the literals passed by
// AMTPowerOnSOAP are.
std::string selector(std::string_view name, std::string_view value) {
  std::string out = "<w:Selector Name=\"";
  out += name;
  out += "\">";
  out += value;
  out += "</w:Selector>";
  return out;
}

// The full check of the settings; the endpoint's connection parts on success.
std::optional<AMTEndpoint> validated(const AMTConfig& c) {
  auto ep = ParseAMTEndpoint(c.endpoint);
  if (!ep) return std::nullopt;
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Either letter case passes, and client()
  // lowers it before handing it on.
  if (c.certificate_sha256.size() != 64) return std::nullopt;
  for (char ch : c.certificate_sha256) {
    if (!isHex(ch)) return std::nullopt;
  }
  if (c.username.empty() || c.username.size() > 64) return std::nullopt;
  if (c.password.empty() || c.password.size() > 256) return std::nullopt;
  if (!printableCredential(c.username) || !printableCredential(c.password.view())) return std::nullopt;
  return ep;
}

// A new HTTPS client for one power-on.
std::unique_ptr<PinnedHttpsClient> client(const AMTConfig& c, const AMTEndpoint& ep) {
  return std::make_unique<PinnedHttpsClient>(ep.address, uint16_t(16993), ep.authority, std::string(kAMTPath),
                                             lowerASCII(c.certificate_sha256));
}

std::optional<HttpsReply> post(const Context& ctx, PinnedHttpsClient& http, std::string_view body,
                               std::string_view authorization) {
  return http.post(ctx, body, kContentType, authorization);
}

// The two-request exchange: the unauthenticated probe that draws the Digest
// challenge, then the authenticated power-state change. Nothing is retried.
void powerOn(const Context& ctx, PinnedHttpsClient& http, const AMTConfig& c) {
  auto probe = post(ctx, http, AMTIdentifySOAP(), "");
  // Anything but a 401 with a challenge ends the exchange here, even a 200, before the password is
  // used.
  if (!probe || probe->code != 401 || probe->challenge.empty()) throw ErrAMT;
  // Sixteen random bytes become 32 hex digits. The same value must go into the Digest computation,
  // the SOAP MessageID and the reply check, so generate it once per power-on.
  std::string messageID = LowerHex(RandomBytes(16));
  std::string authorization =
      DigestAuthorization(probe->challenge, c.username, c.password.view(), "POST", kAMTPath, messageID);
  auto reply = post(ctx, http, AMTPowerOnSOAP(c.endpoint, messageID), authorization);
  if (!reply || reply->code != 200) throw ErrAMT;
  validatePowerResponse(reply->body, messageID);
}

}  // namespace

std::optional<AMTEndpoint> ParseAMTEndpoint(std::string_view url) {
  size_t colon = url.find(':');
  // The scheme matches in any letter case, so "HTTPS:" passes too.
  if (colon == std::string_view::npos || lowerASCII(url.substr(0, colon)) != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;  // query or fragment
  size_t slash = rest.find('/');
  // The path must equal kAMTPath exactly; a trailing slash or a further segment is refused.
  if (slash == std::string_view::npos || rest.substr(slash) != kAMTPath) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information

  std::string host;
  std::string_view port;
  bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    size_t close = authority.find(']');
    // When "]" ends the authority, substr yields an empty view, so a missing port is refused
    // without an exception. Passing this test also proves that close + 2 is within the text for
    // the port below.
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    port = authority.substr(close + 2);
  } else {
    size_t c = authority.rfind(':');
    if (c == std::string_view::npos) return std::nullopt;  // no explicit port
    host = std::string(authority.substr(0, c));
    port = authority.substr(c + 1);
  }
  // Compared as text, not as a number, so an empty port or another spelling does not match.
  if (port != kAMTPort) return std::nullopt;
  AMTEndpoint ep;
  if (!privateLiteral(host, bracketed, ep.address)) return std::nullopt;
  ep.authority = std::string(authority);
  return ep;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and the shift
    // would then give a negative index. Byte 0x0f becomes "0f".
    auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void AMTConfig::Validate() const {
  // Runs the same check PowerOn starts with, and sends nothing.
  if (!validated(*this)) throw ErrAMT;
}

void AMTConfig::PowerOn(const Context& ctx) const {
  try {
    auto ep = validated(*this);
    if (!ep) throw ErrAMT;
    auto http = client(*this, *ep);
    // The inner handler closes the client's idle connections on failure, as the line after it does
    // on success. The outer one then replaces whatever was thrown, including errors from the reply
    // check, with ErrAMT.
    try {
      powerOn(ctx, *http, *this);
    } catch (...) {
      http->closeIdle();
      throw;
    }
    http->closeIdle();
  } catch (...) {
    throw ErrAMT;
  }
}

// Built from constants alone, so nothing needs escaping and no setting from the configuration
// appears in the unauthenticated request.
std::string AMTIdentifySOAP() {
  std::string out = "<s:Envelope xmlns:s=\"";
  out += kSOAPEnvelopeNS;
  out += "\"><s:Body><Identify xmlns=\"";
  out += kIdentityNS;
  out += "\"></Identify></s:Body></s:Envelope>";
  return out;
}

// Only `endpoint` is escaped. `messageID` goes in as it is, which holds for the hex digits powerOn
// passes; another caller must keep to characters that need no escaping.
std::string AMTPowerOnSOAP(std::string_view endpoint, std::string_view messageID) {
  std::string out;
  out.reserve(2048);
  out += "<s:Envelope xmlns:s=\"";
  out += kSOAPEnvelopeNS;
  out += "\" xmlns:a=\"";
  out += kAddressingNS;
  out += "\" xmlns:w=\"";
  out += kWSManNS;
  out += "\"><s:Header><a:To>";
  out += escapeXML(endpoint);
  out += "</a:To><a:ReplyTo><a:Address>";
  out += kAnonymous;
  out += "</a:Address></a:ReplyTo><a:Action>";
  out += kPowerServiceURI;
  out += "/RequestPowerStateChange</a:Action><a:MessageID>uuid:";
  out += messageID;
  out += "</a:MessageID><w:ResourceURI>";
  out += kPowerServiceURI;
  out += "</w:ResourceURI><w:SelectorSet>";
  // These header selectors pick the power service that receives the call; the pair in the body
  // further down names the computer system it acts on.
  out += selector("CreationClassName", "CIM_PowerManagementService");
  out += selector("Name", "Intel(r) AMT Power Management Service");
  out += selector("SystemCreationClassName", "CIM_ComputerSystem");
  out += selector("SystemName", "Intel(r) AMT");
  out += "</w:SelectorSet></s:Header><s:Body><p:RequestPowerStateChange_INPUT xmlns:p=\"";
  out += kPowerServiceURI;
  out += "\"><p:PowerState>2</p:PowerState><p:ManagedElement><a:Address>";
  out += kAnonymous;
  out += "</a:Address><a:ReferenceParameters><w:ResourceURI>";
  out += kComputerSystemURI;
  out += "</w:ResourceURI><w:SelectorSet>";
  out += selector("CreationClassName", "CIM_ComputerSystem");
  out += selector("Name", "ManagedSystem");
  out +=
      "</w:SelectorSet></a:ReferenceParameters></p:ManagedElement></p:RequestPowerStateChange_INPUT></s:Body>"
      "</s:Envelope>";
  return out;
}

}  // namespace security::wake
