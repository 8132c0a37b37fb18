#include <gtest/gtest.h>
#include <malloc.h>

// The sanitizers' allocators count their own heap (not every compiler
// ships the header that declares it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "security/memory/semantic_fixture.h"

namespace security {
namespace {

using testing::kModel;
using testing::planar;

// The heap bytes the program holds, as its allocator counts them.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class StreamingRecallTest : public testing::SemanticTest {
 public:
  MemoryRecallResult streaming(const MemoryRecallQuery& q, std::vector<float> v = {1.0f, 0.0f}) {
    std::lock_guard<std::mutex> g(s->mutex());
    return s->recallSemanticStreamingLocked(q, kModel, v);
  }
  MemoryRecallResult cached(const MemoryRecallQuery& q, std::vector<float> v = {1.0f, 0.0f}) {
    return s->RecallSemantic(q, kModel, v, {});
  }
  void messages() {
    say("m1", "apple banana");
    say("m2", "banana cherry " + std::string(150, 'y'));
    say("m3", "cherry date");
    say("m4", "nothing here " + std::string(300, 'z'));
    say("m5", "banana");
    embed("alpha", document("m1"), planar(0.1));
    embed("alpha", document("m3"), planar(0.5));
    embed("beta", document("m4"), planar(0.3));
    embed("beta", document("m5"), planar(2.0));
  }
};

// Without identical documents the two forms answer alike, and both answer
// the heads and query hashes of lexical recall.
TEST_F(StreamingRecallTest, AnswersAsTheCachedRecallOnASmallScope) {
  messages();
  say("x1", "banana", "chat-2");
  for (const MemoryRecallQuery& q :
       {query("banana cherry", {"chat-2", "chat-1"}), query("banana", {"chat-1"}, 2), query("date", {"chat-1"}, 3, 900)}) {
    MemoryRecallResult a = streaming(q);
    EXPECT_EQ(Canonical(a), Canonical(cached(q)));
    MemoryRecallResult lexical = s->Recall(q, {});
    EXPECT_EQ(a.headsHash, lexical.headsHash);
    EXPECT_EQ(a.queryHash, lexical.queryHash);
    EXPECT_EQ(a.indexKind, "hybrid-vector-v1");
    EXPECT_EQ(a.indexedDocuments, 4);
  }
}

// Replicas a, b, c of one document: a and b agree, b and c agree, a and c
// do not. Streaming compares consecutive replicas only and selects a (the
// smallest key); the cached recall compares c with the held a and refuses.
TEST_F(StreamingRecallTest, ConsecutiveReplicasOnly) {
  say("m1", "words");
  double step = std::acos(0.99993);
  MemoryRecallHit doc = document("m1");
  embed("alpha", doc, planar(0), kModel, "emb-a");
  embed("alpha", doc, planar(step), kModel, "emb-b");
  embed("alpha", doc, planar(2 * step), kModel, "emb-c");
  MemoryRecallResult r = streaming(query("words"), {0.0f, 1.0f});
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].semanticScore, double(planar(0)[1]));
  EXPECT_EQ(CodeOf([&] { cached(query("words"), {0.0f, 1.0f}); }), "embedding_replica_conflict");

  // A replica that disagrees with its predecessor is refused here too.
  embed("beta", doc, planar(0), kModel, "emb-d");
  EXPECT_EQ(CodeOf([&] { streaming(query("words"), {0.0f, 1.0f}); }), "embedding_replica_conflict");
}

// The walked documents and their vectors are kept for the next query only
// while nothing is added; queries of other words, models and lengths over
// the kept walk answer as over a fresh one.
TEST_F(StreamingRecallTest, WalkKeptUntilTheLogMoves) {
  messages();
  const MemoryRecallQuery q = query("banana cherry", {"chat-1"}, 3, 1800);
  const std::string first = Canonical(streaming(q));
  EXPECT_EQ(Canonical(streaming(query("date"))), Canonical(cached(query("date"))));
  EXPECT_EQ(CodeOf([&] { streaming(q, {1.0f, 0.0f, 0.0f}); }), "embedding_dimension_conflict");
  EXPECT_EQ(CodeOf([&] {
              std::lock_guard<std::mutex> g(s->mutex());
              s->recallSemanticStreamingLocked(q, testing::kOtherModel, {1.0f, 0.0f});
            }),
            "embedding_index_unavailable");
  EXPECT_EQ(Canonical(streaming(q)), first);

  embed("beta", document("m2"), {1.0f, 0.0f});
  MemoryRecallResult moved = streaming(q);
  EXPECT_EQ(moved.indexedDocuments, 5);
  EXPECT_EQ(ids(moved).front(), "m2");
  EXPECT_EQ(Canonical(moved), Canonical(cached(q)));
  say("m6", "banana cherry");
  MemoryRecallResult grown = streaming(q);
  EXPECT_EQ(grown.totalDocuments, 6);
  EXPECT_EQ(Canonical(grown), Canonical(cached(q)));
}

