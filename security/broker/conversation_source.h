// Conversation sources: the conversation of an outside provider's thread
// ({provider, project, thread}) as the memory of a network knows it. A source
// is identified by its provider and thread alone; the project is checked but
// is not part of the identity.
//
// The bindings of a network live in its sealed source book "sources.enc":
// source id -> {source as last ensured, conversation}. Bindings are never
// removed and their conversation never changes; only the stored project is
// replaced when a source is ensured with another one. A conversation that
// was moved to another thread (source_rotation.h) answers its sources from
// the rotation chain instead.
//
// Callers hold the server mutex: the book has no lock of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "security/broker/memory_config.h"
#include "security/broker/services.h"
#include "security/broker/wire.h"

namespace security {

inline constexpr size_t kMaxSourceBindings = 256;
inline constexpr size_t kMaxSourceBookJSON = 131072;

// Hash of the compact JSON {"provider", "thread"} of the source.
std::string sourceID(const ConversationSource& source);

// Whether a source is present with "provider" and "thread" identifiers and a
// "project" of 1 to 4096 bytes of valid UTF-8.
bool validSource(const std::optional<ConversationSource>& source);

// The conversation bound to a source id: "chat-" and the first 40 hex
// digits of Hash(agent + "|" + device + "|" + id).
std::string sourceConversation(const std::string& agent, const std::string& device, const std::string& id);

struct sourceBinding {
  ConversationSource source;
  std::string conversation;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("source", &sourceBinding::source), field("conversation", &sourceBinding::conversation)};
  }
  bool operator==(const sourceBinding&) const = default;
};

// The content of "sources.enc".
struct sourceBook {
  int64_t version = 0;
  std::string agent;
  std::string device;
  std::string owner;
  Map<sourceBinding> sources;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &sourceBook::version), field("agent", &sourceBook::agent),
                      field("device", &sourceBook::device), field("owner", &sourceBook::owner),
                      field("sources", &sourceBook::sources)};
  }
};

// The empty book of the network of `config` on this device.
sourceBook emptySourceBook(const Server& s, const memoryConfig& config);

// The verified book of the network of `config`; the empty book when no
// file exists. Refusals "source_binding_recovery_required" (a leftover
// ".new"), "source_binding_unavailable" (not a readable private vault) and
// "source_binding_corrupt" (bad seal or JSON, or a broken invariant); those
// of the memory directory and the state cipher pass.
sourceBook loadSourceBook(const Server& s, const memoryConfig& config);

// The checks of a loaded book: version 1, this network's agent, device and
// owner, "sources" present with at most 256 members, each keyed by its
// valid source's id and bound to that id's conversation. Refuses
// "source_binding_corrupt".
void verifySourceBook(const sourceBook& book, const sourceBook& expected);

// Seals and writes the book; "source_binding_quota" when its JSON exceeds
// 131072 bytes (nothing written).
void writeSourceBook(const Server& s, const memoryConfig& config, const sourceBook& book);

// "memory.source.get" and "memory.source.ensure" for the network whose
// configuration is given (any other op is answered as a get):
// {"bound", "source_id", "source", "network", "device", "context_only": true,
// "execution_authorized": false}, with "conversation" when bound and, for a
// source of a moved conversation, "runtime_epoch", "runtime_current" and
// "parent_message". An ensure binds an unbound source, or stores the new
// project of a bound one, and writes nothing otherwise. Refuses
// "invalid_conversation_source" for an invalid source or a request that
// carries "conversation", "memory_read_only" for an ensure that would write
// on a read-only network and "source_binding_quota" beyond 256 bindings or
// 131072 bytes; the book's and the rotation chain's refusals pass.
Reply conversationSource(const Server& s, const Wire& w, const memoryConfig& config);

}  // namespace security
