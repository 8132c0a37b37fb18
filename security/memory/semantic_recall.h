// Recall by meaning: the semantic configuration a memory store may hold
// and the constants that the cached (hybrid_recall.cc) and the streaming
// (streaming_recall.cc) rankings share. Both rank the recall documents of a
// query's conversations by the cosine of their stored vectors to a query
// vector and by words, and fuse the two rankings by reciprocal rank.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "security/memory/embedding_encoder.h"
#include "security/memory/event.h"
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

// The clamped cosines of many held vectors, each of the query vector's
// length, to the query vector: out[i] equals semanticScore(*held[i], query)
// exactly. Eight sums run side by side, each still adding its products in
// component order.
std::vector<double> semanticScores(const std::vector<const std::vector<float>*>& held,
                                   const std::vector<float>& query);

// The vectors that hybrid recall selected for the documents of one cached
// lexical index under one model and one vector length: a pure function of
// the log and the index, so it is kept with the index (which is dropped
// with every added event) and reused by each query of that model.
struct StreamingSelection;

struct HybridSelection {
  std::string model;
  size_t dimensions = 0;
  // The refusal the selection ends with ("embedding_dimension_conflict",
  // "embedding_replica_conflict", "embedding_index_unavailable"), or "".
  std::string refusal;
  // The documents holding a vector, by ascending number, with their events
  // (which keep the vectors alive).
  std::vector<uint32_t> numbers;
  std::vector<std::shared_ptr<const OpenedMemory>> events;
  std::vector<const std::vector<float>*> vectors;
};

// Fills each entry's fused score from the semantic ranking (score, higher
// first, then number) and the lexical ranking (count of at least 1, higher
// first, then number) and returns the entries with a fused score above 0,
// by fused score, higher first, then number.
std::vector<FusionEntry> fuseRankings(std::vector<FusionEntry> entries);

// The vector streaming recall chose for one document under one model and
// one vector length among a count of embedding events: the event (null for
// none) or the refusal its replicas end with. The choice depends only on
// the document's hash and conversation and on the embedding events, which
// are only ever added, so it holds while their count stays. The model's
// text is shared by every choice made under it.
struct StreamingChoice {
  size_t embeddings = SIZE_MAX;
  std::shared_ptr<const std::string> model;
  size_t dimensions = 0;
  std::string refusal;
  std::shared_ptr<const OpenedMemory> event;
};

// One document as streaming recall walks it, without its text: its
// document hash (lowercase hex), its conversation, where it is read again
// (an account note's log position, or the document's place among the other
// documents of its conversation), the lengths of its text and of its
// compact JSON (no matched terms, no score), the numbers of its distinct
// tokens (given by the store) and the vector last chosen for it (under the
// store lock). The chosen matches are read again from the log.
//
// A document read once what the store keeps is full does not list its
// tokens ("counted"): it holds instead the number of the walking query's
// tokens found in its text, and it lives only as long as that recall.
struct StreamingDocument {
  std::array<char, 64> hash{};
  // Views a constant or a conversation of the scope that walked it.
  std::string_view conversation;
  bool note = false;
  bool counted = false;
  size_t place = 0;
  size_t textBytes = 0;
  size_t bytes = 0;
  size_t lexical = 0;
  std::vector<uint32_t> tokens;
  mutable StreamingChoice choice;

  std::string_view hashText() const { return {hash.data(), hash.size()}; }
};

// The documents of one scope as streaming recall walks them, at one set of
// heads, kept by the store until the next added event (and while what the
// store keeps of streaming walks stays within its bound) so that each query
// ranks them without walking the log again. The walk stops at the first
// refusal (its code is kept) or after kMaxStreamingDocuments + 1 documents.
// A scope of more than the store may keep is "partial": some of its
// documents may be counted, and it answers only the query that walked it.
// A query counts its tokens among each listed document's token numbers.
struct StreamingScope {
  std::string heads;
  std::string scope;
  bool partial = false;
  // The scope's conversations, which the documents' views name.
  std::vector<std::string> conversations;
  // The documents in walk order.
  std::vector<std::shared_ptr<const StreamingDocument>> documents;
  // The refusal that ended the walk after the last document kept, or "".
  std::string refusal;
  // The vectors last selected over these documents, under the store lock.
  mutable std::shared_ptr<const StreamingSelection> selection;
};

// The vector of each document of a streaming scope under one model and one
// vector length (null for none), or the refusal the selection ends with.
struct StreamingSelection {
  std::shared_ptr<const std::string> model;
  size_t dimensions = 0;
  std::string refusal;
  std::vector<std::shared_ptr<const OpenedMemory>> events;
  size_t indexed = 0;
};

}  // namespace security
