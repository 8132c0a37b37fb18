// The task runtime operations over the socket: admission, preparation,
// start and status of a task's runtime, the handles the server keeps (and
// lets go of), and the turn lookup that proves nothing moved under it.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "security/broker/chat_fixture.h"
#include "security/memory/memory_fixture.h"
#include "security/process_counts.h"
#include "security/task/runtime_fixture.h"
#include "security/task/store_readers.h"
#include "security/task/task_turns.h"

namespace security {
namespace {

using namespace testing;

struct RuntimeOps : ChatTest {
  Wire admitRequest(const std::string& requestID = "req-1") {
    Wire w = submitRequest(requestID);
    w.op = "task.runtime.admit";
    return w;
  }
  // Stores the bootstrap of a task of "conv-1" as a finished preparation
  // would.
  void bootstrap(const std::string& task, const std::string& conversation = "conv-1") {
    SaveTaskRuntimeBootstrap(*s, draftFrom(record, task, conversation), record.preferredTargets);
  }
  json::Value start(const std::string& task, const std::string& effect = "effect-1") {
    return ask(runtimeRequest("task.runtime.start", task, "conv-1", effect));
  }
  json::Value status(const std::string& task, const std::string& effect = "effect-1") {
    return ask(runtimeRequest("task.runtime.status", task, "conv-1", effect));
  }
  static std::string phaseOf(const json::Value& v) {
    const json::Value* p = at(v, {"runtime", "phase"});
    return p ? p->text : "<absent>";
  }
};

TEST_F(RuntimeOps, AdmissionChecksComeInOrder) {
  const struct {
    const char* name;
    std::function<void(Wire&)> edit;
    std::string code;
  } cases[] = {
      // The provider is checked before anything else of the request.
      {"another provider", [](Wire& w) {
         w.taskSubmission->source.provider = "other";
         w.taskSubmission->requestID = "bad id";
         w.key = "x";
       }, "task_installation_provider"},
      {"another network", [](Wire& w) { w.network = "net-2"; }, "native_admission_not_enabled"},
      {"no submission", [](Wire& w) { w.taskSubmission.reset(); }, "native_admission_request"},
      {"a bad request id", [](Wire& w) { w.taskSubmission->requestID = "a b"; }, "native_admission_request"},
      {"a bad source", [](Wire& w) { w.taskSubmission->source.thread = ""; }, "native_admission_request"},
      {"another field", [](Wire& w) { w.conversation = "conv-1"; }, "native_admission_fields_denied"},
      {"a runtime request too", [](Wire& w) { w.taskRuntime = TaskRuntimeRequest{"t", "c", "e"}; },
       "native_admission_fields_denied"},
      {"an unbound source", [](Wire& w) { w.taskSubmission->source.thread = "thread-unbound"; },
       "native_admission_source_unbound"},
      {"another project", [](Wire& w) { w.taskSubmission->source.project = "proj-2"; },
       "native_admission_source_unbound"},
  };
  for (const auto& c : cases) {
    Wire w = admitRequest();
    c.edit(w);
    EXPECT_EQ(codeOf(ask(w)), c.code) << c.name;
  }
  json::Value admitted = ask(admitRequest());
  ASSERT_EQ(codeOf(admitted), "");
  EXPECT_EQ(textAt(admitted, "device"), "dev-1");
  EXPECT_EQ(textAt(admitted, "network"), "net-1");
  EXPECT_TRUE(flagAt(admitted, "context_only"));
  EXPECT_FALSE(flagAt(admitted, "execution_authorized"));
  EXPECT_EQ(at(admitted, {"admission", "source", "conversation"})->text, bind(source));
  const std::string task = at(admitted, {"admission", "source", "task"})->text;
  // The same request again is answered from the stored admission.
  const size_t logged = events();
  json::Value again = ask(admitRequest());
  EXPECT_EQ(at(again, {"admission", "source", "task"})->text, task);
  EXPECT_EQ(events(), logged);
}

TEST_F(RuntimeOps, APreparationBuildsTheBootstrapOnce) {
  json::Value admitted = ask(admitRequest());
  const std::string task = at(admitted, {"admission", "source", "task"})->text;
  const std::string conversation = at(admitted, {"admission", "source", "conversation"})->text;
  Wire prepare;
  prepare.op = "task.runtime.prepare";
  prepare.network = "net-1";
  prepare.taskRuntime = TaskRuntimeRequest{task, conversation, "effect-1"};

  const struct {
    const char* name;
    std::function<void(Wire&)> edit;
    std::string code;
  } refused[] = {
      {"no runtime request", [](Wire& w) { w.taskRuntime.reset(); }, "task_runtime_request"},
      {"a bad effect id", [](Wire& w) { w.taskRuntime->id = "a b"; }, "task_runtime_request"},
      {"another field", [](Wire& w) { w.key = "k"; }, "task_runtime_fields_denied"},
      {"a source too", [this](Wire& w) { w.source = source; }, "task_runtime_fields_denied"},
  };
  for (const auto& c : refused) {
    Wire w = prepare;
    c.edit(w);
    EXPECT_EQ(codeOf(ask(w)), c.code) << c.name;
  }
  EXPECT_EQ(builds.load(), 0);

  // A failed build leaves no bootstrap; the next preparation builds again.
  beforeBuild = [] { throw Rejected("resource_observation_unavailable"); };
  EXPECT_EQ(codeOf(ask(prepare)), "resource_observation_unavailable");
  EXPECT_FALSE(std::filesystem::exists(runtimeBootstrapPath(*s, "net-1", task)));
  beforeBuild = nullptr;
  json::Value prepared = ask(prepare);
  ASSERT_EQ(codeOf(prepared), "");
  EXPECT_TRUE(flagAt(prepared, "configured"));
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(codeOf(ask(prepare)), "");
  EXPECT_EQ(builds.load(), 2);
  // The stored draft names the task's conversation: another is refused
  // without a build.
  Wire other = prepare;
  other.taskRuntime->conversation = "conv-other";
  EXPECT_EQ(codeOf(ask(other)), "task_runtime_scope");
  EXPECT_EQ(builds.load(), 2);
  // A task that was never admitted has no text to prepare.
  Wire unknown = prepare;
  unknown.taskRuntime->task = "task-unknown";
  EXPECT_NE(codeOf(ask(unknown)), "");
  EXPECT_EQ(builds.load(), 2);
}

TEST_F(RuntimeOps, StartAndStatusRunThroughTheTasksHandle) {
  bootstrap("task-1");
  EXPECT_EQ(codeOf(status("task-1")), "task_runtime_not_found");
  json::Value started = start("task-1");
  ASSERT_EQ(codeOf(started), "");
  EXPECT_EQ(phaseOf(started), "starting");
  EXPECT_EQ(phaseOf(status("task-1")), "starting");
  EXPECT_EQ(keptHandles(), 1u);

  const struct {
    const char* name;
    Wire request;
    std::string code;
  } refused[] = {
      {"another network", [this] {
         Wire w = runtimeRequest("task.runtime.status", "task-1", "conv-1", "effect-1");
         w.network = "net-2";
         return w;
       }(), "task_installation_scope"},
      {"no runtime request", [this] {
         Wire w = runtimeRequest("task.runtime.status", "task-1", "conv-1", "effect-1");
         w.taskRuntime.reset();
         return w;
       }(), "task_runtime_request"},
      {"another field", [this] {
         Wire w = runtimeRequest("task.runtime.start", "task-1", "conv-1", "effect-1");
         w.value = "v";
         return w;
       }(), "task_runtime_fields_denied"},
      {"another conversation", runtimeRequest("task.runtime.status", "task-1", "conv-2", "effect-1"),
       "task_runtime_scope"},
      {"a task without bootstrap", runtimeRequest("task.runtime.status", "task-9", "conv-1", "effect-1"),
       "runtime_bootstrap_unavailable"},
  };
  for (const auto& c : refused) EXPECT_EQ(codeOf(ask(c.request)), c.code) << c.name;
  {
    // Only a start or a status reaches the kept handle.
    std::lock_guard<std::mutex> lock(s->mu);
    const Wire other = runtimeRequest("task.runtime.stop", "task-1", "conv-1", "effect-1");
    EXPECT_EQ(CodeOf([&] { security::runtimeRequest(*s, other); }), "task_runtime_operation");
  }
  EXPECT_EQ(ledger().stopsOf("effect-1"), 0);

  // A kept handle reads its bootstrap again on every request.
  std::filesystem::rename(runtimeBootstrapPath(*s, "net-1", "task-1"), files.file("moved"));
  EXPECT_EQ(codeOf(status("task-1")), "runtime_bootstrap_unavailable");
  std::filesystem::rename(files.file("moved"), runtimeBootstrapPath(*s, "net-1", "task-1"));
  EXPECT_EQ(codeOf(status("task-1")), "");
}

TEST_F(RuntimeOps, IdleHandlesBeyondTheLimitAreClosedLeastRecentlyUsedFirst) {
  for (int i = 0; i < 12; ++i) {
    const std::string task = "task-" + std::to_string(i);
    bootstrap(task);
    ASSERT_EQ(phaseOf(start(task, "effect-" + task)), "starting");
  }
  EXPECT_EQ(keptHandles(), 12u);
  for (int i = 0; i < 12; ++i) ledger().finish("effect-task-" + std::to_string(i));
  // Task 0 is used last, so it stays; tasks 1 to 4 are the oldest idle ones.
  bootstrap("task-12");
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->taskHandleUse["net-1:task-0"] = ~uint64_t(0) - 1;
  }
  ASSERT_EQ(phaseOf(start("task-12", "effect-task-12")), "starting");
  EXPECT_EQ(keptHandles(), kMaxIdleTaskRuntimes + 1);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    EXPECT_NE(keptTaskRuntime(*s, "net-1", "task-0"), nullptr);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(keptTaskRuntime(*s, "net-1", "task-" + std::to_string(i)), nullptr) << i;
    for (int i = 5; i <= 12; ++i) EXPECT_NE(keptTaskRuntime(*s, "net-1", "task-" + std::to_string(i)), nullptr) << i;
  }
  // A dropped handle is built again from its bootstrap and answers from
  // the effect's own record; a terminal answer lets it go again.
  const int built = controllers.built.load();
  json::Value again = ask(runtimeRequest("task.runtime.status", "task-1", "conv-1", "effect-task-1"));
  EXPECT_EQ(phaseOf(again), "terminal");
  EXPECT_EQ(controllers.built.load(), built + 1);
  std::lock_guard<std::mutex> lock(s->mu);
  EXPECT_EQ(keptTaskRuntime(*s, "net-1", "task-1"), nullptr);
}

