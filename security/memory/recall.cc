// Lexical recall over the memory log (see recall.h).

#include "security/memory/recall.h"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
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

// Calls `emit` with each token of `text` in order, repeats included, each
// character decoded and looked up in the Unicode tables; emit may move the
// token away. The definition of a token: every faster split must give the
// same tokens.
template <class Emit>
void eachTokenByCodePoint(std::string_view text, Emit& emit) {
  std::string token;
  auto finish = [&] {
    if (!token.empty()) emit(token);
    token.clear();
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(text.size());
  while (left > 0) {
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

// The bits of the 64 bytes at `p`: set in `run` for each byte that does not
// split a token by itself (an ASCII letter, digit or "_", or any byte of
// 0x80 and above), and in `high` for each byte of 0x80 and above.
struct ByteMasks {
  uint64_t run = 0;
  uint64_t high = 0;
};

ByteMasks byteMasks(const unsigned char* p) {
  ByteMasks m;
#if defined(__SSE2__)
  const __m128i caseBit = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Signed compares: a byte of 0x80 and above is negative, in no range.
    const __m128i lower = _mm_or_si128(b, caseBit);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(b, _mm_set1_epi8('9' + 1)));
    const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(b, _mm_set1_epi8('_')));
    const auto high = uint64_t(uint32_t(_mm_movemask_epi8(b)));
    m.run |= (uint64_t(uint32_t(_mm_movemask_epi8(word))) | high) << (16 * k);
    m.high |= high << (16 * k);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const unsigned char b = p[i];
    const unsigned char lower = b | 0x20;
    const bool word = (lower >= 'a' && lower <= 'z') || (b >= '0' && b <= '9') || b == '_';
    if (word || b >= 0x80) m.run |= uint64_t(1) << i;
    if (b >= 0x80) m.high |= uint64_t(1) << i;
  }
#endif
  return m;
}

// Calls `ascii(begin, end)` for each run of ASCII letters, digits and "_"
// between two bytes that split, and `other(begin, end)` for each such run
// that holds a byte of 0x80 and above, in order. An ASCII byte is a
// character of its own in UTF-8 (never part of a longer sequence, whose
// decoding it ends), so the tokens of the text are those of its runs in
// order: an ASCII run is one token, lower-cased by A-Z to a-z (ASCII's only
// letters and numbers are A-Z, a-z and 0-9, and its only case mapping is A-Z
// to a-z); any other run is split by the Unicode tables. Reading 64 bytes
// at a time, the text is split at the speed of a scan of its bytes.
template <class Ascii, class Other>
void eachRun(std::string_view text, Ascii& ascii, Other& other) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  bool inRun = false;   // a run goes on from the block before
  bool mayHigh = false;  // a block of the current run holds a high byte
  size_t begin = 0;
  auto finish = [&](size_t end) {
    bool high = false;
    if (mayHigh) {
      for (size_t i = begin; i < end && !high; ++i) high = s[i] >= 0x80;
    }
    return high ? other(begin, end) : ascii(begin, end);
  };
  for (size_t base = 0; base < n; base += 64) {
    ByteMasks m;
    if (n - base >= 64) {
      m = byteMasks(s + base);
    } else {
      unsigned char tail[64] = {};  // a zero byte splits
      std::memcpy(tail, s + base, n - base);
      m = byteMasks(tail);
    }
    if (inRun && m.high) mayHigh = true;
    const uint64_t before = (m.run << 1) | uint64_t(inRun);
    uint64_t starts = m.run & ~before;
    uint64_t ends = ~m.run & before;
    for (;;) {
      if (inRun) {
        if (!ends) break;
        const size_t end = base + size_t(__builtin_ctzll(ends));
        ends &= ends - 1;
        inRun = false;
        if (!finish(end)) return;
      } else {
        if (!starts) break;
        begin = base + size_t(__builtin_ctzll(starts));
        starts &= starts - 1;
        inRun = true;
        mayHigh = m.high != 0;
      }
    }
  }
  if (inRun) finish(n);
}

// Calls `emit` with each token of `text` in order, as eachTokenByCodePoint
// does; emit may move the token away.
template <class Emit>
void eachRecallToken(std::string_view text, Emit emit) {
  std::string token;
  auto ascii = [&](size_t begin, size_t end) {
    token.assign(text.data() + begin, end - begin);
    for (char& c : token) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    emit(token);
    return true;
  };
  auto other = [&](size_t begin, size_t end) {
    eachTokenByCodePoint(text.substr(begin, end - begin), emit);
    return true;
  };
  eachRun(text, ascii, other);
}

