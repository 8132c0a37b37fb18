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
// LargeRecordAppend and LargeRecordReplay: a terminal record whose line is
// close to the 262144-byte cap (a receipt envelope of about 190 kB of base64
// text), appended without the flush, and replayed; next to them, the raw
// AES-GCM seal and SHA-256 of the same bytes, measured in the same run.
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
#include "security/protected.h"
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

// A ledger written through `ops`, with its identity and policy recorded.
std::unique_ptr<Journal> unsyncedLedger(const std::string& dir, const std::string& key, UnsyncedOps& ops,
                                        const SecretBytes& deviceKey) {
  JournalOptions options;
  options.files = &ops;
  auto j = openJournal(dir, key, options);
  LocalPolicy p = benchPolicy(deviceKey);
  j->policy(p, Hash(Canonical(p)));
  return j;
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
  bench::reportSideBySide(state, "append_us", appendTime, "raw_fsync_us", rawTime);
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
    auto j = unsyncedLedger(ledger, key, ops, deviceKey);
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

// A receipt envelope whose record line comes to about 255 kB.
Signed largeReceipt() {
  Signed s;
  s.body = Encode(RandomBytes(142000));
  s.signature = Encode(RandomBytes(64));
  return s;
}

record terminalOf(const record& attempt, const Signed& receipt) {
  record t = attempt;
  t.kind = "terminal";
  t.receipt = receipt;
  return t;
}

void LargeRecordAppend(benchmark::State& state) {
  BenchDir dir;
  std::string key = RandomBytes(32);
  SecretBytes deviceKey = GenerateEd25519Key();
  UnsyncedOps ops;
  auto journal = unsyncedLedger(dir.path() + "/ledger", key, ops, deviceKey);
  Signed receipt = largeReceipt();
  std::string plaintext = Canonical(terminalOf(attempt(0), receipt));
  AEAD aead = gcm(key);
  std::string nonce = RandomBytes(AEAD::kNonceBytes);

  using Clock = std::chrono::steady_clock;
  Clock::duration appendTime{}, rawTime{};
  uint64_t n = 0;
  size_t lineBytes = 0;
  for (auto _ : state) {
    if (journal->sequence() + 2 >= kMaxJournalRecords) break;
    record a = attempt(n++);
    journal->append(a);
    record t = terminalOf(a, receipt);
    uint64_t before = journal->sequence();
    auto t0 = Clock::now();
    journal->append(t);
    auto t1 = Clock::now();
    std::string sealed = aead.seal(nonce, plaintext, "");
    benchmark::DoNotOptimize(Hash(sealed));
    auto t2 = Clock::now();
    if (journal->sequence() != before + 1) state.SkipWithError("append failed");
    appendTime += t1 - t0;
    rawTime += t2 - t1;
    lineBytes = 4 * ((sealed.size() + 2) / 3);
  }
  bench::reportSideBySide(state, "append_us", appendTime, "seal_hash_us", rawTime);
  state.counters["record_bytes"] = double(plaintext.size());
  state.counters["data_b64_bytes"] = double(lineBytes);
}
BENCHMARK(LargeRecordAppend)->Unit(benchmark::kMicrosecond)->Iterations(200);

void LargeRecordReplay(benchmark::State& state) {
  BenchDir dir;
  std::string key = RandomBytes(32);
  std::string ledger = dir.path() + "/ledger";
  SecretBytes deviceKey = GenerateEd25519Key();
  constexpr int kRecords = 100;
  {
    UnsyncedOps ops;
    auto j = unsyncedLedger(ledger, key, ops, deviceKey);
    Signed receipt = largeReceipt();
    for (int i = 0; i < kRecords; ++i) {
      record a = attempt(uint64_t(i));
      j->append(a);
      j->append(terminalOf(a, receipt));
    }
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto j = openJournal(ledger, key);
    total += Clock::now() - t0;
    if (j->states().size() != size_t(kRecords)) state.SkipWithError("short replay");
  }
  // The small attempt lines cost next to nothing; the time is per large
  // record.
  state.counters["replay_us_per_large_record"] =
      std::chrono::duration<double, std::micro>(total).count() / double(state.iterations()) / kRecords;
  state.counters["bytes"] = double(std::filesystem::file_size(ledger + "/actions.log"));
}
BENCHMARK(LargeRecordReplay)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
