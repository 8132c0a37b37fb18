// Task runs: the phase table, the replay and its cache, turn conflicts and
// the exclusion of native tasks.
#include "security/task/task_runs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "security/task/task_fixture.h"

namespace security {
namespace {

using testing::embeddingPayload;
using testing::kZeros;
using testing::providerSnapshot;
using testing::TaskLog;

// Builds a step that differs from its neighbours only in what the caller passes: provider, thread
// and the goal name derived from the task stay fixed, so a chain made of these steps keeps the
// fields that advanceTask compares. A test that wants a mismatch changes one field of the result
// afterwards.
TaskRun makeRun(const std::string& task, const std::string& phase, uint64_t sequence, const std::string& previous,
                const std::string& turn = "", int64_t version = 1, const std::string& requestHash = "") {
  // The sequence decides this, not the phase name: only step 4 fills the last field with a
  // 64-character value, so a "completed" step built with sequence 5 carries it empty.
  bool final = sequence == 4;
  return TaskRun{version,  task,  "codex", "thread-1", "goal-" + task, requestHash.empty() ? std::string(64, 'e') : requestHash,
                 sequence, previous, phase, turn, final ? std::string(64, 'f') : ""};
}

class TaskRuns : public ::testing::Test {
 protected:
  TaskLog log;
  // Shared by record and raw and raised on each call, even a refused one. No two steps written
  // through them share an event id, so record never takes the branch of RecordTaskRun that answers
  // a stored packet.
  int events = 0;

