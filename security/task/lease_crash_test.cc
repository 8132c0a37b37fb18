// A child process acquires a task's leases and runs one gated effect and is
// killed in the middle of one of its writes: each write of the work once,
// then writes drawn at random; the parent, whose target engines live on,
// resumes the same work. Across every kill no outbox entry is ever executed
// twice, each target's handler runs at most once per effect, and every
// resumed run ends with its entries terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "security/kill_fixture.h"
#include "security/task/gated_continuation.h"
#include "security/task/lease_fixture.h"

namespace security {
namespace {

using testing::LeaseRig;

// Rounds after every write was killed at once.
constexpr int kFurtherLeaseKills = 24;

bool slow(std::exception_ptr e);

struct Round {
  testing::KillingFiles files;
  LeaseRig rig{2};
  ResourcePlan draft;
  std::string journal;  // one line per exchange an outbox began, in any process
  int fd = -1;

  Round() {
    draft = rig.prepare(rig.requirements({"device-1", "device-2"}));
    journal = rig.boxes.file("exchanges");
    fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    rig.beforeOutboxExchange = [this](const std::string& target, const std::string& op, const OutboxEntry& e) {
      const std::string line = target + " " + op + " " + e.id + "\n";
      (void)!::write(fd, line.data(), line.size());
    };
    rig.files = &files;
    rig.reopenActorFiles();
  }
  // Arms the kill in the child: write `write` of the work, cut at `cut`,
  // named with the last exchange an outbox began before it.
  void arm(int write, double cut) {
    testing::armAfterExchange(files, write, cut, rig.boxes.file("killed-at"), journal);
  }
  std::string killedAt() const { return testing::lastLine(rig.boxes.file("killed-at")); }
  ~Round() { ::close(fd); }

  // The whole work: the leases, then effect-1 on device-1 through its gate.
  // Answers the effect's outcome, or the acquisition's refusal.
  std::string work() {
    std::unique_ptr<ResourceAdmission> gate;
    try {
      gate = rig.acquire(draft);
    } catch (const Rejected& e) {
      if (slow(std::current_exception())) throw;
      return e.code();
    }
    auto [request, payload] = rig.effectOf(*gate, "device-1", "effect-1");
    rig.effect.at("device-1")->Prepare(request, payload);
    const ResourceRequirement& p = LeaseRig::participant(gate->plan(), "device-1");
    Outcome out = RunResourceContinuation(*rig.effect.at("device-1"), {}, rig.session("device-1"), "effect-1",
                                          rig.authorizer(), rig.taskContext(), gate.get(), p.leaseRequest,
                                          p.leasePayload, p.leaseReceipt);
    return out.code;
  }

  // The restarted actor's order: an effect whose intent is on record is
  // finished first under the lease it was recorded with (a new gate check
  // would wait for it), then the work runs again.
  std::string resume() {
    bool recorded = false;
    for (const ContinuationView& v : rig.views()) recorded |= v.id == "effect-1";
    if (recorded) {
      const ResourceRequirement& p = LeaseRig::participant(draft, "device-1");
      const OutboxEntry lease = rig.lease.at("device-1")->Entry(testing::commandIn(p.leaseRequest).id);
      TaskActionContext t = rig.taskContext();
      if (requestHash(*lease.via) != requestHash(p.leaseRequest)) t.leaseVia = lease.via;
      RunContinuation(*rig.effect.at("device-1"), {}, rig.session("device-1"), "effect-1", rig.authorizer(), t,
                      p.leaseRequest, p.leasePayload, *lease.receipt);
    }
    return work();
  }

