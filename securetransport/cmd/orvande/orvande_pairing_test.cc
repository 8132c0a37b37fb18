// Two installations, each served by the built node program, paired through
// their sockets the way two owner clients would pair them.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "securetransport/cmd/orvande/served_fixture.h"
#include "security/broker/invite.h"
#include "security/broker/profile_fixture.h"
#include "security/broker/pairing.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/wire.h"
#include "security/cmd/startup/program_fixture.h"
#include "security/encoding.h"
#include "security/json.h"
#include "security/unix_time.h"

namespace security::node {
namespace {

using testing::at;

std::string codeOf(const std::string& line) {
  json::Value v = json::ParseStrict(line);
  const json::Value* code = at(v, {"code"});
  return code ? code->text : "";
}

// A reply without an "allowed" field counts as refused, so a line holding just a code gives false.
bool allowed(const std::string& line) {
  json::Value v = json::ParseStrict(line);
  const json::Value* a = at(v, {"allowed"});
  return a != nullptr && a->boolean;
}

// A provisioned installation served by its own node program.
struct PlainServed {
  // Declared before child, so the directory exists when the constructor calls serve(); on
  // destruction stop() ends the program before p goes away.
  Provisioned p;
  Child child;
  PlainServed(const std::string& device, const std::string& network) : p(device, network) { serve(); }
  ~PlainServed() { stop(); }
  // Returns after waiting for the socket, so a caller can send at once. It can follow stop() to
  // restart the node on the same directory.
  void serve() {
    child = start({"-directory", p.dir});
    EXPECT_TRUE(waitForSocket(p.socket));
  }
  // SIGTERM, as an owner stops the node; it exits 0.
  void stop() {
    // A negative pid means no program is running. The reset to Child{} below relies on that, so
    // the destructor does not signal a process that was already waited for.
    if (child.pid < 0) return;
    ::kill(child.pid, SIGTERM);
    // The destructor comes through here too, so a node that exits badly fails whichever test was
    // using it.
    EXPECT_EQ(waitFor(child.pid), 0);
    ::close(child.out);
    ::close(child.err);
    child = Child{};
  }
  // The node:: qualifier is needed: inside this struct a bare ask would find this member instead
  // of the free function.
  std::string ask(const Wire& w) const { return node::ask(p.socket, Canonical(w)); }
  // Read from disk on each call and returned by value, so a copy taken earlier keeps its old
  // revision for comparison. It also works while the node is stopped.
  LocalPolicy policy() const { return Strict<LocalPolicy>(testing::readFile(p.dir + "/policy.json")); }
};

struct TwoNodes : ::testing::Test {
  // Each node starts with a different network, so b can join net-a as a new one. The fixture is
  // rebuilt for each test, so used invitations and revisions do not carry over.
  PlainServed a{"desk-a", "net-a"};
  PlainServed b{"lap-b", "net-b"};

