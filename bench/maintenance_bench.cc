// One index maintenance step on a 20,000-event log: planning the next
// document and committing its embedding, beside the encoder call that the
// step makes (the stand-in encoder's warm session, as the maintenance worker
// uses it), measured in the same iteration. The difference is what the plan and the commit add to a step.
// Then the maintenance worker's whole step on such a log against the encoder
// call alone, and how long a foreground recall waits for a running step.
// The log lies under $ORV_BENCH_DIR (or the current directory); every commit
// is flushed.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/bench_dir.h"
#include "bench/memory_log.h"
#include "security/broker/maintenance_fixture.h"
#include "security/memory/reader_fixture.h"
#include "security/semantic/embedding_maintenance.h"
#include "security/semantic/encoder.h"
#include "security/semantic/encoder_fixture.h"
#include "security/semantic/session.h"

namespace security::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kConversations = 100;
constexpr size_t kEventsEach = 200;  // one task and 199 messages

// The raw cost of the commit's durability on this disk: one append of an
// embedding-sized line to a file beside the log, flushed. Reported beside
// the differences, which include one such flush per step.
class RawFlush {
 public:
  explicit RawFlush(const std::string& dir) : log_(dir + "/raw-flush"), line_(2048, 'x') { line_.back() = '\n'; }
  Clock::duration once() {
    auto t0 = Clock::now();
    log_.durable(line_);
    return Clock::now() - t0;
  }

 private:
  bench::RawLog log_;
  std::string line_;
};

// The CPU time of the whole process (every thread of the node, none of the
// encoder's child), which the other builders on a shared machine do not
// stretch the way they stretch wall time.
Clock::duration processCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

double perIterationUs(Clock::duration d, const benchmark::State& state) {
  return std::chrono::duration<double, std::micro>(d).count() / double(state.iterations());
}

// The 20,000 events: each conversation one task and 199 messages.
void writeConversations(LogWriter& w) {
  for (size_t c = 0; c < kConversations; ++c) {
    std::string conversation = label("chat-", c);
    w.write(conversation, label("task-", c), testing::transcriptPayload(testing::created("t1", "the goal")));
    for (size_t m = 1; m < kEventsEach; ++m) {
      std::string id = label("m", m);
      std::string text = "message " + id + " of " + conversation + " about the build and its tests";
      w.write(conversation, conversation + "-" + id,
              testing::transcriptPayload(testing::message("t1", id, "user", text)));
    }
  }
}

void PlanAndCommitAgainstEncoder(benchmark::State& state) {
  BenchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  testing::RuntimeTree tree = testing::makeRuntimeTree();
  Authors authors;
  const std::string logDir = dir.path() + "/events";
  {
    LogWriter w(logDir, authors);
    writeConversations(w);
  }
  std::unique_ptr<MemoryStore> store = OpenMemoryStore(logDir, authors.binding, authors.pins, authors.key);
  std::shared_ptr<LocalEmbeddingSession> session = OpenLocalEmbeddingSession(tree.config);
  std::shared_ptr<LocalEmbeddingEncoder> encoder = session->Encoder();
  encoder->encode("passage", {"the worker's start is not measured"});
  const std::string root = Encode(authors.signer.publicKey());
  const std::string& model = tree.config.modelHash;
  const int64_t dimensions = tree.config.dimensions;

  // One step first: the first walk of the log is not measured.
  EmbeddingRefresh first;
  EmbeddingWork warmUp = PlanEmbeddingMaintenance(*store, "chat-7", model, "", root, dimensions, {}, first);
  CommitEmbeddingMaintenance(*store, "alpha", root, warmUp, encoder->encode("passage", warmUp.Texts()),
                             &authors.signer);
  std::string cursor = warmUp.Cursor();
  RawFlush flush(dir.path());
  Clock::duration steps{}, encoding{}, flushing{}, cpu{};
  for (auto _ : state) {
    EmbeddingRefresh refresh;
    auto t0 = Clock::now();
    auto c0 = processCpu();
    EmbeddingWork work =
        PlanEmbeddingMaintenance(*store, "chat-7", model, cursor, root, dimensions, {}, refresh);
    auto c1 = processCpu();
    auto t1 = Clock::now();
    LocalEmbeddingBatch reply = encoder->encode("passage", work.Texts());
    auto t2 = Clock::now();
    auto c2 = processCpu();
    CommitEmbeddingMaintenance(*store, "alpha", root, work, reply, &authors.signer);
    auto c3 = processCpu();
    auto t3 = Clock::now();
    cursor = work.Cursor();
    steps += (t1 - t0) + (t3 - t2);
    encoding += t2 - t1;
    cpu += (c1 - c0) + (c3 - c2);
    flushing += flush.once();
  }
  double iterations = double(state.iterations());
  double stepUs = std::chrono::duration<double, std::micro>(steps).count() / iterations;
  double encodeUs = std::chrono::duration<double, std::micro>(encoding).count() / iterations;
  state.counters["step_us"] = stepUs + encodeUs;
  state.counters["encoder_us"] = encodeUs;
  state.counters["difference_us"] = stepUs;
  state.counters["raw_flush_us"] = perIterationUs(flushing, state);
  state.counters["difference_less_flush_us"] = stepUs - perIterationUs(flushing, state);
  state.counters["difference_cpu_us"] = perIterationUs(cpu, state);
  session->Close();
  std::filesystem::remove_all(tree.base);
}
BENCHMARK(PlanAndCommitAgainstEncoder)->Iterations(50)->Unit(benchmark::kMillisecond);

