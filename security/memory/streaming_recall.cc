// Streaming hybrid recall, for scopes beyond the cached index's budgets:
// each document gets a small rank entry and the scope's vectors are
// selected, ranked and fused as in the cached recall, the matches chosen
// within the budget by adding measured sizes, and only the chosen
// documents are materialised: account notes read again from their events,
// the others from what the recall's walk read (see below).
//
// It differs from the cached recall on purpose: each replica of a document
// is compared with the previous replica in log order; identical documents
// each get the vector and each count; the budget is applied by arithmetic.
//
// The walk over the scope's documents (their hashes, sizes and words, never
// their texts) and the selection of their vectors depend only on the log,
// so both are kept until the next added event; a query then scores, fuses
// and chooses over what was kept, and gives what a fresh walk would give.
// An account note's document depends only on its event, and the vector
// chosen for a document only on its hash, its conversation and the
// embedding events: the store keeps both per note, so the walk after an
// added event reads only the notes it has not met and chooses again only
// when an embedding was added. Of a note read once the store keeps no more
// documents it keeps the digest (document hash and lengths, by log
// position): a later walk counts the query's words in the note's event
// text and neither makes its document nor hashes it again. All of it is
// dropped at the end of a recall that leaves it above the store's bound
// (kMaxStreamingCacheBytes).
//
// A recall folds each conversation of its scope at most once: the walk
// that tells a scope's index budget is the recall's own scope walk when a
// configured recall asks, and the documents a walk reads that are no
// account note are held by that recall (StreamingRecallWalk), so its
// chosen matches are taken from them; only a recall over a kept walk reads
// its matches' conversations again.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "security/encoding.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/semantic_recall.h"
#include "security/memory/store.h"
#include "security/memory/streaming_recall.h"
#include "security/rejected.h"

namespace security {

namespace {

// The embedding events of the scope under one model, in log order, chained
// by document hash: each names the next event of the same hash.
struct StoredVectors {
  static constexpr uint32_t kNone = UINT32_MAX;
  // Each event lent by the store, its log position, and the event itself
  // when the store keeps no opened form of it.
  std::vector<const OpenedMemory*> events;
  std::vector<size_t> positions;
  std::vector<std::shared_ptr<const OpenedMemory>> held;
  std::vector<uint32_t> next;
  // document hash -> the first and the last event of its chain
  std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> chains;
};

const std::vector<float>& vectorOf(const OpenedMemory& e) { return e.payload.embedding->vector; }

// Whether the key "author|event id" of `a` sorts before that of `b`.
bool keyBefore(const MemoryHeader& a, const MemoryHeader& b) {
  return a.author + "|" + a.eventID < b.author + "|" + b.eventID;
}

// The text a semantic score adds to a document's compact JSON: the member
// follows "matched_terms" as the object's last one.
constexpr std::string_view kScoreMember = ",\"semantic_score\":";

}  // namespace

size_t MemoryStore::recallDocumentBoundLocked(const std::vector<std::string>& scope) const {
  // Each document of a conversation stands on a transcript record of its
  // own or is an account note, so these bound the walk's documents.
  size_t bound = 0;
  for (const std::string& conversation : scope) {
    if (conversation == kNotesConversation) bound += accountNotePositions_.size();
    bound += transcriptCountOfLocked(conversation);
  }
  return bound;
}

void MemoryStore::reserveStreamingScopeLocked(const std::vector<std::string>& scope, StreamingScope& w) const {
  size_t bound = 0;
  try {
    bound = recallDocumentBoundLocked(scope);
  } catch (const Rejected&) {
    // Only a hint: the walk meets the same failure and answers it.
    return;
  }
  bound = std::min(bound, kMaxStreamingDocuments + 1);
  w.documents.reserve(bound);
}

namespace {

// The bytes the store counts for one kept document: the document with its
// shared block and its token numbers and, when the store keeps no opened
// forms, the event of its chosen vector (`vector` components).
size_t keptDocumentBytes(const StreamingDocument& d, bool ownEvents) {
  size_t bytes = sizeof(StreamingDocument) + 2 * sizeof(void*) + d.tokens.capacity() * sizeof(uint32_t) +
                 d.choice.refusal.capacity();
  if (ownEvents && d.choice.event && d.choice.event->payload.embedding) {
    bytes += sizeof(OpenedMemory) + d.choice.event->payload.embedding->vector.capacity() * sizeof(float);
  }
  return bytes;
}

// The bytes the store counts for one numbered token: its node (the key,
// its number, the link and the hash) and its bucket.
size_t tokenBytes(const std::string& token) {
  return sizeof(std::pair<const std::string, uint32_t>) + 2 * sizeof(void*) +
         (token.capacity() > std::string().capacity() ? token.capacity() + 1 : 0);
}

// The working memory of a streaming recall for each document of its scope:
// a rank entry, its places in the fusion's lists and its slots in the walk
// and the selection; and, in a scope beyond what the store keeps, a counted
// document itself and its share of the selection's chains, made again by
// each recall. Over 20,000 notes of 1,500 bytes, twenty recalls with this
// much left free grow the process by less than the bound.
constexpr size_t kStreamingRankBytes = 192;
constexpr size_t kStreamingCountedBytes = 256;
// The room for each document's digest in such a scope: the digest and its
// slots in the index by log position (room for four events a note).
constexpr size_t kStreamingDigestBytes = sizeof(StreamingNoteDigest) + 4 * sizeof(uint32_t);

// The digest of a document whose compact JSON is `canonical` and whose
// document hash is `hash` (lowercase hex), or none when a length passes 32
// bits.
std::optional<StreamingNoteDigest> noteDigest(std::string_view hash, size_t canonical, size_t text) {
  StreamingNoteDigest out;
  if (hash.size() != 2 * out.hash.size() || canonical > UINT32_MAX || text > UINT32_MAX) return std::nullopt;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.hash.size(); ++i) {
    out.hash[i] = uint8_t(nibble(hash[2 * i]) << 4 | nibble(hash[2 * i + 1]));
  }
  out.bytes = uint32_t(canonical);
  out.textBytes = uint32_t(text);
  return out;
}

// The counted document of an account note at `position` from its digest.
std::shared_ptr<StreamingDocument> digestedNote(const StreamingNoteDigest& digest, size_t position) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto d = std::make_shared<StreamingDocument>();
  for (size_t i = 0; i < digest.hash.size(); ++i) {
    d->hash[2 * i] = kHex[digest.hash[i] >> 4];
    d->hash[2 * i + 1] = kHex[digest.hash[i] & 15];
  }
  d->bytes = digest.bytes;
  d->textBytes = digest.textBytes;
  d->note = true;
  d->counted = true;
  d->conversation = kNotesConversation;
  d->place = position;
  return d;
}

}  // namespace

