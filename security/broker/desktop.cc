#include "security/broker/desktop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "security/broker/pairing.h"
#include "security/crypto.h"
#include "security/encoding.h"

namespace security {
namespace {

// The self-addressed power actions that are signed without a peer grant.
bool selfPowerAction(std::string_view action) {
  return action == "power.configure" || action == "power.routes" || action == "power.reserve" ||
         action == "power.signal";
}

[[noreturn]] void unencodable() { throw Rejected("resource_result_size"); }

// The double a JSON number literal reads as; false when it is not one or
// lies outside the finite doubles.
bool readDouble(std::string_view literal, double& out) {
  const char* end = literal.data() + literal.size();
  auto r = std::from_chars(literal.data(), end, out);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(out);
}

// A number read as a double-precision value and written canonically: a
// whole number in plain decimal without fraction or exponent (1.0 and 1e0
// as 1, -0 as 0, 1e21 as its 22 digits), any other as the shortest text
// that reads back to the same double. For a whole number, plain decimal
// means the fewest digits that read back to the same double, and among as
// many the exact value: 1e23 (no double) is written as the nearest double,
// 99999999999999991611392, which is shorter than a 1 and 23 zeros.
void writeNumber(std::string& out, std::string_view literal) {
  double x = 0;
  if (!readDouble(literal, x)) unencodable();
  // Wide enough for the plain decimal of the largest double (309 digits).
  char buf[352];
  std::to_chars_result r;
  if (x == std::trunc(x)) {
    if (x == 0) x = 0;  // the whole number zero has no sign
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, x);
  }
  if (r.ec != std::errc()) unencodable();
  out.append(buf, r.ptr);
}

// Writes an object's members with their keys in byte order. Keys that would
// be written as the same text (repeated, or differing only in invalid
// UTF-8) make the object unencodable.
template <class Members, class Write>
void writeObject(std::string& out, const Members& members, Write&& writeMember) {
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& m : members) keys.push_back(m.first);
  try {
    json::requireDistinctKeys(keys);
  } catch (const Rejected&) {
    unencodable();
  }
  json::Writer w(out);
  w.put('{');
  bool first = true;
  for (const auto& m : members) {
    if (!first) w.put(',');
    first = false;
    w.string(m.first);
    w.put(':');
    writeMember(m.second);
  }
  w.put('}');
}

void writeCanonical(std::string& out, const json::Value& v, int depth) {
  // Stops early once the result is too long, and on a tree deeper than any
  // request the strict reader lets in.
  if (out.size() > kMaxResourceResult || depth > json::kMaxDepth) unencodable();
  json::Writer w(out);
  switch (v.kind) {
    case json::Value::Kind::Null:
      return w.null();
    case json::Value::Kind::Bool:
      return w.boolean(v.boolean);
    case json::Value::Kind::Number:
      return writeNumber(out, v.text);
    case json::Value::Kind::String:
      return w.string(v.text);
    case json::Value::Kind::Encoded: {
      // A record's own encoding keeps its declared field order: read it
      // back so its members are written in byte order here.
      json::Value tree;
      if (!json::ParseLoose(v.text, tree)) unencodable();
      return writeCanonical(out, tree, depth);
    }
    case json::Value::Kind::Array:
      w.put('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) w.put(',');
        writeCanonical(out, v.items[i], depth + 1);
      }
      return w.put(']');
    case json::Value::Kind::Object: {
      std::vector<std::pair<std::string_view, const json::Value*>> members;
      members.reserve(v.members.size());
      for (const auto& m : v.members) members.emplace_back(m.key, &m.value);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      return writeObject(out, members, [&](const json::Value* member) { writeCanonical(out, *member, depth + 1); });
    }
  }
}

