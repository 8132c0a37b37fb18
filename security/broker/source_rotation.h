// Conversation source rotation: "memory.source.rotate" moves a conversation
// from its current provider thread to another thread of the same provider
// and project. Each accepted move is a numbered transition of the
// conversation's chain in the sealed file "runtime-sources.enc"; the chain
// starts at the source that "sources.enc" binds to the conversation and is
// verified on every read. A move is accepted only when the conversation is
// complete and settled, its latest checkpoint written by this installation
// is the one the client names, and the network has no journaled action
// without a receipt (checked and written under the engine lock).
//
// Callers hold the server mutex; the rotation takes the engine lock, then
// the memory store's lock inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "security/broker/conversation_source.h"
#include "security/memory/store.h"

namespace security {

inline constexpr size_t kMaxRuntimeTransitions = 256;
inline constexpr uint64_t kMaxRotationEpoch = 256;  // "expected_epoch" stays below

// One accepted move.
struct sourceTransition {
  SourceRotation request;
  uint64_t epoch = 0;
  std::string parentMessage;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("request", &sourceTransition::request), field("epoch", &sourceTransition::epoch),
                      field("parent_message", &sourceTransition::parentMessage, json::omitEmpty)};
  }
};

// The content of "runtime-sources.enc": the transitions in the order they
// were accepted.
struct runtimeSourceBook {
  int64_t version = 0;
  std::string agent;
  std::string device;
  std::string owner;
  List<sourceTransition> entries;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &runtimeSourceBook::version), field("agent", &runtimeSourceBook::agent),
                      field("device", &runtimeSourceBook::device), field("owner", &runtimeSourceBook::owner),
                      field("entries", &runtimeSourceBook::entries)};
  }
};

// Version 1, identifiers for request id, conversation and checkpoint, an
// expected epoch below 256, valid sources, and a "next" of the same provider
// and project as "previous" on another thread.
bool validRotation(const std::optional<SourceRotation>& rotation);

// The verified book of the network of `config`, with `roots` its source
// book; the empty book when no file exists. Refusals
// "runtime_source_recovery_required", "runtime_source_unavailable",
// "runtime_source_corrupt" and "runtime_source_conflict"; those of the
// memory directory and the state cipher pass.
runtimeSourceBook loadRuntimeSources(const Server& s, const memoryConfig& config, const sourceBook& roots);

// The checks of a loaded book against the expected identities (version 1,
// agent, device, owner), "entries" present with at most 256, and the chain
// rules over the entries in order.
void verifyRuntimeSources(const runtimeSourceBook& book, const runtimeSourceBook& expected, const sourceBook& roots);

// Seals and writes the book. "runtime_source_quota" (nothing written) when
// the sealed file would exceed 262144 bytes or the JSON would not read
// back under the strict reader's limits (262144 bytes, 4096 values).
void writeRuntimeSources(const Server& s, const memoryConfig& config, const runtimeSourceBook& book);

// Where a source stands in the chains.
struct RuntimeSourceLookup {
  bool found = false;
  std::string conversation;
  uint64_t epoch = 0;    // of the conversation's latest transition, 0 for none
  bool current = false;  // the source is the conversation's current thread
};

// The lookup over a loaded book: the conversation a source belongs to
// through the source book or a transition's target. Refuses
// "runtime_source_conflict" for a source that shares its id with a bound or
// moved source of another project.
RuntimeSourceLookup lookupRuntimeSource(const runtimeSourceBook& book, const sourceBook& roots,
                                        const ConversationSource& source);
// The "parent_message" of the first transition whose target is the source
// (all three fields); "" when there is none.
std::string parentMessageOf(const runtimeSourceBook& book, const ConversationSource& source);

// The same, loading the book first.
RuntimeSourceLookup runtimeSourceLookup(const Server& s, const memoryConfig& config, const sourceBook& roots,
                                        const ConversationSource& source);
std::string runtimeParentMessage(const Server& s, const memoryConfig& config, const sourceBook& roots,
                                 const ConversationSource& source);

// "memory.source.rotate": the request may carry only "op", "network" and
// "rotation". Replies {"network", "device", "conversation", "epoch",
// "request", "context_only": true, "execution_authorized": false}; a replay
// of an accepted request answers the stored transition and writes nothing.
Reply sourceRotation(Server& s, const Wire& w, const memoryConfig& config, MemoryStore& store);

}  // namespace security
