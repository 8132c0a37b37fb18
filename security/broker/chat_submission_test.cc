// Chat submission, chat state and chat stop over the socket: a message
// becomes a native task whose effect ends with the proposed text, the same
// request id resumes its submission, a new one waits for the old to end,
// and a stop is recorded and applied in every phase.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "security/broker/chat_fixture.h"
#include "security/broker/sealed.h"
#include "security/semantic/embedding_maintenance.h"
#include "security/task/lease_refusal.h"
#include "security/task/lease_refusal_fixture.h"
#include "security/task/task_text.h"

namespace security {
namespace {

using namespace testing;

using Chat = ChatTest;

// Ends a submission's task on a target's refusal of its writer lease, as
// its runtime would: the refusal (without the target's key when told) in
// the log, then the effect ended on it.
void endOnRefusedLease(ChatTest& t, const json::Value& submitted, bool keyCarrying = true) {
  const SecretBytes owner = t.s->credentials.ownerKey();
  const SecretBytes device = t.s->credentials.deviceKey();
  LeaseRefusal written = signedLeaseRefusal({"net-1", &owner, "dev-1", &device, t.t1.id, &t.t1.key, t.now},
                                            ChatTest::textAt(submitted, "task"),
                                            ChatTest::textAt(submitted, "conversation"));
  if (!keyCarrying) written.targetKey.clear();
  std::lock_guard<std::mutex> lock(t.s->mu);
  const Ed25519Signer signer(device.view());
  RecordLeaseRefusal(*t.s->openMemory("net-1").store, "dev-1", ChatTest::textAt(submitted, "conversation"), &signer,
                     written);
  std::lock_guard<std::mutex> g(t.ledger().mu);
  TaskRuntimeStatus& st = t.ledger().effects.at(ChatTest::textAt(submitted, "id"));
  st = t.ledger().ended(st, "failed", "resource_lease_receipt", "");
}

TEST_F(Chat, ASubmissionRunsItsEffectToTheProposedText) {
  json::Value before = state();
  EXPECT_EQ(codeOf(before), "");
  EXPECT_FALSE(flagAt(before, "pending"));
  EXPECT_TRUE(flagAt(before, "required"));
  EXPECT_TRUE(flagAt(before, "configured"));
  EXPECT_EQ(at(before, {"phase"}), nullptr);

  json::Value started = submit("req-1");
  ASSERT_EQ(codeOf(started), "");
  EXPECT_EQ(textAt(started, "phase"), "starting");
  EXPECT_TRUE(flagAt(started, "pending"));
  EXPECT_FALSE(flagAt(started, "execution_authorized"));
  const std::string effect = textAt(started, "id");
  EXPECT_EQ(effect, chatEffect("net-1", "dev-1", source, "req-1"));
  EXPECT_EQ(textAt(started, "input_hash"), Hash("hello there"));
  EXPECT_EQ(textAt(started, "conversation"), bind(source));
  EXPECT_EQ(ledger().startsOf(effect), 1);
  EXPECT_EQ(builds.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(memoryDir() + "/chat-submit-" + sourceID(source) + ".enc"));

  ledger().finish(effect, "the proposed answer");
  json::Value done = state();
  ASSERT_EQ(codeOf(done), "");
  EXPECT_EQ(textAt(done, "phase"), "terminal");
  EXPECT_EQ(textAt(done, "text"), "the proposed answer");
  EXPECT_FALSE(flagAt(done, "pending"));
  // The terminal effect's handle is closed and dropped; the state is still
  // answered from a handle built again from the bootstrap.
  EXPECT_EQ(keptHandles(), 0u);
  EXPECT_EQ(textAt(state(), "phase"), "terminal");
}

TEST_F(Chat, ResubmittingTheSameRequestIsIdempotent) {
  ASSERT_EQ(codeOf(submit("req-1")), "");
  const size_t logged = events();
  json::Value again = submit("req-1");
  ASSERT_EQ(codeOf(again), "");
  EXPECT_EQ(textAt(again, "phase"), "starting");
  EXPECT_EQ(events(), logged);
  EXPECT_EQ(ledger().startsOf(textAt(again, "id")), 1);
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(codeOf(submit("req-1", "another text")), "chat_submission_request_conflict");
}

TEST_F(Chat, ANewRequestWaitsUntilThePreviousEnded) {
  json::Value first = submit("req-1");
  ASSERT_EQ(codeOf(first), "");
  EXPECT_EQ(codeOf(submit("req-2", "next message")), "chat_submission_pending");
  EXPECT_EQ(textAt(state(), "request_id"), "req-1");
  ledger().finish(textAt(first, "id"));
  // Once the first ended, the new request replaces the stored submission
  // under its own effect id. (The stand-in controller writes no generation
  // to the memory log, so the task ledger itself still holds the thread's
  // next admission back.)
  EXPECT_EQ(codeOf(submit("req-2", "next message")), "previous_native_task_pending");
  json::Value second = state();
  ASSERT_EQ(codeOf(second), "");
  EXPECT_EQ(textAt(second, "request_id"), "req-2");
  EXPECT_EQ(textAt(second, "id"), chatEffect("net-1", "dev-1", source, "req-2"));
  EXPECT_NE(textAt(second, "id"), textAt(first, "id"));
  EXPECT_TRUE(flagAt(second, "pending"));
}

// A task whose writer lease a target refused for good can never generate,
// so it holds the author's next message back only while its runtime may
// still be running, and only until its runtime has written the target's
// refusal to the log: a handle built from the bootstrap when the node
// opens, or for the next message, writes it, and the admission reads it
// from there. A write that fails keeps the next message out.
TEST_F(Chat, ATaskThatEndedOnARefusedLeaseLetsTheNextMessageIn) {
  json::Value first = submit("req-1");
  ASSERT_EQ(codeOf(first), "");
  const std::string task = textAt(first, "task");
  const SecretBytes owner = s->credentials.ownerKey();
  const SecretBytes device = s->credentials.deviceKey();
  {
    std::lock_guard<std::mutex> lock(ledger().mu);
    ledger().refusals[task] = signedLeaseRefusal({"net-1", &owner, "dev-1", &device, t1.id, &t1.key, now}, task,
                                                 textAt(first, "conversation"));
  }
  EXPECT_EQ(codeOf(submit("req-2", "next message")), "chat_submission_pending");
  {
    std::lock_guard<std::mutex> lock(ledger().mu);
    TaskRuntimeStatus& s = ledger().effects.at(textAt(first, "id"));
    s = ledger().ended(s, "failed", "resource_lease_receipt", "");
  }
  EXPECT_EQ(textAt(state(), "code"), "resource_lease_receipt");
  const auto unsettled = [&] {
    std::lock_guard<std::mutex> lock(s->mu);
    return UnfinishedNativeTasks(*s->openMemory("net-1").store, storeTaskReaders(), config().ownerKey, "dev-1")
        .count(task);
  };
  ASSERT_EQ(unsettled(), 1u);

  EXPECT_EQ(textAt(state(), "settle_error"), "<absent>");

  // The write fails at the restart's settling and at the next message's;
  // the task's status shows the failure.
  ledger().refusalWriteFails = "memory_quota";
  const size_t logged = events();
  reopen();
  EXPECT_EQ(events(), logged);
  EXPECT_EQ(textAt(state(), "settle_error"), "memory_quota") << "the settling at open reports its failure";
  EXPECT_EQ(codeOf(submit("req-2", "next message")), "memory_quota");
  EXPECT_EQ(events(), logged) << "nothing of the next task is written";
  EXPECT_EQ(unsettled(), 1u);
  // The thread now shows the next message; the earlier task's own status
  // still shows the failure.
  const json::Value earlier = ask(runtimeRequest("task.runtime.status", task, textAt(first, "conversation"),
                                                 textAt(first, "id")));
  ASSERT_NE(at(earlier, {"runtime"}), nullptr) << Canonical(earlier);
  EXPECT_EQ(textAt(*at(earlier, {"runtime"}), "settle_error"), "memory_quota");

  // The next restart settles it before any request.
  ledger().refusalWriteFails.clear();
  reopen();
  EXPECT_EQ(events(), logged + 1);
  EXPECT_EQ(unsettled(), 0u);
  EXPECT_EQ(textAt(state(), "settle_error"), "<absent>") << "a settling that succeeds clears it";
  json::Value second = submit("req-2", "next message");
  ASSERT_EQ(codeOf(second), "");
  EXPECT_EQ(textAt(second, "phase"), "starting");
  EXPECT_NE(textAt(second, "task"), task);
  EXPECT_EQ(ledger().startsOf(textAt(second, "id")), 1);
}

// The outbox's word alone lets no next message in: a refusal that does not
// verify (here one its target did not sign) writes an event that settles
// nothing, and the earlier task still holds the thread.
TEST_F(Chat, ARefusalThatDoesNotVerifyKeepsTheNextMessageOut) {
  json::Value first = submit("req-1");
  ASSERT_EQ(codeOf(first), "");
  const std::string task = textAt(first, "task");
  const SecretBytes owner = s->credentials.ownerKey();
  const SecretBytes device = s->credentials.deviceKey();
  const SecretBytes stranger = GenerateEd25519Key();
  {
    std::lock_guard<std::mutex> lock(ledger().mu);
    LeaseRefusal forged = signedLeaseRefusal({"net-1", &owner, "dev-1", &device, t1.id, &stranger, now}, task,
                                             textAt(first, "conversation"));
    forged.targetKey = t1.publicKey();
    ledger().refusals[task] = forged;
    TaskRuntimeStatus& s = ledger().effects.at(textAt(first, "id"));
    s = ledger().ended(s, "failed", "resource_lease_receipt", "");
  }
  EXPECT_EQ(codeOf(submit("req-2", "next message")), "previous_native_task_pending");
  EXPECT_EQ(codeOf(submit("req-2", "next message")), "previous_native_task_pending");
}

// A refusal written before refusals carried the target's key verifies on
// this node, which pins the target, so the task has ended here; a peer that
// pins the authors and not the target cannot check it and would hold the
// task as pending for good. The node writes the key-carrying form when it
// opens, or before it admits the next message, whichever comes first, and
// once: a restart after it, or a log that held the key-carrying form all
// along, writes nothing.
struct KeylessCase {
  const char* name;
  bool atOpen;       // settled at open, else before the next admission
  bool keyCarrying;  // the log holds the key-carrying form already
};
void PrintTo(const KeylessCase& k, std::ostream* os) { *os << k.name; }

class ChatKeylessRefusal : public ChatTest, public ::testing::WithParamInterface<KeylessCase> {
 protected:
  // A peer holding this node's events that pins the authors and not the
  // target: whether it holds `task` as pending, and what its index
  // maintenance gate answers for `conversation`.
  std::pair<bool, std::string> onPeer(const std::string& task, const std::string& conversation) {
    memoryConfig c;
    std::vector<Signed> events;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      c = s->loadMemoryConfig("net-1");
      std::shared_ptr<MemoryStore> live = s->openMemory("net-1").store;
      std::lock_guard<std::mutex> g(live->mutex());
      for (const auto& e : live->eventsLocked()) events.push_back(*e);
    }
    std::map<std::string, std::string> authors(c.pins.begin(), c.pins.end());
    EXPECT_EQ(authors.erase(t1.id), 1u);
    TempDir dir;
    const SecretBytes content(Decode(c.contentKey, 32));
    std::unique_ptr<MemoryStore> peer =
        OpenMemoryStore(dir.file("events"), {c.network, c.agent}, authors, content.view());
    peer->ApplyAll(events);
    const bool pending = UnfinishedNativeTasks(*peer, storeTaskReaders(), c.ownerKey, "dev-1").count(task) == 1;
    std::lock_guard<std::mutex> g(peer->mutex());
    return {pending, CodeOf([&] { embeddingConversationReadyLocked(*peer, c.ownerKey, conversation); })};
  }
  // The refusals in this node's log that carry the target's key.
  size_t keyCarrying() {
    std::lock_guard<std::mutex> lock(s->mu);
    std::shared_ptr<MemoryStore> live = s->openMemory("net-1").store;
    std::lock_guard<std::mutex> g(live->mutex());
    size_t out = 0;
    std::shared_ptr<const OpenedMemory> held;
    for (size_t i = 0; i < live->eventsLocked().size(); ++i) {
      const OpenedMemory& e = live->openedRefLocked(i, held);
      if (verifiedLeaseRefusal(*live, config().ownerKey, e.header, e.payload).empty()) continue;
      if (!Strict<LeaseRefusal>(e.payload.text).targetKey.empty()) ++out;
    }
    return out;
  }
};

TEST_P(ChatKeylessRefusal, TheAuthorsNodeWritesTheKeyAPeerNeeds) {
  const KeylessCase& k = GetParam();
  json::Value first = submit("req-1");
  ASSERT_EQ(codeOf(first), "");
  const std::string task = textAt(first, "task");
  const std::string conversation = textAt(first, "conversation");
  endOnRefusedLease(*this, first, k.keyCarrying);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    EXPECT_TRUE(UnfinishedNativeTasks(*s->openMemory("net-1").store, storeTaskReaders(), config().ownerKey, "dev-1")
                    .empty())
        << "the task has ended on the author's node";
  }
  const std::pair<bool, std::string> waiting{true, "embedding_task_pending"};
  const std::pair<bool, std::string> ended{false, ""};
  EXPECT_EQ(onPeer(task, conversation), k.keyCarrying ? ended : waiting);

