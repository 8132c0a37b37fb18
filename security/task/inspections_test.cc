// Inspection evidence written by pinned authors next to the effect evidence:
// the verified views, the checks against the inspected effect, and the rule
// that any bad effect or inspection record fails every view of the network.
#include "security/task/inspections.h"

#include <gtest/gtest.h>

#include <functional>

#include "security/task/effect_fixture.h"

namespace security {
namespace {

using testing::EffectLog;
using testing::makeOutcome;
using testing::SentEffect;

// Every test starts from a log where task-1 is bound for beta and beta has committed the intent of
// effect cmd-1, but no result for it. fx keeps that sent effect, so tests can build inspections of
// it and compare the views with its request and intent hashes.
class Inspections : public ::testing::Test {
 protected:
  EffectLog e;
  SentEffect fx;

  void SetUp() override {
    e.bindTask("beta", "task-1");
    fx = e.intent("beta", "task-1", "cmd-1");
  }
};

TEST_F(Inspections, ViewsOfTwoInspectors) {
  // An effect without inspections is an empty answer and no refusal.
  EXPECT_TRUE(e.inspections("task-1").empty());
  // Beta's own inspection after alpha's: the views come ordered by inspector.
  e.publish("beta", "chat-1", e.inspection("beta", fx, "inspect-2", makeOutcome("unknown", "original_not_observed")));
  e.publish("alpha", "chat-1", e.inspection("alpha", fx, "inspect-9", makeOutcome("completed", "done", "out")));
  // inspect-9 goes into the log before inspect-1, so the log order differs from the order by query
  // id. The three records come back in exactly the reverse of the order they were published in,
  // which log order alone could not give.
  e.publish("alpha", "chat-1", e.inspection("alpha", fx, "inspect-1", makeOutcome("completed", "done", "out")));

  std::vector<TaskInspectionView> v = e.inspections("task-1");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].inspector, "alpha");
  EXPECT_EQ(v[0].queryID, "inspect-1");
  EXPECT_EQ(v[1].queryID, "inspect-9");
  EXPECT_EQ(v[2].inspector, "beta");

  const TaskInspectionView& a = v[0];
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.network, "net-1");
  EXPECT_EQ(a.receiver, "device-1");
  // The inspected request belongs to beta although alpha asked about it; the view keeps the
  // inspector apart from the original subject.
  EXPECT_EQ(a.originalSubject, "beta");
  EXPECT_EQ(a.originalID, "cmd-1");
  EXPECT_EQ(a.originalHash, requestHash(fx.original));
  EXPECT_EQ(a.state, "completed");
  EXPECT_EQ(a.payloadHash, Hash("out"));
  // The payload appears in the view as its hash and its size only: "out" is 3 bytes long.
  EXPECT_EQ(a.payloadSize, 3);
  EXPECT_TRUE(a.receiptVerified && a.contextOnly);
  // Even a verified receipt with the state completed grants nothing: the view allows no retry,
  // authorises no execution and vouches neither for the current state nor for a complete history.
  EXPECT_FALSE(a.needsReceiverCheck || a.canRetry || a.currentStateVerified || a.executionAuthorized ||
               a.effectHistoryComplete);
  EXPECT_EQ(a.task, "task-1");
  EXPECT_EQ(a.conversation, "chat-1");
  EXPECT_EQ(a.originalAuthor, "beta");
  EXPECT_EQ(a.intentHash, fx.intentHash);
  // v[2] is beta's inspection, whose receiver answered unknown. That state asks for a further
  // check at the receiver, while the completed answer in v[0] does not.
  EXPECT_TRUE(v[2].needsReceiverCheck);

  // The JSON carries the receipt's twenty keys, then the task's four.
  std::string json = Canonical(a);
  // The quotes are part of the search text, so only the whole key "task" matches and not the value
  // "task-1". The order is then read off the offsets of the first matches.
  EXPECT_LT(json.find("\"effect_history_complete\""), json.find("\"task\""));
  EXPECT_LT(json.find("\"task\""), json.find("\"intent_hash\""));

  // An inspection observes; the effect itself stays unsettled.
  TaskEffectView effect = e.effects("task-1").at(0);
  EXPECT_EQ(effect.state, "unknown");
  EXPECT_FALSE(effect.receiptVerified);

  // A well-formed task or conversation without inspections gives an empty list. Only a malformed
  // name, such as the one with a space below, is refused as a lookup.
  EXPECT_TRUE(e.inspections("task-2").empty());
  EXPECT_TRUE(e.inspections("task-1", "chat-2").empty());
  EXPECT_EQ(CodeOf([&] { e.inspections("task 1"); }), "invalid_inspection_lookup");
  MemoryHeads heads = e.store().Heads();
  // The minimum now asks for one event more than alpha's log holds, which no state of this store
  // satisfies, so the anchor check refuses before any view is returned.
  heads["alpha"].sequence += 1;
  EXPECT_EQ(CodeOf([&] { e.inspections("task-1", "chat-1", heads); }), "memory_anchor_missing_or_forked");
}

