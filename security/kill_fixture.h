// Crash tests' way to stop a writer where SIGKILL or a power cut would: a
// child process runs one piece of work and is killed after a chosen delay.
// Drawing the delay across the time the work takes undisturbed spreads the
// kills over every step of it, the slow flushes of a rewrite included.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "security/files.h"

namespace security::testing {

// A child's report to its parent: `line` and a newline on the pipe `fd`. A
// child that cannot report ends at once with status 3.
inline void reportLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) ::_exit(3);
}

// A kill, unlike a power loss, keeps what reached the page cache, so files
// on a memory file system show the same outcomes of a kill as files on disk
// without waiting for the flushes. Temporary folders made after this call
// go there when the machine has one.
inline void killTestsOnMemoryFiles() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
}

// The write and flush calls of a process that a crash test stops dead in
// the middle of a chosen write. Unarmed they are the system's and count the
// writes; armed with `write` and `cut`, write number `write` (from 0,
// counted from the arming) puts only the first `cut` part of its bytes on
// file (none at all: the kill falls between that write and the one before),
// then the process kills itself with SIGKILL. Handed to every log of the
// work, it numbers their writes in the order they happen.
class KillingFiles : public FileOps {
 public:
  KillingFiles() = default;
  KillingFiles(int write, double cut) { arm(write, cut); }

  void arm(int write, double cut) {
    seen_ = 0;
    at_ = write;
    cut_ = cut;
  }
  // Before the kill, the point's name goes as one line to the file `path`:
  // the write's number, the file it went to and what `where` says.
  void announceTo(const std::string& path, std::function<std::string()> where = {}) {
    announce_ = path;
    where_ = std::move(where);
  }
  // The writes since the arming (or since made, unarmed).
  int writes() const { return seen_.load(); }

  ssize_t write(int fd, const void* data, size_t n) override {
    if (seen_.fetch_add(1) == at_) {
      if (!announce_.empty()) std::ofstream(announce_, std::ios::app) << name(fd) << "\n";
      const size_t part = size_t(double(n) * cut_);
      if (part > 0 && systemFileOps().write(fd, data, part) < 0) ::_exit(3);
      ::kill(::getpid(), SIGKILL);
    }
    return systemFileOps().write(fd, data, n);
  }
  int sync(int fd) override { return systemFileOps().sync(fd); }
  int truncate(int fd, off_t length) override { return systemFileOps().truncate(fd, length); }

 private:
  std::string name(int fd) const {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    std::string out = "write " + std::to_string(at_) + " to " + file.parent_path().filename().string() + "/" +
                      file.filename().string();
    if (cut_ == 0) out += " (before it)";
    if (where_) out += ", " + where_();
    return out;
  }

  std::atomic<int> seen_{0};
  int at_ = -1;
  double cut_ = 0;
  std::string announce_;
  std::function<std::string()> where_;
};

// The rounds of a crash loop bounded by its kill points instead of by time.
// The work's writes, counted in an undisturbed run, are the points: each is
// killed at once, in order, cut at a part of its bytes drawn from a fixed
// seed (a quarter of them before their first byte, between two writes). A
// point that a round did not reach (a busy machine sent the work down a
// path of other writes) is tried again, twice at most. One round more runs
// past the last write, so its work is acknowledged; then `further` rounds
// kill at points and cuts drawn at random, the end included.
class KillPlan {
 public:
  KillPlan(int points, int further, unsigned seed = 12345) : points_(points), further_(further), rng_(seed) {
    for (int w = 0; w <= points; ++w) queue_.push_back({w, cut(), 0});
  }

  // The next round's write and cut; false when the plan is done.
  bool next(int& write, double& cutAt) {
    if (queue_.empty()) {
      if (further_ == 0) return false;
      --further_;
      queue_.push_back({std::uniform_int_distribution<int>(0, points_)(rng_), cut(), 2});
    }
    current_ = queue_.front();
    queue_.pop_front();
    write = current_.write;
    cutAt = current_.cut;
    return true;
  }
  // The round's outcome: the name its child announced when it was killed
  // there, empty when it was not.
  void killed(const std::string& name) {
    if (!name.empty()) {
      names_.emplace(current_.write, name);
      ++kills_;
    } else if (current_.write < points_ && current_.tries < 2 && names_.count(current_.write) == 0) {
      queue_.push_back({current_.write, current_.cut, current_.tries + 1});
    }
  }

  int points() const { return points_; }
  int kills() const { return kills_; }
  // The first name each killed point was announced with, by write number.
  const std::map<int, std::string>& names() const { return names_; }
  // The points never killed at, as text ("" when none).
  std::string missed() const {
    std::string out;
    for (int w = 0; w < points_; ++w) {
      if (names_.count(w) == 0) out += " " + std::to_string(w);
    }
    return out;
  }

 private:
  struct Point {
    int write;
    double cut;
    int tries;
  };
  double cut() {
    if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) return 0;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  }

  int points_, further_;
  std::mt19937 rng_;
  std::deque<Point> queue_;
  Point current_{};
  std::map<int, std::string> names_;
  int kills_ = 0;
};

// The lines of the file at `path`, none when there is no file.
inline std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The last line of the file at `path`, empty when there is none.
inline std::string lastLine(const std::string& path) {
  const std::vector<std::string> all = lines(path);
  return all.empty() ? std::string() : all.back();
}

// Arms `files` to kill at write `write`, cut at `cut`, and names the point
// in the file `announce` with the last exchange the journal at `journal`
// shows begun before it.
inline void armAfterExchange(KillingFiles& files, int write, double cut, const std::string& announce,
                             const std::string& journal) {
  files.arm(write, cut);
  files.announceTo(announce, [journal] {
    const std::string last = lastLine(journal);
    return last.empty() ? std::string("before any exchange") : "after " + last;
  });
}