  RecordedTaskRun record(const TaskRun& run, const std::string& author = "alpha",
                         const std::string& conversation = "chat-1") {
    return RecordTaskRun(*log.store, log.readers, author, conversation, "run-" + std::to_string(events++), run,
                         log.signer(author));
  }
  // Answers the refusal code, or an empty string when the step was recorded. A refused step
  // appends nothing, so a test can try the same step again after supplying what was missing.
  std::string recordCode(const TaskRun& run, const std::string& author = "alpha") {
    return CodeOf([&] { record(run, author); });
  }
  // Keeps only the code of the lookup, empty for success. It takes the store lock inside
  // TaskRunStatus, so it must not be called while the test holds that mutex; the same goes for
  // view and record.
  std::string status(const std::string& task = "task-1", const std::string& conversation = "chat-1",
                     const MemoryHeads& minimum = {}) {
    return CodeOf([&] { TaskRunStatus(*log.store, log.readers, conversation, task, minimum); });
  }
  TaskRunView view(const std::string& task = "task-1") {
    return TaskRunStatus(*log.store, log.readers, "chat-1", task, {});
  }
  // The message id must equal the goalMessage that makeRun derives, "goal-" plus the task, and the
  // message must come from the author of the run, or the acceptance is refused with
  // "task_goal_unavailable".
  void goal(const std::string& task, const std::string& author = "alpha") {
    log.message(author, "chat-1", task, "goal-" + task, "do " + task);
  }
  // Records accepted, attempting and bound; answers the last event hash.
  std::string bind(const std::string& task, const std::string& turn, const std::string& author = "alpha") {
    // The goal has to be in the log before the first step. Each digest then becomes the `previous`
    // of the next step. The run ends at sequence 3, which still counts as unfinished, so the same
    // author cannot start another task until step 4 is recorded.
    goal(task, author);
    std::string h = TaskRunDigest(record(makeRun(task, "accepted", 1, kZeros), author).packet);
    h = TaskRunDigest(record(makeRun(task, "attempting", 2, h), author).packet);
    return TaskRunDigest(record(makeRun(task, "bound", 3, h, turn), author).packet);
  }
  // Appends a run event without the record operation's checks.
  std::string raw(const TaskRun& run, const std::string& author = "alpha") {
    // Since RecordTaskRun is not involved, a step that breaks a rule of the run reaches the log,
    // and its fault shows only when the replay folds it.
    return memoryDigest(log.append(author, "chat-1", "raw-" + std::to_string(events++), TaskLog::runPayload(run)));
  }
};

TEST_F(TaskRuns, PhaseTable) {
  goal("task-1");
  struct Step {
    const char* phase;
    std::string turn;
    // Expected reconciliationRequired: true just for attempting and bound, the phases where work
    // may have begun without a recorded end.
    bool reconcile;
  } steps[] = {{"accepted", "", false}, {"attempting", "", true}, {"bound", "turn-1", true},
               {"completed", "turn-1", false}};
  std::string previous = kZeros;
  uint64_t sequence = 1;
  for (const Step& s : steps) {
    // Each step needs the hash and sequence of the one before, so the loop carries both forward: 1
    // with kZeros, then 2, 3 and 4 with the event hash read from the view.
    RecordedTaskRun r = record(makeRun("task-1", s.phase, sequence, previous, s.turn));
    EXPECT_TRUE(r.recorded);
    TaskRunView v = view();
    EXPECT_EQ(v.run.phase, s.phase);
    EXPECT_EQ(v.author, "alpha");
    EXPECT_EQ(v.conversation, "chat-1");
    EXPECT_EQ(v.eventHash, TaskRunDigest(r.packet));
    EXPECT_EQ(v.reconciliationRequired, s.reconcile) << s.phase;
    // advanceTask sets neither of these two fields, so they keep their defaults in every phase, a
    // completed run included.
    EXPECT_FALSE(v.executionAuthorized);
    EXPECT_FALSE(v.effectHistoryComplete);
    previous = v.eventHash;
    ++sequence;
  }
  // Nothing follows a final phase.
  EXPECT_EQ(recordCode(makeRun("task-1", "completed", 5, previous, "turn-1")), "invalid_task_record");
  // With sequence 4 the record itself is well formed, but the view already stands at 4 and the
  // next step would have to be 5. The chain comparison runs before the phase table, so the code is
  // a conflict and not "task_transition_denied".
  EXPECT_EQ(recordCode(makeRun("task-1", "failed", 4, previous, "turn-1")), "task_record_conflict");
}

// Exercises advanceTask without a store. The order of its checks decides the code: first the form
// of the record, then the comparison with the old view, then the phase. A case with several faults
// reports the earliest.
TEST(AdvanceTask, Rules) {
  // The digest goes into the view unchecked, so "h1" becomes its eventHash. No well-formed step
  // can name that as `previous`, which is why the successful second step further down starts from
  // a view with a 64-character hash.
  TaskRunView accepted = advanceTask(nullptr, makeRun("t", "accepted", 1, kZeros), "alpha", "chat-1", "h1");
  TaskRunView bound = accepted;
  // Built by hand to stand at sequence 3 without replaying the steps. Only the incoming run is
  // checked for form, so the "h0" in the old one does no harm; author and conversation come from
  // the copied view.
  bound.run = makeRun("t", "bound", 3, "h0", "turn-1");
  bound.eventHash = std::string(64, '3');
  // Its `previous` is "h1", so the form check refuses it before the changed thread is ever
  // compared. The thread rule gets its own check after the loop.
  TaskRun otherThread = makeRun("t", "attempting", 2, "h1");
  otherThread.thread = "thread-2";
  struct Case {
    // The view before the step; null stands for a task with no step yet, where a well-formed run
    // in any phase but accepted gives "task_acceptance_missing".
    const TaskRunView* old;
    TaskRun run;
    std::string author;
    std::string code;
  } cases[] = {
      {nullptr, makeRun("t", "accepted", 2, kZeros), "alpha", "invalid_task_record"},
      {nullptr, makeRun("t", "attempting", 2, std::string(64, '1')), "alpha", "task_acceptance_missing"},
      {&accepted, makeRun("t", "attempting", 2, std::string(64, '1')), "alpha", "task_record_conflict"},
      {&accepted, makeRun("t", "attempting", 2, "h1"), "alpha", "invalid_task_record"},  // "h1" is no hash
      {&accepted, makeRun("t", "bound", 2, std::string(64, '1'), "turn-1"), "alpha", "invalid_task_record"},
      {&accepted, makeRun("t", "bound", 3, std::string(64, '1'), "turn-1"), "alpha", "task_record_conflict"},
      {&bound, makeRun("t", "completed", 4, std::string(64, '3'), "turn-2"), "alpha", "task_record_conflict"},
      {&bound, makeRun("t", "completed", 4, std::string(64, '3'), "turn-1"), "beta", "task_record_conflict"},
      {&bound, makeRun("t", "interrupted", 4, std::string(64, '3'), "turn-1"), "alpha", ""},
      {&accepted, otherThread, "alpha", "invalid_task_record"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { advanceTask(c.old, c.run, c.author, "chat-1", "h"); }), c.code)
        << c.run.phase << " " << c.run.sequence;
  }
  // A chain step with hashes that are hashes.
  TaskRunView first = advanceTask(nullptr, makeRun("t", "accepted", 1, kZeros), "alpha", "chat-1",
                                  std::string(64, '1'));
  TaskRun step = makeRun("t", "attempting", 2, std::string(64, '1'));
  EXPECT_EQ(CodeOf([&] { advanceTask(&first, step, "alpha", "chat-1", "h"); }), "");
  // Sequence, hash and phase still fit, as the line before showed, so the thread alone causes the
  // conflict.
  step.thread = "thread-2";
  EXPECT_EQ(CodeOf([&] { advanceTask(&first, step, "alpha", "chat-1", "h"); }), "task_record_conflict");
}

// The repeat is found by author and event id before any rule of the run is applied. Without that
// early answer the second call would fail, since a view at sequence 1 accepts only sequence 2.
TEST_F(TaskRuns, RecordingTwiceAnswersTheStoredPacket) {
  goal("task-1");
  TaskRun accepted = makeRun("task-1", "accepted", 1, kZeros);
  RecordedTaskRun first = RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "r1", accepted, &log.k.alpha);
  RecordedTaskRun again = RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "r1", accepted, &log.k.alpha);
  EXPECT_TRUE(first.recorded);
  EXPECT_FALSE(again.recorded);
  EXPECT_EQ(first.packet, again.packet);
  TaskRun other = accepted;
  // The same event id with other content takes the early branch too, so the refusal comes from the
  // store's append and not from advanceTask, whose code would be "task_record_conflict".
  other.thread = "thread-9";
  EXPECT_EQ(CodeOf([&] { RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "r1", other, &log.k.alpha); }),
            "memory_event_conflict");
}

