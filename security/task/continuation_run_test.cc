#include "security/task/continuation_run.h"

#include <gtest/gtest.h>

#include "security/task/lease_fixture.h"

namespace security {
namespace {

using testing::Crash;
using testing::LeaseRig;

// A rig whose leases on device-1 and device-2 are held, with effect-1
// prepared in device-1's effect outbox.
struct Held {
  LeaseRig rig{2};
  std::unique_ptr<ResourceAdmission> gate;
  ResourcePlan plan;
  Held() {
    gate = rig.acquire(rig.prepare(rig.requirements({"device-1", "device-2"})));
    plan = gate->plan();
    rig.prepareEffect(*gate, "device-1", "effect-1");
    rig.ops.clear();
  }
  Outcome run(const TaskActionContext& t, bool withSession = true) {
    return rig.runEffect(plan, "device-1", "effect-1", t, withSession);
  }
  Outcome run() { return run(rig.taskContext()); }
  const ContinuationView* view() {
    for (const ContinuationView& v : rig.views()) {
      if (v.id == "effect-1") {
        last = v;
        return &last;
      }
    }
    return nullptr;
  }
  ContinuationView last;
};

TEST(ContinuationRun, WritesTheIntentFirstRunsOnceAndRecordsTheResult) {
  Held h;
  size_t before = h.rig.eventCount();
  // The intent is on record before the effect leaves.
  h.rig.beforeOutboxExchange = [&](const std::string&, const std::string& op, const OutboxEntry&) {
    ASSERT_EQ(op, "execute");
    ASSERT_NE(h.view(), nullptr);
    EXPECT_FALSE(h.view()->receiptVerified);
    EXPECT_GT(h.rig.eventCount(), before);
  };
  Outcome out = h.run();
  EXPECT_EQ(out.code, "done");
  EXPECT_EQ(h.rig.writes("device-1"), 1);
  ASSERT_NE(h.view(), nullptr);
  EXPECT_TRUE(h.last.receiptVerified);
  EXPECT_EQ(h.last.code, "done");

  // Again: answered from the stored receipt, without a session or a send,
  // and no record is added.
  h.rig.beforeOutboxExchange = nullptr;
  before = h.rig.eventCount();
  EXPECT_EQ(h.run(h.rig.taskContext(), false).code, "done");
  EXPECT_EQ(h.rig.eventCount(), before);
  EXPECT_EQ(h.rig.ops, std::vector<std::string>{"device-1:effect:execute"});
  EXPECT_EQ(h.rig.writes("device-1"), 1);
}

TEST(ContinuationRun, AnInterruptedRunIsReconciledNeverExecutedAgain) {
  struct Row {
    const char* name;
    bool delivered;  // whether the target ran the effect before the cut
    const char* code;
    int writes;
  } rows[] = {
      {"cut before the effect was sent", false, "cancelled_before_dispatch", 0},
      {"cut after the target ran it", true, "done", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Held h;
    h.rig.beforeOutboxExchange = [&](const std::string& target, const std::string& op, const OutboxEntry& e) {
      if (op != "execute") return;
      if (row.delivered) h.rig.target(target).engine->Execute(e.request, e.payload);
      throw Crash{};
    };
    EXPECT_THROW(h.run(), Crash);
    ASSERT_NE(h.view(), nullptr);
    EXPECT_FALSE(h.last.receiptVerified);
    h.rig.beforeOutboxExchange = nullptr;
    h.rig.reopenOutboxes();
    Outcome out = h.run();
    EXPECT_EQ(out.code, row.code);
    EXPECT_EQ(h.rig.ops, (std::vector<std::string>{"device-1:effect:execute", "device-1:effect:recover"}));
    EXPECT_EQ(h.rig.writes("device-1"), row.writes);
    ASSERT_NE(h.view(), nullptr);
    EXPECT_TRUE(h.last.receiptVerified);
    EXPECT_EQ(h.last.code, row.code);
  }
}

TEST(ContinuationRun, AStoredIntentOnlyReconcilesAPreparedEntry) {
  Held h;
  // The intent is recorded, then the run stops at its second check.
  int checks = 0;
  TaskActionContext t = h.rig.taskContext();
  t.check = [&] {
    if (++checks == 2) throw Rejected("resource_artifact_changed");
  };
  EXPECT_EQ(CodeOf([&] { h.run(t); }), "resource_artifact_changed");
  EXPECT_TRUE(h.rig.ops.empty());
  EXPECT_EQ(h.rig.effect.at("device-1")->Entry("effect-1").phase, "prepared");
  ASSERT_NE(h.view(), nullptr);
  // The next call finds the intent stored: the prepared entry is moved in
  // flight and read back through a recovery read, never executed.
  EXPECT_EQ(h.run().code, "cancelled_before_dispatch");
  EXPECT_EQ(h.rig.ops, std::vector<std::string>{"device-1:effect:recover"});
  EXPECT_EQ(h.rig.writes("device-1"), 0);
}

// A client task whose run stepped on after its leases were planned: the
// intent still names the planned checkpoint (a run event of the task) and is
// recorded, but the task's source is now the later run event, so the first
// dispatch is refused and nothing is sent; the stored intent then only lets
// the entry be reconciled.
TEST(ContinuationRun, ASourceThatMovedOnAfterPlanningStopsTheFirstDispatch) {
  LeaseRig rig(1);
  const std::string snapshot = testing::providerSnapshot("thread-1", "port the parser");
  rig.log.message("alpha", "chat-1", "task-1", "goal-task-1", "the goal text");
  rig.log.invocation("alpha", "chat-1", "task-1", snapshot);
  // The run events are appended as they arrive from a log that already
  // held them: this log's own writer takes no new client task beside the
  // rig's native one.
  std::string previous = testing::kZeros;
  auto step = [&](uint64_t sequence, const std::string& phase) {
    TaskRun run{2,        "task-1", "codex", "thread-1", "goal-task-1", Hash(snapshot),
                sequence, previous, phase,   sequence >= 3 ? "turn-1" : "", sequence == 4 ? Hash("ended") : ""};
    previous = TaskRunDigest(
        rig.log.append("alpha", "chat-1", "run-" + std::to_string(sequence), testing::TaskLog::runPayload(run)));
  };
  step(1, "accepted");
  step(2, "attempting");
  step(3, "bound");
  const std::string planned = previous;
  rig.task = "task-1";
  std::unique_ptr<ResourceAdmission> gate = rig.acquire(rig.prepare(rig.requirements({"device-1"})));
  const ResourcePlan plan = gate->plan();
  ASSERT_EQ(plan.participants.front().fence.checkpointHash, planned);
  rig.prepareEffect(*gate, "device-1", "effect-1");
  rig.ops.clear();

  step(4, "interrupted");
  ASSERT_NE(previous, planned);
  EXPECT_EQ(CodeOf([&] { rig.runEffect(plan, "device-1", "effect-1", rig.taskContext()); }),
            "continuation_source_changed");
  EXPECT_TRUE(rig.ops.empty());
  EXPECT_EQ(rig.effect.at("device-1")->Entry("effect-1").phase, "prepared");
  EXPECT_EQ(rig.writes("device-1"), 0);
  const ContinuationView* intent = nullptr;
  std::vector<ContinuationView> views = rig.views();
  for (const ContinuationView& v : views) {
    if (v.id == "effect-1") intent = &v;
  }
  ASSERT_NE(intent, nullptr);
  EXPECT_FALSE(intent->receiptVerified);

  EXPECT_EQ(rig.runEffect(plan, "device-1", "effect-1", rig.taskContext()).code, "cancelled_before_dispatch");
  EXPECT_EQ(rig.ops, std::vector<std::string>{"device-1:effect:recover"});
  EXPECT_EQ(rig.writes("device-1"), 0);
}

TEST(ContinuationRun, ATerminalEntryGetsItsMissingResultRecord) {
  Held h;
  // The outbox ran the entry outside any continuation.
  Outbox& box = *h.rig.effect.at("device-1");
  box.Run(Conn::kNoDeadline, h.rig.session("device-1"), "effect-1", h.rig.authorizer());
  EXPECT_EQ(h.view(), nullptr);
  EXPECT_EQ(h.run(h.rig.taskContext(), false).code, "done");
  ASSERT_NE(h.view(), nullptr);
  EXPECT_TRUE(h.last.receiptVerified);
  EXPECT_EQ(h.rig.writes("device-1"), 1);
}

TEST(ContinuationRun, RefusesATaskThatIsNotTheOutboxs) {
  struct Case {
    const char* name;
    std::function<void(Held&, TaskActionContext&)> edit;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no store", [](Held&, TaskActionContext& t) { t.memory = nullptr; }, "continuation_outbox_binding"},
      {"no signer", [](Held&, TaskActionContext& t) { t.signer = nullptr; }, "continuation_outbox_binding"},
      {"another author", [](Held&, TaskActionContext& t) { t.author = "beta"; }, "continuation_outbox_binding"},
      {"a closed outbox", [](Held& h, TaskActionContext&) { h.rig.effect.at("device-1")->Close(); },
       "outbox_held"},
      {"a check that fails first",
       [](Held&, TaskActionContext& t) { t.check = [] { throw Rejected("resource_source_changed"); }; },
       "resource_source_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    const size_t before = h.rig.eventCount();
    TaskActionContext t = h.rig.taskContext();
    c.edit(h, t);
    EXPECT_EQ(CodeOf([&] { h.run(t); }), c.code);
    EXPECT_EQ(h.rig.eventCount(), before);
    EXPECT_TRUE(h.rig.ops.empty());
  }
  // The outbox's peer pinned under another key in the store.
  Held h;
  ChannelBinding b = h.rig.binding("device-1");
  b.peerSigningKey = h.rig.pin("alpha");
  auto stray = OpenOutbox(h.rig.boxes.file("stray"), h.rig.outboxKey, b);
  const ResourceRequirement& p = LeaseRig::participant(h.plan, "device-1");
  EXPECT_EQ(CodeOf([&] {
              RunContinuation(*stray, {}, nullptr, "effect-1", h.rig.authorizer(), h.rig.taskContext(),
                              p.leaseRequest, p.leasePayload, p.leaseReceipt);
            }),
            "continuation_outbox_binding");
}

TEST(ContinuationRun, TheIntentCarriesLeaseAndEntryAndIsVerifiedBeforeSending) {
  Held h;
  // A lease payload whose fence names another checkpoint than the lease
  // request signed: the intent record is refused and nothing is sent.
  const ResourceRequirement& p = LeaseRig::participant(h.plan, "device-1");
  WriterChange change = Strict<WriterChange>(std::string(p.leasePayload));
  change.task->checkpointHash = Hash("older");
  const std::string moved = Canonical(change);
  const OutboxEntry entry = h.rig.effect.at("device-1")->Entry("effect-1");
  TaskActionContext t = h.rig.taskContext();
  ContinuationRecord intent = continuationIntent(t, entry, p.leaseRequest, moved, p.leaseReceipt);
  EXPECT_EQ(intent.stage, "intent");
  EXPECT_EQ(intent.id, "effect-1");
  EXPECT_EQ(std::string(intent.leasePayload), moved);
  EXPECT_EQ(requestHash(intent.original), requestHash(entry.request));
  EXPECT_FALSE(intent.via);
  EXPECT_TRUE(intent.intentHash.empty());
  EXPECT_EQ(CodeOf([&] {
              RunContinuation(*h.rig.effect.at("device-1"), {}, h.rig.session("device-1"), "effect-1",
                              h.rig.authorizer(), t, p.leaseRequest, moved, p.leaseReceipt);
            }),
            "continuation_lease_invalid");
  EXPECT_TRUE(h.rig.ops.empty());
}

}  // namespace
}  // namespace security
