#include "security/memory/recall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "security/memory/reader_fixture.h"

namespace security {
namespace {

using testing::checkpoint;
using testing::created;
using testing::decision;
using testing::message;
using testing::workingMemory;

TEST(RecallTokens, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"Hello, WORLD hello_2 hello", {"hello", "world", "hello_2"}},
      {"Hello, WORLD! hello", {"hello", "world"}},
      {"a_b-c", {"a_b", "c"}},
      {"!?, ...", {}},
      {"", {}},
      // Unicode letters and numbers, simple lower-case mapping only.
      {"\xc3\x89""COLE \xc3\xa9""cole", {"\xc3\xa9""cole"}},
      {"\xce\xa3\xce\x91\xce\xa3", {"\xcf\x83\xce\xb1\xcf\x83"}},  // no final-sigma rule
      {"x\xc2\xb2 \xd9\xa3", {"x\xc2\xb2", "\xd9\xa3"}},          // superscript two, Arabic-Indic three
      {"\xe6\x97\xa5\xe6\x9c\xac\xe3\x80\x81\xe8\xaa\x9e", {"\xe6\x97\xa5\xe6\x9c\xac", "\xe8\xaa\x9e"}},
      // An invalid byte splits like punctuation.
      {"a\xff""b a", {"a", "b"}},
      // ASCII and other letters in one token; ASCII controls and symbols split.
      {"CAF\xc3\x89s caf\xc3\xa9S", {"caf\xc3\xa9s"}},
      {"Zz09\tA@b`c{d~e\x7f""f[g/h:i", {"zz09", "a", "b", "c", "d", "e", "f", "g", "h", "i"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recallTokens(c.text), c.tokens) << c.text;
    // Tokens are lower-cased and whole already: they split into themselves.
    std::string joined;
    for (const std::string& t : c.tokens) joined += t + " ";
    EXPECT_EQ(recallTokens(joined), c.tokens) << c.text;
  }
}

// Past the first few dozen distinct tokens repeats are still dropped, and
// an index posts each distinct token of a document once.
TEST(RecallTokens, RepeatsAmongManyTokens) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    expected.push_back("w" + std::to_string(i));
    text += "W" + std::to_string(i) + " w" + std::to_string(i / 2) + " ";
  }
  EXPECT_EQ(recallTokens(text), expected);

  LexicalRecallIndex index;
  MemoryRecallHit doc;
  doc.note.text = text;
  addRecallDocument(index, doc);
  doc.note.text = "w1 W1 w2";
  addRecallDocument(index, doc);
  EXPECT_EQ(index.postings.size(), 200u);
  EXPECT_EQ(index.postingCount, 202u);
  EXPECT_EQ(index.postings.at("w1"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(index.postings.at("w199"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(recallScores(index, {"w1", "w2", "w3", "nothing"}),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}, {1, 2}}));
}

// The count RecallTerms::matched gives, from the tokens of the split that
// takes every character through the Unicode tables: each token of the text
// meets the first query token equal to it that no earlier token met.
size_t matchedByCodePoint(const std::vector<std::string>& query, std::string_view text) {
  std::vector<bool> met(query.size());
  size_t count = 0;
  for (const std::string& token : recallTokenSequenceByCodePoint(text)) {
    for (size_t i = 0; i < query.size(); ++i) {
      if (!met[i] && query[i] == token) {
        met[i] = true;
        ++count;
        break;
      }
    }
  }
  return count;
}

