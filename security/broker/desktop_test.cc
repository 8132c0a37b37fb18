/*
 * Checks how desktop intents and resource results are signed, refused and written as canonical
 * bytes. Two served nodes exchange intents over their sockets, while the policy, field and size
 * rules are tried by direct calls on an opened server. In-memory tables stand in for the proof of
 * peers and of power members; a test keeps a shared pointer to them and can change who is proven
 * while the server runs. Most rules are tried as tables of cases that start from one acceptable
 * input and alter it, so the refusal code tells which rule answered. Where signing succeeds, the
 * signature is opened again with the device key and the signed content compared.
 */
#include "security/broker/desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "security/broker/reply.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/wire.h"
#include "security/desktop_fixture.h"
#include "security/encoding.h"
#include "security/unix_time.h"

namespace security {
namespace {

using testing::askOnce;
using testing::Node;
using testing::ServedNode;

using TablePeers = testing::KeyTable;

// Power members proven by a table; any other peer is refused as the wake
// service refuses a network without power.
class TablePower : public WakeServices {
 public:
  // Keyed by network and peer together, so a member of one network proves nothing in another.
  std::map<std::pair<std::string, std::string>, std::string> members;
  std::string PowerPeer(Server&, const std::string& network, const std::string& peer) override {
    auto it = members.find({network, peer});
    if (it == members.end()) throw Rejected("network_power_not_enabled");
    // signResourceResult drops this value and relies only on the throw above, so for these tests
    // the presence of an entry matters and not the key it holds.
    return it->second;
  }
};

Services withPeers(std::shared_ptr<TablePeers> peers, std::shared_ptr<TablePower> power = nullptr) {
  // Without a power table, `wake` keeps the default of Services; it is not reset to null.
  Services s;
  s.peer = std::move(peers);
  if (power) s.wake = std::move(power);
  return s;
}

// A grant that enables `peer` in the node's network "net-1".
void enablePeer(const Node& node, const std::string& peer, bool enabled = true, int64_t notBefore = 0,
                int64_t expires = 0) {
  // Works on a copy of the node's policy and writes it back whole, so changes from earlier calls
  // are kept.
  LocalPolicy p = node.policy();
  NetworkPolicy& n = p.networks["net-1"];
  // The network's first grant serves as template for the fields not set here, so the node's policy
  // must already hold one. A zero notBefore or expires keeps the template's time, which must then
  // cover the moment the test signs at.
  LocalGrant g = n.grants.begin()->second;
  g.enabled = enabled;
  g.subject = peer;
  if (notBefore) g.notBefore = notBefore;
  if (expires) g.expires = expires;
  // The map key has to equal peerGrantID(peer), because prepareDesktopAt finds the grant by that
  // id and only then compares its subject. A second call for the same peer replaces the grant.
  n.grants["peer-" + peer] = g;
  node.writePolicy(p);
}

DesktopIntent intentFor(const std::string& sender, const std::string& target, const std::string& action,
                        const std::string& value, int64_t issued) {
  return testing::desktopIntent(sender, target, action, value, issued);
}

using testing::refused;

// The part of a successful reply that the tests read. The member has a trailing underscore because
// `signed` is a C++ keyword; the JSON key has none.
struct SignedReply {
  bool allowed = false;
  Signed signed_;
  static constexpr auto fields() {
    return std::tuple{json::field("allowed", &SignedReply::allowed), json::field("signed", &SignedReply::signed_)};
  }
};

// B signs and A opens, so each side needs its own setup: B a grant toward dev-1, or it would not
// sign, and A the key of dev-2 in its table, or it could not verify.
TEST(DesktopSocketTest, PreparedOnOneNodeOpensOnThePeer) {
  auto peersA = std::make_shared<TablePeers>();
  ServedNode a(withPeers(peersA));
  ServedNode b({}, kConnectionDeadline, "dev-2");
  enablePeer(b.node, "dev-1");
  const std::string keyB = b.node.policy().deviceKey;
  peersA->keys[{"net-1", "dev-2"}] = keyB;

  // PrepareDesktop judges the intent by the server's own clock, so it is issued at the current
  // time and not at a fixed one as in the direct tests.
  const DesktopIntent intent = intentFor("dev-2", "dev-1", "browser.open", "https://example.com/x", unixNow());
  Wire prepare;
  prepare.op = "desktop.prepare";
  prepare.desktop = intent;
  SignedReply prepared = Strict<SignedReply>(askOnce(b.socket(), Canonical(prepare)));
  ASSERT_TRUE(prepared.allowed);
  // Verifying with B's key also yields the signed bytes, which shows that B signed the intent as
  // it was sent.
  EXPECT_EQ(verifiedBody(prepared.signed_, keyB), Canonical(intent));

  // Asks A to open `s` as coming from `peer` in `network`. Both names are the caller's claim; A
  // looks up the key under them and then holds them against the intent.
  auto open = [&](const std::string& network, const std::string& peer, const Signed& s) {
    Wire w;
    w.op = "desktop.open";
    w.network = network;
    w.peer = peer;
    w.signed_ = s;
    return askOnce(a.socket(), Canonical(w));
  };
  EXPECT_EQ(open("net-1", "dev-2", prepared.signed_), R"({"allowed":true,"desktop":)" + Canonical(intent) + "}");

  // Another peer's key does not open it; a peer proven with the sender's
  // key is still not its sender; another network is not its network.
  SecretBytes other = GenerateEd25519Key();
  // The last 32 bytes of a 64-byte Ed25519 private key are its public key; the first 32 are the
  // seed.
  peersA->keys[{"net-1", "dev-3"}] = Encode(other.view().substr(32));
  // This entry and the next hold B's real key, so the signature verifies and the refusal must come
  // from comparing the sender or the network. Only dev-3 fails on the signature itself, yet all
  // three get the same code.
  peersA->keys[{"net-1", "dev-4"}] = keyB;
  peersA->keys[{"net-2", "dev-2"}] = keyB;
  EXPECT_EQ(open("net-1", "dev-3", prepared.signed_), refused("desktop_context_denied"));
  EXPECT_EQ(open("net-1", "dev-4", prepared.signed_), refused("desktop_context_denied"));
  EXPECT_EQ(open("net-2", "dev-2", prepared.signed_), refused("desktop_context_denied"));
  // A peer that is not proven answers with the proof's refusal.
  EXPECT_EQ(open("net-1", "dev-5", prepared.signed_), refused("peer_not_enrolled"));

  // An intent that B signed for another device is refused on A.
  enablePeer(b.node, "dev-9");
  // B has to sign this one, hence the grant for dev-9 and the check that it was allowed; otherwise
  // the refusal on A would say nothing about the target.
  prepare.desktop = intentFor("dev-2", "dev-9", "screen.lock", "", unixNow());
  prepared = Strict<SignedReply>(askOnce(b.socket(), Canonical(prepare)));
  ASSERT_TRUE(prepared.allowed);
  EXPECT_EQ(open("net-1", "dev-2", prepared.signed_), refused("desktop_context_denied"));
  // A changed body no longer verifies.
  Signed forged = prepared.signed_;
  // The body put in is the first intent, which A opened above with its own signature. Here it sits
  // beside the signature made for dev-9, so only the mismatch of body and signature can cause the
  // refusal.
  forged.body = Encode(Canonical(intent));
  EXPECT_EQ(open("net-1", "dev-2", forged), refused("desktop_context_denied"));

  // B refuses an intent sent in another device's name.
  prepare.desktop = intentFor("dev-1", "dev-1", "screen.lock", "", unixNow());
  // B does hold an enabled grant for dev-1, but the sender is not B's device, so `fromHere` is
  // false and the grant is not consulted.
  EXPECT_EQ(askOnce(b.socket(), Canonical(prepare)), refused("desktop_peer_denied"));
}

// Calls prepareDesktopAt directly to pass the time in, which lets the grant limits be tried to the
// exact second.
TEST(DesktopPrepareTest, LivePolicyDecides) {
  Node node;
  auto server = node.open();
  const std::string key = node.policy().deviceKey;
  const int64_t now = 1800000000;
  const std::string tool =
      R"({"version":1,"operation":"status","account":"","request_id":"request-1","args_sha256":")" +
      std::string(64, 'a') + R"(","task_binding":")" + std::string(64, 'b') + "\"}";
  // `setup` changes the policy just before signing; an empty `code` means that the intent must be
  // signed.
  struct Case {
    const char* name;
    std::function<void()> setup;
    DesktopIntent intent;
    std::string code;
  };
  // Both ends of a grant are inclusive: one that expires at 1800000000 still allows signing at
  // that second, one that expired at 1799999999 does not, and one that begins at 1800000001 is too
  // early. The self-addressed rows need no grant, but only for the power actions and the local
  // service tool; power.probe and file.read fall through to the grant lookup and fail there.
  const std::vector<Case> cases = {
      {"self power signal", [] {}, intentFor("dev-1", "dev-1", "power.signal", "", now), ""},
      {"self power routes", [] {}, intentFor("dev-1", "dev-1", "power.routes", "x", now), ""},
      {"self service tool", [] {}, intentFor("dev-1", "dev-1", "services.local.status", tool, now), ""},
      {"self other action", [] {}, intentFor("dev-1", "dev-1", "power.probe", "", now), "desktop_peer_denied"},
      {"self file read", [] {}, intentFor("dev-1", "dev-1", "file.read", "/", now), "desktop_peer_denied"},
      {"peer enabled", [&] { enablePeer(node, "dev-2"); }, intentFor("dev-1", "dev-2", "audio.key", "mute", now),
       ""},
      {"peer grant ends now", [&] { enablePeer(node, "dev-2", true, now - 100, now); },
       intentFor("dev-1", "dev-2", "audio.key", "mute", now), ""},
      {"peer grant ended", [&] { enablePeer(node, "dev-2", true, now - 100, now - 1); },
       intentFor("dev-1", "dev-2", "audio.key", "mute", now), "desktop_peer_denied"},
      {"peer grant begins now", [&] { enablePeer(node, "dev-2", true, now, now + 100); },
       intentFor("dev-1", "dev-2", "audio.key", "mute", now), ""},
      {"peer grant not yet", [&] { enablePeer(node, "dev-2", true, now + 1, now + 100); },
       intentFor("dev-1", "dev-2", "audio.key", "mute", now), "desktop_peer_denied"},
      {"peer disabled", [&] { enablePeer(node, "dev-2", false, now - 100, now + 100); },
       intentFor("dev-1", "dev-2", "audio.key", "mute", now), "desktop_peer_denied"},
      {"grant of another subject",
       [&] {
         enablePeer(node, "dev-2", true, now - 100, now + 100);
         LocalPolicy p = node.policy();
         // The grant stays under the id of dev-2, enabled and in time, so the lookup finds it and
         // only the subject comparison can refuse.
         p.networks["net-1"].grants["peer-dev-2"].subject = "dev-3";
         node.writePolicy(p);
       },
       intentFor("dev-1", "dev-2", "audio.key", "mute", now), "desktop_peer_denied"},
      {"no grant", [] {}, intentFor("dev-1", "dev-7", "audio.key", "mute", now), "desktop_peer_denied"},
      {"sender not this device", [&] { enablePeer(node, "dev-2", true, now - 100, now + 100); },
       intentFor("dev-3", "dev-2", "audio.key", "mute", now), "desktop_peer_denied"},
      {"network not in policy",
       [] {},
       [&] {
         DesktopIntent i = intentFor("dev-1", "dev-1", "power.signal", "", now);
         // Sender, target and action would be signed in net-1; the unknown network alone makes
         // `fromHere` false.
         i.network = "net-9";
         return i;
       }(),
       "desktop_peer_denied"},
      {"intent of 46 seconds",
       [] {},
       [&] {
         DesktopIntent i = intentFor("dev-1", "dev-1", "power.signal", "", now);
         // The intent's own rules run before the policy, so this otherwise permitted self action
         // is refused with the request code and not with the peer code.
         i.expires = i.issued + 46;
         return i;
       }(),
       "desktop_request_denied"},
      {"expired intent", [] {}, intentFor("dev-1", "dev-1", "power.signal", "", now - 41), "desktop_request_denied"},
  };
  for (const auto& c : cases) {
    // The server is opened once and reads the live policy at each call, so the change takes effect
    // without reopening. Policies carry over from row to row: the dev-2 grant keeps the subject
    // dev-3 until a later row writes it again, so a row that depends on a grant must set it
    // itself.
    c.setup();
    Signed s;
    EXPECT_EQ(CodeOf([&] { s = prepareDesktopAt(*server, c.intent, now); }), c.code) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(openDesktopAt(s, key, now), c.intent) << c.name;
    }
  }
}

