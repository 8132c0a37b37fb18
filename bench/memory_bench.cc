// Memory store benchmarks.
//
// OpenVersusSerialReplay: opening a log of $ORV_MEMORY_BENCH_EVENTS events
// (100,000 by default) with the replay verified and decrypted on every core,
// and on 8 threads, next to a serial replay of the same log (one thread) in
// the same run. The counters give the times, the core count and the ratio of
// the parallel time to the serial time divided by the cores. Beside them, in
// the same iterations, the raw crypto of the same lines alone (one Ed25519
// verification and one AES-GCM open per line, everything decoded
// beforehand) on one thread, on every core and on 8 threads: what the
// machine's cores give to that work as it is loaded right now, so
// ratio_to_raw_parallel compares the replay with the best its crypto can do.
// The process CPU time of each open and of the raw crypto on one thread and
// on every core shows how much more CPU the same work takes when every core
// runs it at once.
//
// AppendVersusSignAndRawFsync: each iteration appends one message event
// (seal, sign, verify, one write, one fsync) and, in the same directory,
// signs the same packet once and writes a line of the same size to a plain
// append-only file with one write and one fsync.
//
// ConversationReadKeptVersusReopened: one read of a 1,000-message
// conversation in a 20,020-event log of transcript records (19 other
// conversations of the same shape), first from the opened events the store
// kept when they entered, then from a store of the same log that verifies
// and decrypts every transcript event again on each read. Both views are
// compared byte for byte.
//
// NotesAndRemovalsOpen: opening a log of 2,000 account notes followed by
// 2,000 removals, each naming a live note, next to a log of 4,000 notes.
//
// The files go to a fresh directory under $ORV_BENCH_DIR (see bench_dir.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/memory_log.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/account_notes.h"
#include "security/memory/store.h"
#include "security/protected.h"