std::vector<std::string> distinct(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const std::string& t : tokens) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// Runs of ASCII are split without the Unicode tables and every other run
// through them: the tokens (and so the words a query counts) are those of
// the split that takes every character through the tables, for ASCII next
// to every kind of other byte, wherever the text falls against the blocks
// of 64 bytes that the split reads.
TEST(RecallTokens, AsciiRunsSplitAsEveryCharacterThroughTheTables) {
  const std::string longWord(10000, 'Q');
  std::string longMixed;
  for (int i = 0; i < 400; ++i) longMixed += "Caf\xc3\xa9" "Bar_" + std::to_string(i) + " r\xc3\xa9sum\xc3\xa9, ";
  const std::vector<std::string> texts = {
      "",
      " ",
      "a",
      "Z",
      "HELLO_WORLD hello_world Hello_World",
      "0123 4567_89 x9",
      "a,b.c;d!e?f(g)h[i]j{k}l<m>n'o\"p`q~r@s#t$u%v^w&x*y-z+A=B|C\\D/E:F",
      "tab\there\nnew\rline\x7f" "del\x01" "ctl",
      std::string("nul\0byte", 8),
      // Combining acute accent after, before and between ASCII letters.
      "e\xcc\x81 E\xcc\x81t \xcc\x81" "e cafe\xcc\x81" "bar",
      // Letters whose lower case differs: É, Σ, İ (to "i"), the Kelvin
      // sign (to "k") and the Angstrom sign (to "å"), next to ASCII.
      "\xc3\x89" "cole \xc3\xa9" "cole \xce\xa3\xce\xa3 \xc4\xb0stanbul istanbul \xe2\x84\xaa" "elvin KELVIN kelvin "
      "\xe2\x84\xab" "ngstr\xc3\xb6m",
      "caf\xc3\xa9" "Bar CAF\xc3\x89" "BAR cafebar caf\xc3\xa9 bar",
      // Digits of other scripts, superscripts, fractions.
      "x\xc2\xb2 \xd9\xa3\xd9\xa4 \xc2\xbd" "ab 12\xc2\xbd",
      // Punctuation and spaces outside ASCII between ASCII words.
      "one\xe2\x80\x94two\xc2\xa0three\xe3\x80\x81" "four\xe2\x80\x8b" "five",
      "\xe6\x97\xa5\xe6\x9c\xac" "abc\xe8\xaa\x9e" "DEF",
      // Invalid bytes: alone, a lead byte cut by ASCII, a stray continuation.
      "a\xff" "b \xc3" "A \xe2\x82" "Z \x80" "q \xc3\xa9\xa9 ok\xf4\x90\x80\x80" "x",
      "\xc3",
      "abc\xe2\x84",
      longWord,
      longWord + "\xc3\xa9" + longWord,
      longMixed,
  };
  // Query sets: every ASCII case of the pieces met above, the same words
  // with other bytes, long words that share their first eight bytes, a
  // word named twice, and a token in upper case (which no text can give).
  std::vector<std::vector<std::string>> queries = {
      {"hello_world", "cole", "kelvin", "istanbul", "i", "x9", "cafebar", "bar", "two", "abc", "def"},
      {"\xc3\xa9" "cole", "\xcf\x83\xcf\x83", "\xc3\xa5" "ngstr\xc3\xb6m", "caf\xc3\xa9" "bar", "x\xc2\xb2",
       "\xd9\xa3\xd9\xa4", "\xe6\x97\xa5\xe6\x9c\xac" "abc\xe8\xaa\x9e" "def", "e", "t", "cafe"},
      {"abcdefghij", "abcdefghik", "abcdefgh", "abcdefg", std::string(10000, 'q'), std::string(9999, 'q')},
      {"a", "a", "b", "z", "q", "ok", "x"},
      {"Hello_World", "KELVIN", "HELLO_WORLD", "nul", "byte", "tab", "del", "ctl", "1234"},
  };
  for (const std::string& text : texts) queries.push_back(distinct(recallTokenSequenceByCodePoint(text)));

  auto check = [&](const std::string& text) {
    const std::vector<std::string> expected = recallTokenSequenceByCodePoint(text);
    EXPECT_EQ(recallTokenSequence(text), expected) << text.substr(0, 200);
    EXPECT_EQ(recallTokens(text), distinct(expected)) << text.substr(0, 200);
    for (const std::vector<std::string>& query : queries) {
      EXPECT_EQ(RecallTerms(query).matched(text), matchedByCodePoint(query, text)) << text.substr(0, 200);
    }
  };
  // Each text alone, after ASCII that runs into it or stops before it, so
  // that its bytes fall at every place of a block and its runs cross from
  // one block into the next; and all of them in one text.
  std::string all;
  for (const std::string& text : texts) {
    all += text + " ";
    const std::vector<size_t> shifts = text.size() > 256 ? std::vector<size_t>{0, 1, 63, 64}
                                                         : std::vector<size_t>{0, 1, 7, 8, 15, 16, 31, 56,
                                                                               57, 62, 63, 64, 65, 100, 127, 128};
    for (size_t shift : shifts) {
      check(std::string(shift, 'A') + text);
      check(std::string(shift, '.') + text);
      check(text + std::string(shift, 'b'));
    }
  }
  check(all);

  // Random texts over ASCII and the other bytes above.
  const std::vector<std::string> pieces = {"a", "Z", "k", "q", "_", "7", " ", ".", "\t", std::string(1, '\0'),
                                           "\xcc\x81", "\xc3\xa9", "\xc3\x89", "\xe2\x84\xaa", "\xc4\xb0",
                                           "\xce\xa3", "\xd9\xa3", "\xe2\x80\x94", "\xe6\x97\xa5", "\xff", "\xc3",
                                           "\x80", "\xf0\x9f\x98\x80", "Bar", "caf", "KELVIN"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 300);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (size_t i = length(rng); i > 0; --i) text += pieces[pick(rng)];
    const std::vector<std::string> expected = recallTokenSequenceByCodePoint(text);
    ASSERT_EQ(recallTokenSequence(text), expected) << text;
    std::vector<std::string> own = distinct(expected);
    own.resize(std::min<size_t>(own.size(), kMaxRecallTokens));
    own.push_back("kelvin");
    ASSERT_EQ(RecallTerms(own).matched(text), matchedByCodePoint(own, text)) << text;
  }
}

