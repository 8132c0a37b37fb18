/*
 * Exercises the joiner's half of device pairing against real files: begin stores an invitation
 * with a MACed request, adopt checks the inviter's response and changes the policy, finish
 * archives the result, and cancel ends a join early. Tests call these steps directly or through
 * joinOperation, then compare error codes and the exact bytes of the policy and the pending-join
 * file, so an unwanted rewrite shows up. Time comes from a clock that the tests move by hand. Some
 * tests stop an adoption midway, by an exception or SIGKILL, and check that repeating the same
 * response completes it or is refused.
 */
#include "security/broker/join.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "security/broker/connection.h"
#include "security/broker/join_fixture.h"
#include "security/broker/pinned_enrollment.h"
#include "security/broker/private_file.h"
#include "security/broker/socket_fixture.h"
#include "security/kill_fixture.h"

namespace security {
namespace {

using testing::JoinPair;
using testing::modeOf;
using testing::Node;
using testing::readFile;
using testing::writeFile;

// An empty result means that f finished without an error. An exception without a code of its own,
// such as a plain std::runtime_error, comes out as "internal_error".
std::string code(const std::function<void()>& f) { return CodeOf(f); }

// Adds readers for the joiner's files to JoinPair. They read the disk on every call, not the
// server's memory, so a test sees what a restarted server would find.
class Join : public ::testing::Test, public JoinPair {
 protected:
  std::string joinFile(const std::string& name) const {
    return b.file(std::string(kJoinDirectory) + "/" + name);
  }
  std::string pendingFile() const { return joinFile(kPendingJoinFile); }
  bool pendingExists() const { return entryExists(pendingFile()); }
  // Needs an existing, well-formed pending file; tests that expect none use pendingExists()
  // instead.
  joinState pending() const { return Strict<joinState>(readFile(pendingFile())); }
  std::string policyBytes() const { return readFile(b.file(kPolicyFile)); }

  Wire op(const std::string& name) const {
    Wire w;
    w.op = name;
    return w;
  }
  // Gives {"active":false} both when no join was ever begun and when the last one is finished or
  // cancelled.
  std::string view() { return encodeReply(joinOperation(*server, op("peer.join.pending"))); }
};

TEST_F(Join, BeginRecordsThePairRequestAndRepeatsIt) {
  Invitation inv = invitation();
  Wire begin = op("peer.join.begin");
  begin.invitation = inv;
  const std::string first = encodeReply(joinOperation(*server, begin));
  // Comparing the whole text pins the key order as well, and a stray field, such as the
  // invitation's secret, would make it fail.
  EXPECT_EQ(first, "{\"pending\":{\"expires\":" + std::to_string(inv.expires) + ",\"id\":\"" + inv.id +
                       "\",\"network\":\"net-a\",\"peer\":\"joiner\",\"target\":\"inviter\"},\"request\":" +
                       Canonical(pendingRequest()) + "}");
  EXPECT_EQ(modeOf(b.file(kJoinDirectory)), 0700u);

  // The request is what the inviter checks: this device and its key, MACed
  // over the body text with the invitation's secret.
  PairPacket request = pendingRequest();
  EXPECT_TRUE(pairMACMatches(inv.secret, request.body, request.mac));
  PairRequest r = Strict<PairRequest>(Decode(request.body, -1));
  // Encoding the parsed request again must give the same bytes, which shows that the body was
  // written in canonical form.
  EXPECT_EQ(Canonical(r), Decode(request.body, -1));
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.kind, "pair-request");
  EXPECT_EQ(r.invitation, inv.id);
  EXPECT_EQ(r.network, "net-a");
  EXPECT_EQ(r.target, "inviter");
  EXPECT_EQ(r.peer, "joiner");
  EXPECT_EQ(r.publicKey, b.policy().deviceKey);

  // The same invitation again: the same view, nothing rewritten.
  const std::string bytes = readFile(pendingFile());
  // Moves the clock so that a fresh timestamp in a rewritten file or reply would break the byte
  // comparisons below.
  clock += 30;
  EXPECT_EQ(encodeReply(joinOperation(*server, begin)), first);
  EXPECT_EQ(readFile(pendingFile()), bytes);
  EXPECT_EQ(view(), first);

