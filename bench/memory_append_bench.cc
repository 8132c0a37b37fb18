// The cost of one transcript record entering a conversation that already
// holds 0, 1,000, 10,000 or 100,000 events: a client append (sealed, checked
// against the author's fold, written and flushed) and the apply of a peer's
// record. Each case times the same records into an empty conversation in
// the same run, interleaved with its own, and reports both medians and
// `ratio` (median into the long conversation over median into the empty
// one). The conversation is one thread of messages, each following the one
// before. Files go under $ORV_BENCH_DIR (a real disk: every record is
// flushed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/memory_log.h"
#include "security/memory/transcript_builders.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRecords = 200;

// A store whose conversation "chat-1" holds `events` transcript records of
// "alpha": the task's opening and a thread of messages.
struct Conversation {
  bench::BenchDir dir;
  bench::Authors authors;
  std::unique_ptr<MemoryStore> store;
  std::string last;  // the thread's last message

  explicit Conversation(size_t events) {
    {
      bench::LogWriter log(dir.path(), authors);
      log.write("chat-1", "open", testing::transcriptPayload(testing::created("t1", "a long thread")));
      for (size_t i = 1; i < events; ++i) {
        std::string id = bench::label("m", i);
        log.write("chat-1", bench::label("e", i),
                  testing::transcriptPayload(testing::message("t1", id, i % 2 ? "user" : "assistant",
                                                              bench::label("said ", i), last)));
        last = std::move(id);
      }
    }
    MemoryStoreOptions options;
    options.maxEvents = 2 * kMaxMemoryEvents;
    store = OpenMemoryStore(dir.path(), authors.binding, authors.pins, authors.key, options);
  }

  // The next message of the thread, by alpha through the client path.
  void append(int n) {
    std::string id = bench::label("new-", n);
    store->Append("alpha", "chat-1", bench::label("a-", n),
                  testing::transcriptPayload(testing::message("t1", id, "user", bench::label("more ", n), last)),
                  &authors.signer);
    last = std::move(id);
  }
};

// beta's records for a conversation: a task and a thread of its own,
// sealed ahead so that only the apply is timed.
std::vector<Signed> peerRecords(const bench::Authors& authors, int count) {
  bench::Chain beta(authors, "beta", authors.betaSigner);
  std::vector<Signed> out;
  out.push_back(beta.next("chat-1", "b-open", testing::transcriptPayload(testing::created("t2", "beta's task"))));
  std::string last;
  for (int i = 0; i < count; ++i) {
    std::string id = bench::label("b-m", i);
    out.push_back(beta.next("chat-1", bench::label("b-", i),
                            testing::transcriptPayload(testing::message("t2", id, "user", "from beta", last))));
    last = std::move(id);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void report(benchmark::State& state, const std::vector<double>& empty, const std::vector<double>& full) {
  state.counters["per_record_us"] = median(full);
  state.counters["empty_per_record_us"] = median(empty);
  state.counters["ratio"] = median(full) / median(empty);
}

void BM_AppendInto(benchmark::State& state) {
  Conversation empty(1);
  Conversation full(size_t(state.range(0)) + 1);
  std::vector<double> e, f;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      e.push_back(timed([&] { empty.append(i); }));
      f.push_back(timed([&] { full.append(i); }));
    }
  }
  report(state, e, f);
}

void BM_ApplyInto(benchmark::State& state) {
  Conversation empty(1);
  Conversation full(size_t(state.range(0)) + 1);
  const std::vector<Signed> records = peerRecords(empty.authors, kRecords);
  // Each store has its own keys: beta's records are sealed for each.
  const std::vector<Signed> fullRecords = peerRecords(full.authors, kRecords);
  std::vector<double> e, f;
  for (auto _ : state) {
    for (size_t i = 0; i < records.size(); ++i) {
      e.push_back(timed([&] { empty.store->Apply(records[i]); }));
      f.push_back(timed([&] { full.store->Apply(fullRecords[i]); }));
    }
  }
  report(state, e, f);
}

BENCHMARK(BM_AppendInto)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyInto)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
