#include "securetransport/cmd/orvande/peer_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "security/broker/memory_access.h"
#include "security/broker/native_memory.h"
#include "securetransport/cmd/orvande/native_memory_fixture.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using testing::eventsOn;
using testing::RelayedPair;
using testing::Running;
using testing::shareFromA;
using testing::textOf;

// What a report function heard, in order.
struct Reports {
  struct Entry {
    std::string peer, phase, error;
  };
  // The run's thread appends to the list while the test's thread reads it.
  std::mutex mu;
  std::vector<Entry> heard;
  // The returned function points at this object, which must stay alive until the run using it has
  // been joined.
  bridge::DeliveryReport fn() {
    return [this](const std::string& peer, const MemoryDelivery& d, std::exception_ptr e) {
      std::lock_guard lock(mu);
      heard.push_back({peer, d.phase, textOf(e)});
    };
  }
  // Returns a copy, so a caller can loop over it while further reports arrive.
  std::vector<Entry> all() {
    std::lock_guard lock(mu);
    return heard;
  }
};

// Nothing is delivered beforehand: A's run has to find B's consent and deliver by itself before
// any events can follow.
TEST(MemoryPeerRuntime, TwoInstallationsKeepTheirMemoryInStep) {
  RelayedPair r;
  shareFromA(r.p, "writer");
  r.p.consentOnB(true);
  Reports reports;
  Running onA(*r.a, reports.fn());
  Running onB(*r.b);

  ASSERT_TRUE(testing::eventually([&] { return testing::deliveryPhaseOnA(r.p) == kDeliveryDelivered; }));
  EXPECT_FALSE(r.p.configOf(*r.p.sb).readOnly);
  ASSERT_TRUE(testing::eventually([&] { return eventsOn(*r.p.sb).size() == 3; }));
  EXPECT_EQ(testing::asSet(eventsOn(*r.p.sb)), testing::asSet(eventsOn(*r.p.sa)));

  // B's writes flow back to A, and A's later writes reach B.
  testing::appendOn(*r.p.sb, "from-b");
  // The counts follow from the fixture's 3 events: B's write makes 4 on A, then A's write makes 5
  // on B.
  ASSERT_TRUE(testing::eventually([&] { return eventsOn(*r.p.sa).size() == 4; }));
  r.p.appendOnA("from-a");
  ASSERT_TRUE(testing::eventually([&] { return eventsOn(*r.p.sb).size() == 5; }));
  EXPECT_EQ(testing::asSet(eventsOn(*r.p.sb)), testing::asSet(eventsOn(*r.p.sa)));

  // Reports of other phases may come before or after, so one error-free delivered report is
  // enough.
  bool delivered = false;
  for (const auto& e : reports.all()) {
    EXPECT_EQ(e.peer, "dev-b");
    delivered = delivered || (e.phase == kDeliveryDelivered && e.error.empty());
  }
  EXPECT_TRUE(delivered);
  // Cycles and sweeps asked for the run's interval between them.
  for (auto d : r.pausesA.asked()) EXPECT_EQ(d, 1000ms);
  EXPECT_EQ(onA.error(0ms), "running");
  EXPECT_EQ(onB.error(0ms), "running");
  // stop() joins the thread, so the result is already set when error() is asked again. A cancelled
  // run ends by throwing, not by returning.
  onA.stop();
  EXPECT_EQ(onA.error(), "context_cancelled");
}

TEST(MemoryPeerRuntime, APeerWithoutConsentIsReportedWaiting) {
  RelayedPair r;
  shareFromA(r.p, "writer");
  Reports reports;
  Running onB(*r.b);
  // B has to be reachable before A's first cycle, because every report below is expected to carry
  // no error.
  ASSERT_TRUE(r.relay.waitListener("dev-b", 10s));
  Running onA(*r.a, reports.fn());
  // A second report shows that the run keeps going after finding no consent, instead of ending or
  // falling silent.
  ASSERT_TRUE(testing::eventually([&] { return reports.all().size() >= 2; }));
  for (const auto& e : reports.all()) {
    EXPECT_EQ(e.peer, "dev-b");
    EXPECT_EQ(e.phase, "waiting");
    EXPECT_EQ(e.error, "");
  }
  EXPECT_EQ(testing::deliveryPhaseOnA(r.p), "none");
}

// A delivery staged on B's consent, ready for the worker's Send.
std::string stageForB(RelayedPair& r) {
  // B's consent is handed to the staging call directly instead of being fetched over the relay.
  // The returned request ID names the record that Send takes up.
  shareFromA(r.p, "writer");
  const MemoryConsent consent = r.p.consentOnB(true);
  return StageApprovedMemoryDelivery(*r.p.sa, "net-a", "dev-b", MemoryConsentInfo{true, consent.requestID, true, ""})
      .requestID;
}

