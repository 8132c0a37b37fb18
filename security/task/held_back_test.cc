// The author rule of held_back.h: a run under a native task's id is an
// alias of that task only when its author is the task's own, and a task is
// checked against its conversation as its own author's records show it, in
// every replay and task reader, over the store's own conversation fold.
#include "security/task/held_back.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "security/memory/reader_fixture.h"
#include "security/task/admission.h"
#include "security/task/effect_fixture.h"
#include "security/task/native_admission.h"
#include "security/task/store_readers.h"
#include "security/task/task_fixture.h"
#include "security/task/task_runs.h"
#include "security/task/task_text.h"
#include "security/task/task_turns.h"

namespace security {
namespace {

using testing::checkpoint;
using testing::chunkPayload;
using testing::created;
using testing::EffectLog;
using testing::halfMessagePayload;
using testing::kZeros;
using testing::message;
using testing::providerSnapshot;
using testing::TaskLog;
using testing::transcriptPayload;

const std::string kGoal = "write the release notes";

std::string other(const std::string& author) { return author == "alpha" ? "beta" : "alpha"; }

// The steps of a run of version 1 of `task` in "chat-9", up to `last`.
void writeRun(TaskLog& log, const std::string& author, const std::string& task, uint64_t last) {
  const char* phases[] = {"accepted", "attempting", "bound", "completed"};
  std::string previous = kZeros;
  for (uint64_t sequence = 1; sequence <= last; ++sequence) {
    TaskRun run{1,        task,     "prov", "thread-1", goalMessageID(task), std::string(64, 'e'),
                sequence, previous, phases[sequence - 1], sequence >= 3 ? "turn-1" : "",
                sequence == 4 ? std::string(64, 'f') : ""};
    previous = TaskRunDigest(
        log.append(author, "chat-9", author + "-alias-" + std::to_string(sequence), TaskLog::runPayload(run)));
  }
}

// A native task's id binds its author: a run under it is an alias of the
// task (the replay leaves the admission out, and a new admission of it is
// refused before it writes anything) only when the run's author is the
// admission's. Another author's run under the id, kept by the run replay
// (its goal shown) or left out by it (an accepted step with no goal),
// holds nothing of the admitted task.
TEST(HeldBack, ARunUnderANativeTasksIdIsAnAliasOnlyOfItsOwnAuthor) {
  const struct Case {
    const char* name;
    std::string runAuthor;
    bool goalShown;  // the run's author wrote its goal message in "chat-9"
    uint64_t steps;
    std::string code;  // the admission's code; empty when it stays admitted
  } cases[] = {
      {"a finished run of the task's own author", "alpha", true, 4, "native_admission_legacy_alias"},
      {"an accepted run of the task's own author with no goal", "alpha", false, 1, "native_admission_legacy_alias"},
      {"a finished run of another author", "beta", true, 4, ""},
      {"an accepted run of another author", "beta", true, 1, ""},
      {"an accepted run of another author with no goal", "beta", false, 1, ""},
  };
  const std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-1");
  const NativeAdmissionRequest q{"alpha", "chat-1", "request-1", "prov", "thread-1", kGoal};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writeAlias = [&](EffectLog& l) {
      if (c.goalShown) l.log.message(c.runAuthor, "chat-9", task, goalMessageID(task), kGoal);
      writeRun(l.log, c.runAuthor, task, c.steps);
    };
    // After the admission: the replay.
    {
      EffectLog l;
      ASSERT_EQ(l.log.admit("alpha", "chat-1", "request-1", kGoal), task);
      writeAlias(l);
      std::lock_guard<std::mutex> g(l.store().mutex());
      const std::shared_ptr<const NativeAdmissions> kept = keptNativeAdmissionsLocked(l.store(), l.log.readers);
      EXPECT_EQ(kept->admitted.count(task), c.code.empty() ? 1u : 0u);
      EXPECT_EQ(kept->leftOut, (c.code.empty() ? std::map<std::string, std::string>{}
                                               : std::map<std::string, std::string>{{task, c.code}}));
      EXPECT_EQ(CodeOf([&] { textTaskSourceLocked(l.store(), l.log.readers, "chat-1", task, ""); }), c.code);
    }
    // Before the admission: the admission's own check.
    {
      EffectLog l;
      writeAlias(l);
      size_t before = 0;
      {
        std::lock_guard<std::mutex> g(l.store().mutex());
        before = l.store().eventsLocked().size();
      }
      NativeAdmissionResult admitted;
      EXPECT_EQ(CodeOf([&] { admitted = AdmitNativeTask(l.store(), l.log.readers, {}, q, l.root, l.log.signer("alpha")); }),
                c.code);
      std::lock_guard<std::mutex> g(l.store().mutex());
      if (!c.code.empty()) {
        EXPECT_EQ(l.store().eventsLocked().size(), before);
        continue;
      }
      EXPECT_TRUE(admitted.recorded);
      EXPECT_EQ(nativeAdmissionsLocked(l.store(), l.log.readers).count(task), 1u);
    }
  }
}

// A record that names a task in its conversation, in each shape that
// leaves the conversation's view incomplete or takes the task's goal
// message. `goal` is the task's goal message.
struct Shape {
  const char* name;
  std::function<MemoryPayload(const std::string& task, const std::string& goal)> payload;
};
const Shape kShapes[] = {
    {"a second task.created",
     [](const std::string& task, const std::string&) { return transcriptPayload(created(task, "another goal")); }},
    {"a task.created naming the goal message",
     [](const std::string& task, const std::string& goal) { return transcriptPayload(created(task, "", goal)); }},
    {"a chunk rewriting the goal message",
     [](const std::string& task, const std::string& goal) {
       return transcriptPayload(message(task, goal, "user", "another goal"));
     }},
    {"a chunk of the goal message under another task",
     [](const std::string&, const std::string& goal) {
       return transcriptPayload(message("t-other", goal, "user", "another goal"));
     }},
    {"the first of two message parts", [](const std::string& task, const std::string&) {
       return halfMessagePayload(task);
     }},
    {"a context checkpoint whose cut never holds",
     [](const std::string& task, const std::string&) { return transcriptPayload(checkpoint(task, {}, "so far")); }},
};

// A log whose tasks are checked with the store's own fold, so the first
// record in fold order (author, then sequence) wins.
struct RuleLog {
  TaskLog log;
  const TaskReaders& readers = storeTaskReaders();
  std::string snapshot = providerSnapshot("thread-1", kGoal);
  int events = 0;