// Up to this many distinct tokens, a repeat is found by scanning those
// kept so far; past it, through a hash set.
constexpr size_t kTokenScanLimit = 64;

// The first eight bytes of an ASCII token (zero past its end, at most
// `available` read) with the bit 0x20 set in each: A-Z and a-z give the
// same bytes, and no two tokens that differ once lower-cased give the same
// bytes (0-9 have the bit already; "_" is the only one given a byte that no
// token holds).
uint64_t asciiKey(const unsigned char* p, size_t available, size_t length) {
  constexpr uint64_t kCaseBits = 0x2020202020202020ULL;
  auto firstBytes = [](size_t k) -> uint64_t {
    if (k >= 8) return ~uint64_t(0);
    if constexpr (std::endian::native == std::endian::little) return (uint64_t(1) << (8 * k)) - 1;
    return k == 0 ? 0 : ~uint64_t(0) << (64 - 8 * k);
  };
  uint64_t word = 0;
  if (available >= 8) {
    std::memcpy(&word, p, 8);
  } else {
    std::memcpy(&word, p, available);
  }
  return (word | kCaseBits) & firstBytes(length);
}

// The hash of an ASCII token by its key and length: its top bits place it
// in the filter and among the slots of RecallTerms.
uint64_t asciiHash(uint64_t key, size_t length) {
  return (key ^ (uint64_t(length) << 56)) * 0x9e3779b97f4a7c15ULL;
}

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

std::vector<std::string> recallTokenSequence(std::string_view text) {
  std::vector<std::string> out;
  eachRecallToken(text, [&](std::string& token) { out.push_back(std::move(token)); });
  return out;
}

std::vector<std::string> recallTokenSequenceByCodePoint(std::string_view text) {
  std::vector<std::string> out;
  auto emit = [&](std::string& token) { out.push_back(std::move(token)); };
  eachTokenByCodePoint(text, emit);
  return out;
}

RecallTerms::RecallTerms(std::vector<std::string> tokens) : tokens_(std::move(tokens)), met_(tokens_.size()) {
  // The query tokens an ASCII run can be: those of a-z, 0-9 and "_" alone.
  auto asciiToken = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  const auto ascii = size_t(std::count_if(tokens_.begin(), tokens_.end(), asciiToken));
  size_t slots = 16;
  while (slots < 4 * ascii) slots *= 2;
  slots_.assign(slots, AsciiSlot{});
  for (size_t s = slots; s > 1; s /= 2) --slotShift_;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    const std::string& t = tokens_[i];
    if (!asciiToken(t)) continue;
    const uint64_t key = asciiKey(reinterpret_cast<const unsigned char*>(t.data()), t.size(), t.size());
    asciiLengths_ |= uint64_t(1) << std::min<size_t>(t.size(), 63);
    const uint64_t hash = asciiHash(key, t.size());
    filter_[hash >> 58] |= uint64_t(1) << ((hash >> 52) & 63);
    size_t at = size_t(hash >> slotShift_);
    while (slots_[at].length != 0) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = AsciiSlot{key, uint32_t(t.size()), uint32_t(i)};
  }
}

