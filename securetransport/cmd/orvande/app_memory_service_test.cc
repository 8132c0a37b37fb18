#include "securetransport/cmd/orvande/app_memory_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "securetransport/bridge/bridge_fixture.h"
#include "securetransport/bridge/in_process_streams.h"
#include "securetransport/bridge/test_relay.h"
#include "securetransport/cmd/orvande/app_memory_fixture.h"
#include "security/process_counts.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bridge::TestRelay;
using testing::QuietNative;

constexpr char kDevice[] = "device-a";
constexpr char kNetwork[] = "net-1";
constexpr char kToken[] = "token-a";

template <class F>
std::string CodeOf(F&& f) {
  try {
    f();
  } catch (const Rejected& r) {
    return r.code();
  } catch (const std::exception& e) {
    return std::string("plain:") + e.what();
  }
  return "";
}

class LendingNative final : public QuietNative, public appMemorySessionOwner {
 public:
  std::atomic<int> begun{0}, released{0};
  std::string refuse;  // a refusal to lend with, when set
  std::string network;
  // When set, the lending takes this lock first, as the server's takes the
  // Server mutex; it gives up after five seconds.
  std::mutex* broker = nullptr;
  std::atomic<bool> waiting{false};
  std::function<void()> BeginMemorySession(const CallContext& ctx, const std::string& n) override {
    std::unique_lock<std::mutex> held;
    if (broker) {
      waiting = true;
      held = std::unique_lock(*broker, std::try_to_lock);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!held.owns_lock() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held.try_lock();
      }
      if (!held.owns_lock()) throw Rejected("broker_busy");
    }
    if (!refuse.empty()) throw Rejected(refuse);
    EXPECT_FALSE(ctx.ended());
    network = n;
    ++begun;
    return [this] { ++released; };
  }
};

// The native side whose approved peer list fails: the delivery loop, and
// with it the run, ends with an error of its own.
class FailingNative final : public QuietNative {
 public:
  std::vector<std::string> ApprovedMemoryPeers(const std::string&) override {
    throw std::runtime_error("peer_list_broken");
  }
};

std::string Show(const MemoryRuntimeStatus& s) {
  return s.scope + "|" + s.network + "|" + s.phase + "|" + s.lastDelivery;
}

std::string Origin(const TestRelay& relay, const std::string& path = "/app/") {
  return "http://127.0.0.1:" + std::to_string(relay.port()) + path;
}

MemoryRuntimeConfig Config(const TestRelay& relay, const std::string& scope, int64_t lease = 0,
                           const std::string& token = kToken) {
  MemoryRuntimeConfig c;
  c.leaseSeconds = lease;
  c.scope = scope;
  c.network = kNetwork;
  c.device = kDevice;
  c.origin = Origin(relay);
  c.token = token;
  return c;
}

class AppMemoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = std::make_unique<TestRelay>();
    relay->setToken(kToken, kDevice);
    service = make(native);
  }

  std::unique_ptr<AppMemoryService> make(std::shared_ptr<AppMemoryNative> n, bool loopback = true) {
    auto s = std::make_unique<AppMemoryService>(std::move(n), loopback);
    s->setTiming(bridge::testing::FastTiming());
    s->setInterval(1000ms);
    return s;
  }

  // Polls the scope's phase until it is `phase` or `d` has passed.
  bool waitPhase(AppMemoryService& s, const std::string& scope, const std::string& phase, Clock::duration d = 5s) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      if (s.Status(scope).phase == phase) return true;
      std::this_thread::sleep_for(5ms);
    }
    return s.Status(scope).phase == phase;
  }

  std::shared_ptr<QuietNative> native = std::make_shared<QuietNative>();
  std::unique_ptr<TestRelay> relay;
  std::unique_ptr<AppMemoryService> service;
};

