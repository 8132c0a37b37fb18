// Read snapshots and task-turn resolution on them.
#include <gtest/gtest.h>

#include "security/ledger_fixture.h"
#include "security/memory/memory_fixture.h"
#include "security/memory/reader_fixture.h"
#include "security/memory/store.h"
#include "security/memory/working_memory.h"

namespace security {
namespace {

using testing::embeddingPayload;
using testing::messagePayload;

const std::string kHeadHash(64, 'a');

class MemorySnapshotTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::MemoryKeys k;
  std::unique_ptr<MemoryStore> live = OpenMemoryStore(tmp.file("events"), k.binding, k.pins, k.key);
  int added = 0;

  void append(const MemoryPayload& p) {
    std::lock_guard<std::mutex> g(live->mutex());
    live->appendLocked("alpha", "chat-1", "e" + std::to_string(added++), p, &k.alpha);
  }

  static TaskRunView view(const std::string& phase, const std::string& turn) {
    TaskRunView v;
    v.run = TaskRun{1, "task-1", "prov", "thread-1", "goal-1", kHeadHash, 2, kHeadHash, phase, turn, ""};
    v.author = "alpha";
    v.conversation = "chat-1";
    return v;
  }

  static TaskTurnQuery query() {
    TaskTurnQuery q;
    q.conversation = "chat-1";
    q.author = "alpha";
    q.provider = "prov";
    q.thread = "thread-1";
    q.turn = "turn-1";
    return q;
  }

