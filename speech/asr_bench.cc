// Compares vl_asr_transcribe with the same work done by calling whisper.cpp
// directly: same tiny model, same 10 s of noise, same settings, model load
// included on both sides. Prints the ratio of the median times at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "speech/asr.h"
#include "speech/tiny_model.h"
#include "whisper.h"

namespace {

namespace fs = std::filesystem;

// Times two ways of transcribing the same recording and prints how they compare. A fixture shared
// by both benchmarks writes the model file and generates the samples once; each iteration then
// loads the model, transcribes and checks the result against the expected text. The reporter
// gathers the time of every repetition under its benchmark's name, and main reads the medians only
// after all runs have ended.
const std::string kText = "The quick brown fox jumps over the lazy dog.";

struct Fixture {
  std::string dir;
  std::string model;
  std::vector<float> samples;

  Fixture() {
    dir = (fs::temp_directory_path() / "speech_bench_XXXXXX").string();
    // mkdtemp replaces the X's in dir in place, so the model path can only be built after this
    // call.
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    model = (fs::path(dir) / "model.bin").string();
    speech::WriteModelFile(model, speech::TinyModel({"The", " quick", " brown", " fox", " jumps",
                                                     " over", " the", " lazy", " dog", "."}));
    // The fixed seed gives the same 160000 samples on every run, well within the library's range
    // of 1600 to 9600000.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> amplitude(-0.5f, 0.5f);
    samples.resize(10 * 16000);
    for (float& s : samples) s = amplitude(rng);
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call, which both benchmarks make before their timed loop, so writing the
// model is not measured. The directory is removed at exit.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void Quiet(ggml_log_level, const char*, void*) {}

void BM_Library(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<char> out(256);
  for (auto _ : state) {
    const int32_t n = vl_asr_transcribe(f.model.c_str(), f.samples.data(),
                                        static_cast<int32_t>(f.samples.size()), out.data(),
                                        static_cast<int32_t>(out.size()));
    // A successful call returns 44, the byte length of kText; error codes are negative and so fail
    // this check too.
    if (n != static_cast<int32_t>(kText.size())) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(out.data());
  }
}

// The same steps written straight against whisper.cpp.
void BM_Direct(benchmark::State& state) {
  Fixture& f = Shared();
  // The log callback is process-wide; setting it here keeps log output out of these timings even
  // if this side runs first.
  whisper_log_set(Quiet, nullptr);
  for (auto _ : state) {
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params(f.model.c_str(), cparams);
    if (ctx == nullptr) {
      state.SkipWithError("model did not load");
      break;
    }
    // Must match the settings in Transcribe, which adds only an abort callback; otherwise the
    // ratio would compare different work.
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = 4;
    params.language = "ru";
    params.detect_language = false;
    params.no_context = true;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    std::string text;
    if (whisper_full(ctx, params, f.samples.data(), static_cast<int>(f.samples.size())) == 0) {
      for (int i = 0; i < whisper_full_n_segments(ctx); ++i) text += whisper_full_get_segment_text(ctx, i);
    }
    whisper_free(ctx);
    // A failed whisper_full leaves text empty, so this also catches engine failures.
    if (text != kText) state.SkipWithError("unexpected text");
    benchmark::DoNotOptimize(text.data());
  }
}

BENCHMARK(BM_Library)->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.5);
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.5);

// Keeps the console output and collects each repetition's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Skips the aggregate rows, such as mean and median, that repetitions also produce.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Sorts a copy and takes the middle: with 15 repetitions, index 7, the eighth smallest. Returns
  // 0 for a name without times.
  double Median(const std::string& name) {
    std::vector<double> t = times_[name];
    if (t.empty()) return 0;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two sides alternate in random order, so a change in
  // machine load affects both alike; later flags on the command line win.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double library = reporter.Median("BM_Library");
  const double direct = reporter.Median("BM_Direct");
  // A command-line filter can leave one side without times; its median is then 0 and no ratio is
  // printed.
  if (library > 0 && direct > 0) {
    std::printf("median per call: library %.2f ms, direct %.2f ms, ratio %.3f (goal <= 1.05)\n",
                library, direct, library / direct);
  }
  benchmark::Shutdown();
  return 0;
}
