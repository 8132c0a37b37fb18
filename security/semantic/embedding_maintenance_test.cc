#include "security/semantic/embedding_maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "security/memory/embedding_payloads.h"
#include "security/memory/reader_fixture.h"
#include "security/memory/recall.h"
#include "security/memory/table_encoder.h"
#include "security/task/continuation_fixture.h"
#include "security/task/lease_refusal.h"
#include "security/task/native_admission.h"
#include "security/task/task_fixture.h"

namespace security::testing {
namespace {

const std::string kModelHash(64, 'c');

// The text of a task working memory.
std::string taskMemory(const std::string& conversation, const std::string& task) {
  TaskWorkingMemory m;
  m.version = 1;
  m.conversation = conversation;
  m.task = task;
  m.inputHash = Hash("input");
  m.headsHash = std::string(64, 'a');
  m.contextOnly = true;
  return Canonical(m);
}

// The refusal of the gate of `conversation`, empty when it passes.
std::string holdOf(MemoryStore& store, std::string_view root, const std::string& conversation) {
  std::lock_guard<std::mutex> g(store.mutex());
  return CodeOf([&] { embeddingConversationReadyLocked(store, root, conversation); });
}

// A task log with the table encoder and the plan and commit calls.
struct IndexedLog {
  TaskLog log;
  MemoryStore& store = *log.store;
  std::string root = Encode(log.k.alpha.publicKey());
  TableEncoder encoder{kModelHash};
  int tasks = 0;

  // A task in `conversation` with one user message per text.
  void say(const std::vector<std::string>& texts, const std::string& conversation = "chat-1") {
    std::string task = "t" + std::to_string(++tasks);
    log.append("alpha", conversation, task + "-c", transcriptPayload(created(task, "goal of " + task)));
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string id = task + "-m" + std::to_string(i);
      log.append("alpha", conversation, id, transcriptPayload(message(task, id, "user", texts[i])));
      encoder.vectors[texts[i]] = unit(double(i + 1));
    }
    encoder.vectors["goal of " + task] = unit(0.5);
  }
  static std::vector<float> unit(double angle) { return {float(std::cos(angle)), float(std::sin(angle))}; }

  // The document hashes of a conversation in walk order, or sorted.
  std::vector<std::string> hashes(bool sorted = true) {
    std::lock_guard<std::mutex> g(store.mutex());
    std::vector<std::string> out;
    store.visitRecallSourcesLocked({"chat-1"}, [&](MemoryRecallHit&& h) { out.push_back(memoryDocumentHash(h)); });
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }

  EmbeddingWork plan(const std::string& after = "", int64_t dimensions = 2, const std::string& conversation = "chat-1",
                     const EmbeddingReserve& reserve = {}) {
    return PlanEmbeddingMaintenance(store, conversation, kModelHash, after, root, dimensions, {}, refresh, reserve);
  }
  LocalEmbeddingBatch encode(const EmbeddingWork& w) { return encoder.encode("passage", w.Texts()); }
  int64_t commit(const EmbeddingWork& w, const EmbeddingReserve& reserve = {}) {
    return CommitEmbeddingMaintenance(store, "alpha", root, w, encode(w), &log.k.alpha, reserve);
  }
  // An embedding of a document hash by an author.
  void embedAs(const std::string& author, const std::string& document, std::vector<float> v,
               const std::string& conversation = "chat-1") {
    MemoryPayload p;
    p.kind = "memory_embedding";
    p.embedding = MemoryEmbedding{1, kModelHash, document, List<float>(std::move(v))};
    log.append(author, conversation, embeddingEvent(author, conversation, kModelHash, document), p);
  }

  EmbeddingRefresh refresh;
};

class Maintenance : public ::testing::Test, public IndexedLog {};

TEST_F(Maintenance, IndexesOneDocumentPerStepInHashOrderAndWraps) {
  say({"the build uses ninja", "tests run under asan", "the node logs nothing"});
  std::vector<std::string> all = hashes();
  ASSERT_EQ(all.size(), 3u);  // the messages; a goal alone is no document

  // An empty cursor starts at the smallest hash; each step takes the next.
  std::string cursor;
  for (size_t step = 0; step < all.size(); ++step) {
    EmbeddingWork w = plan(cursor);
    ASSERT_EQ(w.documents.size(), 1u) << step;
    EXPECT_EQ(w.Cursor(), all[step]);
    EXPECT_EQ(refresh.documents, 3);
    EXPECT_EQ(refresh.reused, int64_t(step));
    EXPECT_EQ(refresh.written, 0);
    EXPECT_TRUE(refresh.contextOnly);
    EXPECT_FALSE(refresh.executionAuthorized);
    EXPECT_EQ(w.heads, recallHeadsHash(store.Heads()));
    size_t before = store.Events().size();
    EXPECT_EQ(commit(w), 1);
    std::vector<Signed> events = store.Events();
    ASSERT_EQ(events.size(), before + 1);
    OpenedMemory added = OpenMemory(events.back(), log.k.binding, log.k.pins, log.k.key);
    EXPECT_EQ(added.header.eventID, embeddingEvent("alpha", "chat-1", kModelHash, all[step]));
    EXPECT_EQ(added.header.eventID.rfind("embedding-", 0), 0u);
    ASSERT_TRUE(added.payload.embedding);
    EXPECT_EQ(added.payload.embedding->documentHash, all[step]);
    cursor = w.Cursor();
  }
  // Everything is indexed: an empty plan whose counts agree.
  EmbeddingWork done = plan(cursor);
  EXPECT_TRUE(done.Empty());
  EXPECT_EQ(done.Cursor(), "");
  EXPECT_EQ(refresh.documents, 3);
  EXPECT_EQ(refresh.reused, 3);
}

TEST_F(Maintenance, CursorBeyondEveryCandidateWrapsToTheSmallest) {
  say({"alpha text", "beta text", "gamma text", "delta text"});
  std::vector<std::string> all = hashes();
  ASSERT_EQ(all.size(), 4u);
  struct Case {
    std::string after, expected;
  } cases[] = {
      {"", all[0]},
      {all[0], all[1]},
      {all[2], all[3]},
      {all[3], all[0]},
      {std::string(64, 'f'), all[0]},
      {"zzz", all[0]},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan(c.after).Cursor(), c.expected) << c.after;
  }
}

