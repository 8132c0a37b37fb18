// Two installations served by the built node program (or by its Main in
// this process) on one loopback relay, installed by the test installer as a
// chat's actor and its provider: the actor "desk-a" owns net-a, the
// provider "lap-b" holds a writer replica of net-a's memory and runs the
// stand-in provider process pinned in its provider installation. The socket
// requests of a chat, and the stand-in's process as its pid file shows it.
// Used by the chat tests and the chat benchmarks between two nodes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "security/broker/installation_fixture.h"
#include "security/runtime/provider_fixture.h"
#include "securetransport/bridge/test_relay.h"
#include "securetransport/cmd/orvande/served_fixture.h"

namespace security::node {

inline const std::string kNetwork = "net-a";
inline const ConversationSource kSource{"codex", "proj-1", "thread-1"};

// The actor "desk-a" owns net-a and runs its tasks on the provider "lap-b",
// which holds a writer replica of net-a's memory. `Node` serves an
// installation: the built program (Served) or Main in this process
// (HostedNode).
template <class Node>
struct BasicChatNodes {
  using Clock = std::chrono::steady_clock;
  bridge::TestRelay relay;
  const std::string origin = "http://127.0.0.1:" + std::to_string(relay.port()) + "/app/";
  // Makes the node of a device and its own network; set before bringUp.
  std::function<std::unique_ptr<Node>(const std::string& device, const std::string& network)> make =
      [this](const std::string& device, const std::string& network) {
        return std::make_unique<Node>(device, network, origin);
      };
  testing::TempDir files;
  const std::string dir = std::filesystem::canonical(files.path()).string();
  const std::string workspace = dir + "/workspace";
  const std::string script = dir + "/provider.json";
  const std::string pidFile = dir + "/generation.pid";
  const std::string readinessPidFile = dir + "/readiness.pid";
  const std::string releaseFile = dir + "/release";
  std::unique_ptr<Node> actor, provider;
  // The actions of the owner's grant to the actor on the provider.
  List<std::string> ownerActions = testing::installedGrantActions();

  // Brings both installations up with the provider's generation acting out
  // `generation` (members of a stand-in behaviour) and its readiness the
  // members `readiness` before its reply, and returns once both memory runs
  // are connected.
  void bringUp(const std::string& generation, const std::string& readiness = "") {
    actor = make("desk-a", kNetwork);
    provider = make("lap-b", "net-b");
    pair(*actor, *provider, kNetwork);
    relay.setToken("bridge-token-a", "desk-a");
    relay.setToken("bridge-token-b", "lap-b");

    // The provider receives net-a's memory as a writer replica.
    ASSERT_EQ(text(actor->ask(op("memory.initialize", kNetwork)), {"initialized"}), "true");
    ASSERT_EQ(text(actor->ask(op("memory.share.set", kNetwork, "lap-b", "writer")), {"allowed"}), "true");
    ASSERT_EQ(text(provider->ask(op("memory.receive.prepare", kNetwork, "desk-a", "writer")), {"allowed"}), "true");
    connect();
    ASSERT_TRUE(actor->waitStatus("scope-a", "last_delivery", "delivered", std::chrono::seconds(30)));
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
    target.grantActions = ownerActions;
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
    ASSERT_TRUE(provider->waitStatus("scope-b", "phase", "connected", std::chrono::seconds(10)));
    ASSERT_EQ(text(actor->configure({60, "scope-a", kNetwork, "desk-a", origin, "bridge-token-a"}), {"allowed"}),
              "true");
    ASSERT_TRUE(actor->waitStatus("scope-a", "phase", "connected", std::chrono::seconds(10)));
  }

  // Renews both memory runs' leases, as the app does while it is open: a
  // run whose lease has passed carries no task exchange.
  void renew() const {
    EXPECT_EQ(text(provider->configure({60, "scope-b", kNetwork, "lap-b", origin, "bridge-token-b"}), {"allowed"}),
              "true");
    EXPECT_EQ(text(actor->configure({60, "scope-a", kNetwork, "desk-a", origin, "bridge-token-a"}), {"allowed"}),
              "true");
  }

  // The generation members of a stand-in that answers at once with `text`.
  static std::string answering(const std::string& text) {
    return R"("reply_text":)" + jsonString(text) + R"(,"reply_provider":"codex","reply_profile":")" +
           Hash("provider profile") + "\"";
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
  // Polls the chat state every `poll` until its phase is terminal; the last
  // state read.
  std::string terminal(Clock::duration d, Clock::duration poll = std::chrono::milliseconds(50)) const {
    const auto end = Clock::now() + d;
    std::string s = state();
    while (text(s, {"phase"}) != "terminal" && Clock::now() < end) {
      std::this_thread::sleep_for(poll);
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
    while (generationPid() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return generationPid() != 0;
  }
  // Whether the process is gone within `d` (the provider node's keeper
  // reaps it, so no zombie stays).
  static bool gone(pid_t pid, Clock::duration d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

using ChatNodes = BasicChatNodes<Served>;

}  // namespace security::node