  // Another invitation while this join is open.
  EXPECT_EQ(code([&] { beginJoin(*server, invitation()); }), "native_join_pending");
  EXPECT_EQ(readFile(pendingFile()), bytes);
}

// Each case spoils one field of a fresh, otherwise valid invitation, so the code returned belongs
// to that field alone.
TEST_F(Join, BeginRefusesBadInvitationsAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(Invitation&)> change;
    const char* code;
  } cases[] = {
      {"addressed to this device", [](Invitation& i) { i.target = "joiner"; }, "invalid_join_invitation"},
      {"version 2", [](Invitation& i) { i.version = 2; }, "invalid_join_invitation"},
      {"id of 31 characters", [](Invitation& i) { i.id.pop_back(); }, "invalid_join_invitation"},
      {"id with a dot", [](Invitation& i) { i.id[0] = '.'; }, "invalid_join_invitation"},
      {"empty network", [](Invitation& i) { i.network.clear(); }, "invalid_join_invitation"},
      {"secret of 31 bytes", [](Invitation& i) { i.secret = Encode(std::string(31, 's')); },
       "invalid_join_invitation"},
      {"owner key not base64", [](Invitation& i) { i.ownerKey = "owner"; }, "invalid_join_invitation"},
      {"device key of 33 bytes", [](Invitation& i) { i.deviceKey = Encode(std::string(33, 'd')); },
       "invalid_join_invitation"},
      {"already used", [](Invitation& i) { i.requestHash = Hash("request"); }, "invalid_join_invitation"},
      {"carries a response", [](Invitation& i) { i.response = PairPacket{"e30=", "mac"}; },
       "invalid_join_invitation"},
      {"expires now", [this](Invitation& i) { i.expires = clock; }, "join_invitation_expired"},
      {"expired", [this](Invitation& i) { i.expires = clock - 1; }, "join_invitation_expired"},
      {"601 seconds ahead", [this](Invitation& i) { i.expires = clock + 601; }, "join_invitation_expired"},
      {"far ahead", [](Invitation& i) { i.expires = kMaxSafeInteger; }, "join_invitation_expired"},
  };
  for (const auto& c : cases) {
    Invitation inv = invitation();
    c.change(inv);
    EXPECT_EQ(code([&] { beginJoin(*server, inv); }), c.code) << c.name;
    // The loop depends on this too: a pending file left by one case would get in the way of the
    // next begin.
    EXPECT_FALSE(pendingExists()) << c.name;
  }
  // These are the accepted edges of the lifetime: 1 and 600 seconds ahead pass, while 0 and 601
  // are refused above. Each gets its own pair, because an open join would block a second begin.
  for (int64_t lifetime : {1, 600}) {
    JoinPair fresh;
    fresh.clock = clock;
    EXPECT_EQ(code([&] { beginJoin(*fresh.server, fresh.invitation(lifetime)); }), "") << lifetime;
  }
}

// The conflict is created after begin, so adopt has to compare owner keys itself and cannot rely
// on the check that begin made.
TEST_F(Join, ALocalNetworkWithAnotherOwnerStopsBeginAndAdopt) {
  Invitation inv = invitation();
  PairPacket response = begun(inv);
  LocalPolicy p = b.policy();
  NetworkPolicy other = p.networks.at("net-b");
  p.networks["net-a"] = other;  // "net-a" under B's own owner key
  b.writePolicy(p);
  const std::string bytes = policyBytes();
  EXPECT_EQ(code([&] { adoptJoin(*server, response); }), "native_join_root_conflict");
  EXPECT_EQ(policyBytes(), bytes);
  // The refused response must not be recorded either, or a later retry would find an adoption half
  // started.
  EXPECT_FALSE(pending().response);

  // With the join cancelled, the owner key is the only thing left that can stop the next begin.
  ASSERT_EQ(code([&] { cancelJoin(*server); }), "");
  EXPECT_EQ(code([&] { beginJoin(*server, invitation()); }), "native_join_root_conflict");
}

TEST_F(Join, AnUnreadablePendingJoinBlocksBegin) {
  beginJoin(*server, invitation());
  // Leaves a JSON object cut off after its first key. The mode is set to 0600 so that the content,
  // not the permissions, causes the refusal. Begin must not overwrite such a file, while adopt
  // reports that it has no join to work on.
  writeFile(pendingFile(), "{\"invitation\":");
  ::chmod(pendingFile().c_str(), 0600);
  EXPECT_EQ(code([&] { beginJoin(*server, invitation()); }), "native_join_recovery_required");
  EXPECT_EQ(code([&] { adoptJoin(*server, PairPacket{}); }), "native_join_missing");
}

