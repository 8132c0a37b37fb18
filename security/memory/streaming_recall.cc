// Streaming hybrid recall, for scopes beyond the cached index's budgets:
// the documents are walked one at a time keeping only a small rank entry
// each and the scope's vectors, ranked and fused as in the cached recall,
// the matches chosen within the budget by adding measured sizes, and the
// documents walked once more to materialise only the chosen ones.
//
// It differs from the cached recall on purpose: each replica of a document
// is compared with the previous replica in log order; identical documents
// each get the vector and each count; the budget is applied by arithmetic.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "security/encoding.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/semantic_recall.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {

namespace {

// One embedding event of the scope.
struct StoredVector {
  std::string conversation;
  std::string key;  // author "|" event id
  std::shared_ptr<const OpenedMemory> event;
  const std::vector<float>& vector() const { return event->payload.embedding->vector; }
};

// One walked document.
struct Rank {
  std::string hash;
  int64_t lexical = 0;
  size_t bytes = 0;
  double score = 0;
  bool semantic = false;
};

}  // namespace

MemoryRecallResult MemoryStore::recallSemanticStreamingLocked(const MemoryRecallQuery& q, const std::string& model,
                                                              const std::vector<float>& queryVector) {
  std::vector<std::string> scope = recallScope(q.conversations);

  std::unordered_map<std::string, std::vector<StoredVector>> stored;
  for (size_t position : embeddingPositions_) {
    std::shared_ptr<const OpenedMemory> e = openedLocked(position);
    const MemoryEmbedding& m = *e->payload.embedding;
    const MemoryHeader& h = e->header;
    if (m.modelHash != model || !std::binary_search(scope.begin(), scope.end(), h.conversation)) continue;
    stored[m.documentHash].push_back(StoredVector{h.conversation, h.author + "|" + h.eventID, std::move(e)});
  }

  std::vector<std::string> queryTokens = recallTokens(q.query);
  std::unordered_set<std::string> wanted(queryTokens.begin(), queryTokens.end());
  std::vector<Rank> ranks;
  size_t indexed = 0;
  visitRecallSourcesLocked(scope, [&](MemoryRecallHit&& doc) {
    if (ranks.size() >= kMaxStreamingDocuments) throw Rejected("embedding_source_budget");
    Rank rank;
    rank.hash = memoryDocumentHash(doc);
    const StoredVector* selected = nullptr;
    const StoredVector* previous = nullptr;
    if (auto at = stored.find(rank.hash); at != stored.end()) {
      for (const StoredVector& s : at->second) {
        if (s.conversation != doc.conversation) continue;
        if (s.vector().size() != queryVector.size()) throw Rejected("embedding_dimension_conflict");
        if (previous && !(embeddingDot(previous->vector(), s.vector()) >= kReplicaAgreement)) {
          throw Rejected("embedding_replica_conflict");
        }
        previous = &s;
        if (!selected || s.key < selected->key) selected = &s;
      }
    }
    if (selected) {
      ++indexed;
      rank.semantic = true;
      rank.score = semanticScore(selected->vector(), queryVector);
      doc.semanticScore = rank.score;
    }
    for (const std::string& token : recallTokens(doc.note.text)) rank.lexical += int64_t(wanted.count(token));
    doc.matchedTerms = rank.lexical;
    rank.bytes = Canonical(doc).size();
    ranks.push_back(std::move(rank));
  });
  if (indexed == 0) throw Rejected("embedding_index_unavailable");

  std::vector<FusionEntry> entries(ranks.size());
  for (size_t i = 0; i < ranks.size(); ++i) {
    entries[i].number = i;
    entries[i].semantic = ranks[i].semantic;
    entries[i].score = ranks[i].score;
    entries[i].lexical = ranks[i].lexical;
  }
  std::vector<FusionEntry> order = fuseRankings(std::move(entries));

  MemoryRecallResult r = emptyRecallResultLocked(q, scope, kHybridIndexKind);
  r.modelHash = model;
  r.indexedDocuments = int64_t(indexed);
  r.totalDocuments = int64_t(ranks.size());
  r.totalMatches = int64_t(order.size());
  r.omitted = r.totalMatches;
  size_t running = Canonical(r).size();

  // Chosen places in answer order, and the places waiting under each hash.
  std::vector<const FusionEntry*> chosen;
  std::map<std::string, std::vector<size_t>> waiting;
  for (const FusionEntry& e : order) {
    if (int64_t(chosen.size()) >= q.limit) break;
    size_t candidate = running + ranks[e.number].bytes + (chosen.empty() ? 0 : 1);
    if (int64_t(candidate) > q.budgetBytes - kRecallBudgetSlack) continue;
    waiting[ranks[e.number].hash].push_back(chosen.size());
    chosen.push_back(&e);
    running = candidate;
  }

  std::vector<std::optional<MemoryRecallHit>> matches(chosen.size());
  if (!chosen.empty()) {
    visitRecallSourcesLocked(scope, [&](MemoryRecallHit&& doc) {
      auto at = waiting.find(memoryDocumentHash(doc));
      if (at == waiting.end() || at->second.empty()) return;
      size_t place = at->second.front();
      at->second.erase(at->second.begin());
      const Rank& rank = ranks[chosen[place]->number];
      doc.matchedTerms = rank.lexical;
      if (rank.semantic) doc.semanticScore = rank.score;
      matches[place] = std::move(doc);
    });
  }
  for (std::optional<MemoryRecallHit>& m : matches) {
    if (!m) throw Rejected("embedding_source_missing");
    r.matches.push_back(std::move(*m));
  }
  r.omitted = r.totalMatches - int64_t(r.matches.size());
  if (int64_t(Canonical(r).size()) > q.budgetBytes) throw Rejected("recall_response_budget");
  return r;
}

}  // namespace security
