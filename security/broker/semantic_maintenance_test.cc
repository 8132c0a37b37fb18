#include "security/broker/semantic_maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "security/broker/maintenance_fixture.h"
#include "security/broker/memory_fixture.h"
#include "security/broker/share_acceptance.h"
#include "security/task/admission.h"
#include "security/task/lease_refusal.h"
#include "security/task/lease_refusal_fixture.h"
#include "security/task/native_admission.h"
#include "security/task/store_readers.h"
#include "security/task/task_runs.h"
#include "security/task_fixture.h"
#include "security/writer.h"

namespace security::testing {
namespace {

using namespace std::chrono_literals;

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    node.reset();
    expectNoChildren();
  }
  MaintainedNode& make(bool warm = true) {
    node = std::make_unique<MaintainedNode>(warm);
    return *node;
  }
  // A conversation of one task and `messages` user messages.
  void conversation(const std::string& id, int messages) {
    ASSERT_EQ(parseReply(node->append(id, id + "-task", created("t1", "the goal of " + id))).code(), "");
    for (int m = 0; m < messages; ++m) {
      std::string mid = "m" + std::to_string(m);
      ASSERT_EQ(parseReply(node->append(id, id + "-" + mid, message("t1", mid, "user", "text " + mid + " of " + id)))
                    .code(),
                "");
    }
  }
  // The status answer of the socket.
  MemoryIndexStatus answer(const std::string& network = "net-1") {
    Wire w = node->request("memory.index.status");
    w.network = network;
    ReplyView r = parseReply(node->ask(w));
    if (!r.allowed()) throw std::runtime_error("status refused: " + r.line);
    EXPECT_FALSE(r.flag("execution_authorized"));
    EXPECT_EQ(r.text("network"), network);
    return r.record<MemoryIndexStatus>("index");
  }
  // A recall by words in "chat-a".
  Wire recall(const std::string& query) {
    Wire w = node->request("memory.recall");
    w.recall = MemoryRecallQuery{1, {"chat-a"}, query, 4, 6000};
    return w;
  }
  // A step that stays in "indexing": the worker never answers.
  void startHangingStep() {
    make();
    conversation("chat-a", 1);
    node->tree.setFaults({"hang"});
    node->quiet();
    node->ticks->tick();
    ASSERT_TRUE(awaitPhase("indexing"));
  }
  // Waits until the worker reports `phase` (a step in flight).
  bool awaitPhase(const std::string& phase) {
    for (int i = 0; i < 1000; ++i) {
      if (node->worker().phase == phase) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::unique_ptr<MaintainedNode> node;
};

TEST_F(Maintenance, IndexesOneDocumentPerTickUntilEveryConversationIsCurrent) {
  make();
  EXPECT_EQ(answer().phase, "waiting");
  EXPECT_EQ(answer().code, "embedding_idle_wait");
  conversation("chat-a", 2);
  conversation("chat-b", 1);
  node->quiet();

  size_t before = node->embeddings();
  ASSERT_TRUE(node->ticks->step());
  MemoryIndexStatus s = answer();
  EXPECT_EQ(s.phase + "/" + s.code, "waiting/embedding_batch_committed");
  EXPECT_EQ(s.conversation, "chat-a");
  EXPECT_EQ(s.written, 1);
  EXPECT_EQ(s.indexed, 1);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(node->embeddings(), before + 1);
  const int64_t documentsA = s.documents;
  ASSERT_GE(documentsA, 2);

  // Every document gets exactly one embedding, one per tick; then each
  // conversation is found current and finally the whole catalog.
  std::vector<std::string> seen = stepUntil(*node, "embedding_conversation_current", 40);
  ASSERT_EQ(seen.back(), "ready/embedding_conversation_current");
  seen = stepUntil(*node, "never", 40);
  ASSERT_EQ(seen.back(), "ready/embedding_conversation_current");
  MemoryIndexStatus done = answer();
  EXPECT_EQ(done.phase, "ready");
  size_t total = node->embeddings();
  // One warm worker served every step.
  EXPECT_EQ(node->tree.starts().size(), 1u);
  // Ticks on a current catalog write nothing more.
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->embeddings(), total);
  EXPECT_EQ(answer().attempts, int64_t(total));

  // A new message: the answer sees the moved heads at once, the worker
  // indexes it at its next tick.
  ASSERT_EQ(parseReply(node->append("chat-b", "chat-b-late", message("t1", "late", "user", "a late word"))).code(),
            "");
  EXPECT_EQ(answer().code, "embedding_history_changed");
  node->quiet();
  seen = stepUntil(*node, "embedding_batch_committed", 4);
  EXPECT_EQ(seen.back(), "waiting/embedding_batch_committed");
  EXPECT_EQ(node->embeddings(), total + 1);
}

TEST_F(Maintenance, ForegroundOperationsAndWritesInterruptAStepInFlight) {
  make();
  conversation("chat-a", 1);
  node->tree.setFaults({"hang"});
  node->quiet();
  struct Case {
    std::string op;
  } cases[] = {{"memory.recall"}, {"memory.append"}};
  int64_t interruptions = 0;
  uint64_t steps = 0;
  for (const Case& c : cases) {
    size_t embeddings = node->embeddings();
    uint64_t epoch;
    {
      std::lock_guard lock(node->server->mu);
      epoch = node->server->memoryEpoch;
    }
    node->ticks->tick();
    ASSERT_TRUE(awaitPhase("indexing")) << c.op;
    std::string reply;
    if (c.op == "memory.recall") {
      reply = node->ask(recall("goal"));
    } else {
      reply = node->append("chat-a", "chat-a-more", message("t1", "more", "user", "more text"));
    }
    EXPECT_EQ(parseReply(reply).code(), "") << reply;
    ASSERT_TRUE(node->ticks->awaitSteps(++steps)) << c.op;
    MemoryIndexStatus s = node->worker();
    EXPECT_EQ(s.phase + "/" + s.code, "paused/embedding_cancelled") << c.op;
    EXPECT_EQ(s.interruptions, ++interruptions) << c.op;
    EXPECT_EQ(s.lastInterruption, c.op);
    EXPECT_EQ(node->embeddings(), embeddings) << c.op;
    {
      std::lock_guard lock(node->server->mu);
      EXPECT_EQ(node->server->memoryEpoch, epoch + 1) << c.op;
      EXPECT_EQ(node->server->memoryForeground, 0);
    }
    node->quiet();
  }
  // The same operations without a step in flight count no interruption.
  ASSERT_EQ(parseReply(node->append("chat-a", "chat-a-idle", message("t1", "idle", "user", "idle text"))).code(), "");
  MemoryIndexStatus s = node->worker();
  EXPECT_EQ(s.phase + "/" + s.code, "waiting/embedding_history_changed");
  EXPECT_EQ(s.interruptions, interruptions);
  // A foreground operation that ended less than 2 s ago keeps the worker
  // paused; so does one still running.
  auto release = node->server->beginMemoryForeground("dispatch");
  node->quiet();
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->worker().code, "embedding_foreground");
  release();
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->worker().code, "embedding_foreground");
}