// A resource result from dev-1 to dev-2 with `extra` members merged over
// the eleven keys.
Map<json::Value> result(const std::string& extra = "") {
  // The base passes every check for a proven dev-2; its id has 17 bytes, within 16 to 100.
  std::string text =
      R"({"version":1,"kind":"resource-result","network":"net-1","sender":"dev-1","target":"dev-2",)"
      R"("id":"result-0123456789","request_sha256":")" +
      std::string(64, 'f') + R"(","state":"completed","result":{"kind":"wake-offer"},"error":"","issued":1800000000})";
  Map<json::Value> m = Strict<Map<json::Value>>(text);
  if (!extra.empty()) {
    // An existing key is replaced and the count stays at eleven; a new key would make twelve and
    // be refused for the count before its value mattered.
    for (auto& [k, v] : Strict<Map<json::Value>>(extra)) m[k] = v;
  }
  return m;
}

TEST(ResourceResultTest, SignsElevenKeysOverTheSocket) {
  auto peers = std::make_shared<TablePeers>();
  ServedNode a(withPeers(peers));
  SecretBytes peerKey = GenerateEd25519Key();
  peers->keys[{"net-1", "dev-2"}] = Encode(peerKey.view().substr(32));
  const std::string key = a.node.policy().deviceKey;

  Wire w;
  w.op = "desktop.result";
  w.resourceResult = result();
  SignedReply r = Strict<SignedReply>(askOnce(a.socket(), Canonical(w)));
  ASSERT_TRUE(r.allowed);
  EXPECT_EQ(verifiedBody(r.signed_, key), resourceResultBody(result()));
  // The input begins with "version", so this prefix shows the reordering by itself, without
  // relying on resourceResultBody for the expected bytes. A search limited to position 0 is a test
  // for the start of the string.
  EXPECT_EQ(verifiedBody(r.signed_, key).rfind(R"({"error":"","id":"result-0123456789","issued":1800000000,)", 0), 0u);

  // Twelve keys, and ten after the two erasures below: the count must match exactly in both
  // directions.
  w.resourceResult["extra"] = reply::integer(1);
  EXPECT_EQ(askOnce(a.socket(), Canonical(w)), refused("resource_result_context"));
  w.resourceResult.erase("extra");
  w.resourceResult.erase("error");
  EXPECT_EQ(askOnce(a.socket(), Canonical(w)), refused("resource_result_context"));
  // With no keys at all the count already refuses, before `powerOnly` leads to the membership
  // lookup; this node has no power table and needs none here.
  EXPECT_EQ(askOnce(a.socket(), R"({"op":"power.result","resource_result":{}})"), refused("resource_result_context"));
  EXPECT_EQ(askOnce(a.socket(), R"({"op":"desktop.result"})"), refused("resource_result_context"));
}

