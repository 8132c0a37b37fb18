/*
 * Runs acquireResourceLeases against a rig that holds the actor's outboxes and the target engines.
 * The tests judge a call by its refusal code, by the phases of the outbox entries and by
 * `rig.ops`, which logs exchanges as target, "lease" and operation. Interruptions come from a hook
 * that runs before an outbox exchange and throws Crash. Outbox state carries over from one call to
 * the next within a rig, so the order of calls in a test is part of what it checks.
 */
#include "security/task/lease_acquisition.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "security/task/lease_fixture.h"

namespace security {
namespace {

using testing::commandIn;
using testing::Crash;
using testing::LeaseRig;

// Out of order, while the acquisition serves targets in sorted order, so expected deliveries must
// not be read off this list.
const std::vector<std::string> kThree = {"device-3", "device-1", "device-2"};

int count(const std::vector<std::string>& ops, const std::string& op) {
  return int(std::count(ops.begin(), ops.end(), op));
}

// Calls with one draft in turn: the first sends, the second answers from the outboxes, and the
// later ones meet a changed resource version with and without refresh.
TEST(LeaseAcquisition, AcquiresEveryLeaseOnceAndResumesWithoutSending) {
  LeaseRig rig;
  const ResourcePlan draft = rig.prepare(rig.requirements(kThree));
  auto gate = rig.acquire(draft);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->plan().participants.size(), 3u);
  for (const ResourceRequirement& p : gate->plan().participants) {
    EXPECT_FALSE(p.leaseReceipt.body.empty()) << p.target;
    // No via means that the receipt answered the acquisition itself and not a recovery read.
    EXPECT_FALSE(p.leaseVia) << p.target;
    EXPECT_EQ(count(rig.ops, p.target + ":lease:execute"), 1) << p.target;
  }
  // Together with one execute per target, a total of three leaves no room for a recovery read.
  EXPECT_EQ(rig.ops.size(), 3u);
  EXPECT_EQ(gate->Check({}).planHash, gate->hash());

  // Each outbox serves this plan under its key for good.
  const std::string key = leasePlanKey("net-1", rig.task, "attempt-1");
  const std::string hash = leasePlanHash(draft);
  for (auto& [id, box] : rig.lease) {
    EXPECT_NO_THROW(box->checkLeasePlan(key, hash)) << id;
    // `&box = box` gives the lambda an ordinary reference, because C++17 does not let a lambda
    // capture a structured binding directly.
    EXPECT_EQ(CodeOf([&, &box = box] { box->checkLeasePlan(key, Hash("other")); }), "lease_acquisition_plan_changed") << id;
  }

  // After a restart the same draft sends nothing and rebuilds the same gate.
  rig.reopenOutboxes();
  const int delivered = rig.deliveries.load();
  auto again = rig.acquire(draft);
  EXPECT_EQ(again->hash(), gate->hash());
  // Terminal entries skip the delivery function altogether, so even the count of deliveries stands
  // still, not just the exchanges.
  EXPECT_EQ(rig.deliveries.load(), delivered);
  EXPECT_EQ(rig.ops.size(), 3u);

