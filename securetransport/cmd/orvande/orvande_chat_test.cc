// A chat between two installations, each served by the built node program
// on one loopback relay: the actor's task runtime, installed by the test
// installer, turns a chat message into a task whose text generation runs on
// the provider installation's stand-in provider process, and the client
// reads the proposed text back from the actor's chat state.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "security/broker/installation_fixture.h"
#include "security/runtime/provider_fixture.h"
#include "securetransport/bridge/test_relay.h"
#include "securetransport/cmd/orvande/served_fixture.h"

namespace security::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kNetwork = "net-a";
const ConversationSource kSource{"codex", "proj-1", "thread-1"};

// The actor "desk-a" owns net-a and runs its tasks on the provider "lap-b",
// which holds a writer replica of net-a's memory.
class TwoNodeChat : public ::testing::Test {
 protected:
  bridge::TestRelay relay;
  const std::string origin = "http://127.0.0.1:" + std::to_string(relay.port()) + "/app/";
  testing::TempDir files;
  const std::string dir = std::filesystem::canonical(files.path()).string();
  const std::string workspace = dir + "/workspace";
  const std::string script = dir + "/provider.json";
  const std::string pidFile = dir + "/generation.pid";
  const std::string readinessPidFile = dir + "/readiness.pid";
  const std::string releaseFile = dir + "/release";
  std::unique_ptr<Served> actor, provider;

  // Brings both installations up with the provider's generation acting out
  // `generation` (members of a stand-in behaviour) and its readiness the
  // members `readiness` before its reply, and returns once both memory runs
  // are connected.
  void bringUp(const std::string& generation, const std::string& readiness = "") {
    actor = std::make_unique<Served>("desk-a", kNetwork, origin);
    provider = std::make_unique<Served>("lap-b", "net-b", origin);
    pair(*actor, *provider, kNetwork);
    relay.setToken("bridge-token-a", "desk-a");
    relay.setToken("bridge-token-b", "lap-b");

    // The provider receives net-a's memory as a writer replica.
    ASSERT_EQ(text(actor->ask(op("memory.initialize", kNetwork)), {"initialized"}), "true");
    ASSERT_EQ(text(actor->ask(op("memory.share.set", kNetwork, "lap-b", "writer")), {"allowed"}), "true");
    ASSERT_EQ(text(provider->ask(op("memory.receive.prepare", kNetwork, "desk-a", "writer")), {"allowed"}), "true");
    connect();
    ASSERT_TRUE(actor->waitStatus("scope-a", "last_delivery", "delivered", 30s));
    ASSERT_EQ(text(provider->ask(op("memory.status", kNetwork)), {"initialized"}), "true");

    // Offline, the installer places both roles.
    actor->stop();
    provider->stop();
    LocalResourceProcess scope;
    scope.provider = "codex";
    scope.runtimeHash = Hash("provider runtime");
    std::filesystem::create_directories(workspace);
    testing::writeText(script, R"({"readiness":{"read_stdin":false,)" + readiness + R"("stdout":)" +
                                   jsonString(testing::standInReadiness(scope, Hash("workspace"), Hash("provider profile"))) +
                                   R"(},"generation":{"pid_file":)" + jsonString(pidFile) + "," + generation + "}}");
    const LocalResourceProcess process = testing::standInProcess(
        std::filesystem::canonical(ORV_STAND_IN_PROVIDER).string(), script, workspace, scope.runtimeHash,
        Hash("provider profile"));
    testing::installProvider(provider->p.dir, kNetwork, process);
    testing::admitTaskActor(provider->p.dir, kNetwork, "desk-a", ::time(nullptr));
    testing::InstalledTarget target{"lap-b"};
    target.pinned = provider->policy().deviceKey;
    testing::installTaskRole(actor->p.dir, kNetwork, {&target});

    provider->start({"-native-provider-network", kNetwork});
    actor->start({"-native-task-network", kNetwork});
    connect();
    Wire bind = op("memory.source.ensure", kNetwork);
    bind.source = kSource;
    ASSERT_EQ(text(actor->ask(bind), {"allowed"}), "true");
  }

  // Configures both memory runs, the provider's first so that it listens
  // when the actor's delivers.
  void connect() {
    ASSERT_EQ(text(provider->configure({60, "scope-b", kNetwork, "lap-b", origin, "bridge-token-b"}), {"allowed"}),
              "true");
    ASSERT_TRUE(provider->waitStatus("scope-b", "phase", "connected", 10s));
    ASSERT_EQ(text(actor->configure({60, "scope-a", kNetwork, "desk-a", origin, "bridge-token-a"}), {"allowed"}),
              "true");
    ASSERT_TRUE(actor->waitStatus("scope-a", "phase", "connected", 10s));
  }

  static std::string jsonString(const std::string& s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
  }

