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
//
// Beside them, in the same iterations and on the same clock, what an
// acquisition cannot leave out beyond the baseline, done raw: the gate's
// three "security.task.resources" observations of the leases just taken,
// as bare "execute" exchanges on the same sessions (each target records
// each one in its ledger), and the lease outboxes' extra durable records:
// per target, as many writes with a flush each, of the same sizes, as the
// acquisition's outbox log grows by beyond the baseline's one entry line
// (the departure and the receipt; the binding record shares the entry's
// flush, so its bytes go with the first of them). floor_ratio is
// (baseline + that extra) / baseline, the least the acquisition can cost
// against the baseline, and ratio_to_floor the acquisition against that
// floor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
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
  // Per target: the sizes of the raw writes that stand for the lease
  // outbox's durable records beyond the baseline's one (lines of those
  // sizes), and the file they go to.
  std::map<std::string, std::vector<std::string>> extraWrites;
  std::map<std::string, std::unique_ptr<bench::RawLog>> floorFiles;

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
    measureOutboxGrowth();
  }

  // The lines of an outbox log, each with its newline.
  static std::vector<std::string> logLines(const std::string& dir) {
    return bench::linesOf(testing::readFile(dir + "/outbox.log"));
  }

  // One untimed acquisition, whose lease outbox lines give the
  // sizes of the raw writes: every flushed append of the lease outbox but
  // the first (the binding and the entry), the binding's bytes added to the
  // first of them.
  void measureOutboxGrowth() {
    const ResourcePlan draft = nextDraft();
    std::map<std::string, size_t> before;
    for (auto& [id, t] : rig->targets) before[id] = logLines(rig->boxes.file("lease-" + id)).size();
    rig->acquire(draft)->Close();
    for (auto& [id, t] : rig->targets) {
      const std::vector<std::string> lines = logLines(rig->boxes.file("lease-" + id));
      // The binding, the entry, its departure and its receipt.
      if (lines.size() != before[id] + 4) throw std::runtime_error("unexpected lease outbox growth");
      const size_t n = lines.size();
      for (size_t size : {lines[n - 4].size() + lines[n - 2].size(), lines[n - 1].size()}) {
        extraWrites[id].push_back(std::string(size - 1, 'x') + "\n");
      }
      floorFiles[id] = std::make_unique<bench::RawLog>(dir.path() + "/floor-" + id);
    }
  }

  // The raw durable records: each extra write of each target, then its
  // flush.
  void writeExtraRecords() {
    for (auto& [id, lines] : extraWrites) {
      for (const std::string& line : lines) floorFiles.at(id)->durable(line);
    }
  }

  // The gate's observation of every lease of `gate`: a signed
  // "security.task.resources" request per participant, in target order.
  std::vector<Bare> observations(const ResourceAdmission& gate) {
    std::vector<Bare> out;
    MemoryStore& store = rig->store();
    const ResourcePlan& plan = gate.plan();
    for (const ResourceRequirement& p : plan.participants) {
      const ResourceLease lease = validateResourceLease(store, rig->root, plan.actor, store.pinOf(plan.actor), p);
      const std::string payload = Canonical(TaskResourceQuery{1, gate.hash(), taskFenceHash(p.fence)});
      const Command c = resourceObservationCommand(plan, p, lease, payload, rig->actorClock.load());
      out.push_back(Bare{p.target, Request{p.grant, Sign(c, rig->actorKey().view())}, payload});
    }
    return out;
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
  typename Timer::duration ours{}, raw{}, extra{};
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
    std::unique_ptr<ResourceAdmission> gate = rig.acquire(draft);
    auto t2 = Timer::now();
    // Untimed: the observation requests of the leases just taken.
    const std::vector<Bare> observe = sides.observations(*gate);
    auto t3 = Timer::now();
    bool observed = true;
    for (const Bare& b : observe) {
      const ReceiptEvidence answer =
          rig.session(b.target)->exchangeEvidence(Conn::kNoDeadline, "execute", b.request, b.payload);
      observed = observed && answer.receipt.outcome.code == "task_resources_observed";
    }
    sides.writeExtraRecords();
    auto t4 = Timer::now();
    if (!observed) state.SkipWithError("a raw observation was refused");
    gate->Close();
    raw += t1 - t0;
    ours += t2 - t1;
    extra += t4 - t3;
  }
  bench::reportSideBySide(state, "acquire_us", ours, "bare_us", raw);
  const double n = double(state.iterations());
  const double bareUs = std::chrono::duration<double, std::micro>(raw).count() / n;
  const double extraUs = std::chrono::duration<double, std::micro>(extra).count() / n;
  const double oursUs = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["required_extra_us"] = extraUs;
  state.counters["floor_ratio"] = (bareUs + extraUs) / bareUs;
  state.counters["ratio_to_floor"] = oursUs / (bareUs + extraUs);
}
void LeasesOverSessionsVersusBareExecutes(benchmark::State& state) {
  leasesOverSessionsVersusBareExecutes<Clock>(state);
}
BENCHMARK(LeasesOverSessionsVersusBareExecutes)->Iterations(25)->Apply(bench::repeatedFastest);
void LeasesOverSessionsVersusBareExecutesCpu(benchmark::State& state) {
  leasesOverSessionsVersusBareExecutes<bench::ProcessCpuClock>(state);
}
BENCHMARK(LeasesOverSessionsVersusBareExecutesCpu)->Iterations(25)->Apply(bench::repeatedFastest);

// The wall time, the process's and the calling thread's CPU time and the
// calling thread's Ed25519 verifications spent in calls of one kind, added
// up.
struct Span {
  using Process = bench::ProcessCpuClock;
  using Thread = bench::ThreadCpuClock;
  std::chrono::nanoseconds wall{}, process{}, thread{};
  uint64_t verifies = 0;
  template <class F>
  auto time(F&& f) {
    const uint64_t v0 = ed25519ThreadVerifications();
    const auto w0 = Clock::now();
    const auto p0 = Process::now();
    const auto t0 = Thread::now();
    auto result = f();
    thread += Thread::now() - t0;
    process += Process::now() - p0;
    wall += Clock::now() - w0;
    verifies += ed25519ThreadVerifications() - v0;
    return result;
  }
};

// The same iteration taken apart by the wall clock, the process's CPU time
// and the calling thread's: the bare side's outbox writes and its
// exchanges, and the acquisition's deliveries (each an outbox run: the
// departure written, the acquisition exchange, the receipt written) and the
// gate's observation exchanges, timed inside the delivery and exchange functions it is given.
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
  // The same by the wall clock, which adds the waits for the disk.
  state.counters["bare_wall_us"] = us(bareWrites.wall) + us(bareExchanges.wall);
  state.counters["acquire_wall_us"] = us(acquisition.wall);
  state.counters["deliveries_wall_us"] = us(deliveries.wall);
  state.counters["observations_wall_us"] = us(observations.wall);
  state.counters["acquire_own_wall_us"] = us(acquisition.wall - deliveries.wall - observations.wall);
  // The calling thread's Ed25519 verifications per iteration: the bare
  // side's, the acquisition's, and of those the deliveries' and the
  // observations'.
  state.counters["bare_verifies"] = double(bareWrites.verifies + bareExchanges.verifies) / n;
  state.counters["acquire_verifies"] = double(acquisition.verifies) / n;
  state.counters["deliveries_verifies"] = double(deliveries.verifies) / n;
  state.counters["observations_verifies"] = double(observations.verifies) / n;
}
BENCHMARK(LeaseAcquisitionSteps)->Iterations(25)->Apply(bench::repeatedFastest);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