// What one inspection record may be changed in; each case writes into a
// log of its own, since one bad record fails every later read of the log.
struct Publication {
  TaskInspectionRecord record;
  // Matches the author that the test builds its inspection for. A case that changes only this
  // field publishes a correct record under the wrong author.
  std::string publisher = "alpha";
  std::string conversation = "chat-1";
};

// Each case alters the same valid inspection by alpha. The first case leaves it as it is and must
// be accepted, which shows that the refusals after it come from the change alone.
TEST(InspectionChecks, Refusals) {
  // Declared before the cases because several of their lambdas capture it by reference.
  const Outcome done = makeOutcome("completed", "done");
  struct Case {
    const char* name;
    // Runs after the valid record is built and before it is published. It may edit the record, the
    // publisher or the conversation, or write to the log first.
    std::function<void(EffectLog&, const SentEffect&, Publication&)> change;
    // The code expected from reading the inspections; empty means that the read succeeds.
    std::string code;
  };
  // The codes also pin the order of the checks. files.write is no committed effect either, yet it
  // is refused as record context and not as a missing intent, so the record's own fields are
  // checked before the intent is looked up.
  const std::vector<Case> cases = {
      {"as written", [](EffectLog&, const SentEffect&, Publication&) {}, ""},
      {"an effect of another author",
       [](EffectLog&, const SentEffect&, Publication& p) { p.record.originalAuthor = "alpha"; },
       "inspection_intent_missing"},
      {"an effect id never committed",
       [](EffectLog&, const SentEffect&, Publication& p) { p.record.originalAction = "cmd-9"; },
       "inspection_intent_missing"},
      {"another intent hash",
       [](EffectLog&, const SentEffect&, Publication& p) { p.record.intentHash = std::string(64, 'a'); },
       "inspection_intent_missing"},
      {"another task", [](EffectLog&, const SentEffect&, Publication& p) { p.record.task = "task-2"; },
       "inspection_intent_missing"},
      {"recorded in another conversation",
       [](EffectLog&, const SentEffect&, Publication& p) { p.conversation = "chat-2"; }, "inspection_intent_missing"},
      {"an action name as the effect id",
       [](EffectLog&, const SentEffect&, Publication& p) { p.record.originalAction = "files.write"; },
       "inspection_record_context"},
      {"version 2", [](EffectLog&, const SentEffect&, Publication& p) { p.record.version = 2; },
       "inspection_record_context"},
      {"a query of another author than the publisher",
       [](EffectLog&, const SentEffect&, Publication& p) { p.publisher = "beta"; }, "effect_grant_context"},
      {"a payload about another request",
       [](EffectLog&, const SentEffect&, Publication& p) { p.record.payload = Bytes("{}"); },
       "inspection_original_mismatch"},
      {"a query that is no inspection",
       [](EffectLog& log, const SentEffect& fx, Publication& p) {
         // Author, query id and payload stay as in the valid record and only the action differs,
         // so the refusal can only be about the action.
         Command c = log.command("alpha", "inspect-1", std::string(kResultRead), p.record.payload);
         p.record.query = log.request(log.grant("alpha"), c);
         (void)fx;
       },
       "inspection_action_denied"},
      {"a receipt the inspector signed itself",
       [&](EffectLog& log, const SentEffect& fx, Publication& p) {
         // Only the receipt is replaced, by one signed with alpha's key. The query stays valid, so
         // the check gets as far as the receipt's signature.
         p.record.receipt = log.inspection("alpha", fx, "inspect-1", done, &log.log.k.alphaKey).receipt;
       },
       "bad_signature"},
      {"a receipt for another query",
       [&](EffectLog& log, const SentEffect& fx, Publication& p) {
         // This receipt is properly signed but answers inspect-2, while the query in the record is
         // still inspect-1.
         p.record.receipt = log.inspection("alpha", fx, "inspect-2", done).receipt;
       },
       "receipt_context_mismatch"},
      {"a receipt whose query id is not the record's",
       [&](EffectLog& log, const SentEffect& fx, Publication& p) {
         // Query and receipt both say inspect-2 and agree with each other, unlike in the case
         // before. Only the id of the record is changed, so the receipt passes and the later
         // comparison with the record refuses.
         p.record = log.inspection("alpha", fx, "inspect-2", done);
         p.record.id = "inspect-1";
       },
       "inspection_observer_mismatch"},
      {"an outcome code that is no identifier",
       [&](EffectLog& log, const SentEffect& fx, Publication& p) {
         // The receipt is signed over this very outcome, so its signature holds and the refusal is
         // about the outcome code, which contains a space.
         p.record = log.inspection("alpha", fx, "inspect-1", makeOutcome("completed", "no id"));
       },
       "invalid_inspection_outcome"},
      {"the same query published twice",
       [](EffectLog& log, const SentEffect&, Publication& p) { log.publish("alpha", "chat-1", p.record); },
       "inspection_identity_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectLog log;
    log.bindTask("beta", "task-1");
    SentEffect fx = log.intent("beta", "task-1", "cmd-1");
    Publication p;
    p.record = log.inspection("alpha", fx, "inspect-1", done);
    c.change(log, fx, p);
    // In the last case the change has already published the record once, so this call adds the
    // second copy that conflicts.
    log.publish(p.publisher, p.conversation, p.record);
    EXPECT_EQ(log.inspectionsCode(), c.code);
    // An inspection never changes what the effect views answer.
    EXPECT_EQ(log.effectsCode(), "");
  }
}

TEST(InspectionChecks, FramingFaults) {
  struct Case {
    const char* name;
    std::function<void(EffectLog&, const std::string& text)> write;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"fragments out of order", [](EffectLog& log, const std::string& text) {
         // The list gives the order in which the parts are written. Parts are joined by their
         // number, so 1, 0, 2 reads back like 0, 1, 2.
         log.frame("alpha", "chat-1", "task_inspection", "inspection", "task-1", "inspect-1", text, {1, 0, 2});
       }, ""},
      {"a commit before its last fragment",
       [](EffectLog& log, const std::string& text) {
         // Part 2 is left out and the commit is held back, so that the commit written separately
         // below closes a group that lacks a part.
         std::string h =
             log.frame("alpha", "chat-1", "task_inspection", "inspection", "task-1", "inspect-1", text, {0, 1}, false);
         log.commit("alpha", "chat-1", "task_inspection", "inspection", "task-1", "inspect-1", h);
       },
       "inspection_evidence_incomplete"},
      {"a commit under another id",
       [](EffectLog& log, const std::string& text) {
         // Fragments and commit agree on inspect-2, so the group itself is complete. The fault
         // shows only when the joined text is decoded, because the record inside says inspect-1.
         std::string h =
             log.frame("alpha", "chat-1", "task_inspection", "inspection", "task-1", "inspect-2", text, {}, false);
         log.commit("alpha", "chat-1", "task_inspection", "inspection", "task-1", "inspect-2", h);
       },
       "inspection_evidence_context"},
      {"two texts for one part",
       [](EffectLog& log, const std::string& text) {
         // Only part 0 is written and no commit follows, so the conflict is refused on the
         // fragments alone.
         std::string h =
             log.frame("alpha", "chat-1", "task_inspection", "inspection", "task-1", "inspect-1", text, {0}, false);
         MemoryPayload p;
         p.kind = "task_inspection_fragment";
         // Repeats the task, id, hash and part number of the fragment written above with a
         // different text.
         p.effectFragment = EffectFragment{1, "task-1", "inspect-1", "inspection", h, 0, 3, "{"};
         log.log.append("alpha", "chat-1", "other-fragment", p);
       },
       "inspection_fragment_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectLog log;
    log.bindTask("beta", "task-1");
    SentEffect fx = log.intent("beta", "task-1", "cmd-1");
    std::string text = Canonical(log.inspection("alpha", fx, "inspect-1", makeOutcome("completed", "done")));
    // Gives exactly three parts, numbered 0 to 2 as the cases expect: 900 bytes are cut into 301,
    // 301 and 298.
    log.piece = text.size() / 3 + 1;
    c.write(log, text);
    EXPECT_EQ(log.inspectionsCode(), c.code);
  }
}

// A malformed or contradictory record anywhere in the network's log fails
// every effect and inspection view, whatever task or conversation they show.
TEST(InspectionChecks, OneBadRecordFailsEveryView) {
  struct Case {
    const char* name;
    std::function<void(EffectLog&)> write;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a bad effect intent of another author's task",
       [](EffectLog& log) {
         log.intent(log.effect("alpha", "task-2", "cmd-7", "chat-2"), log.pin("alpha"));
       },
       "effect_receiver_not_pinned"},
      {"a forged effect result",
       [](EffectLog& log) {
         // This form of intent takes no conversation, which is why task-2 is bound in chat-1 for
         // this case below.
         SentEffect other = log.intent("alpha", "task-2", "cmd-7");
         log.result(other, other.original,
                    log.receipt(other.original, other.command, makeOutcome("completed", "done"), &log.log.k.alphaKey));
       },
       "bad_signature"},
      {"a bad inspection of another task",
       [](EffectLog& log) {
         SentEffect other = log.intent(log.effect("alpha", "task-2", "cmd-7", "chat-2"));
         TaskInspectionRecord r = log.inspection("beta", other, "inspect-7", makeOutcome("completed", "done"));
         // Intent, query and receipt are all valid; only the hash that ties the record to its
         // intent is replaced.
         r.intentHash = std::string(64, 'b');
         log.publish("beta", "chat-2", r);
       },
       "inspection_intent_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectLog log;
    log.bindTask("beta", "task-1");
    log.bindTask("alpha", "task-2", std::string(c.name) == "a forged effect result" ? "chat-1" : "chat-2");
    SentEffect fx = log.intent("beta", "task-1", "cmd-1");
    log.result(fx, makeOutcome("completed", "done"));
    log.publish("alpha", "chat-1", log.inspection("alpha", fx, "inspect-1", makeOutcome("completed", "done")));
    // Both views must work before the bad record is added, or a later refusal would prove nothing
    // about it.
    ASSERT_EQ(log.effects("task-1").size(), 1u);
    ASSERT_EQ(log.inspections("task-1").size(), 1u);

    c.write(log);
    // rfind from position 0 can match only at the start, so this is a prefix test. An inspection
    // fault leaves the effect views readable, while an effect fault stops both, because reading
    // inspections replays the effects first.
    bool inspectionOnly = c.code.rfind("inspection_", 0) == 0;
    EXPECT_EQ(log.effectsCode(), inspectionOnly ? "" : c.code);
    EXPECT_EQ(log.inspectionsCode(), c.code);
  }
}

}  // namespace
}  // namespace security