  const size_t logged = events();
  if (k.atOpen) {
    reopen();
    EXPECT_EQ(events(), logged + (k.keyCarrying ? 0 : 1));
  } else {
    json::Value second = submit("req-2", "next message");
    ASSERT_EQ(codeOf(second), "");
    EXPECT_NE(textAt(second, "task"), task);
  }
  EXPECT_EQ(keyCarrying(), 1u);
  EXPECT_EQ(onPeer(task, conversation).first, false) << "the peer counts the task as ended";
  if (k.atOpen) {
    EXPECT_EQ(onPeer(task, conversation), ended);
  }

  // Settled once: the next open writes nothing.
  const size_t settled = events();
  reopen();
  EXPECT_EQ(events(), settled);
  EXPECT_EQ(keyCarrying(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Chat, ChatKeylessRefusal,
                         ::testing::Values(KeylessCase{"keyless_at_open", true, false},
                                           KeylessCase{"keyless_before_the_next_admission", false, false},
                                           KeylessCase{"key_carrying_at_open", true, true},
                                           KeylessCase{"key_carrying_before_the_next_admission", false, true}),
                         [](const ::testing::TestParamInfo<KeylessCase>& info) { return info.param.name; });

// An ended task reads as ended whatever its author's node appends under it
// later: a torn message there (the first of two parts) leaves its text
// incomplete, yet the thread's state reads the ended effect, before and
// after a restart, and the thread takes its next message, which runs.
class ChatEndedTask : public ChatTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChatEndedTask, ATornMessageUnderItHoldsNothing) {
  const bool restart = GetParam();
  json::Value first = submit("req-1");
  ASSERT_EQ(codeOf(first), "");
  const std::string task = textAt(first, "task");
  endOnRefusedLease(*this, first);

