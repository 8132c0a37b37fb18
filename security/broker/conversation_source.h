// Conversation sources: the conversation of an outside provider's thread
// ({provider, project, thread}) as the memory of a network knows it. A source
// is identified by its provider and thread alone; the project is checked but
// is not part of the identity.
#pragma once

#include <optional>
#include <string>

#include "security/broker/memory_config.h"
#include "security/broker/services.h"

namespace security {

struct ConversationSource;

// Hash of the compact JSON {"provider", "thread"} of the source.
std::string sourceID(const ConversationSource& source);

// Whether a source is present with "provider" and "thread" identifiers and a
// "project" of 1 to 4096 bytes of valid UTF-8.
bool validSource(const std::optional<ConversationSource>& source);

// The lookup of "memory.source.get" for the network whose configuration is
// given: {"bound", "source_id", "source", "network", "device",
// "context_only": true, "execution_authorized": false}, with "conversation"
// (and, for a source bound by a runtime rotation, "runtime_epoch",
// "runtime_current" and "parent_message") when bound. Refuses
// "invalid_conversation_source" for an invalid source or a request that
// carries "conversation".
Reply conversationSource(const Server& s, const Wire& w, const memoryConfig& config);

}  // namespace security
