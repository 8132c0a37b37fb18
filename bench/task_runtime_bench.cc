// One text generation through the task runtime controller, Start to the
// terminal status, with an instant stub provider on a target text engine
// over sessions on socket pairs: the selection's observation pass, the
// effect prepared in the effect outbox, the intent record, the gated run's
// observation passes, the generate command, the result record and the
// status read back from the memory log. The leases are held from a first
// run, untimed (its time is reported as first_ms).
//
// Baseline, measured alone in the same iteration: the exchanges that run
// made. Each observation pass is a gate check of every participant over the
// same sessions; the generate is one bare "execute" of a fresh generate
// command of the same task to the other target's text engine, which writes
// its attempt and terminal records as the run's target does.
//
// A target keeps at most 32 earlier effects of a task in a generation's
// history, so one run of the benchmark makes at most 25 of each. Ledgers,
// outboxes and the memory log fsync, so the files go under $ORV_BENCH_DIR
// (see bench_dir.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "bench/bench_dir.h"
#include "security/task/runtime_fixture.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

void StartToTerminalVersusItsExchanges(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  testing::RuntimeRig rig(2);
  const ResourcePlan draft = rig.runtimeDraft({"device-1", "device-2"});
  auto controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
  auto run = [&](const std::string& id) {
    controller->Start(id);
    for (;;) {
      TaskRuntimeStatus s = controller->Status(id);
      if (s.phase != "starting") {
        if (s.phase != "terminal" || s.code != "text_proposed") std::abort();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  };
  auto f0 = Clock::now();
  run("first");
  const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();

  // The baseline's gate over the same leases (the acquisition finds every
  // lease entry terminal and sends nothing but its check).
  std::unique_ptr<ResourceAdmission> gate = rig.acquire(draft);
  const std::string input = Canonical(draft.source);
  const size_t participants = draft.participants.size();

  Clock::duration ours{}, raw{};
  int n = 0;
  for (auto _ : state) {
    const std::string id = "effect-" + std::to_string(++n);
    const int observations = rig.exchanges;
    auto t0 = Clock::now();
    run(id);
    auto t1 = Clock::now();
    const int passes = (rig.exchanges - observations) / int(participants);
    auto [request, payload] = rig.effectOf(*gate, "device-2", "bare-" + id, "agent.text.generate", input);
    auto t2 = Clock::now();
    for (int p = 0; p < passes; ++p) benchmark::DoNotOptimize(gate->Check({}));
    Receipt r = rig.session("device-2")->exchangeEvidence(Conn::kNoDeadline, "execute", request, payload).receipt;
    auto t3 = Clock::now();
    if (r.outcome.code != "text_proposed") std::abort();
    ours += t1 - t0;
    raw += t3 - t2;
  }
  bench::reportSideBySide(state, "start_us", ours, "exchanges_us", raw);
  state.counters["first_ms"] = firstMs;
  gate->Close();
  controller->Close();
}
BENCHMARK(StartToTerminalVersusItsExchanges)->Iterations(25)->Apply(bench::repeatedFastest);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