TEST(RecallIndexBudgets, EachBudgetRefusesItsOwnCode) {
  auto doc = [](std::string text) {
    MemoryRecallHit h;
    h.note.text = std::move(text);
    return h;
  };
  LexicalRecallIndex docs;
  for (size_t i = 0; i < kMaxRecallDocuments; ++i) addRecallDocument(docs, doc(""));
  EXPECT_EQ(CodeOf([&] { addRecallDocument(docs, doc("")); }), "recall_index_budget");

  LexicalRecallIndex bytes;
  addRecallDocument(bytes, doc(std::string(kMaxRecallTextBytes, ' ')));
  EXPECT_EQ(CodeOf([&] { addRecallDocument(bytes, doc("x")); }), "recall_index_budget");

  LexicalRecallIndex terms;
  std::string many;
  for (size_t i = 0; i < kMaxRecallTerms; ++i) many += "t" + std::to_string(i) + " ";
  addRecallDocument(terms, doc(many));
  EXPECT_EQ(terms.postings.size(), kMaxRecallTerms);
  addRecallDocument(terms, doc("t0 t1"));  // known tokens still index
  EXPECT_EQ(CodeOf([&] { addRecallDocument(terms, doc("t0 new")); }), "recall_index_terms_budget");

  LexicalRecallIndex postings;
  std::string words;
  for (size_t i = 0; i < 1024; ++i) words += "w" + std::to_string(i) + " ";
  for (size_t i = 0; i < kMaxRecallPostings / 1024; ++i) addRecallDocument(postings, doc(words));
  EXPECT_EQ(postings.postingCount, kMaxRecallPostings);
  EXPECT_EQ(CodeOf([&] { addRecallDocument(postings, doc("w1")); }), "recall_index_postings_budget");

  for (const char* code : {"recall_index_budget", "recall_index_terms_budget", "recall_index_postings_budget"}) {
    EXPECT_TRUE(recallCacheBudget(code)) << code;
  }
  EXPECT_FALSE(recallCacheBudget("internal_error"));
  EXPECT_FALSE(recallCacheBudget("recall_query"));
}

class RecallTest : public testing::ReaderTest {
 public:
  MemoryRecallQuery query(const std::string& q, std::vector<std::string> conversations = {"chat-1"},
                          int64_t limit = 12, int64_t budget = 8192) {
    return MemoryRecallQuery{1, List<std::string>(conversations), q, limit, budget};
  }
  MemoryRecallResult recall(const MemoryRecallQuery& q, const MemoryHeads& minimum = {}) {
    return s->Recall(q, minimum);
  }
  std::vector<std::string> ids(const MemoryRecallResult& r) {
    std::vector<std::string> out;
    for (const MemoryRecallHit& h : r.matches) out.push_back(h.conversation + "/" + h.note.id);
    return out;
  }
  const LexicalRecallIndex* index() {
    std::lock_guard<std::mutex> g(s->mutex());
    return s->recallIndexLocked();
  }
};