  std::string submit(const std::string& requestID, const std::string& input = "hello there") const {
    Wire w = op("task.chat.submit", kNetwork);
    w.taskSubmission = TaskSubmission{requestID, kSource, input};
    return actor->ask(w);
  }
  std::string state() const {
    Wire w = op("task.chat.state", kNetwork);
    w.source = kSource;
    return actor->ask(w);
  }
  std::string stop(const std::string& requestID) const {
    Wire w = op("task.chat.stop", kNetwork);
    w.source = kSource;
    w.key = requestID;
    return actor->ask(w);
  }
  // Polls the chat state until its phase is terminal; the last state read.
  std::string terminal(Clock::duration d) const {
    const auto end = Clock::now() + d;
    std::string s = state();
    while (text(s, {"phase"}) != "terminal" && Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      s = state();
    }
    return s;
  }
  // The pid a stand-in process wrote to `file`, 0 until it wrote one.
  static pid_t pidIn(const std::string& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return 0;
    const std::string t = testing::readAll(file);
    return t.empty() ? 0 : pid_t(std::stol(t));
  }
  pid_t generationPid() const { return pidIn(pidFile); }
  bool waitGenerationStarted(Clock::duration d) const {
    const auto end = Clock::now() + d;
    while (generationPid() == 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return generationPid() != 0;
  }
  // Whether the process is gone within `d` (the provider node's keeper
  // reaps it, so no zombie stays).
  static bool gone(pid_t pid, Clock::duration d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(TwoNodeChat, AMessageComesBackAsTheProvidersProposedText) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("wait_file":)" + jsonString(releaseFile) +
                                  R"(,"reply_text":"the stand-in's answer","reply_provider":"codex",)"
                                  R"("reply_profile":")" + Hash("provider profile") + "\""));
  const std::string before = state();
  EXPECT_EQ(text(before, {"allowed"}), "true") << before;
  EXPECT_EQ(text(before, {"pending"}), "false") << before;

  const std::string started = submit("req-1");
  ASSERT_EQ(text(started, {"allowed"}), "true") << started;
  EXPECT_EQ(text(started, {"pending"}), "true") << started;
  EXPECT_EQ(text(started, {"execution_authorized"}), "false") << started;
  const std::string effect = text(started, {"id"});
  EXPECT_EQ(effect.rfind("chat-", 0), 0u) << started;

  // While the generation waits on the provider: the same request resumes
  // its submission, a new one waits for it to end.
  const std::string again = submit("req-1");
  EXPECT_EQ(text(again, {"allowed"}), "true") << again;
  EXPECT_EQ(text(again, {"id"}), effect) << again;
  EXPECT_EQ(text(submit("req-2", "next message"), {"code"}), "chat_submission_pending");
  EXPECT_EQ(text(submit("req-1", "another text"), {"code"}), "chat_submission_request_conflict");

  ASSERT_TRUE(waitGenerationStarted(40s)) << state();
  testing::writeText(releaseFile, "go");
  const std::string done = terminal(40s);
  ASSERT_EQ(text(done, {"phase"}), "terminal") << done;
  EXPECT_EQ(text(done, {"text"}), "the stand-in's answer") << done;
  EXPECT_EQ(text(done, {"pending"}), "false") << done;
  EXPECT_EQ(text(done, {"id"}), effect) << done;
  EXPECT_EQ(text(done, {"request_id"}), "req-1") << done;
  EXPECT_TRUE(gone(generationPid(), 10s));

  // The ended submission resubmitted is still the same effect, terminal.
  const std::string resubmitted = submit("req-1");
  EXPECT_EQ(text(resubmitted, {"id"}), effect) << resubmitted;
  EXPECT_EQ(text(resubmitted, {"phase"}), "terminal") << resubmitted;
}

// A stop while the effect runs ends the provider's generation process: the
// stand-in acknowledges the stop and is gone, and the chat ends stopped.
TEST_F(TwoNodeChat, AStopInStartingEndsTheProvidersProcess) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("wait_file":)" + jsonString(releaseFile) + R"(,"term_ack":true)"));
  const std::string started = submit("req-1");
  ASSERT_EQ(text(started, {"phase"}), "starting") << started;
  ASSERT_TRUE(waitGenerationStarted(40s)) << state();
  const pid_t pid = generationPid();
  ASSERT_FALSE(gone(pid, 0s));

  const std::string stopped = stop("req-1");
  ASSERT_EQ(text(stopped, {"allowed"}), "true") << stopped;
  EXPECT_EQ(text(stopped, {"stop_requested"}), "true") << stopped;
  EXPECT_EQ(text(stopped, {"stop_error"}), "") << stopped;
  EXPECT_TRUE(gone(pid, 20s));
  const std::string done = terminal(40s);
  ASSERT_EQ(text(done, {"phase"}), "terminal") << done;
  EXPECT_EQ(text(done, {"state"}), "failed") << done;
  EXPECT_EQ(text(done, {"code"}), "task_text_stopped") << done;
  EXPECT_EQ(text(done, {"text"}), "") << done;
  EXPECT_EQ(text(done, {"pending"}), "false") << done;
}