TEST_F(TaskRuns, TurnConflictsOnRecordAndReplay) {
  std::string h = bind("task-1", "turn-1");
  // Alpha's first run must reach sequence 4 before task-2 can be accepted. Finishing does not free
  // its turn: the view keeps turn-1, and the next binding to it still collides.
  record(makeRun("task-1", "completed", 4, h, "turn-1"));
  goal("task-2");
  std::string a = TaskRunDigest(record(makeRun("task-2", "accepted", 1, kZeros)).packet);
  std::string b = TaskRunDigest(record(makeRun("task-2", "attempting", 2, a)).packet);
  EXPECT_EQ(recordCode(makeRun("task-2", "bound", 3, b, "turn-1")), "task_turn_binding_conflict");
  // Another author may use the same turn id.
  bind("task-3", "turn-1", "beta");
  EXPECT_EQ(status("task-3"), "");
  // The same binding written past the record check leaves the second task
  // out with the code and keeps the first.
  raw(makeRun("task-2", "bound", 3, b, "turn-1"));
  // The replay goes in log order and the first task to name a turn keeps it, so task-1 holds
  // turn-1 and the later binding of task-2 is the one that fails.
  EXPECT_EQ(status("task-1"), "");
  EXPECT_EQ(status("task-2"), "task_turn_binding_conflict");
  EXPECT_EQ(recordCode(makeRun("task-2", "completed", 4, b, "turn-1")), "task_turn_binding_conflict");
  // Taken only here because status and recordCode lock the same non-recursive mutex themselves.
  std::lock_guard<std::mutex> g(log.store->mutex());
  // A left-out task does not stop the cache from being installed; it is just absent from it. The
  // refused step above appended nothing, so the cache is still the current one.
  EXPECT_NE(log.store->taskCacheLocked(), nullptr);
  EXPECT_EQ(log.store->taskCacheLocked()->count("task-2"), 0u);
}

