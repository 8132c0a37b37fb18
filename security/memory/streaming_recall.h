// One recall's walk of a scope beyond the lexical index (streaming_recall.cc),
// made once and used by every step of that recall: configured recall walks
// the scope for its readiness check and ranks over the same walk once the
// query is encoded, and the chosen matches are taken from the documents the
// walk read instead of folding their conversations again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "security/memory/recall.h"
#include "security/memory/recall_hit.h"
#include "security/memory/semantic_recall.h"

namespace security {

struct StreamingRecallWalk {
  explicit StreamingRecallWalk(std::string text, bool everyDocument = false)
      : query(std::move(text)), readAll(everyDocument) {}

  // The query whose words the counted documents of the walk hold.
  std::string query;
  std::optional<RecallTerms> terms;
  // Whether the walk reads on past kMaxStreamingDocuments (without listing
  // those documents), so that it meets every refusal of reading the scope,
  // as the readiness check of configured recall must.
  bool readAll = false;
  // The walked scope, null until walked.
  std::shared_ptr<const StreamingScope> scope;
  // The documents the walk read that are no account note, by their walked
  // form: the texts of the recall's transcript documents, held for as long
  // as the recall (an account note is read again from its one event).
  std::unordered_map<const StreamingDocument*, MemoryRecallHit> read;
  // Whether each token number the walk gave is one of the query's words,
  // marked as the walk ended: the store may drop its numbers before the
  // recall ranks.
  std::vector<uint8_t> asked;
  // The refusal met reading the scope, or "".
  std::string readRefusal;
  // The budget refusal the lexical index build meets, when the walk told
  // it, or "".
  std::string indexBudget;

  const RecallTerms& termsOf() {
    if (!terms) terms.emplace(recallTokens(query));
    return *terms;
  }
};

}  // namespace security