TEST(AppMemoryEndpoint, ResolvesTheBridgeAgainstTheOrigin) {
  struct Case {
    const char* origin;
    const char* endpoint;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/e2e/bridge"},
      {"HTTP://127.0.0.1:8080/app/", "ws://127.0.0.1:8080/app/e2e/bridge"},
      {"https://relay.example/app/", "wss://relay.example/app/e2e/bridge"},
      // Without a trailing "/" the last segment is replaced.
      {"https://relay.example/app/page", "wss://relay.example/app/e2e/bridge"},
      {"https://relay.example", "wss://relay.example/e2e/bridge"},
      // Query and fragment are dropped; dot segments resolve.
      {"https://relay.example/a/b/?x=1#top", "wss://relay.example/a/b/e2e/bridge"},
      {"https://relay.example/a/../b/", "wss://relay.example/b/e2e/bridge"},
      // Any scheme but "http" becomes "wss"; user information is kept for
      // the connector to refuse.
      {"ws://127.0.0.1:1/", "wss://127.0.0.1:1/e2e/bridge"},
      {"https://user@relay.example/", "wss://user@relay.example/e2e/bridge"},
      {"relay.example/app/", ""},
      {"https:relay.example/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(appMemoryEndpoint(c.origin), c.endpoint) << c.origin;
}

TEST_F(AppMemoryServiceTest, OriginsThatNoRelayEndpointAdmits) {
  struct Case {
    std::string origin;
    bool loopback;
    std::string code;  // empty: accepted
  };
  const std::string port = std::to_string(relay->port());
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/", true, ""},
      {"http://127.0.0.1:" + port + "/", false, "memory_runtime_origin_denied"},
      {"http://localhost:" + port + "/", true, "memory_runtime_origin_denied"},
      {"http://127.0.0.2:" + port + "/", true, "memory_runtime_origin_denied"},
      {"http://user@127.0.0.1:" + port + "/", true, "memory_runtime_origin_denied"},
      {"not a url", true, "memory_runtime_origin_denied"},
      {"", true, "memory_runtime_origin_denied"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto s = make(native, c.loopback);
    MemoryRuntimeConfig config = Config(*relay, "scope-" + std::to_string(n++));
    config.origin = c.origin;
    EXPECT_EQ(CodeOf([&] { s->Configure(config); }), c.code) << c.origin << " loopback " << c.loopback;
  }
}

TEST_F(AppMemoryServiceTest, RefusesBadIdentitiesTokensAndLeases) {
  struct Case {
    std::function<void(MemoryRuntimeConfig&)> change;
    std::string code;
  };
  const Case cases[] = {
      {[](MemoryRuntimeConfig&) {}, ""},
      {[](MemoryRuntimeConfig& c) { c.leaseSeconds = 10; }, ""},
      {[](MemoryRuntimeConfig& c) { c.leaseSeconds = 120; }, ""},
      {[](MemoryRuntimeConfig& c) { c.leaseSeconds = 9; }, "memory_runtime_lease_denied"},
      {[](MemoryRuntimeConfig& c) { c.leaseSeconds = 121; }, "memory_runtime_lease_denied"},
      {[](MemoryRuntimeConfig& c) { c.leaseSeconds = -1; }, "memory_runtime_lease_denied"},
      {[](MemoryRuntimeConfig& c) { c.token = std::string(4096, 't'); }, ""},
      {[](MemoryRuntimeConfig& c) { c.token = std::string(4097, 't'); }, "memory_runtime_config_denied"},
      {[](MemoryRuntimeConfig& c) { c.token.clear(); }, "memory_runtime_config_denied"},
      {[](MemoryRuntimeConfig& c) { c.scope = ""; }, "memory_runtime_config_denied"},
      {[](MemoryRuntimeConfig& c) { c.scope = std::string(101, 's'); }, "memory_runtime_config_denied"},
      {[](MemoryRuntimeConfig& c) { c.network = "net/1"; }, "memory_runtime_config_denied"},
      {[](MemoryRuntimeConfig& c) { c.device = "device a"; }, "memory_runtime_config_denied"},
      // Identity and token come before the lease.
      {[](MemoryRuntimeConfig& c) {
         c.token.clear();
         c.leaseSeconds = 5;
       },
       "memory_runtime_config_denied"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto s = make(native);
    MemoryRuntimeConfig c = Config(*relay, "scope-" + std::to_string(i));
    cases[i].change(c);
    std::string code;
    MemoryRuntimeStatus st;
    code = CodeOf([&] { st = s->Configure(c); });
    EXPECT_EQ(code, cases[i].code) << "case " << i;
    if (code.empty()) {
      EXPECT_EQ(st.phase, "starting") << "case " << i;
      EXPECT_EQ(st.scope, c.scope);
      EXPECT_EQ(st.network, kNetwork);
    } else {
      // A refused configuration leaves no run behind.
      EXPECT_EQ(s->Status(c.scope).phase, "stopped") << "case " << i;
    }
  }
  // Without a native side nothing is configured.
  AppMemoryService bare(nullptr, true);
  EXPECT_EQ(CodeOf([&] { bare.Configure(Config(*relay, "scope")); }), "memory_runtime_config_denied");
}

TEST_F(AppMemoryServiceTest, ConnectsOnLoopbackWithinASecond) {
  const auto start = Clock::now();
  EXPECT_EQ(service->Configure(Config(*relay, "run-1")).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected", 1s));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  RecordProperty("configure_to_connected_us", std::to_string(took.count()));
  std::printf("configure to connected: %lld us\n", static_cast<long long>(took.count()));
  EXPECT_EQ(Show(service->Status("run-1")), Show(MemoryRuntimeStatus{"run-1", kNetwork, "connected", ""}));
  // The relay saw the run's token in the listener's hello, for its device.
  EXPECT_TRUE(relay->waitListener(kDevice, 1s));
}

// A transport given by code carries the runs in place of the relay: it is
// built from the configuration the relay connector would have had, its
// listener's state is the run's phase, and the run's end empties the token
// it asks. Without a relay endpoint of the origin nothing is built.
TEST_F(AppMemoryServiceTest, AGivenTransportCarriesTheRunsInPlaceOfTheRelay) {
  bridge::testing::InProcessStreams streams;
  std::vector<bridge::Config> made;
  bool refuse = false;
  service->setTransport([&](bridge::Config c) -> std::shared_ptr<bridge::StreamTransport> {
    made.push_back(c);
    if (refuse) return nullptr;
    return streams.transport(std::move(c));
  });
  MemoryRuntimeConfig denied = Config(*relay, "run-0");
  denied.origin = "not a url";
  EXPECT_EQ(CodeOf([&] { service->Configure(denied); }), "memory_runtime_origin_denied");
  EXPECT_TRUE(made.empty());

  EXPECT_EQ(service->Configure(Config(*relay, "run-1")).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected"));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].url, appMemoryEndpoint(Origin(*relay)));
  EXPECT_EQ(made[0].device, kDevice);
  EXPECT_TRUE(made[0].allowLoopback);
  EXPECT_EQ(made[0].token(), kToken);
  // The relay saw nothing of the run.
  EXPECT_TRUE(relay->hellos().empty());

  // Another device dials the run's device through the same transports.
  auto other = streams.transport(bridge::Config{"", "device-b", [] { return std::string("token-b"); }, false});
  std::unique_ptr<Conn> stream = other->Dial(CallContext::WithTimeout(5s), kDevice);
  EXPECT_NE(stream, nullptr);
  stream.reset();

  service->Stop("run-1");
  EXPECT_THROW(made[0].token(), std::runtime_error);
  EXPECT_THROW(other->Dial(CallContext::WithTimeout(5s), kDevice), bridge::StreamError);

  refuse = true;
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "run-2")); }), "memory_runtime_origin_denied");
  EXPECT_EQ(made.size(), 2u);
}