// A conversation that records from elsewhere spoil leaves out the task run
// whose step no longer checks, and only it: the other conversation's run
// stays, and a reader of the left-out task gets the code.
TEST_F(TaskRuns, ASpoiledConversationLeavesOutOnlyItsOwnRun) {
  // The spoiling writes, given the task, its conversation and its last step.
  using Spoil = std::function<void(TaskLog&, const std::string& task, const std::string& conversation,
                                   const std::string& previous)>;
  // Every spoiling record is signed by beta, the author of the spoiled run. For the skipped step
  // this matters: signed by anyone else it would be passed over and the task would stay.
  const struct Case {
    const char* name;
    Spoil spoil;
    std::string code;
  } cases[] = {
      {"the goal written again with another text",
       [](TaskLog& l, const std::string& task, const std::string& conversation, const std::string&) {
         // Reuses the goal's message id with a different text. It comes after the acceptance, yet
         // the next replay checks the first step again against the conversation as it now stands
         // and no longer finds the goal.
         l.append("beta", conversation, "again-" + task,
                  testing::chunkPayload(task, ConversationChunk{"goal-" + task, "user", 0, 1, "another goal",
                                                                Hash("another goal"), ""}));
       },
       "task_goal_unavailable"},
      {"one part of a two-part message",
       [](TaskLog& l, const std::string& task, const std::string& conversation, const std::string&) {
         l.append("beta", conversation, "half-" + task, testing::halfMessagePayload(task));
       },
       "task_goal_unavailable"},
      {"a step that skips one",
       [](TaskLog& l, const std::string& task, const std::string& conversation, const std::string& previous) {
         // The hash is right but the sequence jumps from 1 to 3 where 2 is required. It is
         // appended directly, since RecordTaskRun would refuse it.
         l.append("beta", conversation, "skip-" + task,
                  TaskLog::runPayload(makeRun(task, "bound", 3, previous, "turn-" + task)));
       },
       "task_record_conflict"},
  };
  // A finished run of alpha in chat-1 serves as the control that has to survive every spoiled
  // conversation.
  std::string h = bind("task-1", "turn-1");
  record(makeRun("task-1", "completed", 4, h, "turn-1"));
  // All cases share one log and nothing is ever removed from it, so the left-out tasks add up: one
  // after the first case, three after the last.
  std::map<std::string, std::string> expected;
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string task = "task-b" + std::to_string(n);
    const std::string conversation = "chat-b" + std::to_string(n++);
    // Written through the log directly because the goal helper always uses chat-1, while each case
    // needs its own conversation.
    log.message("beta", conversation, task, "goal-" + task, "do " + task);
    // Beta's earlier task, left out, holds no new one back.
    std::string a;
    ASSERT_EQ(CodeOf([&] {
                a = TaskRunDigest(record(makeRun(task, "accepted", 1, kZeros), "beta", conversation).packet);
              }),
              "");
    // Shows that the run reads well before the spoiling, so the code found afterwards can only
    // come from the spoiling record.
    ASSERT_EQ(status(task, conversation), "");
    ASSERT_EQ(CodeOf([&] { tc.spoil(log, task, conversation, a); }), "");
    expected[task] = tc.code;

    EXPECT_EQ(status("task-1"), "");
    EXPECT_EQ(view().run.phase, "completed");
    EXPECT_EQ(status(task, conversation), tc.code);
    {
      std::lock_guard<std::mutex> g(log.store->mutex());
      EXPECT_EQ(taskRunViewsLocked(*log.store, log.readers).count(task), 0u);
      std::map<std::string, std::string> codes;
      for (const auto& [left, out] : taskRunsLeftOutLocked(*log.store, log.readers)) {
        codes[left] = out.code;
        if (left == task) {
          EXPECT_EQ(out.conversation, conversation);
          EXPECT_EQ(out.author, "beta");
        }
      }
      // Comparing the whole map also proves that no further task was left out and that earlier
      // ones kept their codes.
      EXPECT_EQ(codes, expected);
    }
    // The left-out task takes no further step; nothing is written.
    const size_t before = log.store->Events().size();
    // This would be a valid second step after the acceptance. It is refused because the left-out
    // check of RecordTaskRun comes before advanceTask, with the code the replay stored.
    EXPECT_EQ(CodeOf([&] { record(makeRun(task, "attempting", 2, a), "beta", conversation); }), tc.code);
    EXPECT_EQ(log.store->Events().size(), before);
  }
}