size_t MemoryStore::streamingKeepTargetLocked(const std::vector<std::string>& scope) const {
  size_t documents = 0;
  try {
    documents = std::min(recallDocumentBoundLocked(scope), kMaxStreamingDocuments + 1);
  } catch (const Rejected&) {
    // Only an estimate: the walk meets the same failure and answers it.
  }
  // A scope as large as one that did not fit counts documents again.
  const bool counting = streamingCountedDocuments_ != 0 && documents >= streamingCountedDocuments_;
  const size_t reserved =
      streamingCacheBytes_ / 16 +
      documents * (kStreamingRankBytes + (counting ? kStreamingCountedBytes + kStreamingDigestBytes : 0));
  return streamingCacheBytes_ > reserved ? streamingCacheBytes_ - reserved : 0;
}

bool MemoryStore::walkStreamingDocumentsLocked(const std::vector<std::string>& scope, const StreamingVisit& each,
                                               const RecallTerms* terms, bool forScope) const {
  // The room left under the bound, charged before anything is kept: each
  // document with its token numbers, each new token with up to two buckets,
  // and for a kept scope each document's place in its lists. A document
  // that does not fit is counted, and so is every document the walk reads
  // after it. The charges are estimates of what the store counts at the
  // end of the recall (vectors grow by doubling, a scope's reservation may
  // pass its documents): a sixteenth of the bound is left for their error,
  // lest the end of the recall find the bound passed and drop it all.
  //
  // The recall's own working memory comes and goes with each recall but
  // stays resident once the allocator has it: room for it is left too, so
  // that the process grows by no more than the bound (see
  // streamingKeepTargetLocked).
  // The digests have room of their own (see streamingKeepTargetLocked).
  const size_t digests = streamingDigestBytesLocked();
  const size_t held = streamingCacheBytesLocked() - digests;
  size_t target = streamingKeepTargetLocked(scope);
  size_t room = target > held ? target - held : 0;
  bool fits = true;
  auto charge = [&](size_t bytes) {
    if (!fits || bytes > room) {
      fits = false;
      return false;
    }
    room -= bytes;
    return true;
  };
  // A kept scope lists each document and its selected vector's event.
  const size_t perDocument = forScope ? 2 * sizeof(std::shared_ptr<const void>) : 0;
  // A scope walk projects the whole scope from its first kept documents:
  // one projected beyond what it may keep is taken at once for a scope
  // whose recalls count documents, so that its first walk keeps no more
  // than the later ones.
  constexpr size_t kSample = 256;
  size_t sampled = 0;
  size_t sampleBytes = 0;
  auto sample = [&](size_t bytes) {
    if (!forScope || streamingCountedDocuments_ != 0 || sampled >= kSample) return;
    sampleBytes += bytes;
    if (++sampled < kSample) return;
    size_t documents = 0;
    try {
      documents = std::min(recallDocumentBoundLocked(scope), kMaxStreamingDocuments + 1);
    } catch (const Rejected&) {
      return;
    }
    if (sampleBytes / kSample * documents <= target) return;
    streamingCountedDocuments_ = std::max<size_t>(1, documents);
    const size_t lower = streamingKeepTargetLocked(scope);
    room = room > 0 && lower > target - room ? lower - (target - room) : 0;
    target = lower;
  };
  // With no opened forms kept, a chosen vector's event is the store's own:
  // room for the largest is charged with each document.
  const size_t ownEvent = keepOpened_ ? 0 : sizeof(OpenedMemory) + kMaxEmbeddingComponents * sizeof(float);
  // A counted account note's digest is kept while the digests stay within
  // the room a scope whose recalls count documents leaves them.
  size_t digestRoom = SIZE_MAX;
  auto keepDigest = [&](size_t position, std::string_view hash, size_t canonical, size_t text) {
    if (streamingCountedDocuments_ == 0) return;
    if (digestRoom == SIZE_MAX) {
      size_t documents = 0;
      try {
        documents = std::min(recallDocumentBoundLocked(scope), kMaxStreamingDocuments + 1);
      } catch (const Rejected&) {
        // No room: the walk meets the same failure and answers it.
      }
      if (documents < streamingCountedDocuments_) documents = 0;
      const size_t reserved = documents * kStreamingDigestBytes;
      digestRoom = reserved > digests ? reserved - digests : 0;
    }
    std::optional<StreamingNoteDigest> digest = noteDigest(hash, canonical, text);
    if (!digest || (position < streamingDigestAt_.size() && streamingDigestAt_[position])) return;
    size_t bytes = 0;
    if (streamingDigestAt_.capacity() < events_.size()) {
      bytes += (events_.size() - streamingDigestAt_.capacity()) * sizeof(uint32_t);
    }
    const size_t wanted = std::max(streamingDigests_.size() + 1, accountNotePositions_.size());
    if (streamingDigests_.capacity() < wanted) {
      bytes += (wanted - streamingDigests_.capacity()) * sizeof(StreamingNoteDigest);
    }
    if (bytes > digestRoom || streamingDigests_.size() >= UINT32_MAX - 1) return;
    digestRoom -= bytes;
    if (streamingDigestAt_.size() < events_.size()) {
      streamingDigestAt_.reserve(events_.size());
      streamingDigestAt_.resize(events_.size());
    }
    streamingDigests_.reserve(wanted);
    streamingDigests_.push_back(*digest);
    streamingDigestAt_[position] = uint32_t(streamingDigests_.size());
  };

  // An account note already walked at its position is taken as kept; one
  // read now is kept for the next walk while it fits. A walk that only
  // reads passes over the notes read before.
  constexpr size_t kNoNote = SIZE_MAX;
  size_t readNote = kNoNote;
  auto kept = [&](size_t position) {
    if (position < streamingNotes_.size() && streamingNotes_[position]) {
      if (forScope && charge(perDocument)) {
        sample(keptDocumentBytes(*streamingNotes_[position], !keepOpened_) + perDocument);
      }
      if (each) each(streamingNotes_[position], nullptr, {});
      return true;
    }
    if (!each && position < streamingRead_.size() && streamingRead_[position]) return true;
    if (each && !fits && position < streamingDigestAt_.size() && streamingDigestAt_[position]) {
      // Counted from its event's text, as the note a walk reads would be.
      std::shared_ptr<StreamingDocument> d = digestedNote(streamingDigests_[streamingDigestAt_[position] - 1], position);
      std::shared_ptr<const OpenedMemory> held;
      const std::string& text = openedRefLocked(position, held).payload.text;
      if (terms) d->lexical = terms->matched(text);
      each(d, nullptr, text);
      return true;
    }
    readNote = position;
    return false;
  };
  // The conversation being walked, and the place of its next document that
  // is no account note.
  size_t conversation = 0;
  size_t place = 0;
  std::vector<std::string> tokens;
  streamingConversationWalks_ += scope.size();
  visitRecallSourcesLocked(
      scope,
      [&](MemoryRecallHit&& hit) {
        const bool note = readNote != kNoNote;
        if (note) {
          // One bit a log position, charged as it grows.
          if (streamingRead_.size() <= readNote) {
            if (charge((events_.size() - streamingRead_.size()) / 8 + sizeof(void*))) {
              streamingRead_.reserve(events_.size());
              streamingRead_.resize(events_.size());
            }
          }
          if (readNote < streamingRead_.size()) streamingRead_[readNote] = true;
        } else {
          if (hit.conversation != scope[conversation]) {
            while (hit.conversation != scope[conversation]) ++conversation;
            place = 0;
          }
          ++place;
        }
        if (!each && !(note && fits)) {
          readNote = kNoNote;
          return;
        }
        auto d = std::make_shared<StreamingDocument>();
        std::string text = Canonical(hit);
        const std::string hash = Hash(text);
        std::copy_n(hash.begin(), std::min(hash.size(), d->hash.size()), d->hash.begin());
        d->bytes = text.size();
        d->textBytes = hit.note.text.size();
        d->note = note;
        d->conversation = note ? kNotesConversation : std::string_view(scope[conversation]);
        d->place = note ? readNote : place - 1;
        readNote = kNoNote;
        bool keep = fits;
        if (keep) {
          tokens = recallTokens(hit.note.text);
          size_t bytes = sizeof(StreamingDocument) + 2 * sizeof(void*) + ownEvent +
                         tokens.size() * sizeof(uint32_t) + perDocument;
          for (const std::string& token : tokens) {
            if (!streamingTokens_.count(token)) bytes += tokenBytes(token) + 2 * sizeof(void*);
          }
          if (note && streamingNotes_.capacity() < events_.size()) {
            bytes += (events_.size() - streamingNotes_.capacity()) * sizeof(streamingNotes_[0]);
          }
          keep = charge(bytes);
          if (keep) sample(bytes);
        }
        if (keep) {
          d->tokens.reserve(tokens.size());
          for (std::string& token : tokens) {
            auto [at, added] = streamingTokens_.try_emplace(std::move(token), uint32_t(streamingTokens_.size()));
            d->tokens.push_back(at->second);
          }
          if (note) {
            if (streamingNotes_.size() < events_.size()) {
              streamingNotes_.reserve(events_.size());
              streamingNotes_.resize(events_.size());
            }
            streamingNotes_[d->place] = d;
          }
        } else {
          d->counted = true;
          if (terms) d->lexical = terms->matched(hit.note.text);
          if (note) keepDigest(d->place, hash, text.size(), hit.note.text.size());
        }
        if (each) each(d, &hit, d->counted ? std::string_view(hit.note.text) : std::string_view());
      },
      kept);
  return fits;
}

