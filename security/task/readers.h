// What the task ledger reads of the memory store's own readers: the
// conversation view and the admission working memory. The ledger takes them
// as function values so that it depends only on their answers; the node binds
// them to the store's conversation reader and working memory lookup.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "security/memory/references.h"
#include "security/memory/store.h"

namespace security {

// One message of a conversation view, as far as the task ledger reads it.
struct TaskMessage {
  std::string id;
  std::string taskID;
  std::string author;
  std::string role;
  std::string textHash;
  std::string after;
  bool complete = false;
  // One reference per chunk event of the message.
  std::vector<EventReference> events;
};

// A conversation view: complete when its fold found no issue, judged for
// the task it was read for (if any); `troubled` holds the tasks whose
// records raise the issues of the author's view as a whole.
struct TaskConversation {
  bool complete = false;
  std::vector<TaskMessage> messages;
  std::set<std::string> troubled;
};

struct TaskReaders {
  // The view of a conversation at the minimum heads (an empty map for none)
  // as one author's records show it: only that author's records there,
  // without the events whose ids are in `leaveOut`, store lock held; throws
  // the reader's refusal. With a `task`, judged for that task: the author's
  // other tasks whose records leave the view incomplete are passed over
  // unless the task's own records do too (MemoryStore::authorViewLocked).
  std::function<TaskConversation(MemoryStore& store, const std::string& conversation, const std::string& author,
                                 const MemoryHeads& minimum, const std::set<std::string>& leaveOut,
                                 const std::string& task)>
      conversation;
  // Whether a text is a valid working memory of the conversation, task and
  // input hash.
  std::function<bool(std::string_view text, const std::string& conversation, const std::string& task,
                     const std::string& inputHash)>
      workingMemoryOK;
  // The task that a text names when it decodes strictly as a task working
  // memory; empty otherwise.
  std::function<std::string(std::string_view text)> workingMemoryTask;
  // The admission working memory of a task stored by an author in a
  // conversation (empty when the log holds none), checked against the input
  // hash and, when not empty, the expected hash of the text; store lock held.
  std::function<std::string(MemoryStore& store, const std::string& author, const std::string& conversation,
                            const std::string& task, const std::string& inputHash, const std::string& expected)>
      storedWorkingMemory;
  // The admission working memory of a task of `author` built from the log,
  // with a recall result as selection or none and the texts to search for;
  // store lock held.
  std::function<std::string(MemoryStore& store, const std::string& conversation, const std::string& author,
                            const std::string& task, const std::string& inputHash,
                            const MemoryRecallResult* selection, const std::vector<std::string>& search)>
      workingMemoryWithSelection;
};

// A reader the node forgot to bind is a fault of the program, not a refusal.
template <class F>
const F& requireReader(const F& f) {
  if (!f) throw std::logic_error("task ledger reader not bound");
  return f;
}

// Whether a view (of one author's records) is complete and holds the
// complete user message `id` of
// `task` by `author`; with `before` other than 0, every chunk event of the
// message must also be the author's own and come before that sequence.
inline const TaskMessage* goalMessage(const TaskConversation& view, const std::string& id, const std::string& task,
                                      const std::string& author, uint64_t before = 0) {
  if (!view.complete) return nullptr;
  const TaskMessage* found = nullptr;
  for (const TaskMessage& m : view.messages) {
    if (m.id != id || m.taskID != task || m.author != author || m.role != "user" || !m.complete) continue;
    bool ordered = true;
    for (const EventReference& e : m.events) {
      if (before != 0 && (e.author != author || e.sequence >= before)) ordered = false;
    }
    if (ordered) found = &m;
  }
  return found;
}

}  // namespace security
