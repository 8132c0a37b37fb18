// Invocation reads and task turn lookups through the store.
#include "security/task/task_turns.h"

#include <gtest/gtest.h>

#include "security/task/task_fixture.h"
#include "security/task/task_runs.h"

namespace security {
namespace {

using testing::kZeros;
using testing::providerSnapshot;
using testing::TaskLog;

// Each test drives the store's public lookups, with the resolver installed in SetUp before any
// record is written. Everything happens as author "alpha" in "chat-1", on thread "thread-1" of
// provider "codex", so tests vary only the turn, version and messages.
class TaskTurns : public ::testing::Test {
 protected:
  TaskLog log;
  std::string snapshot = providerSnapshot("thread-1", "fix the build");
  // Numbers the run records across all bound() calls, so that two tasks in one test never reuse a
  // record id.
  int events = 0;

  void SetUp() override { installTaskTurns(*log.store, log.readers); }

  // A client task of `version` bound to `turn` (final when `done`).
  void bound(const std::string& task, const std::string& turn, int64_t version, bool done = true,
             const std::string& after = "") {
    // The goal message comes first, since every run record below refers to it as "goal-" plus the
    // task.
    log.message("alpha", "chat-1", task, "goal-" + task, "fix the build", {}, after);
    if (version == 2) log.invocation("alpha", "chat-1", task, snapshot, 60);
    // Each run record carries the digest of the one before it. The first has no predecessor and
    // carries kZeros, so the records must be written in sequence.
    std::string h = kZeros;
    const char* phases[] = {"accepted", "attempting", "bound", "completed"};
    // With `done` false the loop ends at record 3, "bound", which already names the turn but has
    // no final hash.
    for (uint64_t seq = 1; seq <= (done ? 4u : 3u); ++seq) {
      // The turn is empty in records 1 and 2 and set from 3 on; the last field is filled only in
      // record 4.
      TaskRun run{version, task, "codex", "thread-1", "goal-" + task, Hash(snapshot), seq, h, phases[seq - 1],
                  seq >= 3 ? turn : "", seq == 4 ? std::string(64, 'f') : ""};
      h = TaskRunDigest(RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "run-" + std::to_string(events++),
                                      run, &log.k.alpha)
                            .packet);
    }
  }
  TaskTurnQuery query(const std::string& turn = "turn-1") {
    TaskTurnQuery q;
    q.conversation = "chat-1";
    q.author = "alpha";
    q.provider = "codex";
    q.thread = "thread-1";
    q.turn = turn;
    return q;
  }
  // Gives the refusal code of a lookup, or an empty string when it succeeds, found or not.
  std::string code(const TaskTurnQuery& q) {
    return CodeOf([&] { log.store->ResolveTaskTurn(q); });
  }
};

TEST_F(TaskTurns, FoundAndNotFound) {
  bound("task-1", "turn-1", 2, true, "");
  // This goal follows the first task's goal, which is what goalAfter must report below.
  bound("task-2", "turn-2", 1, true, "goal-task-1");
  TaskTurnResult one = log.store->ResolveTaskTurn(query());
  ASSERT_TRUE(one.found);
  EXPECT_EQ(one.binding.run.task, "task-1");
  EXPECT_EQ(one.binding.goalHash, Hash("fix the build"));
  EXPECT_EQ(one.binding.goalAfter, "");
  EXPECT_TRUE(one.binding.invocationAvailable);
  // The snapshot was built from the same text as the goal message, so the two hashes agree
  // although they come from different sources.
  EXPECT_EQ(one.binding.inputHash, Hash("fix the build"));
  EXPECT_EQ(static_cast<const TaskRunView&>(one.binding),
            TaskRunStatus(*log.store, log.readers, "chat-1", "task-1", {}));
  TaskTurnResult two = log.store->ResolveTaskTurn(query("turn-2"));
  ASSERT_TRUE(two.found);
  EXPECT_EQ(two.binding.goalAfter, "goal-task-1");
  EXPECT_FALSE(two.binding.invocationAvailable);
  EXPECT_EQ(two.binding.inputHash, two.binding.goalHash);
  // No run has this turn and none was left out by the replay, so the answer is a default binding,
  // not an error.
  TaskTurnResult none = log.store->ResolveTaskTurn(query("turn-3"));
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.binding, TaskTurnBinding{});
  // The snapshot path answers the same.
  EXPECT_EQ(log.store->ResolveTaskTurnSnapshot(query()).binding, one.binding);
}

