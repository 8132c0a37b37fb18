// The transcript records of a conversation: the "transcript" part of a
// "conversation_event" memory payload, and their validity rule, which the
// memory payload check applies to every such event as it enters the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/memory/references.h"
#include "security/record.h"

namespace security {

// One part of a conversation message.
struct ConversationChunk {
  std::string id;
  std::string role;
  int64_t part = 0;
  int64_t parts = 0;
  std::string text;
  std::string textHash;
  std::string after;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("id", &ConversationChunk::id),          field("role", &ConversationChunk::role),
                      field("part", &ConversationChunk::part),      field("parts", &ConversationChunk::parts),
                      field("text", &ConversationChunk::text),      field("text_hash", &ConversationChunk::textHash),
                      field("after", &ConversationChunk::after, json::omitEmpty)};
  }
  bool operator==(const ConversationChunk&) const = default;
};

// An observation of one action of a task.
struct ActionObservation {
  std::string id;
  std::string target;
  std::string requestHash;
  std::string reportedState;
  std::string receiptHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("id", &ActionObservation::id), field("target", &ActionObservation::target),
                      field("request_hash", &ActionObservation::requestHash),
                      field("reported_state", &ActionObservation::reportedState),
                      field("receipt_hash", &ActionObservation::receiptHash, json::omitEmpty)};
  }
  bool operator==(const ActionObservation&) const = default;
};

// {device, resource, version, hash} of one checkpoint artifact.
struct ArtifactReference {
  std::string device;
  std::string resource;
  std::string version;
  std::string hash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("device", &ArtifactReference::device), field("resource", &ArtifactReference::resource),
                      field("version", &ArtifactReference::version), field("hash", &ArtifactReference::hash)};
  }
  bool operator==(const ArtifactReference&) const = default;
};

// A task checkpoint whose heads are the cut of memory it summarises.
struct ContextCheckpoint {
  std::string summaryMessage;
  Map<MemoryHead> heads;
  std::string summary;
  List<ArtifactReference> artifacts;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("summary_message", &ContextCheckpoint::summaryMessage, json::omitEmpty),
                      field("heads", &ContextCheckpoint::heads), field("summary", &ContextCheckpoint::summary),
                      field("artifacts", &ContextCheckpoint::artifacts, json::omitEmpty)};
  }
  bool operator==(const ContextCheckpoint&) const = default;
};

// One transcript record.
struct ConversationEvent {
  std::string goalMessage;
  int64_t version = 0;
  std::string kind;
  std::string taskID;
  std::string text;
  std::optional<ConversationChunk> message;
  std::optional<ActionObservation> action;
  std::optional<ContextCheckpoint> checkpoint;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("goal_message", &ConversationEvent::goalMessage, json::omitEmpty),
                      field("version", &ConversationEvent::version),
                      field("kind", &ConversationEvent::kind),
                      field("task_id", &ConversationEvent::taskID),
                      field("text", &ConversationEvent::text, json::omitEmpty),
                      field("message", &ConversationEvent::message, json::omitEmpty),
                      field("action", &ConversationEvent::action, json::omitEmpty),
                      field("checkpoint", &ConversationEvent::checkpoint, json::omitEmpty)};
  }
  bool operator==(const ConversationEvent&) const = default;
};

// Validity of a transcript record; a missing record is refused.
bool conversationEventOK(const ConversationEvent* e);

// The kind of every transcript record, in the order the check judges them.
std::vector<std::string_view> conversationEventKinds();

}  // namespace security
