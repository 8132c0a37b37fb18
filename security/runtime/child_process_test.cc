#include "security/runtime/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "security/runtime/provider_fixture.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChildProcessTest : public testing::ProviderFixture {
 protected:
  ChildRun shell(const std::string& command) {
    ChildRun run;
    run.executable = "/bin/sh";
    run.args = {"-c", command};
    run.directory = workspace;
    run.environment = {"PATH=/usr/bin:/bin"};
    run.outputLimit = 1 << 20;
    run.deadline = 5s;
    return run;
  }
};

TEST_F(ChildProcessTest, InputAndOutputBothLargerThanAPipe) {
  ChildRun run = shell("cat");
  run.input = std::string(300000, 'x') + "end";
  ChildResult r = runChild(run);
  EXPECT_TRUE(r.started && r.exitedZero);
  EXPECT_FALSE(r.overflow || r.killed || r.deadlineReached || r.cancelled);
  EXPECT_EQ(r.output, run.input);
}

TEST_F(ChildProcessTest, ChildNotReadingItsInput) {
  // The unread input meets a closed pipe; the node is not hurt by SIGPIPE.
  ChildRun run = shell("echo ok");
  run.input = std::string(1 << 20, 'x');
  ChildResult r = runChild(run);
  EXPECT_TRUE(r.exitedZero);
  EXPECT_EQ(r.output, "ok\n");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(ChildProcessTest, NotStarted) {
  ChildRun missing = shell("true");
  missing.executable = dir + "/missing";
  EXPECT_FALSE(runChild(missing).started);
  ChildRun badDirectory = shell("true");
  badDirectory.directory = dir + "/missing";
  EXPECT_FALSE(runChild(badDirectory).started);
}

TEST_F(ChildProcessTest, ExitStatusAndOutputLimit) {
  ChildResult failed = runChild(shell("exit 7"));
  EXPECT_TRUE(failed.started);
  EXPECT_FALSE(failed.exitedZero);
  ChildRun exact = shell("printf 1234567890");
  exact.outputLimit = 10;
  ChildResult r = runChild(exact);
  EXPECT_TRUE(r.exitedZero && !r.overflow);
  EXPECT_EQ(r.output, "1234567890");
  exact.outputLimit = 9;
  r = runChild(exact);
  EXPECT_TRUE(r.overflow);
  EXPECT_LE(r.output.size(), 9u);
}

TEST_F(ChildProcessTest, DeadlineKillsTheGroup) {
  ChildRun run = shell("sleep 30 & sleep 30");
  run.deadline = 200ms;
  auto start = Clock::now();
  ChildResult r = runChild(run);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(r.deadlineReached && r.killed);
  EXPECT_FALSE(r.exitedZero);
}

TEST_F(ChildProcessTest, StopAnsweredWithinTheGrace) {
  ChildRun run = shell("trap 'echo stopped; exit 0' TERM; sleep 30 & wait");
  run.stopGrace = 2s;
  run.deadline = 30s;
  CancelContext cancel;
  run.cancel = &cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto start = Clock::now();
  ChildResult r = runChild(run);
  stopper.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(r.cancelled && r.exitedZero);
  EXPECT_FALSE(r.killed || r.deadlineReached);
  EXPECT_EQ(r.output, "stopped\n");
}

TEST_F(ChildProcessTest, StopIgnoredIsKilledAfterTheGrace) {
  ChildRun run = shell("trap '' TERM; echo partial; sleep 30");
  run.stopGrace = 300ms;
  run.deadline = 200ms;
  auto start = Clock::now();
  ChildResult r = runChild(run);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(r.deadlineReached && r.killed);
  EXPECT_FALSE(r.exitedZero || r.cancelled);
}

TEST_F(ChildProcessTest, OutputHeldOutsideTheGroupIsWaitedForBriefly) {
  // A process in a session of its own escapes the group kill and holds
  // standard output; the run stops waiting for it after the drain time.
  ChildRun run = shell("setsid sleep 30 & echo done");
  run.outputDrain = 200ms;
  auto start = Clock::now();
  ChildResult r = runChild(run);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(r.exitedZero);
  EXPECT_EQ(r.output, "done\n");
  // That process is this test's own leftover, not a run's: end it here.
  for (int i = 0; i < 50 && testing::runningChildren().empty(); ++i) std::this_thread::sleep_for(20ms);
  for (pid_t p : testing::runningChildren()) ::kill(p, SIGKILL);
}

// Without a group of its own the child alone is killed; a process it left
// holding standard output ends the wait after the drain time and is
// reported.
TEST_F(ChildProcessTest, WithoutAGroupOnlyTheChildIsKilled) {
  struct Case {
    const char* name;
    const char* command;
    std::chrono::milliseconds deadline;
    bool exitedZero, killed, outputHeld;
  } cases[] = {
      {"plain exit", "echo done", 5000ms, true, false, false},
      {"a descendant holding output", "sleep 2 & echo done", 5000ms, true, false, true},
      {"killed at the deadline", "exec sleep 30", 200ms, false, true, false},
  };
  for (const auto& c : cases) {
    ChildRun run = shell(c.command);
    run.ownGroup = false;
    run.deadline = c.deadline;
    run.outputDrain = 200ms;
    auto start = Clock::now();
    ChildResult r = runChild(run);
    EXPECT_LT(Clock::now() - start, 1800ms) << c.name;
    EXPECT_EQ(r.exitedZero, c.exitedZero) << c.name;
    EXPECT_EQ(r.killed, c.killed) << c.name;
    EXPECT_EQ(r.outputHeld, c.outputHeld) << c.name;
    // The descendant was not killed: it ends by itself.
    testing::expectNoChildren();
  }
}

TEST_F(ChildProcessTest, RunningChildExchange) {
  ChildRun run = shell("while read line; do echo \"got $line\"; done");
  run.ownGroup = false;
  std::unique_ptr<RunningChild> child = RunningChild::start(run);
  ASSERT_NE(child, nullptr);
  std::string out;
  for (const char* line : {"one\n", "two\n"}) {
    ASSERT_EQ(child->write(line, std::strlen(line)), ssize_t(std::strlen(line)));
    size_t want = out.size() + std::strlen(line) + 4;
    while (out.size() < want) {
      pollfd fd{child->output(), POLLIN, 0};
      ASSERT_EQ(::poll(&fd, 1, 5000), 1);
      char buf[64];
      ssize_t n = ::read(child->output(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      out.append(buf, size_t(n));
    }
  }
  EXPECT_EQ(out, "got one\ngot two\n");
  child->closeInput();
  EXPECT_TRUE(child->wait());
  // Killing a reaped child is harmless.
  child->kill();
}

TEST_F(ChildProcessTest, RunningChildKilledAndWritingToIt) {
  ChildRun run = shell("exec sleep 30");
  run.ownGroup = false;
  std::unique_ptr<RunningChild> child = RunningChild::start(run);
  ASSERT_NE(child, nullptr);
  child->kill();
  EXPECT_FALSE(child->wait());
  // Its input has no reader now: EPIPE, and no SIGPIPE reaches the node.
  EXPECT_EQ(child->write("x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ChildRun missing = run;
  missing.executable = dir + "/missing";
  EXPECT_EQ(RunningChild::start(missing), nullptr);
}

}  // namespace
}  // namespace security