  Wire torn;
  torn.op = "memory.append";
  torn.network = "net-1";
  torn.conversation = textAt(first, "conversation");
  torn.eventID = "torn-1";
  ConversationEvent half;
  half.version = 1;
  half.kind = "message.chunk";
  half.taskID = task;
  half.message = ConversationChunk{"m-torn", "user", 0, 2, "the first half", Hash("the first half and the rest"), ""};
  MemoryPayload payload;
  payload.kind = "conversation_event";
  payload.transcript = half;
  torn.memoryPayload = payload;
  ASSERT_EQ(codeOf(ask(torn)), "");
  {
    std::lock_guard<std::mutex> lock(s->mu);
    EXPECT_NE(CodeOf([&] {
                PrepareTaskText(*s->openMemory("net-1").store, storeTaskReaders(), textAt(first, "conversation"),
                                task, {});
              }),
              "")
        << "the torn message leaves the ended task without a text";
  }
  if (restart) reopen();

  json::Value ended = state();
  ASSERT_EQ(codeOf(ended), "");
  EXPECT_EQ(textAt(ended, "phase"), "terminal");
  EXPECT_EQ(textAt(ended, "code"), "resource_lease_receipt");
  EXPECT_EQ(textAt(ended, "request_id"), "req-1");
  EXPECT_FALSE(flagAt(ended, "pending"));