std::vector<MemoryRecallHit> MemoryStore::streamingMatchesLocked(
    const std::vector<const StreamingDocument*>& chosen,
    const std::unordered_map<const StreamingDocument*, MemoryRecallHit>* walked) const {
  std::vector<std::optional<MemoryRecallHit>> read(chosen.size());
  // The wanted places of each conversation's other documents.
  std::map<std::string_view, std::map<size_t, size_t>> walks;
  auto walkedHit = [&](const StreamingDocument& d) -> const MemoryRecallHit* {
    if (!walked) return nullptr;
    auto at = walked->find(&d);
    return at == walked->end() ? nullptr : &at->second;
  };
  for (size_t i = 0; i < chosen.size(); ++i) {
    const StreamingDocument& d = *chosen[i];
    if (d.note) {
      read[i] = accountNoteLocked(d.place);
    } else if (const MemoryRecallHit* hit = walkedHit(d)) {
      read[i] = *hit;
    } else {
      walks[d.conversation][d.place] = i;
    }
  }
  for (const auto& walk : walks) {
    const auto& wanted = walk.second;
    size_t place = 0;
    ++streamingConversationWalks_;
    visitRecallSourcesLocked(
        {std::string(walk.first)},
        [&](MemoryRecallHit&& hit) {
          if (auto at = wanted.find(place++); at != wanted.end()) read[at->second] = std::move(hit);
        },
        [](size_t) { return true; });
  }
  std::vector<MemoryRecallHit> out;
  out.reserve(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (!read[i] || memoryDocumentHash(*read[i]) != chosen[i]->hashText()) throw Rejected("embedding_source_missing");
    out.push_back(std::move(*read[i]));
  }
  return out;
}