// The loopback targets, made first so that they outlive the server and
// the controllers it keeps over them.
struct LoopbackTargets {
  RuntimeRig rig{2};
};

// A task whose handle runs the real controller over the loopback targets,
// and the rest of the fixture's tasks on the stand-in.
struct StoppedRuntime : LoopbackTargets, RuntimeOps {
  const std::string task = "task-stopped";
  ResourcePlan draft = rig.runtimeDraft({"device-1", "device-2"});

  void SetUp() override {
    RuntimeOps::SetUp();
    controllers.real = [this](const TaskRuntimeConfig& c) -> std::unique_ptr<TaskRuntimeController> {
      if (c.draft.source.task != task) return nullptr;
      return NewTaskRuntimeController(rig.config(draft, {"device-1"}));
    };
    bootstrap(task);
  }
  // The broker's stop of the task's effect, as "task.chat.stop" asks it.
  void stop() {
    std::lock_guard<std::mutex> lock(s->mu);
    stopTaskRuntime(*s, "net-1", TaskRuntimeRequest{task, "conv-1", "effect-1"});
  }
  std::string stopError() {
    const json::Value answer = status(task);
    const json::Value* e = at(answer, {"runtime", "stop_error"});
    return e ? e->text : "";
  }
  // Waits for the effect's status to leave "starting".
  std::string settledPhase() {
    std::string phase;
    EXPECT_TRUE(eventually([&] { return (phase = phaseOf(status(task))) != "starting"; }));
    return phase;
  }
  // Nine other tasks run and end after the task's last request, so that
  // the idle handles pass the limit by two and the least recently used
  // idle ones are closed.
  void goIdleBehind() {
    for (int i = 0; i <= 9; ++i) {
      const std::string other = "task-" + std::to_string(i);
      bootstrap(other);
      ASSERT_EQ(phaseOf(start(other, "effect-" + other)), "starting");
      if (i == 8) {
        for (int j = 0; j <= 8; ++j) ledger().finish("effect-task-" + std::to_string(j));
      }
    }
    std::lock_guard<std::mutex> lock(s->mu);
    EXPECT_EQ(keptTaskRuntime(*s, "net-1", "task-0"), nullptr) << "the limit was passed";
  }
};