  json::Value second = submit("req-2", "next message");
  ASSERT_EQ(codeOf(second), "");
  EXPECT_EQ(textAt(second, "phase"), "starting");
  EXPECT_NE(textAt(second, "task"), task);
  EXPECT_EQ(ledger().startsOf(textAt(second, "id")), 1);
  ledger().finish(textAt(second, "id"), "the next answer");
  json::Value done = state();
  ASSERT_EQ(codeOf(done), "");
  EXPECT_EQ(textAt(done, "request_id"), "req-2");
  EXPECT_EQ(textAt(done, "text"), "the next answer");
}

INSTANTIATE_TEST_SUITE_P(Chat, ChatEndedTask, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "after_a_restart" : "while_serving";
                         });

TEST_F(Chat, AnInterruptedSubmissionIsPendingAndResumedBySameRequest) {
  beforeBuild = [] { throw Rejected("resource_observation_unavailable"); };
  EXPECT_EQ(codeOf(submit("req-1")), "resource_observation_unavailable");
  // Admitted, no runtime handle and no bootstrap: incomplete and pending.
  json::Value stuck = state();
  ASSERT_EQ(codeOf(stuck), "");
  EXPECT_EQ(textAt(stuck, "phase"), "recovery_required");
  EXPECT_EQ(textAt(stuck, "code"), "chat_submission_incomplete");
  EXPECT_TRUE(flagAt(stuck, "pending"));
  EXPECT_EQ(codeOf(submit("req-2")), "chat_submission_pending");
  beforeBuild = nullptr;
  json::Value resumed = submit("req-1");
  ASSERT_EQ(codeOf(resumed), "");
  EXPECT_EQ(textAt(resumed, "phase"), "starting");
  EXPECT_EQ(textAt(resumed, "task"), textAt(stuck, "task"));
}

