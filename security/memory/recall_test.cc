#include "security/memory/recall.h"

#include <gtest/gtest.h>

#include <string>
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
