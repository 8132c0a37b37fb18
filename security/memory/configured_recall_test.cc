/*
 * Checks how a store answers a recall once a model and a local encoder have been set on it: when
 * setup is accepted, when words answer instead of vectors, which failures reach the caller, and
 * how often conversations are folded. The fixture's current store s and its encoder are shared by
 * the helpers, and several tests replace s with a new store to get an unconfigured start. Error
 * codes are read through CodeOf, where an empty code means that nothing was thrown. The encoder's
 * call counter shows whether a request was turned away or answered before any encoding took place.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "security/memory/semantic_fixture.h"

namespace security {
namespace {

using testing::kModel;
using testing::kOtherModel;
using testing::TableEncoder;

// Both starting messages contain "banana", so the default query has word matches with or without
// vectors, and its encoding is fixed in the encoder's table.
class ConfiguredRecallTest : public testing::SemanticTest {
 public:
  void SetUp() override {
    say("m1", "apple banana");
    say("m2", "banana cherry");
    encoder->vectors["banana"] = {1.0f, 0.0f};
  }
  // Kept apart from SetUp because a store accepts this setup once, and some cases need a store
  // that never had it.
  void configure() { s->SetLocalSemanticRecall(kModel, encoder); }
  MemoryRecallResult configured(const std::string& q = "banana") { return s->RecallConfigured(query(q), {}); }
};

TEST_F(ConfiguredRecallTest, SetOnceAndOnlyWhenSound) {
  struct Case {
    const char* name;
    std::function<void(ConfiguredRecallTest&)> call;
  };
  const std::vector<Case> cases = {
      {"model with an upper-case digit", [](ConfiguredRecallTest& t) {
         // Replacing the first digit keeps the length, so only the upper-case letter can cause the
         // refusal. The next case drops that digit instead, leaving 63 valid ones.
         t.s->SetLocalSemanticRecall("C" + kModel.substr(1), t.encoder);
       }},
      {"model of 63 digits", [](ConfiguredRecallTest& t) { t.s->SetLocalSemanticRecall(kModel.substr(1), t.encoder); }},
      {"no encoder", [](ConfiguredRecallTest& t) { t.s->SetLocalSemanticRecall(kModel, nullptr); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { c.call(*this); }), "semantic_setup_denied") << c.name;
    // The lock is taken after the refused call and ends with the iteration, so the next setup call
    // runs without it. Each refusal must leave the store unconfigured, otherwise the valid setup
    // after the loop would count as a second one.
    std::lock_guard<std::mutex> g(s->mutex());
    EXPECT_EQ(s->semanticRecallLocked(), nullptr) << c.name;
  }
  configure();
  auto other = std::make_shared<TableEncoder>(kOtherModel);
  // This model and encoder belong together, so the refusal comes from the earlier setup alone. The
  // block below checks that the first pair stayed in place.
  EXPECT_EQ(CodeOf([&] { s->SetLocalSemanticRecall(kOtherModel, other); }), "semantic_setup_denied");
  {
    std::lock_guard<std::mutex> g(s->mutex());
    ASSERT_NE(s->semanticRecallLocked(), nullptr);
    EXPECT_EQ(s->semanticRecallLocked()->model, kModel);
    EXPECT_EQ(s->semanticRecallLocked()->encode, encoder);
  }
  auto closed = reopen("closed");
  // This store was not configured before, which leaves its being closed as the reason for the
  // refusal.
  closed->Close();
  EXPECT_EQ(CodeOf([&] { closed->SetLocalSemanticRecall(kModel, encoder); }), "semantic_setup_denied");
}

TEST_F(ConfiguredRecallTest, AnswersByWordsUnlessVectorsOfTheModelAreCurrent) {
  struct Case {
    const char* name;
    bool configure;
    std::function<void(ConfiguredRecallTest&)> setup;
    std::string kind;
    // Expected encoder runs. The count separates two fallbacks that give the same answer: 0 when
    // no usable index is found beforehand, 1 when the vectors turn out stale only after encoding.
    int calls;
  };
  const std::vector<Case> cases = {
      {"not configured, vectors present", false,
       [](ConfiguredRecallTest& t) { t.embed("alpha", t.document("m1"), {1.0f, 0.0f}); }, "lexical-v1", 0},
      {"configured, no vector", true, [](ConfiguredRecallTest&) {}, "lexical-v1", 0},
      {"configured, vectors of another model only", true,
       [](ConfiguredRecallTest& t) { t.embed("alpha", t.document("m1"), {1.0f, 0.0f}, kOtherModel); },
       "lexical-v1", 0},
      {"configured, vectors in another conversation only", true,
       [](ConfiguredRecallTest& t) {
         // The default query does not cover chat-2, so a vector of the right model there must not
         // cause the query to be encoded.
         t.say("x1", "banana", "chat-2");
         t.embed("alpha", t.document("x1", {"chat-2"}), {1.0f, 0.0f});
       },
       "lexical-v1", 0},
      // The vector names a document that has changed since: the encoder
      // runs, no current document holds a vector, and words answer.
      {"configured, only stale vectors", true,
       [](ConfiguredRecallTest& t) {
         // Only this copy of the hit is altered. The stored m1 keeps its text, so the vector is
         // bound to a text the store does not hold.
         MemoryRecallHit old = t.document("m1");
         old.note.text = "earlier text";
         t.embed("alpha", old, {1.0f, 0.0f});
       },
       "lexical-v1", 1},
      {"configured, a current vector", true,
       [](ConfiguredRecallTest& t) { t.embed("alpha", t.document("m1"), {1.0f, 0.0f}); }, "hybrid-vector-v1", 1},
  };
  for (const Case& c : cases) {
    // The index of the case names the store, so the third case opens "store-2". A new store is
    // needed because vectors and the setup of an earlier case would otherwise carry over, and
    // SetUp has to run again to put m1 and m2 into it.
    s = reopen("store-" + std::to_string(&c - cases.data()));
    SetUp();
    encoder->calls = 0;
    // Setup comes before the vectors are added, so these cases also show that vectors arriving
    // later are noticed.
    if (c.configure) configure();
    c.setup(*this);
    MemoryRecallResult r = configured();
    EXPECT_EQ(r.indexKind, c.kind) << c.name;
    EXPECT_EQ(encoder->calls, c.calls) << c.name;
    if (c.kind == "lexical-v1") {
      // The kind alone would not prove the fallback: the whole answer must equal that of a plain
      // word recall over the same store.
      EXPECT_EQ(Canonical(r), Canonical(s->Recall(query("banana"), {}))) << c.name;
    }
  }
}

// Falling back to words is reserved for a scope without usable vectors. A current vector exists
// here, so a failing encoder or a bad batch must surface as an error and not turn quietly into a
// word answer.
TEST_F(ConfiguredRecallTest, OnlyAMissingIndexFallsBack) {
  configure();
  embed("alpha", document("m1"), {1.0f, 0.0f});
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string query;
    std::string code;
    int calls;
  };
  // The order matters for the last case: it runs on the same store after three refusals and shows
  // that none of them left it unable to answer.
  const std::vector<Case> cases = {
      {"encoder failure", [&] { encoder->failure = "embedding_process_unavailable"; }, "banana",
       "embedding_process_unavailable", 1},
      {"batch refused", [&] { encoder->tamper = [](LocalEmbeddingBatch& b) { b.mode = "passage"; }; }, "banana",
       "embedding_encoder_binding", 1},
      {"invalid query before any semantic work", [] {}, "!!", "recall_query_terms", 0},
      {"a sound query answers by meaning again", [] {}, "banana", "", 1},
  };
  for (const Case& c : cases) {
    // Clearing the hooks before each setup keeps the failure of one case from deciding the next.
    encoder->calls = 0;
    encoder->failure.clear();
    encoder->tamper = nullptr;
    c.setup();
    EXPECT_EQ(CodeOf([&] { configured(c.query); }), c.code) << c.name;
    EXPECT_EQ(encoder->calls, c.calls) << c.name;
  }
  encoder->calls = 0;
  // Naming a conversation twice is refused as a bad scope, again before the encoder is asked.
  EXPECT_EQ(CodeOf([&] { s->RecallConfigured(query("banana", {"chat-1", "chat-1"}), {}); }), "recall_scope");
  EXPECT_EQ(encoder->calls, 0);
}

TEST_F(ConfiguredRecallTest, IndexPresenceAndSelectionCurrency) {
  // The two vectors differ in both conversation and model: chat-1 has one of kOtherModel, chat-2
  // one of kModel. A check that ignored either would fail the table below, while the pair of chats
  // shows that one matching conversation is enough.
  embed("beta", document("m2"), {1.0f, 0.0f}, kOtherModel);
  say("x1", "banana", "chat-2");
  embed("alpha", document("x1", {"chat-2"}), {1.0f, 0.0f});
  struct Case {
    std::vector<std::string> conversations;
    std::string model;
    bool present;
  };
  const std::vector<Case> cases = {
      {{"chat-1"}, kModel, false},        {{"chat-2"}, kModel, true},
      {{"chat-1", "chat-2"}, kModel, true}, {{"chat-1"}, kOtherModel, true},
      {{"chat-2"}, kOtherModel, false},     {{"chat-3"}, kModel, false},
  };
  {
    // The block ends the lock before configure and the recall, which are called without it.
    std::lock_guard<std::mutex> g(s->mutex());
    for (const Case& c : cases) {
      EXPECT_EQ(s->semanticIndexPresentLocked(c.conversations, c.model), c.present)
          << c.conversations[0] << " " << c.model[0];
    }
  }

  configure();
  MemoryRecallResult selection = s->RecallWithLocalEncoder(query("banana", {"chat-2"}), kModel, encoder, {});
  auto current = [&](const MemoryRecallResult* r) {
    std::lock_guard<std::mutex> g(s->mutex());
    return CodeOf([&] { s->semanticSelectionCurrentLocked(r); });
  };
  EXPECT_EQ(current(&selection), "");
  EXPECT_EQ(current(nullptr), "");
  // The message goes to the default conversation, outside the chat-2 scope of the selection, and
  // still makes the selection outdated. A null selection has nothing to compare and passes before
  // and after.
  say("m3", "later");
  EXPECT_EQ(current(&selection), "semantic_context_changed");
  EXPECT_EQ(current(nullptr), "");
}

TEST_F(ConfiguredRecallTest, ReadinessWalksScopesBeyondTheIndexBudget) {
  // One document more than the word index accepts: the plain recall is refused while the readiness
  // check still passes for the same query.
  s = notesStore("notes", kMaxRecallDocuments + 1);
  // Held to the end of the test, which is why the calls on the store below are the Locked ones.
  std::lock_guard<std::mutex> g(s->mutex());
  EXPECT_EQ(CodeOf([&] { s->recallLocked(query("note", {"notes"}), {}); }), "recall_index_budget");
  EXPECT_EQ(CodeOf([&] { s->semanticQueryReadyLocked(query("note", {"notes"}), {}); }), "");
  // The anchor puts kModel where a record hash belongs. The same query passed without anchors just
  // above, so the anchor alone causes this refusal.
  EXPECT_EQ(CodeOf([&] { s->semanticQueryReadyLocked(query("note", {"notes"}), {{"alpha", {1, kModel}}}); }),
            "memory_anchor_missing_or_forked");

  // The notes read once are not read again, but every other document still
  // is: a conversation walked after them lacks a message part.
  s->appendLocked("alpha", "zz-1", "zz-t", testing::transcriptPayload(testing::created("t1", "goal")), &bulk.signer);
  // Part 0 of 2 is written and the second never follows, so message c1 cannot be assembled.
  s->appendLocked("alpha", "zz-1", "zz-c",
                  testing::transcriptPayload(testing::chunk("t1", "c1", "user", 0, 2, "half", "half and more")),
                  &bulk.signer);
  EXPECT_EQ(CodeOf([&] { s->semanticQueryReadyLocked(query("note", {"notes", "zz-1"}), {}); }),
            "recall_projection_incomplete");
  // The incomplete conversation is still in the store, but it blocks only the scopes that name it.
  EXPECT_EQ(CodeOf([&] { s->semanticQueryReadyLocked(query("note", {"notes"}), {}); }), "");
}

// A scope beyond the lexical index (4,097 notes and two conversations of
// messages) folds each of its conversations at most once per configured
// recall, whether the store's bound keeps the whole walk or nothing of it:
// the readiness check walks for the ranking, the walk that tells the index
// budget is that same walk, and the chosen messages come from the walk.
// Only a recall over a walk the store kept reads its matches'
// conversations, once each. The answers are those of a fresh walk, also
// when an event added while the query is encoded makes the recall walk
// again; a refusal of reading the scope comes before the encoder runs.
TEST_F(ConfiguredRecallTest, FoldsEachConversationOncePerRecall) {
  // Gives chat-1 the messages m0 to m4 and chat-2 k0 to k4, ten in all, with texts such as "w1
  // said" and "w1 told". The query "w1 said" therefore has word matches in both chats.
  auto more = [](bench::LogWriter& w) {
    for (const char* chat : {"chat-1", "chat-2"}) {
      w.write(chat, std::string(chat) + "-t", testing::transcriptPayload(testing::created("t1", "goal")));
      for (int m = 0; m < 5; ++m) {
        std::string id = std::string(chat == std::string("chat-1") ? "m" : "k") + std::to_string(m);
        std::string text = "w" + std::to_string(m) + (chat == std::string("chat-1") ? " said" : " told");
        w.write(chat, id + "-e", testing::transcriptPayload(testing::message("t1", id, "user", text)));
      }
    }
  };
  struct Bound {
    const char* name;
    size_t bytes;
    bool keeps;
  };
  const Bound bounds[] = {{"whole walk kept", kMaxStreamingCacheBytes, true}, {"nothing kept", 2048, false}};
  const MemoryRecallQuery q = query("w1 said", {"notes", "chat-2", "chat-1"});
  const size_t conversations = 3;
  encoder->vectors[q.query] = planar(0.0);
  for (const Bound& b : bounds) {
    // Set before the store is built. Each bound works on its own store, since the setup and the
    // kept walk belong to one store.
    streamingCacheBytes = b.bytes;
    s = notesStore(std::string("folds-") + b.name, kMaxRecallDocuments + 1, {}, more);
    configure();
    // One vector in each conversation of the scope, so that the ranking by meaning reaches all
    // three.
    embed("alpha", document("m2"), planar(0.3));
    embed("alpha", document("k3", {"chat-2"}), planar(0.1));
    embed("alpha", document("n7", {"notes"}), planar(0.2));
    // The counter keeps growing over the life of the store, so the checks compare differences and
    // not totals.
    auto walks = [&] {
      std::lock_guard<std::mutex> g(s->mutex());
      return s->streamingConversationWalksLocked();
    };
    auto append = [&](const std::string& conversation, const std::string& id, const std::string& text) {
      std::lock_guard<std::mutex> g(s->mutex());
      s->appendLocked("alpha", conversation, id + "-e",
                      testing::transcriptPayload(testing::message("t1", id, "user", text)), &bulk.signer);
    };
    // The reference answer comes from a separate snapshot and is given the query vector directly,
    // so it adds nothing to the encoder's call count.
    auto fresh = [&] {
      std::unique_ptr<MemoryStore> view = s->readSnapshot();
      return Canonical(view->RecallSemantic(q, kModel, planar(0.0), {}));
    };
    struct Step {
      const char* name;
      std::function<void()> before;
      // Whether the recall meets a walk the store kept at its heads.
      bool overKept;
    };
    // The walk is tied to the heads of the store, so a message in chat-3 outdates it although the
    // query does not read that chat. With the whole walk kept, the four steps fold 3, 2, 3 and 2
    // conversations; with nothing kept, 3 each time.
    const std::vector<Step> steps = {
        {"first recall", [] {}, false},
        {"again at the same heads", [] {}, b.keeps},
        {"after a message elsewhere", [&] { append("chat-3", "x1", "elsewhere"); }, false},
        {"again", [] {}, b.keeps},
    };
    for (const Step& step : steps) {
      step.before();
      // Computed before the counters are read, so that its own reading cannot be charged to the
      // recall under test.
      const std::string expected = fresh();
      const uint64_t start = walks();
      const int calls = encoder->calls;
      MemoryRecallResult r = s->RecallConfigured(q, {});
      const uint64_t walked = walks() - start;
      EXPECT_EQ(Canonical(r), expected) << b.name << ", " << step.name;
      EXPECT_EQ(r.indexKind, "hybrid-vector-v1") << b.name << ", " << step.name;
      EXPECT_EQ(encoder->calls, calls + 1) << b.name << ", " << step.name;
      std::set<std::string> read;
      for (const MemoryRecallHit& h : r.matches) {
        if (h.conversation != "notes") read.insert(h.conversation);
      }
      ASSERT_EQ(read.size(), 2u) << b.name << ", " << step.name;
      // Over a kept walk only chat-1 and chat-2 are folded, for the text of their matches.
      // Otherwise all three conversations are folded once and the matches cost no further fold.
      EXPECT_EQ(walked, step.overKept ? read.size() : conversations) << b.name << ", " << step.name;
    }

    // An event added while the query is encoded: the recall walks the
    // scope as it is then and answers as a fresh walk does.
    encoder->during = [&] {
      encoder->during = nullptr;
      append("chat-1", "x2", "w1 said");
    };
    MemoryRecallResult moved = s->RecallConfigured(q, {});
    // Unlike in the steps above, the reference is taken after the recall, because x2 enters the
    // store only while the query is being encoded.
    EXPECT_EQ(Canonical(moved), fresh()) << b.name;
    // The 11 are the ten chat messages and x2. The message x1 lies in chat-3, outside the scope,
    // and is not counted.
    EXPECT_EQ(moved.totalDocuments, int64_t(kMaxRecallDocuments + 1 + 11)) << b.name;

    // A message part missing in a conversation walked after the notes pass
    // the index budget, or before: refused before any encoding, each the
    // first recall at its heads.
    for (const std::string incomplete : {"zz-1", "aa-1"}) {
      {
        // The block must end before walks() is called, which locks the same mutex.
        std::lock_guard<std::mutex> g(s->mutex());
        s->appendLocked("alpha", incomplete, incomplete + "-t",
                        testing::transcriptPayload(testing::created("t1", "goal")), &bulk.signer);
        s->appendLocked("alpha", incomplete, incomplete + "-c",
                        testing::transcriptPayload(testing::chunk("t1", "c1", "user", 0, 2, "half", "half and more")),
                        &bulk.signer);
      }
      const int calls = encoder->calls;
      const uint64_t start = walks();
      // The scope names only the incomplete conversation of this round, so the refusal for aa-1
      // does not come from zz-1, which is still in the store.
      EXPECT_EQ(CodeOf([&] { s->RecallConfigured(query(q.query, {"notes", "chat-1", incomplete}), {}); }),
                "recall_projection_incomplete")
          << b.name << " " << incomplete;
      EXPECT_EQ(encoder->calls, calls) << b.name << " " << incomplete;
      // An upper bound, because a refusal may end the walk before all three conversations are
      // folded.
      EXPECT_LE(walks() - start, conversations) << b.name << " " << incomplete;
    }
  }
}

}  // namespace
}  // namespace security
