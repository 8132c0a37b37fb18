// Hybrid recall over the cached lexical index: the documents of the index
// that hold a vector of the model are ranked by their cosine to the query
// vector, the documents that hold query words by their count of distinct
// query words, and the two rankings are fused by reciprocal rank.
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "security/encoding.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/semantic_recall.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {

double semanticScore(const std::vector<float>& held, const std::vector<float>& query) {
  double score = embeddingDot(held, query);
  if (score > 1) score = 1;
  if (score < -1) score = -1;
  return score;
}

std::vector<FusionEntry> fuseRankings(std::vector<FusionEntry> entries) {
  auto place = [&](auto include, auto before) {
    std::vector<size_t> order;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (include(entries[i])) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const FusionEntry& x = entries[a];
      const FusionEntry& y = entries[b];
      return before(x, y) || (!before(y, x) && x.number < y.number);
    });
    for (size_t r = 0; r < order.size(); ++r) entries[order[r]].fused += 1.0 / (kFusionOffset + double(r));
  };
  place([](const FusionEntry& e) { return e.semantic; },
        [](const FusionEntry& x, const FusionEntry& y) { return x.score > y.score; });
  place([](const FusionEntry& e) { return e.lexical >= 1; },
        [](const FusionEntry& x, const FusionEntry& y) { return x.lexical > y.lexical; });
  std::vector<FusionEntry> out;
  for (const FusionEntry& e : entries) {
    if (e.fused > 0) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const FusionEntry& x, const FusionEntry& y) {
    return x.fused != y.fused ? x.fused > y.fused : x.number < y.number;
  });
  return out;
}

MemoryRecallResult MemoryStore::RecallWithLocalEncoder(const MemoryRecallQuery& q, const std::string& model,
                                                       const std::shared_ptr<LocalEmbeddingEncoder>& encode,
                                                       const MemoryHeads& minimum) {
  if (!encode || !isHashID(model)) throw Rejected("embedding_encoder_unavailable");
  {
    std::lock_guard<std::mutex> g(mu_);
    semanticQueryReadyLocked(q, minimum);
  }
  const std::vector<std::string> texts{q.query};
  LocalEmbeddingBatch batch = encode->encode("query", texts);
  checkedEmbeddingBatch(batch, model, "query", texts);
  // The store may have changed meanwhile: the recall checks everything anew.
  return RecallSemantic(q, model, batch.vectors[0], minimum);
}

MemoryRecallResult MemoryStore::RecallSemantic(const MemoryRecallQuery& q, const std::string& model,
                                               const std::vector<float>& queryVector, const MemoryHeads& minimum) {
  std::lock_guard<std::mutex> g(mu_);
  if (!isHashID(model) || !normalizedVector(queryVector)) throw Rejected("embedding_query_invalid");
  MemoryRecallResult r;
  try {
    r = recallLocked(q, minimum);
  } catch (...) {
    if (!recallCacheBudget(Code(std::current_exception()))) throw;
    return recallSemanticStreamingLocked(q, model, queryVector);
  }
  const LexicalRecallIndex& index = *recall_;

  if (!index.documentNumbers) {
    std::unordered_map<std::string, uint32_t> numbers;
    numbers.reserve(index.documents.size());
    for (size_t i = 0; i < index.documents.size(); ++i) {
      numbers[memoryDocumentHash(index.documents[i])] = uint32_t(i);
    }
    index.documentNumbers = std::move(numbers);
  }
  const std::unordered_map<std::string, uint32_t>& numbers = *index.documentNumbers;
  std::set<std::string_view> conversations;
  for (const MemoryRecallHit& d : index.documents) conversations.insert(d.conversation);

  // The selected vector of each document and the key of its event.
  struct Held {
    std::shared_ptr<const OpenedMemory> event;
    std::string key;
  };
  std::vector<Held> held(index.documents.size());
  size_t indexed = 0;
  for (size_t position : embeddingPositions_) {
    std::shared_ptr<const OpenedMemory> e = openedLocked(position);
    const MemoryEmbedding& m = *e->payload.embedding;
    const MemoryHeader& h = e->header;
    if (m.modelHash != model || !conversations.count(h.conversation)) continue;
    auto number = numbers.find(m.documentHash);
    if (number == numbers.end() || index.documents[number->second].conversation != h.conversation) continue;
    if (m.vector.size() != queryVector.size()) throw Rejected("embedding_dimension_conflict");
    Held& slot = held[number->second];
    if (slot.event && !(embeddingDot(slot.event->payload.embedding->vector, m.vector) >= kReplicaAgreement)) {
      throw Rejected("embedding_replica_conflict");
    }
    std::string key = h.author + "|" + h.eventID;
    if (slot.event && slot.key < key) continue;
    if (!slot.event) ++indexed;
    slot = Held{std::move(e), std::move(key)};
  }
  if (indexed == 0) throw Rejected("embedding_index_unavailable");

  std::vector<FusionEntry> entries(index.documents.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].number = i;
    if (held[i].event) {
      entries[i].semantic = true;
      entries[i].score = semanticScore(held[i].event->payload.embedding->vector, queryVector);
    }
  }
  for (const auto& [number, count] : recallScores(index, recallTokens(q.query))) entries[number].lexical = count;
  std::vector<FusionEntry> order = fuseRankings(std::move(entries));

  r.indexKind = kHybridIndexKind;
  r.modelHash = model;
  r.indexedDocuments = int64_t(indexed);
  r.totalDocuments = int64_t(numbers.size());
  r.totalMatches = int64_t(order.size());
  fillRecallMatches(r, q, order.size(), [&](size_t i) {
    const FusionEntry& e = order[i];
    MemoryRecallHit hit = index.documents[e.number];
    hit.matchedTerms = e.lexical;
    if (e.semantic) hit.semanticScore = e.score;
    return hit;
  });
  return r;
}

}  // namespace security
