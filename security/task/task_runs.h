// Task runs: the client-recorded path of a task. Each step is one signed
// "task_run" event chained to the task's previous step by event hash and
// moving through the phases accepted, attempting, bound and one final phase.
// The replay folds every run of the log into one view per task and keeps it
// as the store's task cache until the next event arrives.
//
// Task runs and native tasks exclude each other: once the log needs the
// native path (a native admission, or the first piece of one), no new run
// is accepted, and a task id is never both.
#pragma once

#include <map>
#include <string>

#include "security/memory/store.h"
#include "security/task/readers.h"

namespace security {

// One step of a task's chain: the new view after `run`, given the task's
// current view (null for none). Refusals: "invalid_task_record",
// "task_record_conflict", "task_transition_denied",
// "task_acceptance_missing".
TaskRunView advanceTask(const TaskRunView* old, const TaskRun& run, const std::string& author,
                        const std::string& conversation, const std::string& digest);

// The views of every task, store lock held: the store's cache when current,
// else a replay of the task-run index that it installs as the cache. The
// reference stays valid until the lock is released or an event is added.
// Refusal: "memory_unavailable"; a task whose step fails a check is left
// out (taskRunsLeftOutLocked).
const std::map<std::string, TaskRunView>& taskRunViewsLocked(MemoryStore& store, const TaskReaders& readers);

// A task whose run the replay left out: the author (the task's own, that of
// its first step), conversation, provider, thread and turn its steps named,
// and the code of the check its first failing step failed.
struct LeftOutTaskRun {
  std::string author, conversation, provider, thread, turn, code;
};

// The tasks the replay of taskRunViewsLocked left out, store lock held. A
// step that fails a check ("invalid_task_record", the advance codes, the
// snapshot codes, "invocation_provider_mismatch",
// "invocation_thread_mismatch", "task_goal_unavailable",
// "task_turn_binding_conflict") leaves its task out of the views with
// every later step of it, and keeps every other task: a peer's record can
// spoil what a step's check reads (the goal in its conversation), and the
// log never drops it. A step signed by an author other than the task's own
// (the author of its first step) holds nothing of the task (held_back.h):
// the replay passes over it. Refusal: "memory_unavailable".
std::map<std::string, LeftOutTaskRun> taskRunsLeftOutLocked(MemoryStore& store, const TaskReaders& readers);

// The same as the caller's own copy.
std::map<std::string, TaskRunView> taskRunsLocked(MemoryStore& store, const TaskReaders& readers);

// The view of one task of a conversation at the minimum anchors; takes the
// store lock. Refusals: "invalid_task_lookup",
// "memory_anchor_missing_or_forked", the replay codes, the code of a task
// the replay left out in that conversation, "task_record_not_found".
TaskRunView TaskRunStatus(MemoryStore& store, const TaskReaders& readers, const std::string& conversation,
                          const std::string& task, const MemoryHeads& minimum);

struct RecordedTaskRun {
  Signed packet;
  bool recorded = false;
};

// Records one step of a task run under `eventID`; takes the store lock. A
// repeat of a stored event answers its packet with recorded false. A new
// task must come while the log needs no native path
// (requiresNativeTaskPathLocked), after the
// author's previous run finished, with its invocation (version 2) stored
// before and its goal message in the conversation. Refusals: the append and
// advance codes, "task_turn_binding_conflict",
// "native_task_requires_native_path",
// "previous_task_reconciliation_required", the snapshot codes,
// "invocation_provider_mismatch", "invocation_thread_mismatch",
// "task_goal_unavailable", and first of all the code of a task the replay
// left out.
RecordedTaskRun RecordTaskRun(MemoryStore& store, const TaskReaders& readers, const std::string& author,
                              const std::string& conversation, const std::string& eventID, const TaskRun& run,
                              const Signer* signer);

// The event hash of a stored run event.
std::string TaskRunDigest(const Signed& packet);

}  // namespace security