TEST_F(RecallTest, QueryChecksInOrder) {
  add("alpha", "chat-1", "a0", created("t1", "goal"));
  add("alpha", "chat-1", "a1", message("t1", "m1", "user", "hello"));
  std::string tokens32, tokens33;
  for (int i = 0; i < 33; ++i) (i < 32 ? tokens32 : tokens33) += "w" + std::to_string(i) + " ";
  tokens33 = tokens32 + tokens33;
  struct Case {
    MemoryRecallQuery q;
    std::string code;  // empty: accepted
  };
  auto with = [&](auto change) {
    MemoryRecallQuery q = query("hello");
    change(q);
    return q;
  };
  const std::vector<Case> cases = {
      {query(std::string(2047, ' ') + "x"), ""},
      {query(std::string(2048, ' ') + "x"), "recall_query"},
      {query(tokens32), ""},
      {query(tokens33), "recall_query_terms"},
      {query("!!! ..."), "recall_query_terms"},
      {query(std::string("a\0b", 3)), "recall_query"},
      {query("a\xff"), "recall_query"},
      {with([](auto& q) { q.version = 2; }), "recall_query"},
      {with([](auto& q) { q.conversations = List<std::string>(std::vector<std::string>{}); }), "recall_query"},
      {query("hello", {"a", "b", "c", "d", "e", "f", "g", "h"}), ""},
      {query("hello", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}), "recall_query"},
      {with([](auto& q) { q.limit = 0; }), "recall_query"},
      {with([](auto& q) { q.limit = 13; }), "recall_query"},
      {with([](auto& q) { q.budgetBytes = 511; }), "recall_query"},
      {with([](auto& q) { q.budgetBytes = 8193; }), "recall_query"},
      // Bounds come before tokens, tokens before the scope.
      {query("!!!", {"a", "a"}), "recall_query_terms"},
      {query("hello", {"a", "a"}), "recall_scope"},
      {query("hello", {"b", "bad id"}), "recall_scope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { recall(c.q); }), c.code) << Canonical(c.q).substr(0, 120);
  }
  MemoryHeads forked{{"alpha", MemoryHead{1, std::string(64, 'a')}}};
  EXPECT_EQ(CodeOf([&] { recall(query("hello"), forked); }), "memory_anchor_missing_or_forked");
  EXPECT_EQ(recall(query("hello"), s->Heads()).totalMatches, 1);
  s->Close();
  EXPECT_EQ(CodeOf([&] { recall(query("hello")); }), "recall_unavailable");
}