TEST_F(Join, AdoptFinishAndTheWholeLifecycle) {
  Invitation inv = invitation();
  PairPacket response = begun(inv);
  const LocalPolicy before = b.policy();
  // Separates the adoption time from the begin time. If begin ran at 1000, the grant expected
  // below starts at 1009, one second before the adoption at 1010.
  clock += 10;
  Wire adopt = op("peer.join.adopt");
  adopt.pair = response;
  EXPECT_EQ(encodeReply(joinOperation(*server, adopt)), "{\"adopted\":true}");

  // The expected policy is built by hand from the old one: one new network with one grant, and a
  // revision raised by exactly 1. Anything else that adoption touched would break the comparison.
  LocalPolicy expected = before;
  NetworkPolicy net;
  net.ownerKey = ownerKeyA();
  net.grants["peer-inviter"] = syncGrant("inviter", 1, true, clock - 1);
  expected.networks["net-a"] = net;
  expected.revision = before.revision + 1;
  EXPECT_EQ(policyBytes(), Canonical(expected));
  // The running server must switch to the new policy at once, not only after it is opened again.
  EXPECT_EQ(Canonical(server->Policy), Canonical(expected));
  joinState st = pending();
  EXPECT_TRUE(st.adopted);
  EXPECT_FALSE(st.finished);
  // The state keeps the hash of the policy that the adoption started from, not of the one it
  // produced.
  EXPECT_EQ(st.baseHash, policyHash(before));
  ASSERT_TRUE(st.response);
  EXPECT_EQ(*st.response, response);

  // Adopting the same response again changes nothing.
  const std::string policy = policyBytes(), state = readFile(pendingFile());
  clock += 10;
  EXPECT_EQ(code([&] { adoptJoin(*server, response); }), "");
  EXPECT_EQ(policyBytes(), policy);
  EXPECT_EQ(readFile(pendingFile()), state);
  // Once the policy has changed, cancel can no longer undo the join and says so.
  EXPECT_EQ(code([&] { cancelJoin(*server); }), "native_join_already_adopted");

  Wire finish = op("peer.join.finish");
  // A random id in the usual form but of no known join. The refused finish must leave no archive
  // behind.
  finish.key = Hex(RandomBytes(16));
  EXPECT_EQ(code([&] { joinOperation(*server, finish); }), "native_join_not_adopted");
  EXPECT_FALSE(entryExists(joinFile(joinArchiveName("net-a", "inviter"))));
  finish.key = inv.id;
  EXPECT_EQ(encodeReply(joinOperation(*server, finish)), "{}");
  joinState archived = Strict<joinState>(readFile(joinFile(joinArchiveName("net-a", "inviter"))));
  // The archive equals the state read before finish, so it still has finished unset; only the
  // pending file gets that mark.
  EXPECT_EQ(Canonical(archived), state);
  EXPECT_TRUE(pending().finished);
  EXPECT_EQ(view(), "{\"active\":false}");
  // A finish repeated after a crash between its two writes does both again.
  EXPECT_EQ(code([&] { finishJoin(*server, inv.id); }), "");

  // The archive proves the inviter after a new join began.
  Node c{"third", "net-c"};
  // A finished join may be replaced. Its pending file is overwritten here, which leaves the
  // archive as the only source for the inviter's record below.
  Invitation next = invitation(600, &c, "net-c");
  beginJoin(*server, next);
  EXPECT_FALSE(pending().adopted);
  joinResponse proven = joinedPeerRecord(*server, "net-a", "inviter");
  EXPECT_EQ(Canonical(proven), Decode(response.body, -1));
  // A join that is merely begun proves nobody. The next line shows that the network and the peer
  // must both match: "net-a" was joined, but not with "third".
  EXPECT_EQ(code([&] { joinedPeerRecord(*server, "net-c", "third"); }), "peer_key_not_locally_proven");
  EXPECT_EQ(code([&] { joinedPeerRecord(*server, "net-a", "third"); }), "peer_key_not_locally_proven");
}