TEST_F(Maintenance, PlansFollowNewMessagesAndOtherConversations) {
  // Each plan walks the conversation as the log stands: a message added
  // after a plan, a plan of another conversation in between and an
  // embedding added meanwhile all show in the next plan of chat-1.
  say({"first message", "second message"});
  EmbeddingWork w = plan();
  EXPECT_EQ(refresh.documents, 2);
  EXPECT_EQ(commit(w), 1);
  say({"elsewhere"}, "chat-2");
  EmbeddingWork other = plan("", 2, "chat-2");
  EXPECT_EQ(refresh.documents, 1);
  ASSERT_EQ(other.documents.size(), 1u);
  EXPECT_EQ(other.documents.front().hit.conversation, "chat-2");
  EXPECT_EQ(other.documents.front().hit.note.text, "elsewhere");
  say({"third message"});
  std::vector<std::string> all = hashes();
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> texts;
  std::string cursor;
  for (int step = 0; step < 2; ++step) {
    EmbeddingWork next = plan(cursor);
    EXPECT_EQ(refresh.documents, 3) << step;
    EXPECT_EQ(refresh.reused, 1 + step) << step;
    ASSERT_EQ(next.documents.size(), 1u) << step;
    texts.push_back(next.documents.front().hit.note.text);
    EXPECT_EQ(commit(next), 1);
    cursor = next.Cursor();
  }
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> rest{w.documents.front().hit.note.text == "first message" ? "second message" : "first message",
                                "third message"};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(texts, rest);
  EXPECT_TRUE(plan(cursor).Empty());
  EXPECT_EQ(refresh.reused, 3);
}

TEST_F(Maintenance, PlanArgumentChecks) {
  say({"some text"});
  MemoryHeads forked{{"alpha", MemoryHead{1, std::string(64, '0')}}};
  struct Case {
    std::string conversation, model;
    int64_t dimensions;
    MemoryHeads minimum;
    std::string code;
  } cases[] = {
      {"chat-1", kModelHash, 0, {}, "embedding_encoder_unavailable"},
      {"chat-1", kModelHash, 769, {}, "embedding_encoder_unavailable"},
      {"chat-1", std::string(64, 'C'), 2, {}, "embedding_encoder_unavailable"},
      {"chat-1", std::string(63, 'c'), 2, {}, "embedding_encoder_unavailable"},
      {"chat 1", kModelHash, 2, {}, "recall_unavailable"},
      {"", kModelHash, 2, {}, "recall_unavailable"},
      {"chat-1", kModelHash, 2, forked, "memory_anchor_missing_or_forked"},
      {"chat-1", kModelHash, 768, {}, ""},
      {"chat-1", kModelHash, 2, store.Heads(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] {
                PlanEmbeddingMaintenance(store, c.conversation, c.model, "", root, c.dimensions, c.minimum, refresh);
              }),
              c.code)
        << c.conversation << " " << c.dimensions;
  }
}

TEST_F(Maintenance, ReplicasOfOtherInstallations) {
  say({"shared text", "other text"});
  std::vector<std::string> all = hashes(false);
  ASSERT_EQ(all.size(), 2u);
  // Another installation's embedding counts as reused.
  embedAs("beta", all[0], unit(1.0));
  plan();
  EXPECT_EQ(refresh.reused, 1);
  // An agreeing replica is fine; a disagreeing one stops every plan.
  embedAs("alpha", all[0], unit(1.0));
  EXPECT_EQ(CodeOf([&] { plan(); }), "");
  embedAs("alpha", all[1], unit(1.0));
  embedAs("beta", all[1], unit(1.2));
  EXPECT_EQ(CodeOf([&] { plan(); }), "embedding_replica_conflict");
  // The counts up to the failure are still reported: the conflict is in
  // the second document walked.
  EXPECT_EQ(refresh.documents, 2);
  EXPECT_EQ(refresh.reused, 1);
}

TEST_F(Maintenance, StoredVectorOfAnotherLength) {
  say({"text"});
  std::vector<std::string> all = hashes();
  ASSERT_EQ(all.size(), 1u);
  embedAs("beta", all[0], {0.6f, 0.0f, 0.8f});
  EXPECT_EQ(CodeOf([&] { plan(); }), "embedding_dimension_conflict");
  EXPECT_EQ(CodeOf([&] { plan("", 3); }), "");
}