// signResourceResult encodes first, then checks the context, then the recipient, then the fields.
// A row that breaks one rule shows its code; the order decides which code wins if several are
// broken.
TEST(ResourceResultTest, ChecksInOrder) {
  auto peers = std::make_shared<TablePeers>();
  auto power = std::make_shared<TablePower>();
  Node node;
  auto server = node.open("", "", withPeers(peers, power));
  SecretBytes peerKey = GenerateEd25519Key();
  peers->keys[{"net-1", "dev-2"}] = Encode(peerKey.view().substr(32));
  power->members[{"net-1", "dev-2"}] = Encode(peerKey.view().substr(32));
  // dev-5 is in the power table only, so the rows that target it show which service was asked:
  // refused as a peer, accepted with `powerOnly`.
  power->members[{"net-1", "dev-5"}] = Encode(peerKey.view().substr(32));
  const std::string permission =
      R"({"target":"dev-1","result":{"configuration":"c","kind":"wake-permission","network":"net-1","target":"dev-1",)"
      R"("generation":1,"enabled":true,"expires":1800000100}})";
  struct Case {
    const char* name;
    std::string extra;
    bool powerOnly;
    std::string code;
  };
  // The version is compared as a number, so 1.0 and 1e0 count as 1 while the text "1" does not.
  // The own wake permission passes with `powerOnly` although dev-1 is no power member, because a
  // result for this device takes its own branch before either lookup. The last row fails while the
  // body is encoded, ahead of all other checks, since 1e400 exceeds the largest double.
  const std::vector<Case> cases = {
      {"peer result", "", false, ""},
      {"version 1.0", R"({"version":1.0})", false, ""},
      {"version 1e0", R"({"version":1e0})", false, ""},
      {"version 2", R"({"version":2})", false, "resource_result_context"},
      {"version text", R"({"version":"1"})", false, "resource_result_context"},
      {"kind", R"({"kind":"resource_result"})", false, "resource_result_context"},
      {"other sender", R"({"sender":"dev-2"})", false, "resource_result_context"},
      {"unproven peer", R"({"target":"dev-3"})", false, "peer_not_enrolled"},
      {"power member as peer", R"({"target":"dev-5"})", false, "peer_not_enrolled"},
      {"power member", R"({"target":"dev-5"})", true, ""},
      {"power without membership", R"({"target":"dev-3"})", true, "network_power_not_enabled"},
      {"own wake permission", permission, false, ""},
      {"own wake permission, power", permission, true, ""},
      {"self without permission", R"({"target":"dev-1"})", false, "resource_result_context"},
      {"permission for another device",
       R"({"target":"dev-1","result":{"kind":"wake-permission","network":"net-1","target":"dev-2"}})", false,
       "resource_result_context"},
      {"permission as text", R"({"target":"dev-1","result":"wake-permission"})", false, "resource_result_context"},
      {"id of 15 bytes", R"({"id":"result-01234567"})", false, "resource_result_fields"},
      {"id of 16 bytes", R"({"id":"result-012345678"})", false, ""},
      {"id of 100 bytes", R"({"id":")" + std::string(100, 'i') + "\"}", false, ""},
      {"id of 101 bytes", R"({"id":")" + std::string(101, 'i') + "\"}", false, "resource_result_fields"},
      {"id as number", R"({"id":1234567890123456})", false, "resource_result_fields"},
      {"hash of 63 bytes", R"({"request_sha256":")" + std::string(63, 'f') + "\"}", false, "resource_result_fields"},
      {"state done", R"({"state":"done"})", false, "resource_result_fields"},
      {"state failed", R"({"state":"failed","error":"x"})", false, ""},
      {"number beyond doubles", R"({"error":1e400})", false, "resource_result_size"},
  };
  const std::string key = node.policy().deviceKey;
  for (const auto& c : cases) {
    Map<json::Value> r = result(c.extra);
    Signed s;
    EXPECT_EQ(CodeOf([&] { s = server->services().peer->signResourceResult(*server, r, c.powerOnly); }), c.code)
        << c.name;
    if (c.code.empty()) {
      // The signature covers the canonical form and not the received text: the row with version
      // 1.0 is signed as 1.
      EXPECT_EQ(verifiedBody(s, key), resourceResultBody(r)) << c.name;
    }
  }
  // This device's own wake permission for a network it does not hold.
  const std::string elsewhere =
      R"({"network":"net-9","target":"dev-1","result":{"kind":"wake-permission","network":"net-9","target":"dev-1"}})";
  // Here the permission and the result agree on net-9, so the context check passes and the refusal
  // comes from the policy, which has no such network.
  EXPECT_EQ(CodeOf([&] { server->services().peer->signResourceResult(*server, result(elsewhere), false); }),
            "network_denied");
  // The permission must name the result's network.
  const std::string mismatch =
      R"({"network":"net-1","target":"dev-1","result":{"kind":"wake-permission","network":"net-9","target":"dev-1"}})";
  // net-1 is in the policy, but the permission names net-9; that comparison comes before the
  // policy lookup, hence the other code.
  EXPECT_EQ(CodeOf([&] { server->services().peer->signResourceResult(*server, result(mismatch), false); }),
            "resource_result_context");
}

