// A child records stops and is killed at a random point of the work; every
// reopen must succeed and hold every stop the child had acknowledged.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "security/kill_fixture.h"
#include "security/task/text_engine_fixture.h"

namespace security {
namespace {

using testing::KilledRun;
using testing::TextEngineRig;

constexpr int kKills = 200;
constexpr int kStopsPerChild = 2;

// Generation k of round `round`, issued at a clock of its own so every
// process builds the same signed request.
TextEngineRig::Effect generation(TextEngineRig& rig, int round, int k) {
  rig.clock = testing::kNow + int64_t(round) * 1000 + k;
  return rig.generate("gen-" + std::to_string(round) + "-" + std::to_string(k));
}

TEST(TextStopCrash, EveryAcknowledgedStopSurvivesAKill) {
  TextEngineRig rig;
  // Rounds lie 1000 s apart on the test clock: the local grant covers them,
  // and each round's stops are pruned in the next.
  rig.policy.networks["net-1"].grants["grant-alpha"].expires = testing::kNow + (kKills + 2) * 1000;
  std::filesystem::create_directory(rig.ledger());
  std::filesystem::permissions(rig.ledger(), std::filesystem::perms::owner_all);
  // A kill leaves the page cache in place, so what a rename made visible
  // stays visible without the file's flush; leaving the flushes out fits
  // many kills in little time.
  testing::ScriptedOps ops;
  ops.skipSync = true;

  int round = 0;
  std::unique_ptr<textStopRegistry> registry;
  auto prepare = [&] {
    registry = textStopRegistry::open(rig.ledger(), rig.journalKey, rig.device.view(), rig.policy,
                                      rig.log.readers, &ops);
  };
  auto work = [&] {
    for (int k = 0; k < kStopsPerChild; ++k) {
      TextEngineRig::Effect s = rig.stop(generation(rig, round, k), "stop-" + std::to_string(round) + "-" +
                                                                        std::to_string(k));
      registry->request(s.request, s.payload, rig.source(), rig.clock, rig.store());
    }
  };
  round = -1;  // stops that no later round checks
  // Drawn over twice the undisturbed time: a forked child's first stop is
  // slower than the parent's measure, and some work must finish.
  testing::KillDelays delays(2 * KilledRun::Undisturbed(prepare, work));
  std::filesystem::remove(rig.ledger() + "/" + kTextStopFile);

  int acknowledged = 0, cut = 0;
  for (round = 1; round <= kKills; ++round) {
    const bool done = KilledRun::Run(prepare, work, delays.next());
    acknowledged += done;
    // The node's open: the engine holds the ledger's lock and removes a
    // rewrite that was never renamed, then opens the registry.
    if (discardUnfinishedWrite(rig.ledger() + "/" + kTextStopFile)) ++cut;
    ASSERT_EQ(CodeOf([&] { prepare(); }), "") << "round " << round;
    if (!done) continue;
    for (int k = 0; k < kStopsPerChild; ++k) {
      TextEngineRig::Effect g = generation(rig, round, k);
      Command c = TextEngineRig::commandOf(g.request);
      textStopTarget t{c.network, rig.task, "chat-1", c.subject, c.target, c.id, c.epoch, taskFenceHash(rig.fence),
                       requestHash(g.request), c.expires};
      ASSERT_EQ(CodeOf([&] { registry->begin(t); }), "task_text_stopped") << "round " << round << " stop " << k;
    }
  }
  // Kills fell before and after the work was acknowledged.
  EXPECT_GT(acknowledged, 0);
  EXPECT_LT(acknowledged, kKills);
  RecordProperty("acknowledged", acknowledged);
  RecordProperty("unfinished_rewrites", cut);
}

}  // namespace
}  // namespace security