TEST_F(RecallTest, GoldenResultWithWalkOrderAndDocumentKinds) {
  text("trip note");
  text("trip plan");
  text("trip booked");
  text("trip by train");
  add("alpha", "notes", "n1", workingMemory("trip note"));
  add("alpha", "notes", "n0", created("t0", "goal"));
  add("alpha", "notes", "n2", message("t0", "m0", "user", "trip plan"));
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("beta", "chat-1", "b1", decision("t1", "trip by train"));
  add("alpha", "chat-1", "a2", message("t1", "m1", "user", "trip booked"));
  add("alpha", "chat-1", "a3", checkpoint("t1", s->Heads(), "trip plan"));
  add("alpha", "chat-2", "a5", created("t2", "goal"));
  add("alpha", "chat-2", "a4", message("t2", "m2", "user", "trip elsewhere"));
  MemoryRecallResult r = recall(query("TRIP plan", {"notes", "chat-1"}));
  // Equal counts keep walk order: conversations sorted, then notes,
  // messages, checkpoints and decisions of each.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"chat-1/a3", "notes/m0", "chat-1/m1", "chat-1/b1", "notes/n1"}));
  r.matches.resize(1);
  EXPECT_EQ(labelled(Canonical(r)),
            R"({"version":1,"network":")" + k.binding.network + R"(","agent":")" + k.binding.agent +
                R"(","index_kind":"lexical-v1","heads_hash":")" + recallHeadsHash(s->Heads()) +
                R"(","query_hash":")" +
                Hash(R"({"version":1,"conversations":["chat-1","notes"],"query":"TRIP plan","limit":12,)"
                     R"("budget_bytes":8192})") +
                R"(","matches":[{"conversation":"chat-1","note":{"kind":"checkpoint","task":"t1","id":"a3",)"
                R"("author":"alpha","role":"context","text_hash":"T:trip plan","text":"trip plan"},)"
                R"("sources":[{"author":"alpha","event_id":"a3","sequence":6,"hash":"H:a3"}],"matched_terms":2}],)"
                R"("total_matches":5,"omitted":0,"context_only":true,"execution_authorized":false})");
}

TEST_F(RecallTest, ScopeOrderSharesHashAndIndexUntilAnEventDropsIt) {
  add("alpha", "a", "a0", created("t1", "goal"));
  add("alpha", "b", "a9", created("t2", "goal"));
  add("alpha", "a", "a1", message("t1", "m1", "user", "apple"));
  add("alpha", "b", "a2", message("t2", "m2", "user", "apple pie"));
  MemoryRecallResult ba = recall(query("apple", {"b", "a"}));
  const LexicalRecallIndex* built = index();
  ASSERT_NE(built, nullptr);
  MemoryRecallResult ab = recall(query("apple", {"a", "b"}));
  EXPECT_EQ(index(), built);
  EXPECT_EQ(ba.queryHash, ab.queryHash);
  EXPECT_EQ(ids(ab), (std::vector<std::string>{"a/m1", "b/m2"}));
  // Another scope replaces the index; an applied event drops it.
  recall(query("apple", {"a"}));
  EXPECT_NE(index(), nullptr);
  add("beta", "a", "b1", message("t1", "m3", "user", "apple tart", "m1"));
  EXPECT_EQ(index(), nullptr);
  EXPECT_EQ(ids(recall(query("apple", {"a"}))), (std::vector<std::string>{"a/m1", "a/m3"}));
  EXPECT_NE(ab.headsHash, recall(query("apple", {"a", "b"})).headsHash);
}

// A checkpoint without a summary of its own is found by the text of its
// summary message, which is still a document of its own too.
TEST_F(RecallTest, CheckpointBySummaryMessage) {
  add("alpha", "chat-1", "a0", created("t1", "goal"));
  add("alpha", "chat-1", "a1", message("t1", "m1", "assistant", "summary of the harbour survey"));
  add("alpha", "chat-1", "a2", message("t1", "m2", "user", "harbour tides", "m1"));
  add("alpha", "chat-1", "a3", checkpoint("t1", s->Heads(), "", "m1"));
  MemoryRecallResult r = recall(query("harbour survey"));
  ASSERT_EQ(ids(r), (std::vector<std::string>{"chat-1/m1", "chat-1/a3", "chat-1/m2"}));
  const MemoryRecallHit& m1 = r.matches[0];
  const MemoryRecallHit& cp = r.matches[1];
  EXPECT_EQ(m1.note.text, "summary of the harbour survey");
  EXPECT_EQ(cp.note.kind, "checkpoint");
  EXPECT_EQ(cp.note.text, m1.note.text);
  ASSERT_EQ(cp.sources.size(), 2u);
  EXPECT_EQ(cp.sources[0].eventID, "a3");
  EXPECT_EQ(cp.sources[1], m1.sources[0]);
  EXPECT_EQ(r.matches[2].note.text, "harbour tides");
  EXPECT_EQ(r.matches[2].sources.size(), 1u);
}

TEST_F(RecallTest, LimitAndByteBudgetCut) {
  add("alpha", "chat-1", "a0", created("t1", "goal"));
  std::string after;
  for (int i = 1; i <= 5; ++i) {
    std::string id = "m" + std::to_string(i);
    // The second document is far too large for a 1024-byte budget.
    std::string text = i == 2 ? "fruit " + std::string(900, 'x') : "fruit " + std::to_string(i);
    add("alpha", "chat-1", "a" + std::to_string(i), message("t1", id, "user", text, after));
    after = id;
  }
  MemoryRecallResult limited = recall(query("fruit", {"chat-1"}, 3));
  EXPECT_EQ(ids(limited), (std::vector<std::string>{"chat-1/m1", "chat-1/m2", "chat-1/m3"}));
  EXPECT_EQ(limited.totalMatches, 5);
  EXPECT_EQ(limited.omitted, 2);

  MemoryRecallResult cut = recall(query("fruit", {"chat-1"}, 3, 1500));
  EXPECT_EQ(ids(cut), (std::vector<std::string>{"chat-1/m1", "chat-1/m3", "chat-1/m4"}));
  EXPECT_EQ(cut.omitted, 2);
  EXPECT_LE(int64_t(Canonical(cut).size()), 1500 - kRecallBudgetSlack);
  // One byte less and the third match no longer enters, nor the equally
  // long fifth.
  int64_t used = int64_t(Canonical(cut).size()) + kRecallBudgetSlack;
  MemoryRecallResult tighter = recall(query("fruit", {"chat-1"}, 3, used - 1));
  EXPECT_EQ(ids(tighter), (std::vector<std::string>{"chat-1/m1", "chat-1/m3"}));
  EXPECT_EQ(tighter.omitted, 3);
}

TEST_F(RecallTest, EveryMatchSkippedStillAnswersEmptyMatches) {
  add("alpha", "chat-1", "a0", created("t1", "goal"));
  add("alpha", "chat-1", "a1", message("t1", "m1", "user", "big " + std::string(700, 'y')));
  MemoryRecallResult r = recall(query("big", {"chat-1"}, 12, 512));
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.totalMatches, 1);
  EXPECT_EQ(r.omitted, 1);
  EXPECT_NE(Canonical(r).find(R"("matches":[],)"), std::string::npos);
}