namespace security {
namespace {

using bench::Authors;
using bench::BenchDir;
using bench::label;
using bench::LogWriter;
using Clock = std::chrono::steady_clock;

size_t benchEvents() {
  const char* n = std::getenv("ORV_MEMORY_BENCH_EVENTS");
  return n ? size_t(std::strtoull(n, nullptr, 10)) : 100000;
}

MemoryPayload message(size_t n) {
  MemoryPayload p;
  p.kind = "message";
  p.role = n % 2 ? "assistant" : "user";
  p.text = label("message ", n);
  p.text.append(200, 'm');
  return p;
}

// Writes a log of `count` chained events of one author straight to the file.
void writeLog(const std::string& dir, const Authors& a, size_t count) {
  LogWriter log(dir, a);
  for (size_t i = 0; i < count; ++i) log.write(label("chat-", i % 16), label("e", i), message(i));
}

// The decoded parts of one log line that its crypto reads.
struct RawLine {
  std::string body, signature, nonce, sealed, aad;
};

// Decodes every line of the log at `path` (not timed).
std::vector<RawLine> rawLines(const std::string& path) {
  std::vector<RawLine> out;
  std::ifstream in(path + "/" + kMemoryLog, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    Signed s;
    Strict(line, s);
    RawLine r{Decode(s.body, -1), Decode(s.signature, 64), {}, {}, {}};
    MemoryPacket packet;
    Strict(r.body, packet);
    r.nonce = Decode(packet.nonce, AEAD::kNonceBytes);
    r.sealed = Decode(packet.ciphertext, -1);
    r.aad = Canonical(packet.header);
    out.push_back(std::move(r));
  }
  return out;
}

// Verifies and opens every line on `threads` threads, each taking the next
// line not yet taken; false when any line fails.
bool rawCrypto(const std::vector<RawLine>& lines, const std::string& publicKey, std::string_view key,
               unsigned threads) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    AEAD aead(key);
    std::string plaintext;
    for (size_t i; (i = next.fetch_add(1)) < lines.size();) {
      const RawLine& r = lines[i];
      if (!ed25519VerifyUncached(publicKey, r.body, r.signature) || !aead.open(r.nonce, r.sealed, r.aad, plaintext)) {
        ok = false;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return ok;
}

void OpenVersusSerialReplay(benchmark::State& state) {
  BenchDir dir;
  Authors a;
  size_t count = benchEvents();
  std::string path = dir.path() + "/events";
  writeLog(path, a, count);
  std::vector<RawLine> lines = rawLines(path);
  std::string publicKey = a.signer.publicKey();
  unsigned cores = usableCores();
  MemoryStoreOptions serial, parallel, eight;
  serial.replayThreads = 1;
  eight.replayThreads = 8;
  using Cpu = bench::ProcessCpuClock;
  double serialMs = 0, parallelMs = 0, eightMs = 0, serialCpuMs = 0, parallelCpuMs = 0;
  double rawSerialMs = 0, rawParallelMs = 0, rawEightMs = 0, rawSerialCpuMs = 0, rawParallelCpuMs = 0;
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Wall and process CPU time of one open; the store is checked and closed
  // outside both.
  auto open = [&](const MemoryStoreOptions& options, double& wall, double* cpu) {
    auto c0 = Cpu::now();
    auto t0 = Clock::now();
    auto s = OpenMemoryStore(path, a.binding, a.pins, a.key, options);
    auto t1 = Clock::now();
    auto c1 = Cpu::now();
    if (s->Events().size() != count) state.SkipWithError("replay lost events");
    wall += ms(t1 - t0);
    if (cpu) *cpu += ms(c1 - c0);
  };
  auto raw = [&](unsigned threads, double& wall, double* cpu) {
    auto c0 = Cpu::now();
    auto t0 = Clock::now();
    bool ok = rawCrypto(lines, publicKey, a.key, threads);
    auto t1 = Clock::now();
    auto c1 = Cpu::now();
    if (!ok) state.SkipWithError("raw crypto failed");
    wall += ms(t1 - t0);
    if (cpu) *cpu += ms(c1 - c0);
  };
  for (auto _ : state) {
    open(parallel, parallelMs, &parallelCpuMs);
    raw(cores, rawParallelMs, &rawParallelCpuMs);
    open(eight, eightMs, nullptr);
    raw(8, rawEightMs, nullptr);
    open(serial, serialMs, &serialCpuMs);
    raw(1, rawSerialMs, &rawSerialCpuMs);
  }
  double n = double(state.iterations());
  state.counters["events"] = double(count);
  state.counters["cores"] = cores;
  state.counters["parallel_ms"] = parallelMs / n;
  state.counters["threads8_ms"] = eightMs / n;
  state.counters["serial_ms"] = serialMs / n;
  state.counters["parallel_cpu_ms"] = parallelCpuMs / n;
  state.counters["serial_cpu_ms"] = serialCpuMs / n;
  state.counters["raw_parallel_ms"] = rawParallelMs / n;
  state.counters["raw_threads8_ms"] = rawEightMs / n;
  state.counters["raw_serial_ms"] = rawSerialMs / n;
  state.counters["raw_parallel_cpu_ms"] = rawParallelCpuMs / n;
  state.counters["raw_serial_cpu_ms"] = rawSerialCpuMs / n;
  state.counters["ratio_to_serial_per_core"] = parallelMs / (serialMs / cores);
  state.counters["raw_ratio_to_serial_per_core"] = rawParallelMs / (rawSerialMs / cores);
  state.counters["ratio_to_raw_parallel"] = parallelMs / rawParallelMs;
  state.counters["threads8_ratio_to_serial_per_8"] = eightMs / (serialMs / 8);
  state.counters["raw_threads8_ratio_to_serial_per_8"] = rawEightMs / (rawSerialMs / 8);
}
BENCHMARK(OpenVersusSerialReplay)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void AppendVersusSignAndRawFsync(benchmark::State& state) {
  BenchDir dir;
  Authors a;
  auto store = OpenMemoryStore(dir.path() + "/events", a.binding, a.pins, a.key);
  std::string rawPath = dir.path() + "/events/raw.log";
  int raw = ::open(rawPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A packet and line of the size the store writes for these events.
  MemoryHeader h{1, "memory-event", "net-1", "agent-1", "chat-1", "alpha", "e0", 1, std::string(64, '0'),
                 Hash(a.key)};
  Signed sample = SealMemory(h, message(0), a.key, &a.signer);
  std::string packet = Decode(sample.body, -1);
  std::string line = Canonical(sample) + "\n";

  Clock::duration appendTime{}, rawTime{};
  size_t n = 0;
  for (auto _ : state) {
    if (n + 1 >= kMaxMemoryEvents) {
      state.SkipWithError("event quota reached");
      break;
    }
    auto t0 = Clock::now();
    store->Append("alpha", "chat-1", label("e", n), message(n), &a.signer);
    auto t1 = Clock::now();
    std::string signature = a.signer.sign(packet);
    benchmark::DoNotOptimize(signature);
    if (::write(raw, line.data(), line.size()) != ssize_t(line.size()) || ::fsync(raw) != 0) {
      state.SkipWithError("raw write failed");
      break;
    }
    auto t2 = Clock::now();
    appendTime += t1 - t0;
    rawTime += t2 - t1;
    ++n;
  }
  ::close(raw);
  double iterations = double(state.iterations());
  double appendUs = std::chrono::duration<double, std::micro>(appendTime).count() / iterations;
  double rawUs = std::chrono::duration<double, std::micro>(rawTime).count() / iterations;
  state.counters["append_us"] = appendUs;
  state.counters["sign_raw_fsync_us"] = rawUs;
  state.counters["ratio"] = appendUs / rawUs;
}
BENCHMARK(AppendVersusSignAndRawFsync)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Writes `count` events made by `make(i)` (conversation and payload) as one
// author's chain straight to the log file.
template <class Make>
void writeEvents(const std::string& dir, const Authors& a, size_t count, Make make) {
  LogWriter log(dir, a);
  for (size_t i = 0; i < count; ++i) {
    auto [conversation, payload] = make(i);
    log.write(conversation, label("e", i), payload);
  }
}

void ConversationReadKeptVersusReopened(benchmark::State& state) {
  // 20 conversations of a task record and 1,000 messages each.
  constexpr size_t kConversations = 20, kEvents = 1001 * kConversations;
  BenchDir dir;
  Authors a;
  std::string path = dir.path() + "/events";
  // Conversation c holds event i when i % 20 == c: its task record, then
  // messages each following the one before.
  writeEvents(path, a, kEvents, [](size_t i) {
    size_t n = i / kConversations;
    ConversationEvent e;
    e.version = 1;
    e.taskID = "t1";
    if (n == 0) {
      e.kind = "task.created";
      e.text = "the goal";
    } else {
      std::string text = label("message ", n);
      text.append(200, 'm');
      e.kind = "message.chunk";
      e.message = ConversationChunk{label("m", n), n % 2 ? "user" : "assistant", 0, 1, text, Hash(text),
                                    n > 1 ? label("m", n - 1) : ""};
    }
    MemoryPayload p;
    p.kind = "conversation_event";
    p.transcript = e;
    return std::pair{label("chat-", i % kConversations), p};
  });
  auto kept = OpenMemoryStore(path, a.binding, a.pins, a.key);
  std::string keptView = Canonical(kept->Conversation("chat-3", {}));
  kept.reset();
  MemoryStoreOptions reopen;
  reopen.keepOpened = false;
  auto reopening = OpenMemoryStore(path, a.binding, a.pins, a.key, reopen);
  if (Canonical(reopening->Conversation("chat-3", {})) != keptView) state.SkipWithError("views differ");
  reopening.reset();
  kept = OpenMemoryStore(path, a.binding, a.pins, a.key);

  Clock::duration keptTime{}, reopenTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    ConversationView v = kept->Conversation("chat-3", {});
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(v);
    if (v.messages.size() != kEvents / kConversations - 1 || !v.complete) state.SkipWithError("wrong view");
    keptTime += t1 - t0;
  }
  kept.reset();
  reopening = OpenMemoryStore(path, a.binding, a.pins, a.key, reopen);
  for (size_t i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    ConversationView v = reopening->Conversation("chat-3", {});
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(v);
    reopenTime += t1 - t0;
  }
  double keptMs = std::chrono::duration<double, std::milli>(keptTime).count() / double(state.iterations());
  double reopenMs = std::chrono::duration<double, std::milli>(reopenTime).count() / 3;
  state.counters["kept_ms"] = keptMs;
  state.counters["reverify_ms"] = reopenMs;
  state.counters["ratio"] = keptMs / reopenMs;
}
BENCHMARK(ConversationReadKeptVersusReopened)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void NotesAndRemovalsOpen(benchmark::State& state) {
  constexpr size_t kNotes = 2000;
  BenchDir dir;
  Authors a;
  auto note = [](size_t i) {
    MemoryPayload p;
    p.kind = "working_memory";
    p.text = label("note ", i);
    return p;
  };
  std::string removals = dir.path() + "/removals", control = dir.path() + "/control";
  writeEvents(removals, a, 2 * kNotes, [&](size_t i) {
    if (i < kNotes) return std::pair{std::string("notes"), note(i)};
    MemoryPayload p = note(0);
    p.text = Canonical(NoteRemoval{1, "alpha", label("e", i - kNotes), Hash(label("note ", i - kNotes))});
    return std::pair{std::string("note-deletions-v1"), p};
  });
  writeEvents(control, a, 2 * kNotes, [&](size_t i) { return std::pair{std::string("notes"), note(i)}; });
  double removalMs = 0, controlMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = OpenMemoryStore(removals, a.binding, a.pins, a.key);
    auto t1 = Clock::now();
    if (s->AccountNoteCount() != 0 || s->AccountNoteRevision() != 2 * kNotes) state.SkipWithError("wrong notes");
    s.reset();
    auto t2 = Clock::now();
    s = OpenMemoryStore(control, a.binding, a.pins, a.key);
    auto t3 = Clock::now();
    removalMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    controlMs += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  double n = double(state.iterations());
  state.counters["removals_ms"] = removalMs / n;
  state.counters["notes_only_ms"] = controlMs / n;
  state.counters["ratio"] = removalMs / controlMs;
}
BENCHMARK(NotesAndRemovalsOpen)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
