// Recall by meaning benchmarks.
//
// HybridCached: a hybrid recall over the one conversation "notes" of 4,000
// account notes (12 words each) that all hold a 384-component vector, with
// the lexical index current. Baseline, in the same loop: the lexical recall
// of the same query (also cached) plus a raw loop computing the 4,000
// cosines of the same vectors to the query vector (64-bit sums).
//
// Streaming: a hybrid recall over 20,000 account notes that all hold a
// 384-component vector; the scope is beyond the lexical index's budgets, so
// it is answered by the streaming walk. Baseline, in the same loop, in
// passes timed apart: reading each of the 40,000 events in the opened form
// the store keeps of it (decrypted and verified once, as every reader of
// the store takes it; "read_us"), counting the query's words in each
// note's text with the recall's own tokenizer ("words_us"), and the cosine
// of each vector to the query vector with the recall's own scoring
// ("cosines_us"). The store keeps the walk of these notes with their token
// numbers, so the recall never tokenizes a note: "ratio" is its time
// against reading and the cosines alone, what it cannot skip (also
// reported as "ratio_to_read_and_cosines"); "ratio_to_raw_walk" is against
// the sum of all three passes ("raw_walk_us"). Neither document hashes, nor
// fusion, nor the choice of the matches are in either floor.
//
// StreamingFirstQuery: the same recall over the same 20,000 notes, each
// time first over new data: before each query (untimed) one message is
// added to another conversation, so the query walks the scope again (over
// the notes the store kept). Same floors and ratios.
//
// ConfiguredBeyondTheBound: the recall of "memory.recall" (the store's
// configured recall: readiness check, query encoded by the stand-in
// encoder, ranking) over 18,000 account notes of about 1,500 bytes, each
// with a vector, and a conversation of 2,000 messages: the lexical index
// does not take the scope and the store's bound (kMaxStreamingCacheBytes)
// keeps only part of its walk, so every recall walks it again. Baseline
// ("walk_us"), in the same loop: the walk alone, reading and folding the
// scope once (each note read from its event, the conversation folded, each
// document handed on). "folds_per_recall" is how often a recall began to
// fold each conversation of the scope. Beside the floor, not in it, what
// the recall adds for each document it reads and does not keep, timed over
// every document of the scope: its document hash ("hash_all_us") and the
// count of the query's words in its text ("words_all_us").
//
// StreamingResident: the resident memory of the process after twenty
// streaming recalls over 20,000 account notes of about 1,500 bytes each
// (each recall after a message added elsewhere, so each walks the scope
// again), against the resident memory once the store is open and the size
// of its log: "rss_open_mib", "rss_first_mib" (after the first recall),
// "rss_after_mib", "rss_grown_mib", "log_mib" and "kept_mib", the bytes
// the store says it keeps of the walk, against "bound_mib", the store's
// bound on them; "recalls_s" is the wall time of the twenty recalls with
// their added messages (the log's writing and opening are not in it). Run
// it on
// its own (--benchmark_filter=StreamingResident): the other benchmarks'
// stores stay resident.
//
// The logs are written straight into the store's file (no fsync per event)
// under $ORV_BENCH_DIR (see bench_dir.h). Each runs five times with the
// fastest run among the statistics ("_min").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_dir.h"
#include "bench/memory_log.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/reader_fixture.h"
#include "security/memory/semantic_recall.h"
#include "security/memory/store.h"
#include "security/memory/table_encoder.h"