TEST_F(TaskTurns, SnapshotReportsAPendingTurn) {
  bound("task-1", "turn-1", 1);
  log.message("alpha", "chat-1", "task-2", "goal-task-2", "next");
  // This task stops at "attempting", so its turn is still unknown. The digest of the first record
  // is kept because the second must carry it.
  std::string h = TaskRunDigest(
      RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "p1",
                    TaskRun{1, "task-2", "codex", "thread-1", "goal-task-2", std::string(64, 'e'), 1, kZeros,
                            "accepted", "", ""},
                    &log.k.alpha)
          .packet);
  RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "p2",
                TaskRun{1, "task-2", "codex", "thread-1", "goal-task-2", std::string(64, 'e'), 2, h, "attempting",
                        "", ""},
                &log.k.alpha);
  // No run is bound to turn-9, but the unfinished attempt could still turn out to be it, so the
  // snapshot lookup refuses where a plain "not found" would mislead.
  EXPECT_EQ(CodeOf([&] { log.store->ResolveTaskTurnSnapshot(query("turn-9")); }), "task_turn_pending");
}

TEST_F(TaskTurns, MessageReferences) {
  bound("task-1", "turn-1", 1);
  log.message("alpha", "chat-1", "task-9", "other-msg", "unrelated");
  TaskTurnQuery q = query();
  // The limit is inclusive: 256 references pass, even though none names a message of the
  // conversation, and the 257th is refused.
  for (int i = 0; i < 256; ++i) q.messageIDs.push_back("m-" + std::to_string(i));
  EXPECT_EQ(code(q), "");
  q.messageIDs.push_back("m-256");
  EXPECT_EQ(code(q), "task_transcript_reference_limit");
  struct Case {
    std::vector<std::string> ids;
    std::string code;
  } cases[] = {
      {{"goal-task-1"}, ""},
      {{"other-msg"}, "task_transcript_already_imported"},
      {{"a", "a"}, "invalid_task_transcript_reference"},
      {{"bad id"}, "invalid_task_transcript_reference"},
  };
  for (const Case& c : cases) {
    q.messageIDs = c.ids;
    EXPECT_EQ(code(q), c.code) << c.ids[0];
  }
  TaskTurnQuery badTurn = query("turn 1");
  EXPECT_EQ(code(badTurn), "invalid_task_turn_lookup");
}

TEST_F(TaskTurns, BoundInAnotherConversation) {
  bound("task-1", "turn-1", 1);
  TaskTurnQuery other = query();
  other.conversation = "chat-2";
  // The same turn is found from chat-1, so only the conversation differs here.
  EXPECT_EQ(code(other), "task_turn_binding_conflict");
}

TEST_F(TaskTurns, IncompleteConversation) {
  bound("task-1", "turn-1", 1);
  // One part of a two-part message: the view is incomplete.
  log.append("alpha", "chat-1", "half-0", testing::halfMessagePayload("task-1"));
  // The replay already needs the complete conversation for every goal.
  EXPECT_EQ(code(query()), "task_goal_unavailable");
}

TEST_F(TaskTurns, ReadInvocation) {
  bound("task-1", "turn-1", 2);
  bound("task-2", "turn-2", 1);
  auto read = [&](const std::string& task, int64_t part) {
    return ReadTaskInvocation(*log.store, log.readers, "chat-1", task, part, {});
  };
  auto readCode = [&](const std::string& task, int64_t part, const std::string& conversation = "chat-1") {
    return CodeOf([&] { ReadTaskInvocation(*log.store, log.readers, conversation, task, part, {}); });
  };
  std::string joined;
  // The snapshot must span several parts, or the joining below would prove nothing about their
  // order.
  int64_t parts = read("task-1", 0).parts;
  ASSERT_GT(parts, 1);
  for (int64_t i = 0; i < parts; ++i) joined += read("task-1", i).text;
  EXPECT_EQ(joined, snapshot);
  // Parts count from 0, so the count itself is the first index out of range.
  EXPECT_EQ(readCode("task-1", parts), "invalid_invocation_part");
  EXPECT_EQ(readCode("task-1", -1), "invalid_invocation_part");
  EXPECT_EQ(readCode("task-2", 0), "invocation_snapshot_unavailable");
  EXPECT_EQ(readCode("task-1", 0, "chat-2"), "invocation_snapshot_unavailable");
  // A native task has no client snapshot and gets the same code as the version 1 task above.
  std::string native = log.admit("alpha", "chat-1", "req-1", "go");
  EXPECT_EQ(readCode(native, 0), "invocation_snapshot_unavailable");
}

}  // namespace
}  // namespace security
