// A memory consent query over an open pinned session on loopback TCP (the
// query, the broker's consent answer with its policy, peer-key and consent
// reads, the checked reply) next to an "execute" exchange over the same
// session (seal, the server's engine with its flushed ledger records, the
// signed receipt back and its verification), alternating in the same run.
// The broker's files and the engine's ledger go under $ORV_BENCH_DIR (see
// bench_dir.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "security/broker/peer_public.h"
#include "security/broker/private_file.h"
#include "security/broker/receive_consent.h"
#include "security/broker/server.h"
#include "security/broker/server_fixture.h"
#include "security/engine.h"
#include "security/request_fixture.h"
#include "security/unix_time.h"
#include "security/peer/session.h"
#include "security/peer/socket_conn.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

// The receiving installation "device-1" of "net-1" with a pending consent
// for the sender "device-2", whose key a key table proves; and an engine
// under the receiver's device key whose policy lets the sender write.
struct Receiver {
  std::string dir;
  SecretBytes sender = GenerateEd25519Key();
  testing::Keys engineKeys;  // the engine's network owner
  std::unique_ptr<Server> server;
  SecretBytes deviceKey;
  std::string devicePublic;
  LocalPolicy enginePolicy;
  std::unique_ptr<Engine> engine;

  explicit Receiver(const std::string& base) : dir(base + "/node") {
    Provision(dir, "device-1", "net-1");
    LocalPolicy p = Strict<LocalPolicy>(readWholeFile(dir + "/" + kPolicyFile));
    LocalGrant g;
    g.enabled = true;
    g.revision = 1;
    g.subject = "device-2";
    g.actions = List<std::string>{"memory.sync"};
    g.resources = List<std::string>{"memory"};
    g.notBefore = 1;
    g.expires = kMaxSafeInteger;
    p.networks["net-1"].grants["peer-device-2"] = g;
    writePrivateBytes(dir + "/" + kPolicyFile, Canonical(p));

    auto peers = std::make_shared<testing::KeyTable>();
    peers->keys[{"net-1", "device-2"}] = publicOf(sender);
    Services services;
    services.peer = peers;
    server = Server::OpenWithLocalRoles(dir, "", "", std::move(services));
    deviceKey = server->credentials.deviceKey();
    devicePublic = p.deviceKey;

    MemoryConsent c;
    c.network = "net-1";
    c.source = "device-2";
    c.sourceKey = publicOf(sender);
    c.target = "device-1";
    c.targetKey = p.deviceKey;
    c.ownerKey = p.networks.at("net-1").ownerKey;
    c.requestID = std::string(32, 'a');
    c.allowWrite = true;
    c.expires = unixNow() + 3600;
    privateJSON(server->createMemoryDirectory("net-1") + "/" + kReceiveConsentFile, c);

    enginePolicy = testing::samplePolicy(engineKeys);
    enginePolicy.deviceKey = devicePublic;
    LocalGrant& eg = enginePolicy.networks.at("net-1").grants.at("grant-1");
    eg.subject = "device-2";
    engine = Engine::NewEngine(
        base + "/engine", RandomBytes(32), deviceKey.view(), [this] { return enginePolicy; },
        [] { return testing::kNow; },
        {{"files.write", [](const Command&, std::string_view) { return Outcome{"completed", "ok", {}}; }}});
  }

  static std::string publicOf(const SecretBytes& k) { return Encode(k.view().substr(32)); }

  ChannelBinding serverBinding() const {
    return {"net-1", "device-1", "device-2", "", devicePublic, publicOf(sender)};
  }
  ChannelBinding clientBinding() const {
    return {"net-1", "device-2", "device-1", "", publicOf(sender), devicePublic};
  }
  Request request(int i) const {
    char id[24];
    std::snprintf(id, sizeof id, "c%d", i);
    Grant g = testing::sampleGrant(engineKeys);
    g.subject = "device-2";
    g.subjectKey = publicOf(sender);
    Command c = testing::sampleCommand("p", id);
    c.subject = "device-2";
    return Request{Sign(g, engineKeys.owner.view()), Sign(c, sender.view())};
  }
};

void ConsentQueryVersusExecute(benchmark::State& state) {
  bench::BenchDir dir;
  Receiver r(dir.path());
  LoopbackListener listener;
  auto serverEnd = std::async(std::launch::async, [&] {
    auto s = OpenPinnedSession(listener.accept(), r.serverBinding(), r.deviceKey.view(), true);
    NativeSessionHandlers h;
    h.engine = r.engine.get();
    h.memoryConsent = [&](const ChannelBinding& b) { return MemoryConsentFor(*r.server, b); };
    try {
      for (;;) s->ServeNativeRequest(Conn::kNoDeadline, h);
    } catch (...) {
    }
  });
  auto client = OpenPinnedSession(DialLoopback(listener.port()), r.clientBinding(), r.sender.view(), false);

  const int n = int(state.max_iterations) + 1;
  std::vector<Request> requests;
  for (int i = 0; i < n; ++i) requests.push_back(r.request(i));
  if (!client->QueryMemoryConsent(Conn::kNoDeadline).available) state.SkipWithError("no consent");
  client->exchangeEvidence(Conn::kNoDeadline, "execute", requests[0], "p");

  Clock::duration consentTime{}, executeTime{};
  int i = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(client->QueryMemoryConsent(Conn::kNoDeadline));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(client->exchangeEvidence(Conn::kNoDeadline, "execute", requests[i], "p"));
    auto t2 = Clock::now();
    ++i;
    consentTime += t1 - t0;
    executeTime += t2 - t1;
  }
  client->Close();
  serverEnd.get();
  bench::reportSideBySide(state, "consent_us", consentTime, "execute_us", executeTime);
}
BENCHMARK(ConsentQueryVersusExecute)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