// The store keeps what the walk derived from each account note and the
// vector chosen for it; after each kind of added event the answer equals
// that of a fresh walk (a read snapshot keeps nothing walked), and a new
// embedding makes the notes choose their vectors again.
TEST_F(StreamingRecallTest, KeptNotesAnswerAsAFreshWalk) {
  add("alpha", "notes", "n1", testing::workingMemory("apple banana"));
  add("alpha", "notes", "n2", testing::workingMemory("banana cherry"));
  add("alpha", "notes", "n3", testing::workingMemory("cherry"));
  say("m1", "banana date");
  embed("alpha", document("n1", {"notes"}), planar(0.1));
  embed("alpha", document("m1"), planar(0.4));
  const MemoryRecallQuery q = query("banana cherry", {"notes", "chat-1"});
  auto fresh = [&] {
    std::unique_ptr<MemoryStore> view = s->readSnapshot();
    std::lock_guard<std::mutex> g(view->mutex());
    return Canonical(view->recallSemanticStreamingLocked(q, kModel, {1.0f, 0.0f}));
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    int64_t indexed;
    int64_t total;
    std::string code;
  };
  const std::vector<Step> steps = {
      {"first walk", [] {}, 2, 4, ""},
      {"a message elsewhere", [&] { say("x1", "banana", "chat-2"); }, 2, 4, ""},
      {"a new note", [&] { add("alpha", "notes", "n4", testing::workingMemory("banana")); }, 2, 5, ""},
      {"a vector for a kept note", [&] { embed("beta", document("n2", {"notes"}), planar(0.2)); }, 3, 5, ""},
      {"a note removed",
       [&] {
         add("alpha", std::string(kNoteDeletionsConversation), "r1",
             testing::workingMemory(testing::removalText("alpha", "n3", "cherry")));
       },
       3, 4, ""},
      {"an agreeing replica", [&] { embed("beta", document("n1", {"notes"}), planar(0.1)); }, 3, 4, ""},
      {"a replica of another length", [&] { embed("alpha", document("n2", {"notes"}), {1.0f, 0.0f, 0.0f}); }, 0,
       0, "embedding_dimension_conflict"},
  };
  for (const Step& step : steps) {
    step.change();
    if (!step.code.empty()) {
      EXPECT_EQ(CodeOf([&] { streaming(q); }), step.code) << step.name;
      EXPECT_EQ(CodeOf(fresh), step.code) << step.name;
      continue;
    }
    MemoryRecallResult r = streaming(q);
    EXPECT_EQ(r.indexedDocuments, step.indexed) << step.name;
    EXPECT_EQ(r.totalDocuments, step.total) << step.name;
    EXPECT_EQ(Canonical(r), fresh()) << step.name;
    // Again over the kept walk.
    EXPECT_EQ(Canonical(streaming(q)), Canonical(r)) << step.name;
  }
}

