// The task text engine's costs, each next to its baseline in the same run:
// - "agent.text.generate" with an instant provider (binding checks, two
//   reads of the task's text source, continuations, history, the stop
//   registration) against Execute of a trivial handler on a plain engine in
//   the same directory; both flush their ledger lines;
// - a stop of a running generation of the local provider process: from the
//   call of "agent.text.stop" to the provider child's SIGTERM handler,
//   whose monotonic clock reading the child writes down.
// Files go under $TMPDIR (the fixtures' temporary directories): point it at
// a real disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "security/runtime/local_provider.h"
#include "security/task/text_engine_fixture.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TextEngineRig;

// "prefix-i", built without string concatenation (GCC 12 warns falsely on
// it at -O3).
std::string name(const char* prefix, int i) {
  char out[48];
  std::snprintf(out, sizeof out, "%s-%d", prefix, i);
  return out;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// 30 generations (the history stays within its 32 rows) against 30 trivial
// commands.
void GenerateVersusTrivial(benchmark::State& state) {
  constexpr int kRounds = 30;
  for (auto _ : state) {
    TextEngineRig rig;
    rig.answer = [](const CancelContext*, const TaskTextContext&) { return std::string("instant"); };
    auto text = NewTaskTextEngine(rig.setup(rig.provider()));
    if (!rig.acquireCode(*text).empty()) state.SkipWithError("acquire");

    testing::Keys keys;
    LocalPolicy policy = testing::samplePolicy(keys);
    auto plain = Engine::NewEngine(
        rig.ledgerDir.path() + "/plain", RandomBytes(32), keys.device.view(), [&] { return policy; },
        [] { return testing::kNow; },
        {{"files.write", [](const Command&, std::string_view) { return Outcome{"completed", "ok", {}}; }}});
    Grant g = testing::sampleGrant(keys);

    Clock::duration generate{}, trivial{};
    for (int i = 0; i < kRounds; ++i) {
      TextEngineRig::Effect x = rig.generate(name("gen", i));
      Request r = testing::signRequest(keys, g, testing::sampleCommand("p", name("c", i)));
      auto start = Clock::now();
      Signed s = text->Execute(x.request, x.payload);
      generate += Clock::now() - start;
      start = Clock::now();
      plain->Execute(r, "p");
      trivial += Clock::now() - start;
      if (TextEngineRig::receiptOf(s).outcome.code != "text_proposed") state.SkipWithError("no proposal");
    }
    state.counters["generate_ms"] = millis(generate) / kRounds;
    state.counters["trivial_ms"] = millis(trivial) / kRounds;
    state.counters["overhead_ms"] = millis(generate - trivial) / kRounds;
  }
}
BENCHMARK(GenerateVersusTrivial)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// A provider script for the system's python3: readiness from a file, and a
// generation that waits until SIGTERM, then writes the clock and its stop
// acknowledgement.
const char* kScript = R"(import json, os, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
cfg = json.load(open(os.path.join(here, "cfg.json")))
if "--readiness" in sys.argv:
    sys.stdin.read()
    sys.stdout.write(cfg["readiness"])
    sys.exit(0)
ctx = json.loads(sys.stdin.read())
def term(sig, frame):
    stamp = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    with open(cfg["stamp"], "w") as f:
        f.write(str(stamp))
    ack = {"version": 1, "stopped": True, "input_hash": ctx["input_hash"], "fence_hash": ctx["fence_hash"],
           "effect_id": ctx["effect_id"], "context_hash": ctx["context_hash"]}
    sys.stdout.write(json.dumps(ack, separators=(",", ":")))
    sys.stdout.flush()
    os._exit(0)
signal.signal(signal.SIGTERM, term)
open(cfg["ready"], "w").close()
time.sleep(60)
)";

std::string quoted(const std::string& s) {
  std::string out;
  json::Writer(out).string(s);
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void StopToSigterm(benchmark::State& state) {
  TextEngineRig rig;
  rig.useProvider("codex");
  const std::string dir = rig.ledgerDir.path() + "/provider";
  std::filesystem::create_directories(dir + "/workspace");
  const std::string script = dir + "/provider.py", ready = dir + "/ready", stamp = dir + "/stamp";
  std::ofstream(script) << kScript;

  LocalResourceProcess config;
  config.executable = std::filesystem::canonical("/usr/bin/python3").string();
  config.args = List<std::string>(std::vector<std::string>{"-I", script, "--readiness"});
  config.directory = dir + "/workspace";
  config.pins = Map<std::string>{{config.executable, Hash(fileText(config.executable))},
                                 {script, Hash(fileText(script))}};
  config.provider = "codex";
  config.runtimeHash = rig.runtime;
  config.profileHash = Hash("profile");
  const std::string version = Hash("workspace-1");
  ReadinessReply reply;
  reply.version = 1;
  reply.provider = "codex";
  reply.runtimeHash = rig.runtime;
  reply.profileHash = config.profileHash;
  reply.versions = Map<std::string>{{"workspace", version}};
  reply.localAuth = "logged_in";
  std::string cfg = "{\"readiness\":" + quoted(Canonical(reply)) + ",\"ready\":" + quoted(ready) +
                    ",\"stamp\":" + quoted(stamp) + "}";
  std::ofstream(dir + "/cfg.json") << cfg;

  auto engine = NewTaskTextEngine(rig.setup(NewLocalProcessTaskRuntime(config, version).provider));
  if (!rig.acquireCode(*engine).empty()) state.SkipWithError("acquire");
  int n = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    std::filesystem::remove(ready);
    std::filesystem::remove(stamp);
    TextEngineRig::Effect g = rig.generate(name("gen", n));
    std::string code;
    std::thread generation([&] { code = TextEngineRig::receiptOf(engine->Execute(g.request, g.payload)).outcome.code; });
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TextEngineRig::Effect s = rig.stop(g, name("stop", n++));
    auto start = Clock::now();
    engine->Execute(s.request, s.payload);
    generation.join();
    if (code != "task_text_stopped") state.SkipWithError(code.c_str());
    int64_t at = std::stoll(fileText(stamp));
    samples.push_back(double(at - std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) / 1e6);
    state.SetIterationTime(samples.back() / 1000);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["stop_to_sigterm_ms_median"] = samples[samples.size() / 2];
  state.counters["stop_to_sigterm_ms_max"] = samples.back();
}
BENCHMARK(StopToSigterm)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