// A stop that the runtime could not deliver is owed to the effect's next
// run and shown in its status, and the handle that holds it is the only
// place that knows it: the handle stays however many other tasks go idle
// after it, its status keeps the failure, and the next start delivers the
// stop before the generate command.
TEST_F(StoppedRuntime, AStopWhoseDeliveryFailedOutlastsTheIdleLimit) {
  // The dispatch of the generate command is held, then cut off.
  std::atomic<bool> held{false}, cut{false};
  rig.beforeOutboxExchange = [&](const std::string&, const std::string& op, const OutboxEntry& e) {
    if (e.id != "effect-1" || op != "execute") return;
    held = true;
    eventually([&] { return cut.load(); });
    throw std::runtime_error("cut off");
  };
  ASSERT_EQ(phaseOf(start(task)), "starting");
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  rig.refused.insert("device-1");
  stop();
  ASSERT_TRUE(eventually([&] { return stopError() == "internal_error"; }));
  cut = true;
  ASSERT_EQ(settledPhase(), "recovery_required");

  goIdleBehind();
  EXPECT_EQ(stopError(), "internal_error");

  rig.refused.clear();
  rig.beforeOutboxExchange = nullptr;
  const int stops = rig.stops;
  ASSERT_EQ(phaseOf(start(task)), "starting");
  ASSERT_EQ(settledPhase(), "terminal");
  EXPECT_EQ(rig.stops.load(), stops + 1);
  EXPECT_EQ(rig.registry("device-1").requestCount(), 1u);
  EXPECT_EQ(at(status(task), {"runtime", "code"})->text, "cancelled_before_dispatch");
  EXPECT_EQ(rig.generations("device-1"), 0);
}

