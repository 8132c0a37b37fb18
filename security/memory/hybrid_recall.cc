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

namespace {

// One document's place key in a ranking: its key (higher first), then its
// number (lower first); `at` is its index among the entries.
struct Placed {
  double key;
  size_t number;
  size_t at;
};

bool placedBefore(const Placed& x, const Placed& y) {
  return x.key != y.key ? x.key > y.key : x.number < y.number;
}

}  // namespace

std::vector<FusionEntry> fuseRankings(std::vector<FusionEntry> entries) {
  std::vector<Placed> semantic;
  std::vector<Placed> lexical;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].semantic) semantic.push_back(Placed{entries[i].score, entries[i].number, i});
    if (entries[i].lexical >= 1) lexical.push_back(Placed{double(entries[i].lexical), entries[i].number, i});
  }
  std::sort(semantic.begin(), semantic.end(), placedBefore);
  std::sort(lexical.begin(), lexical.end(), placedBefore);
  for (size_t r = 0; r < semantic.size(); ++r) entries[semantic[r].at].fused += 1.0 / (kFusionOffset + double(r));
  for (size_t r = 0; r < lexical.size(); ++r) entries[lexical[r].at].fused += 1.0 / (kFusionOffset + double(r));

  // A document in one ranking only has the fused score of its place there,
  // which falls with every place: those of each ranking come in ranking
  // order already. Only the documents of both rankings need sorting; then
  // the three runs merge into the order by fused score, then number.
  auto fusedKey = [&](size_t at) { return Placed{entries[at].fused, entries[at].number, at}; };
  std::vector<Placed> onlySemantic;
  std::vector<Placed> onlyLexical;
  std::vector<Placed> both;
  for (const Placed& p : semantic) {
    if (entries[p.at].fused <= 0) continue;
    (entries[p.at].lexical >= 1 ? both : onlySemantic).push_back(fusedKey(p.at));
  }
  for (const Placed& p : lexical) {
    if (!entries[p.at].semantic && entries[p.at].fused > 0) onlyLexical.push_back(fusedKey(p.at));
  }
  std::sort(both.begin(), both.end(), placedBefore);
  std::vector<Placed> merged(onlySemantic.size() + onlyLexical.size());
  std::merge(onlySemantic.begin(), onlySemantic.end(), onlyLexical.begin(), onlyLexical.end(), merged.begin(),
             placedBefore);
  std::vector<Placed> order(merged.size() + both.size());
  std::merge(merged.begin(), merged.end(), both.begin(), both.end(), order.begin(), placedBefore);
  std::vector<FusionEntry> out;
  out.reserve(order.size());
  for (const Placed& p : order) out.push_back(entries[p.at]);
  return out;
}

std::vector<double> semanticScores(const std::vector<const std::vector<float>*>& held,
                                   const std::vector<float>& query) {
  constexpr size_t kLanes = 8;
  const size_t length = query.size();
  const std::vector<double> q(query.begin(), query.end());
  std::vector<double> out(held.size());
  size_t d = 0;
  for (; d + kLanes <= held.size(); d += kLanes) {
    const float* v[kLanes];
    for (size_t l = 0; l < kLanes; ++l) v[l] = held[d + l]->data();
    double sum[kLanes] = {};
    for (size_t i = 0; i < length; ++i) {
      const double x = q[i];
      for (size_t l = 0; l < kLanes; ++l) sum[l] += double(v[l][i]) * x;
    }
    for (size_t l = 0; l < kLanes; ++l) out[d + l] = std::clamp(sum[l], -1.0, 1.0);
  }
  for (; d < held.size(); ++d) out[d] = semanticScore(*held[d], query);
  return out;
}

// Step 4 of hybrid recall: the vector of each document of the index is the
// one of the counted event with the smallest "author|event id" key, and
// every later replica must agree with the vector held when it is met.
std::shared_ptr<const HybridSelection> MemoryStore::selectHybridVectorsLocked(const LexicalRecallIndex& index,
                                                                              const std::string& model,
                                                                              size_t dimensions) const {
  auto out = std::make_shared<HybridSelection>();
  out->model = model;
  out->dimensions = dimensions;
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

  struct Held {
    std::shared_ptr<const OpenedMemory> event;
    std::string key;
  };
  std::vector<Held> held(index.documents.size());
  for (size_t position : embeddingPositions_) {
    std::shared_ptr<const OpenedMemory> e = openedLocked(position);
    const MemoryEmbedding& m = *e->payload.embedding;
    const MemoryHeader& h = e->header;
    if (m.modelHash != model || !conversations.count(h.conversation)) continue;
    auto number = numbers.find(m.documentHash);
    if (number == numbers.end() || index.documents[number->second].conversation != h.conversation) continue;
    if (m.vector.size() != dimensions) {
      out->refusal = "embedding_dimension_conflict";
      return out;
    }
    Held& slot = held[number->second];
    if (slot.event && !(embeddingDot(slot.event->payload.embedding->vector, m.vector) >= kReplicaAgreement)) {
      out->refusal = "embedding_replica_conflict";
      return out;
    }
    std::string key = h.author + "|" + h.eventID;
    if (slot.event && slot.key < key) continue;
    slot = Held{std::move(e), std::move(key)};
  }
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].event) continue;
    out->numbers.push_back(uint32_t(i));
    out->vectors.push_back(&held[i].event->payload.embedding->vector);
    out->events.push_back(std::move(held[i].event));
  }
  if (out->numbers.empty()) out->refusal = "embedding_index_unavailable";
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
  if (!index.hybrid || index.hybrid->model != model || index.hybrid->dimensions != queryVector.size()) {
    index.hybrid.reset();
    index.hybrid = selectHybridVectorsLocked(index, model, queryVector.size());
  }
  const HybridSelection& selection = *index.hybrid;
  if (!selection.refusal.empty()) throw Rejected(selection.refusal);

  std::vector<FusionEntry> entries(index.documents.size());
  for (size_t i = 0; i < entries.size(); ++i) entries[i].number = i;
  std::vector<double> scores = semanticScores(selection.vectors, queryVector);
  for (size_t i = 0; i < selection.numbers.size(); ++i) {
    FusionEntry& e = entries[selection.numbers[i]];
    e.semantic = true;
    e.score = scores[i];
  }
  for (const auto& [number, count] : recallScores(index, recallTokens(q.query))) entries[number].lexical = count;
  std::vector<FusionEntry> order = fuseRankings(std::move(entries));

  r.indexKind = kHybridIndexKind;
  r.modelHash = model;
  r.indexedDocuments = int64_t(selection.numbers.size());
  r.totalDocuments = int64_t(index.documentNumbers->size());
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