TEST_F(Chat, InputsAreBoundedValidText) {
  // The refusals come before anything is stored; the longest input last.
  const struct {
    std::string input;
    std::string code;
  } cases[] = {
      {std::string(32769, 'a'), "chat_submission_input"},
      {"", "chat_submission_input"},
      {"bad \xff utf-8", "chat_submission_input"},
      {std::string(32768, 'a'), ""},
  };
  for (const auto& c : cases) {
    const std::string code = CodeOf([&] { submitChatRequest(*s, CallContext{}, submitRequest("req-1", c.input)); });
    EXPECT_EQ(code, c.code) << c.input.size();
  }
  EXPECT_EQ(textAt(state(), "input_hash"), Hash(std::string(32768, 'a')));
}

TEST_F(Chat, RequestsCarryOnlyTheirOwnFields) {
  const struct {
    const char* name;
    Wire request;
    std::function<void(Wire&)> edit;
    std::string code;
  } cases[] = {
      {"submit with a key", submitRequest("req-1"), [](Wire& w) { w.key = "x"; }, "chat_submission_fields_denied"},
      {"submit with a source", submitRequest("req-1"), [this](Wire& w) { w.source = source; },
       "chat_submission_fields_denied"},
      {"submit with an empty key", submitRequest("req-1"), [](Wire& w) { w.key = ""; }, ""},
      {"submit with a zero offset", submitRequest("req-1"), [](Wire& w) { w.offset = 0; }, ""},
      {"submit without a submission", submitRequest("req-1"), [](Wire& w) { w.taskSubmission.reset(); },
       "chat_submission_request"},
      {"submit with a bad request id", submitRequest("req-1"),
       [](Wire& w) { w.taskSubmission->requestID = "bad id"; }, "chat_submission_request"},
      {"state with a value", stateRequest(), [](Wire& w) { w.value = "v"; }, "chat_submission_fields_denied"},
      {"state with a submission", stateRequest(), [this](Wire& w) { w.taskSubmission = submitRequest("r").taskSubmission; },
       "chat_submission_fields_denied"},
      {"state without a source", stateRequest(), [](Wire& w) { w.source.reset(); }, "invalid_conversation_source"},
      {"stop with a submission", stopRequest("req-1"),
       [this](Wire& w) { w.taskSubmission = submitRequest("r").taskSubmission; }, "chat_stop_request"},
      {"stop with a conversation", stopRequest("req-1"), [](Wire& w) { w.conversation = "c"; }, "chat_stop_request"},
      {"stop with a bad key", stopRequest("req-1"), [](Wire& w) { w.key = "a b"; }, "chat_stop_request"},
  };
  for (const auto& c : cases) {
    Wire w = c.request;
    c.edit(w);
    EXPECT_EQ(codeOf(ask(w)), c.code) << c.name;
  }
}

