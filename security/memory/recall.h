// Lexical recall: the words of the conversations named in a query, kept in
// an inverted index over recall documents (account notes, messages, task
// checkpoints and task decisions), each document scored by the number of
// distinct query words it contains, and the best documents returned within
// a count limit and an exact byte budget (recall.cc). Recall is context
// only: its result never authorises an action.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "security/memory/recall_hit.h"
#include "security/record.h"

namespace security {

struct HybridSelection;

// Bounds of a recall query.
inline constexpr size_t kMaxRecallQueryBytes = 2048;
inline constexpr size_t kMaxRecallTokens = 32;
inline constexpr size_t kMaxRecallConversations = 8;
inline constexpr int64_t kMaxRecallLimit = 12;
inline constexpr int64_t kMinRecallBudget = 512;
inline constexpr int64_t kMaxRecallBudget = 8192;
// Room kept free under the byte budget while matches are added.
inline constexpr int64_t kRecallBudgetSlack = 32;

// Budgets of one index.
inline constexpr size_t kMaxRecallDocuments = 4096;
inline constexpr size_t kMaxRecallTextBytes = 2097152;
inline constexpr size_t kMaxRecallTerms = 65536;
inline constexpr size_t kMaxRecallPostings = 262144;

inline constexpr const char* kLexicalIndexKind = "lexical-v1";

// A recall request.
struct MemoryRecallQuery {
  int64_t version = 0;
  List<std::string> conversations;
  std::string query;
  int64_t limit = 0;
  int64_t budgetBytes = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &MemoryRecallQuery::version),
                      field("conversations", &MemoryRecallQuery::conversations),
                      field("query", &MemoryRecallQuery::query), field("limit", &MemoryRecallQuery::limit),
                      field("budget_bytes", &MemoryRecallQuery::budgetBytes)};
  }
  bool operator==(const MemoryRecallQuery&) const = default;
};

// A recall answer; "matches" is [] when nothing is returned.
struct MemoryRecallResult {
  int64_t version = 0;
  std::string network;
  std::string agent;
  std::string indexKind;
  std::string modelHash;
  int64_t indexedDocuments = 0;
  int64_t totalDocuments = 0;
  std::string headsHash;
  std::string queryHash;
  List<MemoryRecallHit> matches;
  int64_t totalMatches = 0;
  int64_t omitted = 0;
  bool contextOnly = true;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("version", &MemoryRecallResult::version),
                      field("network", &MemoryRecallResult::network),
                      field("agent", &MemoryRecallResult::agent),
                      field("index_kind", &MemoryRecallResult::indexKind),
                      field("model_hash", &MemoryRecallResult::modelHash, omitEmpty),
                      field("indexed_documents", &MemoryRecallResult::indexedDocuments, omitEmpty),
                      field("total_documents", &MemoryRecallResult::totalDocuments, omitEmpty),
                      field("heads_hash", &MemoryRecallResult::headsHash),
                      field("query_hash", &MemoryRecallResult::queryHash),
                      field("matches", &MemoryRecallResult::matches),
                      field("total_matches", &MemoryRecallResult::totalMatches),
                      field("omitted", &MemoryRecallResult::omitted),
                      field("context_only", &MemoryRecallResult::contextOnly),
                      field("execution_authorized", &MemoryRecallResult::executionAuthorized)};
  }
  bool operator==(const MemoryRecallResult&) const = default;
};

// The cached lexical index of one scope at one set of heads. A document's
// position in `documents` is its number; each posting list is ascending and
// names a document once.
struct LexicalRecallIndex {
  std::string heads;
  std::string scope;
  std::vector<MemoryRecallHit> documents;
  std::unordered_map<std::string, std::vector<uint32_t>> postings;
  size_t postingCount = 0;
  size_t textBytes = 0;
  // Document hash -> number of the last document with that hash; filled
  // by the first recall by meaning over the index, under the store lock.
  mutable std::optional<std::unordered_map<std::string, uint32_t>> documentNumbers;
  // The vectors that recall by meaning last selected over this index, under
  // the store lock.
  mutable std::shared_ptr<const HybridSelection> hybrid;
};