  std::string resolve(const TaskTurnQuery& q = query()) {
    return CodeOf([&] { live->ResolveTaskTurnSnapshot(q); });
  }
};

TEST_F(MemorySnapshotTest, SnapshotIsADetachedCopy) {
  append(messagePayload("one"));
  append(embeddingPayload());
  std::unique_ptr<MemoryStore> view = live->readSnapshot();
  EXPECT_EQ(view->Events(), live->Events());
  EXPECT_EQ(view->Heads(), live->Heads());
  EXPECT_EQ(view->TaskSourceRevision(), 1u);
  // The live store moves on; the snapshot does not.
  append(messagePayload("two"));
  EXPECT_EQ(view->Events().size(), 2u);
  EXPECT_EQ(view->TaskSourceRevision(), 1u);
  // It has no file, no id lookup, and refuses writes.
  std::lock_guard<std::mutex> g(view->mutex());
  EXPECT_FALSE(view->eventPacketLocked("alpha", "e0").has_value());
  EXPECT_EQ(CodeOf([&] { view->apply(live->Events().back(), true); }), "memory_unavailable");
  EXPECT_TRUE(view->apply(live->Events().back(), false));
  EXPECT_EQ(view->openLocked(*view->eventsLocked()[0]).payload, messagePayload("one"));
}

// A stored admission's working memory is read on a snapshot as on the
// store, though the snapshot has no id lookup: the index maintenance gate
// and planning replay admissions on snapshots.
TEST_F(MemorySnapshotTest, ReadsAStoredAdmissionWorkingMemory) {
  TaskWorkingMemory m;
  m.version = 1;
  m.conversation = "chat-1";
  m.task = "native-1";
  m.inputHash = Hash("input");
  m.headsHash = kHeadHash;
  m.contextOnly = true;
  MemoryPayload p;
  p.kind = "working_memory";
  p.text = Canonical(m);
  {
    std::lock_guard<std::mutex> g(live->mutex());
    live->appendLocked("alpha", "chat-1", admissionEventID("native-1", "memory"), p, &k.alpha);
  }
  append(messagePayload("after"));
  std::unique_ptr<MemoryStore> view = live->readSnapshot();
  for (MemoryStore* store : {live.get(), view.get()}) {
    std::lock_guard<std::mutex> g(store->mutex());
    EXPECT_EQ(store->storedWorkingMemoryLocked("alpha", "chat-1", "native-1", Hash("input"), Hash(p.text)), p.text)
        << (store == live.get() ? "store" : "snapshot");
    EXPECT_EQ(store->storedWorkingMemoryLocked("beta", "chat-1", "native-1", Hash("input"), ""), "");
    EXPECT_EQ(store->storedWorkingMemoryLocked("alpha", "chat-1", "native-2", Hash("input"), ""), "");
  }
}

// The store and its snapshots share the conversation folds and what they
// derive per task revision; a snapshot that adds a record of its own must
// stop sharing them, or each would read the other's records.
TEST_F(MemorySnapshotTest, RecordsOfItsOwnEndWhatItSharesWithTheStore) {
  auto say = [](const std::string& id) {
    return testing::transcriptPayload(testing::message("t1", id, "user", "text of " + id));
  };
  auto ids = [](const ConversationView& v) {
    std::vector<std::string> out;
    for (const ConversationMessage& m : v.messages) out.push_back(m.id);
    return out;
  };
  using Ids = std::vector<std::string>;
  {
    std::lock_guard<std::mutex> g(live->mutex());
    live->appendLocked("alpha", "chat-1", "c1", testing::transcriptPayload(testing::created("t1", "goal")), &k.alpha);
    live->appendLocked("alpha", "chat-1", "m1", say("m1"), &k.alpha);
  }
  std::unique_ptr<MemoryStore> view = live->readSnapshot();
  EXPECT_EQ(ids(view->Conversation("chat-1", {})), Ids{"m1"});

  // Another installation's record, which only the snapshot receives, in
  // another conversation; the store adds its own to the first.
  std::unique_ptr<MemoryStore> other = OpenMemoryStore(tmp.file("other"), k.binding, k.pins, k.key);
  Signed elsewhere;
  {
    std::lock_guard<std::mutex> g(other->mutex());
    elsewhere = other->appendLocked("beta", "chat-2", "b1", say("b1"), &k.beta);
  }
  {
    std::lock_guard<std::mutex> g(live->mutex());
    live->appendLocked("alpha", "chat-1", "m2", say("m2"), &k.alpha);
  }
  {
    std::lock_guard<std::mutex> g(view->mutex());
    EXPECT_TRUE(view->apply(elsewhere, false));
  }
  ASSERT_EQ(view->TaskSourceRevision(), live->TaskSourceRevision());
  // Each reads its own records, whichever indexes first.
  EXPECT_EQ(ids(view->Conversation("chat-1", {})), Ids{"m1"});
  EXPECT_EQ(ids(view->Conversation("chat-2", {})), Ids{"b1"});
  EXPECT_EQ(ids(live->Conversation("chat-1", {})), (Ids{"m1", "m2"}));
  EXPECT_EQ(ids(live->Conversation("chat-2", {})), Ids{});

  // A later snapshot shares the store's index and sees every record.
  std::unique_ptr<MemoryStore> later = live->readSnapshot();
  EXPECT_EQ(ids(later->Conversation("chat-1", {})), (Ids{"m1", "m2"}));
}

TEST_F(MemorySnapshotTest, WipedKeyOpensNothing) {
  append(messagePayload("one"));
  std::unique_ptr<MemoryStore> view = live->readSnapshot();
  view->wipeSnapshotKey();
  std::lock_guard<std::mutex> g(view->mutex());
  EXPECT_EQ(CodeOf([&] { view->openLocked(*view->eventsLocked()[0]); }), "memory_unavailable");
}

TEST_F(MemorySnapshotTest, ClosedStore) {
  live->Close();
  EXPECT_EQ(CodeOf([&] { live->readSnapshot(); }), "recall_unavailable");
  EXPECT_EQ(CodeOf([&] { live->TaskSourceRevision(); }), "memory_unavailable");
  EXPECT_EQ(resolve(), "recall_unavailable");
}

TEST_F(MemorySnapshotTest, LookupArguments) {
  append(messagePayload("one"));
  TaskTurnQuery q = query();
  q.turn = "";
  EXPECT_EQ(resolve(q), "invalid_task_turn_lookup");
  q = query();
  for (int i = 0; i < 257; ++i) q.messageIDs.push_back("m" + std::to_string(i));
  EXPECT_EQ(resolve(q), "task_transcript_reference_limit");
  q.messageIDs.resize(2);
  q.messageIDs[1] = "m0";
  EXPECT_EQ(resolve(q), "invalid_task_transcript_reference");
  q = query();
  q.minimum["alpha"] = MemoryHead{2, kHeadHash};
  EXPECT_EQ(resolve(q), "memory_anchor_missing_or_forked");
  q.minimum["alpha"] = live->Heads()["alpha"];
  EXPECT_EQ(resolve(q), "");
  // Without the task ledger's resolution nothing is found.
  EXPECT_FALSE(live->ResolveTaskTurnSnapshot(query()).found);
}

TEST_F(MemorySnapshotTest, TaskSourceChangedDuringResolution) {
  append(messagePayload("one"));
  MemoryPayload next = messagePayload("during");
  live->setTaskTurnResolver([&](MemoryStore&, const TaskTurnQuery&) {
    append(next);
    TaskTurnResult r;
    r.found = true;
    return r;
  });
  EXPECT_EQ(resolve(), "task_source_changed");
  // An embedding does not change a task source.
  next = embeddingPayload();
  EXPECT_TRUE(live->ResolveTaskTurnSnapshot(query()).found);
}

TEST_F(MemorySnapshotTest, PendingTurn) {
  append(messagePayload("one"));
  for (auto [phase, turn, code] : {std::tuple{"attempting", "", "task_turn_pending"}, {"bound", "turn-9", ""},
                                   {"attempting", "turn-9", ""}}) {
    {
      std::lock_guard<std::mutex> g(live->mutex());
      live->setTaskCacheLocked({{"task-1", view(phase, turn)}});
    }
    EXPECT_EQ(resolve(), code) << phase << " " << turn;
  }
  // Another author's run does not hold this author's turn.
  {
    std::lock_guard<std::mutex> g(live->mutex());
    live->setTaskCacheLocked({{"task-1", view("attempting", "")}});
  }
  TaskTurnQuery q = query();
  q.author = "beta";
  EXPECT_EQ(resolve(q), "");
}

TEST_F(MemorySnapshotTest, TaskCacheTravelsBetweenStoreAndSnapshot) {
  append(messagePayload("one"));
  {
    std::lock_guard<std::mutex> g(live->mutex());
    live->setTaskCacheLocked({{"task-1", view("bound", "turn-1")}});
  }
  // A new task source makes the live cache stale; the snapshot gets none and
  // the resolution builds one, which the live store takes over.
  append(messagePayload("two"));
  bool sawCache = true;
  live->setTaskTurnResolver([&](MemoryStore& s, const TaskTurnQuery&) {
    sawCache = s.taskCacheLocked() != nullptr;
    s.setTaskCacheLocked({{"task-2", view("completed", "turn-2")}});
    return TaskTurnResult{};
  });
  EXPECT_EQ(resolve(), "");
  EXPECT_FALSE(sawCache);
  {
    std::lock_guard<std::mutex> g(live->mutex());
    const auto* cache = live->taskCacheLocked();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(*cache, (std::map<std::string, TaskRunView>{{"task-2", view("completed", "turn-2")}}));
  }
  // A valid live cache reaches the snapshot.
  live->setTaskTurnResolver([&](MemoryStore& s, const TaskTurnQuery&) {
    sawCache = s.taskCacheLocked() != nullptr && s.taskCacheLocked()->count("task-2") == 1;
    return TaskTurnResult{};
  });
  EXPECT_EQ(resolve(), "");
  EXPECT_TRUE(sawCache);

  // A cache built on a stale snapshot is not installed.
  std::unique_ptr<MemoryStore> stale = live->readSnapshot();
  {
    std::lock_guard<std::mutex> g(stale->mutex());
    stale->setTaskCacheLocked({{"task-3", view("bound", "turn-3")}});
  }
  append(messagePayload("three"));
  live->acceptTaskMemo(*stale);
  std::lock_guard<std::mutex> g(live->mutex());
  EXPECT_EQ(live->taskCacheLocked(), nullptr);
}

}  // namespace
}  // namespace security