TEST_F(Maintenance, GateRefusals) {
  // `code` is the refusal of a plan and a commit in "chat-1"; `held` the
  // refusal of one in "chat-2" when records or an unfinished task there
  // hold only "chat-2".
  struct Case {
    const char* name;
    std::function<void(IndexedLog&)> fault;
    std::string code;
    std::string held = "";
  } cases[] = {
      {"admitted task without a finished generation",
       [](IndexedLog& m) { m.log.admit("alpha", "chat-2", "req-1", "do it"); }, "", "embedding_task_pending"},
      {"task run before its last record",
       [](IndexedLog& m) {
         m.log.append("alpha", "chat-2", "c", transcriptPayload(created("task-1", "goal")));
         m.log.message("alpha", "chat-2", "task-1", "goal-task-1", "do task-1");
         m.log.append("alpha", "chat-2", "run-1",
                      TaskLog::runPayload(TaskRun{1, "task-1", "codex", "thread-1", "goal-task-1",
                                                  std::string(64, 'e'), 1, kZeros, "accepted", "", ""}));
       },
       "", "embedding_task_pending"},
      {"account notes, removals and sharing rules",
       [](IndexedLog& m) {
         m.log.append("alpha", "notes", "n1", workingMemory("a note"));
         m.log.append("alpha", "note-deletions-v1", "d1", workingMemory(removalText("alpha", "n1", "a note")));
         m.log.append("alpha", "shared-scopes-v1", "s1", workingMemory("{\"version\":1}"));
       },
       ""},
  };
  for (const Case& c : cases) {
    IndexedLog m;
    m.say({"indexed text"});
    EmbeddingWork w = m.plan();
    c.fault(m);
    EXPECT_EQ(CodeOf([&] { m.plan(); }), c.code) << c.name;
    EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(m.store, m.root); }), c.code) << c.name;
    if (!c.held.empty()) {
      EXPECT_EQ(CodeOf([&] { m.plan("", 2, "chat-2"); }), c.held) << c.name;
    }
    // The commit runs the gate before it compares the heads.
    EXPECT_EQ(CodeOf([&] { m.commit(w); }), c.code.empty() ? "embedding_work_changed" : c.code) << c.name;
  }
}

// A working memory that is no context (a free text only a peer can still
// write, and nobody can remove) is no document and leaves none incomplete:
// it holds nothing, in its own conversation or another, before an orphan
// piece or after one, and the gate of the whole log stays open.
TEST(MaintenanceGate, AWorkingMemoryThatIsNoContextHoldsNothing) {
  struct Case {
    const char* name;
    std::function<void(IndexedLog&)> write;
  } cases[] = {
      {"a working memory of free text",
       [](IndexedLog& m) { m.log.append("beta", "chat-2", "wm-9", workingMemory("remember this")); }},
      {"free text first, then an orphan opening",
       [](IndexedLog& m) {
         m.log.append("beta", "chat-2", "wm-9", workingMemory("remember this"));
         std::string task = nativeTaskID(m.log.k.binding.network, "beta", "chat-2", "prov", "req-7");
         m.log.append("beta", "chat-2", admissionEventID(task, "create"), openingPayload(task));
       }},
  };
  for (const Case& c : cases) {
    IndexedLog m;
    m.say({"first text", "second text"});
    m.say({"other text"}, "chat-2");
    EmbeddingWork early = m.plan("", 2, "chat-2");
    ASSERT_FALSE(early.Empty()) << c.name;
    c.write(m);
    EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(m.store, m.root); }), "") << c.name;
    // A work planned before the record only meets a log that moved on.
    EXPECT_EQ(CodeOf([&] { m.commit(early); }), "embedding_work_changed") << c.name;
    // Both conversations are indexed whole, one document per plan and commit.
    for (const std::string conversation : {"chat-1", "chat-2"}) {
      int64_t committed = 0;
      for (int i = 0; i < 4; ++i) {
        EmbeddingWork w;
        ASSERT_EQ(CodeOf([&] { w = m.plan("", 2, conversation); }), "") << c.name << " in " << conversation;
        EXPECT_EQ(w.held, "") << c.name;
        if (w.Empty()) break;
        committed += m.commit(w);
      }
      EXPECT_EQ(committed, conversation == "chat-1" ? 2 : 1) << c.name << " in " << conversation;
      EXPECT_TRUE(m.plan("", 2, conversation).Empty()) << c.name;
    }
  }
}

// An admission's pieces without their commit, whoever wrote them (a peer
// that never writes the commit, or this node cut off before it), hold only
// their own task's documents: the conversation's other documents are
// planned and committed before and after them, the plan names the task's
// documents that wait, and the gate of the whole log stays open.
TEST(MaintenanceGate, APieceWithoutItsCommitHoldsOnlyItsTasksDocuments) {
  using Held = std::vector<std::pair<std::string, std::string>>;  // kind, id
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // "create", "memory", "goal-0"
    bool heldGoal;                    // the goal message is a document that waits
  } cases[] = {
      {"an opening", {"create"}, false},
      {"a working memory", {"memory"}, false},
      {"a goal chunk", {"goal-0"}, true},
      {"every piece but the commit", {"memory", "create", "goal-0"}, true},
  };
  for (const Case& c : cases) {
    for (const char* author : {"alpha", "beta"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + author);
      IndexedLog m;
      m.say({"other text"}, "chat-2");
      const std::string task = nativeTaskID(m.log.k.binding.network, author, "chat-2", "prov", "req-9");
      for (const std::string& piece : c.pieces) {
        MemoryPayload p;
        if (piece == "create") p = openingPayload(task);
        if (piece == "memory") p = workingMemory(taskMemory("chat-2", task));
        if (piece == "goal-0") {
          p = chunkPayload(task, ConversationChunk{goalMessageID(task), "user", 0, 1, "the goal", Hash("the goal"), ""});
          m.encoder.vectors["the goal"] = IndexedLog::unit(0.7);
        }
        m.log.append(author, "chat-2", admissionEventID(task, piece), p);
      }
      EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(m.store, m.root); }), "");
      // Every other document of the conversation is indexed, one per plan.
      EmbeddingWork w;
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(CodeOf([&] { w = m.plan("", 2, "chat-2"); }), "");
        if (w.Empty()) break;
        ASSERT_EQ(m.commit(w), 1);
        for (const SemanticDocument& d : w.documents) EXPECT_NE(d.hit.note.task, task);
      }
      EXPECT_TRUE(w.Empty());
      EXPECT_EQ(m.refresh.reused, 1);
      Held held;
      for (const RecallHeldDocument& d : w.heldDocuments) {
        EXPECT_EQ(d.task, task);
        held.emplace_back(d.kind, d.id);
      }
      const Held expected = c.heldGoal ? Held{{"message", goalMessageID(task)}} : Held{};
      EXPECT_EQ(held, expected);
      EXPECT_EQ(w.held, c.heldGoal ? "embedding_partial_admission" : "");
    }
  }
}