TEST_F(Maintenance, AnEncoderFailureHoldsStepsBackForThirtySeconds) {
  make();
  conversation("chat-a", 1);
  node->quiet();
  node->tree.setFaults({"wrong_model_hash"});
  ASSERT_TRUE(node->ticks->step());
  MemoryIndexStatus failed = node->worker();
  EXPECT_EQ(failed.phase + "/" + failed.code, "blocked/embedding_session_binding");
  EXPECT_EQ(failed.lastFailure, "embedding_session_binding");
  node->tree.setFaults({});
  node->clock->advance(29s);
  ASSERT_TRUE(node->ticks->step());
  MemoryIndexStatus held = node->worker();
  EXPECT_EQ(held.attempts, failed.attempts);
  EXPECT_EQ(held.updated, failed.updated);
  EXPECT_EQ(held.code, "embedding_session_binding");
  node->clock->advance(2s);
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->worker().code, "embedding_batch_committed");
  // The failure is still the last one, and the answer keeps it.
  EXPECT_EQ(answer().lastFailure, "embedding_session_binding");
}

// The log never drops a record, and the readiness gate refuses every step
// while it holds a working memory that is no task working memory, account
// note, note removal or sharing rule: the append refuses one, takes the
// ones the gate reads, and maintenance goes on.
TEST_F(Maintenance, AppendTakesOnlyWorkingMemoryTheGateReads) {
  make();
  conversation("chat-a", 1);
  TaskWorkingMemory task;
  task.version = 1;
  task.conversation = "chat-a";
  task.task = "t9";
  task.inputHash = Hash("input");
  task.headsHash = Hash("{}");
  struct {
    const char* name;
    std::string conversation;
    std::string id;
    std::string text;
    std::string code;
  } cases[] = {
      {"free text", "chat-a", "wm-1", "remember this", "invalid_memory_event"},
      {"a task working memory", "chat-a", "wm-2", Canonical(task), ""},
      {"an account note", "notes", "n1", "a note", ""},
      {"a note under an admission id", "notes", "admit-n2", "a note", "invalid_memory_event"},
      {"a removal under an admission id", "note-deletions-v1", "admit-d1", removalText("dev-1", "n1", "a note"),
       "invalid_memory_event"},
      {"a removal", "note-deletions-v1", "d1", removalText("dev-1", "n1", "a note"), ""},
  };
  for (const auto& c : cases) {
    Wire w = node->request("memory.append");
    w.conversation = c.conversation;
    w.eventID = c.id;
    w.memoryPayload = workingMemory(c.text);
    EXPECT_EQ(parseReply(node->ask(w)).code(), c.code) << c.name;
  }
  node->quiet();
  size_t before = node->embeddings();
  ASSERT_TRUE(node->ticks->step());
  MemoryIndexStatus s = answer();
  EXPECT_EQ(s.phase + "/" + s.code, "waiting/embedding_batch_committed");
  EXPECT_EQ(node->embeddings(), before + 1);
}

// A record that only a native admission writes, appended by a client for a
// task with no admission, would hold the index back for good: the append
// refuses it and writes nothing, and a later message is indexed.
TEST_F(Maintenance, AppendRefusesWhatOnlyANativeAdmissionWrites) {
  const std::string task = "native-" + std::string(64, '9');
  TaskWorkingMemory memory;
  memory.version = 1;
  memory.conversation = "chat-a";
  memory.task = task;
  memory.inputHash = Hash("input");
  memory.headsHash = Hash("{}");
  memory.contextOnly = true;
  const struct {
    const char* name;
    std::string id;
    MemoryPayload payload;
  } cases[] = {
      {"the admission's working memory", admissionEventID(task, "memory"), workingMemory(Canonical(memory))},
      {"the admission's opening", admissionEventID(task, "create"), transcriptPayload(created(task, "a goal"))},
      {"the admission's first goal chunk", admissionEventID(task, "goal-0"),
       transcriptPayload(message(task, goalMessageID(task), "user", "a goal"))},
  };
  for (const auto& c : cases) {
    make();
    conversation("chat-a", 1);
    node->quiet();
    ASSERT_EQ(stepUntil(*node, "never", 8).back(), "ready/embedding_conversation_current") << c.name;
    const size_t indexed = node->embeddings();
    auto events = [&] {
      std::lock_guard lock(node->server->mu);
      std::shared_ptr<MemoryStore> store = node->server->openMemory("net-1").store;
      std::lock_guard storeLock(store->mutex());
      return store->eventsLocked().size();
    };
    const size_t before = events();

    Wire w = node->request("memory.append");
    w.conversation = "chat-a";
    w.eventID = c.id;
    w.memoryPayload = c.payload;
    EXPECT_EQ(parseReply(node->ask(w)).code(), "invalid_memory_event") << c.name;
    EXPECT_EQ(events(), before) << c.name;

    ASSERT_EQ(parseReply(node->append("chat-a", "chat-a-later", message("t1", "later", "user", "a later word")))
                  .code(),
              "")
        << c.name;
    node->quiet();
    EXPECT_EQ(stepUntil(*node, "embedding_batch_committed", 4).back(), "waiting/embedding_batch_committed")
        << c.name;
    EXPECT_EQ(node->embeddings(), indexed + 1) << c.name;
    EXPECT_EQ(stepUntil(*node, "embedding_conversation_current", 4).back(), "ready/embedding_conversation_current")
        << c.name;
    node.reset();
    expectNoChildren();
  }
}

