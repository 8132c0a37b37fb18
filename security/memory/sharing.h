// Conversation sharing: rules in the reserved conversation
// "shared-scopes-v1" that every installation may write, resolved the same
// way everywhere into a mode per conversation with a policy hash, and the
// shared prompt context that adds user messages recalled from the other
// shared "chat-" conversations (sharing.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "security/memory/recall.h"
#include "security/record.h"

namespace security {

inline constexpr std::string_view kSharingConversation = "shared-scopes-v1";
inline constexpr std::string_view kSharingPrefix = "chat-";
inline constexpr size_t kMaxSharingRule = 16000;
inline constexpr size_t kMaxSharedQuery = 40000;
inline constexpr size_t kMaxSharedConversations = 256;
inline constexpr size_t kSharedRecallNotes = 4;
inline constexpr size_t kSharedNoteBytes = 5968;

// One sharing rule, written with the heads its writer saw.
struct ConversationSharingRule {
  int64_t version = 0;
  std::string conversation;
  std::string mode;
  std::string expected;
  Map<MemoryHead> heads;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &ConversationSharingRule::version),
                      field("conversation", &ConversationSharingRule::conversation),
                      field("mode", &ConversationSharingRule::mode),
                      field("expected", &ConversationSharingRule::expected),
                      field("heads", &ConversationSharingRule::heads)};
  }
  bool operator==(const ConversationSharingRule&) const = default;
};

// The sharing state of one conversation.
struct ConversationSharingState {
  int64_t version = 0;
  std::string conversation;
  std::string mode;
  std::string policyHash;
  bool concurrent = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &ConversationSharingState::version),
                      field("conversation", &ConversationSharingState::conversation),
                      field("mode", &ConversationSharingState::mode),
                      field("policy_hash", &ConversationSharingState::policyHash),
                      field("concurrent", &ConversationSharingState::concurrent)};
  }
  bool operator==(const ConversationSharingState&) const = default;
};

// The resolved rules of a log.
struct SharingProjection {
  std::string hash;
  std::map<std::string, std::string> modes;
  std::map<std::string, bool> concurrent;
};

// The lexical index of the user messages of the shared conversations.
struct SharedRecallIndex : LexicalRecallIndex {};

// An id that begins with "chat-".
bool ordinarySharingConversation(std::string_view conversation);

ConversationSharingState sharingState(const SharingProjection& p, const std::string& conversation);

}  // namespace security