size_t MemoryStore::streamingCacheBytesLocked() const {
  const bool ownEvents = !keepOpened_;
  size_t bytes = streamingNotes_.capacity() * sizeof(streamingNotes_[0]) + streamingRead_.capacity() / 8;
  for (const auto& d : streamingNotes_) {
    if (d) bytes += keptDocumentBytes(*d, ownEvents);
  }
  bytes += streamingTokens_.bucket_count() * sizeof(void*);
  for (const auto& entry : streamingTokens_) bytes += tokenBytes(entry.first);
  bytes += streamingDigestBytesLocked();
  if (streaming_) {
    const StreamingScope& w = *streaming_;
    bytes += sizeof(StreamingScope) + w.documents.capacity() * sizeof(w.documents[0]);
    for (const std::string& c : w.conversations) bytes += sizeof(c) + c.capacity();
    for (const auto& d : w.documents) {
      if (!d->note) bytes += keptDocumentBytes(*d, ownEvents);
    }
    if (w.selection) bytes += sizeof(StreamingSelection) + w.selection->events.capacity() * sizeof(void*) * 2;
  }
  return bytes;
}

size_t MemoryStore::streamingDigestBytesLocked() const {
  return streamingDigestAt_.capacity() * sizeof(uint32_t) + streamingDigests_.capacity() * sizeof(StreamingNoteDigest);
}