TEST_F(AppMemoryServiceTest, RenewingAScopeMovesOnlyTheTokenAndTheLease) {
  ASSERT_EQ(service->Configure(Config(*relay, "run-1", 10)).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected"));

  // Another origin for the same scope is a conflict; the run goes on.
  MemoryRuntimeConfig other = Config(*relay, "run-1", 10, "token-b");
  other.origin = Origin(*relay, "/other/");
  EXPECT_EQ(CodeOf([&] { service->Configure(other); }), "memory_runtime_scope_conflict");
  MemoryRuntimeConfig otherNetwork = Config(*relay, "run-1", 10, "token-b");
  otherNetwork.network = "net-2";
  EXPECT_EQ(CodeOf([&] { service->Configure(otherNetwork); }), "memory_runtime_scope_conflict");
  EXPECT_EQ(service->Status("run-1").phase, "connected");

  // Renewal at 4 s with a new token: the status comes back unchanged.
  std::this_thread::sleep_for(4s);
  relay->setToken("token-b", kDevice);
  const auto renewed = Clock::now();
  EXPECT_EQ(Show(service->Configure(Config(*relay, "run-1", 10, "token-b"))),
            Show(MemoryRuntimeStatus{"run-1", kNetwork, "connected", ""}));

  // The next listener the run opens says the new token.
  const size_t before = relay->hellos().size();
  ASSERT_TRUE(relay->toListener(kDevice, TestRelay::Send::close));
  ASSERT_TRUE(waitPhase(*service, "run-1", "reconnecting", 2s));
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected", 3s));
  const auto hellos = relay->hellos();
  ASSERT_GT(hellos.size(), before);
  EXPECT_NE(hellos.back().find("\"token\":\"token-b\""), std::string::npos);

  // The first lease would have ended by now; the renewed one holds.
  std::this_thread::sleep_until(renewed + 7s);
  EXPECT_EQ(service->Status("run-1").phase, "connected");
  // And it ends 10 to 11 s after the renewal.
  ASSERT_TRUE(waitPhase(*service, "run-1", "stopped", 5s));
  const auto ended = Clock::now() - renewed;
  EXPECT_GE(ended, 10s);
  EXPECT_LE(ended, 11800ms);
  // An expired scope never runs again.
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "run-1", 10, "token-b")); }),
            "memory_runtime_scope_stopped");
}

