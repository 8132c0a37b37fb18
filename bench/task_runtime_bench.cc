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
// Floor, also in the same iteration: those exchanges plus the durable
// writes the run must make, done raw: each line the run appended to the
// effect outbox (prepared, in flight, terminal) written again with its own
// fsync, and each of the two continuation batches of the memory log (the
// intent's lines, then the result's) written with one write and one fsync,
// all into files in the same directories; with them an Ed25519 signature
// per memory event, each verified once, as the node checks every signature
// it makes before the signed bytes leave its hands (the memory store's
// sealing does), and one signature for the command; and an AES-256-GCM seal
// of each line's bytes, since the outbox keeps its lines sealed under its
// key and the memory log its events' content under the log's. The
// command's check is not repeated there: the bare generate's session
// verifies the signature of its own fresh command, as the run verifies its
// command once. The exchanges measured alone already hold what the
// observations and the generate sign and verify. The exchanges and the
// durable writes are interleaved in the run's order. floor_ratio is that
// floor against the exchanges, ratio_to_floor the run against the floor:
// how far the run is from what its durable record requires on this
// machine.
//
// A target keeps at most 32 earlier effects of a task in a generation's
// history, so one run of the benchmark makes at most 25 of each. Ledgers,
// outboxes and the memory log fsync, so the files go under $ORV_BENCH_DIR
// (see bench_dir.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "security/crypto.h"
#include "security/protected.h"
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
      // A client polls as an app would; every 100 microseconds keeps the
      // poll from taking the run's cores and adds at most that to the time.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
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

  // What the run appends: the effect outbox's lines, and the memory log's,
  // split where the run sends its generate (the intent's batch is written
  // by then, the result's after). Inside the run only the log's size is
  // taken; the bytes are read after it.
  const std::string outboxLog = rig.boxes.file("effect-device-1") + "/" + kOutboxLog;
  const std::string memoryLog = rig.log.tmp.file("effects") + "/" + kMemoryLog;
  size_t intentEnd = 0;
  rig.beforeOutboxExchange = [&](const std::string&, const std::string& op, const OutboxEntry&) {
    if (op == "execute") intentEnd = std::filesystem::file_size(memoryLog);
  };
  bench::RawLog rawOutbox(rig.boxes.file("effect-device-1") + "/floor.log");
  bench::RawLog rawMemory(rig.log.tmp.file("effects") + "/floor.log");
  Ed25519Signer signer(rig.actorKey().view());
  const std::string actorPublic(rig.actorKey().view().substr(32));
  auto signChecked = [&](const std::string& message) {
    if (!ed25519VerifyUncached(actorPublic, message, signer.sign(message))) std::abort();
  };
  const AEAD cipher(RandomBytes(AEAD::kKeyBytes));
  auto sealed = [&](const std::string& line) {
    benchmark::DoNotOptimize(cipher.seal(RandomBytes(AEAD::kNonceBytes), line, "floor"));
  };

  Clock::duration ours{}, raw{}, floor{};
  int n = 0;
  for (auto _ : state) {
    const std::string id = "effect-" + std::to_string(++n);
    const int observations = rig.exchanges;
    const size_t outboxBefore = std::filesystem::file_size(outboxLog);
    const size_t memoryBefore = std::filesystem::file_size(memoryLog);
    intentEnd = 0;
    auto t0 = Clock::now();
    run(id);
    auto t1 = Clock::now();
    const std::vector<std::string> outboxLines = bench::linesOf(testing::readFile(outboxLog).substr(outboxBefore));
    const std::string memory = testing::readFile(memoryLog);
    if (outboxLines.size() != 3 || intentEnd <= memoryBefore || intentEnd >= memory.size()) std::abort();
    const std::vector<std::string> batches = {memory.substr(memoryBefore, intentEnd - memoryBefore),
                                              memory.substr(intentEnd)};
    const std::string command = Canonical(rig.effect.at("device-1")->Entry(id).request.command);
    const int passes = (rig.exchanges - observations) / int(participants);
    // Named references into the pair, not a structured binding: clang
    // before 16 lets no lambda capture a binding.
    const std::pair<Request, std::string> effect =
        rig.effectOf(*gate, "device-2", "bare-" + id, "agent.text.generate", input);
    const Request& request = effect.first;
    const std::string& payload = effect.second;
    // The exchanges and the durable part interleaved in the run's order
    // (the selection's pass, prepared, a pass, the intent's batch, a pass,
    // in flight, the generate, terminal, the result's batch), so that each
    // flush follows as much other work as the run's does: a flush right
    // after another one finds less to commit.
    if (passes != 3) std::abort();
    Clock::duration exchanged{}, durable{};
    auto timed = [](Clock::duration& into, auto&& f) {
      auto a = Clock::now();
      f();
      into += Clock::now() - a;
    };
    auto pass = [&] { timed(exchanged, [&] { benchmark::DoNotOptimize(gate->Check({})); }); };
    auto outboxLine = [&](const std::string& line) {
      timed(durable, [&] {
        sealed(line);
        rawOutbox.durable(line);
      });
    };
    auto memoryBatch = [&](const std::string& batch) {
      timed(durable, [&] {
        for (const std::string& line : bench::linesOf(batch)) {
          signChecked(line);
          sealed(line);
        }
        rawMemory.durable(batch);
      });
    };
    pass();
    timed(durable, [&] { benchmark::DoNotOptimize(signer.sign(command)); });
    outboxLine(outboxLines[0]);
    pass();
    memoryBatch(batches[0]);
    pass();
    outboxLine(outboxLines[1]);
    Receipt r;
    timed(exchanged, [&] {
      r = rig.session("device-2")->exchangeEvidence(Conn::kNoDeadline, "execute", request, payload).receipt;
    });
    if (r.outcome.code != "text_proposed") std::abort();
    outboxLine(outboxLines[2]);
    memoryBatch(batches[1]);
    ours += t1 - t0;
    raw += exchanged;
    floor += exchanged + durable;
  }
  bench::reportSideBySide(state, "start_us", ours, "exchanges_us", raw);
  const double floorUs = std::chrono::duration<double, std::micro>(floor).count() / double(state.iterations());
  const double rawUs = state.counters["exchanges_us"];
  state.counters["floor_us"] = floorUs;
  state.counters["floor_ratio"] = floorUs / rawUs;
  state.counters["ratio_to_floor"] = state.counters["start_us"] / floorUs;
  state.counters["first_ms"] = firstMs;
  gate->Close();
  controller->Close();
}
BENCHMARK(StartToTerminalVersusItsExchanges)->Iterations(25)->Apply(bench::repeatedFastest);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