// Streaming recall keeps no text past its walk, and what it keeps stays
// within the store's bound (lowered here to 4 MiB): over 4,200 notes of
// some 1,500 bytes each (6 MiB of text, beyond the lexical index), twenty
// recalls, every other one after an event added elsewhere, leave the heap
// grown by no more than the bound. Notes of few words keep their walk;
// notes of 150 words each would keep more than the bound (their token
// numbers and postings), so the store keeps those that fit and each recall
// reads and counts the rest, and a few recalls show it. The answers stay
// those of a fresh walk.
TEST_F(StreamingRecallTest, KeepsNoTextPastTheWalk) {
  constexpr size_t kNotes = 4200;
  constexpr size_t kBound = size_t(4) << 20;
  streamingCacheBytes = kBound;
  auto filler = [](size_t i) {
    std::string t = "note " + std::to_string(i);
    while (t.size() < 1500) t += " filler words";
    return t;
  };
  auto wordy = [](size_t i) {
    std::string t = "note " + std::to_string(i);
    for (int w = 0; w < 150; ++w) t += " w" + std::to_string(w);
    while (t.size() < 1500) t += " filler words";
    return t;
  };
  struct Case {
    const char* name;
    std::function<std::string(size_t)> text;
    bool kept;
    int rounds;
  } cases[] = {{"few words", filler, true, 20}, {"many words", wordy, true, 4}};
  const MemoryRecallQuery q = query("note 7", {"notes"});
  for (const Case& c : cases) {
    s = notesStore(c.name, kNotes, c.text);
    embed("alpha", document("n7", {"notes"}), {1.0f, 0.0f});
    embed("alpha", document("n70", {"notes"}), {0.6f, 0.8f});
    std::string fresh;
    {
      std::unique_ptr<MemoryStore> view = s->readSnapshot();
      std::lock_guard<std::mutex> g(view->mutex());
      fresh = Canonical(view->recallSemanticStreamingLocked(q, kModel, {1.0f, 0.0f}));
    }
    const size_t before = heapInUse();
    for (int round = 0; round < c.rounds; ++round) {
      MemoryRecallResult r = s->RecallSemantic(q, kModel, {1.0f, 0.0f}, {});
      if (round == 0) {
        EXPECT_EQ(Canonical(r), fresh) << c.name;
      }
      EXPECT_EQ(r.totalDocuments, int64_t(kNotes)) << c.name;
      ASSERT_FALSE(r.matches.empty()) << c.name;
      EXPECT_EQ(r.matches[0].note.id, "n7") << c.name;
      std::lock_guard<std::mutex> g(s->mutex());
      const size_t kept = s->streamingCacheBytesLocked();
      EXPECT_LE(kept, kBound) << c.name << " " << round;
      // A dropped walk leaves an empty token map's one bucket.
      EXPECT_EQ(kept > 4096, c.kept) << c.name << " " << round << " " << kept;
      if (round % 2 == 0) {
        std::string id = "x" + std::to_string(round);
        s->appendLocked("alpha", "chat-2", id,
                        testing::transcriptPayload(testing::message("t1", id, "user", "elsewhere")), &bulk.signer);
      }
    }
    EXPECT_LE(heapInUse(), before + kBound) << c.name;
  }
}

// What the store keeps of streaming walks never changes an answer: the
// same scope beyond the lexical index (4,200 notes and a conversation of
// messages) answers the same queries alike, after the same added events,
// whether the store's bound keeps all of the walk, only some of the notes
// (the rest read and counted in each recall's one walk), or nothing; and
// what is kept stays within the bound.
TEST_F(StreamingRecallTest, AnswersAlikeWhateverTheBoundKeeps) {
  constexpr size_t kNotes = 4200;
  auto text = [](size_t i) {
    return "note " + std::to_string(i) + " w" + std::to_string(i % 7) + " v" + std::to_string(i % 13);
  };
  auto more = [](bench::LogWriter& w) {
    w.write("chat-1", "chat-1-t", testing::transcriptPayload(testing::created("t1", "goal")));
    for (int m = 0; m < 5; ++m) {
      std::string id = "m" + std::to_string(m);
      w.write("chat-1", id + "-e",
              testing::transcriptPayload(testing::message("t1", id, "user", "w" + std::to_string(m) + " said")));
    }
  };
  struct Bound {
    const char* name;
    size_t bytes;
    bool keptSome;
  };
  // A walk leaves room under the bound for the recall's own working memory
  // (more once the scope is found beyond what the store keeps): 2.25 MiB
  // keeps some of the notes, and 2 KiB next to nothing (an empty token map
  // still holds one bucket).
  const Bound bounds[] = {{"all kept", kMaxStreamingCacheBytes, true},
                          {"some notes kept", size_t(9) << 18, true},
                          {"next to nothing kept", 2048, false}};
  size_t keptWhole = 0;
  // Each store seals its events under fresh nonces: the answers are
  // compared without their event digests.
  auto undigested = [](MemoryRecallResult r) {
    r.headsHash.clear();
    for (MemoryRecallHit& h : r.matches) {
      for (EventReference& e : h.sources) e.hash.clear();
    }
    return Canonical(r);
  };
  const std::vector<MemoryRecallQuery> queries = {query("note 7 w3", {"notes", "chat-1"}),
                                                  query("v5 said", {"chat-1", "notes"}, 5, 2000),
                                                  query("w2", {"notes", "chat-1"}, 12, 900)};
  std::vector<std::string> reference;
  for (const Bound& b : bounds) {
    streamingCacheBytes = b.bytes;
    s = notesStore(std::string("bound-") + b.name, kNotes, text, more);
    embed("alpha", document("n7", {"notes"}), {1.0f, 0.0f});
    embed("alpha", document("m2"), planar(0.3));
    std::vector<std::string> answers;
    int64_t walked = kNotes + 5;
    auto ask = [&] {
      for (const MemoryRecallQuery& q : queries) {
        MemoryRecallResult r = s->RecallSemantic(q, kModel, planar(0.1), {});
        EXPECT_EQ(r.totalDocuments, walked) << b.name;
        answers.push_back(undigested(r));
        std::lock_guard<std::mutex> g(s->mutex());
        const size_t kept = s->streamingCacheBytesLocked();
        EXPECT_LE(kept, b.bytes) << b.name;
        EXPECT_EQ(kept > 4096, b.keptSome) << b.name << " " << kept;
        // Only the first bound keeps the whole walk.
        if (b.bytes == kMaxStreamingCacheBytes) {
          keptWhole = std::max(keptWhole, kept);
        } else {
          EXPECT_LT(kept, keptWhole) << b.name;
        }
      }
    };
    ask();
    auto append = [&](const std::string& conversation, const std::string& id, const MemoryPayload& p) {
      std::lock_guard<std::mutex> g(s->mutex());
      s->appendLocked("alpha", conversation, id, p, &bulk.signer);
    };
    append("chat-2", "x1-e", testing::transcriptPayload(testing::message("t1", "x1", "user", "elsewhere")));
    ask();
    embed("alpha", document("n3000", {"notes"}), planar(0.1));
    append("notes", "n-late", testing::workingMemory("note late w2"));
    ++walked;
    ask();
    {
      // A fresh walk (a read snapshot keeps nothing walked) answers alike.
      std::unique_ptr<MemoryStore> view = s->readSnapshot();
      std::lock_guard<std::mutex> g(view->mutex());
      EXPECT_EQ(undigested(view->recallSemanticStreamingLocked(queries[0], kModel, planar(0.1))), answers[6])
          << b.name;
    }
    if (reference.empty()) {
      reference = answers;
    } else {
      EXPECT_EQ(answers, reference) << b.name;
    }
  }
}

