/*
 * Checks how recall fuses a ranking by vector score with a ranking by query words. The first tests
 * call the ranking and scoring functions directly with made-up numbers. The later ones write
 * messages and embeddings into a store through the shared fixture, then query it either with a
 * ready vector or through the fixture's encoder. Most expected orders follow from places: place 0
 * of a ranking adds 1/61, place 1 adds 1/62, and so on, and a document in both rankings gets the
 * sum. Refusals are compared by their code, where an empty code means that the call succeeded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "security/memory/semantic_fixture.h"

namespace security {
namespace {

using testing::embeddingOf;
using testing::kModel;
using testing::kOtherModel;
using testing::planar;

// The fused order of documents given by their two rankings.
TEST(FuseRankings, ReciprocalRankOrders) {
  // One input document, numbered by its index in the case. With semantic false the score is
  // ignored, and a lexical count of 0 keeps the document out of the word ranking.
  struct Doc {
    bool semantic;
    double score;
    int64_t lexical;
  };
  struct Case {
    const char* name;
    std::vector<Doc> docs;
    // Document numbers in the expected order; a document that is in neither ranking is left out.
    std::vector<size_t> order;
    std::vector<double> fused;  // by place in `order`
  };
  const std::vector<Case> cases = {
      // A: semantic place 0, lexical place 2; B: semantic 1, lexical 0.
      {"second by score but first by words wins",
       {{true, 0.9, 1}, {true, 0.8, 3}, {false, 0, 2}},
       {1, 0, 2},
       {1.0 / 62 + 1.0 / 61, 1.0 / 61 + 1.0 / 63, 1.0 / 62}},
      {"first by both",
       {{true, 0.1, 1}, {true, 0.7, 5}, {false, 0, 2}},
       {1, 0, 2},
       {2.0 / 61, 1.0 / 62 + 1.0 / 63, 1.0 / 62}},
      {"first by score only and first by words only tie in document order",
       {{false, 0, 4}, {true, 0.5, 0}},
       {0, 1},
       {1.0 / 61, 1.0 / 61}},
      {"equal scores and equal counts rank by document number",
       {{true, 0.5, 1}, {true, 0.5, 1}, {true, 0.5, 1}},
       {0, 1, 2},
       {2.0 / 61, 2.0 / 62, 2.0 / 63}},
      {"a low or negative score still ranks; no vector and no word drops",
       {{true, -1, 0}, {false, 0, 0}, {true, 0.2, 0}},
       {2, 0},
       {1.0 / 61, 1.0 / 62}},
  };
  for (const Case& c : cases) {
    std::vector<FusionEntry> entries;
    for (size_t i = 0; i < c.docs.size(); ++i) {
      // The fused score must start at 0, because fuseRankings adds the share of each ranking to
      // whatever the entry holds.
      entries.push_back(FusionEntry{i, c.docs[i].semantic, c.docs[i].score, c.docs[i].lexical, 0});
    }
    std::vector<FusionEntry> out = fuseRankings(entries);
    // Stops here on a wrong size, since the loop below indexes the expected lists by the places of
    // the result.
    ASSERT_EQ(out.size(), c.order.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].number, c.order[i]) << c.name << " place " << i;
      // Exact equality works because each expected value is built from the same divisions and the
      // same sum as the result; 2.0/61, for example, is exactly 1.0/61 added to itself.
      EXPECT_EQ(out[i].fused, c.fused[i]) << c.name << " place " << i;
    }
  }
}

// 1.0005 squared is about 1.001, so rounding in a nearly unit vector could push a score past 1
// without the clamp. The last case expects double(0.6f), not 0.6, because the float is widened as
// it is.
TEST(SemanticScore, ClampedToOne) {
  EXPECT_EQ(semanticScore({1.0005f}, {1.0005f}), 1.0);
  EXPECT_EQ(semanticScore({1.0005f}, {-1.0005f}), -1.0);
  EXPECT_EQ(semanticScore({0.6f, 0.8f}, {1.0f, 0.0f}), double(0.6f));
}

// Scores computed eight at a time equal the one-at-a-time score exactly,
// whatever the count of vectors (full groups of eight and a rest) and their
// length, clamped ones included.
TEST(SemanticScore, ManyAtOnceEqualOneAtATime) {
  // The fixed seed gives the same vectors on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t length : {size_t(1), size_t(3), size_t(384)}) {
    // Counts 1 and 7 use just the one-at-a-time rest loop, 8 and 40 just full groups of eight, and
    // 9 and 17 both, with one vector left over. Count 0 must give an empty result.
    for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(17), size_t(40)}) {
      std::vector<float> query(length);
      for (float& x : query) x = value(rng);
      std::vector<std::vector<float>> vectors(count, std::vector<float>(length));
      for (auto& v : vectors) {
        for (float& x : v) x = value(rng);
      }
      // Vectors past the unit length clamp at 1 and -1.
      if (count > 2) {
        // The query against itself scores its squared length, which for 384 random values is far
        // above 1 and is clamped.
        vectors[1] = query;
        for (float& x : vectors[2]) x = -4 * std::fabs(x);
        // The first value gets the sign opposite to the query's, so its product is negative. At
        // length 1 that product is the whole sum: a query value of 0.5 gives -4, clamped to -1.
        vectors[2][0] = query[0] > 0 ? -8.0f : 8.0f;
      }
      std::vector<const std::vector<float>*> held;
      // These pointers refer into vectors, which must not be resized while held is in use.
      for (const auto& v : vectors) held.push_back(&v);
      std::vector<double> scores = semanticScores(held, query);
      ASSERT_EQ(scores.size(), count);
      for (size_t i = 0; i < count; ++i) {
        // The comparison has no tolerance, so both paths must add the products in double and in
        // the same order; regrouping the sum in one of them could change the last bits.
        EXPECT_EQ(scores[i], semanticScore(vectors[i], query)) << length << " " << count << " " << i;
        EXPECT_LE(std::fabs(scores[i]), 1.0);
      }
    }
  }
}

// Adds the common messages and a shorthand for querying by vector; the store, the encoder and the
// helpers that write events come from the base fixture.
class HybridRecallTest : public testing::SemanticTest {
 public:
  // m1 "apple banana", m2 "banana cherry", m3 "cherry date", m4 "nothing
  // here"; the query "banana cherry" is the first axis.
  void fourMessages() {
    say("m1", "apple banana");
    say("m2", "banana cherry");
    say("m3", "cherry date");
    say("m4", "nothing here");
    // The vector the encoder gives for this text. It equals the default of semantic(), so both
    // ways of querying can be compared.
    encoder->vectors["banana cherry"] = {1.0f, 0.0f};
  }
  MemoryRecallResult semantic(const MemoryRecallQuery& q, std::vector<float> v = {1.0f, 0.0f},
                              const std::string& model = kModel) {
    // Passes no minimum heads and goes around the encoder, so the vector reaches the store exactly
    // as given.
    return s->RecallSemantic(q, model, v, {});
  }
};

// Worked through: m1 gets 1/61 + 1/62, m3 gets 1/63 + 1/63, m2 gets 1/61 for its words alone and
// m4 gets 1/62 for its vector alone. Two middling places thus beat one first place, which puts m3
// ahead of m2.
TEST_F(HybridRecallTest, FusesWordAndVectorRankings) {
  fourMessages();
  embed("alpha", document("m1"), planar(0.1));
  embed("alpha", document("m3"), planar(0.5));
  embed("beta", document("m4"), planar(0.3));
  MemoryRecallQuery q = query("banana cherry");
  MemoryRecallResult lexical = s->Recall(q, {});
  MemoryRecallResult r = s->RecallWithLocalEncoder(q, kModel, encoder, {});
  EXPECT_EQ(encoder->calls, 1);

  // Semantic places m1, m4, m3; lexical places m2, m1, m3.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"m1", "m3", "m2", "m4"}));
  std::vector<int64_t> terms;
  for (const MemoryRecallHit& h : r.matches) terms.push_back(h.matchedTerms);
  EXPECT_EQ(terms, (std::vector<int64_t>{1, 1, 2, 0}));
  EXPECT_EQ(r.matches[0].semanticScore, double(planar(0.1)[0]));
  EXPECT_EQ(r.matches[1].semanticScore, double(planar(0.5)[0]));
  // m2 has no embedding, so its score is absent rather than 0, and the field is missing from its
  // JSON as well.
  EXPECT_FALSE(r.matches[2].semanticScore.has_value());
  EXPECT_EQ(Canonical(r.matches[2]).find("semantic_score"), std::string::npos);
  EXPECT_NE(Canonical(r.matches[3]).find("\"semantic_score\":"), std::string::npos);

  EXPECT_EQ(r.indexKind, "hybrid-vector-v1");
  EXPECT_EQ(r.modelHash, kModel);
  // Three documents hold a vector of the model out of four in the index. All four match, m4 by its
  // vector although it holds no query word.
  EXPECT_EQ(r.indexedDocuments, 3);
  EXPECT_EQ(r.totalDocuments, 4);
  EXPECT_EQ(r.totalMatches, 4);
  EXPECT_EQ(r.omitted, 0);
  EXPECT_EQ(r.headsHash, lexical.headsHash);
  EXPECT_EQ(r.queryHash, lexical.queryHash);
  EXPECT_EQ(r.network, lexical.network);
  EXPECT_TRUE(r.contextOnly);
  EXPECT_FALSE(r.executionAuthorized);
  // The same vector given directly answers the same.
  EXPECT_EQ(Canonical(semantic(q)), Canonical(r));

  // The limit cuts after the fused order; omitted counts the rest.
  MemoryRecallResult two = semantic(query("banana cherry", {"chat-1"}, 2));
  EXPECT_EQ(ids(two), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(two.totalMatches, 4);
  EXPECT_EQ(two.omitted, 2);
}

// The vectors selected for a query are kept for the next one of the same
// model and length only while nothing is added: another model, another
// length and every added event give the answer a first query would give.
TEST_F(HybridRecallTest, SelectionKeptUntilTheLogMoves) {
  fourMessages();
  embed("alpha", document("m1"), planar(0.1));
  embed("alpha", document("m3"), planar(0.5));
  MemoryRecallQuery q = query("banana cherry");
  const std::string first = Canonical(semantic(q));
  EXPECT_EQ(Canonical(semantic(q)), first);
  // The index keeps one selection, for one model and one length. This query and the next each
  // replace it, so the query after them has to build the first one again and still give the same
  // bytes.
  EXPECT_EQ(CodeOf([&] { semantic(q, {1.0f, 0.0f}, kOtherModel); }), "embedding_index_unavailable");
  EXPECT_EQ(CodeOf([&] { semantic(q, {1.0f, 0.0f, 0.0f}); }), "embedding_dimension_conflict");
  EXPECT_EQ(Canonical(semantic(q)), first);

  // A new vector gives m4 a score; then a disagreeing replica refuses.
  auto scoreOf = [](const MemoryRecallResult& r, const std::string& id) {
    // Gives no value both for a message that is not among the matches and for a match without a
    // score.
    for (const MemoryRecallHit& h : r.matches) {
      if (h.note.id == id) return h.semanticScore;
    }
    return std::optional<double>();
  };
  // Before its embedding, m4 has neither a vector nor a query word, so it is not a match at all.
  EXPECT_EQ(scoreOf(Strict<MemoryRecallResult>(first), "m4"), std::nullopt);
  embed("beta", document("m4"), {1.0f, 0.0f});
  MemoryRecallResult moved = semantic(q);
  EXPECT_EQ(moved.indexedDocuments, 3);
  EXPECT_EQ(scoreOf(moved, "m4"), 1.0);
  // The two vectors of m4 are at right angles, so their dot product is 0, far below the agreement
  // required of replicas.
  embed("alpha", document("m4"), {0.0f, 1.0f}, kModel, "emb-replica");
  EXPECT_EQ(CodeOf([&] { semantic(q); }), "embedding_replica_conflict");
  // An event that is not an embedding drops the kept selection too.
  say("m5", "banana");
  // The selection is built anew after m5, but both replicas are still in the log, so the refusal
  // stays.
  EXPECT_EQ(CodeOf([&] { semantic(q); }), "embedding_replica_conflict");
}

// m1 ranks first by vector, yet its long text does not fit the budget of 1000. The cut passes over
// it and goes on to m2 instead of stopping, and m1 still counts in the total and as omitted.
TEST_F(HybridRecallTest, BudgetCutSkipsLargeMatches) {
  say("m1", "alpha " + std::string(900, 'x'));
  say("m2", "alpha beta");
  embed("alpha", document("m1"), {1.0f, 0.0f});
  embed("alpha", document("m2"), planar(1));
  MemoryRecallResult r = semantic(query("alpha", {"chat-1"}, 12, 1000));
  EXPECT_EQ(ids(r), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(r.totalMatches, 2);
  EXPECT_EQ(r.omitted, 1);
  EXPECT_LE(int64_t(Canonical(r).size()), 1000 - kRecallBudgetSlack);
}

TEST_F(HybridRecallTest, ReplicaAgreement) {
  struct Case {
    const char* name;
    double agreement;  // cosine between the two replicas
    std::string code;
  };
  const std::vector<Case> cases = {
      {"0.99995 accepted", 0.99995, ""},
      {"0.9998 refused", 0.9998, "embedding_replica_conflict"},
  };
  for (const Case& c : cases) {
    // The case's index in the table names its store, so no events carry over from one case to the
    // next.
    s = reopen("store-" + std::to_string(&c - cases.data()));
    say("m1", "words");
    MemoryRecallHit doc = document("m1");
    // The second axis: beta's replica is met first in the log but alpha's
    // key is smaller, so alpha's vector (score 0) is selected.
    double angle = std::acos(c.agreement);
    embed("beta", doc, planar(angle));
    embed("alpha", doc, {1.0f, 0.0f});
    std::string code = CodeOf([&] {
      // Querying along the second axis tells the replicas apart: alpha's vector scores exactly 0,
      // while beta's would score about 0.01 at a cosine of 0.99995. In the refused case this call
      // throws and the checks below are not reached.
      MemoryRecallResult r = semantic(query("words"), {0.0f, 1.0f});
      ASSERT_EQ(r.matches.size(), 1u);
      EXPECT_EQ(r.matches[0].semanticScore, 0.0);
      EXPECT_EQ(r.indexedDocuments, 1);
    });
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST_F(HybridRecallTest, EmbeddingsThatDoNotCount) {
  struct Case {
    const char* name;
    std::function<void(HybridRecallTest&)> setup;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no embedding", [](HybridRecallTest&) {}, "embedding_index_unavailable"},
      {"another model",
       [](HybridRecallTest& t) { t.embed("alpha", t.document("m1"), {1.0f, 0.0f}, kOtherModel); },
       "embedding_index_unavailable"},
      {"a document of another conversation",
       [](HybridRecallTest& t) {
         // The embedding event sits in chat-2 but names a document of chat-1, so it is skipped for
         // the mismatch of conversations.
         t.embed("alpha", t.document("m1"), {1.0f, 0.0f}, kModel, "", "chat-2");
       },
       "embedding_index_unavailable"},
      {"a document that changed",
       [](HybridRecallTest& t) {
         MemoryRecallHit old = t.document("m1");
         // The changed text gives another document hash, which matches no document of the index.
         old.note.text = "before";
         t.embed("alpha", old, {1.0f, 0.0f});
       },
       "embedding_index_unavailable"},
      {"another length", [](HybridRecallTest& t) { t.embed("alpha", t.document("m1"), {1.0f}); },
       "embedding_dimension_conflict"},
      // The dimension check comes first, before the replica would be
      // passed over for a smaller key.
      {"another length beside a selected replica",
       [](HybridRecallTest& t) {
         t.embed("alpha", t.document("m1"), {1.0f, 0.0f});
         t.embed("beta", t.document("m1"), {0.0f, 0.0f, 1.0f});
       },
       "embedding_dimension_conflict"},
  };
  for (const Case& c : cases) {
    s = reopen("store-" + std::to_string(&c - cases.data()));
    say("m1", "words");
    // Puts chat-2 among the conversations of the index. Without it, the embedding written in
    // chat-2 would be skipped earlier, before its document's conversation is compared.
    say("x1", "other", "chat-2");
    c.setup(*this);
    EXPECT_EQ(CodeOf([&] { semantic(query("words", {"chat-1", "chat-2"})); }), c.code) << c.name;
  }
}

TEST_F(HybridRecallTest, RefusalsBeforeAnyWork) {
  fourMessages();
  embed("alpha", document("m1"), {1.0f, 0.0f});
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string code;
  };
  // Too short to count as normalized. The vector is checked before the lexical recall runs, so it
  // is refused first even when the query text is bad too.
  float v99 = 0.99f;  // squared length 0.9801
  const std::vector<Case> cases = {
      {"short query vector", [&] { return CodeOf([&] { semantic(query("banana"), {v99, 0.0f}); }); },
       "embedding_query_invalid"},
      {"short vector before a bad query",
       [&] { return CodeOf([&] { semantic(query(""), {v99, 0.0f}); }); }, "embedding_query_invalid"},
      {"model not a hash",
       [&] { return CodeOf([&] { semantic(query("banana"), {1.0f, 0.0f}, "C" + kModel.substr(1)); }); },
       "embedding_query_invalid"},
      {"lexical refusal passes", [&] { return CodeOf([&] { semantic(query("!!")); }); }, "recall_query_terms"},
      {"anchor refusal passes",
       [&] {
         // The log holds no event of alpha at sequence 99, so the required head cannot be met.
         return CodeOf([&] { s->RecallSemantic(query("banana"), kModel, {1.0f, 0.0f}, {{"alpha", {99, kModel}}}); });
       },
       "memory_anchor_missing_or_forked"},
      {"encoder missing",
       [&] { return CodeOf([&] { s->RecallWithLocalEncoder(query("banana cherry"), kModel, nullptr, {}); }); },
       "embedding_encoder_unavailable"},
      {"encoder with a model that is not a hash",
       [&] { return CodeOf([&] { s->RecallWithLocalEncoder(query("banana cherry"), "c", encoder, {}); }); },
       "embedding_encoder_unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.code) << c.name;
  // The encoder and the model are checked before encoding, so even the case that passes a working
  // encoder does not call it.
  EXPECT_EQ(encoder->calls, 0);
}

TEST_F(HybridRecallTest, EncoderRepliesAreChecked) {
  fourMessages();
  embed("alpha", document("m1"), {1.0f, 0.0f});
  struct Case {
    const char* name;
    // Changes the encoder's reply before the store sees it; null leaves the reply as it is.
    std::function<void(LocalEmbeddingBatch&)> tamper;
    std::string failure;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"another model", [](LocalEmbeddingBatch& b) { b.modelHash = kOtherModel; }, "", "embedding_encoder_binding"},
      {"passage mode", [](LocalEmbeddingBatch& b) { b.mode = "passage"; }, "", "embedding_encoder_binding"},
      {"hash of another text", [](LocalEmbeddingBatch& b) { b.textHashes[0] = Hash("x"); }, "",
       "embedding_encoder_binding"},
      {"execution authorized", [](LocalEmbeddingBatch& b) { b.executionAuthorized = true; }, "",
       "embedding_encoder_binding"},
      {"encoder failure passes unchanged", nullptr, "embedding_process_unavailable",
       "embedding_process_unavailable"},
  };
  for (const Case& c : cases) {
    // Both fields are set for each case, so nothing is left over from the case before.
    encoder->tamper = c.tamper;
    encoder->failure = c.failure;
    EXPECT_EQ(CodeOf([&] { s->RecallWithLocalEncoder(query("banana cherry"), kModel, encoder, {}); }), c.code)
        << c.name;
  }
}

// The query is answered at the heads after the encoding, not before.
TEST_F(HybridRecallTest, StoreChangedDuringEncoding) {
  fourMessages();
  embed("alpha", document("m1"), {1.0f, 0.0f});
  // Adds a message while the encoder runs. RecallWithLocalEncoder has released the store's lock by
  // then and checks everything again afterwards.
  encoder->during = [&] { say("m5", "banana split"); };
  MemoryRecallResult r = s->RecallWithLocalEncoder(query("banana cherry"), kModel, encoder, {});
  EXPECT_EQ(r.headsHash, recallHeadsHash(s->Heads()));
  EXPECT_EQ(r.totalDocuments, 5);
  // m1 leads with 1/61 + 1/62, then come m2 with 1/61, m3 with 1/63 and the new m5 with 1/64. m4
  // is in the index but in neither ranking.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"m1", "m2", "m3", "m5"}));
}

}  // namespace
}  // namespace security
