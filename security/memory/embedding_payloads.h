// The embedding record that semantic memory stores in the memory log, its
// validity rule, the identity of a recall document (its document hash) and
// the event id of an embedding event. The memory payload check calls the
// rule for every "memory_embedding" event, so a malformed vector never
// enters the log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "security/json_float.h"
#include "security/memory/recall_hit.h"
#include "security/record.h"

namespace security {

// Most components of an embedding vector.
inline constexpr size_t kMaxEmbeddingComponents = 768;

// The prefix of an embedding event's id.
inline constexpr const char* kEmbeddingEventPrefix = "embedding-";

// The "embedding" part of a "memory_embedding" payload.
struct MemoryEmbedding {
  int64_t version = 0;
  std::string modelHash;
  std::string documentHash;
  List<float> vector;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &MemoryEmbedding::version), field("model_hash", &MemoryEmbedding::modelHash),
                      field("document_hash", &MemoryEmbedding::documentHash),
                      field("vector", &MemoryEmbedding::vector)};
  }
  bool operator==(const MemoryEmbedding&) const = default;
};

// 1 to 768 finite components whose squares, each widened to 64 bits and
// summed in order in 64 bits, sum to 1 within 0.002 (strictly).
bool normalizedVector(const std::vector<float>& v);

// Version 1, both hashes 64 lowercase hex digits and a normalized vector,
// tested in that order. A missing embedding is refused.
bool memoryEmbeddingOK(const MemoryEmbedding* e);

// The identity of a recall document: Hash of the document's JSON with
// "matched_terms" 0 and no "semantic_score". It covers the text, the note
// fields and the source events, so any change gives a new hash, and every
// installation derives the same hash for the same document.
std::string memoryDocumentHash(const MemoryRecallHit& hit);

// The event id of an author's embedding of a document with a model in a
// conversation: "embedding-" + Hash of the JSON list [author, conversation,
// model, document].
std::string embeddingEvent(const std::string& author, const std::string& conversation, const std::string& model,
                           const std::string& document);

// The dot product of two vectors of equal length: each pair of components
// widened to 64 bits, multiplied and summed in component order.
double embeddingDot(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace security