// A record of any author holds only the documents it leaves incomplete:
// before it every document of the conversation is indexed; after it every
// complete message of both authors is indexed too, the conversation's
// whole walk refuses, and the plan names exactly the documents that wait.
// A record that leaves no document incomplete holds nothing. Every other
// commit checks its document against the walk again.
TEST_F(Maintenance, ARecordHoldsOnlyTheDocumentsItLeavesIncomplete) {
  using Held = std::vector<std::pair<std::string, std::string>>;  // kind, id
  struct Case {
    const char* name;
    std::string conversation;
    std::function<void(IndexedLog&, const std::string& conversation)> damage;
    std::string code;  // the held code, or none
    Held held;
  } cases[] = {
      {"the first half of a two-part message", "chat-1",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(chunk("tb", "mh", "user", 0, 2, "one", "onetwo")));
       },
       "recall_message_incomplete", {{"message", "mh"}}},
      {"a message whose text does not match its hash", "chat-1",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(chunk("tb", "mx", "user", 0, 1, "said", "meant")));
       },
       "recall_message_incomplete", {{"message", "mx"}}},
      {"both: every such message waits, in walk order", "chat-1",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(chunk("tb", "mh", "user", 0, 2, "one", "onetwo")));
         m.log.append("beta", c, "d-2", transcriptPayload(chunk("tb", "mx", "user", 0, 1, "said", "meant")));
       },
       "recall_message_incomplete", {{"message", "mh"}, {"message", "mx"}}},
      {"a half message in the notes", "notes",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(chunk("tb", "mh", "user", 0, 2, "one", "onetwo")));
       },
       "recall_message_incomplete", {{"message", "mh"}}},
      {"a second opening of the peer's task", "chat-1",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(created("tb", "another goal")));
       },
       "", {}},
      {"two openings of one task in the notes", "notes",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(created("tn", "one goal")));
         m.log.append("beta", c, "d-2", transcriptPayload(created("tn", "another goal")));
       },
       "", {}},
      {"a message part written again with another text", "chat-1",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(message("tb", "mb", "user", "other text")));
       },
       "", {}},
      {"a checkpoint whose cut never holds", "chat-1",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(checkpoint("tb", {}, "a summary")));
       },
       "", {}},
      {"a message after one that is never written", "chat-1",
       [](IndexedLog& m, const std::string& c) {
         m.log.append("beta", c, "d-1", transcriptPayload(message("tb", "ma", "user", "an answer", "ghost")));
         m.encoder.vectors["an answer"] = IndexedLog::unit(1.5);
       },
       "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedLog m;
    m.say({"indexed text", "more text"}, c.conversation);
    m.say({"chat text"}, "chat-2");
    // The peer's own task with one complete message, written first.
    m.log.append("beta", c.conversation, "b-c", transcriptPayload(created("tb", "the peer's goal")));
    m.log.append("beta", c.conversation, "b-m", transcriptPayload(message("tb", "mb", "user", "the peer's text")));
    m.encoder.vectors["the peer's text"] = IndexedLog::unit(1.25);
    // Indexes the conversation to the end; the texts indexed, by author.
    std::set<std::string> indexed;
    auto index = [&] {
      for (int step = 0; step < 16; ++step) {
        EmbeddingWork w = m.plan("", 2, c.conversation);
        if (w.Empty()) return w;
        indexed.insert(w.documents[0].hit.note.author + ": " + w.documents[0].hit.note.text);
        if (step % 2 == 1) w.planSeal.clear();
        EXPECT_EQ(m.commit(w), 1);
      }
      ADD_FAILURE() << "the plan never ran dry";
      return EmbeddingWork{};
    };
    const std::set<std::string> all = {"alpha: indexed text", "alpha: more text", "beta: the peer's text"};
    EmbeddingWork before = index();
    EXPECT_EQ(indexed, all);
    EXPECT_EQ(before.held, "");
    EXPECT_TRUE(before.heldDocuments.empty());
    const int64_t documents = m.refresh.documents;

    c.damage(m, c.conversation);
    {
      std::lock_guard<std::mutex> g(m.store.mutex());
      EXPECT_NE(CodeOf([&] { m.store.visitRecallSourcesLocked({c.conversation}, [](MemoryRecallHit&&) {}); }), "");
    }
    // A later complete message of the victim is indexed beside the damage.
    m.log.append("alpha", c.conversation, "later", transcriptPayload(message("t1", "later", "user", "later text")));
    m.encoder.vectors["later text"] = IndexedLog::unit(1.75);
    std::set<std::string> expected = all;
    expected.insert("alpha: later text");
    if (std::string(c.name) == "a message after one that is never written") expected.insert("beta: an answer");
    EmbeddingWork after = index();
    EXPECT_EQ(indexed, expected);
    EXPECT_EQ(after.held, c.code);
    Held named;
    for (const RecallHeldDocument& d : after.heldDocuments) {
      EXPECT_EQ(d.task, "tb");
      named.emplace_back(d.kind, d.id);
    }
    EXPECT_EQ(named, c.held);
    EXPECT_EQ(m.refresh.documents, documents + int64_t(expected.size() - all.size()));
    EXPECT_EQ(m.refresh.reused, m.refresh.documents);
    // The other conversation plans as before.
    EmbeddingWork other = m.plan("", 2, "chat-2");
    EXPECT_FALSE(other.Empty());
    EXPECT_EQ(other.held, "");
  }
}

