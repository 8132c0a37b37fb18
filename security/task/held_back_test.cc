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
using testing::observed;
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
  // A client task of `owner` ("task-1" unless named): its opening, goal
  // and invocation.
  void openClientTask(const std::string& owner, const std::string& task = "task-1") {
    log.append(owner, "chat-1", task + "-created", transcriptPayload(created(task, "", "goal-" + task)));
    log.append(owner, "chat-1", task + "-goal", transcriptPayload(message(task, "goal-" + task, "user", kGoal)));
    log.invocation(owner, "chat-1", task, snapshot);
  }
  // Records the client task's run from step `first` (after the steps
  // recorded before) to step `last` (bound unless told), bound at `turn`;
  // the first refusal.
  std::string runClientTask(const std::string& owner, const std::string& task = "task-1",
                            const std::string& turn = "turn-1", uint64_t first = 1, uint64_t last = 3) {
    const char* phases[] = {"accepted", "attempting", "bound", "completed"};
    std::string& previous = lastStep.try_emplace(task, kZeros).first->second;
    for (uint64_t sequence = first; sequence <= last; ++sequence) {
      TaskRun run{2,        task,     "codex", "thread-1", "goal-" + task, Hash(snapshot),
                  sequence, previous, phases[sequence - 1], sequence >= 3 ? turn : "",
                  sequence == 4 ? std::string(64, 'f') : ""};
      std::string code = CodeOf([&] {
        previous = TaskRunDigest(RecordTaskRun(*log.store, readers, owner, "chat-1",
                                               task + "-run-" + std::to_string(sequence), run, log.signer(owner))
                                     .packet);
      });
      if (!code.empty()) return code;
    }
    return "";
  }
  std::map<std::string, std::string> lastStep;  // task -> digest of its last recorded step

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

  // A task of `owner` in "chat-1" that the checks below read: an admitted
  // native task, or the client task "task-1" bound to its turn.
  std::string openVictim(const std::string& owner, bool native) {
    if (native) return log.admit(owner, "chat-1", "req-1", kGoal);
    openClientTask(owner);
    EXPECT_EQ(runClientTask(owner), "");
    return "task-1";
  }
  // What of the victim does not read as its author recorded it: its status
  // in the replay (admitted, or run to its bound step), its text source,
  // its text context and, for a client task, its turn. Empty when all read.
  std::vector<std::string> victimFaults(const std::string& owner, bool native, const std::string& task) {
    std::vector<std::string> faults;
    auto expect = [&](const char* what, const std::string& got, const std::string& want) {
      if (got != want) faults.push_back(std::string(what) + ": " + got);
    };
    {
      std::lock_guard<std::mutex> g(log.store->mutex());
      std::string status = "missing";
      if (native) {
        const std::shared_ptr<const NativeAdmissions> kept = keptNativeAdmissionsLocked(*log.store, readers);
        if (kept->admitted.count(task)) status = "admitted";
        if (auto out = kept->leftOut.find(task); out != kept->leftOut.end()) status = out->second;
      } else {
        std::map<std::string, TaskRunView> runs = taskRunsLocked(*log.store, readers);
        if (auto run = runs.find(task); run != runs.end()) status = run->second.run.phase;
        std::map<std::string, LeftOutTaskRun> out = taskRunsLeftOutLocked(*log.store, readers);
        if (auto o = out.find(task); o != out.end()) status = o->second.code;
      }
      expect("status", status, native ? "admitted" : "bound");
    }
    expect("text source", sourceCode(task), "");
    expect("text context", goalOf(task), Hash(kGoal));
    if (!native) expect("turn", turnGoal(owner), Hash(kGoal));
    return faults;
  }
  // Whether the owner still starts tasks in "chat-1": a new client task run
  // to its end, and a native admission (a new one beside a client
  // victim; the victim's own request again beside a native one, since an
  // author's next native task waits for its unfinished one).
  std::vector<std::string> newTaskFaults(const std::string& owner, bool native) {
    std::vector<std::string> faults;
    // The owner's own bound run holds its next tasks until it finishes.
    if (!native) {
      if (std::string code = runClientTask(owner, "task-1", "turn-1", 4, 4); !code.empty()) {
        faults.push_back("finishing the victim: " + code);
      }
    }
    // A log with a native admission takes no new client run at all.
    openClientTask(owner, "task-2");
    if (std::string code = runClientTask(owner, "task-2", "turn-2", 1, 4);
        code != (native ? "native_task_requires_native_path" : "")) {
      faults.push_back("new client run: " + code);
    }
    const NativeAdmissionRequest q{owner, "chat-1", native ? "req-1" : "req-new", "prov", "thread-1", kGoal};
    NativeAdmissionResult admitted;
    if (std::string code = CodeOf([&] { admitted = AdmitNativeTask(*log.store, readers, {}, q, root, log.signer(owner)); });
        !code.empty()) {
      faults.push_back("admission: " + code);
    } else if (admitted.recorded == native) {
      faults.push_back(native ? "admission: recorded again" : "admission: not recorded");
    }
    return faults;
  }

  SecretBytes ownerKey = GenerateEd25519Key();
  std::string root = testing::Keys::publicOf(ownerKey);
};