  RuleLog() {
    // Each author's chain starts elsewhere, so that a checkpoint of either
    // in "chat-1" must account for an earlier event of its own.
    for (const std::string author : {"alpha", "beta"}) {
      log.append(author, "chat-0", author + "-first", transcriptPayload(created("t0-" + author, "a start")));
    }
  }

  void write(const std::string& author, const MemoryPayload& p) {
    log.append(author, "chat-1", "p-" + std::to_string(events++), p);
  }
  // A client task "task-1" of `owner`: its opening, goal and invocation.
  void openClientTask(const std::string& owner) {
    log.append(owner, "chat-1", "c-created", transcriptPayload(created("task-1", "", "goal-task-1")));
    log.append(owner, "chat-1", "c-goal", transcriptPayload(message("task-1", "goal-task-1", "user", kGoal)));
    log.invocation(owner, "chat-1", "task-1", snapshot);
  }
  // Records the client task's run up to bound; the first refusal.
  std::string runClientTask(const std::string& owner) {
    const char* phases[] = {"accepted", "attempting", "bound"};
    std::string previous = kZeros;
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
      TaskRun run{2,        "task-1", "codex", "thread-1", "goal-task-1", Hash(snapshot),
                  sequence, previous, phases[sequence - 1], sequence == 3 ? "turn-1" : "", ""};
      std::string code = CodeOf([&] {
        previous = TaskRunDigest(RecordTaskRun(*log.store, readers, owner, "chat-1",
                                               "c-run-" + std::to_string(sequence), run, log.signer(owner))
                                     .packet);
      });
      if (!code.empty()) return code;
    }
    return "";
  }

