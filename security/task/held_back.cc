/*
 * Compares author ids to settle what a left-out record may hold back, looks a task's owner up in
 * the replays' results, and passes conversation reads to the reader the caller supplies.
 */
#include "security/task/held_back.h"

namespace security {

HeldBack heldBack(const std::string& author, const std::string& task, const std::string& conversation,
                  const std::string& owner) {
  // The empty test matters on its own: an empty author would otherwise equal an unknown owner and
  // hold the task.
  if (owner.empty() || author != owner) return {};
  return {task, conversation};
}

std::string taskOwnerIn(const NativeAdmissions& admissions, const std::map<std::string, TaskRunView>& runs,
                        const std::map<std::string, LeftOutTaskRun>& leftOutRuns, const std::string& task) {
  // Admissions are asked before runs because another author can write a run under a native task's
  // id: with alpha's admission and beta's run, the answer is alpha.
  if (auto it = admissions.admitted.find(task); it != admissions.admitted.end()) return it->second.author;
  if (auto it = admissions.leftOutBy.find(task); it != admissions.leftOutBy.end()) return it->second;
  if (auto it = runs.find(task); it != runs.end()) return it->second.author;
  if (auto it = leftOutRuns.find(task); it != leftOutRuns.end()) return it->second.author;
  return {};
}

TaskConversation authorConversationLocked(MemoryStore& store, const TaskReaders& readers,
                                          const std::string& conversation, const std::string& author,
                                          const MemoryHeads& minimum, std::set<std::string> leaveOut,
                                          const std::string& task) {
  return requireReader(readers.conversation)(store, conversation, author, minimum, leaveOut, task);
}

}  // namespace security
