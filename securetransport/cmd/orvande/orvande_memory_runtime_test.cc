// Two installations, each served by the built node program, run their app
// memory runtimes through one stand-in relay: the owner's installation
// shares its memory as a writer replica and the other, which consented,
// receives it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "securetransport/bridge/test_relay.h"
#include "securetransport/cmd/orvande/served_fixture.h"

namespace security::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OrvandeMemoryRuntime, TwoNodesShareMemoryThroughTheRelay) {
  bridge::TestRelay relay;
  const std::string origin = "http://127.0.0.1:" + std::to_string(relay.port()) + "/app/";
  Served a("desk-a", "net-a", origin);
  Served b("lap-b", "net-b", origin);
  pair(a, b, "net-a");
  relay.setToken("bridge-token-a", "desk-a");
  relay.setToken("bridge-token-b", "lap-b");

  // A owns net-a's memory and shares it with B as a writer; B consents.
  ASSERT_EQ(text(a.ask(op("memory.initialize", "net-a")), {"initialized"}), "true");
  const std::string agent = text(a.ask(op("memory.status", "net-a")), {"agent"});
  const std::string shared = a.ask(op("memory.share.set", "net-a", "lap-b", "writer"));
  ASSERT_EQ(text(shared, {"allowed"}), "true") << shared;
  const std::string consent = b.ask(op("memory.receive.prepare", "net-a", "desk-a", "writer"));
  ASSERT_EQ(text(consent, {"allowed"}), "true") << consent;
  ASSERT_EQ(text(b.ask(op("memory.status", "net-a")), {"initialized"}), "false");

  MemoryRuntimeConfig cb{60, "scope-b", "net-a", "lap-b", origin, "bridge-token-b"};
  MemoryRuntimeConfig ca{60, "scope-a", "net-a", "desk-a", origin, "bridge-token-a"};

  // The pinned origin and the device are checked before a run starts.
  MemoryRuntimeConfig wrongDevice = ca;
  wrongDevice.device = "lap-b";
  EXPECT_EQ(text(a.configure(wrongDevice), {"code"}), "memory_runtime_identity_denied");
  MemoryRuntimeConfig wrongOrigin = ca;
  wrongOrigin.origin = "http://127.0.0.1:1/app/";
  EXPECT_EQ(text(a.configure(wrongOrigin), {"code"}), "session_origin_not_pinned");
  MemoryRuntimeConfig shortLease = ca;
  shortLease.leaseSeconds = 9;
  EXPECT_EQ(text(a.configure(shortLease), {"code"}), "memory_runtime_lease_denied");

  // B listens first, so A's first delivery finds it.
  const auto startB = Clock::now();
  const std::string startedB = b.configure(cb);
  EXPECT_EQ(startedB, R"({"allowed":true,"runtime":{"scope":"scope-b","network":"net-a","phase":"starting",)"
                      R"("last_delivery":""}})");
  ASSERT_TRUE(b.waitStatus("scope-b", "phase", "connected", 5s));
  const auto connectedB = Clock::now() - startB;
  const auto startA = Clock::now();
  EXPECT_EQ(text(a.configure(ca), {"runtime", "phase"}), "starting");
  ASSERT_TRUE(a.waitStatus("scope-a", "phase", "connected", 5s));
  const auto connectedA = Clock::now() - startA;
  std::printf("configure to connected over the socket: %lld ms, %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(connectedB).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(connectedA).count()));
  EXPECT_LT(connectedB, 1s);
  EXPECT_LT(connectedA, 1s);

  // A's approved delivery reaches B, which installs the writer replica.
  ASSERT_TRUE(a.waitStatus("scope-a", "last_delivery", "delivered", 20s)) << a.phase("scope-a");
  const std::string received = b.ask(op("memory.status", "net-a"));
  EXPECT_EQ(text(received, {"initialized"}), "true") << received;
  EXPECT_EQ(text(received, {"agent"}), agent);
  EXPECT_EQ(text(received, {"read_only"}), "false");
  EXPECT_EQ(text(received, {"network"}), "net-a");

  // Renewal keeps the run; stop ends it and the scope for good.
  EXPECT_EQ(text(a.configure(ca), {"runtime", "phase"}), "connected");
  Wire stop = op("memory.runtime.stop");
  stop.key = "scope-a";
  EXPECT_EQ(a.ask(stop), R"({"allowed":true,"runtime":{"scope":"scope-a","network":"net-a","phase":"stopped",)"
                         R"("last_delivery":""}})");
  EXPECT_EQ(a.phase("scope-a"), "stopped");
  EXPECT_EQ(text(a.configure(ca), {"code"}), "memory_runtime_scope_stopped");
  // B's run goes on until its node stops.
  EXPECT_EQ(b.phase("scope-b"), "connected");
}

}  // namespace
}  // namespace security::node
