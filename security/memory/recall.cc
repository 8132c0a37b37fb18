// Lexical recall over the memory log (see recall.h).

#include "security/memory/recall.h"

#include <utf8proc.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

#include "security/memory/embedding_payloads.h"
#include "security/memory/store.h"

namespace security {

namespace {

bool tokenCharacter(utf8proc_int32_t c) {
  if (c == '_') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Calls `emit` with each token of `text` in order, repeats included; emit
// may move the token away. ASCII, the bulk of most texts, is split and
// lower-cased without a table lookup: its only letters and numbers are
// A-Z, a-z and 0-9, and its only case mapping is A-Z to a-z.
template <class Emit>
void eachRecallToken(std::string_view text, Emit emit) {
  std::string token;
  auto finish = [&] {
    if (!token.empty()) emit(token);
    token.clear();
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(text.size());
  while (left > 0) {
    if (*p < 0x80) {
      char b = char(*p);
      ++p;
      --left;
      if (b >= 'A' && b <= 'Z') {
        token.push_back(char(b - 'A' + 'a'));
      } else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_') {
        token.push_back(b);
      } else {
        finish();
      }
      continue;
    }
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // an invalid byte separates like punctuation
      finish();
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    c = utf8proc_tolower(c);
    if (!tokenCharacter(c)) {
      finish();
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(c, buf);
    token.append(reinterpret_cast<const char*>(buf), size_t(m));
  }
  finish();
}

// Up to this many distinct tokens, a repeat is found by scanning those
// kept so far; past it, through a hash set.
constexpr size_t kTokenScanLimit = 64;

}  // namespace

std::vector<std::string> recallTokens(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  eachRecallToken(text, [&](std::string& token) {
    if (out.size() < kTokenScanLimit) {
      if (std::find(out.begin(), out.end(), token) != out.end()) return;
    } else {
      if (seen.empty()) seen.insert(out.begin(), out.end());
      if (!seen.insert(token).second) return;
    }
    out.push_back(std::move(token));
  });
  return out;
}

RecallTerms::RecallTerms(std::vector<std::string> tokens) : tokens_(std::move(tokens)), met_(tokens_.size()) {}

size_t RecallTerms::matched(std::string_view text) const {
  // At most 32 query tokens: a scan of them, each rejected by its length
  // and its end bytes before its bytes are compared, is cheaper than
  // hashing each piece of the text.
  std::fill(met_.begin(), met_.end(), false);
  size_t count = 0;
  eachRecallToken(text, [&](const std::string& token) {
    if (count == tokens_.size()) return;
    const size_t n = token.size();
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const std::string& t = tokens_[i];
      if (t.size() != n || t[0] != token[0] || t[n - 1] != token[n - 1] || met_[i]) continue;
      if (t == token) {
        met_[i] = true;
        ++count;
        return;
      }
    }
  });
  return count;
}

std::vector<std::string> recallScope(const List<std::string>& conversations) {
  std::vector<std::string> scope(conversations.begin(), conversations.end());
  std::sort(scope.begin(), scope.end());
  for (size_t i = 0; i < scope.size(); ++i) {
    if (!isID(scope[i]) || (i > 0 && scope[i] == scope[i - 1])) throw Rejected("recall_scope");
  }
  return scope;
}

std::string recallScopeHash(const std::vector<std::string>& scope) {
  return Hash(Canonical(List<std::string>(scope)));
}

std::string recallHeadsHash(const std::map<std::string, MemoryHead>& heads) {
  return Hash(Canonical(Map<MemoryHead>(heads)));
}

void addRecallDocument(LexicalRecallIndex& index, MemoryRecallHit doc) {
  index.textBytes += doc.note.text.size();
  if (index.documents.size() >= kMaxRecallDocuments || index.textBytes > kMaxRecallTextBytes) {
    throw Rejected("recall_index_budget");
  }
  auto number = uint32_t(index.documents.size());
  // A posting list that already ends with this document has seen the token
  // earlier in the text.
  eachRecallToken(doc.note.text, [&](std::string& token) {
    auto at = index.postings.find(token);
    if (at == index.postings.end()) {
      if (index.postings.size() >= kMaxRecallTerms) throw Rejected("recall_index_terms_budget");
      at = index.postings.emplace(std::move(token), std::vector<uint32_t>{}).first;
    } else if (!at->second.empty() && at->second.back() == number) {
      return;
    }
    at->second.push_back(number);
    if (++index.postingCount > kMaxRecallPostings) throw Rejected("recall_index_postings_budget");
  });
  index.documents.push_back(std::move(doc));
}

std::vector<std::pair<uint32_t, uint32_t>> recallScores(const LexicalRecallIndex& index,
                                                        const std::vector<std::string>& tokens) {
  std::vector<uint32_t> held;  // one entry per (token, document) posting
  for (const std::string& token : tokens) {
    auto at = index.postings.find(token);
    if (at != index.postings.end()) held.insert(held.end(), at->second.begin(), at->second.end());
  }
  std::sort(held.begin(), held.end());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t number : held) {
    if (out.empty() || out.back().first != number) out.emplace_back(number, 0);
    ++out.back().second;
  }
  return out;
}

void fillRecallMatches(MemoryRecallResult& r, const MemoryRecallQuery& q, size_t candidates,
                       const std::function<MemoryRecallHit(size_t)>& candidate) {
  // A match is kept when the answer with it, and with the omitted count it
  // leaves, stays within the budget less the slack. The answer's length is
  // that of the answer with "matches":[] plus each match's own length and
  // the commas between them, so each candidate is written once rather than
  // the whole answer once per candidate.
  List<MemoryRecallHit> matches;
  matches.markPresent();
  r.matches = matches;
  size_t matchBytes = 0;
  for (size_t i = 0; i < candidates; ++i) {
    if (int64_t(matches.size()) >= q.limit) break;
    MemoryRecallHit hit = candidate(i);
    size_t hitBytes = Canonical(hit).size() + (matches.empty() ? 0 : 1);
    r.omitted = r.totalMatches - int64_t(matches.size() + 1);
    if (int64_t(Canonical(r).size() + matchBytes + hitBytes) > q.budgetBytes - kRecallBudgetSlack) continue;
    matches.push_back(std::move(hit));
    matchBytes += hitBytes;
  }
  r.omitted = r.totalMatches - int64_t(matches.size());
  if (int64_t(Canonical(r).size() + matchBytes) > q.budgetBytes) throw Rejected("recall_response_budget");
  r.matches = std::move(matches);
}

bool recallCacheBudget(std::string_view code) {
  return code == "recall_index_budget" || code == "recall_index_terms_budget" ||
         code == "recall_index_postings_budget";
}

void MemoryStore::visitRecallSourcesLocked(const std::vector<std::string>& scope,
                                           const std::function<void(MemoryRecallHit&&)>& add,
                                           const std::function<bool(size_t position)>& kept) const {
  for (const std::string& conversation : scope) {
    auto document = [&](std::string kind, std::string task, std::string id, std::string author, std::string role,
                        std::string text, std::string textHash, List<EventReference> sources) {
      MemoryRecallHit hit;
      hit.conversation = conversation;
      hit.note.kind = std::move(kind);
      hit.note.task = std::move(task);
      hit.note.id = std::move(id);
      hit.note.author = std::move(author);
      hit.note.role = std::move(role);
      hit.note.text = std::move(text);
      hit.note.textHash = std::move(textHash);
      hit.sources = std::move(sources);
      add(std::move(hit));
    };
    if (conversation == kNotesConversation) {
      for (size_t position : accountNotePositions_) {
        if (kept && kept(position)) continue;
        MemoryRecallHit note = accountNoteLocked(position);
        note.conversation = conversation;
        add(std::move(note));
      }
    }
    ConversationView view = conversationLocked(conversation, {});
    if (!view.complete) throw Rejected("recall_projection_incomplete");
    for (ConversationMessage& m : view.messages) {
      if (!m.complete) throw Rejected("recall_message_incomplete");
    }
    // A checkpoint without its own summary reads its summary message's text
    // and events below; every other message gives them up to its document.
    std::set<std::string> summaries;
    for (const TaskContext& t : view.tasks) {
      if (t.checkpoint && t.checkpoint->summary.empty()) summaries.insert(t.checkpoint->summaryMessage);
    }
    for (ConversationMessage& m : view.messages) {
      if (summaries.count(m.id)) {
        document("message", m.taskID, m.id, m.author, m.role, m.text, m.textHash, m.events);
      } else {
        document("message", m.taskID, m.id, m.author, m.role, std::move(m.text), m.textHash, std::move(m.events));
      }
    }
    for (const TaskContext& t : view.tasks) {
      if (t.checkpointConflict) throw Rejected("recall_checkpoint_conflict");
      if (!t.checkpoint) continue;
      const VerifiedCheckpoint& c = *t.checkpoint;
      std::string text = c.summary;
      List<EventReference> sources{c.event};
      if (text.empty() && !c.summaryMessage.empty()) {
        auto m = std::find_if(view.messages.begin(), view.messages.end(),
                              [&](const ConversationMessage& x) { return x.id == c.summaryMessage; });
        if (m != view.messages.end()) {
          if (!m->complete) throw Rejected("recall_checkpoint_incomplete");
          text = m->text;
          sources.insert(sources.end(), m->events.begin(), m->events.end());
        }
      }
      if (text.empty()) continue;
      std::string textHash = Hash(text);
      document("checkpoint", t.id, c.event.eventID, c.event.author, "context", std::move(text), std::move(textHash),
               std::move(sources));
    }
    std::shared_ptr<const TranscriptIndex> index = transcriptIndexLocked();
    auto own = index->positions.find(conversation);
    if (own == index->positions.end()) continue;
    for (size_t position : own->second) {
      std::shared_ptr<const OpenedMemory> held;
      const OpenedMemory& e = openedRefLocked(position, held);
      const MemoryHeader& h = e.header;
      const ConversationEvent& t = *e.payload.transcript;
      if (t.kind != "task.decision") continue;
      EventReference source{h.author, h.eventID, h.sequence, hashes_.at(h.author).at(h.sequence)};
      document("decision", t.taskID, h.eventID, h.author, "context", t.text, Hash(t.text),
               List<EventReference>{source});
    }
  }
}

std::shared_ptr<const ConversationDocuments> MemoryStore::conversationDocumentsLocked(
    const std::string& conversation) const {
  {
    std::lock_guard<std::mutex> g(revisionMemo_->mu);
    const std::shared_ptr<const ConversationDocuments>& kept = revisionMemo_->documents;
    if (kept && kept->revision == taskRevision_ && kept->conversation == conversation) return kept;
  }
  auto walked = std::make_shared<ConversationDocuments>();
  walked->revision = taskRevision_;
  walked->conversation = conversation;
  visitRecallSourcesLocked({conversation}, [&](MemoryRecallHit&& hit) {
    std::string hash = memoryDocumentHash(hit);
    walked->documents.emplace_back(std::move(hash), std::move(hit));
  });
  if (keepOpened_) {
    std::lock_guard<std::mutex> g(revisionMemo_->mu);
    revisionMemo_->documents = walked;
  }
  return walked;
}

std::shared_ptr<const LexicalRecallIndex> MemoryStore::buildRecallIndexLocked(const std::vector<std::string>& scope,
                                                                               std::string heads,
                                                                               std::string scopeHash) const {
  auto index = std::make_shared<LexicalRecallIndex>();
  index->heads = std::move(heads);
  index->scope = std::move(scopeHash);
  visitRecallSourcesLocked(scope, [&](MemoryRecallHit&& doc) { addRecallDocument(*index, std::move(doc)); });
  return index;
}

MemoryRecallResult MemoryStore::recallLocked(const MemoryRecallQuery& q, const MemoryHeads& minimum) {
  if (!availableLocked()) throw Rejected("recall_unavailable");
  if (q.version != 1 || !validUTF8(q.query) || q.query.size() > kMaxRecallQueryBytes ||
      q.query.find('\0') != std::string::npos || q.conversations.empty() ||
      q.conversations.size() > kMaxRecallConversations || q.limit < 1 || q.limit > kMaxRecallLimit ||
      q.budgetBytes < kMinRecallBudget || q.budgetBytes > kMaxRecallBudget) {
    throw Rejected("recall_query");
  }
  std::vector<std::string> tokens = recallTokens(q.query);
  if (tokens.empty() || tokens.size() > kMaxRecallTokens) throw Rejected("recall_query_terms");
  std::vector<std::string> scope = recallScope(q.conversations);
  checkTaskAnchorsLocked(minimum);

  std::string headsHash = recallHeadsHash(heads_);
  std::string scopeHash = recallScopeHash(scope);
  if (!recall_ || recall_->heads != headsHash || recall_->scope != scopeHash) {
    recall_.reset();
    if (recallRefusal_ && recallRefusal_->heads == headsHash && recallRefusal_->scope == scopeHash) {
      throw Rejected(recallRefusal_->code);
    }
    try {
      // A scope beyond the document budget is refused without building the
      // index when the walk's kept documents tell the build's refusal.
      if (std::string code = recallIndexBudgetLocked(scope); !code.empty()) throw Rejected(code);
      recall_ = buildRecallIndexLocked(scope, headsHash, scopeHash);
    } catch (...) {
      std::string code = Code(std::current_exception());
      if (recallCacheBudget(code)) recallRefusal_ = RecallIndexRefusal{headsHash, scopeHash, std::move(code)};
      throw;
    }
  }
  const LexicalRecallIndex& index = *recall_;

  std::vector<std::pair<uint32_t, uint32_t>> ranked = recallScores(index, tokens);  // (number, count)
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });

  MemoryRecallResult r = emptyRecallResultLocked(q, scope, kLexicalIndexKind);
  r.totalMatches = int64_t(ranked.size());
  fillRecallMatches(r, q, ranked.size(), [&](size_t i) {
    MemoryRecallHit hit = index.documents[ranked[i].first];
    hit.matchedTerms = ranked[i].second;
    return hit;
  });
  return r;
}

MemoryRecallResult MemoryStore::emptyRecallResultLocked(const MemoryRecallQuery& q,
                                                        const std::vector<std::string>& scope,
                                                        const char* indexKind) const {
  MemoryRecallQuery sorted = q;
  sorted.conversations = List<std::string>(scope);
  MemoryRecallResult r;
  r.version = 1;
  r.network = binding_.network;
  r.agent = binding_.agent;
  r.indexKind = indexKind;
  r.headsHash = recallHeadsHash(heads_);
  r.queryHash = Hash(Canonical(sorted));
  r.matches.markPresent();
  return r;
}

MemoryRecallResult MemoryStore::Recall(const MemoryRecallQuery& q, const MemoryHeads& minimum) {
  std::lock_guard<std::mutex> g(mu_);
  return recallLocked(q, minimum);
}

}  // namespace security