TEST_F(Chat, AStopInStartingStopsTheEffect) {
  json::Value started = submit("req-1");
  const std::string effect = textAt(started, "id");
  EXPECT_EQ(codeOf(ask(stopRequest("req-0"))), "chat_stop_source_changed");
  json::Value stopped = ask(stopRequest("req-1"));
  ASSERT_EQ(codeOf(stopped), "");
  EXPECT_TRUE(flagAt(stopped, "stop_requested"));
  EXPECT_EQ(textAt(stopped, "phase"), "terminal");
  EXPECT_EQ(textAt(stopped, "code"), "task_text_stopped");
  EXPECT_EQ(ledger().stopsOf(effect), 1);
  // A finished submission is left as it is by a later stop.
  EXPECT_EQ(codeOf(ask(stopRequest("req-1"))), "");
  EXPECT_EQ(ledger().stopsOf(effect), 1);
}

TEST_F(Chat, AStopOfAFinishedSubmissionChangesNothing) {
  const std::string effect = textAt(submit("req-1"), "id");
  ledger().finish(effect);
  json::Value after = ask(stopRequest("req-1"));
  ASSERT_EQ(codeOf(after), "");
  EXPECT_FALSE(flagAt(after, "stop_requested"));
  EXPECT_EQ(textAt(after, "text"), "proposed text");
  EXPECT_EQ(ledger().stopsOf(effect), 0);
}

TEST_F(Chat, AStopInAdmittedIsAppliedByTheNextSubmitBeforeItsStart) {
  beforeBuild = [] { throw Rejected("resource_observation_unavailable"); };
  EXPECT_EQ(codeOf(submit("req-1")), "resource_observation_unavailable");
  json::Value stopped = ask(stopRequest("req-1"));
  ASSERT_EQ(codeOf(stopped), "");
  EXPECT_TRUE(flagAt(stopped, "stop_requested"));
  EXPECT_TRUE(flagAt(stopped, "pending"));
  const std::string effect = textAt(stopped, "id");
  EXPECT_EQ(ledger().stopsOf(effect), 0);
  beforeBuild = nullptr;
  json::Value resumed = submit("req-1");
  ASSERT_EQ(codeOf(resumed), "");
  // The submit kept the stop through its saves and stopped before starting.
  EXPECT_TRUE(flagAt(resumed, "stop_requested"));
  EXPECT_EQ(ledger().stopsOf(effect), 1);
  EXPECT_EQ(ledger().startsOf(effect), 1);
  EXPECT_EQ(textAt(resumed, "phase"), "terminal");
  EXPECT_EQ(textAt(resumed, "code"), "task_text_stopped");
}

TEST_F(Chat, AStopArrivingWhileTheRuntimeIsPreparedIsKept) {
  // The stop runs while the submit has let go of the server mutex.
  beforeBuild = [this] {
    std::thread stopper([this] { EXPECT_EQ(codeOf(ask(stopRequest("req-1"))), ""); });
    stopper.join();
  };
  json::Value done = submit("req-1");
  ASSERT_EQ(codeOf(done), "");
  EXPECT_TRUE(flagAt(done, "stop_requested"));
  EXPECT_EQ(textAt(done, "code"), "task_text_stopped");
  EXPECT_EQ(ledger().stopsOf(textAt(done, "id")), 1);
}