TEST_F(Join, AdoptedJoinNeedsItsGrantToStayInForce) {
  PairPacket response = begun(invitation());
  adoptJoin(*server, response);
  LocalPolicy p = b.policy();
  // Switches off the grant that the adoption made. Repeating the response is then no longer a
  // quiet success, as it is in the lifecycle test, but is reported for a decision.
  p.networks["net-a"].grants["peer-inviter"].enabled = false;
  b.writePolicy(p);
  EXPECT_EQ(code([&] { adoptJoin(*server, response); }), "native_join_review_required");
}

TEST_F(Join, ReJoiningAfterRevocationRaisesTheGrantRevision) {
  // Starts from a disabled grant at revision 3 that was valid from 10. Adoption must replace it
  // under the same key with revision 3 + 1 = 4, enabled, and with a new start time; beginning
  // again at 1 would fail here.
  giveNetworkToB(syncGrant("inviter", 3, false, 10));
  adoptJoin(*server, begun(invitation()));
  const LocalGrant g = b.policy().networks.at("net-a").grants.at("peer-inviter");
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.revision, 4u);
  EXPECT_EQ(g.notBefore, clock - 1);
}

TEST_F(Join, CancelRules) {
  // Cancelling when nothing is open succeeds and creates no file.
  EXPECT_EQ(encodeReply(joinOperation(*server, op("peer.join.cancel"))), "{}");
  EXPECT_FALSE(pendingExists());

  Invitation inv = invitation();
  PairPacket response = begun(inv);
  EXPECT_EQ(code([&] { cancelJoin(*server); }), "");
  // Cancel keeps the pending file and marks it finished instead of deleting it. That is how the
  // late response below gets "native_join_canceled" and not "native_join_missing".
  EXPECT_TRUE(pending().finished);
  EXPECT_EQ(view(), "{\"active\":false}");
  const std::string bytes = policyBytes();
  EXPECT_EQ(code([&] { adoptJoin(*server, response); }), "native_join_canceled");
  EXPECT_EQ(policyBytes(), bytes);

  // Beginning the cancelled invitation again changes nothing; another one
  // replaces it.
  EXPECT_EQ(code([&] { beginJoin(*server, inv); }), "");
  EXPECT_TRUE(pending().finished);
  Invitation other = invitation();
  EXPECT_EQ(code([&] { beginJoin(*server, other); }), "");
  EXPECT_EQ(pending().invitation.id, other.id);
  EXPECT_FALSE(pending().finished);
}

