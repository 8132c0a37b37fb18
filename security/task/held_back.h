// What a record that a replay leaves out may hold back, and whose task it
// can speak for.
//
// The replays of the task ledger (admissions, task runs, continuations)
// leave out a record that fails its checks instead of refusing the whole
// log, and a left-out record holds something back: readers of the task it
// names, in the conversation it names, get its code, and the task goes no
// further. Any peer can sign a record that names any task, so what a record
// may hold is one rule, keyed by who wrote it:
//
//   A left-out record holds back the task it names, in the conversation it
//   names, only when its author is that task's own author. A record of any
//   other author, or one naming a task whose own author the log does not
//   show, holds nothing of any task.
//
// A task's own author is the author its id binds for a native task (an
// admission commit whose identity check holds shows it), else the author of
// the task's first run step. A run step under a native task's id is an
// alias of that task (the admission replay leaves the task out) only when
// the step's author is the task's own for the same reason.
//
// The same holds for the transcript records a replay or a task reader
// checks a task against. The conversation view folds every record of its
// conversation, first record first in fold order (author, then sequence),
// tests action ids against every record of the store, and one conflicting
// or unfinished record leaves the whole view incomplete, so any author
// could spoil any task's goal. A task is checked against the conversation
// as its own author's records show it:
//
//   The view read for author X's tasks in conversation C folds X's own
//   records in C and nothing else. Its completeness and conflicts, action
//   ids included, are judged on those records alone; another author's
//   message there counts only as a parent that exists.
//
// The conversation's own readers (its view, recall documents) keep the
// whole view, where another author's damage still shows.
#pragma once

#include <map>
#include <set>
#include <string>

#include "security/task/admission.h"
#include "security/task/task_runs.h"

namespace security {

// The task and the conversation a left-out record holds back; both empty
// when it holds nothing of any task.
struct HeldBack {
  std::string task;
  std::string conversation;
  bool holdsTask() const { return !task.empty(); }
};

// The rule itself: what a left-out record of `author`, naming `task` in
// `conversation`, holds back, given the task's own author `owner` (empty
// when the log shows none).
HeldBack heldBack(const std::string& author, const std::string& task, const std::string& conversation,
                  const std::string& owner);

// A task's own author as the replays show it: the author of its admission
// (admitted, or left out after its identity held), else of its first run
// step (kept or left out); empty when the log shows neither.
std::string taskOwnerIn(const NativeAdmissions& admissions, const std::map<std::string, TaskRunView>& runs,
                        const std::map<std::string, LeftOutTaskRun>& leftOutRuns, const std::string& task);

// The view of `conversation` at the minimum heads, as `author`'s records
// show it (the rule above), folded without the ids in `leaveOut`, judged
// for `task` (see TaskReaders::conversation). The one view a task of that
// author is checked against; store lock held.
TaskConversation authorConversationLocked(MemoryStore& store, const TaskReaders& readers,
                                          const std::string& conversation, const std::string& author,
                                          const MemoryHeads& minimum = {}, std::set<std::string> leaveOut = {},
                                          const std::string& task = {});

}  // namespace security
