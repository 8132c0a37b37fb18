// The context of one text generation of a task: its source request, the
// hash of its goal message, the owner's input, the admitted working memory,
// the history of the task's earlier effects and the context hash that binds
// input, history and working memory. PrepareTaskText fills the source part
// from the memory log; it is also the read by which the task runtime and the
// broker see whether a task's source has moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "security/memory/store.h"
#include "security/record.h"
#include "security/task/readers.h"

namespace security {

// Largest input text of a context, and most history text in all.
inline constexpr size_t kMaxTaskTextInput = 32768;
inline constexpr size_t kMaxTaskTextHistory = 32768;
// Bytes of a proposed text.
inline constexpr size_t kMaxProposedText = 4096;

// The payload of an "agent.text.generate" effect and the source reference
// of a task.
struct TaskTextRequest {
  int64_t version = 0;
  std::string task;
  std::string conversation;
  std::string sourceEventHash;
  std::string inputHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &TaskTextRequest::version), field("task", &TaskTextRequest::task),
                      field("conversation", &TaskTextRequest::conversation),
                      field("source_event_hash", &TaskTextRequest::sourceEventHash),
                      field("input_hash", &TaskTextRequest::inputHash)};
  }
  bool operator==(const TaskTextRequest&) const = default;
};

// One earlier effect of the task.
struct TaskTextHistory {
  std::string id;
  std::string state;
  std::string code;
  std::string resultHash;
  std::string text;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("id", &TaskTextHistory::id), field("state", &TaskTextHistory::state),
                      field("code", &TaskTextHistory::code), field("result_hash", &TaskTextHistory::resultHash),
                      field("text", &TaskTextHistory::text)};
  }
  bool operator==(const TaskTextHistory&) const = default;
};

// What the text provider is given and proposals are bound to.
struct TaskTextContext : TaskTextRequest {
  std::string workingMemory;
  std::string goalHash;
  std::string input;
  std::string fenceHash;
  std::string effectID;
  List<TaskTextHistory> history;
  std::string contextHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple_cat(std::tuple{field("working_memory", &TaskTextContext::workingMemory, json::omitEmpty)},
                          TaskTextRequest::fields(),
                          std::tuple{field("goal_hash", &TaskTextContext::goalHash),
                                     field("input", &TaskTextContext::input),
                                     field("fence_hash", &TaskTextContext::fenceHash),
                                     field("effect_id", &TaskTextContext::effectID),
                                     field("history", &TaskTextContext::history),
                                     field("context_hash", &TaskTextContext::contextHash)});
  }
  bool operator==(const TaskTextContext&) const = default;
};

// The payload of a completed "agent.text.generate" receipt ("text_proposed").
struct TaskTextProposal {
  TaskTextRequest reference;
  std::string fenceHash;
  std::string text;
  bool executionAuthorized = false;
  std::string contextHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("reference", &TaskTextProposal::reference),
                      field("fence_hash", &TaskTextProposal::fenceHash), field("text", &TaskTextProposal::text),
                      field("execution_authorized", &TaskTextProposal::executionAuthorized),
                      field("context_hash", &TaskTextProposal::contextHash)};
  }
  bool operator==(const TaskTextProposal&) const = default;
};

// The source part of a task's text context at the minimum heads; takes the
// store lock. Fills version, task, conversation, source event hash, input
// hash, goal hash, input and working memory; the rest stays empty (the
// history an empty list). The goal is read in the conversation as the
// task's own author's records show it (authorConversationLocked,
// held_back.h). Refusals: "memory_anchor_missing_or_forked", the
// text source codes, the conversation reader's codes,
// "task_text_context_incomplete", "task_text_goal_missing", the snapshot
// codes, "task_text_context_budget", the working memory lookup's codes,
// "working_memory_missing".
TaskTextContext PrepareTaskText(MemoryStore& store, const TaskReaders& readers, const std::string& conversation,
                                const std::string& task, const MemoryHeads& minimum);

// Whether the text may be proposed: 1 to 4096 bytes of valid UTF-8 without
// a NUL character.
bool proposedTextOK(const std::string& text);

// Checks the history budget ("task_text_history_budget") and the working
// memory ("working_memory_binding"), then sets the context hash over the
// input hash, the history rows and the working memory.
void bindHistory(TaskTextContext& context, const TaskReaders& readers);

}  // namespace security