void MemoryStore::boundStreamingCacheLocked() const noexcept {
  if (streamingCacheBytesLocked() <= streamingCacheBytes_) return;
  streaming_.reset();
  std::vector<std::shared_ptr<const StreamingDocument>>().swap(streamingNotes_);
  std::unordered_map<std::string, uint32_t>().swap(streamingTokens_);
  std::vector<bool>().swap(streamingRead_);
  std::vector<uint32_t>().swap(streamingDigestAt_);
  std::vector<StreamingNoteDigest>().swap(streamingDigests_);
  streamingCountedDocuments_ = 0;
}

namespace {

// The lexical index's own arithmetic over the documents of a walk, in walk
// order: each document adds its text's bytes and one posting per distinct
// token, each token new to the index one term. `add` throws the budget
// refusal the index build meets at that document.
class IndexArithmetic {
 public:
  explicit IndexArithmetic(const std::unordered_map<std::string, uint32_t>& numbers) : numbers_(numbers) {}

  // A counted document (of text `text`) lists no token numbers.
  void add(const StreamingDocument& d, std::string_view text) {
    textBytes_ += d.textBytes;
    if (documents_ >= kMaxRecallDocuments || textBytes_ > kMaxRecallTextBytes) throw Rejected("recall_index_budget");
    if (!d.counted) {
      for (uint32_t token : d.tokens) numbered(token);
    } else {
      for (std::string& token : recallTokens(text)) {
        if (auto at = numbers_.find(token); at != numbers_.end()) {
          numbered(at->second);
        } else {
          term(unnumbered_.insert(std::move(token)).second);
        }
      }
    }
    ++documents_;
  }

 private:
  void term(bool added) {
    if (added) {
      if (terms_ >= kMaxRecallTerms) throw Rejected("recall_index_terms_budget");
      ++terms_;
    }
    if (++postings_ > kMaxRecallPostings) throw Rejected("recall_index_postings_budget");
  }
  void numbered(uint32_t token) {
    if (token >= seen_.size()) seen_.resize(numbers_.size());
    const bool added = !seen_[token];
    seen_[token] = true;
    term(added);
  }

  const std::unordered_map<std::string, uint32_t>& numbers_;
  size_t documents_ = 0;
  size_t textBytes_ = 0;
  size_t terms_ = 0;
  size_t postings_ = 0;
  std::vector<bool> seen_;
  // The tokens of documents read but not kept that the store has not
  // numbered.
  std::unordered_set<std::string> unnumbered_;
};

}  // namespace

std::string MemoryStore::recallIndexBudgetLocked(const std::vector<std::string>& scope) const {
  // Below the document budget the index is built at once: most scopes fit.
  try {
    if (recallDocumentBoundLocked(scope) <= kMaxRecallDocuments) return "";
  } catch (const Rejected&) {
    return "";
  }
  const StreamingBound bound{*this};
  if (StreamingRecallWalk* walk = recallWalk_; walk && !walk->scope) {
    // The recall under way walks this scope anyway: the arithmetic rides on
    // its walk, which is kept for it when the scope is beyond the index.
    std::shared_ptr<const StreamingScope> walked =
        walkStreamingScopeLocked(scope, recallHeadsHash(heads_), recallScopeHash(scope), walk->termsOf(), walk, true);
    if (walk->indexBudget.empty()) {
      // The index fits, or its build meets the walk's refusal first (the
      // same documents in the same order): answered without walking again.
      const std::string refusal = walk->readRefusal;
      walk->read.clear();
      walk->readRefusal.clear();
      if (!refusal.empty()) throw Rejected(refusal);
      return "";
    }
    if (!walked->partial) streaming_ = walked;
    walk->scope = std::move(walked);
    return walk->indexBudget;
  }
  IndexArithmetic arithmetic(streamingTokens_);
  try {
    walkStreamingDocumentsLocked(
        scope, [&](const std::shared_ptr<const StreamingDocument>& d, MemoryRecallHit*, std::string_view text) {
          arithmetic.add(*d, text);
        });
  } catch (...) {
    // Any other refusal is left to the build, which meets it first.
    std::string code = Code(std::current_exception());
    if (recallCacheBudget(code)) return code;
  }
  return "";
}