// A client record that would add a conflict to its conversation's view
// would leave the view incomplete for good, and with it the index of that
// conversation and every admission replay that reads it: the append refuses
// it with the fold's code and writes nothing, the conversation takes later
// messages, and the index goes on.
TEST_F(Maintenance, AppendRefusesARecordThatWouldAddAConflictToItsView) {
  const struct {
    const char* name;
    std::string conversation;
    bool admitted;  // the conversation holds an admitted native task
    std::string task;
    std::string id;
    ConversationEvent conflicting;
    std::string code;
  } cases[] = {
      {"a second task.created for one task in the account notes", "notes", false, "t5", "notes-t5-again",
       created("t5", "another goal"), "task_identity_conflict"},
      {"a message part with another text", "chat-a", false, "t1", "chat-a-m0-again",
       chunk("t1", "m0", "user", 0, 1, "another text", "text m0 of chat-a"), "message_part_conflict"},
      {"a second task.created in an admitted native task's conversation", "chat-x", true, "t5", "chat-x-t5-again",
       created("t5", "another goal"), "task_identity_conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    conversation("chat-a", 1);
    std::shared_ptr<MemoryStore> store;
    std::string native;
    if (c.conversation == "notes") {
      Wire w = node->request("memory.append");
      w.conversation = "notes";
      w.eventID = "n1";
      w.memoryPayload = workingMemory("an account note");
      ASSERT_EQ(parseReply(node->ask(w)).code(), "");
    }
    if (c.admitted) {
      // The device's own admission, whose writer lease the target refused:
      // the task has ended, and the index does not wait for it.
      Server& s = *node->server;
      const SecretBytes targetKey = GenerateEd25519Key();
      memoryConfig config;
      {
        std::lock_guard lock(s.mu);
        config = s.loadMemoryConfig("net-1");
        config.pins["dev-3"] = Encode(targetKey.view().substr(32));
        saveShareConfig(s, config);
        store = s.openMemory("net-1").store;
      }
      const SecretBytes deviceKey = node->node.credentials().deviceKey();
      const Ed25519Signer device(deviceKey.view());
      NativeAdmissionRequest admit;
      admit.author = "dev-1";
      admit.conversation = c.conversation;
      admit.requestID = "req-1";
      admit.provider = "prov";
      admit.thread = "thread-1";
      admit.input = "plan the release";
      native = AdmitNativeTask(*store, storeTaskReaders(), {}, admit, config.ownerKey, &device).source.task;
      const SecretBytes owner = node->node.credentials().ownerKey();
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      RecordLeaseRefusal(*store, "dev-1", c.conversation, &device,
                         signedLeaseRefusal({config.network, &owner, "dev-1", &deviceKey, "dev-3", &targetKey, now},
                                            native, c.conversation));
    }
    if (!store) {
      std::lock_guard lock(node->server->mu);
      store = node->server->openMemory("net-1").store;
    }
    auto admissions = [&] {
      std::lock_guard lock(store->mutex());
      return nativeAdmissionsLocked(*store, storeTaskReaders());
    };
    if (c.conversation != "chat-a") {
      ASSERT_EQ(parseReply(node->append(c.conversation, c.conversation + "-" + c.task, created(c.task, "the goal")))
                    .code(),
                "");
    }
    node->quiet();
    ASSERT_EQ(stepUntil(*node, "never", 12).back(), "ready/embedding_conversation_current");
    const size_t indexed = node->embeddings();
    auto events = [&] {
      std::lock_guard lock(store->mutex());
      return store->eventsLocked().size();
    };
    const size_t before = events();
    const MemoryHeads heads = store->Heads();

    EXPECT_EQ(parseReply(node->append(c.conversation, c.id, c.conflicting)).code(), c.code);
    EXPECT_EQ(events(), before);
    EXPECT_EQ(store->Heads(), heads);
    EXPECT_TRUE(store->Conversation(c.conversation, {}).complete);
    if (c.admitted) {
      // The admission replay, which reads the conversation's view, still
      // answers the admission.
      std::map<std::string, nativeAdmissionView> admitted;
      EXPECT_EQ(CodeOf([&] { admitted = admissions(); }), "");
      EXPECT_EQ(admitted.count(native), 1u);
    }

    ASSERT_EQ(parseReply(node->append(c.conversation, c.conversation + "-later",
                                      message(c.task, "later", "user", "a later word")))
                  .code(),
              "");
    node->quiet();
    EXPECT_EQ(stepUntil(*node, "embedding_batch_committed", 4).back(), "waiting/embedding_batch_committed");
    EXPECT_EQ(node->embeddings(), indexed + 1);
    EXPECT_EQ(stepUntil(*node, "embedding_conversation_current", 4).back(), "ready/embedding_conversation_current");
    store.reset();
    node.reset();
    expectNoChildren();
  }
}

// The index of an admitted native task's conversation waits for its
// generation; every other conversation goes on. A task whose writer lease
// the target refused for good has none; the refusal its author records lets
// that conversation's index go on, on the author's node (written to its log
// as its task runtime does) and on a peer that replicated the task (applied
// there as event sync would). The peer pins the author, not the
// target: it checks the target's receipt under the key the refusal carries.
TEST_F(Maintenance, ATaskEndedOnARefusedLeaseHoldsTheIndexOnlyUntilItsRefusalIsInTheLog) {
  for (const bool replicated : {false, true}) {
    SCOPED_TRACE(replicated ? "on a peer" : "on the author");
    make();
    conversation("chat-a", 1);
    node->quiet();
    ASSERT_EQ(stepUntil(*node, "never", 8).back(), "ready/embedding_conversation_current");
    Server& s = *node->server;
    OtherAuthor other;  // "dev-2", the actor when the task is replicated
    const SecretBytes deviceKey = node->node.credentials().deviceKey();
    const Ed25519Signer device(deviceKey.view());
    const std::string author = replicated ? other.id : std::string("dev-1");
    const SecretBytes& authorKey = replicated ? other.key : deviceKey;
    const Signer* signer = replicated ? static_cast<const Signer*>(&other.signer) : &device;
    const SecretBytes targetKey = GenerateEd25519Key();
    const std::string target = "dev-3";
    memoryConfig c;
    std::shared_ptr<MemoryStore> live;
    {
      std::lock_guard lock(s.mu);
      c = s.loadMemoryConfig("net-1");
      c.pins[other.id] = other.publicKey();
      if (!replicated) c.pins[target] = Encode(targetKey.view().substr(32));
      saveShareConfig(s, c);
      live = s.openMemory("net-1").store;
    }
    ASSERT_EQ(live->pins().count(target), replicated ? 0u : 1u);

    // The author's log: the node's own, or the other installation's copy,
    // which pins the target.
    TempDir dir;
    const SecretBytes content(Decode(c.contentKey, 32));
    std::map<std::string, std::string> authorPins(c.pins.begin(), c.pins.end());
    authorPins[target] = Encode(targetKey.view().substr(32));
    std::shared_ptr<MemoryStore> own =
        replicated ? std::shared_ptr<MemoryStore>(
                         OpenMemoryStore(dir.file("events"), {c.network, c.agent}, authorPins, content.view()))
                   : live;
    NativeAdmissionRequest admit;
    admit.author = author;
    admit.conversation = "chat-x";
    admit.requestID = "req-1";
    admit.provider = "prov";
    admit.thread = "thread-1";
    admit.input = "plan the release";
    const std::string task = AdmitNativeTask(*own, storeTaskReaders(), {}, admit, c.ownerKey, signer).source.task;
    size_t sent = 0;
    auto sync = [&] {
      if (!replicated) return;
      std::vector<Signed> events;
      {
        std::lock_guard lock(own->mutex());
        for (size_t i = sent; i < own->eventsLocked().size(); ++i) events.push_back(*own->eventsLocked()[i]);
      }
      for (const Signed& e : events) {
        Wire w = node->request("memory.apply");
        w.signed_ = e;
        ASSERT_EQ(parseReply(node->ask(w)).code(), "");
      }
      sent += events.size();
    };
    ASSERT_NO_FATAL_FAILURE(sync());
    ASSERT_EQ(
        parseReply(node->append("chat-a", "chat-a-later", message("t1", "later", "user", "a later word"))).code(),
        "");
    const size_t indexed = node->embeddings();
    // The later message is indexed; the task's conversation waits, and the
    // status names it.
    node->quiet();
    EXPECT_EQ(stepUntil(*node, "never", 12).back(), "ready/embedding_task_pending");
    EXPECT_EQ(answer().conversation, "chat-x");
    EXPECT_EQ(node->embeddings(), indexed + 1);
    {
      std::lock_guard lock(live->mutex());
      std::shared_ptr<const OpenedMemory> held;
      for (size_t position : live->embeddingPositionsLocked()) {
        EXPECT_NE(live->openedRefLocked(position, held).header.conversation, "chat-x");
      }
    }

    // The target's signed refusal of the author's lease for the task.
    const SecretBytes owner = node->node.credentials().ownerKey();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const LeaseRefusal refusal =
        signedLeaseRefusal({c.network, &owner, author, &authorKey, target, &targetKey, now}, task, "chat-x");
    RecordLeaseRefusal(*own, author, "chat-x", signer, refusal);
    ASSERT_NO_FATAL_FAILURE(sync());

    // Every document is then indexed once, the later message among them.
    node->quiet();
    EXPECT_EQ(stepUntil(*node, "embedding_batch_committed", 4).back(), "waiting/embedding_batch_committed");
    EXPECT_EQ(stepUntil(*node, "never", 12).back(), "ready/embedding_conversation_current");
    EXPECT_GT(node->embeddings(), indexed);
    {
      std::lock_guard lock(live->mutex());
      std::set<std::string> documents;
      std::shared_ptr<const OpenedMemory> held;
      for (size_t position : live->embeddingPositionsLocked()) {
        const OpenedMemory& e = live->openedRefLocked(position, held);
        EXPECT_TRUE(documents.insert(e.header.conversation + "|" + e.payload.embedding->documentHash).second)
            << "a document indexed twice";
      }
      size_t walked = 0;
      live->visitRecallSourcesLocked({"chat-a", "chat-x"}, [&](MemoryRecallHit&& hit) {
        ++walked;
        EXPECT_EQ(documents.count(hit.conversation + "|" + memoryDocumentHash(hit)), 1u) << hit.note.text;
      });
      EXPECT_EQ(documents.size(), walked);
    }
    node.reset();
    expectNoChildren();
  }
}

TEST_F(Maintenance, APerCallProfileIndexesThroughItsOwnProcess) {
  make(false);
  conversation("chat-a", 1);
  node->quiet();
  size_t starts = node->tree.starts().size();
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->worker().code, "embedding_batch_committed");
  std::vector<StandInStart> all = node->tree.starts();
  ASSERT_EQ(all.size(), starts + 1);
  EXPECT_NE(all.back().argv.back(), "--worker");
}

