/*
 * Binds the task ledger's reader table to the memory store and the working memory functions. Four
 * of the five entries only forward their arguments; the conversation entry also reshapes the
 * store's view into the ledger's own message type. No entry takes the store's mutex: those given a
 * store call its Locked methods, so the caller must already hold it.
 */
#include "security/task/store_readers.h"

#include "security/memory/working_memory.h"

namespace security {
namespace {

// The task ledger's form of one author's view of a conversation: each
// message with the references of the chunk events that carried it.
TaskConversation taskConversation(MemoryStore& store, const std::string& conversation, const std::string& author,
                                  const MemoryHeads& minimum, const std::set<std::string>& leaveOut,
                                  const std::string& task) {
  TaskConversation out;
  // The call fills `out.troubled` directly, while completeness comes back in the view and is
  // copied below.
  ConversationView view = store.authorViewLocked(conversation, author, minimum, leaveOut, task, &out.troubled);
  out.complete = view.complete;
  out.messages.reserve(view.messages.size());
  // Taken by non-const reference because the strings are moved out. The view is local and is not
  // read again after the loop.
  for (ConversationMessage& m : view.messages) {
    TaskMessage t;
    t.id = std::move(m.id);
    t.taskID = std::move(m.taskID);
    t.author = std::move(m.author);
    t.role = std::move(m.role);
    t.textHash = std::move(m.textHash);
    t.after = std::move(m.after);
    t.complete = m.complete;
    t.events.assign(m.events.begin(), m.events.end());
    out.messages.push_back(std::move(t));
  }
  return out;
}

TaskReaders makeReaders() {
  TaskReaders r;
  r.conversation = taskConversation;
  r.workingMemoryOK = [](std::string_view text, const std::string& conversation, const std::string& task,
                         const std::string& inputHash) { return workingMemoryOK(text, conversation, task, inputHash); };
  r.workingMemoryTask = [](std::string_view text) { return workingMemoryTask(text); };
  r.storedWorkingMemory = [](MemoryStore& store, const std::string& author, const std::string& conversation,
                             const std::string& task, const std::string& inputHash, const std::string& expected) {
    // The store comes with each call and nothing is captured, so one table serves any number of
    // stores.
    return store.storedWorkingMemoryLocked(author, conversation, task, inputHash, expected);
  };
  r.workingMemoryWithSelection = [](MemoryStore& store, const std::string& conversation, const std::string& author,
                                    const std::string& task, const std::string& inputHash,
                                    const MemoryRecallResult* selection, const std::vector<std::string>& search) {
    return store.workingMemoryWithSelectionLocked(conversation, author, task, inputHash, selection, search);
  };
  return r;
}

}  // namespace

const TaskReaders& storeTaskReaders() {
  // Built on the first call, which C++ makes safe between threads, and then shared unchanged. The
  // returned reference stays valid until the program's statics are destroyed.
  static const TaskReaders readers = makeReaders();
  return readers;
}

}  // namespace security
