// Task ledger benchmarks: the task-run view of one task (TaskRunStatus) in a
// log of 20,000 events holding 500 client tasks (half of them with an
// invocation snapshot) over 50 conversations.
//
// TaskRunViewCold: each iteration adds one message (untimed), which drops
// the task cache, then reads the view: a full replay of the task-run index
// with every snapshot and goal check. Baseline: a bare walk over the same
// index reading each kept run record.
//
// TaskRunViewCached: the same read with the cache current. Baseline: a map
// lookup and copy of one view.
//
// The conversation views come from a reader that folded each conversation
// once at setup (the store's conversation reader is its own subject), so
// the figures are the ledger's own work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/bench_dir.h"
#include "bench/memory_log.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/task/task_runs.h"

namespace security {
namespace {

using bench::Authors;
using bench::BenchDir;
using bench::label;
using bench::LogWriter;
using Clock = std::chrono::steady_clock;

constexpr size_t kEvents = 20000;
constexpr size_t kTasks = 500;
constexpr size_t kConversations = 50;

struct TaskLogBench {
  BenchDir dir;
  Authors a;
  std::unique_ptr<MemoryStore> store;
  std::map<std::string, TaskConversation> folded;
  TaskReaders readers;
  size_t added = 0;

  TaskLogBench() {
    std::string path = dir.path() + "/events";
    LogWriter log(path, a);
    size_t fillerPerTask = (kEvents - kTasks * 6) / kTasks;
    for (size_t t = 0; t < kTasks; ++t) {
      std::string task = label("task-", t);
      std::string conversation = label("chat-", t % kConversations);
      std::string goalText = label("goal text of task ", t);
      MemoryPayload chunk;
      chunk.kind = "conversation_event";
      ConversationEvent ce;
      ce.version = 1;
      ce.kind = "message.chunk";
      ce.taskID = task;
      ce.message = ConversationChunk{"goal-" + task, "user", 0, 1, goalText, Hash(goalText), ""};
      chunk.transcript = ce;
      auto [chunkHash, chunkSequence] = log.write(conversation, "goal-" + task, chunk);
      TaskMessage m{"goal-" + task, task, "alpha", "user", Hash(goalText), "", true,
                    {EventReference{"alpha", "goal-" + task, chunkSequence, chunkHash}}};
      folded[conversation].complete = true;
      folded[conversation].messages.push_back(m);
      int64_t version = t % 2 ? 2 : 1;
      std::string snapshot =
          R"({"threadId":"thread-)" + std::to_string(t) + R"(","input":[{"type":"text","text":"work"}],)"
          R"("cwd":"/w","approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"}})";
      std::string requestHash = version == 2 ? Hash(snapshot) : std::string(64, 'e');
      if (version == 2) {
        MemoryPayload f;
        f.kind = "task_invocation";
        f.invocation = InvocationFragment{1, task, requestHash, 0, 1, snapshot};
        log.write(conversation, "inv-" + task, f);
      }
      const char* phases[] = {"accepted", "attempting", "bound", "completed"};
      std::string runPrevious(64, '0');
      for (uint64_t s = 1; s <= 4; ++s) {
        MemoryPayload r;
        r.kind = "task_run";
        r.taskRun = TaskRun{version,  task,        "codex",         "thread-" + std::to_string(t), "goal-" + task,
                            requestHash, s, runPrevious, phases[s - 1], s >= 3 ? "turn-1" : "",
                            s == 4 ? std::string(64, 'f') : ""};
        runPrevious = log.write(conversation, label("run-", t * 4 + s), r).first;
      }
      for (size_t i = 0; i < fillerPerTask; ++i) {
        MemoryPayload p;
        p.kind = "message";
        p.role = "assistant";
        p.text = label("filler ", i);
        log.write(conversation, label("fill-", t * fillerPerTask + i), p);
      }
    }
    while (log.sequence() < kEvents) {
      MemoryPayload p;
      p.kind = "message";
      p.role = "user";
      p.text = "tail";
      log.write("chat-0", label("tail-", log.sequence()), p);
    }
    log.close();
    store = OpenMemoryStore(path, a.binding, a.pins, a.key);
    readers.conversation = [this](MemoryStore&, const std::string& conversation, const std::string&, const MemoryHeads&,
                                  const std::set<std::string>&, const std::string&) { return folded.at(conversation); };
  }

  void addMessage() {
    MemoryPayload p;
    p.kind = "message";
    p.role = "user";
    p.text = "more";
    std::lock_guard<std::mutex> g(store->mutex());
    store->appendLocked("alpha", "chat-1", label("more-", added++), p, &a.signer);
  }
};

TaskLogBench& fixture() {
  static TaskLogBench b;
  return b;
}

void TaskRunViewCold(benchmark::State& state) {
  TaskLogBench& b = fixture();
  double viewUs = 0, baseUs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.addMessage();
    state.ResumeTiming();
    auto t0 = Clock::now();
    TaskRunView v = TaskRunStatus(*b.store, b.readers, "chat-7", "task-257", {});
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(v);
    size_t runs = 0;
    {
      std::lock_guard<std::mutex> g(b.store->mutex());
      for (size_t pos : b.store->taskRunPositionsLocked()) {
        runs += b.store->taskEventLocked(pos).opened.payload.taskRun->sequence;
      }
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(runs);
    viewUs += std::chrono::duration<double, std::micro>(t1 - t0).count();
    baseUs += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  double n = double(state.iterations());
  state.counters["view_us"] = viewUs / n;
  state.counters["walk_us"] = baseUs / n;
  state.counters["ratio"] = viewUs / baseUs;
}
BENCHMARK(TaskRunViewCold)->Iterations(50)->Unit(benchmark::kMicrosecond);

void TaskRunViewCached(benchmark::State& state) {
  TaskLogBench& b = fixture();
  (void)TaskRunStatus(*b.store, b.readers, "chat-7", "task-257", {});
  std::map<std::string, TaskRunView> plain = [&] {
    std::lock_guard<std::mutex> g(b.store->mutex());
    return *b.store->taskCacheLocked();
  }();
  bench::timeCachedViewAgainstLookup(
      state, [&] { return TaskRunStatus(*b.store, b.readers, "chat-7", "task-257", {}); },
      [&] { return plain.at("task-257"); });
}
BENCHMARK(TaskRunViewCached)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