TEST_F(Maintenance, ABusyBrokerSkipsTheTickWithoutAReport) {
  make();
  conversation("chat-a", 1);
  node->quiet();
  MemoryIndexStatus before = node->worker();
  node->clock->advance(5s);
  {
    std::lock_guard lock(node->server->mu);
    node->ticks->tick();
    // The step tried the lock once and gave up.
    ASSERT_TRUE(node->ticks->awaitSteps(1));
  }
  MemoryIndexStatus after = node->worker();
  EXPECT_EQ(Canonical(after), Canonical(before));
}

TEST_F(Maintenance, StatusAnswers) {
  make();
  conversation("chat-a", 1);
  // Extra fields are refused; a network without a worker is disabled.
  Wire extra = node->request("memory.index.status");
  extra.peer = "dev-2";
  EXPECT_EQ(parseReply(node->ask(extra)).code(), "embedding_status_fields");
  Wire missing = node->request("memory.index.status");
  missing.network = "net-9";
  EXPECT_NE(parseReply(node->ask(missing)).code(), "");

  node->quiet();
  ASSERT_TRUE(node->ticks->step());
  MemoryIndexStatus worker = node->worker();
  node->clock->advance(100s);
  MemoryIndexStatus answered = answer();
  EXPECT_EQ(Canonical(answered), Canonical(worker));
  // Reading changes nothing, not even "updated".
  EXPECT_EQ(Canonical(node->worker()), Canonical(worker));

  // A configuration this device may not write: the answer and the worker
  // both report it, whatever the last step did.
  {
    std::lock_guard lock(node->server->mu);
    memoryConfig c = node->server->loadMemoryConfig("net-1");
    c.readOnly = true;
    node->server->saveMemoryConfig(c);
  }
  MemoryIndexStatus denied = answer();
  EXPECT_EQ(denied.phase + "/" + denied.code, "blocked/embedding_writer_denied");
  EXPECT_EQ(denied.lastFailure, worker.lastFailure);
  ASSERT_TRUE(node->ticks->step());
  MemoryIndexStatus worked = node->worker();
  EXPECT_EQ(worked.phase + "/" + worked.code, "blocked/embedding_writer_denied");
  EXPECT_EQ(worked.lastFailure, "embedding_writer_denied");
}

TEST_F(Maintenance, SetupRefusals) {
  make();
  Server& s = *node->server;
  EXPECT_EQ(CodeOf([&] { node->semantic->startSemanticMaintenance(s, "net-1", 5s); }), "embedding_maintenance_setup");
  MaintainedNode fresh(true, false);
  Wire w = fresh.request("memory.index.status");
  MemoryIndexStatus disabled = parseReply(fresh.ask(w)).record<MemoryIndexStatus>("index");
  EXPECT_EQ(disabled.phase + "/" + disabled.code, "disabled/embedding_maintenance_disabled");
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.scope, "local_conversation");
  EXPECT_EQ(CodeOf([&] { fresh.semantic->startSemanticMaintenance(*fresh.server, "net-1", 0s); }),
            "embedding_maintenance_setup");
  EXPECT_EQ(CodeOf([&] { fresh.semantic->startSemanticMaintenance(*fresh.server, "net-9", 5s); }),
            "memory_network_denied");
  fresh.server->Close();
  EXPECT_EQ(CodeOf([&] { fresh.semantic->startSemanticMaintenance(*fresh.server, "net-1", 5s); }),
            "embedding_maintenance_setup");
}

TEST_F(Maintenance, ClosingWhileAStepEncodesEndsPromptlyWithoutAChild) {
  ASSERT_NO_FATAL_FAILURE(startHangingStep());
  EXPECT_EQ(answer().code, "embedding_local_encoding");
  auto t0 = std::chrono::steady_clock::now();
  node->server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  expectNoChildren();
}

TEST_F(Maintenance, AStoreReopenedForAReceivedShareRecallsByMeaningAgain) {
  make();
  Server& s = *node->server;
  std::lock_guard lock(s.mu);
  std::shared_ptr<MemoryStore> before = s.openMemory("net-1").store;
  memoryConfig c = s.loadMemoryConfig("net-1");
  OtherAuthor writer;
  c.pins[writer.id] = writer.publicKey();
  saveShareConfig(s, c);
  std::shared_ptr<MemoryStore> after = s.openMemory("net-1").store;
  ASSERT_NE(after, before);
  std::lock_guard storeLock(after->mutex());
  std::shared_ptr<const localSemanticRecall> recall = after->semanticRecallLocked();
  EXPECT_TRUE(recall);
}

// ---- Lending the warm session to memory runs ----

struct Flags {
  bool managed, active;
  uint64_t epoch;
};
Flags flags(Server& s) {
  std::lock_guard lock(s.mu);
  return {s.semanticSessionManaged, s.semanticSessionActive, s.memoryEpoch};
}