  // With the refresh flag the answer is a successor gate over fresh versions.
  rig.target("device-2").setVersion("docs", "v2");
  auto refreshed = rig.acquire(draft, true);
  EXPECT_NE(refreshed->hash(), gate->hash());
  EXPECT_EQ(refreshed->Check({}).planHash, refreshed->hash());
  EXPECT_EQ(CodeOf([&] { rig.acquire(draft); }), "resource_artifact_changed");
}

TEST(LeaseAcquisition, ResumesEveryInterruptedDeliveryWithoutSendingAgain) {
  LeaseRig rig;
  const ResourcePlan draft = rig.prepare(rig.requirements(kThree));
  // device-1's answer is lost after its target committed the lease;
  // device-2 is never reached; device-3 refuses the connection.
  rig.beforeOutboxExchange = [&](const std::string& target, const std::string& op, const OutboxEntry& e) {
    if (target == "device-1" && op == "execute") {
      // Commits the lease on the target and then loses the answer, so the target holds a lease
      // that the actor's outbox has no receipt for.
      rig.target(target).engine->Execute(e.request, e.payload);
      throw Crash{};
    }
  };
  EXPECT_THROW(rig.acquire(draft), Crash);
  rig.beforeOutboxExchange = nullptr;
  rig.refused = {"device-2"};
  // This call finishes device-1 first; the refused connection to device-2 then ends the loop
  // before device-3 has its turn.
  EXPECT_EQ(CodeOf([&] { rig.acquire(draft); }), "internal_error");
  // Progress made before the failure stays recorded, although the call as a whole threw.
  EXPECT_EQ(rig.lease.at("device-1")->Entry(commandIn(LeaseRig::participant(draft, "device-1").leaseRequest).id).phase,
            "terminal");
  rig.refused.clear();

  rig.reopenOutboxes();
  // Leaves only the exchanges of the third call to be compared.
  rig.ops.clear();
  auto gate = rig.acquire(draft);
  // device-1 was resolved by a recovery read in the second call; device-2
  // was never sent before and is sent now; device-3 once.
  EXPECT_EQ(rig.ops, (std::vector<std::string>{"device-2:lease:execute", "device-3:lease:execute"}));
  const ResourceRequirement& first = LeaseRig::participant(gate->plan(), "device-1");
  // The receipt came through a result read, whose request hash differs from the acquisition's, so
  // the plan has to carry that read as the via.
  ASSERT_TRUE(first.leaseVia);
  EXPECT_EQ(commandIn(*first.leaseVia).action, std::string(kResultRead));
  EXPECT_FALSE(LeaseRig::participant(gate->plan(), "device-2").leaseVia);
  // A lease resolved by a recovery read must pass the same validator that the acquisition uses.
  EXPECT_NO_THROW(validateResourceLease(rig.store(), rig.root, "alpha", rig.pin("alpha"), first));
}

TEST(LeaseAcquisition, AnUnconfirmedOrRefusedLeaseFailsEveryCallOfTheAttempt) {
  LeaseRig rig;
  const ResourcePlan draft = rig.prepare(rig.requirements({"device-1", "device-2"}));
  // A delivery that leaves the entry where it was.
  auto idle = [](const CallContext&, const std::string&, Outbox&, const std::string&) {};
  // Calls the function directly, since each step needs its own delivery while the draft and the
  // outboxes stay the same.
  auto call = [&](const LeaseDelivery& deliver) {
    return acquireResourceLeases({}, &rig.store(), rig.log.readers, rig.root, draft, rig.actorKey().view(),
                                 rig.leaseOutboxes(), deliver, rig.sessionExchange(), rig.clockFn(), false);
  };
  EXPECT_EQ(CodeOf([&] { call(idle); }), "lease_acquisition_unconfirmed");

  // device-1's acquisition is cut off after it left "prepared" and before
  // it was sent: the recovery read of the next call makes the target cancel
  // it with a signed, final outcome that is no lease.
  const Command taken = commandIn(LeaseRig::participant(draft, "device-1").leaseRequest);
  rig.beforeOutboxExchange = [&](const std::string& target, const std::string& op, const OutboxEntry&) {
    // Throws without running the engine, so here the target has not seen the acquisition, unlike a
    // lost answer after a commit.
    if (target == "device-1" && op == "execute") throw Crash{};
  };
  EXPECT_THROW(call(rig.delivery()), Crash);
  rig.beforeOutboxExchange = nullptr;
  // The entry leaves "prepared" before the exchange starts. That is why the next call sends a
  // recovery read and not a second execute.
  EXPECT_EQ(rig.lease.at("device-1")->Entry(taken.id).phase, "inflight");
  // The entry is now terminal, so the unconfirmed check passes and the validation of the receipt
  // refuses it.
  EXPECT_EQ(CodeOf([&] { call(rig.delivery()); }), "resource_lease_receipt");
  EXPECT_EQ(rig.lease.at("device-1")->Entry(taken.id).phase, "terminal");
  // device-1 comes first in target order, and its refusal ends the call before device-2 is sent
  // anything.
  EXPECT_EQ(rig.ops.back(), "device-1:lease:recover");
  const size_t sent = rig.ops.size();
  // The refusal now comes from the recorded receipt alone, so the number of exchanges does not
  // grow.
  EXPECT_EQ(CodeOf([&] { call(rig.delivery()); }), "resource_lease_receipt");
  EXPECT_EQ(rig.ops.size(), sent);
}

TEST(LeaseAcquisition, AChangedDraftIsRefusedBeforeAnythingIsBoundOrPrepared) {
  LeaseRig rig;
  const ResourcePlan two = rig.prepare(rig.requirements({"device-1", "device-2"}));
  rig.acquire(two);
  // Same network, task and attempt as `two`, hence the same plan key, but a third participant
  // changes the plan hash.
  const ResourcePlan three = rig.prepare(rig.requirements(kThree));
  const size_t sent = rig.ops.size();
  EXPECT_EQ(CodeOf([&] { rig.acquire(three); }), "lease_acquisition_plan_changed");
  EXPECT_EQ(rig.ops.size(), sent);
  // device-3's outbox got neither the binding nor the entry.
  const std::string key = leasePlanKey("net-1", rig.task, "attempt-1");
  Outbox& third = *rig.lease.at("device-3");
  EXPECT_EQ(CodeOf([&] { third.Entry(commandIn(LeaseRig::participant(three, "device-3").leaseRequest).id); }),
            "outbox_missing");
  // An outbox already bound under this key would refuse another hash, so accepting an arbitrary
  // one shows that it was free. The call itself binds the outbox.
  EXPECT_NO_THROW(third.bindLeasePlan(key, Hash("anything")));
  // The old outboxes keep their first entries.
  const std::string id = commandIn(LeaseRig::participant(two, "device-1").leaseRequest).id;
  EXPECT_EQ(requestHash(rig.lease.at("device-1")->Entry(id).request),
            requestHash(LeaseRig::participant(two, "device-1").leaseRequest));
}

TEST(LeaseAcquisition, RefusesDraftsOutboxesAndConfigurationsThatDoNotFit) {
  // `edit` spoils one input of an otherwise valid call through references to the rig, draft,
  // outboxes, delivery and key; `code` is the refusal expected.
  struct Case {
    const char* name;
    std::function<void(LeaseRig&, ResourcePlan&, std::map<std::string, Outbox*>&, LeaseDelivery&,
                       std::string& key)>
        edit;
    std::string code;
  };
  // The expected code belongs to the first check that fails, so the order of checks matters. A
  // repeated target, for one, also repeats a pin, but the participant check comes before the alias
  // check.
  const std::vector<Case> cases = {
      {"no delivery", [](auto&, auto&, auto&, LeaseDelivery& d, auto&) { d = nullptr; },
       "lease_acquisition_configuration"},
      {"no participant", [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.participants.clear(); },
       "lease_acquisition_configuration"},
      {"another signer",
       [](LeaseRig& r, auto&, auto&, auto&, std::string& key) { key = std::string(r.actorKey("beta").view()); },
       "lease_acquisition_signer"},
      {"another plan version", [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.version = 2; },
       "lease_acquisition_scope"},
      {"another network", [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.network = "net-2"; },
       "lease_acquisition_scope"},
      {"a receipt already present",
       [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.participants[1].leaseReceipt.signature = "c2ln"; },
       "lease_acquisition_participant"},
      {"a lease via already present",
       [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.participants[0].leaseVia = p.participants[0].leaseRequest; },
       "lease_acquisition_participant"},
      {"no outbox for a target", [](auto&, auto&, auto& boxes, auto&, auto&) { boxes.erase("device-2"); },
       "lease_acquisition_participant"},
      {"a repeated target",
       [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.participants.push_back(p.participants[0]); },
       "lease_acquisition_participant"},
      {"a version missing",
       [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.participants[0].versions.erase("docs"); },
       "lease_acquisition_participant"},
      {"an outbox to another peer",
       [](auto&, auto&, auto& boxes, auto&, auto&) { std::swap(boxes["device-1"], boxes["device-2"]); },
       "lease_acquisition_outbox"},
      {"a lease payload that is not the command's",
       [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.participants[0].leasePayload = Bytes(std::string("{}")); },
       "lease_acquisition_request"},
      {"the lease request of another target",
       [](auto&, ResourcePlan& p, auto&, auto&, auto&) {
         // Request and payload are replaced together, so the payload hash still fits and the
         // refusal has to come from the target and fence.
         p.participants[0].leaseRequest = p.participants[1].leaseRequest;
         p.participants[0].leasePayload = p.participants[1].leasePayload;
       },
       "lease_acquisition_request"},
      {"a grant other than the lease request's",
       [](auto&, ResourcePlan& p, auto&, auto&, auto&) { p.participants[0].grant = p.participants[1].grant; },
       "lease_acquisition_grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own rig, so that nothing recorded in an outbox reaches the next case.
    LeaseRig rig(2);
    ResourcePlan draft = rig.prepare(rig.requirements({"device-1", "device-2"}));
    auto boxes = rig.leaseOutboxes();
    LeaseDelivery deliver = rig.delivery();
    // An own copy, because a case may replace the key.
    std::string key(rig.actorKey().view());
    c.edit(rig, draft, boxes, deliver, key);
    EXPECT_EQ(CodeOf([&] {
                acquireResourceLeases({}, &rig.store(), rig.log.readers, rig.root, draft, key, boxes, deliver,
                                      rig.sessionExchange(), rig.clockFn(), false);
              }),
              c.code);
    // These refusals all come before the first delivery.
    EXPECT_TRUE(rig.ops.empty());
  }
}

TEST(LeaseAcquisition, ParticipantsOfDifferentAttemptsOrSharedKeysAreRefused) {
  LeaseRig rig(2);
  ResourcePlan draft = rig.prepare(rig.requirements({"device-1", "device-2"}));
  ResourcePlan later = rig.prepare(rig.requirements({"device-2"}), "alpha", "attempt-2");
  ResourcePlan mixed = draft;
  // The replaced participant is consistent in itself, so only the comparison with the first
  // participant's attempt can refuse it.
  mixed.participants[1] = later.participants[0];
  EXPECT_EQ(CodeOf([&] { rig.acquire(mixed); }), "lease_acquisition_binding");

  // "device-alias" carries device-1's pinned key.
  ResourcePlan alias = draft;
  alias.participants[1].target = "device-alias";
  auto boxes = rig.leaseOutboxes();
  // The alias needs an outbox to get past the participant check. The pin comparison then comes
  // before the outbox binding and lease request checks, which the changed name would fail as well.
  boxes["device-alias"] = boxes["device-1"];
  EXPECT_EQ(CodeOf([&] {
              acquireResourceLeases({}, &rig.store(), rig.log.readers, rig.root, alias, rig.actorKey().view(), boxes,
                                    rig.delivery(), rig.sessionExchange(), rig.clockFn(), false);
            }),
            "resource_receiver_alias");
  EXPECT_TRUE(rig.ops.empty());

  // An ended context stops before the first delivery.
  CallContext ended = CallContext::WithTimeout(std::chrono::seconds(-1));
  EXPECT_EQ(CodeOf([&] { rig.acquire(draft, false, ended); }), "context_deadline_exceeded");
  EXPECT_TRUE(rig.ops.empty());
}

}  // namespace
}  // namespace security