std::shared_ptr<const StreamingScope> MemoryStore::walkStreamingScopeLocked(const std::vector<std::string>& scope,
                                                                          std::string heads, std::string scopeHash,
                                                                          const RecallTerms& terms,
                                                                          StreamingRecallWalk* into,
                                                                          bool tellIndexBudget) const {
  auto out = std::make_shared<StreamingScope>();
  out->heads = std::move(heads);
  out->scope = std::move(scopeHash);
  StreamingScope& w = *out;
  w.conversations = scope;
  reserveStreamingScopeLocked(scope, w);
  std::optional<IndexArithmetic> arithmetic;
  if (into && tellIndexBudget) arithmetic.emplace(streamingTokens_);
  // Past kMaxStreamingDocuments the walk stops, unless it reads on for
  // its recall's readiness check.
  bool tooMany = false;
  try {
    w.partial = !walkStreamingDocumentsLocked(
        w.conversations,
        [&](const std::shared_ptr<const StreamingDocument>& d, MemoryRecallHit* read, std::string_view text) {
          if (arithmetic) {
            try {
              arithmetic->add(*d, text);
            } catch (const Rejected& e) {
              into->indexBudget = e.code();
              arithmetic.reset();
            }
          }
          if (tooMany) return;
          if (w.documents.size() >= kMaxStreamingDocuments) {
            tooMany = true;
            if (into && into->readAll) return;
            throw Rejected("embedding_source_budget");
          }
          w.documents.push_back(d);
          if (into && read && !d->note) into->read.emplace(d.get(), std::move(*read));
        },
        &terms, true);
  } catch (const Rejected& e) {
    // Walk refusals are answered after the documents before them were
    // checked, as a walk that checks each document as it comes answers.
    // What the walk charged is not known: the scope answers once.
    w.refusal = e.code();
    w.partial = true;
    if (into && !tooMany) into->readRefusal = e.code();
  }
  if (tooMany && w.refusal.empty()) {
    w.refusal = "embedding_source_budget";
    w.partial = true;
  }
  if (w.partial && w.refusal.empty()) {
    // This scope's recalls count documents: they need room for those too,
    // so the notes kept last are given up until what is kept leaves it.
    try {
      streamingCountedDocuments_ = std::max<size_t>(1, recallDocumentBoundLocked(scope));
    } catch (const Rejected&) {
      streamingCountedDocuments_ = 1;
    }
    const size_t target = streamingKeepTargetLocked(scope);
    size_t held = streamingCacheBytesLocked() - streamingDigestBytesLocked();
    for (size_t p = streamingNotes_.size(); p > 0 && held > target; --p) {
      if (const auto& d = streamingNotes_[p - 1]) {
        held -= std::min(held, keptDocumentBytes(*d, !keepOpened_));
        streamingNotes_[p - 1].reset();
      }
    }
  }
  if (into) {
    into->asked.assign(streamingTokens_.size(), 0);
    for (const std::string& token : terms.tokens()) {
      if (auto at = streamingTokens_.find(token); at != streamingTokens_.end()) into->asked[at->second] = 1;
    }
  }
  return out;
}