// The member of an object, or null.
const json::Value* memberOf(const json::Value& object, std::string_view key) {
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A text value, or "" for a missing or non-text one.
std::string_view textOf(const json::Value* v) {
  return v != nullptr && v->kind == json::Value::Kind::String ? std::string_view(v->text) : std::string_view();
}

const json::Value* entry(const Map<json::Value>& result, const std::string& key) {
  auto it = result.find(key);
  return it == result.end() ? nullptr : &it->second;
}

bool isVersionOne(const json::Value* v) {
  double x = 0;
  return v != nullptr && v->kind == json::Value::Kind::Number && readDouble(v->text, x) && x == 1;
}

// A wake permission that this device issues for itself in `network`.
bool ownWakePermission(const json::Value* result, const std::string& device, std::string_view network) {
  return result != nullptr && result->kind == json::Value::Kind::Object &&
         textOf(memberOf(*result, "kind")) == "wake-permission" && textOf(memberOf(*result, "target")) == device &&
         textOf(memberOf(*result, "network")) == network;
}

bool resultFieldsOK(const Map<json::Value>& result) {
  const json::Value* hash = entry(result, "request_sha256");
  const json::Value* id = entry(result, "id");
  std::string_view state = textOf(entry(result, "state"));
  return hash != nullptr && hash->kind == json::Value::Kind::String && hash->text.size() == 64 && id != nullptr &&
         id->kind == json::Value::Kind::String && id->text.size() >= 16 && id->text.size() <= 100 &&
         (state == "completed" || state == "failed" || state == "unknown");
}

}  // namespace

std::string resourceResultBody(const Map<json::Value>& result) {
  std::string out;
  writeObject(out, result, [&](const json::Value& member) { writeCanonical(out, member, 1); });
  if (out.size() > kMaxResourceResult) unencodable();
  return out;
}

Signed prepareDesktopAt(Server& s, const DesktopIntent& intent, int64_t now) {
  intent.Validate(now);
  const LocalPolicy live = s.livePolicy();
  auto network = live.networks.find(intent.network);
  const bool fromHere = network != live.networks.end() && intent.sender == live.device;
  bool allowed = false;
  if (fromHere && intent.target == live.device) {
    allowed = selfPowerAction(intent.action) || IsLocalServiceToolIntent(intent);
  }
  if (!allowed && fromHere) {
    // Addressed to a peer: its grant must be enabled now.
    auto grant = network->second.grants.find(peerGrantID(intent.target));
    allowed = grant != network->second.grants.end() && grant->second.enabled &&
              grant->second.subject == intent.target && grant->second.notBefore <= now &&
              now <= grant->second.expires;
  }
  if (!allowed) throw Rejected("desktop_peer_denied");
  return Sign(intent, s.credentials.deviceKey().view());
}

Signed PeerServices::PrepareDesktop(Server& s, const DesktopIntent& intent) {
  return prepareDesktopAt(s, intent, s.now());
}

DesktopIntent PeerServices::OpenDesktop(const Signed& signedIntent, const std::string& key) {
  return security::OpenDesktop(signedIntent, key);
}

Signed PeerServices::signResourceResult(Server& s, const Map<json::Value>& result, bool powerOnly) {
  const LocalPolicy live = s.livePolicy();
  std::string body = resourceResultBody(result);
  if (result.size() != kResourceResultKeys || textOf(entry(result, "kind")) != "resource-result" ||
      !isVersionOne(entry(result, "version")) || textOf(entry(result, "sender")) != live.device) {
    throw Rejected("resource_result_context");
  }
  const std::string network(textOf(entry(result, "network")));
  const std::string target(textOf(entry(result, "target")));
  if (target == live.device) {
    if (!ownWakePermission(entry(result, "result"), live.device, network)) throw Rejected("resource_result_context");
    if (live.networks.count(network) == 0) throw Rejected("network_denied");
  } else if (powerOnly) {
    s.services().wake->PowerPeer(s, network, target);
  } else {
    PeerPublic(s, network, target);
  }
  if (!resultFieldsOK(result)) throw Rejected("resource_result_fields");
  return signBytes(body, s.deviceSigner().get());
}

}  // namespace security