// Past what the bound keeps whole, the store keeps each counted note's
// digest by log position once a walk found the scope beyond what it keeps,
// and later walks count the note from its event's text: every answer equals that of a fresh walk (a read snapshot keeps
// nothing walked), through a digested note chosen as a match, a note added
// after the digests were made, a digested note removed (the live notes
// after it move up a place in the projection, not in the log), and a note
// of the same text under a new id (another document: its own hash, not the
// removed note's vector).
TEST_F(StreamingRecallTest, DigestedNotesAnswerAsAFreshWalk) {
  constexpr size_t kNotes = 4200;
  streamingCacheBytes = size_t(9) << 18;
  auto text = [](size_t i) {
    return "note " + std::to_string(i) + " w" + std::to_string(i % 7) + " v" + std::to_string(i % 13);
  };
  s = notesStore("digests", kNotes, text);
  embed("alpha", document("n7", {"notes"}), planar(0.4));
  embed("alpha", document("n4100", {"notes"}), planar(0.05));
  const MemoryRecallQuery q = query("note 4100 w5", {"notes"}, 3);
  auto fresh = [&] {
    std::unique_ptr<MemoryStore> view = s->readSnapshot();
    std::lock_guard<std::mutex> g(view->mutex());
    return Canonical(view->recallSemanticStreamingLocked(q, kModel, {1.0f, 0.0f}));
  };
  auto append = [&](const std::string& conversation, const std::string& id, const std::string& note) {
    std::lock_guard<std::mutex> g(s->mutex());
    s->appendLocked("alpha", conversation, id, testing::workingMemory(note), &bulk.signer);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    int64_t indexed;
    int64_t total;
    std::vector<std::string> ids;
  };
  const std::vector<Step> steps = {
      {"first walk", [] {}, 2, kNotes, {"n4100", "n5", "n7"}},
      {"again, the digests made", [] {}, 2, kNotes, {"n4100", "n5", "n7"}},
      {"again, from the digests", [] {}, 2, kNotes, {"n4100", "n5", "n7"}},
      {"a note added", [&] { append("notes", "n-late", "note 4100 w5 late"); }, 2, kNotes + 1,
       {"n4100", "n-late", "n7"}},
      {"a vector for the added note", [&] { embed("alpha", document("n-late", {"notes"}), planar(0.01)); }, 3,
       kNotes + 1, {"n4100", "n-late", "n7"}},
      {"a digested note removed",
       [&] {
         append(std::string(kNoteDeletionsConversation), "r1", testing::removalText("alpha", "n4100", text(4100)));
       },
       2, kNotes, {"n-late", "n5", "n7"}},
      {"its text under a new id", [&] { append("notes", "n4100-again", text(4100)); }, 2, kNotes + 1,
       {"n-late", "n4100-again", "n7"}},
  };
  for (const Step& step : steps) {
    step.change();
    MemoryRecallResult r = s->RecallSemantic(q, kModel, {1.0f, 0.0f}, {});
    EXPECT_EQ(r.indexedDocuments, step.indexed) << step.name;
    EXPECT_EQ(r.totalDocuments, step.total) << step.name;
    std::vector<std::string> ids;
    for (const MemoryRecallHit& h : r.matches) ids.push_back(h.note.id);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> wanted = step.ids;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(ids, wanted) << step.name;
    EXPECT_EQ(Canonical(r), fresh()) << step.name;
    std::lock_guard<std::mutex> g(s->mutex());
    // Most notes are counted, and digested from the walk that found the
    // scope beyond what is kept on: the digests stay within the bound with
    // what else is kept.
    if (&step != &steps[0]) {
      EXPECT_GT(s->streamingDigestBytesLocked(), kNotes * sizeof(StreamingNoteDigest) / 2) << step.name;
    }
    EXPECT_LE(s->streamingCacheBytesLocked(), streamingCacheBytes) << step.name;
  }
}

