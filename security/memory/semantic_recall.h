// Recall by meaning: the semantic configuration a memory store may hold
// and the constants that the cached (hybrid_recall.cc) and the streaming
// (streaming_recall.cc) rankings share. Both rank the recall documents of a
// query's conversations by the cosine of their stored vectors to a query
// vector and by words, and fuse the two rankings by reciprocal rank.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "security/memory/embedding_encoder.h"
#include "security/memory/recall_hit.h"

namespace security {

inline constexpr const char* kHybridIndexKind = "hybrid-vector-v1";

// A document at zero-based place r of a ranking adds 1 / (61 + r).
inline constexpr double kFusionOffset = 61;
// Two embeddings of one document must agree this well (dot product).
inline constexpr double kReplicaAgreement = 0.9999;
// The most documents streaming recall walks.
inline constexpr size_t kMaxStreamingDocuments = 20000;

// A store's semantic configuration: the model its vectors belong to and
// the encoder of query texts. Set once, never changed.
struct localSemanticRecall {
  std::string model;
  std::shared_ptr<LocalEmbeddingEncoder> encode;
};

// One document's place in the two rankings, for the fusion: its number
// (walk position), whether it holds a vector and its clamped score, and its
// count of distinct query tokens.
struct FusionEntry {
  size_t number = 0;
  bool semantic = false;
  double score = 0;
  int64_t lexical = 0;
  double fused = 0;
};

// The clamped cosine of a held vector to the query vector.
double semanticScore(const std::vector<float>& held, const std::vector<float>& query);

// Fills each entry's fused score from the semantic ranking (score, higher
// first, then number) and the lexical ranking (count of at least 1, higher
// first, then number) and returns the entries with a fused score above 0,
// by fused score, higher first, then number.
std::vector<FusionEntry> fuseRankings(std::vector<FusionEntry> entries);

}  // namespace security