TEST_F(Chat, AStopTheRuntimeRefusesIsRecordedAndShown) {
  controllers.stoppable = false;
  json::Value started = submit("req-1");
  ASSERT_EQ(codeOf(started), "");
  EXPECT_EQ(codeOf(ask(stopRequest("req-1"))), "task_runtime_stop_unavailable");
  json::Value after = state();
  EXPECT_TRUE(flagAt(after, "stop_requested"));
  EXPECT_EQ(textAt(after, "stop_error"), "task_runtime_stop_unavailable");
  EXPECT_TRUE(flagAt(after, "pending"));
}

TEST_F(Chat, AReadOnlyNetworkRefusesSubmitAndStop) {
  ASSERT_EQ(codeOf(submit("req-1")), "");
  {
    std::lock_guard<std::mutex> lock(s->mu);
    memoryConfig c = config();
    c.readOnly = true;
    s->saveMemoryConfig(c);
  }
  EXPECT_EQ(codeOf(ask(stopRequest("req-1"))), "memory_read_only");
  EXPECT_EQ(codeOf(submit("req-1")), "native_chat_not_configured");
  EXPECT_FALSE(flagAt(state(), "configured"));
}

TEST_F(Chat, StoredSubmissionsOutOfPlaceAreRefused) {
  ASSERT_EQ(codeOf(submit("req-1")), "");
  const std::string path = memoryDir() + "/chat-submit-" + sourceID(source) + ".enc";
  {
    // A project change of the same thread maps to the same file; with the
    // book still binding the old project the request is refused.
    ConversationSource moved = source;
    moved.project = "proj-2";
    EXPECT_EQ(codeOf(ask(stateRequest(moved))), "chat_submission_source_changed");
  }
  writeFile(path + ".new", "x");
  EXPECT_EQ(codeOf(state()), "chat_submission_recovery_required");
  EXPECT_EQ(codeOf(submit("req-1")), "chat_submission_recovery_required");
  // Never renamed into place, so never acknowledged: a restart drops it.
  reopen();
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  EXPECT_EQ(codeOf(state()), "");
  {
    // A record whose message is not the admitted task's text.
    std::lock_guard<std::mutex> lock(s->mu);
    ChatSubmission r = *loadChat(*s, config(), source);
    r.input = "another message";
    r.inputHash = Hash(r.input);
    sealPlain(*s, path, chatAAD("net-1", config().agent, config().ownerKey, "dev-1", sourceID(source)),
              Canonical(r));
  }
  EXPECT_EQ(codeOf(state()), "chat_submission_source_invalid");
  {
    // A record sealed for another source id does not open here.
    std::lock_guard<std::mutex> lock(s->mu);
    ChatSubmission r = *loadChat(*s, config(), source);
    r.inputHash = Hash("other");
    sealPlain(*s, path, chatAAD("net-1", config().agent, config().ownerKey, "dev-1", sourceID(source)),
              Canonical(r));
  }
  EXPECT_EQ(codeOf(state()), "chat_submission_corrupt");
  // An empty wrapper holds no nonce to open.
  writeFile(path, "{}");
  EXPECT_EQ(codeOf(state()), "chat_submission_corrupt");
  // A file others may read is no private file.
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(codeOf(state()), "chat_submission_unavailable");
  EXPECT_EQ(codeOf(submit("req-1")), "chat_submission_unavailable");
}

TEST_F(Chat, AMovedProjectWithoutABindingFindsTheRecordCorrupt) {
  ASSERT_EQ(codeOf(submit("req-1")), "");
  ConversationSource moved = source;
  moved.project = "proj-2";
  {
    // The book forgets the thread; its stored submission names the old
    // project under the same file name.
    std::lock_guard<std::mutex> lock(s->mu);
    sourceBook book = loadSourceBook(*s, config());
    ASSERT_EQ(book.sources.erase(sourceID(source)), 1u);
    writeSourceBook(*s, config(), book);
  }
  EXPECT_EQ(codeOf(ask(stateRequest(moved))), "chat_submission_corrupt");
  EXPECT_EQ(codeOf(ask(submitRequest("req-1", "hello there", moved))), "native_admission_source_unbound");
}

TEST_F(Chat, AClosedServerRefusesTheSubmit) {
  s->Close();
  EXPECT_EQ(CodeOf([&] { submitChatRequest(*s, CallContext{}, submitRequest("req-1")); }), "broker_closed");
}

}  // namespace
}  // namespace security
