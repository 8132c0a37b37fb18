/*
 * Runs B through a join with A and then checks which intents B's server turns into signed
 * commands. The fixture's join goes through begin, respond, adopt and finish, and keeps the
 * response so that a test can compare the prepared envelope with the grant inside it. Preparing
 * depends on both the join record and B's current policy: the tests take away the action, the
 * enabled grant or the record and expect a distinct refusal code for each.
 */
#include <gtest/gtest.h>

#include "security/broker/join_fixture.h"
#include "security/policy.h"

namespace security {
namespace {

using testing::JoinPair;

// B has joined A's network "net-a"; B's owner app addresses A.
class PrepareJoined : public ::testing::Test, public JoinPair {
 protected:
  // grantChange edits the grant before it goes into the response, so a test can narrow what B
  // receives; null leaves the grant as it is.
  void join(const std::function<void(Grant&)>& grantChange = nullptr) {
    Invitation inv = invitation();
    beginJoin(*server, inv);
    response = respond(inv, pendingRequest(), grantChange);
    adoptJoin(*server, response);
    finishJoin(*server, inv.id);
  }
  static Intent intentForA() {
    Intent i = testing::runIntent("cmd-7");
    i.network = "net-a";
    i.sender = "joiner";
    i.target = "inviter";
    return i;
  }
  PairPacket response;
};

TEST_F(PrepareJoined, SignsACommandUnderTheStoredGrantThatTheInviterAdmits) {
  join();
  // Moves time on after the join, so the issue time checked below must come from the preparation
  // and not from the join.
  clock += 100;
  const Intent intent = intentForA();
  Envelope env = server->Prepare(intent);

  const joinResponse record = Strict<joinResponse>(Decode(response.body, -1));
  EXPECT_EQ(env.request.grant, record.grant);
  EXPECT_EQ(env.payload, Encode(Canonical(intent)));
  Command c;
  openSigned(env.request.command, b.policy().deviceKey, c);
  Grant g = Strict<Grant>(Decode(record.grant.body, -1));
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.kind, "command");
  EXPECT_EQ(c.network, "net-a");
  EXPECT_EQ(c.id, "cmd-7");
  EXPECT_EQ(c.subject, "joiner");
  EXPECT_EQ(c.target, "inviter");
  EXPECT_EQ(c.grantID, "peer-joiner");
  EXPECT_EQ(c.grantRevision, g.revision);
  EXPECT_EQ(c.action, "agent.turn.start");
  EXPECT_EQ(c.resource, "ai-workspace");
  EXPECT_EQ(c.epoch, 0u);
  EXPECT_EQ(c.issued, clock);
  EXPECT_EQ(c.expires, clock + 45);
  EXPECT_EQ(c.payloadHash, Hash(Canonical(intent)));

  // A's policy after enrolling B (the local grant the inviter writes) admits
  // the request.
  LocalPolicy inviter = a.policy();
  // The local grant goes in under "peer-joiner", the grantID the command carries, with the
  // revision of the signed grant.
  LocalGrant local;
  local.enabled = true;
  local.revision = g.revision;
  local.subject = "joiner";
  local.actions = g.actions;
  local.resources = g.resources;
  local.notBefore = g.notBefore;
  local.expires = g.expires;
  inviter.networks["net-a"].grants["peer-joiner"] = local;
  // One second after issue lies inside the command's 45-second life.
  Verified v = Verify(env.request, inviter, Canonical(intent), clock + 1);
  EXPECT_EQ(v.command.id, "cmd-7");
}

TEST_F(PrepareJoined, Refusals) {
  // With only "agent.turn.stop" granted, the unchanged start intent fails in the last case while
  // the stop intent below passes.
  join([](Grant& g) { g.actions = List<std::string>{"agent.turn.stop"}; });
  struct Case {
    const char* name;
    std::function<void(Intent&)> change;
    const char* code;
  } cases[] = {
      {"another sender", [](Intent& i) { i.sender = "phone"; }, "joined_sender_denied"},
      {"invalid intent", [](Intent& i) { i.type = "stop"; }, "joined_sender_denied"},
      {"network not joined", [](Intent& i) { i.network = "net-x"; }, "joined_peer_denied"},
      {"target not joined", [](Intent& i) { i.target = "phone"; }, "joined_peer_denied"},
      {"action the joined grant does not list", [](Intent&) {}, "joined_action_denied"},
  };
  for (const auto& c : cases) {
    Intent i = intentForA();
    c.change(i);
    EXPECT_EQ(CodeOf([&] { server->Prepare(i); }), c.code) << c.name;
  }
  Intent stop = intentForA();
  // Type and action must change together; the "invalid intent" case changes the type alone and is
  // refused.
  stop.type = stop.action = "stop";
  EXPECT_EQ(CodeOf([&] { server->Prepare(stop); }), "");

  // A disabled grant for the inviter.
  LocalPolicy p = b.policy();
  // The join record stays in place and the intent is the one just accepted, so the refusal comes
  // from the policy alone.
  p.networks["net-a"].grants["peer-inviter"].enabled = false;
  b.writePolicy(p);
  EXPECT_EQ(CodeOf([&] { server->Prepare(stop); }), "joined_peer_denied");
}

TEST_F(PrepareJoined, NeedsAJoinRecord) {
  // The policy enables the inviter, but no join or pinned enrollment proves it.
  giveNetworkToB(syncGrant("inviter"));
  EXPECT_EQ(CodeOf([&] { server->Prepare(intentForA()); }), "peer_key_not_locally_proven");
}

}  // namespace
}  // namespace security
