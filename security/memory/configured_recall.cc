// Configured recall: a store answers by meaning only once it holds a
// semantic configuration (the model of its vectors and the encoder of query
// texts) and the query's conversations hold vectors of that model;
// otherwise, and when no current document holds a vector, it answers by
// words. Also the readiness, presence and currency tests that native task
// admission runs around its own semantic selection.
#include <algorithm>
#include <mutex>

#include "security/encoding.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/semantic_recall.h"
#include "security/memory/store.h"
#include "security/memory/streaming_recall.h"
#include "security/rejected.h"

namespace security {

void MemoryStore::SetLocalSemanticRecall(const std::string& model, std::shared_ptr<LocalEmbeddingEncoder> encode) {
  std::lock_guard<std::mutex> admission(admissionMu_);
  std::lock_guard<std::mutex> g(mu_);
  if (!availableLocked() || semantic_ || !isHashID(model) || !encode) throw Rejected("semantic_setup_denied");
  semantic_ = std::make_shared<const localSemanticRecall>(localSemanticRecall{model, std::move(encode)});
}

bool MemoryStore::lexicalRecallFitsLocked(const MemoryRecallQuery& q, const MemoryHeads& minimum,
                                          StreamingRecallWalk& walk) {
  recallWalk_ = &walk;
  struct Reset {
    StreamingRecallWalk*& walk;
    ~Reset() { walk = nullptr; }
  } reset{recallWalk_};
  try {
    recallLocked(q, minimum);
    return true;
  } catch (...) {
    if (!recallCacheBudget(Code(std::current_exception()))) throw;
    return false;
  }
}

std::shared_ptr<StreamingRecallWalk> MemoryStore::recallReadyLocked(const MemoryRecallQuery& q,
                                                                    const MemoryHeads& minimum, bool rank) {
  auto walk = std::make_shared<StreamingRecallWalk>(q.query, true);
  if (lexicalRecallFitsLocked(q, minimum, *walk)) return nullptr;
  // Too large for the cached index: every document must still be readable.
  // The walk that told the index budget at these heads, if this recall's,
  // read every document.
  if (walk->scope) {
    if (!walk->readRefusal.empty()) throw Rejected(walk->readRefusal);
    return rank ? walk : nullptr;
  }
  // A walk that streaming recall kept at these heads and that read every
  // document of the scope without a refusal says so already.
  const std::vector<std::string> scope = recallScope(q.conversations);
  std::string heads = recallHeadsHash(heads_);
  std::string scopeHash = recallScopeHash(scope);
  if (streaming_ && streaming_->refusal.empty() && streaming_->heads == heads && streaming_->scope == scopeHash) {
    return nullptr;
  }
  const StreamingBound bound{*this};
  if (!rank) {
    // An account note read by an earlier walk is readable still: its event
    // never changes.
    std::vector<std::string> conversations(q.conversations.begin(), q.conversations.end());
    walkStreamingDocumentsLocked(conversations, {});
    return nullptr;
  }
  // The recall ranks over this walk once the query is encoded.
  walk->scope = walkStreamingScopeLocked(scope, std::move(heads), std::move(scopeHash), walk->termsOf(), walk.get());
  if (!walk->scope->partial) streaming_ = walk->scope;
  if (!walk->readRefusal.empty()) throw Rejected(walk->readRefusal);
  return walk;
}

void MemoryStore::semanticQueryReadyLocked(const MemoryRecallQuery& q, const MemoryHeads& minimum) {
  recallReadyLocked(q, minimum, false);
}

bool MemoryStore::semanticIndexPresentLocked(const std::vector<std::string>& conversations,
                                             const std::string& model) const {
  for (size_t position : embeddingPositions_) {
    std::shared_ptr<const OpenedMemory> e = openedLocked(position);
    if (e->payload.embedding->modelHash == model &&
        std::find(conversations.begin(), conversations.end(), e->header.conversation) != conversations.end()) {
      return true;
    }
  }
  return false;
}

void MemoryStore::semanticSelectionCurrentLocked(const MemoryRecallResult* result) const {
  if (result && result->headsHash != recallHeadsHash(heads_)) throw Rejected("semantic_context_changed");
}

namespace {

// Encodes the query with no store lock held, then ranks over the walk of
// the readiness check while the store stays as it was walked; otherwise
// checks everything anew, as RecallWithLocalEncoder does.
MemoryRecallResult rankOverWalk(MemoryStore& store, const MemoryRecallQuery& q, const localSemanticRecall& semantic,
                                const StreamingRecallWalk& walk, const MemoryHeads& minimum) {
  const std::vector<std::string> texts{q.query};
  LocalEmbeddingBatch batch = semantic.encode->encode("query", texts);
  checkedEmbeddingBatch(batch, semantic.model, "query", texts);
  const std::vector<float>& vector = batch.vectors[0];
  {
    std::lock_guard<std::mutex> g(store.mutex());
    if (!normalizedVector(vector)) throw Rejected("embedding_query_invalid");
    // An event added meanwhile may make this recall walk again: then once
    // more, with the walk that tells the index budget as its own.
    StreamingRecallWalk again(q.query);
    if (!store.lexicalRecallFitsLocked(q, minimum, again)) {
      return store.recallSemanticStreamingLocked(q, semantic.model, vector, again.scope ? &again : &walk);
    }
  }
  // The scope fits the lexical index since an event added meanwhile.
  return store.RecallSemantic(q, semantic.model, vector, minimum);
}

}  // namespace

MemoryRecallResult MemoryStore::RecallConfigured(const MemoryRecallQuery& q, const MemoryHeads& minimum) {
  std::shared_ptr<const localSemanticRecall> semantic;
  std::shared_ptr<const StreamingRecallWalk> walk;
  bool present = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    semantic = semantic_;
    if (semantic && availableLocked()) {
      present = semanticIndexPresentLocked(std::vector<std::string>(q.conversations.begin(), q.conversations.end()),
                                           semantic->model);
    }
    // A scope beyond the lexical index that will be ranked by meaning is
    // walked once, here, for the check and the ranking.
    walk = recallReadyLocked(q, minimum, semantic && present);
  }
  if (semantic && present) {
    try {
      if (walk) return rankOverWalk(*this, q, *semantic, *walk, minimum);
      return RecallWithLocalEncoder(q, semantic->model, semantic->encode, minimum);
    } catch (...) {
      if (Code(std::current_exception()) != "embedding_index_unavailable") throw;
    }
  }
  walk.reset();
  return Recall(q, minimum);
}

}  // namespace security
