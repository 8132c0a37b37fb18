// Two installations, each served by the built node program, run their app
// memory runtimes through one stand-in relay: the owner's installation
// shares its memory as a writer replica and the other, which consented,
// receives it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "security/broker/invite.h"
#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/json.h"
#include "securetransport/bridge/test_relay.h"
#include "securetransport/cmd/orvande/program_fixture.h"

namespace security::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::at;

std::string text(const std::string& line, std::initializer_list<std::string_view> path) {
  json::Value v = json::ParseStrict(line);
  const json::Value* x = at(v, path);
  if (x == nullptr) return "<absent>";
  if (x->kind == json::Value::Kind::Bool) return x->boolean ? "true" : "false";
  return x->text;
}

Wire op(const std::string& name, const std::string& network = "", const std::string& peer = "",
        const std::string& value = "") {
  Wire w;
  w.op = name;
  w.network = network;
  w.peer = peer;
  w.value = value;
  return w;
}

// A provisioned installation served by the node program with loopback
// runtimes allowed and `origin` pinned.
struct Served {
  Provisioned p;
  Child child;
  Served(const std::string& device, const std::string& network, const std::string& origin) : p(device, network) {
    privateJSON(p.dir + "/" + kSessionOriginFile, SessionOrigin{origin});
    child = start({"-directory", p.dir, "-allow-loopback-runtime"});
    EXPECT_TRUE(waitForSocket(p.socket));
  }
  ~Served() {
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(waitFor(child.pid), 0);
    // The node logs nothing, and so never the token.
    EXPECT_EQ(drain(child.err), "");
    EXPECT_EQ(drain(child.out), "");
  }
  std::string ask(const Wire& w) const { return node::ask(p.socket, Canonical(w)); }
  std::string configure(const MemoryRuntimeConfig& c) const {
    Wire w = op("memory.runtime.configure");
    w.runtime = c;
    return ask(w);
  }
  std::string phase(const std::string& scope) const {
    Wire w = op("memory.runtime.status");
    w.key = scope;
    return text(ask(w), {"runtime", "phase"});
  }
  // Polls the scope's status until `field` reads `want` or `d` has passed.
  bool waitStatus(const std::string& scope, const char* field, const std::string& want, Clock::duration d) const {
    const auto end = Clock::now() + d;
    Wire w = op("memory.runtime.status");
    w.key = scope;
    while (Clock::now() < end) {
      if (text(ask(w), {"runtime", field}) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  LocalPolicy policy() const { return Strict<LocalPolicy>(testing::readFile(p.dir + "/policy.json")); }
};

PairPacket pairOf(const std::string& line, std::initializer_list<std::string_view> path) {
  json::Value v = json::ParseStrict(line);
  const json::Value* x = at(v, path);
  if (x == nullptr) return {};
  return PairPacket{at(*x, {"body"})->text, at(*x, {"mac"})->text};
}

// B joins A's network through their sockets.
void pair(const Served& a, const Served& b, const std::string& network) {
  const std::string invited = a.ask(op("peer.invite", network));
  ASSERT_EQ(text(invited, {"allowed"}), "true") << invited;
  const Invitation inv = decodePairLink(text(invited, {"link"}));
  Wire begin = op("peer.join.begin");
  begin.invitation = inv;
  const std::string begun = b.ask(begin);
  ASSERT_EQ(text(begun, {"allowed"}), "true") << begun;
  Wire enroll = op("peer.enroll");
  enroll.pair = pairOf(begun, {"request"});
  const std::string enrolled = a.ask(enroll);
  ASSERT_EQ(text(enrolled, {"allowed"}), "true") << enrolled;
  Wire adopt = op("peer.join.adopt");
  adopt.pair = pairOf(enrolled, {"pair"});
  ASSERT_EQ(b.ask(adopt), R"({"adopted":true,"allowed":true})");
  Wire finish = op("peer.join.finish");
  finish.key = inv.id;
  ASSERT_EQ(text(b.ask(finish), {"allowed"}), "true");
}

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
