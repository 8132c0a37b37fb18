/*
 * Builds resource admission gates over real target engines and checks what a gate accepts, what it
 * refuses and under which rejection code. Most tests start from a rig whose plan has been prepared
 * and whose leases have been taken, then change one thing: the plan, a target's state, its signed
 * answer, the clocks or the task's earlier effects. The gate's requests go through the rig's
 * exchange, so a test can count them, delay them or rewrite their answers. Reasons for refusal are
 * compared as codes, and an empty code means that the call went through.
 */
#include "security/task/resource_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "security/task/resource_fixture.h"

namespace security {
namespace {

using testing::ResourceRig;
using testing::commandIn;

// A rig whose two targets hold the actor's leases: the completed plan.
struct Leased : ResourceRig {
  // The order of these two members matters: the draft is prepared first, with one exchange for
  // each target, and the completed plan is a copy of it with the receipts filled in. The lease
  // requests go straight to the engines, so they do not count as exchanges.
  ResourcePlan draft = prepare(requirements({"device-1", "device-2"}));
  ResourcePlan completed = complete(draft);
};

TEST(ResourceAdmission, ChecksThenRefusesAMovedVersionAndRefreshes) {
  Leased rig;
  auto gate = rig.admit(rig.completed);
  EXPECT_EQ(gate->hash(), resourcePlanHash(rig.completed));
  // The two plans differ in their lease receipts alone, so this shows that the hash covers the
  // receipts and that completing a draft gives it a new hash.
  EXPECT_NE(gate->hash(), resourcePlanHash(rig.draft));

  // Preparing the plan has already used the exchange, so both records are reset to leave just the
  // requests of the check below.
  rig.exchanges = 0;
  rig.commandIDs.clear();
  ResourceCheckView view = gate->Check({});
  EXPECT_EQ(Canonical(view), Canonical(ResourceCheckView{gate->hash(), 2, true, false}));
  // Every participant is asked, in target order, under its lease's epoch.
  EXPECT_EQ(rig.exchanges.load(), 2);
  ASSERT_EQ(rig.commandIDs.size(), 2u);
  // rfind with position 0 tests for a prefix. Observation commands are thus told apart from those
  // of the preparation, whose ids begin with "prepare-".
  EXPECT_EQ(rig.commandIDs[0].rfind("resource-", 0), 0u);

  // The version is a hash over device, resource and label, so the label "v2" gives a value other
  // than the one the plan recorded under "v1".
  rig.target("device-2").setVersion("repo", "v2");
  EXPECT_EQ(CodeOf([&] { gate->Check({}); }), "resource_artifact_changed");

  // Refresh returns a second gate and leaves the first as it was. The new plan takes device-2's
  // present versions and keeps those of device-1, which did not move.
  auto next = gate->Refresh({});
  EXPECT_NE(next->hash(), gate->hash());
  EXPECT_EQ(next->plan().participants[1].versions.at("repo"), rig.target("device-2").versions.at("repo"));
  EXPECT_EQ(next->plan().participants[0].versions, rig.completed.participants[0].versions);
  EXPECT_EQ(next->Check({}).planHash, next->hash());
  // The old gate keeps its plan and goes on refusing.
  EXPECT_EQ(CodeOf([&] { gate->Check({}); }), "resource_artifact_changed");
  // A refresh with nothing moved gives the same hash.
  EXPECT_EQ(next->Refresh({})->hash(), next->hash());

  // The participants' order does not change the gate.
  ResourcePlan reversed = rig.completed;
  // Both the hash and the gate's own plan use target order, so a swapped list gives the same hash
  // and device-1 is again at index 0.
  std::swap(reversed.participants[0], reversed.participants[1]);
  auto same = rig.admit(reversed);
  EXPECT_EQ(same->hash(), gate->hash());
  EXPECT_EQ(same->plan().participants[0].target, "device-1");
}

// A plan's private copy is its strict reading: the plan itself where the
// reading gives it back, the reading where it does not.
TEST(ResourceAdmission, APlanCopyIsTheStrictReadingOfItsJSON) {
  Leased rig;
  ResourcePlan odd = rig.completed;
  // The byte 0xff cannot occur in UTF-8, so this plan cannot survive its own JSON unchanged. It
  // stands for the case where the reading differs from the plan.
  odd.participants[0].fence.provider = "not \xff UTF-8";
  for (const ResourcePlan* plan : {&rig.draft, &rig.completed, &odd}) {
    const ResourcePlan copy = resourceCopy(*plan, "too_large", "invalid");
    EXPECT_EQ(Canonical(copy), Canonical(Strict<ResourcePlan>(Canonical(*plan))));
  }
  // For the completed plan the JSON is proven to give the plan back. For the odd one the copy must
  // hold U+FFFD in place of the byte, as the strict reading does, and not the original text.
  EXPECT_TRUE(json::ProvenRoundTrip(rig.completed, Canonical(rig.completed)));
  EXPECT_EQ(resourceCopy(odd, "too_large", "invalid").participants[0].fence.provider, "not \uFFFD UTF-8");
}

// A gate takes a lease validated before only for the same participant bytes
// under the same store, owner key, actor and actor pin; it validates every
// other participant itself.
TEST(ResourceAdmission, TakesAValidatedLeaseOnlyForTheSameBytesAndKeys) {
  Leased rig;
  const ResourceRequirement& first = rig.completed.participants[0];
  ResourceLease lease = validateResourceLease(rig.store(), rig.root, "alpha", rig.pin("alpha"), first);
  // A marker the gate's observations show: the target refuses an
  // observation under another epoch than its lease's.
  ++lease.writer.epoch;
  // The entry is keyed to the untouched first participant but carries the raised epoch. If the
  // gate uses it, the target sees a wrong epoch and refuses; if the gate validates the participant
  // itself, it finds the true epoch and the check passes.
  const ValidatedLease same{&rig.store(), Canonical(first), rig.root, "alpha", rig.pin("alpha"), lease};
  ResourceRequirement changed = first;
  changed.versions.begin()->second = Hash("moved");
  struct Case {
    const char* name;
    std::function<void(ValidatedLease&)> edit;
    // The code of a later Check, which tells which lease the gate took:
    // "resource_writer_unavailable" means the supplied one, and an empty code means one that the
    // gate validated itself.
    std::string check;
  } cases[] = {
      {"the same bytes and keys", nullptr, "resource_writer_unavailable"},
      {"other participant bytes", [&](ValidatedLease& v) { v.participant = Canonical(changed); }, ""},
      {"another store", [](ValidatedLease& v) { v.memory = nullptr; }, ""},
      {"another owner key", [&](ValidatedLease& v) { v.owner = rig.pin("beta"); }, ""},
      {"another actor", [](ValidatedLease& v) { v.actor = "beta"; }, ""},
      {"another actor pin", [&](ValidatedLease& v) { v.actorPin = rig.pin("beta"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so exactly one part of the entry differs from what the gate
    // looks for. Device-2 has no entry in any case and is validated in the ordinary way.
    ValidatedLease v = same;
    if (c.edit) c.edit(v);
    auto gate = newResourceAdmissionOver(&rig.store(), rig.log.readers, rig.root, rig.actorKey().view(),
                                         rig.exchange(), rig.clockFn(), rig.completed, {{first.target, v}});
    EXPECT_EQ(CodeOf([&] { gate->Check({}); }), c.check);
  }
  // A participant whose own lease fails is refused as without the entry.
  ResourcePlan broken = rig.completed;
  // Device-2's receipt answers another request under another key, so device-1's lease evidence
  // cannot hold. The participant's bytes have changed too, so the entry made for the intact
  // participant must not hide the failure.
  broken.participants[0].leaseReceipt = broken.participants[1].leaseReceipt;
  const std::string code = CodeOf([&] { rig.admit(broken); });
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(CodeOf([&] {
              newResourceAdmissionOver(&rig.store(), rig.log.readers, rig.root, rig.actorKey().view(),
                                       rig.exchange(), rig.clockFn(), broken, {{first.target, same}});
            }),
            code);
}

TEST(ResourceAdmission, BuildsOnlyOverAValidCompletedPlan) {
  using Edit = std::function<void(ResourceRig&, ResourcePlan&)>;
  // Applies an edit to device-2's participant and leaves device-1's intact. The mismatch cases
  // depend on this: with attempt-1 in one fence and attempt-2 in the other, the two disagree
  // although each may be well formed alone.
  auto second = [](std::function<void(ResourceRequirement&)> edit) {
    return [edit](ResourceRig&, ResourcePlan& p) { edit(p.participants[1]); };
  };
  // A goal that makes the plan's canonical JSON `extra` bytes longer than
  // the reader's limit.
  auto paddedGoal = [](size_t extra) {
    return [extra](ResourceRig&, ResourcePlan& p) {
      // The goal is emptied before measuring, so the base size counts everything but its
      // characters. Each 'g' then adds one byte: with a base of 5000 and one extra byte, the goal
      // gets the limit minus 4999 characters and the JSON ends one byte past the limit.
      p.goalHash.clear();
      const size_t base = Canonical(p).size();
      p.goalHash = std::string(json::kDefaultMaxBytes - base + extra, 'g');
      ASSERT_EQ(Canonical(p).size(), json::kDefaultMaxBytes + extra);
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string code;
    // The actor whose key signs for the gate. The plan stays alpha's, so naming beta here tests a
    // key that does not belong to the plan's actor.
    const char* actor = "alpha";
  } cases[] = {
      {"the completed plan", nullptr, ""},
      {"version 2", [](ResourceRig&, ResourcePlan& p) { p.version = 2; }, "resource_plan_invalid"},
      {"another network", [](ResourceRig&, ResourcePlan& p) { p.network = "net-2"; }, "resource_plan_invalid"},
      {"an actor that is no id", [](ResourceRig&, ResourcePlan& p) { p.actor = "al pha"; }, "resource_plan_invalid"},
      {"a goal that is no hash", [](ResourceRig&, ResourcePlan& p) { p.goalHash = "goal"; }, "resource_plan_invalid"},
      {"no participant", [](ResourceRig&, ResourcePlan& p) { p.participants.clear(); }, "resource_plan_invalid"},
      // A plan is read through its canonical JSON: at the reader's byte
      // limit it is read (and then refused for its goal), one byte more is
      // too large to read.
      {"a plan at the byte limit", paddedGoal(0), "resource_plan_invalid"},
      {"a plan one byte past the limit", paddedGoal(1), "resource_plan_oversize"},
      {"an unreadable lease payload",
       [](ResourceRig&, ResourcePlan& p) { p.participants[0].leasePayload = Bytes("\xff"); }, "resource_lease_scope"},
      {"another actor's key", nullptr, "resource_actor_signer", "beta"},
      {"a repeated target", second([](ResourceRequirement& r) { r.target = "device-1"; }),
       "resource_plan_participant"},
      {"a version missing", second([](ResourceRequirement& r) { r.versions.erase("docs"); }),
       "resource_plan_participant"},
      {"a fence that fails its rule",
       second([](ResourceRequirement& r) { r.fence.actions = {"security.task.prepare"}; }),
       "resource_plan_participant"},
      {"a target under another's key", second([](ResourceRequirement& r) { r.target = "device-alias"; }),
       "resource_receiver_alias"},
      {"a target without a pin", second([](ResourceRequirement& r) { r.target = "device-9"; }),
       "resource_receiver_not_pinned"},
      {"a fence of another goal", second([](ResourceRequirement& r) { r.fence.goalHash = Hash("other"); }),
       "resource_plan_source_mismatch"},
      {"a fence of another checkpoint", second([](ResourceRequirement& r) { r.fence.checkpointHash = Hash("c"); }),
       "resource_plan_source_mismatch"},
      {"fences of two attempts", second([](ResourceRequirement& r) { r.fence.attempt = "attempt-2"; }),
       "resource_plan_attempt_mismatch"},
      {"fences of two providers", second([](ResourceRequirement& r) { r.fence.provider = "other"; }),
       "resource_plan_provider_mismatch"},
      {"fences of two runtimes", second([](ResourceRequirement& r) { r.fence.runtimeHash = Hash("r"); }),
       "resource_plan_provider_mismatch"},
      {"a fence its lease does not carry", second([](ResourceRequirement& r) { r.fence.actions = {"files.read"}; }),
       "resource_lease_scope"},
      {"a draft participant", second([](ResourceRequirement& r) { r.leaseReceipt = Signed{"", ""}; }),
       "invalid_encoding"},
  };
  Leased rig;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each case keeps one edit from reaching the next. The rig itself is shared,
    // since building a gate over a refused plan must not alter it.
    ResourcePlan plan = rig.completed;
    if (tc.edit) tc.edit(rig, plan);
    EXPECT_EQ(CodeOf([&] { rig.admit(plan, tc.actor); }), tc.code);
  }
  // An earlier effect awaiting its receiver's check.
  Leased blocked;
  // An intent is recorded without a result, on a rig of its own so that it does not block the
  // cases above. The plan was completed before that, so the refusal comes from the task's log and
  // not from the plan.
  ASSERT_TRUE(blocked.record(blocked.intent(blocked.parts())));
  EXPECT_EQ(CodeOf([&] { blocked.admit(blocked.completed); }), "resource_prior_result_unconfirmed");

  // The constructor function is called directly here because the rig's admit always passes a
  // store, an exchange and a whole key.
  EXPECT_EQ(CodeOf([&] {
              NewResourceAdmission(nullptr, rig.log.readers, rig.root, rig.actorKey().view(), rig.exchange(),
                                   rig.clockFn(), rig.completed);
            }),
            "resource_admission_configuration");
  EXPECT_EQ(CodeOf([&] {
              NewResourceAdmission(&rig.store(), rig.log.readers, rig.root, rig.actorKey().view(), nullptr,
                                   rig.clockFn(), rig.completed);
            }),
            "resource_admission_configuration");
  // Without its first byte the key is 63 bytes long. That is reported as a signer error, unlike a
  // missing store or exchange, which is a configuration error.
  EXPECT_EQ(CodeOf([&] {
              NewResourceAdmission(&rig.store(), rig.log.readers, rig.root, rig.actorKey().view().substr(1),
                                   rig.exchange(), rig.clockFn(), rig.completed);
            }),
            "resource_actor_signer");
}

TEST(ResourceAdmission, FreezeEffectBindsThePlannedVersions) {
  Leased rig;
  auto gate = rig.admit(rig.completed);
  // Input of 1 to 65536 bytes is accepted, both ends included, so the cases sit on each side of
  // both bounds. The last case has a permitted size and fails for its target alone.
  struct Case {
    const char* name;
    std::string target;
    size_t size;
    std::string code;
  } cases[] = {
      {"one byte", "device-2", 1, ""},
      {"the largest input", "device-1", 65536, ""},
      {"one byte too many", "device-1", 65537, "resource_effect_input"},
      {"no input", "device-1", 0, "resource_effect_input"},
      {"a target outside the plan", "device-3", 10, "resource_dispatch_not_declared"},
  };
  // A moved version changes nothing of what is frozen.
  rig.target("device-2").setVersion("docs", "v2");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string input(tc.size, 'i');
    // Declared outside the lambda so that the envelope outlives the call whose code is tested. A
    // refused call leaves it empty, which is why those cases stop after the code.
    TaskEffectEnvelope e;
    ASSERT_EQ(CodeOf([&] { e = gate->FreezeEffect(tc.target, input); }), tc.code);
    if (!tc.code.empty()) continue;
    const ResourceRequirement& p = rig.completed.participants[tc.target == "device-1" ? 0 : 1];
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.fenceHash, taskFenceHash(p.fence));
    EXPECT_EQ(e.input, input);
    ASSERT_TRUE(e.admission);
    EXPECT_EQ(e.admission->planHash, gate->hash());
    // For device-2 this is the telling comparison: its docs have moved to "v2", yet the envelope
    // must carry the versions of the plan, bound to the gate's hash.
    EXPECT_EQ(e.admission->versions, p.versions);
    // The engine's effect rule reads the input back.
    EXPECT_EQ(taskEffectInput(Canonical(e), taskFenceHash(p.fence)), input);
  }
}

TEST(ResourceAdmission, AClosedGateRefusesEverythingAndPrintsNothing) {
  Leased rig;
  auto gate = rig.admit(rig.completed);
  std::ostringstream printed;
  // Both ways of printing give a fixed text, so a gate that ends up in a log reveals nothing of
  // its plan or key.
  printed << *gate;
  EXPECT_EQ(printed.str(), "<native-resource-admission>");
  EXPECT_EQ(gate->String(), "<native-resource-admission>");
  gate->Close();
  // Closing again must be harmless. The count is reset afterwards to show that a closed gate
  // refuses before it sends anything to a target.
  gate->Close();
  rig.exchanges = 0;
  EXPECT_EQ(CodeOf([&] { gate->Check({}); }), "resource_admission_closed");
  EXPECT_EQ(CodeOf([&] { gate->Refresh({}); }), "resource_admission_closed");
  EXPECT_EQ(CodeOf([&] { gate->FreezeEffect("device-1", "x"); }), "resource_admission_closed");
  EXPECT_EQ(rig.exchanges.load(), 0);
}

TEST(ResourceAdmission, TheLeaseMustOutliveTheObservationByFiveSeconds) {
  // The leases run for 60 seconds from the rig's start. After 55 seconds exactly 5 remain, which
  // is still enough; after 56 only 4 remain and the observation is refused.
  struct Case {
    int64_t later;
    std::string code;
  } cases[] = {{0, ""}, {55, ""}, {56, "resource_observation_not_ready"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.later);
    // Each case needs a new rig because advance adds to the clocks: 55 and then 56 on one rig
    // would make 111 seconds.
    Leased rig;
    auto gate = rig.admit(rig.completed);
    rig.advance(tc.later);
    EXPECT_EQ(CodeOf([&] { gate->Check({}); }), tc.code);
  }
}

// The target's answer with its observation changed by `edit`.
Signed rewritten(const Signed& answer, const testing::TargetDevice& t,
                 const std::function<void(TaskResourceObservation&)>& edit) {
  // The changed answer is signed again with the target's own key, so its signature still holds and
  // a refusal can come only from what the observation says.
  return testing::rewrittenAnswer(answer, t.key, edit);
}

TEST(ResourceAdmission, RefusesAnObservationThatIsNotOfThisPlanAndLease) {
  // The first case changes nothing and shows that signing again does not itself cause a refusal. A
  // version that is missing makes the observation unusable, while one that is present but
  // different has its own code, since a Refresh can deal with it.
  struct Case {
    const char* name;
    std::function<void(TaskResourceObservation&)> edit;
    std::string code;
  } cases[] = {
      {"as observed", [](TaskResourceObservation&) {}, ""},
      {"another plan", [](TaskResourceObservation& o) { o.planHash = Hash("plan"); },
       "resource_observation_not_ready"},
      {"another fence", [](TaskResourceObservation& o) { o.fenceHash = Hash("fence"); },
       "resource_observation_not_ready"},
      {"a lease taken over", [](TaskResourceObservation& o) { o.writer.subject = "beta"; },
       "resource_observation_not_ready"},
      {"a lease of another epoch", [](TaskResourceObservation& o) { o.writer.epoch += 1; },
       "resource_observation_not_ready"},
      {"reconciliation required", [](TaskResourceObservation& o) { o.reconciliationRequired = true; },
       "resource_observation_not_ready"},
      {"authorising", [](TaskResourceObservation& o) { o.executionAuthorized = true; },
       "resource_observation_not_ready"},
      {"no time", [](TaskResourceObservation& o) { o.observedAt = 0; }, "resource_observation_not_ready"},
      {"a resource missing", [](TaskResourceObservation& o) { o.versions.erase("repo"); },
       "resource_observation_not_ready"},
      {"a moved version", [](TaskResourceObservation& o) { o.versions["repo"] = Hash("v9"); },
       "resource_artifact_changed"},
  };
  Leased rig;
  auto gate = rig.admit(rig.completed);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Device-1's answer passes through unchanged, so one bad participant is enough to refuse the
    // whole check. The same gate serves all cases, because a refusal does not close it.
    rig.rewrite = [&](const Signed& s, const testing::TargetDevice& t) {
      return t.id == "device-2" ? rewritten(s, t, tc.edit) : s;
    };
    EXPECT_EQ(CodeOf([&] { gate->Check({}); }), tc.code);
  }
}

TEST(ResourceAdmission, AnUnconfirmedEarlierEffectBlocksEveryCheckButItsOwn) {
  Leased rig;
  auto gate = rig.admit(rig.completed);
  testing::ContinuationParts parts = rig.parts();
  ContinuationRecord intent = rig.intent(parts);
  ASSERT_TRUE(rig.record(intent));

  // The pending effect is matched by id, request and payload together. The two variants each
  // change one part, a single added space or another id, and must be blocked like any stranger.
  const PendingEffect own{parts.id, intent.original, intent.payload};
  PendingEffect otherPayload = own;
  otherPayload.payload += " ";
  PendingEffect otherID = own;
  otherID.id = "effect-2";
  rig.exchanges = 0;
  EXPECT_EQ(CodeOf([&] { gate->Check({}); }), "resource_prior_result_unconfirmed");
  EXPECT_EQ(CodeOf([&] { gate->check({}, &otherPayload); }), "resource_prior_result_unconfirmed");
  EXPECT_EQ(CodeOf([&] { gate->check({}, &otherID); }), "resource_prior_result_unconfirmed");
  EXPECT_EQ(CodeOf([&] { gate->Refresh({}); }), "resource_prior_result_unconfirmed");
  // All four refusals came before any target was asked: the task's own log is consulted first.
  EXPECT_EQ(rig.exchanges.load(), 0);
  EXPECT_EQ(gate->check({}, &own).participants, 2);
  {
    // The locked variant is called with the gate's mutex already held. The block ends the lock
    // before the calls that follow.
    std::lock_guard g(gate->mutex());
    EXPECT_EQ(CodeOf([&] { gate->sourceCurrentLocked(nullptr); }), "resource_prior_result_unconfirmed");
    EXPECT_EQ(CodeOf([&] { gate->sourceCurrentLocked(&own); }), "");
  }

  // Once the receiver's answer is recorded nothing is blocked.
  ASSERT_TRUE(rig.record(rig.result(parts)));
  EXPECT_EQ(gate->Check({}).participants, 2);
}

TEST(ResourceAdmission, AnExchangeIsBoundedByTwoSeconds) {
  using Clock = std::chrono::steady_clock;
  Leased rig;
  auto gate = rig.admit(rig.completed);

  // A target that never answers: the exchange is given a deadline 2 s
  // ahead and ends there.
  Clock::duration given{};
  rig.beforeExchange = [&](const CallContext& ctx, const std::string& target) {
    if (target != "device-1") return;
    ASSERT_TRUE(ctx.deadline);
    // Measured inside the exchange, a moment after the deadline was set, so the value is a little
    // under 2 seconds. The lower bound of 1.5 seconds leaves room for a slow machine.
    given = *ctx.deadline - Clock::now();
    while (!ctx.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw Rejected("tunnel_unavailable");
  };
  auto start = Clock::now();
  // The code thrown by the exchange reaches the caller unchanged; the gate does not replace it
  // with one of its own.
  EXPECT_EQ(CodeOf([&] { gate->Check({}); }), "tunnel_unavailable");
  auto took = Clock::now() - start;
  EXPECT_LE(given, std::chrono::seconds(2));
  EXPECT_GT(given, std::chrono::milliseconds(1500));
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(10));

  // An answer that comes after the 2 s is not taken.
  rig.beforeExchange = [](const CallContext&, const std::string& target) {
    // This exchange ignores its deadline and then returns a genuine answer after 2.05 seconds. The
    // gate must therefore measure the time itself and cannot rely on the exchange to stop.
    if (target == "device-2") std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  };
  EXPECT_EQ(CodeOf([&] { gate->Check({}); }), "resource_observation_stale");

  // A caller's earlier deadline bounds the exchange too.
  rig.beforeExchange = [&](const CallContext& ctx, const std::string&) {
    ASSERT_TRUE(ctx.deadline);
    given = *ctx.deadline - Clock::now();
  };
  // With 900 ms left the caller's deadline comes before the 2-second one, so the exchange must see
  // at most 900 ms.
  EXPECT_EQ(gate->Check(CallContext::WithTimeout(std::chrono::milliseconds(900))).participants, 2);
  EXPECT_LE(given, std::chrono::milliseconds(900));

  // A cancelled check asks nobody.
  std::stop_source stop;
  // The stop is requested before the check begins, so the refusal must come ahead of the first
  // exchange.
  stop.request_stop();
  CallContext cancelled;
  cancelled.stop = stop.get_token();
  rig.exchanges = 0;
  EXPECT_EQ(CodeOf([&] { gate->Check(cancelled); }), "context_cancelled");
  EXPECT_EQ(rig.exchanges.load(), 0);
}

}  // namespace
}  // namespace security
