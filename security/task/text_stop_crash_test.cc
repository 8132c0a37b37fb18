// A child records stops until it is killed at a random point; every reopen
// must succeed and hold every stop the child had acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "security/task/text_engine_fixture.h"

namespace security {
namespace {

using testing::TextEngineRig;

constexpr int kKills = 200;
constexpr int kStopsPerChild = 60;  // below the registry's 64 live entries

// Generation k of round `round`, issued at a clock of its own so every
// process builds the same signed request.
TextEngineRig::Effect generation(TextEngineRig& rig, int round, int k) {
  rig.clock = testing::kNow + int64_t(round) * 1000 + k;
  return rig.generate("gen-" + std::to_string(round) + "-" + std::to_string(k));
}

[[noreturn]] void recordUntilKilled(TextEngineRig& rig, int round, int out) {
  int status = 0;
  // A kill leaves the page cache in place, so what a rename made visible
  // stays visible without the file's flush; the flushes are left out to
  // fit many kills in little time.
  testing::ScriptedOps ops;
  ops.skipSync = true;
  try {
    auto registry = textStopRegistry::open(rig.ledger(), rig.journalKey, rig.device.view(), rig.policy,
                                           rig.log.readers, &ops);
    int opened = -1;
    if (::write(out, &opened, sizeof opened) != sizeof opened) status = 3;
    for (int k = 0; k < kStopsPerChild; ++k) {
      TextEngineRig::Effect g = generation(rig, round, k);
      TextEngineRig::Effect s = rig.stop(g, "stop-" + std::to_string(round) + "-" + std::to_string(k));
      registry->request(s.request, s.payload, rig.source(), rig.clock, rig.store());
      // Acknowledged: the request returned.
      if (::write(out, &k, sizeof k) != sizeof k) status = 3;
    }
  } catch (...) {
    int failed = -2;
    status = ::write(out, &failed, sizeof failed) == sizeof failed ? 2 : 3;
  }
  ::pause();
  ::_exit(status);
}

TEST(TextStopCrash, EveryAcknowledgedStopSurvivesAKill) {
  TextEngineRig rig;
  // Rounds lie 1000 s apart on the test clock: the local grant covers them.
  rig.policy.networks["net-1"].grants["grant-alpha"].expires = testing::kNow + (kKills + 2) * 1000;
  std::filesystem::create_directory(rig.ledger());
  std::filesystem::permissions(rig.ledger(), std::filesystem::perms::owner_all);
  std::mt19937 random(std::random_device{}());
  // A stop takes a few hundredths of a second under the sanitizers.
  std::uniform_int_distribution<int> stopsBefore(0, 3);
  std::uniform_int_distribution<int> delay(0, 20000);
  int acknowledged = 0, cut = 0;
  for (int round = 1; round <= kKills; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      recordUntilKilled(rig, round, fds[1]);
    }
    ::close(fds[1]);
    // A failed check below still ends and reaps the child.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    } reaper{child};
    // The kill falls at a random point after a random number of
    // acknowledged stops, so it lands inside a stop whatever the speed of
    // the machine; now and then during the open.
    std::vector<int> acked;
    int k = 0;
    if (round % 8 != 0) {
      ASSERT_EQ(::read(fds[0], &k, sizeof k), ssize_t(sizeof k)) << "round " << round;
      ASSERT_EQ(k, -1) << "round " << round << ": the child could not open the registry";
      for (int wanted = stopsBefore(random); int(acked.size()) < wanted;) {
        ASSERT_EQ(::read(fds[0], &k, sizeof k), ssize_t(sizeof k)) << "round " << round;
        ASSERT_NE(k, -2) << "round " << round << ": the child's stop was refused";
        acked.push_back(k);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed with " << WEXITSTATUS(status);
    while (::read(fds[0], &k, sizeof k) == sizeof k) {
      ASSERT_NE(k, -2) << "round " << round << ": the child's stop was refused";
      if (k >= 0) acked.push_back(k);
    }
    ::close(fds[0]);
    acknowledged += int(acked.size());

    // The node's open: the engine holds the ledger's lock and removes a
    // rewrite that was never renamed, then opens the registry.
    if (discardUnfinishedWrite(rig.ledger() + "/" + kTextStopFile)) ++cut;
    std::unique_ptr<textStopRegistry> registry;
    ASSERT_EQ(CodeOf([&] {
                registry = textStopRegistry::open(rig.ledger(), rig.journalKey, rig.device.view(), rig.policy,
                                                  rig.log.readers);
              }),
              "")
        << "round " << round;
    for (int a : acked) {
      TextEngineRig::Effect g = generation(rig, round, a);
      Command c = TextEngineRig::commandOf(g.request);
      textStopTarget t{c.network, rig.task, "chat-1", c.subject, c.target, c.id, c.epoch, taskFenceHash(rig.fence),
                       requestHash(g.request), c.expires};
      ASSERT_EQ(CodeOf([&] { registry->begin(t); }), "task_text_stopped") << "round " << round << " stop " << a;
    }
  }
  // The kills fell after many acknowledged stops.
  EXPECT_GT(acknowledged, kKills / 2);
  RecordProperty("acknowledged", acknowledged);
  RecordProperty("unfinished_rewrites", cut);
}

}  // namespace
}  // namespace security