TEST_F(AppMemoryServiceTest, AnUnrenewedLeaseEndsTheRun) {
  const auto start = Clock::now();
  ASSERT_EQ(service->Configure(Config(*relay, "run-1", 10)).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected"));
  ASSERT_TRUE(waitPhase(*service, "run-1", "stopped", 13s));
  const auto ended = Clock::now() - start;
  EXPECT_GE(ended, 10s);
  EXPECT_LE(ended, 11800ms);
  EXPECT_EQ(Show(service->Status("run-1")), Show(MemoryRuntimeStatus{"run-1", kNetwork, "stopped", ""}));
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "run-1")); }), "memory_runtime_scope_stopped");
  EXPECT_EQ(CodeOf([&] { service->TaskTransport(kNetwork); }), "task_transport_unavailable");
}

TEST_F(AppMemoryServiceTest, AnotherScopeReplacesTheRunForGood) {
  ASSERT_EQ(service->Configure(Config(*relay, "scope-a")).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "scope-a", "connected"));
  EXPECT_EQ(service->Configure(Config(*relay, "scope-b")).phase, "starting");
  EXPECT_EQ(Show(service->Status("scope-a")), Show(MemoryRuntimeStatus{"scope-a", "", "stopped", ""}));
  ASSERT_TRUE(waitPhase(*service, "scope-b", "connected"));
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "scope-a")); }), "memory_runtime_scope_stopped");
  EXPECT_EQ(service->Status("scope-b").phase, "connected");
}

TEST_F(AppMemoryServiceTest, StopEndsTheScopeForGood) {
  // A scope that never ran.
  EXPECT_EQ(Show(service->Stop("never")), Show(MemoryRuntimeStatus{"never", "", "stopped", ""}));
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "never")); }), "memory_runtime_scope_stopped");
  EXPECT_EQ(CodeOf([&] { service->Stop("bad scope"); }), "memory_runtime_scope_required");
  EXPECT_EQ(CodeOf([&] { service->Stop(""); }), "memory_runtime_scope_required");

  // The running one: its network comes back, and its connection ends.
  ASSERT_EQ(service->Configure(Config(*relay, "run-1")).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected"));
  EXPECT_EQ(Show(service->Stop("run-1")), Show(MemoryRuntimeStatus{"run-1", kNetwork, "stopped", ""}));
  EXPECT_EQ(Show(service->Status("run-1")), Show(MemoryRuntimeStatus{"run-1", kNetwork, "stopped", ""}));
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "run-1")); }), "memory_runtime_scope_stopped");
  EXPECT_EQ(CodeOf([&] { service->TaskTransport(kNetwork); }), "task_transport_unavailable");
  // Stopping it again answers the same.
  EXPECT_EQ(service->Stop("run-1").phase, "stopped");
}

TEST_F(AppMemoryServiceTest, AtMostOneHundredTwentyEightStoppedScopes) {
  ASSERT_EQ(service->Configure(Config(*relay, "current")).phase, "starting");
  for (int i = 0; i < 128; ++i) ASSERT_EQ(CodeOf([&] { service->Stop("gone-" + std::to_string(i)); }), "") << i;
  EXPECT_EQ(CodeOf([&] { service->Stop("current"); }), "memory_runtime_scope_limit");
  EXPECT_EQ(CodeOf([&] { service->Stop("fresh"); }), "memory_runtime_scope_limit");
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "fresh")); }), "memory_runtime_scope_limit");
  // A stopped scope may be stopped again, and the current one renewed.
  EXPECT_EQ(CodeOf([&] { service->Stop("gone-7"); }), "");
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "current", 60)); }), "");
  EXPECT_NE(service->Status("current").phase, "stopped");
  // A stopped scope is still refused as stopped, not as over the limit.
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "gone-7")); }), "memory_runtime_scope_stopped");
}

