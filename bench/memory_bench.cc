// Memory store benchmarks.
//
// OpenVersusSerialReplay: opening a log of $ORV_MEMORY_BENCH_EVENTS events
// (100,000 by default) with the replay verified and decrypted on every core,
// next to a serial replay of the same log (one thread) in the same run. The
// counters give both times, the core count and the ratio of the parallel
// time to the serial time divided by the cores.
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

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_dir.h"
#include "bench/memory_log.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/account_notes.h"
#include "security/memory/store.h"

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

void OpenVersusSerialReplay(benchmark::State& state) {
  BenchDir dir;
  Authors a;
  size_t count = benchEvents();
  std::string path = dir.path() + "/events";
  writeLog(path, a, count);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  MemoryStoreOptions serial, parallel;
  serial.replayThreads = 1;
  double serialMs = 0, parallelMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = OpenMemoryStore(path, a.binding, a.pins, a.key, parallel);
    auto t1 = Clock::now();
    if (s->Events().size() != count) state.SkipWithError("parallel replay lost events");
    s.reset();
    auto t2 = Clock::now();
    s = OpenMemoryStore(path, a.binding, a.pins, a.key, serial);
    auto t3 = Clock::now();
    if (s->Events().size() != count) state.SkipWithError("serial replay lost events");
    parallelMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    serialMs += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  double n = double(state.iterations());
  state.counters["events"] = double(count);
  state.counters["cores"] = cores;
  state.counters["parallel_ms"] = parallelMs / n;
  state.counters["serial_ms"] = serialMs / n;
  state.counters["ratio_to_serial_per_core"] = (parallelMs / n) / ((serialMs / n) / cores);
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