namespace security {
namespace {

using bench::Authors;
using bench::BenchDir;
using bench::label;
using bench::LogWriter;
using bench::repeatedFastest;
using bench::reportSideBySide;

constexpr size_t kDimensions = 384;
const std::string kModel(64, 'c');

std::vector<float> randomUnit(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> v(kDimensions);
  double sum = 0;
  for (double& x : v) {
    x = normal(rng);
    sum += x * x;
  }
  std::vector<float> out;
  for (double x : v) out.push_back(float(x / std::sqrt(sum)));
  return out;
}

std::string words(std::mt19937& rng) {
  static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo"};
  std::uniform_int_distribution<size_t> pick(0, 511);
  std::string out;
  for (int i = 0; i < 12; ++i) {
    size_t w = pick(rng);
    if (i) out += ' ';
    out += std::string(kSyllables[w % 8]) + kSyllables[(w / 8) % 8] + kSyllables[w / 64];
  }
  return out;
}

// Writes account note `i` of "alpha", of 12 words with more added until it
// holds `textBytes`, and then its embedding; answers the embedding's vector.
std::vector<float> writeNote(LogWriter& log, std::mt19937& rng, size_t i, size_t textBytes) {
  MemoryPayload note;
  note.kind = "working_memory";
  note.text = words(rng);
  while (note.text.size() < textBytes) note.text += " " + words(rng);
  std::string id = label("n", i);
  auto [digest, sequence] = log.write("notes", id, note);
  MemoryRecallHit doc;
  doc.conversation = "notes";
  doc.note = WorkingMemoryNote{"", {}, "account_note", "notes", id, "alpha", "context", Hash(note.text), note.text};
  doc.sources = List<EventReference>({EventReference{"alpha", id, sequence, digest}});
  std::string hash = memoryDocumentHash(doc);
  std::vector<float> vector = randomUnit(rng);
  MemoryPayload e;
  e.kind = "memory_embedding";
  e.embedding = MemoryEmbedding{1, kModel, hash, List<float>(vector)};
  log.write("notes", embeddingEvent("alpha", "notes", kModel, hash), e);
  return vector;
}

// `count` account notes of "alpha", each followed by its embedding.
struct NotesLog {
  BenchDir dir;
  Authors a;
  std::unique_ptr<MemoryStore> store;
  std::vector<std::vector<float>> vectors;
  std::vector<float> queryVector;
  MemoryRecallQuery query;

  // Each note of 12 words, more words added until it holds `textBytes`.
  explicit NotesLog(size_t count, size_t textBytes = 0) {
    std::string path = dir.path() + "/events";
    std::mt19937 rng(5);
    {
      LogWriter log(path, a);
      for (size_t i = 0; i < count; ++i) vectors.push_back(writeNote(log, rng, i, textBytes));
    }
    store = OpenMemoryStore(path, a.binding, a.pins, a.key);
    queryVector = randomUnit(rng);
    query = MemoryRecallQuery{1, List<std::string>(std::vector<std::string>{"notes"}), words(rng), 12, 8192};
  }

  MemoryRecallResult recall(size_t expected) {
    MemoryRecallResult r = store->RecallSemantic(query, kModel, queryVector, {});
    if (r.indexKind != kHybridIndexKind || r.indexedDocuments != int64_t(expected) || r.matches.empty()) {
      throw std::runtime_error("recall did not rank every vector");
    }
    return r;
  }
};

void HybridCached(benchmark::State& state) {
  static NotesLog b(4000);
  b.recall(4000);  // builds the lexical index
  std::chrono::nanoseconds hybridTime{}, rawTime{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    MemoryRecallResult r = b.recall(4000);
    auto t1 = std::chrono::steady_clock::now();
    MemoryRecallResult lexical = b.store->Recall(b.query, {});
    double best = -2;
    for (const std::vector<float>& v : b.vectors) best = std::max(best, embeddingDot(v, b.queryVector));
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(lexical);
    benchmark::DoNotOptimize(best);
    hybridTime += t1 - t0;
    rawTime += t2 - t1;
  }
  reportSideBySide(state, "hybrid_us", hybridTime, "lexical_plus_cosines_us", rawTime);
}
BENCHMARK(HybridCached)->Unit(benchmark::kMicrosecond)->Iterations(50)->Apply(repeatedFastest);

NotesLog& twentyThousandNotes() {
  static NotesLog b(20000);
  return b;
}

// The floor of one recall over the notes (see Streaming), in its parts.
struct RawWalk {
  std::chrono::nanoseconds read{}, words{}, cosines{};
  size_t touched = 0;

