/*
 * Drives RunResourceContinuation against a rig with two participants and judges it by result
 * codes, event counts, recorded operations and target writes. The fixture acquires a gate over
 * both devices, a test prepares an effect in one device's outbox, and the run then carries it or
 * refuses it. Lost answers are simulated by a hook that throws Crash before the outbox exchange,
 * after which the hook is cleared and the run repeated. Baselines are taken after the setup, so
 * differences show what the run itself did.
 */
#include "security/task/gated_continuation.h"

#include <gtest/gtest.h>

#include "security/task/lease_fixture.h"

namespace security {
namespace {

using testing::commandIn;
using testing::Crash;
using testing::LeaseRig;

struct Gated {
  LeaseRig rig{2};
  std::unique_ptr<ResourceAdmission> gate;
  Gated() {
    gate = rig.acquire(rig.prepare(rig.requirements({"device-1", "device-2"})));
    // Drops the operations logged while acquiring the leases, so the tests can compare ops with
    // the effect's operations alone.
    rig.ops.clear();
  }
  Outcome run(const std::string& id, TaskActionContext t, ResourceAdmission* g = nullptr,
              const std::string& target = "device-1") {
    // The lease arguments come from the fixture's own plan even when another gate is passed in g,
    // so such a gate must hold the same leases to match.
    const ResourceRequirement& p = LeaseRig::participant(gate->plan(), target);
    return RunResourceContinuation(*rig.effect.at(target), {}, rig.session(target), id, rig.authorizer(), std::move(t),
                                   g ? g : gate.get(), p.leaseRequest, p.leasePayload, p.leaseReceipt);
  }
  Outcome run(const std::string& id) { return run(id, rig.taskContext()); }
};

TEST(GatedContinuation, RunsADeclaredEffectAfterObservingEveryParticipant) {
  Gated g;
  g.rig.prepareEffect(*g.gate, "device-1", "effect-1");
  // The counter already includes earlier exchanges, so the test looks at the difference.
  const int observed = g.rig.exchanges.load();
  EXPECT_EQ(g.run("effect-1").code, "done");
  // Two gate checks, each observing both participants.
  EXPECT_EQ(g.rig.exchanges.load() - observed, 4);
  EXPECT_EQ(g.rig.writes("device-1"), 1);
  EXPECT_EQ(g.rig.ops, std::vector<std::string>{"device-1:effect:execute"});
}

TEST(GatedContinuation, RefusesScopeBindingAndUndeclaredEffectsChangingNothing) {
  struct Case {
    const char* name;
    // The setup may alter the context and the gate pointer that the run will receive, and it must
    // leave a prepared entry behind.
    std::function<std::string(Gated&, TaskActionContext&, ResourceAdmission*&)> setup;  // answers the entry id
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no gate",
       [](Gated& g, TaskActionContext&, ResourceAdmission*& gate) {
         // Clears just the pointer handed to the run; g.gate still exists and is used to prepare
         // the effect.
         gate = nullptr;
         return g.rig.prepareEffect(*g.gate, "device-1", "effect-1");
       },
       "resource_dispatch_scope"},
      {"another task",
       [](Gated& g, TaskActionContext& t, ResourceAdmission*&) {
         t.task = "task-9";
         return g.rig.prepareEffect(*g.gate, "device-1", "effect-1");
       },
       "resource_dispatch_scope"},
      {"another owner key",
       [](Gated& g, TaskActionContext& t, ResourceAdmission*&) {
         t.ownerKey = g.rig.pin("beta");
         return g.rig.prepareEffect(*g.gate, "device-1", "effect-1");
       },
       "resource_dispatch_scope"},
      {"versions other than the planned ones",
       [](Gated& g, TaskActionContext&, ResourceAdmission*&) {
         // Changes one planned version inside an otherwise valid envelope. The payload hash is
         // recomputed and the command signed again, so the entry agrees with its new payload and
         // the plan's version is what differs.
         auto [r, payload] = g.rig.effectOf(*g.gate, "device-1", "effect-1");
         TaskEffectEnvelope e = Strict<TaskEffectEnvelope>(payload);
         e.admission->versions["docs"] = Hash("moved");
         const std::string moved = Canonical(e);
         Command c = commandIn(r);
         c.payloadHash = Hash(moved);
         return g.rig.effect.at("device-1")->Prepare(Request{r.grant, Sign(c, g.rig.actorKey().view())}, moved);
       },
       "resource_dispatch_binding"},
      {"an envelope of another plan",
       [](Gated& g, TaskActionContext&, ResourceAdmission*&) {
         auto [r, payload] = g.rig.effectOf(*g.gate, "device-1", "effect-1");
         TaskEffectEnvelope e = Strict<TaskEffectEnvelope>(payload);
         // The versions stay as planned here, so the refusal comes from the plan hash comparison.
         e.admission->planHash = Hash("another plan");
         const std::string moved = Canonical(e);
         Command c = commandIn(r);
         c.payloadHash = Hash(moved);
         return g.rig.effect.at("device-1")->Prepare(Request{r.grant, Sign(c, g.rig.actorKey().view())}, moved);
       },
       "resource_dispatch_binding"},
      {"an action the fence does not list",
       [](Gated& g, TaskActionContext&, ResourceAdmission*&) {
         // Target and lease match the participant, but the action is not in its fence, so no
         // participant counts as declaring the effect.
         return g.rig.prepareEffect(*g.gate, "device-1", "effect-1", "files.read");
       },
       "resource_dispatch_not_declared"},
      {"a fresh effect while the gate fails",
       [](Gated& g, TaskActionContext&, ResourceAdmission*&) {
         // The moved resource is on device-2 while the effect goes to device-1: the gate's check
         // covers the other participant too. This effect passes the declaration and binding steps,
         // so the refusal arises inside the run.
         g.rig.target("device-2").setVersion("repo", "v2");
         return g.rig.prepareEffect(*g.gate, "device-1", "effect-1");
       },
       "resource_artifact_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps one case's moved versions and prepared entries out of the
    // next.
    Gated g;
    TaskActionContext t = g.rig.taskContext();
    ResourceAdmission* gate = g.gate.get();
    const std::string id = c.setup(g, t, gate);
    // Counted after the setup, so events added by preparing the effect do not hide or fake a
    // change by the run.
    const size_t events = g.rig.eventCount();
    EXPECT_EQ(CodeOf([&] {
                // Read from g.gate, since the local gate pointer is null in the first case.
                const ResourceRequirement& p = LeaseRig::participant(g.gate->plan(), "device-1");
                RunResourceContinuation(*g.rig.effect.at("device-1"), {}, g.rig.session("device-1"), id,
                                        g.rig.authorizer(), t, gate, p.leaseRequest, p.leasePayload, p.leaseReceipt);
              }),
              c.code);
    EXPECT_EQ(g.rig.eventCount(), events);
    EXPECT_TRUE(g.rig.ops.empty());
    EXPECT_EQ(g.rig.effect.at("device-1")->Entry(id).phase, "prepared");
  }
}

TEST(GatedContinuation, ARecordedEffectFinishesEvenWhenTheGateNowFails) {
  Gated g;
  g.rig.prepareEffect(*g.gate, "device-1", "effect-1");
  // The target ran the effect, which moved one of its resources; the
  // answer was lost.
  g.rig.beforeOutboxExchange = [&](const std::string& target, const std::string&, const OutboxEntry& e) {
    g.rig.target(target).engine->Execute(e.request, e.payload);
    g.rig.target(target).setVersion("repo", "after the write");
    throw Crash{};
  };
  EXPECT_THROW(g.run("effect-1"), Crash);
  // Without this the second run would hit the hook and crash again.
  g.rig.beforeOutboxExchange = nullptr;
  const OutboxEntry e = g.rig.effect.at("device-1")->Entry("effect-1");
  const PendingEffect current{e.id, e.request, std::string(e.payload)};
  // Proves that the gate really refuses this effect now, so the "done" that follows comes from
  // skipping the gate for a recorded continuation.
  EXPECT_EQ(CodeOf([&] { g.gate->check({}, &current); }), "resource_artifact_changed");
  EXPECT_EQ(g.run("effect-1").code, "done");
  // The second run asks for recovery instead of executing again, which is why the write count
  // stays at one.
  EXPECT_EQ(g.rig.ops, (std::vector<std::string>{"device-1:effect:execute", "device-1:effect:recover"}));
  EXPECT_EQ(g.rig.writes("device-1"), 1);
  // Terminal now: carried on without a session, check or send.
  const int observed = g.rig.exchanges.load();
  const ResourceRequirement& p = LeaseRig::participant(g.gate->plan(), "device-1");
  EXPECT_EQ(RunResourceContinuation(*g.rig.effect.at("device-1"), {}, nullptr, "effect-1", g.rig.authorizer(),
                                    g.rig.taskContext(), g.gate.get(), p.leaseRequest, p.leasePayload,
                                    p.leaseReceipt)
                .code,
            "done");
  EXPECT_EQ(g.rig.exchanges.load(), observed);
}

TEST(GatedContinuation, AnotherEffectWaitsForTheUnconfirmedOne) {
  Gated g;
  g.rig.prepareEffect(*g.gate, "device-1", "effect-1");
  g.rig.prepareEffect(*g.gate, "device-2", "effect-2");
  // Throws before the target receives anything. The first effect is left recorded without a
  // confirmed result, which is what blocks the second.
  g.rig.beforeOutboxExchange = [](const std::string&, const std::string&, const OutboxEntry&) { throw Crash{}; };
  EXPECT_THROW(g.run("effect-1"), Crash);
  g.rig.beforeOutboxExchange = nullptr;
  const size_t events = g.rig.eventCount();
  // The null gate argument selects the fixture's gate; "device-2" picks that device's outbox,
  // session and lease, so the effect itself is a declared one.
  EXPECT_EQ(CodeOf([&] { g.run("effect-2", g.rig.taskContext(), nullptr, "device-2"); }),
            "resource_prior_result_unconfirmed");
  EXPECT_EQ(g.rig.eventCount(), events);
  EXPECT_EQ(g.rig.effect.at("device-2")->Entry("effect-2").phase, "prepared");
}

TEST(GatedContinuation, ALeaseFromARecoveryReadLendsItsViaToTheRun) {
  // Uses the rig directly because the Gated constructor would finish the acquisition that this
  // test has to interrupt.
  LeaseRig rig(2);
  const ResourcePlan draft = rig.prepare(rig.requirements({"device-1", "device-2"}));
  // device-1's lease answer is lost after the target committed it.
  rig.beforeOutboxExchange = [&](const std::string& target, const std::string& op, const OutboxEntry& e) {
    // Other targets and operations pass through, so the later recovery read of device-1 would not
    // be caught by this condition either.
    if (target != "device-1" || op != "execute") return;
    rig.target(target).engine->Execute(e.request, e.payload);
    throw Crash{};
  };
  EXPECT_THROW(rig.acquire(draft), Crash);
  rig.beforeOutboxExchange = nullptr;
  // Acquiring again from the same draft picks up the lease the target had already committed, and
  // the participant then carries a leaseVia.
  auto gate = rig.acquire(draft);
  const ResourceRequirement& p = LeaseRig::participant(gate->plan(), "device-1");
  ASSERT_TRUE(p.leaseVia);
  rig.prepareEffect(*gate, "device-1", "effect-1");
  TaskActionContext t = rig.taskContext();
  // The context starts without a via, so the one the run needs has to come from the matching
  // participant.
  EXPECT_FALSE(t.leaseVia);
  EXPECT_EQ(RunResourceContinuation(*rig.effect.at("device-1"), {}, rig.session("device-1"), "effect-1",
                                    rig.authorizer(), t, gate.get(), p.leaseRequest, p.leasePayload, p.leaseReceipt)
                .code,
            "done");
  // Without the via the intent record could not have verified the lease.
  const auto views = rig.views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].receiptVerified);
}