namespace {

// The embedding events of `conversations` under one model, in log order,
// chained by document hash.
StoredVectors storedVectors(const MemoryStore& store, const std::vector<size_t>& positions,
                            const std::unordered_set<std::string_view>& conversations, const std::string& model) {
  StoredVectors stored;
  stored.events.reserve(positions.size());
  stored.positions.reserve(positions.size());
  stored.next.reserve(positions.size());
  stored.chains.reserve(positions.size());
  for (size_t position : positions) {
    std::shared_ptr<const OpenedMemory> held;
    const OpenedMemory& e = store.openedRefLocked(position, held);
    const MemoryEmbedding& m = *e.payload.embedding;
    if (m.modelHash != model || !conversations.count(e.header.conversation)) continue;
    const uint32_t number = uint32_t(stored.events.size());
    auto [chain, added] = stored.chains.try_emplace(m.documentHash, number, number);
    if (!added) {
      stored.next[chain->second.second] = number;
      chain->second.second = number;
    }
    stored.next.push_back(StoredVectors::kNone);
    stored.events.push_back(&e);
    stored.positions.push_back(position);
    if (held) {
      stored.held.resize(stored.events.size());
      stored.held.back() = std::move(held);
    }
  }
  return stored;
}

// The vector of one document among the stored events: that of the replica
// with the smallest key, each replica agreeing with the one before it.
StreamingChoice chooseVector(const MemoryStore& store, const StoredVectors& stored, const StreamingDocument& d,
                             size_t dimensions) {
  StreamingChoice out;
  auto at = stored.chains.find(d.hashText());
  if (at == stored.chains.end()) return out;
  const std::string_view conversation = d.conversation;
  const OpenedMemory* previous = nullptr;
  uint32_t selected = StoredVectors::kNone;
  for (uint32_t n = at->second.first; n != StoredVectors::kNone; n = stored.next[n]) {
    const OpenedMemory& s = *stored.events[n];
    if (s.header.conversation != conversation) continue;
    if (vectorOf(s).size() != dimensions) {
      out.refusal = "embedding_dimension_conflict";
      return out;
    }
    if (previous && !(embeddingDot(vectorOf(*previous), vectorOf(s)) >= kReplicaAgreement)) {
      out.refusal = "embedding_replica_conflict";
      return out;
    }
    previous = &s;
    if (selected == StoredVectors::kNone || keyBefore(s.header, stored.events[selected]->header)) selected = n;
  }
  if (selected != StoredVectors::kNone) {
    const bool own = selected < stored.held.size() && stored.held[selected];
    out.event = own ? stored.held[selected] : store.openedLocked(stored.positions[selected]);
  }
  return out;
}

}  // namespace

std::shared_ptr<const StreamingSelection> MemoryStore::selectStreamingVectorsLocked(const StreamingScope& walked,
                                                                                 const std::string& model,
                                                                                 size_t dimensions) const {
  auto out = std::make_shared<StreamingSelection>();
  out->model = std::make_shared<const std::string>(model);
  out->dimensions = dimensions;
  // The stored events are gathered only for a document whose choice was
  // made among fewer embedding events, or for another model or length.
  const size_t embeddings = embeddingPositions_.size();
  std::optional<StoredVectors> stored;
  out->events.resize(walked.documents.size());
  for (size_t i = 0; i < walked.documents.size(); ++i) {
    const StreamingDocument& d = *walked.documents[i];
    StreamingChoice& choice = d.choice;
    if (choice.embeddings != embeddings || !choice.model || *choice.model != model ||
        choice.dimensions != dimensions) {
      if (!stored) {
        std::unordered_set<std::string_view> conversations;
        for (const auto& w : walked.documents) conversations.insert(w->conversation);
        stored = storedVectors(*this, embeddingPositions_, conversations, model);
      }
      choice = chooseVector(*this, *stored, d, dimensions);
      choice.embeddings = embeddings;
      choice.model = out->model;
      choice.dimensions = dimensions;
    }
    if (!choice.refusal.empty()) {
      out->refusal = choice.refusal;
      return out;
    }
    if (choice.event) {
      out->events[i] = choice.event;
      ++out->indexed;
    }
  }
  return out;
}

