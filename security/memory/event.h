// Memory events: one record of a network's memory, written by one author (a
// device of the network), encrypted under the network's 32-byte content key
// and signed with the author's Ed25519 key.
//
// An event is a Signed envelope whose body is the JSON of a MemoryPacket: the
// clear header, the nonce and the AES-256-GCM ciphertext of the payload JSON,
// sealed with the header's canonical JSON as additional data. Each event
// names the digest of its author's previous event, so an author's events form
// a hash chain. Events are made only by SealMemory and read only through
// OpenMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/crypto.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/task_payloads.h"
#include "security/memory/transcript.h"
#include "security/protected.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

// The previous hash of an author's first event.
inline const std::string kZeroHash(64, '0');

// Largest decoded packet, payload JSON and ciphertext (payload and tag).
inline constexpr size_t kMaxMemoryPacket = 65536;
inline constexpr size_t kMaxMemoryPayload = 16000;
inline constexpr size_t kMaxMemoryCiphertext = kMaxMemoryPayload + AEAD::kTagBytes;

// The network and agent that every event of one store carries (memory only).
struct MemoryBinding {
  std::string network;
  std::string agent;
};

// The clear header; its canonical JSON is the additional data of the
// payload encryption.
struct MemoryHeader {
  int64_t version = 0;
  std::string kind;
  std::string network;
  std::string agent;
  std::string conversation;
  std::string author;
  std::string eventID;
  uint64_t sequence = 0;
  std::string previous;
  std::string keyID;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &MemoryHeader::version),
                      field("kind", &MemoryHeader::kind),
                      field("network", &MemoryHeader::network),
                      field("agent", &MemoryHeader::agent),
                      field("conversation", &MemoryHeader::conversation),
                      field("author", &MemoryHeader::author),
                      field("event_id", &MemoryHeader::eventID),
                      field("sequence", &MemoryHeader::sequence),
                      field("previous", &MemoryHeader::previous),
                      field("key_id", &MemoryHeader::keyID)};
  }
  bool operator==(const MemoryHeader&) const = default;
};

// The JSON object the author signs.
struct MemoryPacket {
  MemoryHeader header;
  std::string nonce;
  std::string ciphertext;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("header", &MemoryPacket::header), field("nonce", &MemoryPacket::nonce),
                      field("ciphertext", &MemoryPacket::ciphertext)};
  }
};

// The encrypted body: at most one record part, named by the kind, and the
// scalar fields of the scalar kinds. Every key but "kind" is left out when
// empty.
struct MemoryPayload {
  std::optional<MemoryEmbedding> embedding;
  std::optional<NativeTaskAdmission> nativeAdmission;
  std::optional<EffectFragment> effectFragment;
  std::optional<EffectCommit> effectCommit;
  std::optional<InvocationFragment> invocation;
  std::optional<TaskRun> taskRun;
  std::optional<ConversationEvent> transcript;
  std::string kind;
  std::string role;
  std::string text;
  std::string taskID;
  std::string actionID;
  std::string status;
  uint64_t step = 0;
  std::string receiptHash;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("embedding", &MemoryPayload::embedding, omitEmpty),
                      field("native_admission", &MemoryPayload::nativeAdmission, omitEmpty),
                      field("effect_fragment", &MemoryPayload::effectFragment, omitEmpty),
                      field("effect_commit", &MemoryPayload::effectCommit, omitEmpty),
                      field("invocation", &MemoryPayload::invocation, omitEmpty),
                      field("task_run", &MemoryPayload::taskRun, omitEmpty),
                      field("transcript", &MemoryPayload::transcript, omitEmpty),
                      field("kind", &MemoryPayload::kind),
                      field("role", &MemoryPayload::role, omitEmpty),
                      field("text", &MemoryPayload::text, omitEmpty),
                      field("task_id", &MemoryPayload::taskID, omitEmpty),
                      field("action_id", &MemoryPayload::actionID, omitEmpty),
                      field("status", &MemoryPayload::status, omitEmpty),
                      field("step", &MemoryPayload::step, omitEmpty),
                      field("receipt_hash", &MemoryPayload::receiptHash, omitEmpty)};
  }
  bool operator==(const MemoryPayload&) const = default;
};

// The header rules: version 1, kind "memory-event", identifiers, a sequence
// from 1 to 2^53-1, hex hashes, and the zero "previous" exactly at sequence 1.
bool memoryHeaderOK(const MemoryHeader& h);

// The payload rules: at most 16000 bytes of canonical JSON, a step below
// 2^53, exactly the part and fields the kind allows, and the kind's check.
bool memoryPayloadOK(const MemoryPayload& p);

// The kind of every payload the log can carry, in the order the payload
// check judges them.
std::vector<std::string_view> memoryPayloadKinds();

// Seals and signs one event. Throws Rejected "invalid_memory_event" for an
// invalid header or payload, a key id that is not Hash(key) or no signer,
// before the key or the random source is touched; then the codes of gcm and
// SignWith.
Signed SealMemory(const MemoryHeader& h, const MemoryPayload& p, std::string_view key, const Signer* signer);

// An event as SealMemory makes it, with the packet it signed, whose
// canonical JSON `packetJSON` is the signed body.
struct SealedMemory {
  Signed event;
  MemoryPacket packet;
  std::string packetJSON;
};

// SealMemory, keeping the parts the event was made from.
SealedMemory SealMemoryParts(const MemoryHeader& h, const MemoryPayload& p, std::string_view key,
                             const Signer* signer);

// An event that verified and decrypted.
struct OpenedMemory {
  MemoryHeader header;
  MemoryPayload payload;
};

// Verifies and decrypts one event for a binding, pinned authors (author ->
// base64 Ed25519 public key) and a content key. Throws the Rejected code of
// the first failing check: "invalid_memory_packet",
// "memory_binding_mismatch", "untrusted_memory_author", the signature codes
// ("invalid_encoding", "oversize", "bad_signature"), the cipher's code,
// "invalid_memory_ciphertext", "memory_authentication_failed". Keeps no
// state; safe from any thread.
OpenedMemory OpenMemory(const Signed& p, const MemoryBinding& b, const std::map<std::string, std::string>& pins,
                        std::string_view key);

// OpenMemory with the binding, pins and key fixed and the cipher and key id
// prepared once, for opening many events. Each object serves one thread at
// a time; the referenced pins must outlive it.
class MemoryOpener {
 public:
  // Throws the cipher's code for a key that is not 32 bytes.
  MemoryOpener(const MemoryBinding& b, const std::map<std::string, std::string>& pins, std::string_view key);
  OpenedMemory open(const Signed& p) const;
  // The opened form of `sealed.event`: exactly open(sealed.event), every
  // check in its order, but for the strict reading of the signed packet,
  // which is left out where the body's bytes are the canonical JSON of the
  // very packet sealed and the record layer proves that reading them gives
  // it back. Where that is not proven the body is read as open reads it.
  OpenedMemory openSealed(const SealedMemory& sealed) const;

 private:
  OpenedMemory openWith(const Signed& p, const SealedMemory* sealed) const;

  MemoryBinding binding_;
  const std::map<std::string, std::string>& pins_;
  std::string keyID_;
  std::optional<AEAD> aead_;
  std::exception_ptr keyError_;  // why the cipher could not be made
};

}  // namespace security