TEST_F(Maintenance, LendingTheSessionToARunOfItsNetwork) {
  make();
  conversation("chat-a", 2);
  node->quiet();
  Server& s = *node->server;
  // Before any run, maintenance uses the session freely.
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->worker().code, "embedding_batch_committed");

  // An encoder failure's retry delay is cleared by a lending.
  node->tree.setFaults({"wrong_model_hash"});
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->worker().code, "embedding_session_binding");
  node->tree.setFaults({});

  std::stop_source run;
  CallContext ctx;
  ctx.stop = run.get_token();
  uint64_t epoch = flags(s).epoch;
  auto release = s.BeginMemorySession(ctx, "net-1");
  Flags lent = flags(s);
  EXPECT_TRUE(lent.managed);
  EXPECT_TRUE(lent.active);
  EXPECT_EQ(lent.epoch, epoch + 1);
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->worker().code, "embedding_batch_committed");

  release();
  Flags back = flags(s);
  EXPECT_TRUE(back.managed);
  EXPECT_FALSE(back.active);
  EXPECT_EQ(back.epoch, epoch + 2);
  release();  // harmless twice
  EXPECT_EQ(flags(s).epoch, epoch + 2);
  ASSERT_TRUE(node->ticks->step());
  EXPECT_EQ(node->worker().phase + "/" + node->worker().code, "paused/embedding_owner_inactive");
  EXPECT_EQ(CodeOf([&] { s.semanticSession->Encoder()->encode("query", {"after the run"}); }),
            "embedding_session_cancelled");

  // The run's own end suspends the session too.
  std::stop_source second;
  CallContext ctx2;
  ctx2.stop = second.get_token();
  auto release2 = s.BeginMemorySession(ctx2, "net-1");
  EXPECT_TRUE(flags(s).active);
  second.request_stop();
  for (int i = 0; i < 500 && flags(s).active; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(flags(s).active);
  release2();
}

TEST_F(Maintenance, ARunOfAnotherNetworkSuspendsTheSession) {
  make();
  Server& s = *node->server;
  std::stop_source run;
  CallContext ctx;
  ctx.stop = run.get_token();
  EXPECT_EQ(s.semanticSession->Encoder()->encode("query", {"before"}).vectors.size(), 1u);
  uint64_t epoch = flags(s).epoch;
  auto release = s.BeginMemorySession(ctx, "net-2");
  Flags f = flags(s);
  EXPECT_TRUE(f.managed);
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.epoch, epoch + 1);
  EXPECT_EQ(CodeOf([&] { s.semanticSession->Encoder()->encode("query", {"during"}); }),
            "embedding_session_cancelled");
  release();
  EXPECT_EQ(flags(s).epoch, epoch + 1);

  // An ended context, or a closed server, changes nothing.
  run.request_stop();
  EXPECT_EQ(CodeOf([&] { s.BeginMemorySession(ctx, "net-1"); }), "memory_runtime_unavailable");
  EXPECT_EQ(CodeOf([&] { s.BeginMemorySession(std::nullopt, "net-1"); }), "memory_runtime_unavailable");
  EXPECT_EQ(flags(s).epoch, epoch + 1);
  s.Close();
  EXPECT_EQ(CodeOf([&] { s.BeginMemorySession(CallContext{}, "net-1"); }), "memory_runtime_unavailable");
}

TEST_F(Maintenance, ALendingCancelsAStepEncodingThroughTheSession) {
  ASSERT_NO_FATAL_FAILURE(startHangingStep());
  size_t embeddings = node->embeddings();
  std::stop_source run;
  CallContext ctx;
  ctx.stop = run.get_token();
  auto release = node->server->BeginMemorySession(ctx, "net-1");
  ASSERT_TRUE(node->ticks->awaitSteps(1));
  EXPECT_EQ(node->worker().code, "embedding_cancelled");
  EXPECT_EQ(node->embeddings(), embeddings);
  release();
}

TEST(MaintenanceWithoutWarmSession, LendingIsANoOp) {
  MaintainedNode n(false);
  uint64_t epoch = flags(*n.server).epoch;
  auto release = n.server->BeginMemorySession(CallContext{}, "net-1");
  release();
  Flags f = flags(*n.server);
  EXPECT_FALSE(f.managed);
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.epoch, epoch);
}

// Recall, appends, status answers and lendings from several threads while
// the worker ticks: every epoch rise is accounted for, no interruption is
// counted without its cause, and nothing deadlocks.
TEST_F(Maintenance, TheStepInterlockHoldsUnderConcurrentTraffic) {
  make();
  conversation("chat-a", 3);
  conversation("chat-b", 2);
  node->quiet();
  Server& s = *node->server;
  uint64_t epoch0 = flags(s).epoch;
  int64_t interruptions0 = node->worker().interruptions;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> recalls{0}, appends{0}, lendings{0};
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      node->clock->advance(3s);
      node->ticks->step();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      ++recalls;
      node->ask(recall("text"));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      std::string id = "x" + std::to_string(i);
      if (parseReply(node->append("chat-b", "chat-b-" + id, message("t1", id, "user", "more " + id))).code().empty()) {
        ++appends;
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      Wire w = node->request("memory.index.status");
      parseReply(node->ask(w));
    }
  });
  std::atomic<int> lendingFailures{0};
  threads.emplace_back([&] {
    while (!stop) {
      std::stop_source run;
      CallContext ctx;
      ctx.stop = run.get_token();
      std::function<void()> release;
      try {
        release = s.BeginMemorySession(ctx, "net-1");
      } catch (...) {
        ++lendingFailures;
        continue;
      }
      ++lendings;
      std::this_thread::sleep_for(5ms);
      release();
    }
  });
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(lendingFailures.load(), 0);
  Flags f = flags(s);
  EXPECT_EQ(f.epoch - epoch0, uint64_t(recalls + appends + 2 * lendings));
  MemoryIndexStatus st = node->worker();
  EXPECT_LE(st.interruptions - interruptions0, recalls + appends);
  {
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.memoryForeground, 0);
  }
  EXPECT_GT(recalls.load(), 0);
  EXPECT_GT(lendings.load(), 0);
}