TEST(ResourceResultTest, SizeLimit) {
  auto peers = std::make_shared<TablePeers>();
  Node node;
  auto server = node.open("", "", withPeers(peers));
  SecretBytes peerKey = GenerateEd25519Key();
  peers->keys[{"net-1", "dev-2"}] = Encode(peerKey.view().substr(32));
  // The base has an empty "error", and each 'e' adds exactly one byte, so a filler of size - base
  // letters gives a body of exactly `size` bytes: 12000 is accepted, 12001 is not.
  const size_t base = resourceResultBody(result()).size();
  for (size_t size : {kMaxResourceResult, kMaxResourceResult + 1}) {
    Map<json::Value> r = result();
    r["error"] = reply::text(std::string(size - base, 'e'));
    // The inner size check is reached only if encoding succeeds; for the longer body the throw
    // skips it.
    ASSERT_EQ(CodeOf([&] { EXPECT_EQ(resourceResultBody(r).size(), size); }),
              size > kMaxResourceResult ? "resource_result_size" : "");
    EXPECT_EQ(CodeOf([&] { server->services().peer->signResourceResult(*server, r, false); }),
              size > kMaxResourceResult ? "resource_result_size" : "")
        << size;
  }
  // A short text that grows past the limit once written canonically.
  Map<json::Value> r = result();
  // Each 1e300 takes 5 bytes here but 301 digits in plain decimal. Forty of them with 39 commas
  // make 12079 bytes, over the limit of 12000, from an array text of about 240 bytes.
  std::string numbers = "[";
  for (int i = 0; i < 40; ++i) numbers += (i ? ",1e300" : "1e300");
  // The array is wrapped in an object because a map is parsed here; the member is taken out before
  // the temporary map ends with the statement.
  r["result"] = Strict<Map<json::Value>>(R"({"n":)" + numbers + "]}")["n"];
  EXPECT_EQ(CodeOf([&] { resourceResultBody(r); }), "resource_result_size");
}