// A step of a task signed by an author other than the task's own (the
// author of its first step) is no step of it: it holds nothing of the task,
// which reads, binds and finishes as its author records it.
TEST(TaskRunReplay, AStepOfAnotherAuthorHoldsNothingOfTheTask) {
  const struct Case {
    const char* name;
    std::string conversation;
    // The step, given the last step's event hash.
    std::function<TaskRun(const std::string& previous)> step;
  } cases[] = {
      {"the next step", "chat-1",
       [](const std::string& previous) { return makeRun("task-1", "completed", 4, previous, "turn-1"); }},
      {"a step that skips one", "chat-1",
       [](const std::string&) { return makeRun("task-1", "bound", 3, std::string(64, 'a'), "turn-2"); }},
      {"a new acceptance", "chat-1", [](const std::string&) { return makeRun("task-1", "accepted", 1, kZeros); }},
      {"the next step in another conversation", "chat-2",
       [](const std::string& previous) { return makeRun("task-1", "failed", 4, previous, "turn-1"); }},
  };
  // Each case gets a fresh log, since the foreign step stays in the log for good and would be
  // replayed in the following cases too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskLog l;
    l.message("alpha", "chat-1", "task-1", "goal-task-1", "do task-1");
    int n = 0;
    auto record = [&](const TaskRun& run) {
      return TaskRunDigest(
          RecordTaskRun(*l.store, l.readers, "alpha", "chat-1", "run-" + std::to_string(n++), run, &l.k.alpha)
              .packet);
    };
    std::string h = record(makeRun("task-1", "accepted", 1, kZeros));
    h = record(makeRun("task-1", "attempting", 2, h));
    h = record(makeRun("task-1", "bound", 3, h, "turn-1"));
    // Appended directly, because RecordTaskRun would refuse it on the author. The replay meets the
    // same mismatch in advanceTask, but with alpha as the owner it skips the step and keeps the
    // view.
    l.append("beta", c.conversation, "foreign", TaskLog::runPayload(c.step(h)));
    auto status = [&] { return TaskRunStatus(*l.store, l.readers, "chat-1", "task-1", {}); };
    ASSERT_EQ(CodeOf(status), "");
    EXPECT_EQ(status().author, "alpha");
    // The view still ends at alpha's bound step, so not even a foreign step that fits in sequence
    // and hash was folded in.
    EXPECT_EQ(status().eventHash, h);
    {
      std::lock_guard<std::mutex> g(l.store->mutex());
      EXPECT_TRUE(taskRunsLeftOutLocked(*l.store, l.readers).empty());
    }
    // The author's own next step is taken.
    EXPECT_EQ(CodeOf([&] { record(makeRun("task-1", "completed", 4, h, "turn-1")); }), "");
    EXPECT_EQ(status().run.phase, "completed");
  }
}

