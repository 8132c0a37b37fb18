// The resource plan and gate over real pinned sessions: each target engine
// serves its own end of a socket pair, and the exchange sends every
// observation through the actor's session to that target.
#include <gtest/gtest.h>

#include <chrono>

#include "security/task/resource_admission.h"
#include "security/task/resource_session_fixture.h"

namespace security {
namespace {

using SteadyClock = std::chrono::steady_clock;

TEST(ResourceSessions, PlanAndGateOverPinnedSessions) {
  testing::ResourceRig rig;
  testing::TargetLinks links(rig);
  ResourceExchange overSessions = links.exchange();

  ResourcePlan draft =
      PrepareResourcePlan({}, &rig.store(), rig.log.readers, rig.root, "alpha", "chat-1", rig.task, "attempt-1",
                          "prov", rig.runtime, rig.requirements({"device-2", "device-1"}), rig.actorKey().view(),
                          overSessions, rig.clockFn());
  ASSERT_EQ(draft.participants.size(), 2u);
  // The acquisitions travel the same sessions as plain executes.
  for (ResourceRequirement& p : draft.participants) {
    p.leaseReceipt =
        links.session(p.target).exchangeEvidence(Conn::kNoDeadline, "execute", p.leaseRequest, p.leasePayload)
            .signedReceipt;
  }
  auto gate = NewResourceAdmission(&rig.store(), rig.log.readers, rig.root, rig.actorKey().view(), overSessions,
                                   rig.clockFn(), draft);
  EXPECT_EQ(gate->Check({}).participants, 2);
  rig.target("device-1").setVersion("docs", "v2");
  EXPECT_EQ(CodeOf([&] { gate->Check({}); }), "resource_artifact_changed");
  auto next = gate->Refresh({});
  EXPECT_EQ(next->Check({}).planHash, next->hash());

  // The session refuses to carry anything but an observation.
  Request lease = draft.participants[0].leaseRequest;
  EXPECT_EQ(CodeOf([&] { overSessions({}, "device-1", lease, draft.participants[0].leasePayload); }),
            "resource_observation_scope");

  // A target that stops answering is cut off 2 s into its exchange.
  rig.target("device-2").stalled = true;
  auto start = SteadyClock::now();
  EXPECT_NE(CodeOf([&] { next->Check({}); }), "");
  auto took = SteadyClock::now() - start;
  rig.target("device-2").stalled = false;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace security