  void operator()(NotesLog& b) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> g(b.store->mutex());
    auto t0 = Clock::now();
    std::vector<std::shared_ptr<const OpenedMemory>> events;
    events.reserve(b.store->eventsLocked().size());
    for (size_t p = 0; p < b.store->eventsLocked().size(); ++p) events.push_back(b.store->openedLocked(p));
    auto t1 = Clock::now();
    const RecallTerms terms(recallTokens(b.query.query));
    std::vector<const std::vector<float>*> vectors;
    vectors.reserve(events.size());
    for (const auto& e : events) {
      if (e->payload.embedding) {
        vectors.push_back(&e->payload.embedding->vector);
      } else {
        touched += terms.matched(e->payload.text);
      }
    }
    auto t2 = Clock::now();
    std::vector<double> scores = semanticScores(vectors, b.queryVector);
    touched += size_t(std::count_if(scores.begin(), scores.end(), [](double x) { return x > 0; }));
    auto t3 = Clock::now();
    read += t1 - t0;
    words += t2 - t1;
    cosines += t3 - t2;
  }
  std::chrono::nanoseconds total() const { return read + words + cosines; }
};

// Times the recall over all 20,000 documents against the raw walk, each
// iteration after `before` (untimed).
template <class Before>
void streamingVersusRawWalk(benchmark::State& state, const char* name, Before before) {
  NotesLog& b = twentyThousandNotes();
  std::chrono::nanoseconds streamTime{};
  RawWalk raw;
  for (auto _ : state) {
    state.PauseTiming();
    before(b);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    MemoryRecallResult r = b.recall(20000);
    auto t1 = std::chrono::steady_clock::now();
    raw(b);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(raw.touched);
    streamTime += t1 - t0;
  }
  // The recall counts the query's words from the token numbers the store
  // kept instead of each note's text: its floor is reading and scoring.
  reportSideBySide(state, name, streamTime, "read_and_cosines_us", raw.read + raw.cosines);
  const double iterations = double(state.iterations());
  auto us = [&](std::chrono::nanoseconds t) { return std::chrono::duration<double, std::micro>(t).count() / iterations; };
  state.counters["read_us"] = us(raw.read);
  state.counters["words_us"] = us(raw.words);
  state.counters["cosines_us"] = us(raw.cosines);
  state.counters["raw_walk_us"] = us(raw.total());
  state.counters["ratio_to_read_and_cosines"] = state.counters["ratio"].value;
  state.counters["ratio_to_raw_walk"] = us(streamTime) / us(raw.total());
}

void Streaming(benchmark::State& state) {
  streamingVersusRawWalk(state, "streaming_us", [](NotesLog&) {});
}
BENCHMARK(Streaming)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(repeatedFastest);

// A new event before each query, so the query meets data it has not seen.
void StreamingFirstQuery(benchmark::State& state) {
  streamingVersusRawWalk(state, "first_query_us", [](NotesLog& b) {
    std::string id = label("m", b.store->Heads().at("alpha").sequence);
    b.store->Append("alpha", "other", id,
                    testing::transcriptPayload(testing::message("t1", id, "user", "a message elsewhere")),
                    &b.a.signer);
  });
}
BENCHMARK(StreamingFirstQuery)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(repeatedFastest);

// 18,000 account notes of about 1,500 bytes, each with a vector, and the
// conversation "chat" of one task with 2,000 messages; the store answers by
// meaning through the stand-in encoder.
struct ConfiguredLog {
  BenchDir dir;
  Authors a;
  std::unique_ptr<MemoryStore> store;
  std::vector<float> queryVector;
  MemoryRecallQuery query;
  std::vector<std::string> scope{"chat", "notes"};
  static constexpr size_t kNotes = 18000;
  static constexpr size_t kMessages = 2000;

  ConfiguredLog() {
    std::string path = dir.path() + "/events";
    std::mt19937 rng(7);
    {
      LogWriter log(path, a);
      for (size_t i = 0; i < kNotes; ++i) writeNote(log, rng, i, 1500);
      log.write("chat", "chat-t", testing::transcriptPayload(testing::created("t1", "goal")));
      for (size_t m = 0; m < kMessages; ++m) {
        std::string id = label("m", m);
        std::string event = label("e", m);
        log.write("chat", event, testing::transcriptPayload(testing::message("t1", id, "user", words(rng))));
      }
    }
    store = OpenMemoryStore(path, a.binding, a.pins, a.key);
    queryVector = randomUnit(rng);
    query = MemoryRecallQuery{1, List<std::string>(scope), words(rng), 12, 8192};
    auto encoder = std::make_shared<testing::TableEncoder>(kModel);
    encoder->vectors[query.query] = queryVector;
    store->SetLocalSemanticRecall(kModel, encoder);
  }

