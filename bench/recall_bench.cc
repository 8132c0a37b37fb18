// Lexical recall and prompt context benchmarks.
//
// RecallIndexBuild: a recall query over one conversation of 4,000 messages
// (30 words each from a vocabulary of 3,000) right after an event was added
// to another conversation, so each query reads the conversation and builds
// the lexical index anew. Adding the event is not timed. Baseline: a plain
// inverted index of the same texts (split at spaces, an unordered_map from
// word to document numbers).
//
// RecallCached: the same query repeated while the index is current.
// Baseline: a plain scan of the same texts for each query word with
// std::string::find, counting the words each text holds.
//
// PromptContext: the prompt context of the newest task of one conversation
// in a log of 20,000 events: 40 account notes and 20 conversations of ten
// tasks, each task a creation, 96 messages, a decision and a checkpoint.
// Baseline: a walk over the log's kept transcript records reading the texts
// of that conversation's records; the conversation view alone (which the
// prompt context reads first) is reported as view_us.
//
// Each runs five times and reports, besides mean, median and spread, the
// fastest run ("_min"): on a machine shared with other work the least
// disturbed run is the best estimate of the code's own cost. The two
// measurements in milliseconds run also timed by the thread's CPU time
// ("/thread_cpu"), which leaves out waits for a core; the cached query does
// not, as reading that clock is a system call that costs a good part of
// what it would measure.
//
// The files go to a fresh directory under $ORV_BENCH_DIR (see bench_dir.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/memory_log.h"
#include "security/crypto.h"
#include "security/memory/store.h"

namespace security {
namespace {

using bench::Authors;
using bench::BenchDir;
using bench::label;
using bench::LogWriter;
using bench::reportSideBySide;
using bench::ThreadCpuClock;

// The statistic of the fastest repetition.
double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

// Five runs, each timed as a whole by the wall clock, with the fastest run
// among the statistics.
void repeated(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);
}

constexpr size_t kRecallDocuments = 4000;
constexpr size_t kVocabulary = 3000;
constexpr size_t kWordsPerText = 30;

// Word w of the vocabulary: its base-12 digits spelled as syllables.
std::string word(size_t w) {
  static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa",
                                               "te", "vo", "zi", "po", "da", "fe"};
  std::string out;
  do {
    out += kSyllables[w % 12];
    w /= 12;
  } while (w != 0);
  return out;
}

// A sentence of kWordsPerText words drawn uniformly from the vocabulary.
std::string sentence(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> pick(0, kVocabulary - 1);
  std::string out;
  for (size_t i = 0; i < kWordsPerText; ++i) {
    if (i) out += ' ';
    out += word(pick(rng));
  }
  out += '.';
  return out;
}

MemoryPayload transcript(ConversationEvent e) {
  MemoryPayload p;
  p.kind = "conversation_event";
  p.transcript = std::move(e);
  return p;
}

ConversationEvent record(const char* kind, const std::string& task, std::string text = "") {
  ConversationEvent e;
  e.version = 1;
  e.kind = kind;
  e.taskID = task;
  e.text = std::move(text);
  return e;
}

ConversationEvent messageRecord(const std::string& task, const std::string& id, const char* role,
                                const std::string& text, const std::string& after) {
  ConversationEvent e = record("message.chunk", task);
  e.message = ConversationChunk{id, role, 0, 1, text, Hash(text), after};
  return e;
}

// A message outside every measured conversation; adding one drops the
// cached index.
MemoryPayload filler() {
  MemoryPayload p;
  p.kind = "message";
  p.role = "user";
  p.text = "filler";
  return p;
}

// One conversation "chat-r" of a task and kRecallDocuments messages, each
// following the one before.
struct RecallLog {
  BenchDir dir;
  Authors a;
  std::unique_ptr<MemoryStore> store;
  std::vector<std::string> texts;
  MemoryRecallQuery query{1, List<std::string>(std::vector<std::string>{"chat-r"}),
                          word(17) + " " + word(404) + " " + word(2500), 12, 8192};
  std::vector<std::string> words = recallTokens(query.query);
  size_t added = 0;