MemoryRecallResult MemoryStore::recallSemanticStreamingLocked(const MemoryRecallQuery& q, const std::string& model,
                                                              const std::vector<float>& queryVector,
                                                              const StreamingRecallWalk* recallWalk) {
  // However the recall ends, what it leaves kept stays within the bound.
  const StreamingBound bound{*this};
  std::vector<std::string> scope = recallScope(q.conversations);
  std::string headsHash = recallHeadsHash(heads_);
  std::string scopeHash = recallScopeHash(scope);
  // Held here: the bound may drop the store's own hold, and a partial scope
  // is held only here.
  std::shared_ptr<const StreamingScope> kept;
  // This recall's walk, when it walks here.
  std::optional<StreamingRecallWalk> own;
  if (recallWalk && recallWalk->scope && recallWalk->scope->heads == headsHash &&
      recallWalk->scope->scope == scopeHash && recallWalk->query == q.query) {
    kept = recallWalk->scope;
  } else {
    recallWalk = nullptr;
    kept = streaming_;
    if (!kept || kept->heads != headsHash || kept->scope != scopeHash) {
      streaming_.reset();
      kept.reset();
      own.emplace(q.query);
      kept = walkStreamingScopeLocked(scope, std::move(headsHash), std::move(scopeHash), own->termsOf(), &*own);
      if (!kept->partial) streaming_ = kept;
      recallWalk = &*own;
    }
  }
  const StreamingScope& walked = *kept;
  if (!walked.selection || *walked.selection->model != model ||
      walked.selection->dimensions != queryVector.size()) {
    walked.selection.reset();
    walked.selection = selectStreamingVectorsLocked(walked, model, queryVector.size());
  }
  const StreamingSelection& selection = *walked.selection;
  if (!selection.refusal.empty()) throw Rejected(selection.refusal);
  if (!walked.refusal.empty()) throw Rejected(walked.refusal);
  if (selection.indexed == 0) throw Rejected("embedding_index_unavailable");

  const size_t count = walked.documents.size();
  std::vector<FusionEntry> entries(count);
  std::vector<const std::vector<float>*> vectors;
  std::vector<uint32_t> numbers;
  vectors.reserve(selection.indexed);
  numbers.reserve(selection.indexed);
  for (size_t i = 0; i < count; ++i) {
    entries[i].number = i;
    if (selection.events[i]) {
      numbers.push_back(uint32_t(i));
      vectors.push_back(&selection.events[i]->payload.embedding->vector);
    }
  }
  std::vector<double> scores = semanticScores(vectors, queryVector);
  for (size_t i = 0; i < numbers.size(); ++i) {
    entries[numbers[i]].semantic = true;
    entries[numbers[i]].score = scores[i];
  }
  // Counted documents hold their count; the others list their tokens,
  // whose numbers are marked for the query's tokens (by the walk of this
  // recall as it ended, when it walked).
  std::vector<uint8_t> marked;
  if (!recallWalk) {
    marked.resize(streamingTokens_.size());
    for (const std::string& token : recallTokens(q.query)) {
      if (auto at = streamingTokens_.find(token); at != streamingTokens_.end()) marked[at->second] = 1;
    }
  }
  const std::vector<uint8_t>& asked = recallWalk ? recallWalk->asked : marked;
  for (size_t i = 0; i < count; ++i) {
    const StreamingDocument& d = *walked.documents[i];
    if (d.counted) {
      entries[i].lexical = int64_t(d.lexical);
      continue;
    }
    int64_t lexical = 0;
    for (uint32_t token : d.tokens) lexical += token < asked.size() ? asked[token] : 0;
    entries[i].lexical = lexical;
  }
  // The compact JSON of a document with its matched terms and score: the
  // walked form holds "matched_terms":0 and no score.
  auto bytesOf = [&](const FusionEntry& e) {
    size_t bytes = walked.documents[e.number]->bytes - 1 + std::to_string(e.lexical).size();
    if (e.semantic) bytes += kScoreMember.size() + Canonical(e.score).size();
    return bytes;
  };
  std::vector<FusionEntry> order = fuseRankings(std::move(entries));

  MemoryRecallResult r = emptyRecallResultLocked(q, scope, kHybridIndexKind);
  r.modelHash = model;
  r.indexedDocuments = int64_t(selection.indexed);
  r.totalDocuments = int64_t(count);
  r.totalMatches = int64_t(order.size());
  r.omitted = r.totalMatches;
  size_t running = Canonical(r).size();

  // Choose by arithmetic, in answer order.
  std::vector<const FusionEntry*> chosen;
  for (const FusionEntry& e : order) {
    if (int64_t(chosen.size()) >= q.limit) break;
    size_t candidate = running + bytesOf(e) + (chosen.empty() ? 0 : 1);
    if (int64_t(candidate) > q.budgetBytes - kRecallBudgetSlack) continue;
    chosen.push_back(&e);
    running = candidate;
  }

  std::vector<const StreamingDocument*> documents;
  documents.reserve(chosen.size());
  for (const FusionEntry* e : chosen) documents.push_back(walked.documents[e->number].get());
  std::vector<MemoryRecallHit> read = streamingMatchesLocked(documents, recallWalk ? &recallWalk->read : nullptr);
  for (size_t i = 0; i < chosen.size(); ++i) {
    MemoryRecallHit& doc = read[i];
    doc.matchedTerms = chosen[i]->lexical;
    if (chosen[i]->semantic) doc.semanticScore = chosen[i]->score;
    r.matches.push_back(std::move(doc));
  }
  r.omitted = r.totalMatches - int64_t(r.matches.size());
  if (int64_t(Canonical(r).size()) > q.budgetBytes) throw Rejected("recall_response_budget");
  return r;
}

}  // namespace security