  std::string sourceCode(const std::string& task) {
    std::lock_guard<std::mutex> g(log.store->mutex());
    return CodeOf([&] { textTaskSourceLocked(*log.store, readers, "chat-1", task, ""); });
  }
  // The task's text context: its goal hash, or the refusal.
  std::string goalOf(const std::string& task) {
    std::string goal;
    std::string code = CodeOf([&] { goal = PrepareTaskText(*log.store, readers, "chat-1", task, {}).goalHash; });
    return code.empty() ? goal : code;
  }
  // The lookup of the client task's bound turn: its goal hash, or the
  // refusal, or "not found".
  std::string turnGoal(const std::string& owner) {
    TaskTurnQuery q{"chat-1", owner, "codex", "thread-1", "turn-1", {}, {}};
    std::lock_guard<std::mutex> g(log.store->mutex());
    TaskTurnResult r;
    std::string code = CodeOf([&] { r = resolveTaskTurnLocked(*log.store, readers, q); });
    if (!code.empty()) return code;
    return r.found ? r.binding.goalHash : "not found";
  }
  bool wholeViewComplete() { return log.store->Conversation("chat-1", {}).complete; }
};

// Another author's record on a native task: the task's author is "alpha"
// (the record's author sorts after it) or "beta" (the record's author sorts
// first, and its record would win the fold). The task stays admitted, its
// text source and context read its goal; the conversation's own view still
// shows the record. The task's own author's record of the same shape still
// leaves the task out.
TEST(TaskConversationRule, ARecordOfAnotherAuthorOnANativeTaskHoldsNothingOfIt) {
  for (const Shape& shape : kShapes) {
    for (const std::string owner : {"alpha", "beta"}) {
      for (const bool own : {false, true}) {
        SCOPED_TRACE(std::string(shape.name) + " on a task of " + owner + (own ? " by its author" : " by another"));
        RuleLog l;
        const std::string task = l.log.admit(owner, "chat-1", "req-1", kGoal);
        l.write(own ? owner : other(owner), shape.payload(task, goalMessageID(task)));
        EXPECT_FALSE(l.wholeViewComplete());
        const std::string code = own ? "native_admission_goal" : "";
        {
          std::lock_guard<std::mutex> g(l.log.store->mutex());
          const std::shared_ptr<const NativeAdmissions> kept = keptNativeAdmissionsLocked(*l.log.store, l.readers);
          EXPECT_EQ(kept->admitted.count(task), own ? 0u : 1u);
          EXPECT_EQ(kept->leftOut, (own ? std::map<std::string, std::string>{{task, code}}
                                        : std::map<std::string, std::string>{}));
        }
        EXPECT_EQ(l.sourceCode(task), code);
        EXPECT_EQ(l.goalOf(task), own ? code : Hash(kGoal));
      }
    }
  }
}

// Another author's record on a client task, written before its run starts:
// the run is recorded to its bound step, the run replay keeps it, and its
// text source, text context and turn read its goal. The task's own
// author's record of the same shape, written once the run is bound, leaves
// the run out with the goal's code.
TEST(TaskConversationRule, ARecordOfAnotherAuthorOnAClientTaskHoldsNothingOfIt) {
  for (const Shape& shape : kShapes) {
    for (const std::string owner : {"alpha", "beta"}) {
      for (const bool own : {false, true}) {
        SCOPED_TRACE(std::string(shape.name) + " on a task of " + owner + (own ? " by its author" : " by another"));
        RuleLog l;
        l.openClientTask(owner);
        if (own) {
          ASSERT_EQ(l.runClientTask(owner), "");
          l.write(owner, shape.payload("task-1", "goal-task-1"));
        } else {
          l.write(other(owner), shape.payload("task-1", "goal-task-1"));
          EXPECT_EQ(l.runClientTask(owner), "");
        }
        EXPECT_FALSE(l.wholeViewComplete());
        const std::string code = own ? "task_goal_unavailable" : "";
        {
          std::lock_guard<std::mutex> g(l.log.store->mutex());
          EXPECT_EQ(taskRunsLocked(*l.log.store, l.readers).count("task-1"), own ? 0u : 1u);
          EXPECT_EQ(taskRunsLeftOutLocked(*l.log.store, l.readers).count("task-1"), own ? 1u : 0u);
        }
        EXPECT_EQ(l.sourceCode("task-1"), code);
        EXPECT_EQ(l.goalOf("task-1"), own ? code : Hash(kGoal));
        EXPECT_EQ(l.turnGoal(owner), own ? code : Hash(kGoal));
      }
    }
  }
}