TEST(MemoryPeerRuntime, TransportFailuresAreRetriedAfter100And200Milliseconds) {
  struct Case {
    size_t failedDials;
    std::string phase, error;
  };
  // Three attempts are the limit. No failed dial gives one open and no pause; two give three opens
  // and success on the last; three use up every attempt and leave the outcome unknown.
  for (const Case& c : {Case{0, kDeliveryDelivered, ""}, Case{2, kDeliveryDelivered, ""},
                        Case{3, kDeliveryUnknown, "stream_not_ready"}}) {
    SCOPED_TRACE(c.failedDials);
    RelayedPair r;
    const std::string requestID = stageForB(r);
    Running onB(*r.b);
    ASSERT_TRUE(r.relay.waitListener("dev-b", 10s));
    // The worker shares A's client and with it pausesA. A's own run is not started here, so every
    // recorded pause comes from this send.
    bridge::MemoryWorker worker = r.workerOnA();
    worker.Store = std::make_shared<bridge::approvedMemoryStore>(std::make_shared<ServerNativeMemory>(*r.p.sa));
    r.relay.failNextOpens(c.failedDials);
    const size_t opensBefore = r.opensBy("dev-a");
    bridge::DeliveryOutcome out = worker.Send(CallContext::WithTimeout(30s), "dev-b", requestID);
    EXPECT_EQ(textOf(out.error), c.error);
    EXPECT_EQ(out.delivery.phase, c.phase);
    EXPECT_EQ(out.delivery.requestID, requestID);
    EXPECT_EQ(r.opensBy("dev-a") - opensBefore, std::min<size_t>(c.failedDials + 1, 3));
    // Three failures still give only two pauses, since nothing is waited for after the last
    // attempt.
    std::vector<std::chrono::milliseconds> pauses(c.failedDials == 0 ? 0 : 2);
    if (c.failedDials) pauses = {100ms, 200ms};
    EXPECT_EQ(r.pausesA.asked(), pauses);
    EXPECT_EQ(testing::deliveryPhaseOnA(r.p), c.phase);
    if (c.phase == kDeliveryUnknown) {
      // The next delivery resumes the record and sends the same packet.
      const std::string digest = out.delivery.digest;
      out = r.workerOnA().DeliverApproved(CallContext::WithTimeout(30s), "dev-b");
      EXPECT_EQ(textOf(out.error), "");
      EXPECT_EQ(out.delivery.phase, kDeliveryDelivered);
      EXPECT_EQ(out.delivery.digest, digest);
      EXPECT_EQ(r.p.consentOnDisk().acceptedDigest, digest);
    }
  }
}

TEST(MemoryPeerRuntime, ARefusalFromThePeerIsNotRetried) {
  RelayedPair r;
  const std::string requestID = stageForB(r);
  {
    // Withdraws B's consent after A has staged on it, so the dial succeeds and the refusal comes
    // from B itself.
    Wire w;
    w.op = "memory.receive.cancel";
    w.network = "net-a";
    std::lock_guard lock(r.p.sb->mu);
    MemoryAccess(*r.p.sb, w);
  }
  Running onB(*r.b);
  ASSERT_TRUE(r.relay.waitListener("dev-b", 10s));
  bridge::MemoryWorker worker = r.workerOnA();
  worker.Store = std::make_shared<bridge::approvedMemoryStore>(std::make_shared<ServerNativeMemory>(*r.p.sa));
  const size_t opensBefore = r.opensBy("dev-a");
  bridge::DeliveryOutcome out = worker.Send(CallContext::WithTimeout(30s), "dev-b", requestID);
  EXPECT_EQ(textOf(out.error), "memory_share_unconfirmed");
  EXPECT_EQ(out.delivery.phase, kDeliveryUnknown);
  // One open and no pause: the retries are for transport failures, and an answer from the peer
  // ends the send at once.
  EXPECT_EQ(r.opensBy("dev-a") - opensBefore, 1u);
  EXPECT_TRUE(r.pausesA.asked().empty());
}

TEST(MemoryPeerRuntime, AnEventSyncFailureEndsTheRun) {
  RelayedPair r;
  shareFromA(r.p, "writer");
  r.p.consentOnB(true);
  ASSERT_EQ(testing::deliverToB(r.p).phase, kDeliveryDelivered);
  {
    // The inner scope closes the stream, so the broken JSON is on disk before anything reads the
    // consent file.
    std::ofstream damaged(r.p.consentPath(), std::ios::trunc);
    damaged << "{";
  }
  // The expected code is taken from a direct call on the same damaged state, so the test is not
  // tied to one particular code. The check after it ensures that the call really failed.
  const std::string expected = CodeOf([&] { MemorySyncSources(*r.p.sb, "net-a"); });
  ASSERT_NE(expected, "");
  Running onB(*r.b);
  EXPECT_EQ(onB.error(), expected);
}

TEST(MemoryPeerRuntime, OneRunAtATime) {
  RelayedPair r;
  Running onA(*r.a);
  // A listening A shows that the first run is under way before the second is tried.
  ASSERT_TRUE(r.relay.waitListener("dev-a", 10s));
  const CallContext ctx = CallContext::WithTimeout(5s);
  std::string second;
  try {
    // Called on the test's own thread; the context's 5 seconds bound the call should it not be
    // refused.
    r.a->Run(ctx, 1s, {});
  } catch (...) {
    second = textOf(std::current_exception());
  }
  EXPECT_EQ(second, "memory_runtime_already_running");
  EXPECT_EQ(onA.error(50ms), "running");
}

}  // namespace
}  // namespace security
