#include "security/runtime/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
    auto start = Clock::now();
    ChildResult r = runChild(run);
    EXPECT_LT(Clock::now() - start, 4s) << tc.name;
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

}  // namespace
}  // namespace security
