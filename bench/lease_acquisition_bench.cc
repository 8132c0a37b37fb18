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

// The rig with its three targets, one outbox per target for the baseline's
// writes, and the preparation requests recorded once, the pattern of the
// bare ones.
struct Sides {
  bench::BenchDir dir;
  std::unique_ptr<testing::LeaseRig> rig;
  std::vector<TaskResourceRequirement> reqs;
  std::map<std::string, std::unique_ptr<Outbox>> scratch;
  std::vector<Bare> pattern;
  ResourceExchange over;
  int attempt = 0;

  Sides() {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    rig = std::make_unique<testing::LeaseRig>(3);
    reqs = rig->requirements({"device-1", "device-2", "device-3"});
    for (auto& [id, t] : rig->targets) {
      scratch[id] = OpenOutbox(rig->boxes.file("bare-" + id), rig->outboxKey, rig->binding(id));
    }
    over = rig->sessionExchange();
    PrepareResourcePlan({}, &rig->store(), rig->log.readers, rig->root, "alpha", "chat-1", rig->task, "pattern",
                        "prov", rig->runtime, reqs, rig->actorKey().view(),
                        [&](const CallContext& ctx, const std::string& target, const Request& r,
                            std::string_view payload) {
                          pattern.push_back(Bare{target, r, std::string(payload)});
                          return over(ctx, target, r, payload);
                        },
                        rig->clockFn());
  }

  // The next attempt's draft, after the clocks moved past the last lease.
  ResourcePlan nextDraft() {
    if (attempt > 0) rig->advance(kAcquisitionLease + 1);
    return rig->prepare(reqs, "alpha", "attempt-" + std::to_string(++attempt));
  }
  // Three fresh bare requests.
  std::vector<Bare> freshBare() {
    std::vector<Bare> bare = pattern;
    for (Bare& b : bare) {
      Command c = testing::commandIn(b.request);
      c.id = "prepare-" + Hash(RandomBytes(16));
      c.issued = rig->actorClock.load();
      c.expires = c.issued + kPreparationValidity;
      b.request.command = Sign(c, rig->actorKey().view());
    }
    return bare;
  }
};

template <class Timer>
void leasesOverSessionsVersusBareExecutes(benchmark::State& state) {
  Sides sides;
  testing::LeaseRig& rig = *sides.rig;
  typename Timer::duration ours{}, raw{};
  for (auto _ : state) {
    // Untimed: the next attempt's draft and three fresh bare requests.
    const ResourcePlan draft = sides.nextDraft();
    const std::vector<Bare> bare = sides.freshBare();
    // The bare exchanges first: a target whose writer is leased to a task
    // refuses preparations of another.
    auto t0 = Timer::now();
    for (const Bare& b : bare) {
      sides.scratch.at(b.target)->Prepare(b.request, b.payload);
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

// The process's and the calling thread's CPU time spent in calls of one
// kind, added up.
struct Span {
  using Process = bench::ProcessCpuClock;
  using Thread = bench::ThreadCpuClock;
  std::chrono::nanoseconds process{}, thread{};
  template <class F>
  auto time(F&& f) {
    const auto p0 = Process::now();
    const auto t0 = Thread::now();
    auto result = f();
    thread += Thread::now() - t0;
    process += Process::now() - p0;
    return result;
  }
};

// The same iteration taken apart by the process's CPU time and the calling
// thread's: the bare side's outbox writes and its exchanges, and the
// acquisition's deliveries (each an outbox run: the departure written, the
// acquisition exchange, the receipt written) and the gate's observation
// exchanges, timed inside the delivery and exchange functions it is given.
// The process time of an exchange less the calling thread's is the target's
// share; what the acquisition spends outside both functions is its own work
// (the checks of the draft, the bindings and prepared entries written, the
// leases validated, the gate built and its observation commands signed).
void LeaseAcquisitionSteps(benchmark::State& state) {
  Sides sides;
  testing::LeaseRig& rig = *sides.rig;
  Span bareWrites, bareExchanges, acquisition, deliveries, observations;
  const LeaseDelivery deliver = rig.delivery();
  const LeaseDelivery timedDelivery = [&](const CallContext& ctx, const std::string& target, Outbox& box,
                                          const std::string& id) {
    deliveries.time([&] {
      deliver(ctx, target, box, id);
      return 0;
    });
  };
  const ResourceExchange timedExchange = [&](const CallContext& ctx, const std::string& target, const Request& r,
                                             std::string_view payload) {
    return observations.time([&] { return sides.over(ctx, target, r, payload); });
  };
  for (auto _ : state) {
    const ResourcePlan draft = sides.nextDraft();
    const std::vector<Bare> bare = sides.freshBare();
    for (const Bare& b : bare) {
      bareWrites.time([&] { return sides.scratch.at(b.target)->Prepare(b.request, b.payload); });
      benchmark::DoNotOptimize(bareExchanges.time([&] {
        return rig.session(b.target)->exchangeEvidence(Conn::kNoDeadline, "execute", b.request, b.payload);
      }));
    }
    benchmark::DoNotOptimize(acquisition.time([&] {
      return acquireResourceLeases({}, &rig.store(), rig.log.readers, rig.root, draft, rig.actorKey().view(),
                                   rig.leaseOutboxes(), timedDelivery, timedExchange, rig.clockFn(), false);
    }));
  }
  const double n = double(state.iterations());
  auto us = [n](std::chrono::nanoseconds t) { return std::chrono::duration<double, std::micro>(t).count() / n; };
  const double bareUs = us(bareWrites.process) + us(bareExchanges.process);
  state.counters["bare_us"] = bareUs;
  state.counters["bare_writes_us"] = us(bareWrites.process);
  state.counters["bare_exchanges_us"] = us(bareExchanges.process);
  state.counters["bare_exchanges_target_us"] = us(bareExchanges.process - bareExchanges.thread);
  state.counters["acquire_us"] = us(acquisition.process);
  state.counters["deliveries_us"] = us(deliveries.process);
  state.counters["deliveries_target_us"] = us(deliveries.process - deliveries.thread);
  state.counters["observations_us"] = us(observations.process);
  state.counters["observations_target_us"] = us(observations.process - observations.thread);
  state.counters["acquire_own_us"] = us(acquisition.process - deliveries.process - observations.process);
  state.counters["ratio"] = us(acquisition.process) / bareUs;
}
BENCHMARK(LeaseAcquisitionSteps)->Iterations(25)->Apply(bench::repeatedFastest);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
