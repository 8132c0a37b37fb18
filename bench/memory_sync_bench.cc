// Event sync of 10,000 events from A to B through the stand-in relay
// (passes of pages fetched over a pinned session, each page applied by B's
// broker with its cursor moved) against B applying the same 10,000 events to its
// own log with Apply. Both start from the same B: the local side runs on a
// copy of B's private directory taken before the pass. Files go under the
// system's temporary directory (TMPDIR): point it at a disk, not a tmpfs.
// "cpu_per_wall" is the process's CPU time over the replication's wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "bench/bench_dir.h"
#include "security/broker/delivery_fixture.h"
#include "security/broker/event_sync.h"
#include "security/broker/native_memory.h"
#include "securetransport/bridge/bridge_fixture.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEvents = 10000;

struct World {
  testing::SharePair p{0};
  std::unique_ptr<testing::Node> copyOfB;
  std::unique_ptr<Server> localB;
  std::vector<Signed> events;

  World() {
    // Appended to a named string: GCC 12 at -O3 warns falsely (-Wrestrict)
    // on a literal plus a temporary.
    for (int i = 0; i < kEvents; ++i) {
      std::string text = "e";
      text += std::to_string(i);
      p.appendOnA(text);
    }
    testing::shareFromA(p, "writer");
    p.consentOnB(true);
    if (testing::deliverToB(p).phase != kDeliveryDelivered) throw std::runtime_error("no delivery");
    {
      std::lock_guard lock(p.sa->mu);
      events = p.sa->openMemory("net-a").store->Events();
    }
    copyOfB = std::make_unique<testing::Node>(testing::Node::CopyOf{p.b});
    localB = p.open(*copyOfB);
  }
  size_t eventsOn(Server& s) {
    std::lock_guard lock(s.mu);
    return s.openMemory("net-a").store->Events().size();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ReplicateThroughRelay(benchmark::State& state) {
  World& w = world();
  bridge::TestRelay relay;
  relay.setToken("token-dev-a", "dev-a");
  relay.setToken("token-dev-b", "dev-b");
  bridge::Client a{bridge::testing::MakeConnector(relay, "dev-a"), serverSessionOpener(*w.p.sa, "net-a")};
  bridge::Client b{bridge::testing::MakeConnector(relay, "dev-b"), serverSessionOpener(*w.p.sb, "net-a")};
  const NativeSessionHandlers served = brokerSessionHandlers(*w.p.sa);
  bridge::InboundHandlers handlers;
  handlers.memoryEvents = served.memoryEvents;
  handlers.network = "net-a";
  handlers.memoryConsent = served.memoryConsent;
  handlers.engine = served.engine;
  handlers.acceptMemory = served.acceptMemory;
  std::stop_source stop;
  bridge::Context serving;
  serving.stop = stop.get_token();
  std::thread server([&] {
    try {
      a.ServeNative(serving, handlers);
    } catch (...) {
    }
  });
  relay.waitListener("dev-a", std::chrono::seconds(10));
  ServerNativeMemory onB(*w.p.sb);
  int passes = 0;
  const auto wall0 = Clock::now();
  const auto cpu0 = bench::ProcessCpuClock::now();
  for (auto _ : state) {
    // A pass ends after 45 s; the next one continues from B's cursor, as
    // the sync loop's next sweep would.
    while (w.eventsOn(*w.p.sb) < w.events.size() && passes < 20) {
      ++passes;
      try {
        b.SyncMemoryEvents(bridge::Context::WithTimeout(std::chrono::seconds(120)), "net-a", "dev-a", &onB);
      } catch (...) {
      }
    }
  }
  // The whole process's CPU (both installations, the relay) over the wall
  // clock of the passes: what is left is time spent waiting.
  const double cpu = std::chrono::duration<double>(bench::ProcessCpuClock::now() - cpu0).count();
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  state.counters["cpu_s"] = cpu;
  state.counters["cpu_per_wall"] = cpu / wall;
  state.counters["passes"] = passes;
  stop.request_stop();
  server.join();
  if (w.eventsOn(*w.p.sb) != w.events.size()) state.SkipWithError("B did not take every event");
  state.counters["events"] = double(w.eventsOn(*w.p.sb));
}

void BM_ApplyLocally(benchmark::State& state) {
  World& w = world();
  std::shared_ptr<MemoryStore> store;
  {
    std::lock_guard lock(w.localB->mu);
    store = w.localB->openMemory("net-a").store;
  }
  for (auto _ : state) {
    for (const Signed& e : w.events) store->Apply(e);
  }
  if (w.eventsOn(*w.localB) != w.events.size()) state.SkipWithError("B did not take every event");
  state.counters["events"] = double(w.eventsOn(*w.localB));
}

// Each side once: a second pass would find nothing left to take.
BENCHMARK(BM_ApplyLocally)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicateThroughRelay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