  RecallLog() {
    std::string path = dir.path() + "/events";
    {
      LogWriter log(path, a);
      std::mt19937 rng(7);
      log.write("chat-r", "goal", transcript(record("task.created", "t1", "index the archive")));
      for (size_t i = 1; i <= kRecallDocuments; ++i) {
        texts.push_back(sentence(rng));
        log.write("chat-r", label("e", i),
                  transcript(messageRecord("t1", label("m", i), i % 2 ? "user" : "assistant", texts.back(),
                                           i > 1 ? label("m", i - 1) : "")));
      }
    }
    store = OpenMemoryStore(path, a.binding, a.pins, a.key);
  }

  MemoryRecallResult recall() {
    MemoryRecallResult r = store->Recall(query, {});
    if (r.matches.empty() || r.totalMatches <= int64_t(r.matches.size())) throw std::runtime_error("weak query");
    return r;
  }
  const LexicalRecallIndex* index() {
    std::lock_guard<std::mutex> g(store->mutex());
    return store->recallIndexLocked();
  }
  void dropIndex() { store->Append("alpha", "other", label("drop-", added++), filler(), &a.signer); }
};

RecallLog& recallLog() {
  static RecallLog log;
  return log;
}

// The documents holding each query word, by std::string::find.
size_t plainScan(const std::vector<std::string>& texts, const std::vector<std::string>& words) {
  size_t matches = 0;
  for (const std::string& text : texts) {
    size_t held = 0;
    for (const std::string& w : words) held += text.find(w) != std::string::npos;
    matches += held != 0;
  }
  return matches;
}

// A plain inverted index: word -> ascending document numbers.
std::unordered_map<std::string, std::vector<uint32_t>> plainIndex(const std::vector<std::string>& texts) {
  std::unordered_map<std::string, std::vector<uint32_t>> index;
  for (uint32_t n = 0; n < texts.size(); ++n) {
    const std::string& text = texts[n];
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find_first_of(" .", start);
      if (end == std::string::npos) end = text.size();
      if (end > start) {
        std::vector<uint32_t>& list = index[text.substr(start, end - start)];
        if (list.empty() || list.back() != n) list.push_back(n);
      }
      start = end + 1;
    }
  }
  return index;
}

template <class Clock>
void RecallIndexBuild(benchmark::State& state) {
  RecallLog& b = recallLog();
  typename Clock::duration recallTime{}, rawTime{};
  for (auto _ : state) {
    state.PauseTiming();
    b.dropIndex();
    if (b.index() != nullptr) state.SkipWithError("index survived an added event");
    state.ResumeTiming();
    auto t0 = Clock::now();
    MemoryRecallResult r = b.recall();
    auto t1 = Clock::now();
    auto plain = plainIndex(b.texts);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(plain);
    recallTime += t1 - t0;
    rawTime += t2 - t1;
    if (b.index() == nullptr || b.index()->documents.size() != kRecallDocuments) {
      state.SkipWithError("index does not hold every message");
    }
  }
  reportSideBySide(state, "recall_us", recallTime, "plain_index_us", rawTime);
}
BENCHMARK(RecallIndexBuild<std::chrono::steady_clock>)
    ->Name("RecallIndexBuild/wall")
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->Apply(repeated);
BENCHMARK(RecallIndexBuild<ThreadCpuClock>)
    ->Name("RecallIndexBuild/thread_cpu")
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->Apply(repeated);

template <class Clock>
void RecallCached(benchmark::State& state) {
  RecallLog& b = recallLog();
  MemoryRecallResult first = b.recall();
  const LexicalRecallIndex* built = b.index();
  if (plainScan(b.texts, b.words) < size_t(first.totalMatches)) state.SkipWithError("scan finds fewer matches");
  typename Clock::duration recallTime{}, rawTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    MemoryRecallResult r = b.recall();
    auto t1 = Clock::now();
    size_t scanned = plainScan(b.texts, b.words);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(scanned);
    recallTime += t1 - t0;
    rawTime += t2 - t1;
  }
  if (b.index() != built) state.SkipWithError("index was built again");
  state.counters["matches"] = double(first.totalMatches);
  reportSideBySide(state, "recall_us", recallTime, "plain_scan_us", rawTime);
}
BENCHMARK(RecallCached<std::chrono::steady_clock>)
    ->Name("RecallCached/wall")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(repeated);

