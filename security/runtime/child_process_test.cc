#include "security/runtime/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "security/runtime/provider_fixture.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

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
  auto start = SteadyClock::now();
  ChildResult r = runChild(run);
  EXPECT_LT(SteadyClock::now() - start, 3s);
  EXPECT_TRUE(r.deadlineReached && r.killed);
  EXPECT_FALSE(r.exitedZero);
}

TEST_F(ChildProcessTest, StopAnsweredWithinTheGrace) {
  ChildRun run = shell("trap 'echo stopped; exit 0' TERM; touch trapped; sleep 30 & wait");
  run.stopGrace = 2s;
  run.deadline = 30s;
  CancelContext cancel;
  run.cancel = &cancel;
  // The stop comes once the shell has set its trap, however slow its start.
  std::thread stopper([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(workspace + "/trapped"); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto start = SteadyClock::now();
  ChildResult r = runChild(run);
  stopper.join();
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_TRUE(r.cancelled && r.exitedZero);
  EXPECT_FALSE(r.killed || r.deadlineReached);
  EXPECT_EQ(r.output, "stopped\n");
}

TEST_F(ChildProcessTest, StopIgnoredIsKilledAfterTheGrace) {
  ChildRun run = shell("trap '' TERM; echo partial; sleep 30");
  run.stopGrace = 300ms;
  run.deadline = 200ms;
  auto start = SteadyClock::now();
  ChildResult r = runChild(run);
  auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(r.deadlineReached && r.killed);
  EXPECT_FALSE(r.exitedZero || r.cancelled);
}

// Programs that leave a process behind outside their own group: each writes
// the escaped process's pid to "escaped" (whole, through a rename) once it
// runs, then the program ends as the case says.
TEST_F(ChildProcessTest, EscapedDescendantsEndWithTheRun) {
  // Perl is part of every Debian system; the grandchild renames its pid
  // into place and sleeps.
  const std::string record = "open(F, \">escaped.tmp\"); print F $$; close F; rename \"escaped.tmp\", \"escaped\"; ";
  const std::string doubleForkSetsid =
      "perl -e 'use POSIX; if (fork == 0) { setsid(); if (fork == 0) { " + record +
      "sleep 30 } POSIX::_exit(0) } wait';";
  const std::string newGroup = "perl -e 'if (fork == 0) { setpgrp(0, 0); " + record + "sleep 30 }';";
  const std::string setsidShell = "setsid sh -c 'echo $$ > escaped.tmp; mv escaped.tmp escaped; exec sleep 30' &";
  const std::string waitForIt = " while [ ! -s escaped ]; do sleep 0.01; done; echo done";
  struct Case {
    const char* name;
    std::string command;
    bool zero;   // the program exits by itself with 0
    bool grace;  // ended with a stop grace rather than a kill
  } cases[] = {
      {"double fork with setsid, then exit", doubleForkSetsid + waitForIt, true, false},
      {"new process group, then exit", newGroup + waitForIt, true, false},
      {"setsid holding standard output, then exit", setsidShell + waitForIt, true, false},
      {"double fork with setsid, killed at the deadline", doubleForkSetsid + waitForIt + "; sleep 30", false, false},
      {"new process group, stopped with a grace", newGroup + waitForIt + "; trap 'exit 0' TERM; sleep 30 & wait",
       true, true},
  };
  for (const auto& tc : cases) {
    const std::string pidFile = workspace + "/escaped";
    std::filesystem::remove(pidFile);
    ChildRun run = shell(tc.command);
    run.deadline = 2s;
    if (tc.grace) run.stopGrace = 1s;
    auto start = SteadyClock::now();
    ChildResult r = runChild(run);
    EXPECT_LT(SteadyClock::now() - start, 4s) << tc.name;
    EXPECT_EQ(r.exitedZero, tc.zero) << tc.name;
    EXPECT_EQ(r.output, "done\n") << tc.name;
    pid_t escaped = pid_t(std::atoi(testing::readAll(pidFile).c_str()));
    ASSERT_GT(escaped, 0) << tc.name;
    // Gone and reaped already, with nothing left for this process to reap.
    EXPECT_EQ(::kill(escaped, 0), -1) << tc.name;
    EXPECT_EQ(errno, ESRCH) << tc.name;
    EXPECT_TRUE(testing::runningChildren().empty()) << tc.name;
  }
}

TEST_F(ChildProcessTest, NodeDescriptorsStayInTheNode) {
  // Only the three standard descriptors reach the program.
  ChildResult r = runChild(shell("ls /proc/self/fd"));
  EXPECT_TRUE(r.exitedZero);
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");  // 3 is the directory ls reads
}

// Without a group of its own the program stays in the node's group; a
// process it left holding standard output is waited for the drain time
// after its exit, reported, and ended before the run returns.
TEST_F(ChildProcessTest, WithoutAGroupAHeldOutputIsReportedAndEnded) {
  struct Case {
    const char* name;
    const char* command;
    std::chrono::milliseconds deadline;
    bool exitedZero, killed, outputHeld;
  } cases[] = {
      {"plain exit", "echo done", 5000ms, true, false, false},
      {"a descendant holding output", "sleep 5 & echo $!", 5000ms, true, false, true},
      {"killed at the deadline", "sleep 5 & echo $!; sleep 30", 200ms, false, true, false},
  };
  for (const auto& c : cases) {
    ChildRun run = shell(c.command);
    run.ownGroup = false;
    run.deadline = c.deadline;
    run.outputDrain = 200ms;
    auto start = SteadyClock::now();
    ChildResult r = runChild(run);
    EXPECT_LT(SteadyClock::now() - start, 1800ms) << c.name;
    EXPECT_EQ(r.exitedZero, c.exitedZero) << c.name;
    EXPECT_EQ(r.killed, c.killed) << c.name;
    EXPECT_EQ(r.outputHeld, c.outputHeld) << c.name;
    // The descendant (its pid echoed) is gone; a killed run may have been
    // cut off before the pid was read.
    pid_t descendant = ::atoi(r.output.c_str());
    if (c.outputHeld) {
      EXPECT_GT(descendant, 0) << c.name;
    }
    if ((c.outputHeld || c.killed) && descendant > 0) {
      EXPECT_EQ(::kill(descendant, 0), -1) << c.name;
      EXPECT_EQ(errno, ESRCH) << c.name;
    }
    testing::expectNoChildren();
  }
  // The program's group is the node's.
  ChildRun group = shell("cut -d' ' -f5 /proc/$$/stat");
  group.ownGroup = false;
  ChildResult g = runChild(group);
  EXPECT_TRUE(g.exitedZero);
  EXPECT_EQ(::atoi(g.output.c_str()), ::getpgrp());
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

// The keeper is a small program of its own, not a copy of the node: a node
// holding a large heap starts runs whose keeper maps a small fraction of it,
// and the keeper still ends the program when the run is dropped.
TEST_F(ChildProcessTest, KeeperIsNoCopyOfTheNode) {
  std::vector<char> heap(size_t(256) << 20, 'x');
  ChildRun run = shell("exec sleep 30");
  run.ownGroup = false;
  std::unique_ptr<RunningChild> child = RunningChild::start(run);
  ASSERT_NE(child, nullptr);
  std::vector<pid_t> keepers = testing::runningChildren();
  ASSERT_EQ(keepers.size(), 1u);
  std::string status = testing::readAll("/proc/" + std::to_string(keepers[0]) + "/status");
  size_t at = status.find("VmSize:");
  ASSERT_NE(at, std::string::npos);
  long sizeKiB = std::atol(status.c_str() + at + 7);
  EXPECT_GT(sizeKiB, 0);
  EXPECT_LT(sizeKiB, 64L << 10) << "the keeper maps as much as the node";
  EXPECT_EQ(heap[heap.size() / 2], 'x');
  child.reset();
  testing::expectNoChildren();
}

}  // namespace
}  // namespace security
