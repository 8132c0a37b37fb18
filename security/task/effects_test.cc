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

// Holds a fresh log for each test, with a helper for the tests that look at a task with a single
// effect.
class Effects : public ::testing::Test {
 protected:
  EffectLog e;

  // A count other than one is recorded as a failure but does not stop the test, so an empty list
  // gives a default view instead of reading past its end.
  TaskEffectView only(const std::string& task = "task-1") {
    std::vector<TaskEffectView> v = e.effects(task);
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? TaskEffectView{} : v[0];
  }
};

// Follows one effect through a growing log. Each step adds at most one result and replays
// everything from the start, so the expected view is that of the whole history so far and not of
// the last result alone.
TEST_F(Effects, SettleUnsettleAndConflict) {
  e.bindTask("beta", "task-1");
  // A bound run by itself makes no effect; a view appears only once an intent is committed.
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
  // The commit carries the hash of the text as it was sent. Since the fixture writes canonical
  // JSON, parsing that text and hashing the record again must give the same value.
  EXPECT_EQ(fx.intentHash, effectRecordHash(Strict<EffectRecord>(
                               EffectLog::intentText("task-1", "cmd-1", fx.original, e.devicePin))));

  // One result to add and the view expected after it; the receipt count is a running total, not
  // the step's own share.
  struct Step {
    const char* name;
    Outcome outcome;
    std::string state, code;
    int64_t receipts;
    bool needsCheck, conflict;
  };
  // The order matters. The unknown at step 2 comes after the terminal result and unsettles it, and
  // the equal outcome at step 3 is later still and settles it. The failed outcome at step 4
  // differs from the stored hash, and repeating the first outcome at step 5 does not take the
  // conflict back.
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
    // The first row describes the intent alone, so nothing is written for it.
    if (i > 0) e.result(fx, s.outcome);
    v = only();
    EXPECT_EQ(v.state, s.state);
    EXPECT_EQ(v.code, s.code);
    EXPECT_EQ(v.receiptCount, s.receipts);
    // An unknown outcome counts as a verified receipt too: the flag tells that a receipt passed
    // its checks, not that the effect is settled.
    EXPECT_EQ(v.receiptVerified, s.receipts > 0);
    EXPECT_EQ(v.needsReceiverCheck, s.needsCheck);
    EXPECT_EQ(v.conflict, s.conflict);
    // Hash and size are shown for a settled effect only. The payload "out" has 3 bytes; the
    // unsettled steps must clear what an earlier result had filled in.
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

// State and code agree here and only the payload differs. The comparison hashes the whole outcome,
// so "one" against "two" is enough for a conflict.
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

// The first outcome leaves its payload unset and the second sets an empty one. They would hash
// differently as written, so the replay marks the payload present before hashing; both receipts
// are still counted.
TEST_F(Effects, EmptyPayloadWrittenEitherWayIsOneOutcome) {
  e.bindTask("beta", "task-1");
  SentEffect fx = e.intent("beta", "task-1", "cmd-1");
  Outcome absent;
  absent.state = "completed";
  absent.code = "done";
  e.result(fx, absent);
  e.result(fx, makeOutcome("completed", "done", ""));
  TaskEffectView v = only();
  EXPECT_FALSE(v.conflict);
  EXPECT_EQ(v.state, "completed");
  EXPECT_EQ(v.outcomeHash, Hash(""));
  EXPECT_EQ(v.receiptCount, 2);
}

// The receiver key decides whose receipts count: an author that names its
// own key could sign a "completed" receipt of the device and the views would
// show it verified and settled.
TEST_F(Effects, ReceiverKeyMustBeTheTargetsPin) {
  e.bindTask("beta", "task-1");
  // The request itself is left in order; the receiver key in the intent is the one thing changed,
  // from the device's pin to beta's.
  SentEffect fx = e.intent(e.effect("beta", "task-1", "cmd-1"), e.pin("beta"));
  EXPECT_EQ(e.effectsCode(), "effect_receiver_not_pinned");

  // The forged receipt that such an intent would make "verified".
  fx.intentHash = Hash(EffectLog::intentText("task-1", "cmd-1", fx.original, e.pin("beta")));
  e.result(fx, fx.original, e.receipt(fx.original, fx.command, makeOutcome("completed", "done"), &e.log.k.betaKey));
  // The replay still stops at the intent, which stands earlier in the log, so the receipt signed
  // with beta's key is not reached.
  EXPECT_EQ(e.effectsCode(), "effect_receiver_not_pinned");
  EXPECT_EQ(e.inspectionsCode(), "effect_receiver_not_pinned");
}

// Changes the receiver key or the target of an otherwise good intent. The key must equal the pin
// of the command's own target; being pinned for some other name does not help.
TEST(EffectReceiver, PinCases) {
  SecretBytes stranger = GenerateEd25519Key();
  struct Case {
    const char* name;
    // Gets the unwritten effect and the receiver key, which starts as the device's pin, and may
    // alter either before the intent is written.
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
         // Grant and command are both moved to "device-9" and signed again, so they still agree
         // with each other and the missing pin is the reason left to fail.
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
    // A refused record stays in its log and fails later replays of it, so every case needs a log
    // of its own.
    EffectLog log;
    log.bindTask("beta", "task-1");
    SentEffect fx = log.effect("beta", "task-1", "cmd-1");
    // A padded base64 key of 32 bytes has 44 characters. The last case cuts 4 of them, leaving 40
    // that hold 29 bytes, and the length check refuses that before the pins are compared.
    std::string key = log.devicePin;
    c.change(log, fx, key);
    log.intent(fx, key);
    EXPECT_EQ(log.effectsCode(), c.code);
  }
}

// The original request is judged against itself, the owner root and the
// author's pin, never against the current time.
TEST(EffectIntentCheck, TimeFreeOriginalRequest) {
  struct Case {
    const char* name;
    // Changes the grant and command before they are signed, so a refusal comes from what they say
    // and not from a broken signature.
    std::function<void(Grant&, Command&)> change;
    std::string code;
  };
  // The fixture's command runs from kNow - 10 to kNow + 30, a window of 40 s. The next two rows
  // move only its end, to the longest window accepted and to one second more.
  const std::vector<Case> cases = {
      {"as sent", [](Grant&, Command&) {}, ""},
      {"a window of exactly 60 s", [](Grant&, Command& c) { c.expires = c.issued + 60; }, ""},
      {"a window of 61 s", [](Grant&, Command& c) { c.expires = c.issued + 61; }, "effect_command_context"},
      {"windows that ended decades ago",
       [](Grant& g, Command& c) {
         // The command's 60 s lie inside the grant's window of 1000 to 5000, so the two fit each
         // other, and that they ended long ago must not matter.
         g.notBefore = 1000;
         g.expires = 5000;
         c.issued = 2000;
         c.expires = 2060;
       },
       ""},
      {"issued before the grant's window",
       [](Grant& g, Command& c) {
         // The window is 31 s long, well under the limit, so the one second before the grant
         // begins is what fails.
         c.issued = g.notBefore - 1;
         c.expires = g.notBefore + 30;
       },
       "effect_command_context"},
      {"an action the grant does not give", [](Grant&, Command& c) { c.action = "files.delete"; },
       "effect_command_context"},
      {"a grant to another key of the author",
       [](Grant& g, Command&) { g.subjectKey = testing::Keys::publicOf(GenerateEd25519Key()); },
       "effect_grant_context"},
      {"a grant of another network", [](Grant& g, Command&) { g.network = "net-2"; }, "effect_grant_context"},
      {"another id than the record's", [](Grant&, Command& c) { c.id = "cmd-2"; }, "effect_original_context"},
      {"a recovery read as the original",
       [](Grant&, Command& c) { c.action = std::string(kResultRead); }, "effect_original_context"},
      {"an inspection as the original",
       [](Grant&, Command& c) { c.action = std::string(kResultInspect); }, "effect_original_context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectLog log;
    log.bindTask("beta", "task-1");
    SentEffect fx = log.effect("beta", "task-1", "cmd-1");
    Grant g = log.grant("beta");
    c.change(g, fx.command);
    // The effect came with a request built from the unchanged grant and command, so it is built
    // anew from the changed ones.
    fx.original = log.request(g, fx.command);
    log.intent(fx);
    EXPECT_EQ(log.effectsCode(), c.code);
  }
}

// Starts from an accepted intent and writes one result, varying the via request and the receipt.
// Via must be the original or a recovery read of it, and the receipt must answer via itself.
TEST(EffectResultCheck, ViaOriginalOrRecoveryRead) {
  struct Case {
    const char* name;
    // Writes one result of the effect.
    std::function<void(EffectLog&, SentEffect&)> write;
    std::string code;
  };
  const Outcome done = makeOutcome("completed", "done", "out");
  const std::vector<Case> cases = {
      {"the receiver's receipt for the original",
       [&](EffectLog& log, SentEffect& fx) { log.result(fx, done); }, ""},
      {"a recovery read of exactly the original",
       [&](EffectLog& log, SentEffect& fx) {
         // The receipt is made for the read, not for the original, yet its outcome settles the
         // original effect.
         auto [via, c] = log.recoveryRead(fx, "read-1");
         log.result(fx, via, log.receipt(via, c, done));
       },
       ""},
      {"a recovery read with the original's id",
       [&](EffectLog& log, SentEffect& fx) {
         // Differs from the accepted read in its id alone: a read that takes the id of the command
         // it asks about is refused.
         auto [via, c] = log.recoveryRead(fx, "cmd-1");
         log.result(fx, via, log.receipt(via, c, done));
       },
       "effect_recovery_context"},
      {"a recovery read of another request",
       [&](EffectLog& log, SentEffect& fx) {
         // The read and its receipt fit each other, but they are about "cmd-9", so they say
         // nothing of this effect.
         SentEffect other = log.effect("beta", "task-1", "cmd-9");
         auto [via, c] = log.recoveryRead(other, "read-1");
         log.result(fx, via, log.receipt(via, c, done));
       },
       "effect_recovery_context"},
      {"another write as via",
       [&](EffectLog& log, SentEffect& fx) {
         // This is an ordinary write with a receipt of its own. Since it is not the original
         // request, it would have to be a recovery read to pass.
         SentEffect other = log.effect("beta", "task-1", "cmd-9");
         log.result(fx, other.original, log.receipt(other.original, other.command, done));
       },
       "effect_recovery_context"},
      {"a via request of another author",
       [&](EffectLog& log, SentEffect& fx) {
         // The id and task match, but the request is alpha's while beta writes the result. It is
         // opened against beta's pin, so it fails at the grant before via is compared with the
         // original.
         SentEffect other = log.effect("alpha", "task-1", "cmd-1");
         log.result(fx, other.original, log.receipt(other.original, other.command, done));
       },
       "effect_grant_context"},
      {"the original's receipt under a recovery read",
       [&](EffectLog& log, SentEffect& fx) {
         // The read is good, but the receipt carries the hash of the original request and so does
         // not answer the via request it is filed under.
         auto [via, c] = log.recoveryRead(fx, "read-1");
         log.result(fx, via, log.receipt(fx.original, fx.command, done));
       },
       "receipt_context_mismatch"},
      {"a receipt the author signed itself",
       [&](EffectLog& log, SentEffect& fx) {
         // The receipt's content is right and its signer is beta. It is verified under the
         // receiver key of the intent, which is the device's.
         log.result(fx, fx.original, log.receipt(fx.original, fx.command, done, &log.log.k.betaKey));
       },
       "bad_signature"},
      {"another intent hash",
       [&](EffectLog& log, SentEffect& fx) {
         // Works on a copy with a made-up hash. Author, task and id still lead to the state, so
         // the comparison with the intent's hash is what fails.
         SentEffect wrong = fx;
         wrong.intentHash = std::string(64, 'a');
         log.result(wrong, done);
       },
       "effect_result_context"},
      {"an outcome code that is no identifier",
       [&](EffectLog& log, SentEffect& fx) { log.result(fx, makeOutcome("completed", "not an id")); },
       "effect_receipt_outcome"},
      {"an outcome state of its own",
       [&](EffectLog& log, SentEffect& fx) { log.result(fx, makeOutcome("partial", "done")); },
       "effect_receipt_outcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectLog log;
    log.bindTask("beta", "task-1");
    SentEffect fx = log.intent("beta", "task-1", "cmd-1");
    c.write(log, fx);
    EXPECT_EQ(log.effectsCode(), c.code);
    // A refused log has no views to look at; an accepted one must also show the effect settled by
    // exactly one receipt.
    if (c.code.empty()) {
      TaskEffectView v = log.effects("task-1").at(0);
      EXPECT_EQ(v.state, "completed");
      EXPECT_FALSE(v.needsReceiverCheck);
      EXPECT_EQ(v.receiptCount, 1);
    }
  }
}

// Where and when records may be committed, and how framing faults in the log
// fail the replay.
TEST(EffectReplayRules, LogPlacement) {
  struct Case {
    const char* name;
    std::function<void(EffectLog&)> write;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"an intent while bound", [](EffectLog& log) { log.intent("beta", "task-1", "cmd-1"); }, ""},
      {"an intent while attempting",
       [](EffectLog& log) {
         log.runStep("beta", "task-1", "completed", 4);
         log.log.message("beta", "chat-1", "task-2", "goal-task-2", "do task-2");
         // Each run record carries the digest of the one before it, so the first run of a new task
         // has to start again from kZeros.
         log.runDigest = testing::kZeros;
         log.runStep("beta", "task-2", "accepted", 1);
         log.runStep("beta", "task-2", "attempting", 2);
         // The run of "task-2" exists with the right author and conversation; its phase,
         // "attempting", is what the intent fails on.
         log.intent("beta", "task-2", "cmd-1");
       },
       "effect_task_binding"},
      {"an intent after the run completed",
       [](EffectLog& log) {
         log.runStep("beta", "task-1", "completed", 4);
         log.intent("beta", "task-1", "cmd-1");
       },
       "effect_task_binding"},
      {"an intent before the run bound, then bound",
       [](EffectLog& log) {
         log.runStep("beta", "task-1", "completed", 4);
         log.log.message("beta", "chat-1", "task-2", "goal-task-2", "do task-2");
         log.runDigest = testing::kZeros;
         log.runStep("beta", "task-2", "accepted", 1);
         // By the end of the log this run is bound, so a check of the final run alone would let
         // the intent through. The phase at this point is still "accepted".
         log.intent("beta", "task-2", "cmd-1");
         log.runStep("beta", "task-2", "attempting", 2);
         log.runStep("beta", "task-2", "bound", 3);
       },
       "effect_task_binding"},
      {"an intent of another author than the run's",
       [](EffectLog& log) { log.intent("alpha", "task-1", "cmd-1"); }, "effect_task_binding"},
      {"an intent in another conversation than the run's",
       [](EffectLog& log) { log.intent(log.effect("beta", "task-1", "cmd-1", "chat-2")); }, "effect_task_binding"},
      {"an intent of a task without runs", [](EffectLog& log) { log.intent("beta", "task-9", "cmd-1"); },
       "effect_task_binding"},
      {"the same intent committed twice",
       [](EffectLog& log) {
         log.intent("beta", "task-1", "cmd-1");
         // Repeating the fragments does no harm; it is the second commit that is refused, although
         // the effect is the same.
         log.intent("beta", "task-1", "cmd-1");
       },
       "effect_intent_conflict"},
      {"a result without an intent",
       [](EffectLog& log) {
         SentEffect fx = log.effect("beta", "task-1", "cmd-1");
         // The hash is that of the intent as it would have been written, so the result fails for
         // want of an intent in the log and not for a wrong hash.
         fx.intentHash = Hash(EffectLog::intentText("task-1", "cmd-1", fx.original, log.devicePin));
         log.result(fx, makeOutcome("completed", "done"));
       },
       "effect_intent_missing"},
      {"a result in another conversation than its intent",
       [](EffectLog& log) {
         SentEffect fx = log.intent("beta", "task-1", "cmd-1");
         // The effect's key holds no conversation, so the state is found and its conversation has
         // to be compared separately.
         fx.conversation = "chat-2";
         log.result(fx, makeOutcome("completed", "done"));
       },
       "effect_intent_missing"},
      {"a result before its intent",
       [](EffectLog& log) {
         SentEffect fx = log.effect("beta", "task-1", "cmd-1");
         fx.intentHash = Hash(EffectLog::intentText("task-1", "cmd-1", fx.original, log.devicePin));
         log.result(fx, makeOutcome("completed", "done"));
         // The intent does arrive, but the replay judges a record at its place in the log and does
         // not look ahead.
         log.intent(fx);
       },
       "effect_intent_missing"},
      {"fragments out of order and one published twice",
       [](EffectLog& log) {
         SentEffect fx = log.effect("beta", "task-1", "cmd-1");
         std::string text = EffectLog::intentText("task-1", "cmd-1", fx.original, log.devicePin);
         // The part list below names index 2, which exists only when the text is longer than two
         // pieces, here 1000 bytes.
         ASSERT_GT(text.size(), 2 * log.piece);
         // Four events carry three parts: the last part first, and part 0 twice with the same
         // text. Order and equal repeats are accepted as long as all parts stand before the
         // commit.
         log.frame("beta", "chat-1", "task_effect", "intent", "task-1", "cmd-1", text, {2, 0, 0, 1});
       },
       ""},
      {"a commit before its last fragment",
       [](EffectLog& log) {
         SentEffect fx = log.effect("beta", "task-1", "cmd-1");
         std::string text = EffectLog::intentText("task-1", "cmd-1", fx.original, log.devicePin);
         // Sends two of the three parts and holds back the commit, which the next call writes too
         // early. The last part follows, too late to count.
         std::string h = log.frame("beta", "chat-1", "task_effect", "intent", "task-1", "cmd-1", text, {0, 1}, false);
         log.commit("beta", "chat-1", "task_effect", "intent", "task-1", "cmd-1", h);
         log.frame("beta", "chat-1", "task_effect", "intent", "task-1", "cmd-1", text, {2}, false);
       },
       "effect_evidence_incomplete"},
      {"two texts for one part",
       [](EffectLog& log) {
         SentEffect fx = log.effect("beta", "task-1", "cmd-1");
         std::string text = EffectLog::intentText("task-1", "cmd-1", fx.original, log.devicePin);
         std::string h = log.frame("beta", "chat-1", "task_effect", "intent", "task-1", "cmd-1", text, {0}, false);
         MemoryPayload p;
         p.kind = "task_effect_fragment";
         // Claims part 0 of the same hash again with the text "{", which differs from the piece
         // already sent. It is appended directly, since frame() cuts its pieces from one text and
         // cannot contradict itself.
         p.effectFragment = EffectFragment{1, "task-1", "cmd-1", "intent", h, 0, 3, "{"};
         log.log.append("beta", "chat-1", "other-fragment", p);
       },
       "effect_fragment_conflict"},
      {"a record that is no effect record",
       [](EffectLog& log) {
         // The framing is sound, as the hash is taken from this very text; strict decoding then
         // refuses the unknown member "extra".
         log.frame("beta", "chat-1", "task_effect", "intent", "task-1", "cmd-1",
                   R"({"version":1,"task":"task-1","id":"cmd-1","stage":"intent","extra":1})");
       },
       "effect_evidence_context"},
      {"a record of another stage than its commit",
       [](EffectLog& log) {
         SentEffect fx = log.effect("beta", "task-1", "cmd-1");
         // The commit says "result" and the text inside says "intent", so decoding succeeds and
         // the comparison of stages fails.
         log.frame("beta", "chat-1", "task_effect", "result", "task-1", "cmd-1",
                   EffectLog::intentText("task-1", "cmd-1", fx.original, log.devicePin));
       },
       "effect_evidence_context"},
      {"an intent record without its intent",
       [](EffectLog& log) {
         // Here the decoding and the names are in order, as the intent part may be left out of the
         // JSON. The intent check is what asks for it.
         log.frame("beta", "chat-1", "task_effect", "intent", "task-1", "cmd-1",
                   R"({"version":1,"task":"task-1","id":"cmd-1","stage":"intent"})");
       },
       "effect_intent_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectLog log;
    // Smaller pieces than the fixture's 900 bytes cut an intent into the three parts that the
    // framing cases count on.
    log.piece = 500;
    log.bindTask("beta", "task-1");
    c.write(log);
    EXPECT_EQ(log.effectsCode(), c.code);
  }
}

// Builds the same good intent at the largest size allowed and at one byte more, so that size alone
// decides between a view and a refusal.
TEST(EffectReplayRules, RecordAtTheSizeLimit) {
  for (size_t total : {kMaxFramedRecord, kMaxFramedRecord + 1}) {
    SCOPED_TRACE(total);
    EffectLog log;
    // Large pieces keep the number of fragment events low for a text of this size.
    log.piece = 8000;
    log.bindTask("beta", "task-1");
    SentEffect fx = log.effect("beta", "task-1", "cmd-1");
    std::string text = EffectLog::intentText("task-1", "cmd-1", fx.original, log.devicePin);
    // A writer may space its JSON as it likes.
    text.insert(1, total - text.size(), ' ');
    // The text now has exactly the wanted length, with the spaces set after its opening brace.
    // frame() hashes this spaced text, so the commit still matches what was sent.
    log.frame("beta", "chat-1", "task_effect", "intent", "task-1", "cmd-1", text);
    EXPECT_EQ(log.effectsCode(), total == kMaxFramedRecord ? "" : "effect_evidence_oversize");
  }
}

// Covers which effects a lookup returns and the checks made before and during the replay, on one
// log that two authors write to.
TEST_F(Effects, LookupsAndIndependentAuthors) {
  e.bindTask("beta", "task-1");
  e.bindTask("alpha", "task-2");
  // Both authors use the effect id "cmd-1", each in a task of its own.
  SentEffect b = e.intent("beta", "task-1", "cmd-1");
  SentEffect a = e.intent("alpha", "task-2", "cmd-1");
  // Written after "cmd-1" but expected before it below, which shows that the views go by id and
  // not by log order.
  e.intent("beta", "task-1", "cmd-0");
  e.result(a, makeOutcome("failed", "refused"));

  std::vector<TaskEffectView> one = e.effects("task-1");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].id, "cmd-0");
  EXPECT_EQ(one[1].id, "cmd-1");
  EXPECT_EQ(one[1].requestHash, requestHash(b.original));
  // Alpha's failed result belongs to the other "cmd-1". Beta's effect must stay unknown, since
  // states are kept by author and id together.
  EXPECT_EQ(one[1].state, "unknown");
  std::vector<TaskEffectView> two = e.effects("task-2");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].requestHash, requestHash(a.original));
  EXPECT_EQ(two[0].state, "failed");

  // A well-formed name that matches nothing gives an empty list, while a malformed one such as "a
  // b" is refused before the replay starts.
  EXPECT_TRUE(e.effects("task-1", "chat-2").empty());
  EXPECT_TRUE(e.effects("task-9").empty());
  EXPECT_EQ(CodeOf([&] { e.effects("task-1", "a b"); }), "invalid_effect_lookup");
  EXPECT_EQ(CodeOf([&] { e.effects("a b"); }), "invalid_effect_lookup");

  // Heads taken from this log hold as the minimum. Once beta's hash is replaced by one the log
  // does not have, the lookup is refused instead of giving views of a different history.
  MemoryHeads heads = e.store().Heads();
  EXPECT_EQ(e.effects("task-1", "chat-1", heads).size(), 2u);
  heads["beta"].hash = std::string(64, 'a');
  EXPECT_EQ(CodeOf([&] { e.effects("task-1", "chat-1", heads); }), "memory_anchor_missing_or_forked");
  // The root is decoded at the start of the replay, so a malformed owner key fails before an event
  // is opened.
  EXPECT_EQ(CodeOf([&] { TaskEffects(e.store(), e.log.readers, "chat-1", "task-1", "not a key", {}); }),
            "invalid_encoding");
  // Goes last, because the replay asks for an available store first and the log gives no views
  // after this.
  e.store().Close();
  EXPECT_EQ(e.effectsCode(), "memory_unavailable");
}

}  // namespace
}  // namespace security