TEST_F(RecallTest, IndexBudgetLeavesNoIndex) {
  add("alpha", "small", "s1", workingMemory("x"));
  recall(query("word", {"small"}));
  ASSERT_NE(index(), nullptr);
  {
    std::lock_guard<std::mutex> g(s->mutex());
    for (size_t i = 0; i <= kMaxRecallDocuments; ++i) {
      s->appendLocked("alpha", "notes", "n" + std::to_string(i), workingMemory("note " + std::to_string(i)),
                      &k.alpha);
    }
  }
  recall(query("word", {"small"}));
  ASSERT_NE(index(), nullptr);
  EXPECT_EQ(CodeOf([&] { recall(query("note", {"notes"})); }), "recall_index_budget");
  EXPECT_EQ(index(), nullptr);
}

}  // namespace
}  // namespace security

namespace security {
namespace {

// The document walk reads each author's records alone: another author's
// records under the victim's task and message ids, complete or torn, are
// documents of their own and leave the victim's documents exactly as they
// were, with none of them held. The other author ("alpha") sorts first in
// fold order, where a whole-conversation fold would let its records win.
TEST_F(RecallTest, AnotherAuthorsRecordsUnderTheSameIdsLeaveTheDocumentsAsTheyWere) {
  using testing::chunk;
  struct Case {
    const char* name;
    ConversationEvent record;
  } cases[] = {
      {"a checkpoint of the task", checkpoint("t1", {}, "their summary")},
      {"a second opening of the task", created("t1", "their goal")},
      {"a whole message under the goal message's id", message("t1", "m1", "user", "their text")},
      {"a message's first part under the goal message's id", chunk("t1", "m1", "user", 0, 2, "half", "half of it")},
      {"a decision of the task", decision("t1", "their decision")},
  };
  // beta's documents and held documents of "chat-1", in walk order.
  auto walk = [&](std::vector<std::string>& held) {
    std::vector<std::string> out;
    RecallHeldDocuments leftOut;
    std::lock_guard<std::mutex> g(s->mutex());
    s->visitRecallSourcesLocked(
        {"chat-1"},
        [&](MemoryRecallHit&& hit) {
          if (hit.note.author == "beta") out.push_back(Canonical(hit));
        },
        {}, &leftOut);
    for (const RecallHeldDocument& d : leftOut.documents) held.push_back(Canonical(d));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopenEmpty();
    add("beta", "chat-1", "b1", created("t1", "", "m1"));
    add("beta", "chat-1", "b2", message("t1", "m1", "user", "plan the trip"));
    add("beta", "chat-1", "b3", checkpoint("t1", s->Heads(), "trip planned"));
    add("beta", "chat-1", "b4", decision("t1", "go by train"));
    std::vector<std::string> baseHeld;
    const std::vector<std::string> base = walk(baseHeld);
    ASSERT_EQ(base.size(), 3u);
    ASSERT_TRUE(baseHeld.empty());
    ConversationEvent record = c.record;
    const MemoryHeads heads = s->Heads();
    if (record.checkpoint) record.checkpoint->heads.insert(heads.begin(), heads.end());
    add("alpha", "chat-1", "a1", record);
    std::vector<std::string> held;
    EXPECT_EQ(walk(held), base);
    for (const std::string& d : held) EXPECT_EQ(d.find("\"author\":\"beta\""), std::string::npos) << d;
    // alpha's torn message is held as alpha's own.
    const bool torn = std::string(c.name).find("first part") != std::string::npos;
    EXPECT_EQ(held.size(), torn ? 1u : 0u);
  }
}

}  // namespace
}  // namespace security
