// Continuation views: Continuations of one task in a log of 20,000 events
// holding 500 admitted native tasks over 50 conversations, each task with
// one text generation recorded as an intent and a completed result.
//
// ContinuationViewCold: each iteration adds one message (untimed), which
// makes the cached states stale, then reads the view: a replay of every
// continuation record, whose own proofs (signatures, lease and effect
// bindings) and decoded form are remembered from earlier replays, and whose
// reads of the log (text source, goal, invocation input) run again. The first replay of the
// store, which checks every signature, is reported once as first_ms.
//
// ContinuationViewCached: the same read with the states current. Baseline:
// a map lookup and copy of one view.
//
// The conversation views come from a reader that folded each conversation
// once at setup, as in the task-run benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/bench_dir.h"
#include "security/task/continuation_fixture.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kEvents = 20000;
constexpr size_t kTasks = 500;
constexpr size_t kConversations = 50;

struct ContinuationBench {
  testing::ContinuationLog l;
  std::map<std::string, TaskConversation> folded;
  std::vector<std::string> tasks;
  double firstMs = 0;
  size_t added = 0;

  ContinuationBench() {
    l.piece = 2000;
    for (size_t t = 0; t < kTasks; ++t) {
      std::string conversation = "chat-" + std::to_string(t % kConversations);
      std::string input = "task number " + std::to_string(t);
      std::string task = l.log.admit("alpha", conversation, "bench-" + std::to_string(t), input);
      std::string checkpoint;
      {
        std::lock_guard<std::mutex> g(l.store().mutex());
        checkpoint = memoryDigest(*l.store().eventPacketLocked("alpha", admissionEventID(task, "commit")));
      }
      l.task = task;
      l.input = input;
      l.checkpoint = checkpoint;
      testing::ContinuationParts p = l.parts("effect-" + std::to_string(t));
      p.fence.conversation = conversation;
      p.text.conversation = conversation;
      p.outcome = testing::makeOutcome("completed", "text_proposed", l.proposal(p, "proposed text"));
      l.publish(l.intent(p), "alpha", conversation);
      l.publish(l.result(p), "alpha", conversation);
      tasks.push_back(task);
    }
    while (l.eventCount() < kEvents) {
      MemoryPayload m;
      m.kind = "message";
      m.role = "user";
      m.text = "filler";
      l.log.append("beta", "chat-0", "fill-" + std::to_string(added++), m);
    }
    {
      std::lock_guard<std::mutex> g(l.store().mutex());
      for (size_t c = 0; c < kConversations; ++c) {
        std::string conversation = "chat-" + std::to_string(c);
        folded[conversation] = testing::foldConversation(l.store(), conversation);
      }
    }
    l.log.readers.conversation = [this](MemoryStore&, const std::string& conversation, const std::string&,
                                        const MemoryHeads&, const std::set<std::string>&,
                                        const std::string&) { return folded.at(conversation); };
    auto t0 = Clock::now();
    if (view().size() != 1) std::abort();
    firstMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  std::vector<ContinuationView> view() {
    return Continuations(l.store(), l.log.readers, "chat-7", tasks[257], l.root, {});
  }
  void addMessage() {
    MemoryPayload m;
    m.kind = "message";
    m.role = "user";
    m.text = "more";
    l.log.append("beta", "chat-0", "more-" + std::to_string(added++), m);
  }
};

ContinuationBench& fixture() {
  static ContinuationBench b;
  return b;
}

void ContinuationViewCold(benchmark::State& state) {
  ContinuationBench& b = fixture();
  double viewMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.addMessage();
    state.ResumeTiming();
    auto t0 = Clock::now();
    std::vector<ContinuationView> v = b.view();
    viewMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(v);
  }
  state.counters["view_ms"] = viewMs / double(state.iterations());
  state.counters["first_ms"] = b.firstMs;
}
BENCHMARK(ContinuationViewCold)->Iterations(20)->Unit(benchmark::kMillisecond);

void ContinuationViewCached(benchmark::State& state) {
  ContinuationBench& b = fixture();
  std::map<std::string, ContinuationView> plain{{b.tasks[257], b.view().at(0)}};
  bench::timeCachedViewAgainstLookup(
      state, [&] { return b.view(); }, [&] { return plain.at(b.tasks[257]); });
}
BENCHMARK(ContinuationViewCached)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
