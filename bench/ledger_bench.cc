// Action ledger benchmarks.
//
// AppendVersusRawFsync: each iteration appends one attempt record to a ledger
// (seal, chain, one write, one fsync) and, in the same directory, writes a
// line of the same size to a plain append-only file with one write and one
// fsync. The counters give both times per record and their ratio, measured
// side by side so that both see the same disk.
//
// Replay100k: opening (locking, decrypting, checking and replaying) a ledger
// of 100,000 records.
//
// The files go to a fresh directory under $ORV_BENCH_DIR, or under the
// current directory when it is not set; a tmpfs directory makes fsync free
// and the comparison meaningless.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/journal.h"
#include "bench/bench_dir.h"

namespace security {
namespace {

using bench::BenchDir;

// Write calls that go to the file and flushes that do nothing, to build a
// large ledger quickly.
class UnsyncedOps : public FileOps {
 public:
  ssize_t write(int fd, const void* data, size_t n) override { return ::write(fd, data, n); }
  int sync(int) override { return 0; }
};

LocalPolicy benchPolicy(const SecretBytes& deviceKey) {
  LocalPolicy p;
  p.version = 1;
  p.device = "device-1";
  p.deviceKey = Encode(deviceKey.view().substr(32));
  p.revision = 1;
  return p;
}

record attempt(uint64_t n) {
  record r;
  r.kind = "attempt";
  r.id = "net-1:agent:cmd-" + std::to_string(n);
  r.digest = Hash("request " + std::to_string(n));
  return r;
}

// A terminal receipt of realistic size: a completed outcome with a small
// payload, signed by the device key.
Signed sampleReceipt(const SecretBytes& deviceKey) {
  Receipt r;
  r.version = 1;
  r.kind = "receipt";
  r.network = "net-1";
  r.device = "device-1";
  r.subject = "agent";
  r.id = "cmd-0";
  r.requestHash = Hash("request 0");
  r.policyRevision = 1;
  r.outcome.state = "completed";
  r.outcome.code = "done";
  r.outcome.payload = Bytes(std::string(200, 'p'));
  return Sign(r, deviceKey.view());
}

void AppendVersusRawFsync(benchmark::State& state) {
  BenchDir dir;
  std::string key = RandomBytes(32);
  SecretBytes deviceKey = GenerateEd25519Key();
  LocalPolicy p = benchPolicy(deviceKey);
  auto journal = openJournal(dir.path() + "/ledger", key);
  journal->policy(p, Hash(Canonical(p)));

  // The raw file sits in the same directory as the ledger's log.
  std::string rawPath = dir.path() + "/ledger/raw.log";
  int raw = ::open(rawPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A line of the size the ledger writes for these records.
  LineChain sizer(key, [](uint64_t, const std::string&) { return std::string(); });
  std::string line = sizer.seal(Canonical(attempt(1000000)));

  using Clock = std::chrono::steady_clock;
  Clock::duration appendTime{}, rawTime{};
  uint64_t n = 0;
  for (auto _ : state) {
    if (journal->sequence() + 1 >= kMaxJournalRecords) {
      state.PauseTiming();
      journal.reset();
      std::filesystem::remove_all(dir.path() + "/ledger/actions.log");
      journal = openJournal(dir.path() + "/ledger", key);
      journal->policy(p, Hash(Canonical(p)));
      state.ResumeTiming();
    }
    auto t0 = Clock::now();
    journal->append(attempt(n++));
    auto t1 = Clock::now();
    if (::write(raw, line.data(), line.size()) != ssize_t(line.size()) || ::fsync(raw) != 0) {
      state.SkipWithError("raw write failed");
      break;
    }
    auto t2 = Clock::now();
    appendTime += t1 - t0;
    rawTime += t2 - t1;
  }
  ::close(raw);
  double iterations = double(state.iterations());
  double appendUs = std::chrono::duration<double, std::micro>(appendTime).count() / iterations;
  double rawUs = std::chrono::duration<double, std::micro>(rawTime).count() / iterations;
  state.counters["append_us"] = appendUs;
  state.counters["raw_fsync_us"] = rawUs;
  state.counters["ratio"] = appendUs / rawUs;
  state.counters["line_bytes"] = double(line.size());
}
BENCHMARK(AppendVersusRawFsync)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void Replay100k(benchmark::State& state) {
  BenchDir dir;
  std::string key = RandomBytes(32);
  std::string ledger = dir.path() + "/ledger";
  SecretBytes deviceKey = GenerateEd25519Key();
  {
    UnsyncedOps ops;
    JournalOptions options;
    options.files = &ops;
    auto j = openJournal(ledger, key, options);
    LocalPolicy p = benchPolicy(deviceKey);
    j->policy(p, Hash(Canonical(p)));
    Signed receipt = sampleReceipt(deviceKey);
    // Attempts, each followed by its terminal record, up to the cap.
    for (uint64_t i = 0; j->sequence() < kMaxJournalRecords; ++i) {
      record a = attempt(i);
      j->append(a);
      if (j->sequence() == kMaxJournalRecords) break;
      record t = a;
      t.kind = "terminal";
      t.receipt = receipt;
      j->append(t);
    }
  }
  for (auto _ : state) {
    auto j = openJournal(ledger, key);
    if (j->sequence() != kMaxJournalRecords) state.SkipWithError("short replay");
    benchmark::DoNotOptimize(j->states().size());
  }
  state.counters["bytes"] = double(std::filesystem::file_size(ledger + "/actions.log"));
}
BENCHMARK(Replay100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
