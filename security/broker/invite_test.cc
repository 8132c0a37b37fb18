/*
 * Tests the inviter's side of pairing against a real private directory, checking both what the
 * calls return and the bytes they leave on disk. Most cases follow one path: Invite writes an
 * invitation, a Joiner answers it with a MACed packet, Enroll archives the response and then
 * rewrites the policy. Time comes from a clock the tests set, which is how expiry is reached
 * without waiting. The gap between Enroll's two writes is hit in three ways: a throwing hook, a
 * SIGKILL in the hook and a kill at a drawn moment. Repeating the identical request must then
 * finish the work with the recorded answer. The last test drives the same steps over the broker
 * socket.
 */
#include "security/broker/invite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "security/broker/intent.h"
#include "security/broker/memory_share.h"
#include "security/broker/peer_public.h"
#include "security/broker/private_file.h"
#include "security/broker/serve.h"
#include "security/broker/socket_fixture.h"
#include "security/kill_fixture.h"

namespace security {
namespace {

using testing::askOnce;
using testing::errorText;
using testing::modeOf;
using testing::Node;
using testing::readFile;
using testing::ServedNode;
using testing::serveLine;

// The joining installation as the inviter sees it: a device id and key.
struct Joiner {
  std::string device = "laptop";
  // Generated anew for each Joiner, so two joiners with the same device id still differ by key.
  SecretBytes key = GenerateEd25519Key();
  // The public half starts at byte 32 of the generated key; only that part goes into a request.
  std::string publicKey() const { return Encode(key.view().substr(32)); }

  // Takes network, target and id from the invitation, so the request passes the binding checks
  // unless a test alters it.
  PairRequest requestFor(const Invitation& inv) const { return pairRequestFor(inv, device, publicKey()); }
};

// A packet whose body is the given JSON, MACed with the invitation's secret.
PairPacket packetOf(const std::string& json, const Invitation& inv) {
  // The MAC covers the base64 text of the body, not the decoded JSON, so the body has to be set
  // before the MAC is computed.
  PairPacket p;
  p.body = Encode(json);
  p.mac = pairMAC(inv.secret, p.body);
  return p;
}

// Canonical JSON makes the bytes depend on the field values alone, so the same request gives the
// same packet.
PairPacket packetOf(const PairRequest& r, const Invitation& inv) { return packetOf(Canonical(r), inv); }

// File names without their directory, as a set, because directory iteration has no defined order.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// One installation with an open server whose time is the member now. A test moves time by
// assigning to now, and reads the policy back through node to see what reached the disk rather
// than what the server holds in memory.
class Inviter : public ::testing::Test {
 protected:
  Inviter() : s(node.open()) {
    // Captures this, so the clock reads now at each call and a later assignment takes effect at
    // once.
    s->clock = [this] { return now; };
  }
  Invitation invite(const std::string& network = "net-1") { return Invite(*s, network); }
  std::string code(const std::function<void()>& f) { return errorText(f); }
  // Reads the invitation back from its file; the copy Invite returned does not change when Enroll
  // writes the response into the file.
  Invitation stored(const Invitation& inv) {
    Invitation out;
    readPrivate(invitationPath(*s, inv.id), out);
    return out;
  }
  std::string ownerKey() { return node.policy().networks.at("net-1").ownerKey; }

  // Must stay declared before s: members are initialised in declaration order and s is opened from
  // node.
  Node node;
  std::unique_ptr<Server> s;
  // Initialised after s, which is sound because the constructor body installs the clock once the
  // members are set.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Joiner joiner;
};

TEST_F(Inviter, InviteStoresAFreshInvitationAndItsLink) {
  // Two invitations in a row, to show that neither the id nor the secret is reused.
  const Invitation a = invite();
  const Invitation b = invite();
  const LocalPolicy p = node.policy();
  EXPECT_EQ(a.version, 1);
  EXPECT_TRUE(isLowerHex(a.id, 32));
  EXPECT_EQ(Decode(a.secret, 32).size(), 32u);
  EXPECT_EQ(a.network, "net-1");
  EXPECT_EQ(a.target, p.device);
  EXPECT_EQ(a.ownerKey, p.networks.at("net-1").ownerKey);
  EXPECT_EQ(a.deviceKey, p.deviceKey);
  // 600 is written out instead of kInvitationLifetime, so a change of the constant shows up here.
  EXPECT_EQ(a.expires, now + 600);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.secret, b.secret);

  EXPECT_EQ(modeOf(s->path(kInvitationsDir)), 0700u);
  EXPECT_EQ(modeOf(invitationPath(*s, a.id)), 0600u);
  // The file holds exactly the canonical JSON, with no trailing newline or other addition.
  EXPECT_EQ(readFile(invitationPath(*s, a.id)), Canonical(a));