TEST_F(TaskRuns, PreviousRunMustFinish) {
  // Leaves alpha's run at sequence 3, and a new task is held back while any view of its author is
  // below 4.
  bind("task-1", "turn-1");
  goal("task-2");
  EXPECT_EQ(recordCode(makeRun("task-2", "accepted", 1, kZeros)), "previous_task_reconciliation_required");
  // Another author is not held back.
  goal("task-b", "beta");
  EXPECT_EQ(recordCode(makeRun("task-b", "accepted", 1, kZeros), "beta"), "");
}

// The same opening payload is appended twice under different event ids, and only the id built by
// admissionEventID closes the way for new runs.
TEST_F(TaskRuns, NativeOpeningExcludesNewRuns) {
  goal("task-1");
  MemoryPayload created = testing::openingPayload("native-x");
  // Under any other id the opening is an ordinary transcript.
  log.append("beta", "chat-2", "plain-create", created);
  EXPECT_EQ(recordCode(makeRun("task-1", "accepted", 1, kZeros)), "");
  goal("task-2", "beta");
  log.append("beta", "chat-2", admissionEventID("native-x", "create"), created);
  // The opening lies in chat-2 and this run in chat-1, so the exclusion is not confined to one
  // conversation. Beta has no earlier run that could be the cause.
  EXPECT_EQ(recordCode(makeRun("task-2", "accepted", 1, kZeros), "beta"), "native_task_requires_native_path");
  // Runs of tasks already accepted go on.
  EXPECT_EQ(recordCode(makeRun("task-1", "attempting", 2, view().eventHash)), "");
}

TEST_F(TaskRuns, VersionTwoNeedsItsSnapshotFirst) {
  std::string snapshot = providerSnapshot("thread-1", "build it");
  goal("task-1");
  // The request hash is the hash of the snapshot text, which ties a version 2 run to the one
  // invocation it was started from.
  TaskRun accepted = makeRun("task-1", "accepted", 1, kZeros, "", 2, Hash(snapshot));
  // The goal is already stored, so the snapshot is all that is lacking. The refusal writes
  // nothing, and the same step succeeds below once the invocation is in the log.
  EXPECT_EQ(recordCode(accepted), "invocation_snapshot_incomplete");
  log.invocation("alpha", "chat-1", "task-1", snapshot);
  TaskRun wrongThread = accepted;
  wrongThread.thread = "thread-2";
  EXPECT_EQ(recordCode(wrongThread), "invocation_thread_mismatch");
  TaskRun wrongProvider = accepted;
  wrongProvider.provider = "other";
  EXPECT_EQ(recordCode(wrongProvider), "invocation_provider_mismatch");
  EXPECT_EQ(recordCode(accepted), "");
  EXPECT_EQ(view().run.version, 2);
}

TEST_F(TaskRuns, ReplayDemandsSnapshotBeforeAcceptance) {
  std::string snapshot = providerSnapshot("thread-1", "build it");
  goal("task-1");
  // The acceptance takes the lower sequence in alpha's log and the snapshot follows. The replay
  // hands the acceptance's own sequence to invocationLocked, so a complete snapshot that arrives
  // later does not count.
  raw(makeRun("task-1", "accepted", 1, kZeros, "", 2, Hash(snapshot)));
  log.invocation("alpha", "chat-1", "task-1", snapshot);
  EXPECT_EQ(status(), "invocation_not_committed_before_acceptance");
}

TEST_F(TaskRuns, GoalMessageMustPrecedeAcceptance) {
  EXPECT_EQ(recordCode(makeRun("task-1", "accepted", 1, kZeros)), "task_goal_unavailable");
  // The record path refused this step, so it is written raw. The goal then gets a higher sequence
  // than the acceptance, and the replay, which passes that sequence to goalMessage, still does not
  // accept it.
  raw(makeRun("task-1", "accepted", 1, kZeros));
  goal("task-1");
  EXPECT_EQ(status(), "task_goal_unavailable");
}