using Faults = std::vector<std::string>;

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

const std::string kRequestA(64, 'a');
const std::string kRequestB(64, 'b');

// The task's own author observed action "act-1" on its task; another
// author observes the same action id with another task, target and request,
// in its own conversation on its own task or in the task's conversation
// naming the task. The action id conflicts in the whole view, and nothing
// of the task: it reads, and its author starts new tasks there, as before.
TEST(TaskConversationRule, AnotherAuthorsObservationOfAnActionIdHoldsNothingOfTheTask) {
  for (const bool inTasksConversation : {false, true}) {
    for (const std::string owner : {"alpha", "beta"}) {
      for (const bool native : {false, true}) {
        SCOPED_TRACE(std::string(inTasksConversation ? "in the task's conversation" : "in the peer's own") +
                     ", owner " + owner + (native ? ", native task" : ", client task"));
        RuleLog l;
        const std::string task = l.openVictim(owner, native);
        l.write(owner, transcriptPayload(observed(task, "act-1", "dev-1", kRequestA, "accepted")));
        ASSERT_EQ(l.victimFaults(owner, native, task), Faults{});
        ASSERT_TRUE(l.wholeViewComplete());
        const std::string peer = other(owner);
        if (inTasksConversation) {
          l.write(peer, transcriptPayload(observed(task, "act-1", "dev-2", kRequestB, "accepted")));
        } else {
          l.log.append(peer, "chat-p", "p-open", transcriptPayload(created("t-peer", "a goal of its own")));
          l.log.append(peer, "chat-p", "p-act", transcriptPayload(observed("t-peer", "act-1", "dev-2", kRequestB, "accepted")));
        }
        EXPECT_FALSE(l.wholeViewComplete());
        EXPECT_EQ(l.victimFaults(owner, native, task), Faults{});
        EXPECT_EQ(l.newTaskFaults(owner, native), Faults{});
      }
    }
  }
}

