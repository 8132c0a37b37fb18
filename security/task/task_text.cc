/*
 * Builds a task's text context in two steps that share the input hash. PrepareTaskText reads
 * source, goal, input and working memory from the store under a single lock and leaves the context
 * hash empty. bindHistory takes no lock and later folds the input hash, the history rows and the
 * working memory into that hash. It must run again after a change to any of these, since nothing
 * else here updates the hash.
 */
#include "security/task/task_text.h"

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task/admission.h"
#include "security/task/held_back.h"
#include "security/task/invocation.h"

namespace security {
namespace {


}  // namespace

TaskTextContext PrepareTaskText(MemoryStore& store, const TaskReaders& readers, const std::string& conversation,
                                const std::string& task, const MemoryHeads& minimum) {
  // Held until return, so source, conversation and input are read from one state of the log. A
  // caller already holding this mutex would deadlock.
  std::lock_guard<std::mutex> g(store.mutex());
  store.checkTaskAnchorsLocked(minimum);
  taskSource source = textTaskSourceLocked(store, readers, conversation, task, "");
  // The conversation as the task's own author's records show it.
  TaskConversation view = authorConversationLocked(store, readers, conversation, source.author, minimum, {}, task);
  if (!view.complete) fail("task_text_context_incomplete");
  const TaskMessage* goal = goalMessage(view, source.goalMessage, task, source.author);
  if (!goal) fail("task_text_goal_missing");
  invocationSnapshot s = invocationLocked(store, source.author, conversation, task, source.requestHash, 0);
  const std::string& input = invocationInputText(s);
  if (input.size() > kMaxTaskTextInput) fail("task_text_context_budget");
  TaskTextContext c;
  // A source that names no working memory hash leaves the field empty; one that names a hash must
  // yield a text.
  if (!source.workingMemoryHash.empty()) {
    c.workingMemory = requireReader(readers.storedWorkingMemory)(store, source.author, conversation, task,
                                                                  Hash(input), source.workingMemoryHash);
    if (c.workingMemory.empty()) fail("working_memory_missing");
  }
  c.version = 1;
  c.task = task;
  c.conversation = conversation;
  c.sourceEventHash = source.eventHash;
  c.inputHash = Hash(input);
  c.goalHash = goal->textHash;
  c.input = input;
  c.history = List<TaskTextHistory>(std::vector<TaskTextHistory>{});
  return c;
}

bool proposedTextOK(const std::string& text) {
  // A NUL byte is valid UTF-8, so it needs its own test.
  return !text.empty() && text.size() <= kMaxProposedText && validUTF8(text) &&
         text.find('\0') == std::string::npos;
}

void bindHistory(TaskTextContext& c, const TaskReaders& readers) {
  std::string material = c.inputHash + "\n";
  size_t total = 0;
  for (const TaskTextHistory& row : c.history) {
    total += row.text.size();
    if (total > kMaxTaskTextHistory) fail("task_text_history_budget");
    // The text enters as its hash, so tabs or newlines inside it cannot imitate another field or
    // row.
    material += row.id + "\t" + row.state + "\t" + row.code + "\t" + row.resultHash + "\t" + Hash(row.text) + "\n";
  }
  if (!c.workingMemory.empty()) {
    if (!requireReader(readers.workingMemoryOK)(c.workingMemory, c.conversation, c.task, c.inputHash)) {
      fail("working_memory_binding");
    }
    material += "working-memory\t" + Hash(c.workingMemory) + "\n";
  }
  // Assigned last: a refusal above leaves the earlier context hash in place.
  c.contextHash = Hash(material);
}

}  // namespace security
