// The conversation view: every transcript record of one conversation folded
// into assembled messages in parent order and tasks with their goal,
// decisions, observed actions and current checkpoint, with the sorted list
// of issues that make the view incomplete. A view is context only: it never
// authorises an action. MemoryStore::Conversation builds it (conversation.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "security/memory/references.h"
#include "security/memory/task_payloads.h"
#include "security/memory/transcript.h"
#include "security/record.h"

namespace security {

// One assembled message of a conversation.
struct ConversationMessage {
  std::string after;
  std::string id;
  std::string taskID;
  std::string author;
  std::string role;
  std::string textHash;
  int64_t parts = 0;
  bool complete = false;
  std::string text;
  List<EventReference> events;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("after", &ConversationMessage::after, json::omitEmpty),
                      field("id", &ConversationMessage::id),
                      field("task_id", &ConversationMessage::taskID),
                      field("author", &ConversationMessage::author),
                      field("role", &ConversationMessage::role),
                      field("text_hash", &ConversationMessage::textHash),
                      field("parts", &ConversationMessage::parts),
                      field("complete", &ConversationMessage::complete),
                      field("text", &ConversationMessage::text, json::omitEmpty),
                      field("events", &ConversationMessage::events)};
  }
  bool operator==(const ConversationMessage&) const = default;
};

// Every observation of one action of a task. The state must always be
// confirmed with the receiving device.
struct ContextAction {
  std::string id;
  std::string target;
  std::string requestHash;
  List<ActionObservation> observations;
  bool needsReceiverCheck = true;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("id", &ContextAction::id), field("target", &ContextAction::target),
                      field("request_hash", &ContextAction::requestHash),
                      field("observations", &ContextAction::observations),
                      field("needs_receiver_check", &ContextAction::needsReceiverCheck)};
  }
  bool operator==(const ContextAction&) const = default;
};

// A checkpoint whose cut was verified, with the event that carried it; its
// JSON is "event" followed by the checkpoint's own keys.
struct VerifiedCheckpoint : ContextCheckpoint {
  EventReference event;
  static constexpr auto fields() {
    return std::tuple_cat(std::tuple{json::field("event", &VerifiedCheckpoint::event)}, ContextCheckpoint::fields());
  }
  bool operator==(const VerifiedCheckpoint&) const = default;
};

// One task of a conversation.
struct TaskContext {
  List<TaskInspectionView> resultObservations;
  List<TaskEffectView> verifiedEffects;
  bool effectHistoryComplete = false;
  std::string goalMessage;
  std::string goalHash;
  std::string id;
  std::string goal;
  List<std::string> decisions;
  List<ContextAction> actions;
  std::optional<VerifiedCheckpoint> checkpoint;
  bool checkpointConflict = false;
  bool contextOnly = true;
  bool executionAuthorized = false;
  // The author whose records make the task (a task is one author's: another
  // author's records under the same id are that author's task). Not part
  // of the record's JSON: each message names its author already, and the
  // view's form stays the one its readers know.
  std::string author;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("result_observations", &TaskContext::resultObservations, omitEmpty),
                      field("verified_effects", &TaskContext::verifiedEffects, omitEmpty),
                      field("effect_history_complete", &TaskContext::effectHistoryComplete),
                      field("goal_message", &TaskContext::goalMessage, omitEmpty),
                      field("goal_hash", &TaskContext::goalHash, omitEmpty),
                      field("id", &TaskContext::id),
                      field("goal", &TaskContext::goal),
                      field("decisions", &TaskContext::decisions),
                      field("actions", &TaskContext::actions),
                      field("checkpoint", &TaskContext::checkpoint, omitEmpty),
                      field("checkpoint_conflict", &TaskContext::checkpointConflict),
                      field("context_only", &TaskContext::contextOnly),
                      field("execution_authorized", &TaskContext::executionAuthorized)};
  }
};

// The folded conversation. "complete" is true exactly when "issues" is
// empty; "heads" holds every chain head of the store at the time of the
// read, of all authors.
struct ConversationView {
  bool concurrentMessages = false;
  std::string conversation;
  Map<MemoryHead> heads;
  bool complete = true;
  List<std::string> issues;
  List<ConversationMessage> messages;
  List<TaskContext> tasks;
  bool contextOnly = true;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("concurrent_messages", &ConversationView::concurrentMessages),
                      field("conversation", &ConversationView::conversation),
                      field("heads", &ConversationView::heads),
                      field("complete", &ConversationView::complete),
                      field("issues", &ConversationView::issues),
                      field("messages", &ConversationView::messages),
                      field("tasks", &ConversationView::tasks),
                      field("context_only", &ConversationView::contextOnly),
                      field("execution_authorized", &ConversationView::executionAuthorized)};
  }
};

// A cut dominates another when it holds, for every author of the other, at
// least that author's sequence (a missing author counts as 0), and for at
// least one author of either a higher one. Hashes are not compared.
bool dominatesCut(const Map<MemoryHead>& a, const Map<MemoryHead>& b);

}  // namespace security