  Invitation invite() {
    Wire w = op("peer.invite");
    w.network = "net-a";
    const std::string reply = a.ask(w);
    EXPECT_TRUE(allowed(reply)) << reply;
    json::Value v = json::ParseStrict(reply);
    const std::string link = at(v, {"link"})->text;
    EXPECT_EQ(link.rfind("velmoren://pair?data=", 0), 0u) << link;
    // The decoded invitation includes the secret, which lets a test MAC altered requests of its
    // own.
    Invitation inv = decodePairLink(link);
    EXPECT_EQ(at(v, {"expires"})->text, std::to_string(inv.expires));
    return inv;
  }
  std::string begin(const Invitation& inv) {
    Wire w = op("peer.join.begin");
    w.invitation = inv;
    return b.ask(w);
  }
  std::string enroll(const PairPacket& request) {
    Wire w = op("peer.enroll");
    w.pair = request;
    return a.ask(w);
  }
  std::string adopt(const PairPacket& response) {
    Wire w = op("peer.join.adopt");
    w.pair = response;
    return b.ask(w);
  }
  std::string finish(const Invitation& inv) {
    Wire w = op("peer.join.finish");
    // The invitation is named by its id alone here, while begin sends it whole.
    w.key = inv.id;
    return b.ask(w);
  }
  // The whole exchange for one invitation; returns A's pair response line.
  std::string pair() {
    Invitation inv = invite();
    const std::string begun = begin(inv);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; a refused step is
    // recorded and the exchange goes on.
    EXPECT_TRUE(allowed(begun)) << begun;
    const std::string enrolled = enroll(pairOf(begun, {"request"}));
    EXPECT_TRUE(allowed(enrolled)) << enrolled;
    EXPECT_EQ(adopt(pairOf(enrolled, {"pair"})), R"({"adopted":true,"allowed":true})");
    EXPECT_TRUE(allowed(finish(inv)));
    return enrolled;
  }
  // Gives the key or "refused: " plus the code, so one string comparison covers both outcomes. The
  // network is net-a on either node, as that is the one they share.
  std::string publicKey(const PlainServed& on, const std::string& peer) {
    Wire w = op("peer.public");
    w.network = "net-a";
    w.peer = peer;
    json::Value v = json::ParseStrict(on.ask(w));
    const json::Value* key = at(v, {"public_key"});
    return key ? key->text : "refused: " + at(v, {"code"})->text;
  }
};

TEST_F(TwoNodes, PairAndAddressTheInviter) {
  Invitation inv = invite();
  const std::string begun = begin(inv);
  ASSERT_TRUE(allowed(begun)) << begun;
  const PairPacket request = pairOf(begun, {"request"});

  // A flipped MAC byte, and a request MACed correctly but naming another
  // network, are refused before anything is written.
  PairPacket flipped = request;
  // Swapping between 'A' and 'B' guarantees a changed character; writing a fixed 'A' could leave
  // the MAC as it was.
  flipped.mac[5] = flipped.mac[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(codeOf(enroll(flipped)), "pair_mac_denied");
  PairRequest other = Strict<PairRequest>(Decode(request.body, -1));
  other.network = "net-b";
  EXPECT_EQ(codeOf(enroll(pairPacketOf(other, inv.secret))), "pair_binding_denied");

  // Accepting the genuine request now also shows that the two refusals did not use up the
  // invitation.
  const std::string enrolled = enroll(request);
  ASSERT_TRUE(allowed(enrolled)) << enrolled;
  // The grant is keyed by "peer-" and the other device's name: peer-lap-b on a, peer-desk-a on b.
  const LocalGrant grant = a.policy().networks.at("net-a").grants.at("peer-lap-b");
  EXPECT_TRUE(grant.enabled);
  EXPECT_EQ(grant.revision, 1u);
  // The same request again: the byte-identical response, the policy once.
  const int64_t revision = a.policy().revision;
  EXPECT_EQ(enroll(request), enrolled);
  EXPECT_EQ(a.policy().revision, revision);
  // Another correctly MACed request for the used invitation.
  PairRequest second = Strict<PairRequest>(Decode(request.body, -1));
  // The new name changes the body and the MAC is made with the right secret, so the refusal rests
  // on the invitation having been used for lap-b.
  second.peer = "phone-c";
  EXPECT_EQ(codeOf(enroll(pairPacketOf(second, inv.secret))), "invitation_already_used");

  EXPECT_EQ(adopt(pairOf(enrolled, {"pair"})), R"({"adopted":true,"allowed":true})");
  EXPECT_TRUE(allowed(finish(inv)));
  const LocalPolicy joined = b.policy();
  ASSERT_EQ(joined.networks.count("net-a"), 1u);
  EXPECT_EQ(joined.networks.at("net-a").ownerKey, a.policy().networks.at("net-a").ownerKey);
  const LocalGrant sync = joined.networks.at("net-a").grants.at("peer-desk-a");
  EXPECT_TRUE(sync.enabled);
  // What b grants a is just memory.sync, whereas the grant a gave lap-b lets the "run" command
  // below through.
  EXPECT_EQ(sync.actions, List<std::string>{"memory.sync"});

  // Each side proves the other's key from its own records.
  EXPECT_EQ(publicKey(a, "lap-b"), b.policy().deviceKey);
  EXPECT_EQ(publicKey(b, "desk-a"), a.policy().deviceKey);

  // B addresses A with the grant A's owner signed at enrollment, and A's
  // dispatch admits it.
  Intent intent;
  intent.type = "command";
  intent.id = "cmd-joined-1";
  intent.network = "net-a";
  intent.sender = "lap-b";
  intent.target = "desk-a";
  intent.action = "run";
  intent.text = "build it";
  Envelope env = testing::preparedOn(b.p.socket, intent);
  // Both halves of the dispatch use this one connection: the admitted line comes first, then the
  // client reports finish, and then the receipt arrives.
  testing::LineClient c(a.p.socket);
  c.write(testing::dispatchRequest("dispatch", intent, env) + "\n");
  EXPECT_EQ(c.line(), testing::kAdmittedLine);
  c.write(R"({"op":"finish","state":"dispatched"})" "\n");
  testing::ReceiptLine receipt = Strict<testing::ReceiptLine>(c.line());
  EXPECT_EQ(receipt.code, "dispatch_receipt");
  EXPECT_EQ(Strict<Receipt>(Decode(receipt.receipt.body, -1)).outcome.state, "completed");
}

TEST_F(TwoNodes, ExpiredAndForeignLinksAreRefused) {
  Invitation inv = invite();
  Invitation expired = inv;
  expired.expires = unixNow() - 1;
  EXPECT_EQ(codeOf(begin(expired)), "join_invitation_expired");
  Invitation tooLong = inv;
  // An expiry too far ahead gets the same code as a past one, so a link cannot extend its own
  // life.
  tooLong.expires = unixNow() + 700;
  EXPECT_EQ(codeOf(begin(tooLong)), "join_invitation_expired");
  // A link into a network B already holds under another owner.
  Invitation foreign = inv;
  foreign.network = "net-b";
  EXPECT_EQ(codeOf(begin(foreign)), "native_join_root_conflict");
  // The invitation is still good for its own network.
  EXPECT_TRUE(allowed(begin(inv)));
}

TEST_F(TwoNodes, RevokeThenReinviteRaisesTheGrantRevision) {
  pair();
  Wire revoke = op("peer.revoke");
  revoke.network = "net-a";
  revoke.peer = "lap-b";
  EXPECT_EQ(a.ask(revoke), R"({"allowed":true})");
  // Revoking keeps the entry and disables it; at() would throw if the grant had been erased.
  EXPECT_FALSE(a.policy().networks.at("net-a").grants.at("peer-lap-b").enabled);
  EXPECT_EQ(publicKey(a, "lap-b"), "refused: peer_not_enrolled");

  // Pairs again with a new invitation, since the first one is used.
  pair();
  const LocalGrant grant = a.policy().networks.at("net-a").grants.at("peer-lap-b");
  EXPECT_TRUE(grant.enabled);
  // The count went from 1 at the first enrollment to 3 after the revocation and this one, so
  // enrolling again continues the old entry's count instead of restarting at 1.
  EXPECT_EQ(grant.revision, 3u);
  EXPECT_EQ(publicKey(a, "lap-b"), b.policy().deviceKey);
}

// After the node changed its own policy (enrolling, joining, revoking) and
// was stopped, both offline modes take the stopped directory as it is: the
// audit reports the policy's revision, and a profile installs, with no
// second serve in between.
TEST_F(TwoNodes, OfflineModesPassOnAStoppedNodeAfterItsOwnPolicyChanges) {
  const testing::RuntimeTree tree = testing::makeRuntimeTree();
  // Removes the tree even when an assertion or exception leaves the test early.
  struct RemoveTree {
    std::string base;
    ~RemoveTree() { std::filesystem::remove_all(base); }
  } removeTree{tree.base};
  EXPECT_EQ(text(a.ask(op("memory.initialize", "net-a")), {"initialized"}), "true");
  EXPECT_EQ(text(b.ask(op("memory.initialize", "net-b")), {"initialized"}), "true");
  // Stops the node, audits, installs a profile, then serves again so that the next request has a
  // live socket.
  auto offline = [&](PlainServed& node, const std::string& network, const char* after) {
    SCOPED_TRACE(std::string(node.p.dir) + " after " + after);
    node.stop();
    const Result audit = run({"-audit-profile", "-directory", node.p.dir});
    EXPECT_EQ(audit.status, 0) << audit.err;
    EXPECT_EQ(audit.err, "");
    // Just the first line is parsed; with no newline, find gives npos and substr keeps the whole
    // output.
    const std::string printed = audit.out.substr(0, audit.out.find('\n'));
    EXPECT_EQ(text(printed, {"policy_revision"}), std::to_string(node.policy().revision)) << audit.out;
    EXPECT_EQ(text(printed, {"ready"}), "true") << audit.out;
    const std::string profile = testing::writeStandInProfile(node.p.base.path(), network, tree, false);
    const Result installed = run({"-directory", node.p.dir, "-install-memory-profile", profile});
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out,
              "{\"execution_authorized\":false,\"semantic_profile_installed\":true,\"services_restarted\":false}\n");
    node.serve();
  };
  // Taken after memory.initialize, so the differences below count policy changes from pairing and
  // revoking alone.
  const uint64_t revisionA = a.policy().revision, revisionB = b.policy().revision;
  pair();
  // The whole exchange costs each side one revision: from 5, say, a goes to 6 here and to 7 after
  // the revocation.
  EXPECT_EQ(a.policy().revision, revisionA + 1);
  EXPECT_EQ(b.policy().revision, revisionB + 1);
  offline(a, "net-a", "enrolling");
  offline(b, "net-b", "joining");

  Wire revoke = op("peer.revoke");
  revoke.network = "net-a";
  revoke.peer = "lap-b";
  EXPECT_EQ(a.ask(revoke), R"({"allowed":true})");
  // Exactly two above the start, so the offline audit and install in between left the policy
  // revision alone.
  EXPECT_EQ(a.policy().revision, revisionA + 2);
  offline(a, "net-a", "revoking");
}

TEST_F(TwoNodes, DesktopIntentsTravelBetweenPairedNodes) {
  pair();
  DesktopIntent intent;
  intent.version = 1;
  intent.kind = "desktop-command";
  intent.network = "net-a";
  intent.sender = "lap-b";
  intent.target = "desk-a";
  intent.id = "desk-1";
  intent.action = "screen.lock";
  intent.issued = unixNow();
  intent.expires = intent.issued + 30;
  Wire prepare = op("desktop.prepare");
  prepare.desktop = intent;
  const std::string prepared = b.ask(prepare);
  ASSERT_TRUE(allowed(prepared)) << prepared;
  json::Value v = json::ParseStrict(prepared);
  // b returns the intent as a signed body and signature, and these two strings are what a
  // receives.
  Signed signedIntent{at(v, {"signed", "body"})->text, at(v, {"signed", "signature"})->text};

  Wire open = op("desktop.open");
  open.network = "net-a";
  open.peer = "lap-b";
  open.signed_ = signedIntent;
  const std::string opened = a.ask(open);
  ASSERT_TRUE(allowed(opened)) << opened;
  json::Value o = json::ParseStrict(opened);
  EXPECT_EQ(at(o, {"desktop", "id"})->text, "desk-1");
  EXPECT_EQ(at(o, {"desktop", "action"})->text, "screen.lock");
  // The wrong peer: the signature does not verify under that peer's key.
  open.peer = "desk-a";
  // This is the code publicKey reports for a revoked peer: desk-a is a's own device, not a peer
  // enrolled on it.
  EXPECT_EQ(codeOf(a.ask(open)), "peer_not_enrolled");
}

}  // namespace
}  // namespace security::node
