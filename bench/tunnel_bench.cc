// One "execute" exchange over an open pinned session on loopback TCP (seal,
// frame, TLS, the server's engine with its fsyncs, the signed receipt back
// and its verification) next to the engine's Execute alone on the same disk
// in the same run; the same without flushes in the process's CPU time (the
// client's and the server's threads); and the time of one pinned handshake
// (both sides, fresh certificates, over a new loopback connection). Files go
// under $ORV_BENCH_DIR (see bench_dir.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "security/engine.h"
#include "security/request_fixture.h"
#include "securetransport/session.h"
#include "securetransport/socket_conn.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

struct Devices {
  testing::Keys keys;  // device: the server; subject: the client device
  LocalPolicy policy;
  Devices() : policy(testing::samplePolicy(keys)) { policy.networks["net-1"].grants["grant-1"].subject = "device-2"; }

  bench::UnsyncedOps unsynced;
  std::unique_ptr<Engine> engine(const std::string& dir, bool flush) {
    JournalOptions options;
    if (!flush) options.files = &unsynced;
    return Engine::newEngine(
        dir, RandomBytes(32), std::make_shared<Ed25519Signer>(keys.device.view()), [this] { return policy; },
        [] { return testing::kNow; },
        {{"files.write", [](const Command&, std::string_view) { return Outcome{"completed", "ok", {}}; }}}, false,
        options);
  }
  Request request(int i) const {
    char id[24];
    std::snprintf(id, sizeof id, "c%d", i);
    Grant g = testing::sampleGrant(keys);
    g.subject = "device-2";
    Command c = testing::sampleCommand("p", id);
    c.subject = "device-2";
    return testing::signRequest(keys, g, c);
  }
  ChannelBinding server() const {
    return {"net-1", "device-1", "device-2", "", testing::Keys::publicOf(keys.device),
            testing::Keys::publicOf(keys.subject)};
  }
  ChannelBinding client() const {
    return {"net-1", "device-2", "device-1", "", testing::Keys::publicOf(keys.subject),
            testing::Keys::publicOf(keys.device)};
  }
};

// With `flush`, both ledgers flush as in service; without it neither does,
// which shows the CPU cost that the disk hides. Timer is the wall clock or
// the process's CPU time (client and server threads together).
template <class Timer = Clock>
void executeOverSessionVersusEngine(benchmark::State& state, bool flush) {
  bench::BenchDir dir;
  Devices d;
  auto direct = d.engine(dir.path() + "/direct", flush);
  auto remote = d.engine(dir.path() + "/remote", flush);

  LoopbackListener listener;
  auto serverEnd = std::async(std::launch::async, [&] {
    auto s = OpenPinnedSession(listener.accept(), d.server(), d.keys.device.view(), true);
    NativeSessionHandlers h;
    h.engine = remote.get();
    try {
      for (;;) s->ServeNativeRequest(Conn::kNoDeadline, h);
    } catch (...) {
    }
  });
  auto client = OpenPinnedSession(DialLoopback(listener.port()), d.client(), d.keys.subject.view(), false);

  const int n = int(state.max_iterations) + 1;
  std::vector<Request> requests;
  for (int i = 0; i < n; ++i) requests.push_back(d.request(i));
  direct->Execute(requests[0], "p");
  client->exchangeEvidence(Conn::kNoDeadline, "execute", requests[0], "p");

  typename Timer::duration sessionTime{}, engineTime{};
  int i = 1;
  for (auto _ : state) {
    auto t0 = Timer::now();
    benchmark::DoNotOptimize(client->exchangeEvidence(Conn::kNoDeadline, "execute", requests[i], "p"));
    auto t1 = Timer::now();
    benchmark::DoNotOptimize(direct->Execute(requests[i], "p"));
    auto t2 = Timer::now();
    ++i;
    sessionTime += t1 - t0;
    engineTime += t2 - t1;
  }
  client->Close();
  serverEnd.get();
  double count = double(state.iterations());
  double sessionUs = std::chrono::duration<double, std::micro>(sessionTime).count() / count;
  double engineUs = std::chrono::duration<double, std::micro>(engineTime).count() / count;
  state.counters["session_us"] = sessionUs;
  state.counters["engine_us"] = engineUs;
  state.counters["ratio"] = sessionUs / engineUs;
}
void ExecuteOverSessionVersusEngine(benchmark::State& state) { executeOverSessionVersusEngine(state, true); }
BENCHMARK(ExecuteOverSessionVersusEngine)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The CPU alone: the process's CPU time of each side, without flushes.
void ExecuteOverSessionVersusEngineCpu(benchmark::State& state) {
  executeOverSessionVersusEngine<bench::ProcessCpuClock>(state, false);
}
BENCHMARK(ExecuteOverSessionVersusEngineCpu)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void PinnedHandshake(benchmark::State& state) {
  Devices d;
  LoopbackListener listener;
  const int n = int(state.max_iterations);
  auto serverEnd = std::async(std::launch::async, [&] {
    for (int i = 0; i < n; ++i) {
      auto s = OpenPinnedSession(listener.accept(), d.server(), d.keys.device.view(), true);
    }
  });
  for (auto _ : state) {
    auto s = OpenPinnedSession(DialLoopback(listener.port()), d.client(), d.keys.subject.view(), false);
    benchmark::DoNotOptimize(s->Binding().keyID);
  }
  serverEnd.get();
}
BENCHMARK(PinnedHandshake)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
