// A child process runs a task runtime controller's Start to its end and is
// killed in the middle of one of its writes: each write of the run once,
// then writes drawn at random; the parent, whose target text engines live on,
// builds the controller again over the reopened outboxes and store and
// starts the same effect. Across every kill no outbox entry is executed
// twice, the target's generate handler runs at most once per effect, and
// every resumed run ends terminal or with the refused lease that a
// cancelled acquisition leaves.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "security/kill_fixture.h"
#include "security/task/runtime_fixture.h"

namespace security {
namespace {

using testing::RuntimeRig;

// Rounds after every write was killed at once.
constexpr int kFurtherControllerKills = 24;

// Whether a code only says the machine was too busy for an exchange's time
// budget.
bool slowCode(const std::string& code) {
  return code == "resource_observation_stale" || code == "task_preparation_stale" ||
         code == "context_deadline_exceeded" || code == "runtime_no_reachable_candidate";
}

struct ControllerRound {
  testing::KillingFiles files;
  RuntimeRig rig{2};
  ResourcePlan draft;
  std::string journal;  // one line per exchange an outbox began, in any process
  int fd = -1;
  std::unique_ptr<TaskRuntimeController> controller;

  ControllerRound() {
    draft = rig.runtimeDraft({"device-1", "device-2"});
    journal = rig.boxes.file("exchanges");
    fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    rig.beforeOutboxExchange = [this](const std::string& target, const std::string& op, const OutboxEntry& e) {
      const std::string line = target + " " + op + " " + e.id + "\n";
      (void)!::write(fd, line.data(), line.size());
    };
    rig.files = &files;
    rig.reopenActorFiles();
    // The child actor starts the controller's threads, so the parent forks
    // it with no thread of its own running: the targets' sessions answer
    // from serve(), called right after the fork.
    rig.connect(false);
  }
  // Arms the kill in the child: write `write` of the run, cut at `cut`,
  // named with the last exchange an outbox began before it.
  void arm(int write, double cut) {
    testing::armAfterExchange(files, write, cut, rig.boxes.file("killed-at"), journal);
  }
  std::string killedAt() const { return testing::lastLine(rig.boxes.file("killed-at")); }
  void serve() { rig.startServing(); }
  ~ControllerRound() {
    controller.reset();
    ::close(fd);
  }

  void build() { controller = NewTaskRuntimeController(rig.config(draft, {"device-1"})); }
  TaskRuntimeStatus work() {
    controller->Start("effect-1");
    TaskRuntimeStatus s = RuntimeRig::settled(*controller, "effect-1");
    controller->Close();
    return s;
  }

  std::vector<std::string> exchanges() const { return testing::lines(journal); }
};

std::unique_ptr<ControllerRound> freshControllerRound() {
  return testing::freshRound<ControllerRound>([](std::exception_ptr e) { return slowCode(Code(e)) || isDisconnection(e); });
}

TEST(TaskRuntimeCrash, KilledRunsResumeRunningTheGenerationAtMostOnce) {
  testing::killTestsOnMemoryFiles();
  // The kill points: the writes of the whole run undisturbed.
  int points = 0;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<ControllerRound> r = freshControllerRound();
    ASSERT_TRUE(r);
    const std::string count = r->rig.boxes.file("writes");
    testing::KilledRun::Undisturbed([&] { r->build(), r->files.arm(-1, 0); },
                                    [&] {
                                      r->work();
                                      std::ofstream(count) << r->files.writes();
                                    },
                                    [&] { r->serve(); });
    points = std::max(points, std::stoi(testing::lastLine(count)));
  }
  ASSERT_GT(points, 0);
  testing::KillPlan plan(points, kFurtherControllerKills);
  int rounds = 0, acknowledged = 0, proposed = 0, cancelled = 0, refusedLeases = 0;
  int write = 0;
  double cut = 0;
  while (plan.next(write, cut)) {
    SCOPED_TRACE(::testing::Message() << "round " << rounds << ", write " << write << " cut " << cut);
    ++rounds;
    std::unique_ptr<ControllerRound> made = freshControllerRound();
    ASSERT_TRUE(made);
    ControllerRound& r = *made;
    std::string childCode;
    const bool done = testing::KilledRun::Run(
        [&] {
          r.build();
          r.arm(write, cut);
        },
        [&] { childCode = r.work().code; }, std::chrono::microseconds(-1), [&] { r.serve(); });
    acknowledged += done;
    plan.killed(r.killedAt());

    // The restarted actor: everything reopened, the controller built again,
    // the same effect started until it is no longer cut off by a busy
    // machine.
    TaskRuntimeStatus s;
    for (int attempt = 0; attempt < 3; ++attempt) {
      r.rig.restart();
      r.build();
      s = r.work();
      if (s.phase == "terminal" || !slowCode(s.code)) break;
    }
    ASSERT_EQ(s.phase, "terminal") << s.code;
    if (s.code == "resource_lease_receipt") {
      // A lease cut off before it left and then cancelled: the effect
      // failed without a command.
      EXPECT_EQ(s.state, "failed");
      EXPECT_EQ(CodeOf([&] { r.rig.effect.at("device-1")->Entry("effect-1"); }), "outbox_missing");
      EXPECT_TRUE(r.rig.views().empty());
    } else {
      ASSERT_TRUE(s.code == "text_proposed" || s.code == "cancelled_before_dispatch") << s.code;
      EXPECT_EQ(r.rig.effect.at("device-1")->Entry("effect-1").phase, "terminal");
      const auto views = r.rig.views();
      ASSERT_EQ(views.size(), 1u);
      EXPECT_TRUE(views[0].receiptVerified);
      EXPECT_EQ(views[0].code, s.code);
    }
    if (done && childCode == "text_proposed") {
      EXPECT_EQ(s.code, "text_proposed");
    }
    proposed += s.code == "text_proposed";
    cancelled += s.code == "cancelled_before_dispatch";
    refusedLeases += s.code == "resource_lease_receipt";

    // No entry was executed twice, and the generation ran at most once:
    // exactly once when the effect ended with its proposal.
    std::map<std::string, int> executes;
    for (const std::string& line : r.exchanges()) {
      std::istringstream in(line);
      std::string target, op, id;
      in >> target >> op >> id;
      if (op == "execute") {
        EXPECT_EQ(++executes[target + " " + id], 1) << line;
      }
    }
    EXPECT_EQ(r.rig.generations("device-1"), s.code == "text_proposed" ? 1 : 0);
    EXPECT_EQ(r.rig.generations("device-2"), 0);
  }
  EXPECT_EQ(plan.missed(), "") << "points never killed at";
  EXPECT_GT(acknowledged, 0);
  EXPECT_LT(acknowledged, rounds);
  EXPECT_GT(proposed, 0);
  RecordProperty("kill_points", points);
  RecordProperty("kills", plan.kills());
  for (const auto& [w, name] : plan.names()) RecordProperty("point_" + std::to_string(w), name);
  RecordProperty("acknowledged", acknowledged);
  RecordProperty("cancelled", cancelled);
  RecordProperty("refused_leases", refusedLeases);
}

}  // namespace
}  // namespace security