TEST_F(Join, RefusedResponsesChangeNothing) {
  const Invitation inv = invitation();
  beginJoin(*server, inv);
  const PairPacket request = pendingRequest();
  // Skips the first 32 bytes, the seed in the common seed-then-public layout, and keeps the public
  // key. It is well formed, so the cases using it fail because it is the wrong key, not because it
  // is malformed.
  const std::string otherKey = Encode(GenerateEd25519Key().view().substr(32));
  const PairPacket good = respond(inv, request);

  // Each case breaks one thing and keeps the rest valid. Edited bodies carry a MAC made with the
  // invitation's secret, so they pass authentication and reach the later check that the case is
  // about.
  struct Case {
    const char* name;
    std::function<PairPacket()> packet;
    const char* code;
  } cases[] = {
      {"flipped MAC byte",
       [&] {
         // The replacement depends on the present character, so the MAC changes whatever it was.
         PairPacket p = good;
         p.mac[5] = p.mac[5] == 'A' ? 'B' : 'A';
         return p;
       },
       "join_response_authentication_failed"},
      {"MAC cut short", [&] { return PairPacket{good.body, good.mac.substr(0, 40)}; },
       "join_response_authentication_failed"},
      {"no MAC", [&] { return PairPacket{good.body, ""}; }, "join_response_authentication_failed"},
      {"MAC of another secret", [&] { return PairPacket{good.body, pairMAC(Encode(RandomBytes(32)), good.body)}; },
       "join_response_authentication_failed"},
      {"body not base64", [&] { return PairPacket{"not base64", pairMAC(inv.secret, "not base64")}; },
       "invalid_join_response"},
      {"body with an unknown key",
       [&] {
         std::string json = Decode(good.body, -1);
         // Position 1 is just after the opening brace, so the text stays valid JSON and only the
         // unknown key can be refused.
         json.insert(1, "\"extra\":1,");
         const std::string body = Encode(json);
         return PairPacket{body, pairMAC(inv.secret, body)};
       },
       "invalid_join_response"},
      {"another peer", [&] { return respond(inv, request, nullptr, [](joinResponse& r) { r.peer = "phone"; }); },
       "join_response_binding_denied"},
      {"another public key",
       [&] { return respond(inv, request, nullptr, [&](joinResponse& r) { r.publicKey = otherKey; }); },
       "join_response_binding_denied"},
      {"another invitation",
       [&] { return respond(inv, request, nullptr, [](joinResponse& r) { r.invitation = Hex(RandomBytes(16)); }); },
       "join_response_binding_denied"},
      {"another owner key",
       [&] { return respond(inv, request, nullptr, [&](joinResponse& r) { r.ownerKey = otherKey; }); },
       "join_response_binding_denied"},
      {"another device key",
       [&] { return respond(inv, request, nullptr, [&](joinResponse& r) { r.deviceKey = otherKey; }); },
       "join_response_binding_denied"},
      {"kind", [&] { return respond(inv, request, nullptr, [](joinResponse& r) { r.kind = "pair-request"; }); },
       "join_response_binding_denied"},
      {"grant for another subject key",
       [&] { return respond(inv, request, [&](Grant& g) { g.subjectKey = otherKey; }); },
       "memory_enrollment_required"},
      {"grant not yet valid", [&] { return respond(inv, request, [this](Grant& g) { g.notBefore = clock + 1; }); },
       "memory_enrollment_required"},
      {"grant signed by another owner",
       [&] {
         // This node has the right name and network but its own keys, so every name matches and
         // only the grant's signature gives it away.
         Node other{"inviter", "net-a"};
         return respond(inv, request, nullptr, nullptr, &other);
       },
       "bad_signature"},
  };
  const std::string policy = policyBytes(), state = readFile(pendingFile());
  for (const auto& c : cases) {
    PairPacket p = c.packet();
    EXPECT_EQ(code([&] { adoptJoin(*server, p); }), c.code) << c.name;
    EXPECT_EQ(policyBytes(), policy) << c.name;
    EXPECT_EQ(readFile(pendingFile()), state) << c.name;
  }
  // The untouched response still works after all the refusals, so none of them used up or damaged
  // the open join.
  EXPECT_EQ(code([&] { adoptJoin(*server, good); }), "");
}

TEST_F(Join, OperationsRefuseMissingFieldsAndOtherOps) {
  EXPECT_EQ(code([&] { joinOperation(*server, op("peer.join.begin")); }), "join_invitation_required");
  EXPECT_EQ(code([&] { joinOperation(*server, op("peer.join.adopt")); }), "join_response_required");
  EXPECT_EQ(code([&] { joinOperation(*server, op("peer.join.other")); }), "unsupported_join_operation");
  // The peer service reached through the server must refuse an operation outside the join family
  // in the same way as the direct call.
  EXPECT_EQ(code([&] { server->services().peer->Join(*server, op("peer.invite")); }), "unsupported_join_operation");
  EXPECT_EQ(view(), "{\"active\":false}");
  EXPECT_EQ(code([&] { finishJoin(*server, "x"); }), "internal_error");  // no pending join at all
}

TEST_F(Join, TheJoinDirectoryMustBePrivateAndResolveToItself) {
  const std::string dir = b.file(kJoinDirectory);
  // The umask can clear bits from mkdir's mode, so chmod then sets exactly 0750. Access for the
  // group alone is enough to be refused.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::chmod(dir.c_str(), 0750);
  EXPECT_EQ(code([&] { beginJoin(*server, invitation()); }), "private_join_directory_required");
  std::filesystem::remove(dir);
  std::filesystem::create_directory(b.base.path() + "/elsewhere");
  std::filesystem::create_directory_symlink(b.base.path() + "/elsewhere", dir);
  EXPECT_EQ(code([&] { joinDirectory(*server); }), "private_join_directory_required");
  std::filesystem::remove(dir);

  // The private directory reached through a link.
  std::filesystem::create_directory_symlink(b.dir, b.base.path() + "/link");
  server->Directory = b.base.path() + "/link";
  EXPECT_EQ(code([&] { joinDirectory(*server); }), "unsafe_join_directory");
  // Named directly, the same directory is accepted, so the link in its path was what caused the
  // refusal above.
  server->Directory = b.dir;
  EXPECT_EQ(joinDirectory(*server), dir);
}

