// A node killed at random points while it saves runtime bootstraps: every
// reopen (which drops an unfinished save) finds, for each task, no
// bootstrap or the complete one, and every acknowledged save is there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "security/broker/installation_test_fixture.h"
#include "security/kill_fixture.h"

namespace security {
namespace {

using namespace testing;

constexpr int kBootstrapKills = 120;
constexpr int kSavesPerRound = 2;

std::string taskOf(int round, int i) { return "task-" + std::to_string(round) + "-" + std::to_string(i); }

struct BootstrapCrash : InstallationTest {
  static void SetUpTestSuite() { testing::killTestsOnMemoryFiles(); }
  TaskRuntimeInstallation record = installTasks();
  std::set<std::string> tried, acked;
  std::string failure;
  int64_t doneMicros = -1;

  [[noreturn]] void work(int round, int fd) {
    const auto start = std::chrono::steady_clock::now();
    try {
      for (int i = 0; i < kSavesPerRound; ++i) {
        const std::string task = taskOf(round, i);
        reportLine(fd, "s " + task);
        SaveTaskRuntimeBootstrap(*s, draftFrom(record, task), record.preferredTargets);
        reportLine(fd, "S " + task);
      }
    } catch (const std::exception& e) {
      reportLine(fd, std::string("E ") + e.what());
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    reportLine(fd, "D " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
    for (;;) ::pause();
  }

  void read(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    std::istringstream lines(all);
    doneMicros = -1;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, a;
      words >> kind >> a;
      if (kind == "s") tried.insert(a);
      if (kind == "S") acked.insert(a);
      if (kind == "D") doneMicros = std::stoll(a);
      if (kind == "E") failure = line;
    }
  }

  // Checks the tasks of the last round, or all of them.
  void verify(int round, bool all = false) {
    std::lock_guard<std::mutex> lock(s->mu);
    for (const std::string& task : tried) {
      if (!all && round > 0 && task.rfind(taskOf(round - 1, 0).substr(0, taskOf(round - 1, 0).size() - 1), 0) != 0) {
        continue;
      }
      RuntimeBootstrap b;
      const std::string code = CodeOf([&] { b = loadTaskRuntimeBootstrap(*s, "net-1", task); });
      if (acked.count(task)) {
        ASSERT_EQ(code, "") << "round " << round << " lost " << task;
      } else {
        ASSERT_TRUE(code == "" || code == "runtime_bootstrap_unavailable") << task << ": " << code;
      }
      if (code.empty()) {
        EXPECT_EQ(Canonical(b.draft), Canonical(draftFrom(record, task))) << task;
      }
    }
  }
};

TEST_F(BootstrapCrash, KilledSavesLeaveNoBootstrapOrTheWholeOne) {
  // A kill, unlike a power loss, keeps what reached the page cache.
  std::mt19937 random(std::random_device{}());
  int64_t span = 20000;  // microseconds the kills are spread over
  // More than half of kBootstrapKills kills must fall inside the work. On a
  // machine so busy that the parent's wake after its delay overruns the
  // whole work, more rounds run, up to three times as many, until they have.
  int inside = 0;
  int round = 0;
  for (; round < kBootstrapKills || (inside <= kBootstrapKills / 2 && round < 3 * kBootstrapKills); ++round) {
    s->Close();
    s = node.open("", "", services());
    verify(round);
    if (HasFatalFailure()) return;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      work(round, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    read(fds[0]);
    ::close(fds[0]);
    ASSERT_EQ(failure, "") << "round " << round;
    // Keep the kills inside the work however loaded the machine is.
    if (doneMicros >= 0) {
      span = std::max(doneMicros, span * 4 / 5);
    } else {
      ++inside;
      span = std::min<int64_t>(span * 9 / 8, 5'000'000);
    }
  }
  s->Close();
  s = node.open("", "", services());
  verify(round, true);
  EXPECT_GT(inside, kBootstrapKills / 2) << "of " << round << " rounds";
  EXPECT_GT(acked.size(), 10u);
}

}  // namespace
}  // namespace security