  // The link carries the eight issue keys, unpadded URL-safe base64.
  const std::string link = pairLink(a);
  ASSERT_EQ(link.rfind("velmoren://pair?data=", 0), 0u);
  const std::string data = link.substr(kPairLinkPrefix.size());
  // These are the characters in which padded standard base64 differs from the unpadded URL-safe
  // form.
  EXPECT_EQ(data.find_first_of("=+/"), std::string::npos);
  std::string raw;
  ASSERT_TRUE(DecodeURL(data, raw));
  json::Value v = json::ParseStrict(raw);
  std::vector<std::string> keys;
  for (const auto& m : v.members) keys.push_back(m.key);
  // Compares the order too, and shows that a fresh invitation carries none of the keys that
  // enrollment adds later.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "id", "secret", "network", "target", "owner_key",
                                            "device_key", "expires"}));
  EXPECT_EQ(Canonical(decodePairLink(link)), Canonical(a));
}

// Each refusal must come before anything is written: the closing check finds not even the
// invitations directory.
TEST_F(Inviter, InviteRefusals) {
  EXPECT_EQ(code([&] { invite("net-2"); }), "network_denied");
  Credentials c;
  c.owner = Encode(GenerateEd25519Key().view());
  // A well-formed key that does not belong to the network's owner.
  std::swap(s->credentials.owner, c.owner);
  EXPECT_EQ(code([&] { invite(); }), "native_owner_invite_required");
  // A credential that cannot be decoded gives the same refusal as a foreign key, not a decoding
  // error.
  s->credentials.owner = "not base64";
  EXPECT_EQ(code([&] { invite(); }), "native_owner_invite_required");
  EXPECT_FALSE(entryExists(s->path(kInvitationsDir)));
}

// Starts from one link that decodes and changes one aspect per case. Every malformed link must
// give the same code, whether the prefix, the base64, the JSON or the key set is wrong.
TEST(PairLink, DecoderIsStrict) {
  Invitation inv;
  inv.version = 1;
  inv.id = std::string(32, 'a');
  inv.secret = Encode(std::string(32, 's'));
  inv.network = "net-1";
  inv.target = "dev-1";
  inv.ownerKey = Encode(std::string(32, 'o'));
  inv.deviceKey = Encode(std::string(32, 'd'));
  inv.expires = 1000;
  const std::string json = Canonical(inv);
  const std::string prefix(kPairLinkPrefix);
  auto link = [&](const std::string& body) { return prefix + EncodeURL(body); };
  // The control: the unmodified link decodes, so a failure below comes from the case's own change.
  ASSERT_EQ(Canonical(decodePairLink(link(json))), json);

  Invitation used = inv;
  // A set request hash adds a key beyond the eight issue fields to the canonical JSON; a link must
  // not carry it.
  used.requestHash = Hash("x");
  std::string padded = Encode(json);
  // Stripped of its padding below. The case then appends "+/", so the text is certain to hold
  // characters outside the URL-safe alphabet.
  std::string standard = padded;
  while (!standard.empty() && standard.back() == '=') standard.pop_back();
  // The JSON without its opening brace: "{\"version\":1," in front of it yields an object with
  // version twice.
  const std::string tail = json.substr(1);
  // The last JSON cases cut at "id". "A key missing" restarts the object there and so drops
  // version; "wrong kind of value" puts version back as the string "1" instead of a number.
  struct Case {
    const char* name;
    std::string link;
  } cases[] = {
      {"other scheme", "velmoren://join?data=" + EncodeURL(json)},
      {"no prefix", EncodeURL(json)},
      {"padded standard base64", prefix + padded},
      {"padding after URL-safe", link(json) + "=="},
      {"standard alphabet", prefix + standard + "+/"},
      {"not JSON", link("not json")},
      {"trailing data", link(json + "{}")},
      {"duplicate key", link("{\"version\":1," + tail)},
      {"a used invitation's key", link(Canonical(used))},
      {"unknown key", link(json.substr(0, json.size() - 1) + ",\"extra\":1}")},
      {"a key missing", link("{" + json.substr(json.find(",\"id\"") + 1))},
      {"wrong kind of value", link("{\"version\":\"1\"," + json.substr(json.find("\"id\"")))},
      {"an array", link("[" + json + "]")},
      {"empty", prefix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText([&] { decodePairLink(c.link); }), "invalid_pairing_link") << c.name;
  }
}