// An admitted task counts as finished only once its text generation has a
// verified, settled receipt; an effect whose outcome the target has not
// confirmed keeps the indexing of its conversation off.
TEST(MaintenanceGate, ContinuationsDecideWhetherAnAdmittedTaskIsFinished) {
  struct Case {
    const char* name;
    std::function<void(ContinuationLog&, ContinuationParts&)> record;
    std::string code;
  } cases[] = {
      {"no continuation yet", [](ContinuationLog&, ContinuationParts&) {}, "embedding_task_pending"},
      {"intent without its result",
       [](ContinuationLog& c, ContinuationParts& p) { ASSERT_TRUE(c.record(c.intent(p))); }, "embedding_task_uncertain"},
      {"result whose outcome is unknown",
       [](ContinuationLog& c, ContinuationParts& p) {
         p.outcome = makeOutcome("unknown", "dispatch_unconfirmed");
         ASSERT_TRUE(c.record(c.intent(p)));
         ASSERT_TRUE(c.record(c.result(p)));
       },
       "embedding_task_uncertain"},
      {"completed generation",
       [](ContinuationLog& c, ContinuationParts& p) {
         ASSERT_TRUE(c.record(c.intent(p)));
         ASSERT_TRUE(c.record(c.result(p)));
       },
       ""},
      {"failed generation",
       [](ContinuationLog& c, ContinuationParts& p) {
         p.outcome = makeOutcome("failed", "provider_failed");
         ASSERT_TRUE(c.record(c.intent(p)));
         ASSERT_TRUE(c.record(c.result(p)));
       },
       ""},
  };
  for (const Case& k : cases) {
    ContinuationLog c;
    ContinuationParts p = c.parts();
    k.record(c, p);
    // The task holds its own conversation; the gate of the whole log and
    // every other conversation stay open.
    EXPECT_EQ(holdOf(c.store(), c.root, "chat-1"), k.code) << k.name;
    EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(c.store(), c.root); }), "") << k.name;
    EXPECT_EQ(holdOf(c.store(), c.root, "chat-2"), "") << k.name;
    EmbeddingRefresh refresh;
    EXPECT_EQ(CodeOf([&] {
                PlanEmbeddingMaintenance(c.store(), "chat-1", kModelHash, "", c.root, 2, {}, refresh);
              }),
              k.code)
        << k.name;
  }
}

// A target's refusal of the task's writer lease, as the task runtime
// records it: the acquisition of the parts' lease and the target's receipt
// for it with `answer`, signed by `signer` (the device unless given),
// carrying `targetKey` (none unless given, as records written before
// carried it).
LeaseRefusal refusalOf(const ContinuationLog& c, const ContinuationParts& parts, const Outcome& answer,
                       const SecretBytes* signer = nullptr, const std::string& targetKey = "") {
  return c.refusal(parts, answer, signer, targetKey);
}

// An admitted task whose writer lease its target refused for good never
// ran and never can: the refusal in the log ends it for the gate, on this
// store, on a replica holding the same events and the same pins, and on a
// peer that pins the authors but not the target (`peer`), which checks the
// receipt under the key the record carries. Only evidence that verifies
// counts, and evidence that does not is no refusal of its own.
TEST(MaintenanceGate, ATargetsRefusalOfTheLeaseEndsATaskThatNeverRan) {
  const Outcome refused = makeOutcome("failed", "writer_acquisition_cancelled");
  const SecretBytes stranger = GenerateEd25519Key();
  const std::string strangerKey = Encode(stranger.view().substr(32));
  const std::string pending = "embedding_task_pending";
  struct Case {
    const char* name;
    std::function<void(ContinuationLog&, const ContinuationParts&)> record;
    std::string code;
    std::string peer;
    // The code the peer holds "chat-1" with, where the task is settled there
    // but a record of it holds its conversation.
    std::string peerChat = "";
  } cases[] = {
      {"the target refused the lease",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"), refusalOf(c, p, refused));
       },
       "", pending},
      {"the refusal carries the target's key",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, nullptr, c.devicePin));
       },
       "", ""},
      {"written twice",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         const size_t before = c.eventCount();
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, nullptr, c.devicePin));
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, nullptr, c.devicePin));
         EXPECT_EQ(c.eventCount(), before + 1);
       },
       "", ""},
      {"a carried key other than the target's pin",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, nullptr, strangerKey));
       },
       pending, pending},
      {"a receipt the carried key did not sign",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, &stranger, c.devicePin));
       },
       pending, pending},
      // Where the target is not pinned, the author's signature over the
      // event is what vouches for the key: a pinning store still holds the
      // receipt to its pin.
      {"a receipt signed by a carried key that is not the pin",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, &stranger, strangerKey));
       },
       pending, ""},
      {"a carried key that is no key",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, nullptr, "not a key"));
       },
       pending, pending},
      {"the target granted the lease",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         const Outcome granted = makeOutcome("completed", "writer_committed",
                                             Canonical(TaskWriterCommit{p.committed, p.fence}));
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, granted, nullptr, c.devicePin));
       },
       pending, pending},
      {"a receipt the target did not sign",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, &stranger));
       },
       pending, pending},
      {"written by another author",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "beta", "chat-1", c.log.signer("beta"),
                            refusalOf(c, p, refused, nullptr, c.devicePin));
       },
       pending, pending},
      {"written in another conversation",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-2", c.log.signer("alpha"),
                            refusalOf(c, p, refused, nullptr, c.devicePin));
       },
       pending, pending},
      {"the lease of another task",
       [&](ContinuationLog& c, ContinuationParts p) {
         p.fence.task = "native-other";
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, nullptr, c.devicePin));
       },
       pending, pending},
      {"a record under another event id",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         const LeaseRefusal r = refusalOf(c, p, refused, nullptr, c.devicePin);
         MemoryPayload payload;
         payload.kind = "task_checkpoint";
         payload.taskID = r.task;
         payload.status = "failed";
         payload.text = Canonical(r);
         c.log.append("alpha", "chat-1", "unrun-1", payload);
       },
       pending, pending},
      // A peer that does not pin the target cannot check the effect's own
      // receipts either: it leaves the effect out and holds its conversation.
      {"a refusal beside an effect the task ran under another lease",
       [&](ContinuationLog& c, ContinuationParts p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            refusalOf(c, p, refused, nullptr, c.devicePin));
         p.effect.action = "workspace.file.create";
         p.workspaceInput = "notes";
         p.outcome = makeOutcome("completed", "workspace_file_created",
                                 R"({"path":"notes.md","sha256":")" + std::string(64, 'e') + R"(","bytes":5})");
         ASSERT_TRUE(c.record(c.intent(p)));
         ASSERT_TRUE(c.record(c.result(p)));
       },
       pending, "", "embedding_task_unverified"},
  };
  for (const Case& k : cases) {
    ContinuationLog c;
    const ContinuationParts p = c.parts();
    ASSERT_EQ(holdOf(c.store(), c.root, "chat-1"), "embedding_task_pending") << k.name;
    k.record(c, p);
    EXPECT_EQ(holdOf(c.store(), c.root, "chat-1"), k.code) << k.name;
    EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(c.store(), c.root); }), "") << k.name;

    // A replica of the log decides the same.
    TempDir dir;
    std::unique_ptr<MemoryStore> replica =
        OpenMemoryStore(dir.file("events"), c.store().binding(), c.store().pins(), c.log.k.key);
    std::vector<Signed> events;
    {
      std::lock_guard<std::mutex> g(c.store().mutex());
      for (const auto& e : c.store().eventsLocked()) events.push_back(*e);
    }
    replica->ApplyAll(events);
    EXPECT_EQ(holdOf(*replica, c.root, "chat-1"), k.code) << k.name;

    // A peer that replicates the authors' memory without the target's pin.
    TempDir peerDir;
    std::map<std::string, std::string> authors = c.store().pins();
    ASSERT_EQ(authors.erase("device-1"), 1u);
    std::unique_ptr<MemoryStore> peer = OpenMemoryStore(peerDir.file("events"), c.store().binding(), authors, c.log.k.key);
    peer->ApplyAll(events);
    EXPECT_EQ(holdOf(*peer, c.root, "chat-1"), k.peerChat.empty() ? k.peer : k.peerChat) << k.name << " on a peer";
    EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(*peer, c.root); }), "") << k.name << " on a peer";
    EXPECT_EQ(holdOf(*peer, c.root, "chat-2"), "") << k.name << " on a peer";
  }
}

