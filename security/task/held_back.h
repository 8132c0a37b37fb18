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
// the task's first run step.
#pragma once

#include <map>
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

}  // namespace security
