// A fresh directory for benchmark files under $ORV_BENCH_DIR, or under the
// current directory when it is not set, removed at the end. A tmpfs
// directory makes fsync free and any comparison with it meaningless. Also the
// counters of a measurement taken side by side with its raw baseline.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "security/files.h"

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

// A CPU-time clock over one of clock_gettime's CPU clocks.
template <clockid_t Id>
struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() {
    timespec t{};
    ::clock_gettime(Id, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
};

// The CPU time of the calling thread: on a machine shared with other work
// it leaves out the time the thread waited for a core.
using ThreadCpuClock = CpuClock<CLOCK_THREAD_CPUTIME_ID>;
// The CPU time of the whole process (every thread): an exchange between
// two threads of one process costs the CPU of both.
using ProcessCpuClock = CpuClock<CLOCK_PROCESS_CPUTIME_ID>;

// Write calls that reach the file and flushes that do nothing: the CPU cost
// of a log that the disk would hide, or a large log built in seconds.
class UnsyncedOps : public FileOps {
 public:
  ssize_t write(int fd, const void* data, size_t n) override { return ::write(fd, data, n); }
  int sync(int) override { return 0; }
};

// The newline-ended lines of `bytes` (a log's, or its tail from a line's
// start), each with its newline; a last line without one is refused.
inline std::vector<std::string> linesOf(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos) throw std::runtime_error("a log line without its newline");
    out.push_back(bytes.substr(at, end + 1 - at));
    at = end + 1;
  }
  return out;
}

// An append-only file beside a log, made durable the way a log makes a
// line durable: one write, then fsync. What a benchmark's raw side pays for
// each record the code under test must flush.
class RawLog {
 public:
  explicit RawLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  }
  ~RawLog() { ::close(fd_); }
  RawLog(const RawLog&) = delete;
  RawLog& operator=(const RawLog&) = delete;
  void durable(const std::string& data) {
    if (::write(fd_, data.data(), data.size()) != ssize_t(data.size()) || ::fsync(fd_) != 0) {
      throw std::runtime_error("raw write failed");
    }
  }

 private:
  int fd_;
};

// Sets the per-iteration microseconds of both sides, under their names, and
// their ratio.
inline void reportSideBySide(benchmark::State& state, const char* ours, std::chrono::nanoseconds ourTime,
                             const char* raw, std::chrono::nanoseconds rawTime) {
  double iterations = double(state.iterations());
  double ourUs = std::chrono::duration<double, std::micro>(ourTime).count() / iterations;
  double rawUs = std::chrono::duration<double, std::micro>(rawTime).count() / iterations;
  state.counters[ours] = ourUs;
  state.counters[raw] = rawUs;
  state.counters["ratio"] = ourUs / rawUs;
}

// Five repetitions, each timed as a whole by the wall clock, with the
// fastest one ("_min") among the statistics: on a machine shared with other
// work the least disturbed run is the best estimate of the code's own cost.
inline void repeatedFastest(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Repetitions(5)->ComputeStatistics(
      "min", [](const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); });
}

// Times a cached view against a plain lookup of the same answer (a copy out
// of a map: the least a cached answer can cost), side by side in each
// iteration, and reports both in nanoseconds with their ratio.
template <class View, class Lookup>
void timeCachedViewAgainstLookup(benchmark::State& state, View view, Lookup lookup) {
  using Clock = std::chrono::steady_clock;
  double viewNs = 0, baseNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto v = view();
    auto t1 = Clock::now();
    auto w = lookup();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(w);
    viewNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    baseNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  double n = double(state.iterations());
  state.counters["view_ns"] = viewNs / n;
  state.counters["lookup_ns"] = baseNs / n;
  state.counters["ratio"] = viewNs / baseNs;
}

}  // namespace security::bench