// A node serving "net-1" as its semantic memory network with a warm profile
// over the stand-in encoder and a 20,000-event log of 100 conversations,
// written before the node opens; maintenance runs on the manual ticker.
struct MaintainedLog {
  BenchDir dir;
  Authors authors;
  std::unique_ptr<testing::MaintainedNode> node;

  MaintainedLog() {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    node = std::make_unique<testing::MaintainedNode>(true, true, [this](testing::Node& n) {
      std::unique_ptr<Server> s = Server::Offline(n.dir, n.policy(), n.credentials());
      std::lock_guard<std::mutex> lock(s->mu);
      memoryConfig c = s->loadMemoryConfig("net-1");
      authors.key = Decode(c.contentKey, 32);
      authors.binding = MemoryBinding{c.network, c.agent};
      c.pins["alpha"] = authors.pins.at("alpha");
      s->saveMemoryConfig(c);
      LogWriter w(s->memoryDirectory("net-1") + "/" + kMemoryEventsDir, authors);
      writeConversations(w);
    });
  }
  std::string code() { return node->worker().code; }
};

// One maintenance step through the worker's ticker, beside one encoder call
// of the warm session alone, in the same iteration: the difference is the
// step's own work (locks, profile and configuration checks, catalog, plan,
// commit and its flush).
void MaintenanceStepOwnWork(benchmark::State& state) {
  MaintainedLog log;
  testing::MaintainedNode& n = *log.node;
  std::shared_ptr<LocalEmbeddingEncoder> encoder = n.server->semanticSession->Encoder();
  // The first step starts the worker process and walks the log first.
  n.ticks->step();
  if (log.code() != "embedding_batch_committed") state.SkipWithError(log.code().c_str());
  RawFlush flush(log.dir.path());
  Clock::duration steps{}, encoding{}, flushing{}, stepCpu{}, encodingCpu{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c0 = processCpu();
    n.ticks->step();
    auto c1 = processCpu();
    auto t1 = Clock::now();
    encoder->encode("passage", {"message m42 of chat-7 about the build and its tests"});
    auto t2 = Clock::now();
    auto c2 = processCpu();
    if (log.code() != "embedding_batch_committed") state.SkipWithError(log.code().c_str());
    steps += t1 - t0;
    encoding += t2 - t1;
    stepCpu += c1 - c0;
    encodingCpu += c2 - c1;
    flushing += flush.once();
  }
  double iterations = double(state.iterations());
  double stepUs = std::chrono::duration<double, std::micro>(steps).count() / iterations;
  double encodeUs = std::chrono::duration<double, std::micro>(encoding).count() / iterations;
  state.counters["step_us"] = stepUs;
  state.counters["encoder_us"] = encodeUs;
  state.counters["own_work_us"] = stepUs - encodeUs;
  state.counters["raw_flush_us"] = perIterationUs(flushing, state);
  state.counters["own_work_less_flush_us"] = stepUs - encodeUs - perIterationUs(flushing, state);
  state.counters["own_work_cpu_us"] = perIterationUs(stepCpu, state) - perIterationUs(encodingCpu, state);
}
BENCHMARK(MaintenanceStepOwnWork)->Iterations(40)->Unit(benchmark::kMillisecond);

// A foreground memory.recall issued at a spread of moments while a step
// runs, beside the same recall with no step: how much longer the recall
// takes is how long it waited for the step to yield.
void RecallWaitsForARunningStep(benchmark::State& state) {
  MaintainedLog log;
  testing::MaintainedNode& n = *log.node;
  n.ticks->step();
  Wire w = n.request("memory.recall");
  w.recall = MemoryRecallQuery{1, {"chat-3"}, "build tests", 4, 6000};
  auto recallOnce = [&] {
    auto t0 = Clock::now();
    n.ask(w);
    return Clock::now() - t0;
  };
  Clock::duration baseline{};
  const int kBaseline = 20;
  for (int i = 0; i < kBaseline; ++i) baseline += recallOnce();
  baseline /= kBaseline;
  // The moments: spread over a step's length.
  auto s0 = Clock::now();
  n.quiet();
  n.ticks->step();
  const auto stepLength = Clock::now() - s0;
  Clock::duration worst{}, total{};
  int64_t i = 0;
  for (auto _ : state) {
    n.quiet();
    uint64_t done = n.ticks->finished();
    n.ticks->tick();
    std::this_thread::sleep_for(stepLength * (i % 10) / 10);
    Clock::duration waited = recallOnce() - baseline;
    n.ticks->awaitSteps(done + 1);
    worst = std::max(worst, waited);
    total += waited;
    ++i;
  }
  state.counters["recall_baseline_us"] = std::chrono::duration<double, std::micro>(baseline).count();
  state.counters["step_us"] = std::chrono::duration<double, std::micro>(stepLength).count();
  state.counters["wait_mean_us"] = std::chrono::duration<double, std::micro>(total).count() / double(i);
  state.counters["wait_max_us"] = std::chrono::duration<double, std::micro>(worst).count();
}
BENCHMARK(RecallWaitsForARunningStep)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace security::bench

BENCHMARK_MAIN();