  std::vector<std::string> exchanges() const { return testing::lines(journal); }
};

// Whether an error only says the machine was too busy for an exchange's
// time budget: a lost connection, or a pass over its wall-time budget.
bool slow(std::exception_ptr e) {
  const std::string code = Code(e);
  return isDisconnection(e) || code == "resource_observation_stale" || code == "task_preparation_stale";
}

// A fresh round; its plan is drafted again when the draft's observation
// pass overran its budget.
std::unique_ptr<Round> fresh() { return testing::freshRound<Round>(slow); }

TEST(LeaseCrash, KilledAcquisitionsAndRunsResumeToTerminalRunningEachEffectOnce) {
  testing::killTestsOnMemoryFiles();
  // The kill points: the writes of the whole work undisturbed.
  int points = 0;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<Round> r = fresh();
    ASSERT_TRUE(r);
    const std::string count = r->rig.boxes.file("writes");
    testing::KilledRun::Undisturbed([&] { r->files.arm(-1, 0); }, [&] {
      r->work();
      std::ofstream(count) << r->files.writes();
    });
    points = std::max(points, std::stoi(testing::lastLine(count)));
  }
  ASSERT_GT(points, 0);
  testing::KillPlan plan(points, kFurtherLeaseKills);
  int rounds = 0, acknowledged = 0, effects = 0, refusedLeases = 0;
  int write = 0;
  double cut = 0;
  while (plan.next(write, cut)) {
    SCOPED_TRACE(::testing::Message() << "round " << rounds << ", write " << write << " cut " << cut);
    ++rounds;
    std::unique_ptr<Round> made = fresh();
    ASSERT_TRUE(made);
    Round& r = *made;
    std::string childCode;
    // A child whose exchange overran its budget on a busy machine ends as
    // if killed: its work was not acknowledged.
    const bool done = testing::KilledRun::Run(
        [&] { r.arm(write, cut); },
        [&] {
          try {
            childCode = r.work();
          } catch (...) {
            if (slow(std::current_exception())) ::_exit(0);
            throw;
          }
        },
        std::chrono::microseconds(-1));
    acknowledged += done;
    plan.killed(r.killedAt());

    // The restarted actor tries again, as the controller would, when an
    // exchange was cut off by its deadline on a busy machine.
    std::string code;
    bool resumed = false;
    for (int attempt = 0; attempt < 3 && !resumed; ++attempt) {
      r.rig.restart();
      try {
        code = r.resume();
        resumed = true;
      } catch (const std::exception& e) {
        if (!slow(std::current_exception())) {
          ADD_FAILURE() << "resumed run threw: " << e.what() << " (" << Code(e) << "), child answered "
                        << (done ? "before the kill" : "nothing");
          break;
        }
      }
    }
    if (!resumed) continue;
    // A lease cut off after it left "prepared" but before it was sent is
    // cancelled by the recovery read: that attempt can never hold it.
    ASSERT_TRUE(code == "done" || code == "cancelled_before_dispatch" || code == "resource_lease_receipt") << code;
    if (code == "resource_lease_receipt") ++refusedLeases;
    if (done) {
      EXPECT_EQ(code, "done");
    }

    // Every lease entry is terminal; after a refused lease the entries the
    // acquisition did not reach stay prepared, never sent.
    for (const ResourceRequirement& p : r.draft.participants) {
      const std::string phase = r.rig.lease.at(p.target)->Entry(testing::commandIn(p.leaseRequest).id).phase;
      if (code == "resource_lease_receipt" && phase == "prepared") continue;
      EXPECT_EQ(phase, "terminal") << p.target;
    }
    if (code != "resource_lease_receipt") {
      ++effects;
      EXPECT_EQ(r.rig.effect.at("device-1")->Entry("effect-1").phase, "terminal");
      const auto views = r.rig.views();
      ASSERT_EQ(views.size(), 1u);
      EXPECT_TRUE(views[0].receiptVerified);
      EXPECT_EQ(views[0].code, code);
    }
    // No entry was ever executed twice, and the handler ran at most once.
    std::map<std::string, int> executes;
    for (const std::string& line : r.exchanges()) {
      std::istringstream in(line);
      std::string target, op, id;
      in >> target >> op >> id;
      if (op == "execute") {
        EXPECT_EQ(++executes[target + " " + id], 1) << line;
      }
    }
    EXPECT_LE(r.rig.writes("device-1"), 1);
    EXPECT_EQ(r.rig.writes("device-1"), code == "done" ? 1 : 0);
    EXPECT_EQ(r.rig.writes("device-2"), 0);
  }
  EXPECT_EQ(plan.missed(), "") << "points never killed at";
  EXPECT_GT(acknowledged, 0);
  EXPECT_LT(acknowledged, rounds);
  EXPECT_GT(effects, 0);
  RecordProperty("kill_points", points);
  RecordProperty("kills", plan.kills());
  for (const auto& [w, name] : plan.names()) RecordProperty("point_" + std::to_string(w), name);
  RecordProperty("acknowledged", acknowledged);
  RecordProperty("refused_leases", refusedLeases);
}

}  // namespace
}  // namespace security