// A peer's request for one of the permission actions runs the dispatch
// handler on its session's thread under the engine mutex alone, while an
// enrollment replaces the policy under the Server mutex: the handler reads
// the policy without touching the one that mutex guards (the thread
// sanitizer build reports a handler that reads what the enrollment writes).
TEST_F(Inviter, APeersRequestReadsThePolicyBesideAnEnrollment) {
  const Invitation inv = invite();
  const PairPacket packet = packetOf(joiner.requestFor(inv), inv);
  std::vector<Envelope> requests;
  // Prepared before the thread starts, so the thread itself does nothing but Execute.
  for (int i = 0; i < 100; ++i) requests.push_back(s->Prepare(testing::runIntent("cmd-peer-" + std::to_string(i))));
  std::atomic<bool> enrolled{false};
  // Written by the peer thread alone and read after the join, so it needs no lock.
  std::vector<Signed> receipts;
  // Requests go on until the enrollment is done, so some run beside it.
  std::thread peer([&] {
    for (const Envelope& env : requests) {
      receipts.push_back(s->engine->Execute(env.request, Decode(env.payload, -1)));
      // Tested after the call, so at least one receipt exists even if the enrollment finishes
      // first; the loop ends after 100 requests at the latest.
      if (enrolled) break;
    }
  });
  {
    // Enroll expects its caller to hold this mutex. The peer thread does not take it, which is
    // what lets the two overlap.
    std::lock_guard<std::mutex> lock(s->mu);
    Enroll(*s, packet);
  }
  enrolled = true;
  peer.join();
  // Without a dispatching connection each call is one that failed
  // abnormally.
  for (const Signed& receipt : receipts) {
    const Receipt r = Strict<Receipt>(Decode(receipt.body, -1));
    EXPECT_EQ(r.outcome.state, "unknown");
    EXPECT_EQ(r.outcome.code, "adapter_panic");
  }
  EXPECT_EQ(node.policy().networks.at("net-1").grants.count("peer-laptop"), 1u);
}

// Follows one enrollment through its four results: the MACed response, the signed grant in it, the
// local grant in the policy and the archive in the invitation file. They must agree with one
// another, since a later retry and key lookup rely on the archive alone.
TEST_F(Inviter, EnrollAddsTheSignedPeerGrant) {
  const Invitation inv = invite();
  const LocalPolicy before = node.policy();
  const PairPacket response = Enroll(*s, packetOf(joiner.requestFor(inv), inv));

  // The response is MACed with the same invitation secret as the request, which lets the joiner
  // check that it comes from the inviter.
  EXPECT_TRUE(pairMACMatches(inv.secret, response.body, response.mac));
  const joinResponse r = Strict<joinResponse>(Decode(response.body, -1));
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.kind, "pair-response");
  EXPECT_EQ(r.invitation, inv.id);
  EXPECT_EQ(r.network, "net-1");
  EXPECT_EQ(r.target, inv.target);
  EXPECT_EQ(r.ownerKey, inv.ownerKey);
  EXPECT_EQ(r.deviceKey, inv.deviceKey);
  EXPECT_EQ(r.peer, "laptop");
  EXPECT_EQ(r.publicKey, joiner.publicKey());
  // The keys travel in byte order.
  EXPECT_EQ(Decode(response.body, -1).substr(0, 14), "{\"device_key\":");

  Grant g;
  openSigned(r.grant, inv.ownerKey, g);
  EXPECT_EQ(g.id, "peer-laptop");
  EXPECT_EQ(g.revision, 1u);
  EXPECT_EQ(std::vector<std::string>(g.actions), PermissionActions());
  EXPECT_EQ(std::vector<std::string>(g.resources), std::vector<std::string>{"ai-workspace"});
  // The grant starts five seconds before the enrollment, so a joiner whose clock is up to five
  // seconds behind already finds it valid.
  EXPECT_EQ(g.notBefore, now - 5);
  // The 600 seconds limit the use of the invitation, not the life of the grant it produces.
  EXPECT_EQ(g.expires, kMaxSafeInteger);
  // What the joiner checks of the grant.
  EXPECT_NO_THROW(VerifyMemoryEnrollment(r.grant, inv.ownerKey, "net-1", inv.target, "laptop",
                                         joiner.publicKey(), now));

  const LocalPolicy after = node.policy();
  EXPECT_EQ(after.revision, before.revision + 1);
  const LocalGrant& local = after.networks.at("net-1").grants.at("peer-laptop");
  EXPECT_TRUE(local.enabled);
  EXPECT_EQ(local.revision, 1u);
  EXPECT_EQ(local.subject, "laptop");
  // The local grant repeats the terms of the signed one; its revision is the same number as well.
  EXPECT_EQ(local.actions, g.actions);
  EXPECT_EQ(local.resources, g.resources);
  EXPECT_EQ(local.notBefore, g.notBefore);
  EXPECT_EQ(local.expires, g.expires);
  // The server's policy in memory has to follow the file without a reopen.
  EXPECT_EQ(Canonical(s->Policy), Canonical(after));

  const Invitation archived = stored(inv);
  // The hash of the canonical request is what tells a repeated request from a different one for
  // the same invitation.
  EXPECT_EQ(archived.requestHash, Hash(Canonical(joiner.requestFor(inv))));
  EXPECT_EQ(archived.response, response);
  // The hash of the policy before and the whole policy after form the write-ahead. A retry
  // finishes the change if the old policy is still in place, just returns the response if the new
  // one is, and otherwise stops.
  EXPECT_EQ(archived.oldPolicyHash, policyHash(before));
  EXPECT_EQ(Canonical(*archived.newPolicy), Canonical(after));
}