// A continuation the replay leaves out holds only the conversation of its
// task: the gate passes for every other one, the held conversation answers
// why, and the task counts as ended for its author's next admission.
TEST(MaintenanceGate, ALeftOutContinuationHoldsOnlyItsConversation) {
  const struct Case {
    const char* name;
    bool finished;  // the generation finished before the record from elsewhere
    std::function<void(ContinuationLog&)> spoil;
  } cases[] = {
      {"the goal written again after a finished generation", true,
       [](ContinuationLog& c) {
         c.log.append("alpha", "chat-1", "again-0",
                      chunkPayload(c.task, ConversationChunk{goalMessageID(c.task), "user", 0, 1, "another goal",
                                                             Hash("another goal"), ""}));
       }},
      {"a crafted record beside a finished generation", true,
       [](ContinuationLog& c) {
         ContinuationRecord r = c.intent(c.parts("effect-3"));
         r.version = 2;
         c.publish(r);
       }},
      {"a result in another conversation for an effect still unknown", false,
       [](ContinuationLog& c) { c.publish(c.result(c.parts()), "alpha", "chat-2"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ContinuationLog c;
    const ContinuationParts p = c.parts();
    ASSERT_TRUE(c.record(c.intent(p)));
    if (k.finished) {
      ASSERT_TRUE(c.record(c.result(p)));
    }
    EXPECT_EQ(holdOf(c.store(), c.root, "chat-1"), k.finished ? "" : "embedding_task_uncertain");
    EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(c.store(), c.root); }), "");
    k.spoil(c);
    EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(c.store(), c.root); }), "");
    {
      std::lock_guard<std::mutex> g(c.store().mutex());
      EXPECT_EQ(CodeOf([&] { embeddingConversationReadyLocked(c.store(), c.root, "chat-1"); }),
                "embedding_task_unverified");
      for (const char* other : {"chat-2", "notes"}) {
        EXPECT_EQ(CodeOf([&] { embeddingConversationReadyLocked(c.store(), c.root, other); }), "") << other;
      }
    }
    EXPECT_TRUE(UnfinishedNativeTasks(c.store(), c.log.readers, c.root, "alpha").empty());
  }
}

// A continuation log whose first task has finished its generation, with
// documents in "chat-x", "chat-2" and the account notes, and an encoder
// that answers every text a plan offers.
struct HeldTaskLog : ContinuationLog {
  TableEncoder encoder{kModelHash};
  EmbeddingRefresh refresh;
  int texts = 0;