TEST(GatedContinuation, TheIntentTakesTheGatesCheckOfItsLease) {
  // A gate over the same plan whose check of device-1's lease answers a
  // marker: an acquisition of another action, which a record's own lease
  // check refuses. Only a record check that takes the gate's answer meets it.
  const struct {
    const char* name;
    bool marked;
    const char* code;
  } cases[] = {{"the gate's own answer", false, ""}, {"a marked answer", true, "continuation_lease_invalid"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gated g;
    const ResourceRequirement& p = LeaseRig::participant(g.gate->plan(), "device-1");
    // A copy, so marking it below leaves the lease held by g.gate as it was.
    ResourceLease lease = *g.gate->heldLease("device-1");
    EXPECT_EQ(lease.evidence.request, p.leaseRequest);
    EXPECT_EQ(lease.evidence.receipt, p.leaseReceipt);
    EXPECT_EQ(g.gate->heldLease("device-9"), nullptr);
    if (tc.marked) lease.evidence.acquisition.action = "workspace.file.create";
    const std::string pin = g.rig.store().pinOf("alpha");
    // Builds a second gate over the same plan, seeded with the possibly altered lease for
    // device-1. The request, payload and receipt in the plan stay unchanged, so sameLease still
    // matches and the altered evidence reaches the run through heldLease.
    auto marked = newResourceAdmissionOver(&g.rig.store(), g.rig.log.readers, g.rig.root, g.rig.actorKey().view(),
                                           g.rig.sessionExchange(), g.rig.clockFn(), g.gate->plan(),
                                           {{"device-1", ValidatedLease{&g.rig.store(), Canonical(p), g.rig.root,
                                                                        "alpha", pin, lease}}});
    g.rig.prepareEffect(*marked, "device-1", "effect-1");
    const size_t events = g.rig.eventCount();
    // In the marked case the run throws, so the inner expectation is not reached and CodeOf gives
    // the refusal. In the other case the inner expectation checks "done" and CodeOf gives an empty
    // string.
    EXPECT_EQ(CodeOf([&] { EXPECT_EQ(g.run("effect-1", g.rig.taskContext(), marked.get()).code, "done"); }),
              tc.code);
    // A refused intent writes nothing and sends nothing.
    EXPECT_EQ(g.rig.eventCount() == events, tc.marked);
    EXPECT_EQ(g.rig.ops.empty(), tc.marked);
  }
}

}  // namespace
}  // namespace security