// A stop asked for before the effect's first run is owed to that run: the
// handle stays past the idle limit, and the run delivers the stop before
// the generate command, which the target then refuses.
TEST_F(StoppedRuntime, AStopAskedBeforeTheStartOutlastsTheIdleLimit) {
  stop();
  EXPECT_EQ(codeOf(status(task)), "task_runtime_not_found");
  goIdleBehind();
  ASSERT_EQ(phaseOf(start(task)), "starting");
  ASSERT_EQ(settledPhase(), "terminal");
  EXPECT_EQ(at(status(task), {"runtime", "code"})->text, "task_text_stopped");
  EXPECT_EQ(rig.stops.load(), 1);
  EXPECT_EQ(rig.generations("device-1"), 0);
}

// Every task runtime holds two outboxes per target open (a lock and a log
// each). Three hundred tasks one after another under a limit of 256
// descriptors all finish, and the count of open descriptors stays flat.
TEST_F(RuntimeOps, ThreeHundredTasksRunUnderALowDescriptorLimit) {
  ledger().instant = true;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  size_t settled = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string task = "task-" + std::to_string(i);
    bootstrap(task);
    json::Value started = start(task, "effect-" + task);
    ASSERT_EQ(phaseOf(started), "terminal") << i << " " << codeOf(started);
    EXPECT_EQ(at(started, {"runtime", "text"})->text, "proposed text");
    if (i == 9) settled = openDescriptors();
    if (i > 9) {
      ASSERT_LE(openDescriptors(), settled) << i;
    }
  }
  EXPECT_EQ(keptHandles(), 0u);
  EXPECT_EQ(controllers.built.load(), 300);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

