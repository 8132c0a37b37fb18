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
#include "security/rejected.h"

namespace security {

void MemoryStore::SetLocalSemanticRecall(const std::string& model, std::shared_ptr<LocalEmbeddingEncoder> encode) {
  std::lock_guard<std::mutex> admission(admissionMu_);
  std::lock_guard<std::mutex> g(mu_);
  if (!availableLocked() || semantic_ || !isHashID(model) || !encode) throw Rejected("semantic_setup_denied");
  semantic_ = std::make_shared<const localSemanticRecall>(localSemanticRecall{model, std::move(encode)});
}

void MemoryStore::semanticQueryReadyLocked(const MemoryRecallQuery& q, const MemoryHeads& minimum) {
  try {
    recallLocked(q, minimum);
  } catch (...) {
    if (!recallCacheBudget(Code(std::current_exception()))) throw;
    // Too large for the cached index: every document must still be readable.
    // A walk that streaming recall kept at these heads and that read every
    // document of the scope without a refusal says so already.
    const std::vector<std::string> scope = recallScope(q.conversations);
    if (streaming_ && streaming_->refusal.empty() && streaming_->heads == recallHeadsHash(heads_) &&
        streaming_->scope == recallScopeHash(scope)) {
      return;
    }
    // An account note read by an earlier walk is readable still: its event
    // never changes.
    std::vector<std::string> conversations(q.conversations.begin(), q.conversations.end());
    const StreamingBound bound{*this};
    walkStreamingDocumentsLocked(conversations, {});
  }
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

MemoryRecallResult MemoryStore::RecallConfigured(const MemoryRecallQuery& q, const MemoryHeads& minimum) {
  std::shared_ptr<const localSemanticRecall> semantic;
  bool present = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    semanticQueryReadyLocked(q, minimum);
    semantic = semantic_;
    if (semantic) {
      present = semanticIndexPresentLocked(std::vector<std::string>(q.conversations.begin(), q.conversations.end()),
                                           semantic->model);
    }
  }
  if (semantic && present) {
    try {
      return RecallWithLocalEncoder(q, semantic->model, semantic->encode, minimum);
    } catch (...) {
      if (Code(std::current_exception()) != "embedding_index_unavailable") throw;
    }
  }
  return Recall(q, minimum);
}

}  // namespace security