// A peer's half message in a conversation of this node, applied through
// "memory.apply", holds that one message alone, before and after a restart:
// every complete message of both authors is indexed once, the status names
// the message that waits, and its second half ends the wait. No unfinished
// task is in the conversation, so the peer's record alone is what holds.
TEST_F(Maintenance, APeersHalfMessageHoldsOnlyItselfAcrossARestart) {
  make();
  conversation("chat-a", 2);
  conversation("chat-b", 1);
  OtherAuthor other;
  ReplicaLog replica(*node, {&other});
  auto write = [&](const std::string& id, const ConversationEvent& e) {
    std::lock_guard lock(replica.store->mutex());
    replica.store->appendLocked("dev-2", "chat-a", id, transcriptPayload(e), &other.signer);
  };
  // What each embedding indexes, and the document hashes of chat-a's walk
  // that maintenance makes.
  auto walked = [&](RecallHeldDocuments& waiting) {
    std::shared_ptr<MemoryStore> live;
    {
      std::lock_guard lock(node->server->mu);
      live = node->server->openMemory("net-1").store;
    }
    std::lock_guard lock(live->mutex());
    std::set<std::string> out;
    live->visitRecallSourcesLocked(
        {"chat-a"}, [&](MemoryRecallHit&& hit) { out.insert(hit.note.author + ": " + hit.note.text); }, {}, &waiting);
    return out;
  };
  write("p-task", created("tp", "the peer's goal"));
  write("p-said", message("tp", "p-said", "user", "the peer's word"));
  ASSERT_NO_FATAL_FAILURE(replica.sync());
  node->quiet();
  ASSERT_EQ(stepUntil(*node, "never", 24).back(), "ready/embedding_conversation_current");
  const size_t whole = node->embeddings();
  {
    RecallHeldDocuments waiting;
    EXPECT_EQ(walked(waiting).size(), 3u);
    EXPECT_EQ(waiting.code, "");
  }
  EXPECT_TRUE(answer().heldDocuments.empty());

  write("p-half", chunk("tp", "p-half", "user", 0, 2, "one ", "one two"));
  ASSERT_NO_FATAL_FAILURE(replica.sync());
  ASSERT_EQ(parseReply(node->append("chat-a", "chat-a-later", message("t1", "later", "user", "a later word"))).code(),
            "");
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) node->restart();
    node->quiet();
    ASSERT_EQ(stepUntil(*node, "never", 24).back(), "ready/recall_message_incomplete");
    MemoryIndexStatus status = answer();
    EXPECT_EQ(status.phase + "/" + status.code, "ready/recall_message_incomplete");
    EXPECT_EQ(status.conversation, "chat-a");
    ASSERT_EQ(status.heldDocuments.size(), 1u);
    EXPECT_EQ(Canonical(status.heldDocuments[0]), Canonical(RecallHeldDocument{"message", "tp", "p-half", "dev-2"}));
    // The node's later message is indexed beside the damage, once.
    EXPECT_EQ(node->embeddings(), whole + 1);
    RecallHeldDocuments waiting;
    const std::set<std::string> indexable = walked(waiting);
    EXPECT_EQ(indexable.size(), 4u);
    EXPECT_EQ(indexable.count("dev-2: the peer's word"), 1u);
    EXPECT_EQ(waiting.code, "recall_message_incomplete");
  }
  // Its second half completes the message, which is indexed; nothing waits.
  write("p-half-2", chunk("tp", "p-half", "user", 1, 2, "two", "one two"));
  ASSERT_NO_FATAL_FAILURE(replica.sync());
  node->quiet();
  ASSERT_EQ(stepUntil(*node, "never", 24).back(), "ready/embedding_conversation_current");
  EXPECT_EQ(node->embeddings(), whole + 2);
  EXPECT_TRUE(answer().heldDocuments.empty());
}