// A scope whose index a budget refused at one set of heads: the same scope
// at the same heads is refused with the same code without a new walk.
struct RecallIndexRefusal {
  std::string heads;
  std::string scope;
  std::string code;
};

// The recall tokens of a text: lower-cased by the Unicode simple mapping,
// split at every character that is neither a letter, a number nor "_",
// each kept once in order of first appearance. A byte that is not part of
// valid UTF-8 splits like punctuation. Runs of ASCII letters, digits and
// "_" are taken without the Unicode tables; every other run through them.
std::vector<std::string> recallTokens(std::string_view text);

// Every recall token of a text in order, repeats included, as recallTokens
// splits it; and the same split with each character decoded and looked up
// in the Unicode tables, the definition the faster split keeps to.
std::vector<std::string> recallTokenSequence(std::string_view text);
std::vector<std::string> recallTokenSequenceByCodePoint(std::string_view text);

// The distinct tokens of a query, to count how many of them a text holds
// without listing the text's own tokens: the text is split as recallTokens
// splits it, each ASCII piece looked up by its first bytes and length among
// the query's ASCII tokens, and each other piece compared with every query
// token.
class RecallTerms {
 public:
  explicit RecallTerms(std::vector<std::string> tokens);
  // The number of distinct query tokens among the tokens of `text`.
  size_t matched(std::string_view text) const;
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  // A query token of a-z, 0-9 and "_" alone, by the first eight bytes of
  // it with the bit 0x20 set in each (see recall.cc) and its length; an
  // empty slot has length 0.
  struct AsciiSlot {
    uint64_t key = 0;
    uint32_t length = 0;
    uint32_t token = 0;
  };
  std::vector<std::string> tokens_;
  // Open addressing, a power of two of slots at least four times the
  // tokens, placed by the top bits of a token's hash; the filter holds a
  // bit for each token's hash, so that most pieces of a text that are no
  // query token are passed over without reading a slot.
  std::vector<AsciiSlot> slots_;
  std::array<uint64_t, 64> filter_{};
  int slotShift_ = 64;
  // Bit k set when an ASCII query token has k bytes (bit 63: 63 or more).
  uint64_t asciiLengths_ = 0;
  // Reused by each call: the query tokens met so far, by place.
  mutable std::vector<unsigned char> met_;
};

// The sorted copy of a query's conversations ("recall_scope" for an id
// that is not an identifier or one named twice).
std::vector<std::string> recallScope(const List<std::string>& conversations);

// Hash of the JSON list of a sorted scope: the key of a cached index.
std::string recallScopeHash(const std::vector<std::string>& scope);

// Hash of the JSON of a heads map (author -> {"sequence","hash"}); an empty
// map gives the hash of "{}".
std::string recallHeadsHash(const std::map<std::string, MemoryHead>& heads);

// Adds one document to an index under the index budgets:
// "recall_index_budget", "recall_index_terms_budget",
// "recall_index_postings_budget".
void addRecallDocument(LexicalRecallIndex& index, MemoryRecallHit doc);

// The documents of an index that hold at least one of the tokens, as
// (document number, number of distinct tokens held), by document number.
std::vector<std::pair<uint32_t, uint32_t>> recallScores(const LexicalRecallIndex& index,
                                                        const std::vector<std::string>& tokens);

// The budget cut of a result whose other fields are set: walks the
// candidates in order (`candidate(i)` gives the i-th match as returned)
// until the result holds `limit` matches, skipping each match that would
// make the encoded result longer than budget_bytes less the slack, and sets
// "matches" and "omitted"; "recall_response_budget" when the final result is
// longer than budget_bytes.
void fillRecallMatches(MemoryRecallResult& r, const MemoryRecallQuery& q, size_t candidates,
                       const std::function<MemoryRecallHit(size_t)>& candidate);

// True for the three index budget codes.
bool recallCacheBudget(std::string_view code);

// True for the refusals a conversation's document walk takes from its view
// ("recall_projection_incomplete", "recall_message_incomplete",
// "recall_checkpoint_conflict", "recall_checkpoint_incomplete"): records of
// any author that no later record takes back.
bool recallViewRefusal(std::string_view code);

}  // namespace security
