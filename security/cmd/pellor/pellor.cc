#include "security/cmd/pellor/pellor.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <ostream>

#include "security/crypto.h"
#include "security/json.h"

namespace security::cmd::pellor {
namespace {

bool sameKey(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

bool text(const json::Value& v, std::string& out) {
  if (v.kind != json::Value::Kind::String) return false;
  out = v.text;
  return true;
}

// Decodes "amt" as a whole new value, so a repeated "amt" replaces the
// earlier one. The password's text is wiped from the value tree once copied.
bool decodeAMT(json::Value& v, wake::AMTConfig& out) {
  if (v.kind != json::Value::Kind::Object) return false;
  out = wake::AMTConfig{};
  for (auto& [key, item] : v.members) {
    bool ok = false;
    if (sameKey(key, "endpoint")) {
      ok = text(item, out.endpoint);
    } else if (sameKey(key, "certificate_sha256")) {
      ok = text(item, out.certificate_sha256);
    } else if (sameKey(key, "username")) {
      ok = text(item, out.username);
    } else if (sameKey(key, "password")) {
      ok = item.kind == json::Value::Kind::String;
      if (ok) out.password = SecretBytes(item.text);
      Wipe(item.text);
    }
    if (!ok) return false;
  }
  return true;
}

// Wipes every string of a value tree (the request may carry a password).
void wipeTree(json::Value& v) {
  Wipe(v.text);
  for (auto& item : v.items) wipeTree(item);
  for (auto& [key, item] : v.members) wipeTree(item);
}

bool decodeTop(json::Value& v, Request& out) {
  if (v.kind != json::Value::Kind::Object) return false;
  for (auto& [key, item] : v.members) {
    bool ok = false;
    if (sameKey(key, "operation")) {
      ok = text(item, out.operation);
    } else if (sameKey(key, "deadline")) {
      ok = item.kind == json::Value::Kind::Number &&
           json::ParseInteger(item.text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                              out.deadline);
    } else if (sameKey(key, "amt")) {
      ok = decodeAMT(item, out.amt);
    }
    if (!ok) return false;
  }
  return true;
}

// Reads the descriptor to its end through a limit of kMaxRequest + 1 bytes,
// straight into one buffer that is wiped after decoding. Empty on any read
// error (an interrupted read is retried) or when the limit is reached: an
// error must never pass for the end of a shorter request.
std::optional<std::string> readRequest(int fd) {
  std::string raw(kMaxRequest + 1, '\0');
  size_t n = 0;
  while (n < raw.size()) {
    ssize_t got = ::read(fd, raw.data() + n, raw.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Wipe(raw);
      return std::nullopt;
    }
    if (got == 0) break;
    n += size_t(got);
  }
  if (n > kMaxRequest) {
    Wipe(raw);
    return std::nullopt;
  }
  // Shrink in place so the bytes past the request stay in the same buffer.
  raw.resize(n);
  return std::optional<std::string>(std::move(raw));
}

// The context of a power-on: its deadline is the request's deadline in whole
// Unix seconds, carried over to the monotonic clock.
wake::Context deadlineContext(int64_t deadline) {
  return wake::Context::Until(std::chrono::system_clock::time_point(std::chrono::seconds(deadline)));
}

}  // namespace

std::optional<Request> DecodeRequest(std::string_view raw) {
  json::Value v;
  if (!json::ParseLoose(raw, v)) return std::nullopt;
  Request req;
  bool ok = decodeTop(v, req);
  wipeTree(v);
  if (!ok) return std::nullopt;
  return req;
}

bool UsageOK(int argc, const char* const* argv) { return argc == 2 && std::string_view(argv[1]) == "--json"; }

int reply(std::ostream& out, std::string_view state, int status) {
  Response r;
  r.state = std::string(state);
  std::string line = Canonical(r);
  line += '\n';
  out.write(line.data(), std::streamsize(line.size()));
  out.flush();
  return out.good() ? status : kExitFailed;
}

int execute(int in, std::ostream& out, int64_t now, const PowerOnFunc& powerOn) {
  const std::string_view invalid = "invalid_request";
  std::optional<Request> req;
  if (auto raw = readRequest(in)) {
    req = DecodeRequest(*raw);
    Wipe(*raw);
  }
  if (!req || !CodeOf([&] { req->amt.Validate(); }).empty()) return reply(out, invalid, kExitFailed);
  if (!(req->deadline > now && req->deadline <= now + kMaxDeadlineAhead)) return reply(out, invalid, kExitFailed);
  if (req->operation == "validate") return reply(out, "validated", kExitOK);
  if (req->operation != "power_on") return reply(out, invalid, kExitFailed);
  try {
    powerOn(req->amt, deadlineContext(req->deadline));
  } catch (...) {
    return reply(out, "outcome_unconfirmed", kExitFailed);
  }
  return reply(out, "signal_accepted", kExitOK);
}

}  // namespace security::cmd::pellor
