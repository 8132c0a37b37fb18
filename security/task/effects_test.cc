// Effect evidence written by a second pinned author: the replay into
// settled, unsettled and conflicting states, the intent and result checks,
// time-free historical checks, results through recovery reads, and the rule
// that one bad record fails every view of the network.
#include "security/task/effects.h"

#include <gtest/gtest.h>

#include <functional>

#include "security/task/effect_fixture.h"

namespace security {
namespace {

using testing::EffectLog;
using testing::kNow;
using testing::makeOutcome;
using testing::SentEffect;

class Effects : public ::testing::Test {
 protected:
  EffectLog e;

  TaskEffectView only(const std::string& task = "task-1") {
    std::vector<TaskEffectView> v = e.effects(task);
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? TaskEffectView{} : v[0];
  }
};

TEST_F(Effects, SettleUnsettleAndConflict) {
  e.bindTask("beta", "task-1");
  EXPECT_TRUE(e.effects("task-1").empty());
  SentEffect fx = e.intent("beta", "task-1", "cmd-1");

  TaskEffectView v = only();
  EXPECT_EQ(v.id, "cmd-1");
  EXPECT_EQ(v.target, "device-1");
  EXPECT_EQ(v.action, "files.write");
  EXPECT_EQ(v.resource, "repo");
  EXPECT_EQ(v.epoch, 2u);
  EXPECT_EQ(v.requestHash, requestHash(fx.original));
  EXPECT_EQ(v.payloadHash, Hash("write payload"));
  EXPECT_EQ(fx.intentHash, effectRecordHash(Strict<EffectRecord>(
                               EffectLog::intentText("task-1", "cmd-1", fx.original, e.devicePin))));

  struct Step {
    const char* name;
    Outcome outcome;
    std::string state, code;
    int64_t receipts;
    bool needsCheck, conflict;
  };
  const std::vector<Step> steps = {
      {"intent only", {}, "unknown", "", 0, true, false},
      {"completed settles", makeOutcome("completed", "done", "out"), "completed", "done", 1, false, false},
      {"unknown unsettles", makeOutcome("unknown", "lost"), "unknown", "", 2, true, false},
      {"the same completed settles again", makeOutcome("completed", "done", "out"), "completed", "done", 3, false,
       false},
      {"a failed outcome conflicts", makeOutcome("failed", "broken"), "unknown", "", 4, true, true},
      {"the first outcome again keeps the conflict", makeOutcome("completed", "done", "out"), "unknown", "", 5, true,
       true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.name);
    if (i > 0) e.result(fx, s.outcome);
    v = only();
    EXPECT_EQ(v.state, s.state);
    EXPECT_EQ(v.code, s.code);
    EXPECT_EQ(v.receiptCount, s.receipts);
    EXPECT_EQ(v.receiptVerified, s.receipts > 0);
    EXPECT_EQ(v.needsReceiverCheck, s.needsCheck);
    EXPECT_EQ(v.conflict, s.conflict);
    EXPECT_EQ(v.outcomeHash, s.state == "completed" ? Hash("out") : "");
    EXPECT_EQ(v.payloadSize, s.state == "completed" ? 3 : 0);
    EXPECT_FALSE(v.canRetry || v.currentStateVerified || v.executionAuthorized);
  }
  // A conflicting view leaves code and outcome hash out of its JSON.
  std::string json = Canonical(v);
  EXPECT_EQ(json.find("\"code\""), std::string::npos);
  EXPECT_EQ(json.find("outcome_hash"), std::string::npos);
  EXPECT_NE(json.find(R"("conflict":true)"), std::string::npos);
}

TEST_F(Effects, TwoTerminalResultsWithDifferentPayloadsConflict) {
  e.bindTask("beta", "task-1");
  SentEffect fx = e.intent("beta", "task-1", "cmd-1");
  e.result(fx, makeOutcome("completed", "done", "one"));
  e.result(fx, makeOutcome("completed", "done", "two"));
  TaskEffectView v = only();
  EXPECT_TRUE(v.conflict);
  EXPECT_EQ(v.state, "unknown");
  EXPECT_TRUE(v.needsReceiverCheck);
}

// The receiver key decides whose receipts count: an author that names its
// own key could sign a "completed" receipt of the device and the views would
// show it verified and settled.
TEST_F(Effects, ReceiverKeyMustBeTheTargetsPin) {
  e.bindTask("beta", "task-1");
  SentEffect fx = e.intent(e.effect("beta", "task-1", "cmd-1"), e.pin("beta"));
  EXPECT_EQ(e.effectsCode(), "effect_receiver_not_pinned");

  // The forged receipt that such an intent would make "verified".
  fx.intentHash = Hash(EffectLog::intentText("task-1", "cmd-1", fx.original, e.pin("beta")));
  e.result(fx, fx.original, e.receipt(fx.original, fx.command, makeOutcome("completed", "done"), &e.log.k.betaKey));
  EXPECT_EQ(e.effectsCode(), "effect_receiver_not_pinned");
  EXPECT_EQ(e.inspectionsCode(), "effect_receiver_not_pinned");
}

TEST(EffectReceiver, PinCases) {
  SecretBytes stranger = GenerateEd25519Key();
  struct Case {
    const char* name;
    std::function<void(EffectLog&, SentEffect&, std::string&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the device's pin", [](EffectLog&, SentEffect&, std::string&) {}, ""},
      {"the author's own key", [](EffectLog& log, SentEffect&, std::string& key) { key = log.pin("beta"); },
       "effect_receiver_not_pinned"},
      {"another pinned author's key", [](EffectLog& log, SentEffect&, std::string& key) { key = log.pin("alpha"); },
       "effect_receiver_not_pinned"},
      {"an unpinned key",
       [&](EffectLog&, SentEffect&, std::string& key) { key = testing::Keys::publicOf(stranger); },
       "effect_receiver_not_pinned"},
      {"a target without a pin",
       [](EffectLog& log, SentEffect& fx, std::string&) {
         Grant g = log.grant("beta");
         g.target = "device-9";
         fx.command.target = "device-9";
         fx.original = log.request(g, fx.command);
       },
       "effect_receiver_not_pinned"},
      {"a key that is no key", [](EffectLog&, SentEffect&, std::string& key) { key = key.substr(4); },
       "invalid_encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectLog log;
    log.bindTask("beta", "task-1");
    SentEffect fx = log.effect("beta", "task-1", "cmd-1");
    std::string key = log.devicePin;
    c.change(log, fx, key);
    log.intent(fx, key);
    EXPECT_EQ(log.effectsCode(), c.code);
  }
}

}  // namespace
}  // namespace security