class KilledRun {
 public:
  using Work = std::function<void()>;

  // Forks; the child runs `prepare`, reports that it is ready, runs `work`,
  // reports that the work returned and exits. The parent runs `forked` when
  // given, waits for ready, sleeps `delay` and kills the child. Returns
  // whether the work returned before the kill: only then was its result
  // acknowledged. A child whose prepare or work throws fails the test.
  //
  // A child that starts threads must be forked from a parent that runs no
  // other thread (the thread sanitizer refuses threads in the child of a
  // multi-threaded fork): such a parent starts what the child talks to in
  // `forked`, right after the fork.
  static bool Run(const Work& prepare, const Work& work, std::chrono::microseconds delay,
                  const Work& forked = {}) {
    return run(prepare, work, delay, nullptr, forked);
  }

  // Forks; the child runs `prepare`, then `work`, which is expected to end
  // the child itself at a kill point it names (raising SIGKILL there). No
  // delay and no kill from the parent. Returns whether the work returned
  // instead; a child whose prepare or work throws fails the test.
  static bool AtKillPoint(const Work& prepare, const Work& work) {
    return run(prepare, work, std::chrono::microseconds(-1), nullptr, {});
  }

  // How long `work` takes after `prepare` when nothing interrupts it, timed
  // by the parent from the child's ready to its done.
  static std::chrono::microseconds Undisturbed(const Work& prepare, const Work& work, const Work& forked = {}) {
    std::chrono::microseconds span{0};
    EXPECT_TRUE(run(prepare, work, std::chrono::microseconds(-1), &span, forked));
    return span;
  }

 private:
  static bool run(const Work& prepare, const Work& work, std::chrono::microseconds delay,
                  std::chrono::microseconds* span, const Work& forked) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork";
      return false;
    }
    if (child == 0) {
      ::close(fds[0]);
      char sign = 'E';
      try {
        prepare();
        sign = 'R';
        (void)!::write(fds[1], &sign, 1);
        work();
        sign = 'D';
      } catch (...) {
        sign = 'E';
      }
      (void)!::write(fds[1], &sign, 1);
      ::_exit(sign == 'D' ? 0 : 3);
    }
    ::close(fds[1]);
    if (forked) forked();
    char sign = 0;
    const bool ready = ::read(fds[0], &sign, 1) == 1 && sign == 'R';
    const auto start = std::chrono::steady_clock::now();
    if (ready && delay.count() >= 0) {
      std::this_thread::sleep_for(delay);
      ::kill(child, SIGKILL);
    }
    sign = 0;
    const bool done = ::read(fds[0], &sign, 1) == 1 && sign == 'D';
    if (span) *span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    if (!ready || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) ADD_FAILURE() << "the child's work failed";
    return done;
  }
};

// A round's fixture built anew up to three times while building it fails
// only because a busy machine overran an exchange (`overran` says which
// failures those are); any other failure is thrown. Null when every try
// overran.
template <typename Round, typename Overran>
std::unique_ptr<Round> freshRound(Overran overran) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      return std::make_unique<Round>();
    } catch (...) {
      if (!overran(std::current_exception())) throw;
    }
  }
  return nullptr;
}

// Delays drawn evenly over [0, span] and half again beyond it, from a fixed
// seed so a failing round can be run again. The span is the work's time
// undisturbed; the extra half lets some rounds finish on a machine that has
// grown busier since, so a loop still reaches the end of the work.
class KillDelays {
 public:
  explicit KillDelays(std::chrono::microseconds span, unsigned seed = 12345) : span_(span + span / 2), rng_(seed) {}
  std::chrono::microseconds next() {
    return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span_.count())(rng_));
  }

 private:
  std::chrono::microseconds span_;
  std::mt19937_64 rng_;
};

// A crash loop: each of `rounds` rounds makes a fresh state; a child runs
// `start` on it (opening what the work needs, untimed), then the work that
// `start` returned, and is killed after a delay drawn over the longest of
// three undisturbed runs of that work. `check` is then called with whether
// the work was acknowledged and returns whether the kill left an unfinished
// rewrite behind. The loop must have reached both the inside of a rewrite
// and the end of the work. A machine that grew much busier after the span
// was measured (other test processes starting beside this one) can leave
// every kill before the end of the work: then the span is measured again,
// under the load of that moment, and as many rounds again are drawn over
// it, once.
template <class State>
void KillLoop(int rounds, const std::function<std::unique_ptr<State>()>& make,
              const std::function<KilledRun::Work(State&)>& start, const std::function<bool(State&, bool)>& check) {
  auto undisturbedSpan = [&] {
    std::chrono::microseconds span{0};
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<State> state = make();
      KilledRun::Work work;
      span = std::max(span, KilledRun::Undisturbed([&] { work = start(*state); }, [&] { work(); }));
    }
    return span;
  };
  int acknowledged = 0, unfinished = 0;
  for (unsigned pass = 0; pass < 2 && (acknowledged == 0 || unfinished == 0); ++pass) {
    KillDelays delays(undisturbedSpan(), 12345 + pass);
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << "pass " << pass << ", round " << round);
      std::unique_ptr<State> state = make();
      KilledRun::Work work;
      const bool done = KilledRun::Run([&] { work = start(*state); }, [&] { work(); }, delays.next());
      acknowledged += done;
      unfinished += check(*state, done);
    }
  }
  EXPECT_GT(unfinished, 0);
  EXPECT_GT(acknowledged, 0);
}

}  // namespace security::testing