// A stop that comes while the submit prepares the runtime (the record
// admitted, the provider's readiness held) is applied before the start: no
// generation process ever runs and the chat ends stopped.
TEST_F(TwoNodeChat, AStopInAdmittedIsAppliedBeforeTheStart) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("wait_file":)" + jsonString(releaseFile + "-never") + R"(,"term_ack":true)",
                                  R"("pid_file":)" + jsonString(readinessPidFile) + R"(,"wait_file":)" +
                                      jsonString(releaseFile) + ","));
  std::string started;
  std::thread submitting([&] { started = submit("req-1"); });
  const auto end = Clock::now() + 40s;
  while (pidIn(readinessPidFile) == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  const bool preparing = pidIn(readinessPidFile) != 0;
  std::string stopped;
  if (preparing) stopped = stop("req-1");
  testing::writeText(releaseFile, "go");
  submitting.join();
  ASSERT_TRUE(preparing) << started;
  EXPECT_EQ(text(stopped, {"allowed"}), "true") << stopped;
  EXPECT_EQ(text(stopped, {"stop_requested"}), "true") << stopped;
  // Nothing had started when the stop came.
  EXPECT_EQ(text(stopped, {"phase"}), "recovery_required") << stopped;

  ASSERT_EQ(text(started, {"allowed"}), "true") << started;
  const std::string done = terminal(40s);
  ASSERT_EQ(text(done, {"phase"}), "terminal") << done;
  EXPECT_EQ(text(done, {"state"}), "failed") << done;
  EXPECT_EQ(text(done, {"code"}), "task_text_stopped") << done;
  EXPECT_EQ(text(done, {"stop_requested"}), "true") << done;
  EXPECT_EQ(generationPid(), 0);
}

// The task runtime operations asked directly over the actor's socket run
// the same road: an admission, a preparation that observes the provider, a
// start and the status of the effect until it is terminal with the text.
TEST_F(TwoNodeChat, TheRuntimeOperationsRunATaskDirectly) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("reply_text":"a direct answer","reply_provider":"codex",)"
                                  R"("reply_profile":")" + Hash("provider profile") + "\""));
  Wire admit = op("task.runtime.admit", kNetwork);
  admit.taskSubmission = TaskSubmission{"req-1", kSource, "hello there"};
  const std::string admitted = actor->ask(admit);
  ASSERT_EQ(text(admitted, {"allowed"}), "true") << admitted;
  EXPECT_EQ(text(admitted, {"context_only"}), "true") << admitted;
  EXPECT_EQ(text(admitted, {"execution_authorized"}), "false") << admitted;
  const std::string task = text(admitted, {"admission", "source", "task"});
  const std::string conversation = text(admitted, {"admission", "source", "conversation"});
  EXPECT_EQ(text(actor->ask(admit), {"admission", "source", "task"}), task);

  auto runtime = [&](const std::string& name, const std::string& effect = "effect-1") {
    Wire w = op(name, kNetwork);
    w.taskRuntime = TaskRuntimeRequest{task, conversation, effect};
    return actor->ask(w);
  };
  EXPECT_EQ(text(runtime("task.runtime.status"), {"code"}), "runtime_bootstrap_unavailable");
  const std::string prepared = runtime("task.runtime.prepare");
  ASSERT_EQ(text(prepared, {"allowed"}), "true") << prepared;
  EXPECT_EQ(text(runtime("task.runtime.status"), {"code"}), "task_runtime_not_found");
  const std::string started = runtime("task.runtime.start");
  ASSERT_EQ(text(started, {"allowed"}), "true") << started;

  const auto end = Clock::now() + 40s;
  std::string status = runtime("task.runtime.status");
  while (text(status, {"runtime", "phase"}) != "terminal" && Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    status = runtime("task.runtime.status");
  }
  ASSERT_EQ(text(status, {"runtime", "phase"}), "terminal") << status;
  EXPECT_EQ(text(status, {"runtime", "state"}), "completed") << status;
  EXPECT_EQ(text(status, {"runtime", "code"}), "text_proposed") << status;
  EXPECT_EQ(text(status, {"runtime", "text"}), "a direct answer") << status;
  const pid_t generated = generationPid();
  ASSERT_NE(generated, 0);

  // Started again, the effect ends as it did from what the memory log
  // holds: the provider generates nothing a second time.
  const std::string again = runtime("task.runtime.start");
  ASSERT_EQ(text(again, {"allowed"}), "true") << again;
  std::string resumed = runtime("task.runtime.status");
  while (text(resumed, {"runtime", "phase"}) != "terminal" && Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    resumed = runtime("task.runtime.status");
  }
  EXPECT_EQ(text(resumed, {"runtime", "phase"}), "terminal") << resumed;
  EXPECT_EQ(text(resumed, {"runtime", "text"}), "a direct answer") << resumed;
  EXPECT_EQ(generationPid(), generated);

  // The turn lookup on the actor answers for the bound source's
  // conversation.
  Wire lookup = op("memory.task.resolve", kNetwork);
  lookup.source = kSource;
  lookup.key = "turn-1";
  lookup.messageIDs = List<std::string>{"msg-1"};
  const std::string found = actor->ask(lookup);
  ASSERT_EQ(text(found, {"allowed"}), "true") << found;
  EXPECT_EQ(text(found, {"found"}), "false") << found;
  EXPECT_EQ(text(found, {"conversation"}), conversation) << found;
}

}  // namespace
}  // namespace security::node
