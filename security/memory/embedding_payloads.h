// The embedding record that semantic memory stores in the memory log, and
// its pure validity rule. The memory payload check calls the rule for every
// "memory_embedding" event, so a malformed vector never enters the log.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

#include "security/record.h"

namespace security {

namespace json {

// A 32-bit float, written in the shortest decimal form that reads back to
// the same value. Only finite values decode.
template <>
struct Codec<float> {
  static bool decode(const Value& v, float& out, Failure& f);
  static void encode(Writer& w, float x);
  static bool empty(float x) { return x == 0; }
};

}  // namespace json

// Most components of an embedding vector.
inline constexpr size_t kMaxEmbeddingComponents = 768;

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

// 1 to 768 finite components whose squares sum to 1 within 0.002.
bool normalizedVector(const std::vector<float>& v);

// Version 1, both hashes 64 lowercase hex digits and a normalized vector.
// A missing embedding is refused.
bool memoryEmbeddingOK(const MemoryEmbedding* e);

}  // namespace security