TEST_F(Inviter, RetryReturnsTheSameResponseAndOnlyThatRequest) {
  const Invitation inv = invite();
  const PairPacket packet = packetOf(joiner.requestFor(inv), inv);
  const PairPacket first = Enroll(*s, packet);
  const std::string policy = readFile(node.file(kPolicyFile));
  EXPECT_EQ(Canonical(Enroll(*s, packet)), Canonical(first));
  EXPECT_EQ(readFile(node.file(kPolicyFile)), policy);

  // After the expiry the same request still gets the stored response.
  now = inv.expires + 3600;
  // Expiry limits the first use only; a joiner that lost the answer can still fetch it an hour
  // later.
  EXPECT_EQ(Canonical(Enroll(*s, packet)), Canonical(first));

  Joiner other;
  other.device = "tablet";
  // The MAC is valid here, made with this invitation's secret, so the refusal comes from the
  // differing request.
  EXPECT_EQ(code([&] { Enroll(*s, packetOf(other.requestFor(inv), inv)); }), "invitation_already_used");
  PairPacket flipped = packet;
  // Swapping A and B guarantees a changed character. The body is the one already answered, so this
  // shows the MAC is checked before the stored response is handed out.
  flipped.mac[5] = flipped.mac[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(code([&] { Enroll(*s, flipped); }), "pair_mac_denied");
  EXPECT_EQ(readFile(node.file(kPolicyFile)), policy);

  // A policy that moved on to anything else stops the retry.
  LocalPolicy moved = node.policy();
  // The revision alone differs, yet the live policy is now neither the recorded old one nor the
  // recorded new one.
  moved.revision += 1;
  node.writePolicy(moved);
  EXPECT_EQ(code([&] { Enroll(*s, packet); }), "pairing_policy_changed_requires_review");
}

TEST_F(Inviter, RetryCompletesAnEnrollmentStoppedBeforeThePolicyWrite) {
  const Invitation inv = invite();
  const PairPacket packet = packetOf(joiner.requestFor(inv), inv);
  const std::string before = readFile(node.file(kPolicyFile));
  struct Stop {};
  // The hook runs after the invitation is written and before the policy is, so throwing there
  // leaves exactly the state of a crash between the two writes.
  EXPECT_THROW(Enroll(*s, packet, [](EnrollStep) { throw Stop{}; }), Stop);
  EXPECT_EQ(readFile(node.file(kPolicyFile)), before);
  const Invitation ahead = stored(inv);
  // Fatal on failure because both are dereferenced below.
  ASSERT_TRUE(ahead.response && ahead.newPolicy);

  // The retry must return the recorded response, not sign a new one: the joiner may see either
  // answer and both have to match the archive.
  EXPECT_EQ(Enroll(*s, packet), *ahead.response);
  EXPECT_EQ(readFile(node.file(kPolicyFile)), Canonical(*ahead.newPolicy));
  EXPECT_EQ(Canonical(s->Policy), Canonical(*ahead.newPolicy));
}

// An enrollment stopped between its two writes leaves a used invitation
// whose response names a key the policy never enrolled. When the same peer
// id is then enrolled through another invitation with another key, the
// stale response must not prove the peer: the enrollment in force gets a
// revision that no archived response of that peer holds.
TEST_F(Inviter, AnEnrollmentThatNeverTookEffectProvesNoKey) {
  const Invitation stale = invite();
  struct Stop {};
  // Kept so that the very same request can be tried again once the other enrollment is in force.
  const PairPacket stalePacket = packetOf(joiner.requestFor(stale), stale);
  EXPECT_THROW(Enroll(*s, stalePacket, [](EnrollStep) { throw Stop{}; }), Stop);
  ASSERT_TRUE(stored(stale).response);

  // The same device id comes back with a new key. Its invitation is named
  // after the stale one, so a lookup in name order meets the stale one first.
  Joiner reinstalled;
  ASSERT_EQ(reinstalled.device, joiner.device);
  // New invitations are drawn until one sorts after the stale id; the skipped ones stay unused and
  // do no harm.
  Invitation fresh = invite();
  while (fresh.id < stale.id) fresh = invite();
  const PairPacket response = Enroll(*s, packetOf(reinstalled.requestFor(fresh), fresh));
  Grant g;
  openSigned(Strict<joinResponse>(Decode(response.body, -1)).grant, fresh.ownerKey, g);
  EXPECT_EQ(g.subjectKey, reinstalled.publicKey());
  // The stale response holds revision 1 although the policy has no such grant. Counting from the
  // policy alone would give 1 again, and the stale archive would match the live revision; counting
  // from the archive too gives at least 2.
  EXPECT_EQ(node.policy().networks.at("net-1").grants.at("peer-laptop").revision, g.revision);

  EXPECT_EQ(PeerPublic(*s, "net-1", "laptop"), reinstalled.publicKey());
  // The stale request cannot complete any more, and proves nothing after.
  EXPECT_EQ(code([&] { Enroll(*s, stalePacket); }), "pairing_policy_changed_requires_review");
  EXPECT_EQ(PeerPublic(*s, "net-1", "laptop"), reinstalled.publicKey());
}

// Runs every refusal against the same unused invitation. That works only because a refused request
// leaves it unused, which is checked byte for byte after each case.
TEST_F(Inviter, EnrollRefusalsWriteNothing) {
  const Invitation inv = invite();
  const Invitation second = invite();
  const PairRequest good = joiner.requestFor(inv);
  // Changes one field and computes the MAC afresh, so the case gets past the MAC check and fails
  // on the field itself.
  auto with = [&](auto change) {
    PairRequest r = good;
    change(r);
    return packetOf(r, inv);
  };
  // MACs the body as it stands with a chosen invitation's secret, for bodies altered after
  // encoding and for MACs under the wrong secret.
  auto macWith = [&](PairPacket p, const Invitation& key) {
    p.mac = pairMAC(key.secret, p.body);
    return p;
  };
  PairPacket flipped = packetOf(good, inv);
  flipped.mac[0] = flipped.mac[0] == 'A' ? 'B' : 'A';
  PairPacket unpadded = packetOf(good, inv);
  while (unpadded.body.back() == '=') unpadded.body.pop_back();
  unpadded = macWith(unpadded, inv);
  const std::string json = Canonical(good);

  // The oversized body is padded inside the object: the JSON less its brace, 4097 minus its length
  // in spaces, and the brace make 4097 bytes, one over the limit. "../" replaces three characters,
  // so the id keeps its length of 32 and fails on its characters. A peer of 100 characters is a
  // valid id, but "peer-" in front makes a grant id of 105, which the policy refuses.
  struct Case {
    const char* name;
    PairPacket packet;
    std::string code;
  } cases[] = {
      {"body of 4097 bytes for a missing invitation",
       packetOf(json.substr(0, json.size() - 1) + std::string(4097 - json.size(), ' ') + "}", inv),
       "pair_request_invalid"},
      {"body not base64", macWith(PairPacket{"%%%%", ""}, inv), "pair_request_invalid"},
      {"body re-encoded without padding", unpadded, "pair_request_invalid"},
      {"unknown key", packetOf(json.substr(0, json.size() - 1) + ",\"x\":1}", inv), "pair_request_invalid"},
      {"trailing data", packetOf(json + " {}", inv), "pair_request_invalid"},
      {"version 2", with([](PairRequest& r) { r.version = 2; }), "pair_request_invalid"},
      {"kind", with([](PairRequest& r) { r.kind = "pair-response"; }), "pair_request_invalid"},
      {"invitation of 31", with([](PairRequest& r) { r.invitation.pop_back(); }), "pair_request_invalid"},
      {"invitation path", with([](PairRequest& r) { r.invitation = "../" + r.invitation.substr(3); }),
       "pair_request_invalid"},
      {"empty peer", with([](PairRequest& r) { r.peer = ""; }), "pair_request_invalid"},
      {"peer of 101", with([](PairRequest& r) { r.peer = std::string(101, 'p'); }), "pair_request_invalid"},
      {"peer with a dot", with([](PairRequest& r) { r.peer = "lap.top"; }), "pair_request_invalid"},
      {"unknown invitation", with([](PairRequest& r) { r.invitation = std::string(32, 'f'); }),
       "invitation_unavailable"},
      {"flipped MAC byte", flipped, "pair_mac_denied"},
      {"MAC under another invitation's secret", macWith(packetOf(good, inv), second), "pair_mac_denied"},
      {"request for the other invitation under this secret",
       macWith(packetOf(joiner.requestFor(second), second), inv), "pair_mac_denied"},
      {"another network", with([](PairRequest& r) { r.network = "net-2"; }), "pair_binding_denied"},
      {"another target", with([](PairRequest& r) { r.target = "dev-2"; }), "pair_binding_denied"},
      {"the inviter itself", with([&](PairRequest& r) { r.peer = inv.target; }), "pair_binding_denied"},
      {"key of 31 bytes", with([](PairRequest& r) { r.publicKey = Encode(std::string(31, 'k')); }),
       "invalid_encoding"},
      {"key of small order", with([](PairRequest& r) { r.publicKey = Encode(std::string(32, '\0')); }),
       "invalid_encoding"},
      {"peer grant id over 100 characters", with([](PairRequest& r) { r.peer = std::string(100, 'p'); }),
       "invalid_local_policy"},
  };
  const std::string policy = readFile(node.file(kPolicyFile));
  const std::string file = readFile(invitationPath(*s, inv.id));
  for (const auto& c : cases) {
    EXPECT_EQ(code([&] { Enroll(*s, c.packet); }), c.code) << c.name;
    EXPECT_EQ(readFile(node.file(kPolicyFile)), policy) << c.name;
    EXPECT_EQ(readFile(invitationPath(*s, inv.id)), file) << c.name;
  }
}

// Before its first use an invitation is checked against the policy as it is now, not as it was at
// issue: the network must exist and both keys must be unchanged.
TEST_F(Inviter, FreshInvitationMustStillMatchThePolicy) {
  const Invitation inv = invite();
  const PairPacket packet = packetOf(joiner.requestFor(inv), inv);
  const LocalPolicy original = node.policy();
  struct Case {
    const char* name;
    std::function<void(LocalPolicy&)> change;
    // The server time for the case. At the expiry itself the invitation is already refused, so its
    // last usable second is 599 seconds after issue.
    int64_t at;
    std::string code;
  } cases[] = {
      {"at the expiry", [](LocalPolicy&) {}, inv.expires, "invitation_expired"},
      {"owner key changed",
       [](LocalPolicy& p) { p.networks["net-1"].ownerKey = Encode(GenerateEd25519Key().view().substr(32)); },
       now, "owner_policy_changed"},
      {"device key changed", [](LocalPolicy& p) { p.deviceKey = Encode(GenerateEd25519Key().view().substr(32)); },
       now, "owner_policy_changed"},
      {"network gone",
       [](LocalPolicy& p) {
         // Moves the network to another name, so the policy still holds a network with the same
         // owner key but not under the invitation's name.
         NetworkPolicy n = p.networks["net-1"];
         p.networks.erase("net-1");
         p.networks["net-2"] = n;
       },
       now, "owner_policy_changed"},
  };
  for (const auto& c : cases) {
    // Starts from the original policy each time, so the changes do not add up.
    LocalPolicy p = original;
    c.change(p);
    node.writePolicy(p);
    // Also turns the clock back after the first case; otherwise the later ones would report the
    // expiry instead.
    now = c.at;
    EXPECT_EQ(code([&] { Enroll(*s, packet); }), c.code) << c.name;
    EXPECT_FALSE(stored(inv).response) << c.name;
  }
}

// Follows one peer through revisions 1 (enrolled), 2 (revoked) and 3 (enrolled again). Each change
// raises the number, so a grant signed before a revocation cannot pass for the live one.
TEST_F(Inviter, RevokeAndReEnrollRaiseTheRevision) {
  const Invitation first = invite();
  Enroll(*s, packetOf(joiner.requestFor(first), first));
  const Invitation again = invite();
  // A grant that is still enabled is not replaced, even by the same device with the same key.
  EXPECT_EQ(code([&] { Enroll(*s, packetOf(joiner.requestFor(again), again)); }),
            "peer_already_enrolled_requires_review");

  RevokePeer(*s, "net-1", "laptop");
  LocalPolicy p = node.policy();
  const LocalGrant revoked = p.networks.at("net-1").grants.at("peer-laptop");
  EXPECT_FALSE(revoked.enabled);
  EXPECT_EQ(revoked.revision, 2u);
  EXPECT_EQ(Canonical(s->Policy), Canonical(p));

  // The second revocation writes nothing.
  const std::string bytes = readFile(node.file(kPolicyFile));
  // Comparing bytes would miss a rewrite with equal content. Replacing the file gives it a new
  // inode, so an equal inode shows the file was left alone.
  struct stat st1 {}, st2 {};
  ::stat(node.file(kPolicyFile).c_str(), &st1);
  RevokePeer(*s, "net-1", "laptop");
  ::stat(node.file(kPolicyFile).c_str(), &st2);
  EXPECT_EQ(readFile(node.file(kPolicyFile)), bytes);
  EXPECT_EQ(st1.st_ino, st2.st_ino);

  EXPECT_EQ(code([&] { RevokePeer(*s, "net-1", "tablet"); }), "peer_not_enrolled");
  EXPECT_EQ(code([&] { RevokePeer(*s, "net-2", "laptop"); }), "network_denied");
  EXPECT_EQ(code([&] { RevokePeer(*s, "net-1", "lap top"); }), "invalid_peer");
  EXPECT_EQ(code([&] { RevokePeer(*s, "net-1", ""); }), "invalid_peer");

  // The invitation refused while the peer was enrolled is still fresh.
  const PairPacket response = Enroll(*s, packetOf(joiner.requestFor(again), again));
  Grant g;
  openSigned(Strict<joinResponse>(Decode(response.body, -1)).grant, again.ownerKey, g);
  EXPECT_EQ(g.revision, 3u);
  const LocalGrant enabled = node.policy().networks.at("net-1").grants.at("peer-laptop");
  EXPECT_TRUE(enabled.enabled);
  EXPECT_EQ(enabled.revision, 3u);
  // Both archives stay.
  EXPECT_TRUE(stored(first).response);
  EXPECT_TRUE(stored(again).response);
}

TEST_F(Inviter, InviteRemovesOnlyExpiredUnusedInvitations) {
  // Expires together with unusedOne below but is used, so it has to survive as the archive of its
  // enrollment.
  const Invitation usedOne = invite();
  Enroll(*s, packetOf(joiner.requestFor(usedOne), usedOne));
  const Invitation unusedOne = invite();
  const std::string dir = s->path(kInvitationsDir);
  // A copy of an unused invitation under another name, and a foreign file.
  testing::writeFile(dir + "/copy.json", readFile(invitationPath(*s, unusedOne.id)));
  ::chmod((dir + "/copy.json").c_str(), 0600);
  testing::writeFile(dir + "/notes.txt", "keep");
  ::chmod((dir + "/notes.txt").c_str(), 0600);

  // One second of life is left for unusedOne, so the next Invite must keep it.
  now += 599;
  const Invitation young = invite();
  EXPECT_TRUE(entryExists(invitationPath(*s, unusedOne.id)));

  now += 1;  // unusedOne and usedOne are now expired
  // At exactly 600 seconds unusedOne is removed. The copy stays although it holds the same expired
  // invitation, because its name is not the id inside it; young was issued a second ago and stays
  // too.
  const Invitation latest = invite();
  EXPECT_EQ(entries(dir), (std::set<std::string>{usedOne.id + ".json", young.id + ".json", latest.id + ".json",
                                                 "copy.json", "notes.txt"}));
}

// Points the temporary directory of the test at another place while it
// lives.
class TempRoot {
 public:
  explicit TempRoot(const char* root) {
    // Copied before the variable is overwritten, since the pointer from getenv need not stay valid
    // after setenv.
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", root, 1);
  }
  ~TempRoot() {
    // No earlier value was saved, so the variable is removed instead of being set to an empty
    // text.
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

TEST(InvitationArchive, ManyInvitationsOverTimeKeepItSmall) {
  // This test counts files, not flushes: on tmpfs the thousands of flushes
  // of the private writes cost nothing.
  TempRoot root(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  // Created after root, so its directory lies under the chosen place, and destroyed before the old
  // value returns.
  Node node;
  auto s = node.open();
  int64_t now = 1700000000;
  s->clock = [&now] { return now; };

  std::vector<Invitation> usedOnes;
  for (int i = 0; i < 5000; ++i) {
    const Invitation inv = Invite(*s, "net-1");
    // Uses the invitations 0, 1000, 2000, 3000 and 4000, five in total, with a new device id each
    // time because an enrolled peer would be refused.
    if (i % 1000 == 0) {
      Joiner j;
      j.device = "peer-" + std::to_string(i);
      Enroll(*s, packetOf(j.requestFor(inv), inv));
      usedOnes.push_back(inv);
    }
    // With one invitation per 30 seconds and a life of 600, the one issued 20 steps earlier
    // expires just as the next is made.
    now += 30;
  }
  // A lookup-style walk: every entry reads as an invitation, the used ones
  // are all there and the count stays far below the lookup cap of 4096.
  const std::string dir = s->path(kInvitationsDir);
  size_t count = 0, responses = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    Invitation inv;
    readPrivate(e.path().string(), inv);
    EXPECT_EQ(inv.network, "net-1");
    if (inv.response) ++responses;
    ++count;
  }
  // At most 20 unexpired invitations, one to spare and the five used ones: 26 files after 5000
  // invitations.
  EXPECT_LE(count, 600 / 30 + 1 + usedOnes.size());
  EXPECT_EQ(responses, usedOnes.size());
  for (const Invitation& inv : usedOnes) EXPECT_TRUE(entryExists(invitationPath(*s, inv.id))) << inv.id;
}

TEST_F(Inviter, AChildKilledBetweenTheTwoWritesIsCompletedByTheRetry) {
  const Invitation inv = invite();
  Wire w;
  w.op = "peer.enroll";
  w.pair = packetOf(joiner.requestFor(inv), inv);
  const std::string before = readFile(node.file(kPolicyFile));

  // The child works on the same directory with its own copy of the server, so the parent's server
  // learns of the interrupted enrollment from the disk alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGKILL runs no destructors and no cleanup. If the hook were not reached, the child would
    // exit normally and the signal check below would fail.
    Enroll(*s, *w.pair, [](EnrollStep) { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(readFile(node.file(kPolicyFile)), before);
  const Invitation ahead = stored(inv);
  ASSERT_TRUE(ahead.response);

  // The whole reply line is compared, so the retry must send the recorded response byte for byte.
  const std::string want = "{\"allowed\":true,\"pair\":" + Canonical(*ahead.response) + "}";
  EXPECT_EQ(serveLine(*s, Canonical(w)), want);
  EXPECT_EQ(readFile(node.file(kPolicyFile)), Canonical(*ahead.newPolicy));
  EXPECT_TRUE(node.policy().networks.at("net-1").grants.at("peer-laptop").enabled);
  // Once completed, the same request takes the path of an ordinary repeat and answers alike.
  EXPECT_EQ(serveLine(*s, Canonical(w)), want);
}

// "peer.enroll" runs in a child killed at a moment drawn over its whole
// run, 100 times, each on a copy of one installation holding the invitation.
// After every kill the server opens with the old or the new policy, and the
// same request then enrolls the peer with the answer the first run recorded.
TEST(InviterCrash, EnrollKillLoopIsCompletedByTheRetry) {
  // Captured by value in every clock below, so the invitation cannot expire however long the 100
  // runs take.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Node model;
  Invitation inv;
  {
    // Scoped so that the server is gone before the directory is copied.
    auto s = model.open();
    s->clock = [now] { return now; };
    inv = Invite(*s, "net-1");
  }
  Joiner joiner;
  Wire w;
  w.op = "peer.enroll";
  w.pair = packetOf(joiner.requestFor(inv), inv);
  const std::string request = Canonical(w);
  const std::string before = readFile(model.file(kPolicyFile));
  auto open = [now](const Node& node) {
    auto s = node.open();
    s->clock = [now] { return now; };
    return s;
  };
  testing::KillLoop<Node>(
      100, [&] { return std::make_unique<Node>(Node::CopyOf{model}); },
      [&](Node& node) -> testing::KilledRun::Work {
        // Opened before the work is returned, so the work itself is the request alone; the closure
        // shares ownership and keeps the server alive while it runs.
        std::shared_ptr<Server> s = open(node);
        return [s, &request] { serveLine(*s, request); };
      },
      [&](Node& node, bool done) {
        const std::string stored = node.file(std::string(kInvitationsDir) + "/" + inv.id + ".json");
        // Looked at before the server is opened again, while the directory is still as the kill
        // left it.
        const bool unfinished = entryExists(node.file(kPolicyFile) + ".new") || entryExists(stored + ".new");
        auto s = open(node);
        // Read before the retry, to be judged below once the invitation shows which new policy was
        // recorded.
        const std::string policy = readFile(node.file(kPolicyFile));
        if (done) {
          EXPECT_NE(policy, before);
        }
        const std::string answer = serveLine(*s, request);
        Invitation ahead;
        // Read after the retry, so a response is there even if the kill came before the first run
        // wrote one.
        readPrivate(stored, ahead);
        EXPECT_TRUE(ahead.response && ahead.newPolicy);
        if (!ahead.response || !ahead.newPolicy) return unfinished;
        // The kill may leave the old policy or the recorded new one, but no mixture or partly
        // written file.
        EXPECT_TRUE(policy == before || policy == Canonical(*ahead.newPolicy));
        EXPECT_EQ(answer, "{\"allowed\":true,\"pair\":" + Canonical(*ahead.response) + "}");
        EXPECT_EQ(readFile(node.file(kPolicyFile)), Canonical(*ahead.newPolicy));
        EXPECT_TRUE(node.policy().networks.at("net-1").grants.at("peer-laptop").enabled);
        EXPECT_EQ(serveLine(*s, request), answer);
        // Stopped now, the directory audits clean: the ledger holds the
        // enrollment's policy.
        s->Close();
        // The empty text means that the audit threw nothing; the inner check compares its revision
        // with the policy's.
        EXPECT_EQ(errorText([&] { EXPECT_EQ(AuditProfile(node.dir).policyRevision, node.policy().revision); }), "");
        return unfinished;
      });
}

TEST(InviterSocket, InviteEnrollRevokeOverTheBrokerSocket) {
  ServedNode served;
  auto ask = [&](const Wire& w) { return askOnce(served.socket(), Canonical(w)); };
  Wire w;
  w.op = "peer.invite";
  w.network = "net-1";
  // The reply read strictly, to pin down its form rather than search it for a piece of text.
  struct InviteReply {
    bool allowed = false;
    int64_t expires = 0;
    std::string link;
    static constexpr auto fields() {
      using json::field;
      return std::tuple{field("allowed", &InviteReply::allowed), field("expires", &InviteReply::expires),
                        field("link", &InviteReply::link)};
    }
  };
  const InviteReply invited = Strict<InviteReply>(ask(w));
  ASSERT_TRUE(invited.allowed);
  // The invitation is taken from the link alone, as a joining client has to do, and not from the
  // server's files.
  const Invitation inv = decodePairLink(invited.link);
  EXPECT_EQ(inv.expires, invited.expires);

  Joiner joiner;
  Wire enroll;
  enroll.op = "peer.enroll";
  enroll.pair = packetOf(joiner.requestFor(inv), inv);
  const std::string first = ask(enroll);
  ASSERT_EQ(first.rfind("{\"allowed\":true,\"pair\":{\"body\":", 0), 0u) << first;
  // A repeat on another request gets the identical reply, so a client that lost its answer can
  // simply ask again.
  EXPECT_EQ(ask(enroll), first);
  EXPECT_TRUE(served.node.policy().networks.at("net-1").grants.at("peer-laptop").enabled);

  Wire missing;
  missing.op = "peer.enroll";
  EXPECT_EQ(ask(missing), "{\"allowed\":false,\"code\":\"missing_pair_packet\"}");
  // Reuses the invite request with a network outside the policy; the refusal arrives as a reply
  // with a code.
  w.network = "net-2";
  EXPECT_EQ(ask(w), "{\"allowed\":false,\"code\":\"network_denied\"}");

  Wire revoke;
  revoke.op = "peer.revoke";
  revoke.network = "net-1";
  revoke.peer = "laptop";
  EXPECT_EQ(ask(revoke), "{\"allowed\":true}");
  // Revoking a disabled peer succeeds again, while a peer that was never enrolled is an error, as
  // the last request shows.
  EXPECT_EQ(ask(revoke), "{\"allowed\":true}");
  EXPECT_FALSE(served.node.policy().networks.at("net-1").grants.at("peer-laptop").enabled);
  revoke.peer = "tablet";
  EXPECT_EQ(ask(revoke), "{\"allowed\":false,\"code\":\"peer_not_enrolled\"}");
}

}  // namespace
}  // namespace security