TEST_F(AppMemoryServiceTest, CloseEndsTheRunAndRefusesNewOnes) {
  ASSERT_EQ(service->Configure(Config(*relay, "run-1")).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected"));
  service->Close();
  EXPECT_EQ(Show(service->Status("run-1")), Show(MemoryRuntimeStatus{"run-1", kNetwork, "stopped", ""}));
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "run-1")); }), "memory_runtime_config_denied");
  EXPECT_EQ(CodeOf([&] { service->Configure(Config(*relay, "run-2")); }), "memory_runtime_config_denied");
  EXPECT_EQ(CodeOf([&] { service->TaskTransport(kNetwork); }), "task_transport_unavailable");
  EXPECT_EQ(CodeOf([&] { service->EnableTaskReceiver(reinterpret_cast<Engine*>(this)); }),
            "task_receiver_setup_denied");
  service->Close();  // harmless twice
}

TEST_F(AppMemoryServiceTest, ARelayThatGoesAwayIsReconnected) {
  ASSERT_EQ(service->Configure(Config(*relay, "run-1")).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected"));
  const uint16_t port = relay->port();
  relay.reset();
  ASSERT_TRUE(waitPhase(*service, "run-1", "reconnecting", 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service->Status("run-1").phase, "reconnecting");
  relay = std::make_unique<TestRelay>(port);
  relay->setToken(kToken, kDevice);
  // The session server tries again after at most a few seconds of backoff.
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected", 8s));
  EXPECT_TRUE(relay->waitListener(kDevice, 1s));
}

TEST_F(AppMemoryServiceTest, ARunThatFailsShowsFailedAndItsScopeCannotRestart) {
  auto s = make(std::make_shared<FailingNative>());
  ASSERT_EQ(s->Configure(Config(*relay, "run-1")).phase, "starting");
  ASSERT_TRUE(waitPhase(*s, "run-1", "failed"));
  // Renewing returns the ended run's status; it is not restarted.
  EXPECT_EQ(s->Configure(Config(*relay, "run-1")).phase, "failed");
  EXPECT_EQ(CodeOf([&] { s->TaskTransport(kNetwork); }), "task_transport_unavailable");
  // A run that ended still counts as made: no engine can be given now.
  EXPECT_EQ(CodeOf([&] { s->EnableTaskReceiver(reinterpret_cast<Engine*>(this)); }), "task_receiver_setup_denied");
  EXPECT_FALSE(s->taskReceiverEnabled());
  // Another scope runs.
  EXPECT_EQ(s->Configure(Config(*relay, "run-2")).phase, "starting");
}

TEST_F(AppMemoryServiceTest, EveryRunBorrowsTheEncoderAndGivesItBack) {
  auto lending = std::make_shared<LendingNative>();
  auto s = make(lending);
  ASSERT_EQ(s->Configure(Config(*relay, "run-1")).phase, "starting");
  EXPECT_EQ(lending->begun.load(), 1);
  EXPECT_EQ(lending->network, kNetwork);
  EXPECT_EQ(lending->released.load(), 0);
  // Renewal lends nothing more.
  s->Configure(Config(*relay, "run-1"));
  EXPECT_EQ(lending->begun.load(), 1);
  EXPECT_EQ(s->Stop("run-1").phase, "stopped");
  EXPECT_EQ(lending->released.load(), 1);

  // A refused lending is returned unchanged and starts nothing.
  lending->refuse = "embedding_session_already_active";
  EXPECT_EQ(CodeOf([&] { s->Configure(Config(*relay, "run-2")); }), "embedding_session_already_active");
  EXPECT_EQ(s->Status("run-2").phase, "stopped");
  lending->refuse.clear();
  EXPECT_EQ(s->Configure(Config(*relay, "run-2")).phase, "starting");
  s->Close();
  EXPECT_EQ(lending->begun.load(), 2);
  EXPECT_EQ(lending->released.load(), 2);
}

// The server's lending takes the Server mutex, and the broker asks the
// service for a task transport while it holds that mutex (the task runtime's
// bootstrap factory runs under it). A Configure waiting for the lending keeps
// the state lock free meanwhile, or the two would wait for each other.
TEST_F(AppMemoryServiceTest, ALendingWaitingForTheBrokerLeavesTheStateLockFree) {
  auto lending = std::make_shared<LendingNative>();
  std::mutex broker;
  lending->broker = &broker;
  auto s = make(lending);
  std::unique_lock held(broker);
  std::string configured = "unset";
  std::thread configure([&] { configured = CodeOf([&] { s->Configure(Config(*relay, "run-1")); }); });
  while (!lending->waiting) std::this_thread::sleep_for(1ms);

  const auto began = Clock::now();
  EXPECT_EQ(CodeOf([&] { s->TaskTransport(kNetwork); }), "task_transport_unavailable");
  EXPECT_EQ(s->Status("run-1").phase, "stopped");
  EXPECT_LT(Clock::now() - began, 2s);
  held.unlock();
  configure.join();
  EXPECT_EQ(configured, "");
  EXPECT_EQ(lending->begun.load(), 1);
  EXPECT_NE(s->Status("run-1").phase, "stopped");
  s->Close();
  EXPECT_EQ(lending->released.load(), 1);
}

TEST_F(AppMemoryServiceTest, TaskTransportNeedsTheCurrentLiveRunOfTheNetwork) {
  EXPECT_EQ(CodeOf([&] { service->TaskTransport(kNetwork); }), "task_transport_unavailable");
  ASSERT_EQ(service->Configure(Config(*relay, "run-1")).phase, "starting");
  EXPECT_EQ(CodeOf([&] { service->TaskTransport("net-2"); }), "task_transport_unavailable");
  EXPECT_EQ(CodeOf([&] { service->TaskTransport(""); }), "task_transport_unavailable");
  // Once a run exists, no engine can be given any more.
  EXPECT_EQ(CodeOf([&] { service->EnableTaskReceiver(reinterpret_cast<Engine*>(this)); }),
            "task_receiver_setup_denied");
  EXPECT_FALSE(service->taskReceiverEnabled());
}

// A pair handed out by the service stays bound to the run that was current:
// once another scope replaces that run, it refuses before dialling.
TEST_F(AppMemoryServiceTest, ATransportPairServesOnlyTheRunItWasMadeFor) {
  ASSERT_EQ(service->Configure(Config(*relay, "run-1")).phase, "starting");
  ASSERT_TRUE(waitPhase(*service, "run-1", "connected"));
  TaskTransportLink link = service->TaskTransport(kNetwork);
  ASSERT_TRUE(link.connector);
  ASSERT_TRUE(link.exchange);
  // The own device is never a peer.
  EXPECT_EQ(CodeOf([&] { link.connector->Connect(CallContext{}, kDevice); }), "task_transport_scope_unavailable");

  ASSERT_EQ(service->Configure(Config(*relay, "run-2")).phase, "starting");
  EXPECT_EQ(CodeOf([&] { link.connector->Connect(CallContext{}, "device-b"); }), "task_transport_scope_unavailable");
  // The new run's pair is its own.
  ASSERT_TRUE(waitPhase(*service, "run-2", "connected"));
  EXPECT_NO_THROW(service->TaskTransport(kNetwork));
  service->Stop("run-2");
  EXPECT_EQ(CodeOf([&] { link.connector->Connect(CallContext{}, "device-b"); }), "task_transport_scope_unavailable");
}

TEST_F(AppMemoryServiceTest, EnableTaskReceiverOnlyBeforeAnyRun) {
  EXPECT_EQ(CodeOf([&] { service->EnableTaskReceiver(nullptr); }), "task_receiver_setup_denied");
  EXPECT_FALSE(service->taskReceiverEnabled());
  EXPECT_EQ(CodeOf([&] { service->EnableTaskReceiver(reinterpret_cast<Engine*>(this)); }), "");
  EXPECT_TRUE(service->taskReceiverEnabled());
}

TEST_F(AppMemoryServiceTest, CloseLeavesNoThreadOrDescriptor) {
  // Warm up what the process keeps once (the resolver, the allocator), and
  // count with no relay, whose sockets live as long as it does.
  {
    auto s = make(native);
    s->Configure(Config(*relay, "warm"));
    ASSERT_TRUE(waitPhase(*s, "warm", "connected"));
    s->Close();
  }
  relay.reset();
  const size_t threads = testing::threadCount();
  const size_t fds = testing::openDescriptors();
  {
    TestRelay local;
    local.setToken(kToken, kDevice);
    auto s = make(native);
    s->Configure(Config(local, "run-1"));
    ASSERT_TRUE(waitPhase(*s, "run-1", "connected"));
    s->Configure(Config(local, "run-2"));
    ASSERT_TRUE(waitPhase(*s, "run-2", "connected"));
    EXPECT_GT(testing::threadCount(), threads);
    EXPECT_GT(testing::openDescriptors(), fds);
    s->Close();
  }
  EXPECT_EQ(testing::threadCount(), threads);
  EXPECT_EQ(testing::openDescriptors(), fds);
}

}  // namespace
}  // namespace security