struct TurnLookup : RuntimeOps {
  Wire lookup(const std::string& turn = "turn-1") {
    Wire w;
    w.op = "memory.task.resolve";
    w.network = "net-1";
    w.source = source;
    w.key = turn;
    w.messageIDs = List<std::string>{"msg-1"};
    return w;
  }
  // Runs `during` once, inside the next lookup of the network's store.
  void duringLookup(std::function<void()> during) {
    std::lock_guard<std::mutex> lock(s->mu);
    std::shared_ptr<MemoryStore> store = s->openMemory("net-1").store;
    auto once = std::make_shared<std::function<void()>>(std::move(during));
    store->setTaskTurnResolver([once](MemoryStore& view, const TaskTurnQuery& q) {
      if (*once) {
        auto run = std::move(*once);
        *once = nullptr;
        run();
      }
      return resolveTaskTurnLocked(view, storeTaskReaders(), q);
    });
  }
};

TEST_F(TurnLookup, ABoundSourceIsLookedUp) {
  json::Value found = ask(lookup());
  ASSERT_EQ(codeOf(found), "");
  EXPECT_FALSE(flagAt(found, "found"));
  EXPECT_EQ(textAt(found, "conversation"), bind(source));
  EXPECT_EQ(at(found, {"binding"}), nullptr);
  EXPECT_TRUE(flagAt(found, "context_only"));

  const struct {
    const char* name;
    std::function<void(Wire&)> edit;
    std::string code;
  } cases[] = {
      {"another field", [](Wire& w) { w.value = "v"; }, "invalid_task_turn_lookup"},
      {"no network", [](Wire& w) { w.network = ""; }, "invalid_task_turn_lookup"},
      {"a bad source", [](Wire& w) { w.source->thread = "a b"; }, "invalid_task_turn_lookup"},
      {"an unbound source", [](Wire& w) { w.source->thread = "thread-unbound"; }, "source_binding_required"},
      {"another project", [](Wire& w) { w.source->project = "proj-2"; }, "source_binding_required"},
      {"a bad turn id", [](Wire& w) { w.key = "a b"; }, "invalid_task_turn_lookup"},
  };
  for (const auto& c : cases) {
    Wire w = lookup();
    c.edit(w);
    EXPECT_EQ(codeOf(ask(w)), c.code) << c.name;
  }
}

TEST_F(TurnLookup, AnAppendDuringTheLookupAnswersSourceChanged) {
  duringLookup([this] {
    std::lock_guard<std::mutex> lock(s->mu);
    std::shared_ptr<MemoryStore> store = s->openMemory("net-1").store;
    SecretBytes key(s->credentials.deviceKey());
    Ed25519Signer signer(key.view());
    store->Append("dev-1", "conv-1", "evt-during", messagePayload("meanwhile"),
                  &signer);
  });
  EXPECT_EQ(codeOf(ask(lookup())), "task_source_changed");
  // Nothing moves the next time.
  EXPECT_EQ(codeOf(ask(lookup())), "");
}

TEST_F(TurnLookup, AConfigurationRewrittenDuringTheLookupAnswersSourceChanged) {
  // The store's own revision does not move: only the second look finds it.
  duringLookup([this] {
    std::lock_guard<std::mutex> lock(s->mu);
    memoryConfig c = config();
    c.pins["dev-9"] = t1.publicKey();
    s->saveMemoryConfig(c);
  });
  EXPECT_EQ(codeOf(ask(lookup())), "task_source_changed");
}

}  // namespace
}  // namespace security
