// Writer lease acquisition on three targets over sessions on socket pairs
// (acquireResourceLeases: the draft checked, three lease outboxes bound,
// prepared, sent and completed, three lease receipts validated, the gate
// built and checked with three observations), next to its raw baseline in
// the same iteration: three bare "execute" exchanges of preparation
// requests on the same sessions, each after one outbox write of its request. Each iteration acquires a
// new attempt, prepared untimed after the clocks moved past the last lease.
// Target ledgers, outboxes and the memory log fsync, so the files go under
// $ORV_BENCH_DIR (see bench_dir.h). The Cpu form times both sides by the
// process's CPU time (the target threads included), which leaves out the
// waits for the disk and for a core on a shared machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "security/task/lease_fixture.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

struct Bare {
  std::string target;
  Request request;
  std::string payload;
};

template <class Timer>
void leasesOverSessionsVersusBareExecutes(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  testing::LeaseRig rig(3);
  const auto reqs = rig.requirements({"device-1", "device-2", "device-3"});
  // One outbox per target for the baseline's writes.
  std::map<std::string, std::unique_ptr<Outbox>> scratch;
  for (auto& [id, t] : rig.targets) {
    scratch[id] = OpenOutbox(rig.boxes.file("bare-" + id), rig.outboxKey, rig.binding(id));
  }
  // Preparation requests recorded once, the pattern of the bare ones.
  std::vector<Bare> pattern;
  ResourceExchange over = rig.sessionExchange();
  PrepareResourcePlan({}, &rig.store(), rig.log.readers, rig.root, "alpha", "chat-1", rig.task, "pattern", "prov",
                      rig.runtime, reqs, rig.actorKey().view(),
                      [&](const CallContext& ctx, const std::string& target, const Request& r,
                          std::string_view payload) {
                        pattern.push_back(Bare{target, r, std::string(payload)});
                        return over(ctx, target, r, payload);
                      },
                      rig.clockFn());

  typename Timer::duration ours{}, raw{};
  int attempt = 0;
  for (auto _ : state) {
    // Untimed: the next attempt's draft and three fresh bare requests.
    if (attempt > 0) rig.advance(kAcquisitionLease + 1);
    const ResourcePlan draft = rig.prepare(reqs, "alpha", "attempt-" + std::to_string(++attempt));
    std::vector<Bare> bare = pattern;
    for (Bare& b : bare) {
      Command c = testing::commandIn(b.request);
      c.id = "prepare-" + Hash(RandomBytes(16));
      c.issued = rig.actorClock.load();
      c.expires = c.issued + kPreparationValidity;
      b.request.command = Sign(c, rig.actorKey().view());
    }
    // The bare exchanges first: a target whose writer is leased to a task
    // refuses preparations of another.
    auto t0 = Timer::now();
    for (const Bare& b : bare) {
      scratch.at(b.target)->Prepare(b.request, b.payload);
      benchmark::DoNotOptimize(
          rig.session(b.target)->exchangeEvidence(Conn::kNoDeadline, "execute", b.request, b.payload));
    }
    auto t1 = Timer::now();
    benchmark::DoNotOptimize(rig.acquire(draft));
    auto t2 = Timer::now();
    raw += t1 - t0;
    ours += t2 - t1;
  }
  bench::reportSideBySide(state, "acquire_us", ours, "bare_us", raw);
}
void LeasesOverSessionsVersusBareExecutes(benchmark::State& state) {
  leasesOverSessionsVersusBareExecutes<Clock>(state);
}
BENCHMARK(LeasesOverSessionsVersusBareExecutes)->Iterations(25)->Apply(bench::repeatedFastest);
void LeasesOverSessionsVersusBareExecutesCpu(benchmark::State& state) {
  leasesOverSessionsVersusBareExecutes<bench::ProcessCpuClock>(state);
}
BENCHMARK(LeasesOverSessionsVersusBareExecutesCpu)->Iterations(25)->Apply(bench::repeatedFastest);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
