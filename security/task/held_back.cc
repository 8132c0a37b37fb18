#include "security/task/held_back.h"

namespace security {

HeldBack heldBack(const std::string& author, const std::string& task, const std::string& conversation,
                  const std::string& owner) {
  if (owner.empty() || author != owner) return {};
  return {task, conversation};
}

std::string taskOwnerIn(const NativeAdmissions& admissions, const std::map<std::string, TaskRunView>& runs,
                        const std::map<std::string, LeftOutTaskRun>& leftOutRuns, const std::string& task) {
  if (auto it = admissions.admitted.find(task); it != admissions.admitted.end()) return it->second.author;
  if (auto it = admissions.leftOutBy.find(task); it != admissions.leftOutBy.end()) return it->second;
  if (auto it = runs.find(task); it != runs.end()) return it->second.author;
  if (auto it = leftOutRuns.find(task); it != leftOutRuns.end()) return it->second.author;
  return {};
}

std::set<std::string> othersOnTasksOfLocked(const MemoryStore& store, const std::string& conversation,
                                            const std::string& author) {
  const std::shared_ptr<const TranscriptIndex> index = store.transcriptIndexLocked();
  auto records = index->positions.find(conversation);
  if (records == index->positions.end()) return {};
  // The author's tasks and messages in the conversation, as its own
  // records name them.
  std::set<std::string> tasks;
  std::set<std::string> messages;
  bool others = false;
  std::shared_ptr<const OpenedMemory> held;
  for (size_t position : records->second) {
    const OpenedMemory& e = store.openedRefLocked(position, held);
    if (e.header.author != author) {
      others = true;
      continue;
    }
    const ConversationEvent& t = *e.payload.transcript;
    if (!t.taskID.empty()) tasks.insert(t.taskID);
    if (t.kind == "task.created" && !t.goalMessage.empty()) messages.insert(t.goalMessage);
    if (t.kind == "message.chunk" && t.message) messages.insert(t.message->id);
  }
  std::set<std::string> out;
  if (!others || (tasks.empty() && messages.empty())) return out;
  for (size_t position : records->second) {
    const OpenedMemory& e = store.openedRefLocked(position, held);
    if (e.header.author == author) continue;
    const ConversationEvent& t = *e.payload.transcript;
    if (tasks.count(t.taskID) || (t.kind == "message.chunk" && t.message && messages.count(t.message->id))) {
      out.insert(e.header.eventID);
    }
  }
  return out;
}

TaskConversation authorConversationLocked(MemoryStore& store, const TaskReaders& readers,
                                          const std::string& conversation, const std::string& author,
                                          const MemoryHeads& minimum, std::set<std::string> leaveOut) {
  std::set<std::string> others = othersOnTasksOfLocked(store, conversation, author);
  if (leaveOut.empty()) {
    leaveOut = std::move(others);
  } else {
    leaveOut.merge(others);
  }
  return requireReader(readers.conversation)(store, conversation, minimum, leaveOut);
}

}  // namespace security