// What a view for an author's tasks is folded without: the other authors'
// records on the author's tasks and messages, and nothing else. Records of
// other authors on their own tasks stay, and so does every record of the
// author; a conversation of one author leaves nothing out.
TEST(TaskConversationRule, TheRecordsLeftOutAreTheOtherAuthorsRecordsOnTheAuthorsTasks) {
  RuleLog rule;
  TaskLog& log = rule.log;
  const TaskReaders& readers = rule.readers;
  log.append("alpha", "chat-1", "a-created", transcriptPayload(created("task-a", "", "goal-a")));
  log.append("alpha", "chat-1", "a-goal", transcriptPayload(message("task-a", "goal-a", "user", kGoal)));
  log.append("alpha", "chat-1", "a-note", transcriptPayload(message("task-a", "note-a", "user", "a note")));
  log.append("beta", "chat-1", "b-created", transcriptPayload(created("task-b", "", "goal-b")));
  log.append("beta", "chat-1", "b-goal", transcriptPayload(message("task-b", "goal-b", "user", kGoal)));
  log.append("beta", "chat-1", "b-on-a", transcriptPayload(testing::decision("task-a", "decided")));
  log.append("beta", "chat-1", "b-goal-a", transcriptPayload(message("task-b", "goal-a", "user", "taken")));
  log.append("beta", "chat-1", "b-note-a", transcriptPayload(message("task-b", "note-a", "user", "taken")));
  log.append("beta", "chat-2", "b-elsewhere", transcriptPayload(created("task-a", "elsewhere")));
  log.append("alpha", "chat-3", "a-alone", transcriptPayload(created("task-c", "alone")));
  std::lock_guard<std::mutex> g(log.store->mutex());
  EXPECT_EQ(othersOnTasksOfLocked(*log.store, "chat-1", "alpha"),
            (std::set<std::string>{"b-on-a", "b-goal-a", "b-note-a"}));
  // No record of alpha names beta's task, but beta's own records name
  // alpha's task and carry alpha's messages: a view for beta's tasks shows
  // beta's records of them, which only beta's tasks are checked against.
  EXPECT_EQ(othersOnTasksOfLocked(*log.store, "chat-1", "beta"),
            (std::set<std::string>{"a-created", "a-goal", "a-note"}));
  EXPECT_EQ(othersOnTasksOfLocked(*log.store, "chat-2", "alpha"), (std::set<std::string>{}));
  EXPECT_EQ(othersOnTasksOfLocked(*log.store, "chat-3", "alpha"), (std::set<std::string>{}));
  EXPECT_EQ(othersOnTasksOfLocked(*log.store, "chat-9", "alpha"), (std::set<std::string>{}));
  // Alpha's view holds both tasks' goals; the whole view lost alpha's to
  // beta's records of the same message ids (beta's sorts after alpha's, so
  // the first record wins and the view is incomplete).
  const TaskConversation mine = authorConversationLocked(*log.store, readers, "chat-1", "alpha");
  EXPECT_TRUE(mine.complete);
  EXPECT_NE(goalMessage(mine, "goal-a", "task-a", "alpha"), nullptr);
  EXPECT_NE(goalMessage(mine, "goal-b", "task-b", "beta"), nullptr);
  EXPECT_FALSE(log.store->conversationLocked("chat-1", {}).complete);
}

}  // namespace
}  // namespace security
