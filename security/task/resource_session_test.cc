// The resource plan and gate over real pinned sessions: each target engine
// serves its own end of a socket pair, and the exchange sends every
// observation through the actor's session to that target.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "security/task/resource_admission.h"
#include "security/task/resource_fixture.h"
#include "securetransport/session.h"
#include "securetransport/socket_conn.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

// One pinned session from the actor to a target, whose engine serves the
// far end on a thread of its own until the session closes.
struct TargetLink {
  std::unique_ptr<SecureSession> client;
  std::unique_ptr<SecureSession> server;
  std::future<void> serving;

  TargetLink(testing::ResourceRig& rig, testing::TargetDevice& t) {
    const std::string actorPin = rig.pin("alpha");
    const std::string targetPin = testing::Keys::publicOf(t.key);
    ChannelBinding local{"net-1", "alpha", t.id, "", actorPin, targetPin};
    ChannelBinding remote{"net-1", t.id, "alpha", "", targetPin, actorPin};
    auto [a, b] = SocketPair();
    auto far = std::async(std::launch::async, [&, conn = std::move(b)]() mutable {
      return OpenPinnedSession(std::move(conn), remote, t.key.view(), true);
    });
    client = OpenPinnedSession(std::move(a), local, rig.actorKey().view(), false);
    server = far.get();
    serving = std::async(std::launch::async, [this, engine = t.engine.get()] {
      NativeSessionHandlers h;
      h.engine = engine;
      try {
        for (;;) {
          server->ServeNativeRequest(Conn::kNoDeadline, h);
        }
      } catch (...) {
      }
    });
  }
  ~TargetLink() {
    client->Close();
    server->Close();
    serving.wait();
  }
};

TEST(ResourceSessions, PlanAndGateOverPinnedSessions) {
  testing::ResourceRig rig;
  std::map<std::string, std::unique_ptr<TargetLink>> links;
  for (auto& [id, t] : rig.targets) links[id] = std::make_unique<TargetLink>(rig, *t);
  ResourceExchange overSessions = [&](const CallContext& ctx, const std::string& target, const Request& r,
                                      std::string_view payload) {
    return links.at(target)->client->ObserveResource(ctx.deadline.value_or(Conn::kNoDeadline), r, payload);
  };

  ResourcePlan draft =
      PrepareResourcePlan({}, &rig.store(), rig.log.readers, rig.root, "alpha", "chat-1", rig.task, "attempt-1",
                          "prov", rig.runtime, rig.requirements({"device-2", "device-1"}), rig.actorKey().view(),
                          overSessions, rig.clockFn());
  ASSERT_EQ(draft.participants.size(), 2u);
  // The acquisitions travel the same sessions as plain executes.
  for (ResourceRequirement& p : draft.participants) {
    p.leaseReceipt = links.at(p.target)
                         ->client->exchangeEvidence(Conn::kNoDeadline, "execute", p.leaseRequest, p.leasePayload)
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
  auto start = Clock::now();
  EXPECT_NE(CodeOf([&] { next->Check({}); }), "");
  auto took = Clock::now() - start;
  rig.target("device-2").stalled = false;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace security
