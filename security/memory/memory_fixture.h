// Keys, authors and small payloads shared by the memory tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/event.h"

namespace security::testing {

// The header of an author's event of conversation "chat-1" at `sequence`
// after `previous`, under a binding and content key.
inline MemoryHeader eventHeader(const MemoryBinding& binding, std::string_view key, const std::string& author,
                                uint64_t sequence, const std::string& previous, const std::string& eventID) {
  MemoryHeader h;
  h.version = 1;
  h.kind = "memory-event";
  h.network = binding.network;
  h.agent = binding.agent;
  h.conversation = "chat-1";
  h.author = author;
  h.eventID = eventID;
  h.sequence = sequence;
  h.previous = previous;
  h.keyID = Hash(key);
  return h;
}

// A network's content key and two pinned authors with their signers.
struct MemoryKeys {
  std::string key = RandomBytes(32);
  MemoryBinding binding{"net-1", "agent-1"};
  SecretBytes alphaKey = GenerateEd25519Key();
  SecretBytes betaKey = GenerateEd25519Key();
  Ed25519Signer alpha{alphaKey.view()};
  Ed25519Signer beta{betaKey.view()};
  std::map<std::string, std::string> pins{{"alpha", Encode(alpha.publicKey())}, {"beta", Encode(beta.publicKey())}};

  // The header of an author's event at `sequence` after `previous`.
  MemoryHeader header(const std::string& author, uint64_t sequence, const std::string& previous,
                      const std::string& eventID = "e1") const {
    return eventHeader(binding, key, author, sequence, previous, eventID);
  }
};

inline const std::string kZeros(64, '0');

inline MemoryPayload messagePayload(const std::string& text, const std::string& role = "user") {
  MemoryPayload p;
  p.kind = "message";
  p.role = role;
  p.text = text;
  return p;
}

// A valid embedding payload: a unit vector along the first axis.
inline MemoryPayload embeddingPayload() {
  MemoryPayload p;
  p.kind = "memory_embedding";
  MemoryEmbedding e;
  e.version = 1;
  e.modelHash = std::string(64, 'a');
  e.documentHash = std::string(64, 'b');
  e.vector = List<float>(std::vector<float>{1.0f, 0.0f});
  p.embedding = e;
  return p;
}

}  // namespace security::testing