  HeldTaskLog() {
    const ContinuationParts p = parts();
    EXPECT_TRUE(record(intent(p)));
    EXPECT_TRUE(record(result(p)));
    say("chat-x");
    say("chat-2");
    note();
  }
  // A task opening and one user message in `conversation`.
  void say(const std::string& conversation) {
    const std::string id = conversation + "-" + std::to_string(++texts);
    log.append("alpha", conversation, id + "-c", transcriptPayload(created("t-" + id, "goal of " + id)));
    log.append("alpha", conversation, id + "-m", transcriptPayload(message("t-" + id, id, "user", "text of " + id)));
  }
  void note() {
    const std::string id = "note-" + std::to_string(++texts);
    log.append("alpha", "notes", id, workingMemory("the text of " + id));
  }
  // The recall documents of a conversation.
  int64_t documentsOf(const std::string& conversation) {
    std::lock_guard<std::mutex> g(store().mutex());
    int64_t n = 0;
    store().visitRecallSourcesLocked({conversation}, [&](MemoryRecallHit&&) { ++n; });
    return n;
  }
  EmbeddingWork plan(const std::string& conversation) {
    return PlanEmbeddingMaintenance(store(), conversation, kModelHash, "", root, 2, {}, refresh);
  }
  int64_t commit(const EmbeddingWork& w) {
    for (const std::string& text : w.Texts()) encoder.vectors.try_emplace(text, std::vector<float>{0.6f, 0.8f});
    return CommitEmbeddingMaintenance(store(), "alpha", root, w, encoder.encode("passage", w.Texts()),
                                      log.signer("alpha"));
  }
  // Plans and commits `conversation` until nothing is left; the count
  // written. A refusal is thrown.
  int64_t indexAll(const std::string& conversation) {
    int64_t written = 0;
    for (EmbeddingWork w = plan(conversation); !w.Empty(); w = plan(conversation)) {
      EXPECT_EQ(w.held, "");
      written += commit(w);
    }
    return written;
  }
  // A client task run of `task` in "chat-x" from its next step up to step
  // `last`; `previous` is the digest of its last step.
  void run(const std::string& task, std::string& previous, uint64_t from, uint64_t last) {
    const char* phases[] = {"accepted", "attempting", "bound", "completed"};
    for (uint64_t sequence = from; sequence <= last; ++sequence) {
      TaskRun r{1,        task,     "codex", "thread-1", "goal-" + task, std::string(64, 'e'),
                sequence, previous, phases[sequence - 1], sequence >= 3 ? "turn-1" : "",
                sequence == 4 ? std::string(64, 'f') : ""};
      previous = memoryDigest(log.append("alpha", "chat-x", "run-" + std::to_string(sequence), TaskLog::runPayload(r)));
    }
  }
};

// An unfinished task, on its author's node or on a peer holding its
// records, holds only the conversation it waits in, with the code that
// names why: every other conversation and the account notes plan and
// commit, the gate of the whole log stays open, and once the task finishes
// its conversation is indexed too.
TEST(MaintenanceGate, AnUnfinishedTaskHoldsOnlyItsOwnConversation) {
  // `begin` leaves a task unfinished in "chat-x" and `finish` ends it.
  struct State {
    std::string task, previous;
    ContinuationLog::Admitted admitted;
  };
  using Step = std::function<void(HeldTaskLog&, State&)>;
  auto runTo = [](uint64_t last) {
    return [last](HeldTaskLog& m, State& s) {
      s.task = "task-x";
      m.log.append("alpha", "chat-x", "run-c", transcriptPayload(created(s.task, "run goal")));
      m.log.message("alpha", "chat-x", s.task, "goal-" + s.task, "do the run");
      s.previous = kZeros;
      m.run(s.task, s.previous, 1, last);
    };
  };
  auto runFrom = [](uint64_t next) { return [next](HeldTaskLog& m, State& s) { m.run(s.task, s.previous, next, 4); }; };
  auto admit = [](HeldTaskLog& m, State& s) { s.admitted = m.admitAnother("chat-x", "request-x", "sort the list"); };
  auto generated = [](bool intent, bool result) {
    return [intent, result](HeldTaskLog& m, State& s) {
      const ContinuationParts p = m.partsOf(s.admitted, "effect-x");
      if (intent) {
        EXPECT_TRUE(m.record(m.intent(p), "alpha", "chat-x"));
      }
      if (result) {
        EXPECT_TRUE(m.record(m.result(p), "alpha", "chat-x"));
      }
    };
  };
  const struct Case {
    const char* name;
    Step begin, finish;
    std::string code;
  } cases[] = {
      {"a task run at accepted", runTo(1), runFrom(2), "embedding_task_pending"},
      {"a task run at attempting", runTo(2), runFrom(3), "embedding_task_pending"},
      {"a task run at bound", runTo(3), runFrom(4), "embedding_task_pending"},
      {"an admitted task without a generation", admit, generated(true, true), "embedding_task_pending"},
      {"a generation whose receipt is not in yet",
       [&](HeldTaskLog& m, State& s) {
         admit(m, s);
         generated(true, false)(m, s);
       },
       generated(false, true), "embedding_task_uncertain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldTaskLog m;
    ASSERT_EQ(holdOf(m.store(), m.root, "chat-x"), "");
    const EmbeddingWork early = m.plan("chat-x");
    ASSERT_FALSE(early.Empty());
    State s;
    c.begin(m, s);
    m.say("chat-x");
    m.say("chat-2");
    m.note();

    // The task's conversation waits, with its code, for the plan and for a
    // commit planned before.
    EXPECT_EQ(holdOf(m.store(), m.root, "chat-x"), c.code);
    EXPECT_EQ(CodeOf([&] { m.plan("chat-x"); }), c.code);
    EXPECT_EQ(CodeOf([&] { m.commit(early); }), c.code);
    EXPECT_EQ(CodeOf([&] { EmbeddingMaintenanceReady(m.store(), m.root); }), "");
    // Every other conversation is indexed whole, the account notes among
    // them, by this node and by a replica of the log.
    EXPECT_EQ(m.indexAll("chat-2"), 2);
    EXPECT_EQ(m.indexAll("notes"), 2);
    EXPECT_EQ(holdOf(m.store(), m.root, "chat-1"), "");
    TempDir dir;
    std::unique_ptr<MemoryStore> replica =
        OpenMemoryStore(dir.file("events"), m.store().binding(), m.store().pins(), m.log.k.key);
    replica->ApplyAll(m.store().Events());
    EXPECT_EQ(holdOf(*replica, m.root, "chat-x"), c.code);
    EXPECT_EQ(holdOf(*replica, m.root, "chat-2"), "");
    EXPECT_EQ(holdOf(*replica, m.root, "notes"), "");

    // Once the task finishes, its conversation is indexed too.
    c.finish(m, s);
    EXPECT_EQ(holdOf(m.store(), m.root, "chat-x"), "");
    const int64_t documents = m.documentsOf("chat-x");
    EXPECT_GE(documents, 2);
    EXPECT_EQ(m.indexAll("chat-x"), documents);
    EXPECT_EQ(m.refresh.documents, documents);
    EXPECT_EQ(m.refresh.reused, documents);
  }
}

// The refusal of a real lease fits one memory event.
TEST(MaintenanceGate, ALeaseRefusalFitsOneEvent) {
  ContinuationLog c;
  ContinuationParts p = c.parts();
  p.leaseGrant.actions = List<std::string>(std::vector<std::string>(24, "workspace.file.create"));
  p.leaseGrant.resources = List<std::string>(std::vector<std::string>(24, "repository-with-a-long-name"));
  EXPECT_EQ(CodeOf([&] {
              RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                                 refusalOf(c, p, makeOutcome("failed", "writer_acquisition_cancelled")));
            }),
            "");
}

