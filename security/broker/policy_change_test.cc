#include "security/broker/policy_change.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "security/broker/invite.h"
#include "security/broker/join_fixture.h"
#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/semantic_installation.h"
#include "security/kill_fixture.h"

namespace security {
namespace {

using testing::errorText;
using testing::JoinPair;
using testing::Node;
using testing::readFile;

// The audit of a stopped directory: its refusal code, "" when it passes
// with the revision of the policy file.
std::string auditCode(const Node& node) {
  const std::string code = errorText([&] {
    const ProfileAudit audit = AuditProfile(node.dir);
    EXPECT_EQ(audit.policyRevision, node.policy().revision);
    EXPECT_TRUE(audit.ready);
  });
  return code;
}

// A profile input beside the node; the installation reads the directory's
// policy and audits the ledger before it looks at the process.
std::string profileInput(const Node& node) {
  SemanticMemoryInstallation p;
  p.version = 1;
  p.network = "net-1";
  const std::string path = node.base.path() + "/profile.json";
  privateJSON(path, p);
  return path;
}

// One of the node's own policy changes, on a copy of a model installation
// that is ready for it: `run` makes the change on an open server.
struct ChangeCase {
  const char* name;
  std::shared_ptr<Node> model;
  std::function<void(Server&)> run;
};

std::vector<ChangeCase> changeCases() {
  std::vector<ChangeCase> cases;
  // The inviter with an issued invitation and the joiner's pair request.
  auto invited = std::make_shared<Node>();
  SecretBytes joinerKey = GenerateEd25519Key();
  PairPacket request;
  {
    auto s = invited->open();
    const Invitation inv = Invite(*s, "net-1");
    request = pairPacketOf(pairRequestFor(inv, "laptop", Encode(joinerKey.view().substr(32))), inv.secret);
  }
  cases.push_back({"enrollment", invited, [request](Server& s) { Enroll(s, request); }});

  // The inviter with the joiner enrolled.
  auto enrolled = std::make_shared<Node>(Node::CopyOf{*invited});
  {
    auto s = enrolled->open();
    Enroll(*s, request);
  }
  cases.push_back({"revocation", enrolled, [](Server& s) { RevokePeer(s, "net-1", "laptop"); }});

  // The joiner with a begun join and the inviter's response.
  auto pair = std::make_shared<JoinPair>();
  const PairPacket response = pair->begun(pair->invitation());
  pair->server.reset();
  auto joiner = std::make_shared<Node>(Node::CopyOf{pair->b});
  const int64_t clock = pair->clock;
  cases.push_back({"joining", joiner, [response, clock](Server& s) {
                     s.clock = [clock] { return clock; };
                     adoptJoin(s, response);
                   }});
  return cases;
}

// Each change is stopped at each of its durable steps, as a kill would stop
// it. Stopped after the announcement the policy file and the ledger still
// agree; stopped after the policy file the offline modes answer that the
// node has not recorded its own change, and a hand edit on top of it is
// still a disagreement. The next serve records the change, and repeating
// the request then completes it: both offline modes pass on the stopped
// directory every time.
TEST(PolicyChangeCrash, EveryKillPointEndsInAgreementAfterTheNextServe) {
  for (const ChangeCase& c : changeCases()) {
    for (PolicyChangeStep step : {PolicyChangeStep::announced, PolicyChangeStep::policyWritten}) {
      SCOPED_TRACE(std::string(c.name) + (step == PolicyChangeStep::announced ? " announced" : " written"));
      Node node(Node::CopyOf{*c.model});
      const LocalPolicy before = node.policy();
      const std::string input = profileInput(node);
      std::unique_ptr<Server> s;
      const bool returned = testing::KilledRun::AtKillPoint(
          [&] {
            s = node.open();
            s->policyChangeFault = [step](PolicyChangeStep at) {
              if (at == step) ::raise(SIGKILL);
            };
          },
          [&] {
            std::lock_guard<std::mutex> lock(s->mu);
            c.run(*s);
          });
      ASSERT_FALSE(returned);

      if (step == PolicyChangeStep::announced) {
        EXPECT_EQ(Canonical(node.policy()), Canonical(before));
        EXPECT_EQ(auditCode(node), "");
      } else {
        EXPECT_EQ(node.policy().revision, before.revision + 1);
        EXPECT_EQ(auditCode(node), "audit_policy_unrecorded");
        EXPECT_EQ(errorText([&] { installSemanticMemoryProfile(node.dir, input, ""); }), "audit_policy_unrecorded");
        const std::string written = readFile(node.file(kPolicyFile));
        LocalPolicy edited = node.policy();
        edited.networks.begin()->second.ownerKey = before.deviceKey;
        node.writePolicy(edited);
        EXPECT_EQ(auditCode(node), "audit_policy_disagreement");
        testing::writeFile(node.file(kPolicyFile), written);
      }

      // The next serve: the engine records the live policy when it opens.
      node.open()->Close();
      EXPECT_EQ(auditCode(node), "");
      {
        auto again = node.open();
        std::lock_guard<std::mutex> lock(again->mu);
        c.run(*again);
        EXPECT_EQ(Canonical(again->Policy), Canonical(node.policy()));
      }
      EXPECT_EQ(node.policy().revision, before.revision + 1);
      EXPECT_EQ(auditCode(node), "");
    }
  }
}

// Without a kill every change is in the ledger when its call returns: the
// stopped directory audits clean at once, and the announcement names the
// change that was made.
TEST(PolicyChange, EachChangeIsRecordedBeforeItsCallReturns) {
  for (const ChangeCase& c : changeCases()) {
    SCOPED_TRACE(c.name);
    Node node(Node::CopyOf{*c.model});
    const std::string baseHash = policyHash(node.policy());
    {
      auto s = node.open();
      std::lock_guard<std::mutex> lock(s->mu);
      c.run(*s);
    }
    const LocalPolicy after = node.policy();
    EXPECT_EQ(auditCode(node), "");
    const std::optional<NodePolicyChange> announced =
        announcedPolicyChange(node.dir, after, node.credentials().journal);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->baseHash, baseHash);
    EXPECT_EQ(announced->revision, after.revision);
    EXPECT_EQ(announced->policyHash, policyHash(after));
    // Sealed for this device: under another journal key it opens as none.
    EXPECT_FALSE(announcedPolicyChange(node.dir, after, Encode(RandomBytes(32))));
  }
}

}  // namespace
}  // namespace security