  uint64_t walks() {
    std::lock_guard<std::mutex> g(store->mutex());
    return store->streamingConversationWalksLocked();
  }
};

void ConfiguredBeyondTheBound(benchmark::State& state) {
  static ConfiguredLog b;
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds recallTime{}, walkTime{}, hashTime{}, wordsTime{};
  uint64_t folds = 0;
  size_t handed = 0;
  const RecallTerms terms(recallTokens(b.query.query));
  for (auto _ : state) {
    const uint64_t before = b.walks();
    auto t0 = Clock::now();
    MemoryRecallResult r = b.store->RecallConfigured(b.query, {});
    auto t1 = Clock::now();
    const uint64_t walked = b.walks() - before;
    if (r.indexKind != kHybridIndexKind || r.totalDocuments != int64_t(ConfiguredLog::kNotes + ConfiguredLog::kMessages) ||
        r.matches.empty() || walked == 0) {
      throw std::runtime_error("configured recall did not walk the whole scope");
    }
    folds += walked;
    std::vector<MemoryRecallHit> documents;
    documents.reserve(ConfiguredLog::kNotes + ConfiguredLog::kMessages);
    {
      std::lock_guard<std::mutex> g(b.store->mutex());
      auto t2 = Clock::now();
      b.store->visitRecallSourcesLocked(b.scope, [&](MemoryRecallHit&& hit) { handed += hit.note.text.size(); });
      walkTime += Clock::now() - t2;
      b.store->visitRecallSourcesLocked(b.scope, [&](MemoryRecallHit&& hit) { documents.push_back(std::move(hit)); });
    }
    // Beside the floor, not in it: what the recall adds for each document
    // it reads and does not keep, its hash and its count of the query's
    // words, here over every document of the scope.
    auto t3 = Clock::now();
    for (const MemoryRecallHit& d : documents) handed += memoryDocumentHash(d).size();
    auto t4 = Clock::now();
    for (const MemoryRecallHit& d : documents) handed += terms.matched(d.note.text);
    wordsTime += Clock::now() - t4;
    hashTime += t4 - t3;
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(handed);
    recallTime += t1 - t0;
  }
  reportSideBySide(state, "configured_us", recallTime, "walk_us", walkTime);
  state.counters["hash_all_us"] = std::chrono::duration<double, std::micro>(hashTime).count() / double(state.iterations());
  state.counters["words_all_us"] = std::chrono::duration<double, std::micro>(wordsTime).count() / double(state.iterations());
  state.counters["folds_per_recall"] = double(folds) / double(state.iterations()) / double(b.scope.size());
  std::lock_guard<std::mutex> g(b.store->mutex());
  state.counters["kept_mib"] = double(b.store->streamingCacheBytesLocked()) / double(1 << 20);
}
BENCHMARK(ConfiguredBeyondTheBound)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(repeatedFastest);

// The resident set of this process in MiB.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / double(1 << 20);
}

void StreamingResident(benchmark::State& state) {
  for (auto _ : state) {
    NotesLog b(20000, 1500);
    const double open = residentMiB();
    double first = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round) {
      std::string id = label("m", b.store->Heads().at("alpha").sequence);
      b.store->Append("alpha", "other", id,
                      testing::transcriptPayload(testing::message("t1", id, "user", "a message elsewhere")),
                      &b.a.signer);
      benchmark::DoNotOptimize(b.recall(20000));
      if (round == 0) first = residentMiB();
    }
    const double recalls = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double after = residentMiB();
    std::lock_guard<std::mutex> g(b.store->mutex());
    state.counters["rss_open_mib"] = open;
    state.counters["rss_first_mib"] = first;
    state.counters["rss_after_mib"] = after;
    state.counters["rss_grown_mib"] = after - open;
    state.counters["log_mib"] = double(b.store->logBytesLocked()) / double(1 << 20);
    state.counters["kept_mib"] = double(b.store->streamingCacheBytesLocked()) / double(1 << 20);
    state.counters["bound_mib"] = double(kMaxStreamingCacheBytes) / double(1 << 20);
    state.counters["recalls_s"] = recalls;
  }
}
BENCHMARK(StreamingResident)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
