// A fresh directory for benchmark files under $ORV_BENCH_DIR, or under the
// current directory when it is not set, removed at the end. A tmpfs
// directory makes fsync free and any comparison with it meaningless. Also the
// counters of a measurement taken side by side with its raw baseline.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace security::bench {

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("ORV_BENCH_DIR");
    std::string pattern = (std::filesystem::path(base ? base : ".") / "bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern).string();
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the per-iteration microseconds of both sides, under their names, and
// their ratio.
inline void reportSideBySide(benchmark::State& state, const char* ours, std::chrono::steady_clock::duration ourTime,
                             const char* raw, std::chrono::steady_clock::duration rawTime) {
  double iterations = double(state.iterations());
  double ourUs = std::chrono::duration<double, std::micro>(ourTime).count() / iterations;
  double rawUs = std::chrono::duration<double, std::micro>(rawTime).count() / iterations;
  state.counters[ours] = ourUs;
  state.counters[raw] = rawUs;
  state.counters["ratio"] = ourUs / rawUs;
}

}  // namespace security::bench