TEST_F(StreamingRecallTest, RefusalsOfTheWalk) {
  say("m1", "words");
  EXPECT_EQ(CodeOf([&] { streaming(query("words")); }), "embedding_index_unavailable");
  embed("alpha", document("m1"), {1.0f});
  EXPECT_EQ(CodeOf([&] { streaming(query("words")); }), "embedding_dimension_conflict");
}

// The size of the answer, measured by adding each chosen match's size (and
// a comma between two) to the size of the empty answer, equals the size of
// the encoded answer; a smaller match can follow one skipped as too large.
TEST_F(StreamingRecallTest, SizeArithmeticEqualsTheEncoding) {
  messages();
  struct Case {
    int64_t limit;
    int64_t budget;
    std::vector<std::string> ids;
  };
  // Fused order for "banana cherry": m1, m3, m5, m2, m4; m2 and m4 are the
  // large ones.
  // The empty answer takes 455 bytes; m1, m3, m5, m2 and m4 take 395, 394,
  // 389, 511 and 696.
  const std::vector<Case> cases = {
      {12, 8192, {"m1", "m3", "m5", "m2", "m4"}},
      {2, 8192, {"m1", "m3"}},
      {12, 2200, {"m1", "m3", "m5", "m2"}},
      // 455 + 395 + 1 + 394 = 1245 passes 1274 - 32; m5 (1240) still fits.
      {12, 1274, {"m1", "m5"}},
      {12, 1271, {"m1"}},
      {12, 800, {}},
  };
  for (const Case& c : cases) {
    MemoryRecallResult r = streaming(query("banana cherry", {"chat-1"}, c.limit, c.budget));
    EXPECT_EQ(ids(r), c.ids) << c.budget;
    EXPECT_EQ(r.totalMatches, 5);
    EXPECT_EQ(r.omitted, 5 - int64_t(c.ids.size()));
    MemoryRecallResult empty = r;
    empty.matches.clear();
    empty.omitted = empty.totalMatches;
    size_t measured = Canonical(empty).size();
    for (size_t i = 0; i < r.matches.size(); ++i) measured += Canonical(r.matches[i]).size() + (i ? 1 : 0);
    EXPECT_EQ(Canonical(r).size(), measured) << c.budget;
    EXPECT_LE(int64_t(Canonical(r).size()), c.budget - kRecallBudgetSlack) << c.budget;
  }
}