// Records a peer applies that no later record takes back: a conflicting
// transcript record spoils one conversation's view (and nothing of a task
// of another author in it),
// an admission's pieces without their commit hold their own documents, a task
// run of a native task's own author under its id spoils that admission
// (another author's run under it holds nothing of it). Maintenance
// indexes everything else, the account notes among it, reports the held
// conversation once everything else is current, goes on with later
// messages, and the node still admits other requests.
TEST_F(Maintenance, RecordsAPeerAppliesHoldOnlyWhatTheySpoil) {
  // The peer's writes into its own store, given this node's admitted task.
  using Write = std::function<void(MemoryStore& peer, const Signer* signer, const std::string& task)>;
  auto append = [](MemoryStore& peer, const Signer* signer, const std::string& conversation, const std::string& id,
                   const MemoryPayload& p) {
    std::lock_guard lock(peer.mutex());
    peer.appendLocked("dev-2", conversation, id, p, signer);
  };
  std::string root;  // the network owner's key, for the peer's own admission
  const struct Case {
    const char* name;
    bool admit;  // this node admits a native task in "chat-x" first
    Write write;
    std::string held;     // the conversation held, or none
    std::string code;     // the code it is held with
    std::string leftOut;  // the code the admission is left out with, or none
    std::string leftOutTask = "";  // the task left out, when not this node's admitted one
    std::string next = "";         // the code of this node's next admission, or none
    std::string kept = "";         // a message of the held conversation indexed all the same
  } cases[] = {
      {"two openings of one task in the notes", false,
       [&](MemoryStore& peer, const Signer* signer, const std::string&) {
         append(peer, signer, "notes", "p-1", transcriptPayload(created("tn", "one goal")));
         append(peer, signer, "notes", "p-2", transcriptPayload(created("tn", "another goal")));
       },
       // They leave no document incomplete, so nothing waits on them.
       "", "embedding_conversation_current", ""},
      {"a message part written again with another text in a chat", false,
       [&](MemoryStore& peer, const Signer* signer, const std::string&) {
         append(peer, signer, "chat-b", "p-1", transcriptPayload(message("t1", "m0", "user", "another text")));
       },
       "", "embedding_conversation_current", ""},
      {"two openings of one task beside an admitted task", true,
       [&](MemoryStore& peer, const Signer* signer, const std::string&) {
         append(peer, signer, "chat-x", "p-1", transcriptPayload(created("tz", "one goal")));
         append(peer, signer, "chat-x", "p-2", transcriptPayload(created("tz", "another goal")));
       },
       // Another author's records on its own task hold nothing of the
       // admitted task, which waits for its generation as any admitted
       // task does (and holds its conversation for it), before the node's
       // next admission too.
       "chat-x", "embedding_task_pending", "", "", "previous_native_task_pending"},
      {"the first half of a message of its own task beside an admitted task", true,
       [&](MemoryStore& peer, const Signer* signer, const std::string&) {
         append(peer, signer, "chat-x", "p-1", transcriptPayload(created("tz", "one goal")));
         ConversationEvent half = message("tz", "m-half", "user", "one");
         half.message->parts = 2;
         half.message->textHash = Hash("onetwo");
         append(peer, signer, "chat-x", "p-2", transcriptPayload(half));
       },
       "chat-x", "embedding_task_pending", "", "", "previous_native_task_pending"},
      {"an admission opening and goal without their commit", false,
       [&](MemoryStore& peer, const Signer* signer, const std::string&) {
         const std::string orphan = nativeTaskID("net-1", "dev-2", "chat-o", "prov", "req-o");
         ConversationEvent opening = created(orphan, "", goalMessageID(orphan));
         append(peer, signer, "chat-o", admissionEventID(orphan, "create"), transcriptPayload(opening));
         append(peer, signer, "chat-o", admissionEventID(orphan, "goal-0"),
                transcriptPayload(message(orphan, goalMessageID(orphan), "user", "the orphan's goal")));
         append(peer, signer, "chat-o", "p-other", transcriptPayload(created("to", "another goal")));
         append(peer, signer, "chat-o", "p-other-m", transcriptPayload(message("to", "m-o", "user", "kept words")));
       },
       // Only the goal message waits for the commit: the conversation's
       // other message is indexed.
       "chat-o", "embedding_partial_admission", "", "", "", "m-o"},
      {"a finished task run under an admitted task's id", true,
       [&](MemoryStore& peer, const Signer* signer, const std::string& task) {
         append(peer, signer, "chat-y", "p-task", transcriptPayload(created(task, "go")));
         append(peer, signer, "chat-y", "p-goal", transcriptPayload(message(task, "goal-" + task, "user", "go")));
         const char* phases[] = {"accepted", "attempting", "bound", "completed"};
         std::string previous = kZeros;
         for (uint64_t sequence = 1; sequence <= 4; ++sequence) {
           TaskRun run{1,        task,     "codex", "thread-9", "goal-" + task, std::string(64, 'e'),
                       sequence, previous, phases[sequence - 1], sequence >= 3 ? "turn-9" : "",
                       sequence == 4 ? std::string(64, 'f') : ""};
           previous = TaskRunDigest(
               RecordTaskRun(peer, storeTaskReaders(), "dev-2", "chat-y", "p-run-" + std::to_string(sequence), run,
                             signer)
                   .packet);
         }
       },
       // Another author's run holds nothing of the admitted task, which
       // waits for its generation as any admitted task does, before the
       // node's next admission too.
       "chat-x", "embedding_task_pending", "", "", "previous_native_task_pending"},
      {"a finished task run of a native task's own author under its id", false,
       [&](MemoryStore& peer, const Signer* signer, const std::string&) {
         NativeAdmissionRequest q;
         q.author = "dev-2";
         q.conversation = "chat-y";
         q.requestID = "req-y";
         q.provider = "prov";
         q.thread = "thread-1";
         q.input = "plan the release";
         const std::string task = AdmitNativeTask(peer, storeTaskReaders(), {}, q, root, signer).source.task;
         const char* phases[] = {"accepted", "attempting", "bound", "completed"};
         std::string previous = kZeros;
         std::lock_guard lock(peer.mutex());
         for (uint64_t sequence = 1; sequence <= 4; ++sequence) {
           MemoryPayload p;
           p.kind = "task_run";
           p.taskRun = TaskRun{1,        task,     "codex", "thread-9", goalMessageID(task), std::string(64, 'e'),
                               sequence, previous, phases[sequence - 1], sequence >= 3 ? "turn-9" : "",
                               sequence == 4 ? std::string(64, 'f') : ""};
           previous = TaskRunDigest(peer.appendLocked("dev-2", "chat-y", "p-run-" + std::to_string(sequence), p, signer));
         }
       },
       "", "embedding_conversation_current", "native_admission_legacy_alias",
       nativeTaskID("net-1", "dev-2", "chat-y", "prov", "req-y")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    conversation("chat-a", 1);
    conversation("chat-b", 1);
    for (const char* note : {"n1", "n2"}) {
      Wire w = node->request("memory.append");
      w.conversation = "notes";
      w.eventID = note;
      w.memoryPayload = workingMemory(std::string("the account note ") + note);
      ASSERT_EQ(parseReply(node->ask(w)).code(), "");
    }
    Server& s = *node->server;
    OtherAuthor other;
    const SecretBytes deviceKey = node->node.credentials().deviceKey();
    const Ed25519Signer device(deviceKey.view());
    // The peer's log, applied here as event sync would.
    ReplicaLog replica(*node, {&other});
    const memoryConfig& config = replica.config;
    std::shared_ptr<MemoryStore> live;
    {
      std::lock_guard lock(s.mu);
      live = s.openMemory("net-1").store;
    }
    root = config.ownerKey;
    auto admit = [&](const std::string& conversation, const std::string& request) {
      NativeAdmissionRequest q;
      q.author = "dev-1";
      q.conversation = conversation;
      q.requestID = request;
      q.provider = "prov";
      q.thread = "thread-1";
      q.input = "plan the release";
      return AdmitNativeTask(*live, storeTaskReaders(), {}, q, config.ownerKey, &device);
    };
    std::string task;
    if (c.admit) task = admit("chat-x", "req-1").source.task;

    ASSERT_NO_THROW(c.write(*replica.store, &other.signer, task));
    ASSERT_NO_FATAL_FAILURE(replica.sync());

    // Everything else is indexed, and the held conversation is reported.
    const std::string done = "ready/" + c.code;
    node->quiet();
    ASSERT_EQ(stepUntil(*node, "never", 40).back(), done);
    MemoryIndexStatus status = answer();
    EXPECT_EQ(status.phase + "/" + status.code, done);
    if (!c.held.empty()) {
      EXPECT_EQ(status.conversation, c.held);
    }
    // A later message in another conversation is indexed, and the held one
    // is reported again.
    const size_t before = node->embeddings();
    ASSERT_EQ(parseReply(node->append("chat-a", "chat-a-later", message("t1", "later", "user", "a later word"))).code(),
              "");
    node->quiet();
    EXPECT_EQ(stepUntil(*node, "embedding_batch_committed", 8).back(), "waiting/embedding_batch_committed");
    EXPECT_EQ(node->embeddings(), before + 1);
    EXPECT_EQ(stepUntil(*node, "never", 24).back(), done);

    // Every document of what can be indexed has exactly one embedding: each
    // conversation's whole walk, and the account notes of held "notes".
    {
      const std::vector<ConversationListing> catalog = live->ConversationCatalog({});
      std::lock_guard lock(live->mutex());
      std::set<std::string> indexed;
      std::shared_ptr<const OpenedMemory> kept;
      for (size_t position : live->embeddingPositionsLocked()) {
        const OpenedMemory& e = live->openedRefLocked(position, kept);
        EXPECT_TRUE(indexed.insert(e.header.conversation + "|" + e.payload.embedding->documentHash).second)
            << "a document indexed twice";
      }
      size_t walked = 0;
      size_t notes = 0;
      if (!c.kept.empty()) {
        RecallHeldDocuments waiting;
        bool found = false;
        live->visitRecallSourcesLocked(
            {c.held},
            [&](MemoryRecallHit&& hit) {
              if (hit.note.id != c.kept) return;
              found = true;
              ++walked;
              EXPECT_EQ(indexed.count(hit.conversation + "|" + memoryDocumentHash(hit)), 1u) << hit.note.text;
            },
            {}, &waiting);
        EXPECT_TRUE(found) << c.kept;
      }
      for (const ConversationListing& listing : catalog) {
        if (listing.id == c.held && c.held != "notes") continue;
        // The walk maintenance makes: every complete document; none of
        // these records leaves one incomplete.
        RecallHeldDocuments waiting;
        std::string code = CodeOf([&] {
          live->visitRecallSourcesLocked(
              {listing.id},
              [&](MemoryRecallHit&& hit) {
                if (listing.id == c.held && hit.note.kind != "account_note") return;
                ++walked;
                if (hit.note.kind == "account_note") ++notes;
                EXPECT_EQ(indexed.count(hit.conversation + "|" + memoryDocumentHash(hit)), 1u) << hit.note.text;
              },
              {}, &waiting);
        });
        EXPECT_EQ(code, "") << listing.id;
        EXPECT_EQ(waiting.code, "") << listing.id;
      }
      EXPECT_EQ(notes, 2u);
      EXPECT_EQ(indexed.size(), walked);
    }

    // The node admits another request; a left-out admission answers its
    // code, unwritten.
    {
      std::lock_guard lock(live->mutex());
      const std::shared_ptr<const NativeAdmissions> admissions = keptNativeAdmissionsLocked(*live, storeTaskReaders());
      std::map<std::string, std::string> leftOut;
      if (!c.leftOut.empty()) leftOut[c.leftOutTask.empty() ? task : c.leftOutTask] = c.leftOut;
      EXPECT_EQ(admissions->leftOut, leftOut);
      if (c.admit) {
        EXPECT_EQ(CodeOf([&] { textTaskSourceLocked(*live, storeTaskReaders(), "chat-x", task, ""); }), c.leftOut);
      }
    }
    if (c.admit) {
      EXPECT_EQ(CodeOf([&] { admit("chat-x", "req-1"); }), c.leftOut);
    }
    if (c.next.empty()) {
      EXPECT_TRUE(admit("chat-z", "req-2").recorded);
    } else {
      EXPECT_EQ(CodeOf([&] { admit("chat-z", "req-2"); }), c.next);
    }
    // After a restart the admitted task reads as it did.
    if (c.admit) {
      live.reset();
      node->restart();
      std::shared_ptr<MemoryStore> reopened;
      {
        std::lock_guard lock(node->server->mu);
        reopened = node->server->openMemory("net-1").store;
      }
      std::lock_guard lock(reopened->mutex());
      EXPECT_EQ(CodeOf([&] { textTaskSourceLocked(*reopened, storeTaskReaders(), "chat-x", task, ""); }), c.leftOut);
      EXPECT_EQ(keptNativeAdmissionsLocked(*reopened, storeTaskReaders())->admitted.count(task),
                c.leftOut.empty() ? 1u : 0u);
    }
    node.reset();
    expectNoChildren();
  }
}

// A client task run left unfinished holds only its own conversation, on
// the node that recorded it ("memory.task.record") and on a node that holds
// a writer replica's run ("memory.apply", as event sync applies it): the
// replica records its run's "accepted" and goes no further. Every other
// conversation and the account notes are indexed, a later message among
// them, and "memory.index.status" ends "ready" naming the run's
// conversation and why it waits. Once the run finishes, its conversation
// is indexed too.
TEST_F(Maintenance, AnUnfinishedTaskRunHoldsOnlyItsConversation) {
  for (const bool replicated : {false, true}) {
    SCOPED_TRACE(replicated ? "a writer replica's run" : "this node's own run");
    make();
    conversation("chat-a", 1);
    for (const char* note : {"n1", "n2"}) {
      Wire w = node->request("memory.append");
      w.conversation = "notes";
      w.eventID = note;
      w.memoryPayload = workingMemory(std::string("the account note ") + note);
      ASSERT_EQ(parseReply(node->ask(w)).code(), "");
    }
    Server& s = *node->server;
    OtherAuthor writer;  // "dev-2", the writer replica's device
    // The replica's log, whose new events reach this node as event sync
    // would bring them.
    ReplicaLog replica(*node, {&writer});
    std::shared_ptr<MemoryStore> live;
    {
      std::lock_guard lock(s.mu);
      live = s.openMemory("net-1").store;
    }
    MemoryStore* peer = replica.store.get();
    // Writes a transcript record in "chat-r" as the run's author.
    auto say = [&](const std::string& id, const ConversationEvent& e) {
      if (!replicated) {
        ASSERT_EQ(parseReply(node->append("chat-r", id, e)).code(), "");
        return;
      }
      std::lock_guard lock(peer->mutex());
      peer->appendLocked(writer.id, "chat-r", id, transcriptPayload(e), &writer.signer);
    };
    // Records the run's steps `from` to `last` as its author.
    const char* phases[] = {"accepted", "attempting", "bound", "completed"};
    std::string previous = kZeros;
    auto record = [&](uint64_t from, uint64_t last) {
      for (uint64_t sequence = from; sequence <= last; ++sequence) {
        TaskRun run{1,        "task-r", "codex", "thread-r", "goal-task-r", std::string(64, 'e'),
                    sequence, previous, phases[sequence - 1], sequence >= 3 ? "turn-r" : "",
                    sequence == 4 ? std::string(64, 'f') : ""};
        const std::string id = "run-r-" + std::to_string(sequence);
        if (replicated) {
          previous = TaskRunDigest(RecordTaskRun(*peer, storeTaskReaders(), writer.id, "chat-r", id, run,
                                                 &writer.signer)
                                       .packet);
          continue;
        }
        Wire w = node->request("memory.task.record");
        w.conversation = "chat-r";
        w.eventID = id;
        w.taskRun = run;
        ReplyView r = parseReply(node->ask(w));
        ASSERT_TRUE(r.allowed()) << r.line;
        previous = r.text("event_hash");
      }
    };
    ASSERT_NO_FATAL_FAILURE(say("chat-r-task", created("task-r", "the run's goal")));
    ASSERT_NO_FATAL_FAILURE(say("chat-r-goal", message("task-r", "goal-task-r", "user", "write the release notes")));
    ASSERT_NO_FATAL_FAILURE(record(1, 1));
    if (replicated) {
      ASSERT_NO_FATAL_FAILURE(replica.sync());
    }
    {
      std::lock_guard lock(live->mutex());
      const auto& runs = taskRunViewsLocked(*live, storeTaskReaders());
      ASSERT_EQ(runs.count("task-r"), 1u);
      EXPECT_EQ(runs.at("task-r").run.phase, "accepted");
      EXPECT_EQ(runs.at("task-r").author, replicated ? writer.id : std::string("dev-1"));
    }

    // The embeddings of the log by conversation, each document once.
    auto indexedIn = [&] {
      std::map<std::string, size_t> by;
      std::set<std::string> documents;
      std::lock_guard lock(live->mutex());
      std::shared_ptr<const OpenedMemory> held;
      for (size_t position : live->embeddingPositionsLocked()) {
        const OpenedMemory& e = live->openedRefLocked(position, held);
        EXPECT_TRUE(documents.insert(e.header.conversation + "|" + e.payload.embedding->documentHash).second)
            << "a document indexed twice";
        ++by[e.header.conversation];
      }
      return by;
    };
    auto documentsIn = [&](const std::string& conversation) {
      size_t n = 0;
      std::lock_guard lock(live->mutex());
      live->visitRecallSourcesLocked({conversation}, [&](MemoryRecallHit&&) { ++n; });
      return n;
    };

    // A message appended here in another conversation is indexed with the
    // rest; the run's conversation waits, and the status says so.
    ASSERT_EQ(parseReply(node->append("chat-a", "chat-a-later", message("t1", "later", "user", "a later word"))).code(),
              "");
    node->quiet();
    EXPECT_EQ(stepUntil(*node, "never", 24).back(), "ready/embedding_task_pending");
    MemoryIndexStatus status = answer();
    EXPECT_EQ(status.phase + "/" + status.code, "ready/embedding_task_pending");
    EXPECT_EQ(status.conversation, "chat-r");
    std::map<std::string, size_t> indexed = indexedIn();
    EXPECT_EQ(indexed["chat-a"], documentsIn("chat-a"));
    EXPECT_EQ(indexed["chat-a"], 2u);  // the first message and the later one
    EXPECT_EQ(indexed["notes"], 2u);
    EXPECT_EQ(indexed.count("chat-r"), 0u);

    // The run finishes; its conversation is indexed too.
    ASSERT_NO_FATAL_FAILURE(record(2, 4));
    if (replicated) {
      ASSERT_NO_FATAL_FAILURE(replica.sync());
    }
    node->quiet();
    EXPECT_EQ(stepUntil(*node, "never", 24).back(), "ready/embedding_conversation_current");
    status = answer();
    EXPECT_EQ(status.phase + "/" + status.code, "ready/embedding_conversation_current");
    indexed = indexedIn();
    EXPECT_GE(documentsIn("chat-r"), 1u);
    EXPECT_EQ(indexed["chat-r"], documentsIn("chat-r"));
    EXPECT_EQ(indexed["chat-a"], 2u);
    EXPECT_EQ(indexed["notes"], 2u);
    node.reset();
    expectNoChildren();
  }
}

}  // namespace
}  // namespace security::testing
