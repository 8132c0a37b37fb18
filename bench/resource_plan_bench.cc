// A resource plan over three targets through pinned sessions on socket
// pairs (PrepareResourcePlan: the task's source read twice with its
// continuations, every grant opened, three signed "security.task.prepare"
// exchanges, three receipts verified, three acquisitions signed), next to
// its raw baseline in the same iteration: three bare "execute" exchanges of
// preparation requests, signed beforehand, on the same sessions. Every
// target engine records each preparation with an fsync, so the files go
// under $ORV_BENCH_DIR (see bench_dir.h); the run reports the ratio and the
// plan's wall time against its 2 s budget. The Cpu form times both sides
// by the process's CPU time (the target threads included), which leaves out
// the waits for the disk and for a core on a shared machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/bench_dir.h"
#include "security/task/resource_session_fixture.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

struct Sent {
  std::string target;
  Request request;
  std::string payload;
};

template <class Timer>
void planOverSessionsVersusBareExecutes(benchmark::State& state) {
  bench::BenchDir dir;
  // The rig's ledgers and memory log live in temporary directories.
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  testing::ResourceRig rig(3);
  testing::TargetLinks links(rig);
  const auto reqs = rig.requirements({"device-1", "device-2", "device-3"});

  // One plan whose requests serve as the pattern of the bare ones.
  std::vector<Sent> pattern;
  ResourceExchange exchange = links.exchange();
  ResourceExchange recording = [&](const CallContext& ctx, const std::string& target, const Request& r,
                                   std::string_view payload) {
    pattern.push_back(Sent{target, r, std::string(payload)});
    return exchange(ctx, target, r, payload);
  };
  auto prepare = [&](const ResourceExchange& x) {
    return PrepareResourcePlan({}, &rig.store(), rig.log.readers, rig.root, "alpha", "chat-1", rig.task,
                               "attempt-1", "prov", rig.runtime, reqs, rig.actorKey().view(), x, rig.clockFn());
  };
  prepare(recording);

  typename Timer::duration planTime{}, bareTime{}, slowest{};
  for (auto _ : state) {
    // Untimed: three fresh preparation requests like the plan's.
    std::vector<Sent> bare = pattern;
    for (Sent& s : bare) {
      Command c = testing::commandIn(s.request);
      c.id = "prepare-" + Hash(RandomBytes(16));
      s.request.command = Sign(c, rig.actorKey().view());
    }
    auto t0 = Timer::now();
    benchmark::DoNotOptimize(prepare(exchange));
    auto t1 = Timer::now();
    for (const Sent& s : bare) {
      benchmark::DoNotOptimize(
          links.session(s.target).exchangeEvidence(Conn::kNoDeadline, "execute", s.request, s.payload));
    }
    auto t2 = Timer::now();
    planTime += t1 - t0;
    bareTime += t2 - t1;
    slowest = std::max(slowest, t1 - t0);
  }
  bench::reportSideBySide(state, "plan_us", planTime, "bare_us", bareTime);
  if constexpr (std::is_same_v<Timer, Clock>) {
    state.counters["slowest_plan_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
  }
}
void PlanOverSessionsVersusBareExecutes(benchmark::State& state) {
  planOverSessionsVersusBareExecutes<Clock>(state);
}
BENCHMARK(PlanOverSessionsVersusBareExecutes)->Iterations(200)->Apply(bench::repeatedFastest);
void PlanOverSessionsVersusBareExecutesCpu(benchmark::State& state) {
  planOverSessionsVersusBareExecutes<bench::ProcessCpuClock>(state);
}
BENCHMARK(PlanOverSessionsVersusBareExecutesCpu)->Iterations(200)->Apply(bench::repeatedFastest);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