// A scope of more documents than the lexical index holds is refused with
// the refusal the index build meets, told without building it from the
// documents the walk keeps: the document, terms and postings budgets, each
// reached first; a scope whose bound passes the budget but whose documents
// fit is indexed.
TEST_F(StreamingRecallTest, IndexBudgetToldByTheKeptWalk) {
  auto tokens = [](size_t i, size_t count, bool shared) {
    std::string out;
    for (size_t t = 0; t < count; ++t) out += (shared ? "w" : "u" + std::to_string(i) + "x") + std::to_string(t) + " ";
    return out;
  };
  struct Case {
    const char* name;
    size_t notes;
    std::function<std::string(size_t)> text;
    std::function<void(bench::LogWriter&)> more;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"documents", kMaxRecallDocuments + 1, {}, {}, "recall_index_budget"},
      // 17 tokens of each note's own pass 65536 terms at note 3855.
      {"terms", kMaxRecallDocuments + 1, [&](size_t i) { return tokens(i, 17, false); }, {},
       "recall_index_terms_budget"},
      // 65 tokens shared by every note pass 262144 postings at note 4033.
      {"postings", kMaxRecallDocuments + 1, [&](size_t i) { return tokens(i, 65, true); }, {},
       "recall_index_postings_budget"},
      // The task's record counts in the bound and gives no document.
      {"fits", kMaxRecallDocuments,
       {},
       [](bench::LogWriter& w) { w.write("chat-1", "chat-1-t", testing::transcriptPayload(testing::created("t1", "goal"))); },
       ""},
  };
  for (const Case& c : cases) {
    s = notesStore(std::string("budget-") + c.name, c.notes, c.text, c.more);
    const MemoryRecallQuery q = query("note w1 a", {"notes", "chat-1"});
    std::unique_ptr<MemoryStore> view = s->readSnapshot();
    std::string built = CodeOf([&] {
      std::lock_guard<std::mutex> g(view->mutex());
      view->buildRecallIndexLocked(recallScope(q.conversations), "", "");
    });
    EXPECT_EQ(built, c.code) << c.name;
    // Twice: the second walk reads the kept notes.
    for (int round = 0; round < 2; ++round) {
      std::string told = CodeOf([&] { s->Recall(q, {}); });
      EXPECT_EQ(told, c.code) << c.name << " " << round;
      std::string id = "x" + std::to_string(round);
      s->Append("alpha", "chat-2", id, testing::transcriptPayload(testing::message("t1", id, "user", "elsewhere")),
                &bulk.signer);
    }
    if (c.code.empty()) {
      MemoryRecallResult r = s->Recall(q, {});
      EXPECT_EQ(r.indexKind, "lexical-v1");
      EXPECT_EQ(r.totalMatches, int64_t(kMaxRecallDocuments));
    }
  }
}

// A scope over the index budget answers through streaming; without a
// current vector configured recall falls back to words, which fail with
// the index budget; 20001 documents are too many.
TEST_F(StreamingRecallTest, ScopesBeyondTheIndexBudget) {
  s = notesStore("big", 5000);
  s->SetLocalSemanticRecall(kModel, encoder);
  encoder->vectors["note 4500"] = {1.0f, 0.0f};
  MemoryRecallHit stale = document("n10", {"notes"});
  stale.note.text = "changed";
  embed("alpha", stale, {1.0f, 0.0f});
  MemoryRecallQuery q = query("note 4500", {"notes"}, 3);
  EXPECT_EQ(CodeOf([&] { s->RecallConfigured(q, {}); }), "recall_index_budget");
  EXPECT_EQ(encoder->calls, 1);

  embed("alpha", document("n4700", {"notes"}), {1.0f, 0.0f});
  embed("alpha", document("n4600", {"notes"}), planar(0.2));
  MemoryRecallResult r = s->RecallConfigured(q, {});
  EXPECT_EQ(r.indexKind, "hybrid-vector-v1");
  EXPECT_EQ(r.totalDocuments, 5000);
  EXPECT_EQ(r.indexedDocuments, 2);
  EXPECT_EQ(r.totalMatches, 5000);
  // n4500 leads the words (1/61) and n4700 the vectors (1/61 and its far
  // place among the words); n4600 is second by vector (1/62 and more) and
  // passes n0, second by words (1/62).
  EXPECT_EQ(ids(r), (std::vector<std::string>{"n4700", "n4500", "n4600"}));
  // Again at the same heads: the kept walk answers the readiness check.
  EXPECT_EQ(Canonical(s->RecallConfigured(q, {})), Canonical(r));

  s = notesStore("bigger", kMaxStreamingDocuments + 1);
  s->SetLocalSemanticRecall(kModel, encoder);
  embed("alpha", document("n4700", {"notes"}), {1.0f, 0.0f});
  EXPECT_EQ(CodeOf([&] { s->RecallConfigured(q, {}); }), "embedding_source_budget");
}

}  // namespace
}  // namespace security