// Another author's records about its own task in the owner's conversation,
// the last of which leaves the whole view incomplete for good or until a
// record that may never come. The owner's task reads before and after it,
// and the owner starts new tasks there.
TEST(TaskConversationRule, AnotherAuthorsDamageToItsOwnRecordsHoldsNothingOfTheOwnersTasks) {
  const MemoryPayload opened = transcriptPayload(created("t-peer", "a goal of its own"));
  const struct Damage {
    const char* name;
    std::vector<MemoryPayload> records;  // the peer's, in order; the last damages the view
  } damages[] = {
      {"the first half of a two-part message", {opened, halfMessagePayload("t-peer")}},
      {"a second task.created for its own task", {opened, transcriptPayload(created("t-peer", "another goal"))}},
      {"a task.created whose goal message has not arrived", {transcriptPayload(created("t-peer", "", "goal-peer"))}},
      {"a message of a task it never opens", {transcriptPayload(message("t-never", "m-never", "user", "hello"))}},
      {"a message after one it never writes",
       {opened, transcriptPayload(message("t-peer", "m-after", "user", "hello", "m-missing"))}},
      {"a message whose text does not match its hash",
       {opened, chunkPayload("t-peer", ConversationChunk{"m-bad", "user", 0, 1, "one", Hash("two"), ""})}},
      {"a checkpoint whose cut never holds", {opened, transcriptPayload(checkpoint("t-peer", {}, "so far"))}},
  };
  for (const Damage& d : damages) {
    for (const std::string owner : {"alpha", "beta"}) {
      for (const bool native : {false, true}) {
        SCOPED_TRACE(std::string(d.name) + ", owner " + owner + (native ? ", native task" : ", client task"));
        RuleLog l;
        const std::string task = l.openVictim(owner, native);
        for (size_t i = 0; i + 1 < d.records.size(); ++i) l.write(other(owner), d.records[i]);
        ASSERT_EQ(l.victimFaults(owner, native, task), Faults{});
        ASSERT_TRUE(l.wholeViewComplete());
        l.write(other(owner), d.records.back());
        EXPECT_FALSE(l.wholeViewComplete());
        EXPECT_EQ(l.victimFaults(owner, native, task), Faults{});
        EXPECT_EQ(l.newTaskFaults(owner, native), Faults{});
      }
    }
  }
}

// What a view for an author's tasks holds: that author's records in the
// conversation and nothing else, whatever the other authors' records name;
// another author's message counts only as a parent that exists.
TEST(TaskConversationRule, TheViewOfAnAuthorHoldsItsOwnRecordsAlone) {
  RuleLog rule;
  TaskLog& log = rule.log;
  const TaskReaders& readers = rule.readers;
  log.append("alpha", "chat-1", "a-created", transcriptPayload(created("task-a", "", "goal-a")));
  log.append("alpha", "chat-1", "a-goal", transcriptPayload(message("task-a", "goal-a", "user", kGoal)));
  log.append("beta", "chat-1", "b-created", transcriptPayload(created("task-b", "", "goal-b")));
  log.append("beta", "chat-1", "b-goal", transcriptPayload(message("task-b", "goal-b", "user", kGoal)));
  log.append("beta", "chat-1", "b-goal-a", transcriptPayload(message("task-b", "goal-a", "user", "taken")));
  log.append("alpha", "chat-1", "a-reply", transcriptPayload(message("task-a", "reply-a", "user", "on b", "goal-b")));
  log.append("alpha", "chat-3", "a-alone", transcriptPayload(created("task-c", "alone")));
  log.append("alpha", "chat-3", "a-lost", transcriptPayload(message("task-c", "lost", "user", "on", "nobody")));
  std::lock_guard<std::mutex> g(log.store->mutex());
  auto ids = [](const TaskConversation& v) {
    std::vector<std::string> out;
    for (const TaskMessage& m : v.messages) out.push_back(m.author + ":" + m.id);
    return out;
  };
  const TaskConversation alpha = authorConversationLocked(*log.store, readers, "chat-1", "alpha");
  EXPECT_TRUE(alpha.complete);
  EXPECT_EQ(ids(alpha), (std::vector<std::string>{"alpha:goal-a", "alpha:reply-a"}));
  EXPECT_NE(goalMessage(alpha, "goal-a", "task-a", "alpha"), nullptr);
  const TaskConversation beta = authorConversationLocked(*log.store, readers, "chat-1", "beta");
  EXPECT_TRUE(beta.complete);
  EXPECT_EQ(ids(beta), (std::vector<std::string>{"beta:goal-b", "beta:goal-a"}));
  EXPECT_NE(goalMessage(beta, "goal-b", "task-b", "beta"), nullptr);
  // Beta's records took alpha's goal message id in the whole view, and a
  // parent that nobody wrote leaves alpha's own view incomplete.
  EXPECT_FALSE(log.store->conversationLocked("chat-1", {}).complete);
  EXPECT_FALSE(authorConversationLocked(*log.store, readers, "chat-3", "alpha").complete);
  EXPECT_TRUE(authorConversationLocked(*log.store, readers, "chat-3", "beta").complete);
}

}  // namespace
}  // namespace security