TEST_F(Maintenance, CommitRefusals) {
  say({"first text", "second text"});
  struct Case {
    const char* name;
    std::function<void(EmbeddingWork&, LocalEmbeddingBatch&)> change;
    std::string code;
  } cases[] = {
      {"another network", [](EmbeddingWork& w, LocalEmbeddingBatch&) { w.binding.network = "net-2"; },
       "embedding_work_scope"},
      {"another agent", [](EmbeddingWork& w, LocalEmbeddingBatch&) { w.binding.agent = "agent-2"; },
       "embedding_work_scope"},
      {"no document", [](EmbeddingWork& w, LocalEmbeddingBatch&) { w.documents.clear(); }, "embedding_work_scope"},
      {"two documents", [](EmbeddingWork& w, LocalEmbeddingBatch&) { w.documents.push_back(w.documents[0]); },
       "embedding_work_scope"},
      {"heads not a hash", [](EmbeddingWork& w, LocalEmbeddingBatch&) { w.heads = "x"; }, "embedding_work_scope"},
      {"other heads", [](EmbeddingWork& w, LocalEmbeddingBatch&) { w.heads = std::string(64, 'a'); },
       "embedding_work_changed"},
      {"reply dimensions", [](EmbeddingWork&, LocalEmbeddingBatch& b) { b.dimensions = 3; },
       "embedding_dimension_conflict"},
      {"reply in query mode", [](EmbeddingWork&, LocalEmbeddingBatch& b) { b.mode = "query"; },
       "embedding_encoder_binding"},
      {"reply for another text", [](EmbeddingWork&, LocalEmbeddingBatch& b) { b.textHashes[0] = Hash("other"); },
       "embedding_encoder_binding"},
      {"reply of another model", [](EmbeddingWork&, LocalEmbeddingBatch& b) { b.modelHash = std::string(64, 'd'); },
       "embedding_encoder_binding"},
      {"document no longer walked",
       [](EmbeddingWork& w, LocalEmbeddingBatch&) { w.documents[0].hash = std::string(64, '1'); },
       "embedding_source_missing"},
  };
  EmbeddingWork planned = plan();
  LocalEmbeddingBatch reply = encode(planned);
  for (const Case& c : cases) {
    EmbeddingWork w = planned;
    LocalEmbeddingBatch b = reply;
    c.change(w, b);
    EXPECT_EQ(CodeOf([&] { CommitEmbeddingMaintenance(store, "alpha", root, w, b, &log.k.alpha); }), c.code)
        << c.name;
  }
  // Nothing was written; the plan still commits.
  EXPECT_EQ(CommitEmbeddingMaintenance(store, "alpha", root, planned, reply, &log.k.alpha), 1);
}

TEST_F(Maintenance, AnEventBetweenPlanAndCommitVoidsThePlan) {
  say({"first text"});
  EmbeddingWork w = plan();
  LocalEmbeddingBatch b = encode(w);
  log.append("beta", "chat-9", "late", transcriptPayload(created("t9", "late goal")));
  EXPECT_EQ(CodeOf([&] { CommitEmbeddingMaintenance(store, "alpha", root, w, b, &log.k.alpha); }),
            "embedding_work_changed");
}

TEST_F(Maintenance, StorageReserve) {
  say({"first text"});
  const uint64_t events = store.Events().size();
  struct Case {
    EmbeddingReserve reserve;
    std::string code;
  } cases[] = {
      // The count before the embedding must stay below the limit.
      {{events, 260046848}, "embedding_storage_reserve"},
      {{events - 1, 260046848}, "embedding_storage_reserve"},
      // The log's size plus 32768 bytes must fit.
      {{98000, 32768}, "embedding_storage_reserve"},
      {{98000, 32768 + 1024 * 1024}, ""},
      {{events + 1, 260046848}, ""},
  };
  EmbeddingWork w = plan();
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { plan("", 2, "chat-1", c.reserve); }), c.code) << c.reserve.events;
    if (!c.code.empty()) {
      EXPECT_EQ(CodeOf([&] { commit(w, c.reserve); }), c.code) << c.reserve.events;
    }
  }
  // One event below the limit still takes the embedding.
  EXPECT_EQ(commit(w, {events + 1, 260046848}), 1);
}

}  // namespace
}  // namespace security::testing
