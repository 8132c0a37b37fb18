// One index maintenance step on a 20,000-event log: planning the next
// document and committing its embedding, beside the encoder call that the
// step makes (the stand-in encoder's warm session, as the maintenance worker
// uses it), measured in the same iteration. The difference is what the plan and the commit add to a step.
// The log lies under $ORV_BENCH_DIR (or the current directory); every commit
// is flushed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_dir.h"
#include "bench/memory_log.h"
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

void PlanAndCommitAgainstEncoder(benchmark::State& state) {
  BenchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  testing::RuntimeTree tree = testing::makeRuntimeTree();
  Authors authors;
  const std::string logDir = dir.path() + "/events";
  {
    LogWriter w(logDir, authors);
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
  Clock::duration steps{}, encoding{};
  for (auto _ : state) {
    EmbeddingRefresh refresh;
    auto t0 = Clock::now();
    EmbeddingWork work =
        PlanEmbeddingMaintenance(*store, "chat-7", model, cursor, root, dimensions, {}, refresh);
    auto t1 = Clock::now();
    LocalEmbeddingBatch reply = encoder->encode("passage", work.Texts());
    auto t2 = Clock::now();
    CommitEmbeddingMaintenance(*store, "alpha", root, work, reply, &authors.signer);
    auto t3 = Clock::now();
    cursor = work.Cursor();
    steps += (t1 - t0) + (t3 - t2);
    encoding += t2 - t1;
  }
  double iterations = double(state.iterations());
  double stepUs = std::chrono::duration<double, std::micro>(steps).count() / iterations;
  double encodeUs = std::chrono::duration<double, std::micro>(encoding).count() / iterations;
  state.counters["step_us"] = stepUs + encodeUs;
  state.counters["encoder_us"] = encodeUs;
  state.counters["difference_us"] = stepUs;
  session->Close();
  std::filesystem::remove_all(tree.base);
}
BENCHMARK(PlanAndCommitAgainstEncoder)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace security::bench

BENCHMARK_MAIN();
