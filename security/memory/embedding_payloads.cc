/*
 * Judges embedding vectors and records, and derives the hashes that name documents and embedding
 * events. Components are stored as floats, but sums run in double.
 */
#include "security/memory/embedding_payloads.h"

#include <cmath>

#include "security/encoding.h"

namespace security {

bool normalizedVector(const std::vector<float>& v) {
  if (v.empty() || v.size() > kMaxEmbeddingComponents) return false;
  double sum = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return false;
    sum += double(x) * double(x);
  }
  return std::fabs(sum - 1.0) < 0.002;
}

bool memoryEmbeddingOK(const MemoryEmbedding* e) {
  return e != nullptr && e->version == 1 && isHashID(e->modelHash) && isHashID(e->documentHash) &&
         normalizedVector(e->vector);
}

std::string memoryDocumentHash(const MemoryRecallHit& hit) {
  if (hit.matchedTerms == 0 && !hit.semanticScore) return Hash(Canonical(hit));
  // Only these three fields are copied, so the match fields keep their defaults: a hit with 3
  // matched terms and a score of 0.25 hashes like the unmatched document.
  MemoryRecallHit stored;
  stored.conversation = hit.conversation;
  stored.note = hit.note;
  stored.sources = hit.sources;
  return Hash(Canonical(stored));
}

std::string embeddingEvent(const std::string& author, const std::string& conversation, const std::string& model,
                           const std::string& document) {
  // The JSON list keeps the parts apart, so "alpha", "chat-1" and "alph", "achat-1" give different
  // ids.
  return kEmbeddingEventPrefix + Hash(Canonical(List<std::string>({author, conversation, model, document})));
}

double embeddingDot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += double(a[i]) * double(b[i]);
  return sum;
}

}  // namespace security