size_t RecallTerms::matched(std::string_view text) const {
  // An ASCII run is looked up by its first eight bytes and its length among
  // the query tokens it can be, without copying it; any other run is split
  // by the Unicode tables and each of its tokens compared with every query
  // token.
  std::fill(met_.begin(), met_.end(), 0);
  size_t count = 0;
  const size_t wanted = tokens_.size();
  if (wanted == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto meet = [&](size_t i) {
    if (!met_[i]) {
      met_[i] = 1;
      ++count;
    }
    return count < wanted;  // every query token met: the rest of the text changes nothing
  };
  auto ascii = [&](size_t begin, size_t end) {
    const size_t length = end - begin;
    if (!(asciiLengths_ & (uint64_t(1) << std::min<size_t>(length, 63)))) return true;
    const uint64_t key = asciiKey(s + begin, n - begin, length);
    const uint64_t hash = asciiHash(key, length);
    if (!(filter_[hash >> 58] & (uint64_t(1) << ((hash >> 52) & 63)))) return true;
    for (size_t at = size_t(hash >> slotShift_); slots_[at].length != 0; at = (at + 1) & (slots_.size() - 1)) {
      const AsciiSlot& slot = slots_[at];
      if (slot.key != key || slot.length != length) continue;
      const std::string& t = tokens_[slot.token];
      bool same = true;
      for (size_t i = 8; i < length && same; ++i) same = (s[begin + i] | 0x20) == (t[i] | 0x20);
      // A query token named twice is met by as many of the text's tokens.
      if (same && !met_[slot.token]) return meet(slot.token);
    }
    return true;
  };
  bool more = true;
  auto compare = [&](const std::string& token) {
    if (!more) return;
    for (size_t i = 0; i < wanted; ++i) {
      if (!met_[i] && tokens_[i] == token) {
        more = meet(i);
        return;
      }
    }
  };
  auto other = [&](size_t begin, size_t end) {
    eachTokenByCodePoint(text.substr(begin, end - begin), compare);
    return more;
  };
  eachRun(text, ascii, other);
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

bool recallViewRefusal(std::string_view code) {
  return code == "recall_projection_incomplete" || code == "recall_message_incomplete" ||
         code == "recall_checkpoint_conflict" || code == "recall_checkpoint_incomplete";
}

bool recallCacheBudget(std::string_view code) {
  return code == "recall_index_budget" || code == "recall_index_terms_budget" ||
         code == "recall_index_postings_budget";
}

void MemoryStore::visitRecallSourcesLocked(const std::vector<std::string>& scope,
                                           const std::function<void(MemoryRecallHit&&)>& add,
                                           const std::function<bool(size_t position)>& kept,
                                           RecallHeldDocuments* held) const {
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
    // Each author's records make that author's documents, read from that
    // author's view: another author's record under the same task or
    // message id is a document of its own and never changes these.
    std::vector<ConversationView> views = authorWalkViewsLocked(conversation);
    if (!held) {
      for (const ConversationView& view : views) {
        if (!view.complete) throw Rejected("recall_projection_incomplete");
        for (const ConversationMessage& m : view.messages) {
          if (!m.complete) throw Rejected("recall_message_incomplete");
        }
      }
    }
    for (ConversationView& view : views) {
      // A checkpoint without its own summary reads its summary message's
      // text and events below; every other message gives them up to its
      // document.
      std::set<std::string> summaries;
      for (const TaskContext& t : view.tasks) {
        if (t.checkpoint && t.checkpoint->summary.empty()) summaries.insert(t.checkpoint->summaryMessage);
      }
      for (ConversationMessage& m : view.messages) {
        if (!m.complete) {
          held->hold("recall_message_incomplete", "message", m.taskID, m.id, m.author);
          continue;
        }
        if (summaries.count(m.id)) {
          document("message", m.taskID, m.id, m.author, m.role, m.text, m.textHash, m.events);
        } else {
          document("message", m.taskID, m.id, m.author, m.role, std::move(m.text), m.textHash, std::move(m.events));
        }
      }
    }
    for (const ConversationView& view : views) {
      for (const TaskContext& t : view.tasks) {
        if (t.checkpointConflict) {
          if (!held) throw Rejected("recall_checkpoint_conflict");
          held->hold("recall_checkpoint_conflict", "checkpoint", t.id, "", t.author);
          continue;
        }
        if (!t.checkpoint) continue;
        const VerifiedCheckpoint& c = *t.checkpoint;
        std::string text = c.summary;
        List<EventReference> sources{c.event};
        if (text.empty() && !c.summaryMessage.empty()) {
          auto m = std::find_if(view.messages.begin(), view.messages.end(),
                                [&](const ConversationMessage& x) { return x.id == c.summaryMessage; });
          if (m != view.messages.end()) {
            if (!m->complete) {
              if (!held) throw Rejected("recall_checkpoint_incomplete");
              held->hold("recall_checkpoint_incomplete", "checkpoint", t.id, c.event.eventID, t.author);
              continue;
            }
            text = m->text;
            sources.insert(sources.end(), m->events.begin(), m->events.end());
          }
        }
        if (text.empty()) continue;
        std::string textHash = Hash(text);
        document("checkpoint", t.id, c.event.eventID, c.event.author, "context", std::move(text), std::move(textHash),
                 std::move(sources));
      }
    }
    for (size_t position : transcriptPositionsOfLocked(conversation)) {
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