// A child adopts and is killed at `step`; the same adoption in the parent
// completes the join with exactly one policy change.
TEST_F(Join, AdoptionKilledAtEitherStepIsCompletedByTheRetry) {
  for (AdoptStep step : {AdoptStep::recorded, AdoptStep::policyWritten}) {
    JoinPair pair;
    pair.clock = clock;
    Invitation inv = pair.invitation();
    PairPacket response = pair.begun(inv);
    const LocalPolicy before = pair.b.policy();
    // The parent's server must be gone before the fork, so that the child opens the directory
    // afresh and inherits no running server.
    pair.server.reset();

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto s = pair.openB();
      adoptJoinWithFault(*s, response, [step](AdoptStep at) {
        // SIGKILL runs no destructors or handlers, so only what already reached the files
        // survives. If the step is never reached, the child exits normally and the signal check in
        // the parent fails.
        if (at == step) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << int(step);
    joinState st = Strict<joinState>(readFile(pair.b.file(std::string(kJoinDirectory) + "/" + kPendingJoinFile)));
    // Adoption first records the planned policy in next, then writes the policy, then sets
    // adopted. With revision 7 before, a kill at recorded leaves 7 on disk and a kill at
    // policyWritten leaves 8, both with adopted unset.
    EXPECT_FALSE(st.adopted);
    ASSERT_TRUE(st.next);
    EXPECT_EQ(pair.b.policy().revision, step == AdoptStep::recorded ? before.revision : before.revision + 1);

    auto s = pair.openB();
    // Another valid response of the same inviter is not this adoption's.
    PairPacket other = pair.respond(inv, st.request, [](Grant& g) { g.revision = 2; });
    EXPECT_EQ(code([&] { adoptJoin(*s, other); }), "native_join_result_conflict");
    EXPECT_EQ(code([&] { adoptJoin(*s, response); }), "") << int(step);
    // The retry ends at the recorded plan in both cases. The revision is raised once even where
    // the policy had already been written before the kill.
    EXPECT_EQ(Canonical(pair.b.policy()), Canonical(*st.next));
    EXPECT_EQ(pair.b.policy().revision, before.revision + 1);
    EXPECT_TRUE(Strict<joinState>(readFile(pair.b.file(std::string(kJoinDirectory) + "/" + kPendingJoinFile))).adopted);
    EXPECT_EQ(Canonical(s->Policy), Canonical(*st.next));
  }
}

// "peer.join.adopt" runs in a child killed at a moment drawn over its whole
// run, 100 times, each on a copy of the joiner with the same begun join.
// After every kill the joiner opens with the old or the next policy, and the
// same response then completes the join with exactly one policy change.
TEST_F(Join, AdoptionKillLoopIsCompletedByTheRetry) {
  Invitation inv = invitation();
  Wire adopt = op("peer.join.adopt");
  adopt.pair = begun(inv);
  // The copies are taken from a directory that no server is using any more.
  server.reset();
  const std::string before = policyBytes();
  testing::KillLoop<Node>(
      100, [&] { return std::make_unique<Node>(Node::CopyOf{b}); },
      [&](Node& node) -> testing::KilledRun::Work {
        // Opening happens before the work is returned, so the work itself is the adoption alone.
        // The closure shares ownership of the server and keeps it alive while it runs.
        std::shared_ptr<Server> s = openOn(node);
        return [s, &adopt] { joinOperation(*s, adopt); };
      },
      [&](Node& node, bool done) {
        const std::string pendingPath = node.file(std::string(kJoinDirectory) + "/" + kPendingJoinFile);
        // Has to be looked at before the retry replaces these files. A leftover ".new" file shows
        // that the kill came in the middle of a replacement, and the result is handed back to the
        // loop.
        const bool unfinished = entryExists(node.file(kPolicyFile) + ".new") || entryExists(pendingPath + ".new");
        auto s = openOn(node);
        const std::string policy = readFile(node.file(kPolicyFile));
        const joinState st = Strict<joinState>(readFile(pendingPath));
        // The plan is recorded before the policy is written, so without a plan the policy must
        // still be the old one.
        if (st.next) {
          EXPECT_TRUE(policy == before || policy == Canonical(*st.next));
        } else {
          EXPECT_EQ(policy, before);
        }
        if (done) {
          EXPECT_TRUE(st.adopted);
        }
        EXPECT_EQ(encodeReply(joinOperation(*s, adopt)), "{\"adopted\":true}");
        const joinState after = Strict<joinState>(readFile(pendingPath));
        EXPECT_TRUE(after.adopted);
        EXPECT_TRUE(after.next);
        // ASSERT_TRUE cannot be used in a lambda that returns a value, so a missing plan is
        // reported above and the check leaves here before dereferencing it.
        if (!after.next) return unfinished;
        EXPECT_EQ(readFile(node.file(kPolicyFile)), Canonical(*after.next));
        EXPECT_EQ(node.policy().revision, Strict<LocalPolicy>(before).revision + 1);
        EXPECT_EQ(Canonical(s->Policy), Canonical(*after.next));
        // Stopped now, the directory audits clean: the ledger holds the
        // adopted policy.
        s->Close();
        EXPECT_EQ(code([&] { EXPECT_EQ(AuditProfile(node.dir).policyRevision, node.policy().revision); }), "");
        return unfinished;
      });
}

TEST_F(Join, APolicyThatMovedOnStopsTheResumedAdoption) {
  PairPacket response = begun(invitation());
  EXPECT_EQ(code([&] {
              adoptJoinWithFault(*server, response, [](AdoptStep at) {
                // Throwing here leaves the plan on disk and the policy unwritten, as a kill at
                // this step would, but without a second process.
                if (at == AdoptStep::recorded) throw std::runtime_error("stopped");
              });
            }),
            "internal_error");
  LocalPolicy p = b.policy();
  // The resumed adoption knows two policies, the one it started from and its planned successor.
  // With revision 7 at the start those are 7 and 8, but the file now says 12, so writing the plan
  // would discard someone's later change.
  p.revision += 5;
  b.writePolicy(p);
  const std::string bytes = policyBytes();
  EXPECT_EQ(code([&] { adoptJoin(*server, response); }), "native_join_policy_changed");
  EXPECT_EQ(policyBytes(), bytes);
  EXPECT_FALSE(pending().adopted);
}

// The record comes from the pending file here, since no finish has archived it. It stays marked as
// adopted to the end, so the last refusal shows that the lookup also compares it with the current
// policy.
TEST_F(Join, JoinedPeerRecordSkipsRecordsThatNoLongerProveThePeer) {
  PairPacket response = begun(invitation());
  // Begun, not adopted: nothing proves the inviter yet.
  EXPECT_EQ(code([&] { joinedPeerRecord(*server, "net-a", "inviter"); }), "peer_key_not_locally_proven");
  adoptJoin(*server, response);
  EXPECT_EQ(Canonical(joinedPeerRecord(*server, "net-a", "inviter")), Decode(response.body, -1));
  // The network's owner key changed in the policy: the record proves nothing.
  LocalPolicy p = b.policy();
  p.networks["net-a"].ownerKey = p.networks.at("net-b").ownerKey;
  b.writePolicy(p);
  EXPECT_EQ(code([&] { joinedPeerRecord(*server, "net-a", "inviter"); }), "peer_key_not_locally_proven");
}

TEST(JoinServed, TheSocketRoutesTheFiveOperations) {
  testing::ServedNode served;
  const std::string sock = served.socket();
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {R"({"op":"peer.join.pending"})", R"({"active":false,"allowed":true})"},
      {R"({"op":"peer.join.cancel"})", R"({"allowed":true})"},
      {R"({"op":"peer.join.begin"})", R"({"allowed":false,"code":"join_invitation_required"})"},
      {R"({"op":"peer.join.adopt"})", R"({"allowed":false,"code":"join_response_required"})"},
      {R"({"op":"peer.join.finish","key":"x"})", R"({"allowed":false,"code":"internal_error"})"},
  };
  // The served reply adds "allowed" to the plain one: {} becomes {"allowed":true}, and an error
  // becomes "allowed":false with its code. One node answers all the cases, and none of them leaves
  // a join open for the next.
  for (const auto& c : cases) EXPECT_EQ(testing::askOnce(sock, c.line), c.reply) << c.line;
}

}  // namespace
}  // namespace security