TEST(ResourceResultTest, CanonicalBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // 9007199254740993 is 2^53 + 1, which no double holds, so it reads as the even neighbour ending
  // in 992. Fractions take the shorter of plain and exponent form: -0.0025 beats -2.5e-03, while
  // 1e-07 beats 0.0000001, and std::to_chars writes at least two exponent digits.
  const std::vector<Case> cases = {
      // Keys in byte order at every level; arrays keep their order.
      {R"({"b":{"z":1,"a":[{"y":true,"x":null}],"B":"<&>"},"a":"\u00e9"})",
       R"({"a":"é","b":{"B":"\u003c\u0026\u003e","a":[{"x":null,"y":true}],"z":1}})"},
      // Whole numbers in plain decimal, the sign of zero dropped.
      {R"({"a":1.0,"b":1e0,"c":-0,"d":-0.0,"e":-12.000,"f":100e-2,"g":9007199254740993})",
       R"({"a":1,"b":1,"c":0,"d":0,"e":-12,"f":1,"g":9007199254740992})"},
      // Past 2^53 a whole number takes the fewest plain digits that read
      // back to the same double; among as many digits, the exact value.
      // 1e23 is no double: the nearest one prints shorter than 1e23 would.
      {R"({"a":1e21,"b":1e22,"c":1e23,"d":-1.5e22,"e":1.180591620717411303424e21})",
       R"({"a":1000000000000000000000,"b":10000000000000000000000,"c":99999999999999991611392,)"
       R"("d":-15000000000000000000000,"e":1180591620717411303424})"},
      // Other numbers as the shortest text that reads back the same.
      {R"({"a":0.1,"b":0.30000000000000004,"c":1.5,"d":-2.5e-3,"e":1E-7,"f":5e-324,"g":123456.7890})",
       R"({"a":0.1,"b":0.30000000000000004,"c":1.5,"d":-0.0025,"e":1e-07,"f":5e-324,"g":123456.789})"},
      {R"({"a":0.1000000000000000055511151231257827,"b":[2.50,[-0.5]]})", R"({"a":0.1,"b":[2.5,[-0.5]]})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    // Bytes are compared, not parsed values, because a signature over equal values written
    // differently would not match.
    EXPECT_EQ(resourceResultBody(Strict<Map<json::Value>>(c.in)), c.out) << c.in;
  }
}

// The values are built by hand, since texts such as NaN or 0x10 are not JSON numbers and would not
// come out of a parser as such.
TEST(ResourceResultTest, UnencodableValues) {
  Map<json::Value> r;
  json::Value bad;
  bad.kind = json::Value::Kind::Number;
  // These fail at different points of readDouble. 1e400 is out of range, and the empty text holds
  // no number. NaN and inf are read by std::from_chars but are not finite. For 0x10 the reading
  // stops after the 0, and for 1.5.5 after 1.5, so text is left over.
  for (std::string literal : {"1e400", "-1e400", "NaN", "inf", "0x10", "1.5.5", ""}) {
    bad.text = literal;
    r["a"] = bad;
    EXPECT_EQ(CodeOf([&] { resourceResultBody(r); }), "resource_result_size") << literal;
  }
  // Nested keys that would be written alike.
  json::Value object;
  object.kind = json::Value::Kind::Object;
  // The members of a Value are a list and can hold a key twice, unlike the map at the top level.
  // The check for distinct keys therefore has to run at nested levels too.
  object.members.push_back({"k", reply::integer(1)});
  object.members.push_back({"k", reply::integer(2)});
  r["a"] = object;
  EXPECT_EQ(CodeOf([&] { resourceResultBody(r); }), "resource_result_size");
  // The two keys differ as bytes, but neither is valid UTF-8 and both would be written as the same
  // text, so comparing the raw bytes would not be enough.
  object.members[0].key = "\xff";
  object.members[1].key = "\xfe";
  r["a"] = object;
  EXPECT_EQ(CodeOf([&] { resourceResultBody(r); }), "resource_result_size");
}

}  // namespace
}  // namespace security