TEST_F(TaskRuns, GoalMessageOfAnotherAuthorDoesNotCount) {
  goal("task-1", "beta");
  EXPECT_EQ(recordCode(makeRun("task-1", "accepted", 1, kZeros)), "task_goal_unavailable");
}

TEST_F(TaskRuns, StatusLookups) {
  bind("task-1", "turn-1");
  EXPECT_EQ(status("task 1"), "invalid_task_lookup");
  EXPECT_EQ(status("task-1", ""), "invalid_task_lookup");
  // The task exists, but in chat-1. A lookup through another conversation gets the same code as an
  // unknown task.
  EXPECT_EQ(status("task-1", "chat-2"), "task_record_not_found");
  EXPECT_EQ(status("task-9"), "task_record_not_found");
  MemoryHeads heads = log.store->Heads();
  EXPECT_EQ(status("task-1", "chat-1", heads), "");
  // Anchors must match in both parts: here the hash is right and the sequence wrong, and in the
  // next case the sequence is right and the hash wrong.
  MemoryHeads zero{{"alpha", MemoryHead{0, heads.at("alpha").hash}}};
  EXPECT_EQ(status("task-1", "chat-1", zero), "memory_anchor_missing_or_forked");
  MemoryHeads forked{{"alpha", MemoryHead{heads.at("alpha").sequence, std::string(64, 'a')}}};
  EXPECT_EQ(status("task-1", "chat-1", forked), "memory_anchor_missing_or_forked");
}

TEST_F(TaskRuns, CacheFollowsTheTaskRevision) {
  bind("task-1", "turn-1");
  // Recording the last step changed the log, so this lookup replays it and installs the cache that
  // the block below inspects.
  TaskRunView first = view();
  {
    std::lock_guard<std::mutex> g(log.store->mutex());
    ASSERT_NE(log.store->taskCacheLocked(), nullptr);
    EXPECT_EQ(log.store->taskCacheLocked()->at("task-1"), first);
    // Callers get copies: changing one leaves the cache alone.
    auto copy = taskRunsLocked(*log.store, log.readers);
    copy.clear();
    EXPECT_EQ(log.store->taskCacheLocked()->size(), 1u);
  }
  // An embedding event leaves the cache in place, whereas the message appended further down drops
  // it: the replay reads messages to find goals, so a new one can change its outcome.
  log.append("alpha", "chat-1", "emb", embeddingPayload());
  {
    std::lock_guard<std::mutex> g(log.store->mutex());
    EXPECT_NE(log.store->taskCacheLocked(), nullptr);
  }
  log.append("alpha", "chat-1", "msg", testing::messagePayload("hello"));
  {
    std::lock_guard<std::mutex> g(log.store->mutex());
    EXPECT_EQ(log.store->taskCacheLocked(), nullptr);
  }
  // The dropped cache is rebuilt from the log and gives an equal view, because the added message
  // touches nothing that the run's checks depend on.
  EXPECT_EQ(view(), first);
}

TEST_F(TaskRuns, ReplayedFromAnotherInstallation) {
  std::string h = bind("task-1", "turn-1");
  record(makeRun("task-1", "failed", 4, h, "turn-1"));
  TaskLog other;
  other.k.key = log.k.key;
  // The copy opens a new file with the same binding, pins and key, then receives the signed events
  // in their original order. Equal views, event hashes included, show that the state comes from
  // the log alone.
  other.store = OpenMemoryStore(other.tmp.file("copy"), log.k.binding, log.k.pins, log.k.key);
  for (const Signed& e : log.store->Events()) other.store->Apply(e);
  EXPECT_EQ(TaskRunStatus(*other.store, other.readers, "chat-1", "task-1", {}), view());
}

TEST_F(TaskRuns, ClosedStoreIsUnavailable) {
  // The run exists and would be found in an open store, so the code reports the closed store and
  // not a missing task.
  bind("task-1", "turn-1");
  log.store->Close();
  EXPECT_EQ(status(), "memory_unavailable");
}

}  // namespace
}  // namespace security