// 40 account notes, then 20 conversations "chat-0".."chat-19" of 998
// transcript records each, interleaved: 20,000 events.
struct PromptLog {
  static constexpr size_t kNotes = 40, kConversations = 20, kEvents = 20000, kTaskEvents = 100;
  BenchDir dir;
  Authors a;
  std::unique_ptr<MemoryStore> store;

  PromptLog() {
    std::string path = dir.path() + "/events";
    {
      LogWriter log(path, a);
      std::mt19937 rng(11);
      for (size_t i = 0; i < kNotes; ++i) {
        MemoryPayload p;
        p.kind = "working_memory";
        p.text = sentence(rng);
        log.write("notes", label("note-", i), p);
      }
      std::vector<std::string> lastMessage(kConversations);
      for (size_t j = 0; j + kNotes < kEvents; ++j) {
        size_t c = j % kConversations, n = j / kConversations;
        std::string task = label("t", n / kTaskEvents);
        ConversationEvent e;
        switch (n % kTaskEvents) {
          case 0:
            e = record("task.created", task, sentence(rng));
            break;
          case kTaskEvents - 3:
            e = record("task.decision", task, sentence(rng));
            break;
          case kTaskEvents - 2: {
            e = record("context.checkpoint", task);
            ContextCheckpoint& cut = e.checkpoint.emplace();
            cut.heads.markPresent();
            cut.heads.emplace("alpha", log.head());
            cut.summary = sentence(rng);
            break;
          }
          default: {
            std::string id = label("m", n);
            e = messageRecord(task, id, n % 2 ? "user" : "assistant", sentence(rng), lastMessage[c]);
            lastMessage[c] = id;
          }
        }
        log.write(label("chat-", c), label("e", j), transcript(std::move(e)));
      }
    }
    store = OpenMemoryStore(path, a.binding, a.pins, a.key);
  }
};

PromptLog& promptLog() {
  static PromptLog log;
  return log;
}

template <class Clock>
void PromptContext(benchmark::State& state) {
  PromptLog& b = promptLog();
  const std::string conversation = "chat-3", task = "t9", input = Hash("prompt");
  TaskWorkingMemory first = b.store->PromptContext(conversation, "alpha", task, input, {});
  std::set<std::string> kinds;
  for (const WorkingMemoryNote& n : first.notes) kinds.insert(n.kind);
  if (kinds.size() < 4 || first.omitted == 0) state.SkipWithError("context lacks a kind of note");
  state.counters["notes"] = double(first.notes.size());

  typename Clock::duration contextTime{}, rawTime{}, viewTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    TaskWorkingMemory m = b.store->PromptContext(conversation, "alpha", task, input, {});
    auto t1 = Clock::now();
    size_t bytes = 0;
    {
      std::lock_guard<std::mutex> g(b.store->mutex());
      for (size_t position : b.store->transcriptPositionsLocked()) {
        std::shared_ptr<const OpenedMemory> e = b.store->openedLocked(position);
        if (e->header.conversation != conversation) continue;
        const ConversationEvent& t = *e->payload.transcript;
        bytes += t.text.size() + (t.message ? t.message->text.size() : 0) +
                 (t.checkpoint ? t.checkpoint->summary.size() : 0);
      }
    }
    auto t2 = Clock::now();
    ConversationView view = b.store->Conversation(conversation, {});
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(view);
    contextTime += t1 - t0;
    rawTime += t2 - t1;
    viewTime += t3 - t2;
  }
  reportSideBySide(state, "context_us", contextTime, "walk_us", rawTime);
  state.counters["view_us"] = std::chrono::duration<double, std::micro>(viewTime).count() / double(state.iterations());
}
BENCHMARK(PromptContext<std::chrono::steady_clock>)
    ->Name("PromptContext/wall")
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->Apply(repeated);
BENCHMARK(PromptContext<ThreadCpuClock>)
    ->Name("PromptContext/thread_cpu")
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->Apply(repeated);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
