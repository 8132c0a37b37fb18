#include "security/broker/sharing_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "security/broker/delivery_fixture.h"
#include "security/encoding.h"

namespace security {
namespace {

using testing::deliverToB;
using testing::deliveryOnA;
using testing::readFile;
using testing::SharePair;
using testing::shareFromA;

std::string setOn(Server& s, const std::string& peer, const std::string& mode, const std::string& network = "net-a") {
  return CodeOf([&] {
    std::lock_guard<std::mutex> lock(s.mu);
    setMemorySharing(s, network, peer, mode);
  });
}

memorySharing loadOnA(SharePair& p, const std::string& peer = "dev-b") {
  std::lock_guard<std::mutex> lock(p.sa->mu);
  return loadMemorySharing(*p.sa, "net-a", peer);
}

std::string sharingPath(SharePair& p, const std::string& peer = "dev-b") {
  std::lock_guard<std::mutex> lock(p.sa->mu);
  return p.sa->memoryDirectory("net-a") + "/share-" + Hash(peer) + ".json";
}

TEST(SharingSettings, ModesMapToTheTwoFlagsAndOnlyAnOwnerMaySetThem) {
  SharePair p;
  // A peer never set is off and not approved; nothing is written.
  memorySharing fresh = loadOnA(p);
  EXPECT_EQ(Canonical(fresh), Canonical(memorySharing{1, "net-a", "dev-b", p.b.policy().deviceKey,
                                                      p.a.policy().networks.at("net-a").ownerKey, false, false}));
  EXPECT_FALSE(entryExists(sharingPath(p)));
  EXPECT_TRUE(ApprovedMemoryPeers(*p.sa, "net-a").empty());

  struct Case {
    std::string mode;
    std::string code;
    bool enabled, allowWrite;
  };
  const Case cases[] = {{"Writer", "memory_mode_required", false, false},
                        {"", "memory_mode_required", false, false},
                        {"read_only", "", true, false},
                        {"off", "", false, false},
                        {"writer", "", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(setOn(*p.sa, "dev-b", c.mode), c.code);
    const memorySharing stored = loadOnA(p);
    EXPECT_EQ(stored.enabled, c.enabled);
    EXPECT_EQ(stored.allowWrite, c.allowWrite);
  }
  EXPECT_EQ(ApprovedMemoryPeers(*p.sa, "net-a"), std::vector<std::string>{"dev-b"});

  // B holds no owner key; without a configuration, or as a read-only
  // replica, it cannot share either.
  EXPECT_EQ(setOn(*p.sb, "dev-a", "writer"), "memory_owner_required");
  MemoryConsent consent = p.consentOnB(false);
  p.acceptOnB(p.shareFromA(consent.requestID, false));
  EXPECT_EQ(setOn(*p.sb, "dev-a", "read_only"), "memory_owner_required");
  EXPECT_EQ(ApprovedMemoryPeers(*p.sb, "net-a").size(), 0u);
  EXPECT_EQ(CodeOf([&] { ApprovedMemoryPeers(*p.sa, "net-missing"); }), "memory_network_denied");
}

TEST(SharingSettings, AWriterPinCannotTurnReadOnlyAndATrustChangeSticks) {
  SharePair p;
  shareFromA(p, "writer");
  MemoryConsent consent = p.consentOnB(true);
  p.shareFromA(consent.requestID, true);  // pins B in A's configuration
  EXPECT_EQ(setOn(*p.sa, "dev-b", "read_only"), "memory_writer_change_requires_rotation");
  EXPECT_TRUE(loadOnA(p).allowWrite);
  EXPECT_EQ(setOn(*p.sa, "dev-b", "off"), "");
  EXPECT_EQ(setOn(*p.sa, "dev-b", "writer"), "");

  // B enrolled again under another key: load, set and approval refuse.
  p.peers->rekeyed[{"net-a", "dev-b"}] = p.a.policy().deviceKey;
  EXPECT_EQ(CodeOf([&] { loadOnA(p); }), "memory_sharing_trust_changed");
  EXPECT_EQ(setOn(*p.sa, "dev-b", "off"), "memory_sharing_trust_changed");
  EXPECT_TRUE(ApprovedMemoryPeers(*p.sa, "net-a").empty());
  p.peers->rekeyed.clear();
  EXPECT_EQ(ApprovedMemoryPeers(*p.sa, "net-a"), std::vector<std::string>{"dev-b"});

  // A leftover ".new" without its file asks for recovery; a peer that is
  // no id is refused.
  const std::string path = sharingPath(p);
  std::filesystem::rename(path, path + ".new");
  EXPECT_EQ(CodeOf([&] { loadOnA(p); }), "memory_sharing_recovery_required");
  EXPECT_EQ(CodeOf([&] { loadOnA(p, "dev.b"); }), "memory_peer_denied");
  // The unfinished write was never acknowledged: a restart removes it and
  // the peer is off again.
  p.sa.reset();
  p.sa = p.open(p.a);
  EXPECT_FALSE(entryExists(path + ".new"));
  EXPECT_FALSE(loadOnA(p).enabled);
}

TEST(SharingSettings, ApprovedPeersAreSortedAndSkipPeersThatFail) {
  SharePair p;
  testing::ThirdPeer third(p);
  shareFromA(p, "read_only", "dev-c");
  shareFromA(p, "writer", "dev-b");
  EXPECT_EQ(ApprovedMemoryPeers(*p.sa, "net-a"), (std::vector<std::string>{"dev-b", "dev-c"}));
  // A peer whose setting no longer loads is left out silently.
  p.peers->rekeyed[{"net-a", "dev-c"}] = p.a.policy().deviceKey;
  EXPECT_EQ(ApprovedMemoryPeers(*p.sa, "net-a"), std::vector<std::string>{"dev-b"});
}

TEST(ApprovedDelivery, StagingNeedsBothSidesAndEveryStepTheSetting) {
  SharePair p;
  shareFromA(p, "read_only");
  auto stageWith = [&](MemoryConsentInfo consent) {
    return CodeOf([&] { StageApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", consent); });
  };
  const std::string id = "consent-request-00001";
  EXPECT_EQ(stageWith(MemoryConsentInfo{}), "memory_bilateral_consent_required");
  EXPECT_EQ(stageWith(MemoryConsentInfo{true, "bad id", false, ""}), "memory_bilateral_consent_required");
  EXPECT_EQ(stageWith(MemoryConsentInfo{true, id, true, ""}), "memory_bilateral_consent_required");
  // A request id the share rule does not take fails when the share is built.
  EXPECT_EQ(stageWith(MemoryConsentInfo{true, "short-id", false, ""}), "invalid_memory_share");
  EXPECT_FALSE(ApprovedMemoryDelivery(*p.sa, "net-a", "dev-b").has_value());

  // A read-only consent against a writer setting stages a read-only share.
  shareFromA(p, "writer");
  const MemoryDelivery staged = StageApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", {true, id, false, ""});
  EXPECT_EQ(staged.phase, kDeliveryPrepared);
  EXPECT_FALSE(deliveryOnA(p).allowWrite);
  EXPECT_EQ(Canonical(*ApprovedMemoryDelivery(*p.sa, "net-a", "dev-b")), Canonical(staged));

  // The receiver reports a share that the stored delivery is not.
  EXPECT_EQ(stageWith(MemoryConsentInfo{true, id, false, Hash("another")}), "memory_delivery_recovery_required");
  EXPECT_EQ(stageWith(MemoryConsentInfo{true, "consent-request-00002", false, staged.digest}),
            "memory_delivery_recovery_required");
  // It names the stored packet: returned as it is while nothing was handed
  // out.
  EXPECT_EQ(Canonical(StageApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", {true, id, false, staged.digest})),
            Canonical(staged));

  // Off stops every step; on again, the stored delivery continues.
  shareFromA(p, "off");
  const char* off = "memory_sharing_not_allowed";
  EXPECT_EQ(CodeOf([&] { ApprovedMemoryDelivery(*p.sa, "net-a", "dev-b"); }), off);
  EXPECT_EQ(stageWith(MemoryConsentInfo{true, id, false, ""}), off);
  EXPECT_EQ(CodeOf([&] { BeginApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", id); }), off);
  EXPECT_EQ(CodeOf([&] { ConfirmApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", id, staged.digest); }), off);
  shareFromA(p, "read_only");
  EXPECT_EQ(BeginApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", id).second.phase, kDeliveryUnknown);
}

TEST(ApprovedDelivery, AWriterDeliveryNeedsASettingThatStillAllowsWrite) {
  SharePair p;
  shareFromA(p, "writer");
  MemoryConsent consent = p.consentOnB(true);
  StageApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", {true, consent.requestID, true, ""});
  // The setting rewritten to read-only behind the broker's back (its own
  // operation refuses that for a pinned writer).
  memorySharing setting = loadOnA(p);
  setting.allowWrite = false;
  privateJSON(sharingPath(p), setting);
  EXPECT_EQ(CodeOf([&] { BeginApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", consent.requestID); }),
            "memory_sharing_mode_denied");
}

TEST(ApprovedDelivery, AWorkerCycleStagesBeginsAndConfirmsOverSessions) {
  SharePair p;
  shareFromA(p, "writer");
  // Without B's consent the worker waits and nothing is written.
  EXPECT_EQ(deliverToB(p).phase, "waiting");
  EXPECT_FALSE(ApprovedMemoryDelivery(*p.sa, "net-a", "dev-b").has_value());

  MemoryConsent consent = p.consentOnB(true);
  const MemoryDelivery done = deliverToB(p);
  EXPECT_EQ(done.phase, kDeliveryDelivered);
  EXPECT_EQ(done.requestID, consent.requestID);
  EXPECT_EQ(p.consentOnDisk().acceptedDigest, done.digest);
  EXPECT_FALSE(p.configOf(*p.sb).readOnly);
  // Later cycles answer from the record without contacting B.
  EXPECT_EQ(Canonical(deliverToB(p)), Canonical(done));
}

TEST(ApprovedDelivery, AnInterruptedTransferResendsTheSamePacketWithinItsWindow) {
  SharePair p;
  shareFromA(p, "read_only");
  p.consentOnB(false);
  const MemoryDelivery handedOut = deliverToB(p, false);
  EXPECT_EQ(handedOut.phase, kDeliveryUnknown);
  const std::string packet = Canonical(deliveryOnA(p).packet);
  p.clock += 200;
  EXPECT_EQ(deliverToB(p).phase, kDeliveryDelivered);
  EXPECT_EQ(p.consentOnDisk().acceptedDigest, memoryDigest(Strict<Signed>(packet)));
}

TEST(ApprovedDelivery, AnExpiredPacketIsRestagedOnTheReceiversNewConsent) {
  SharePair p;
  shareFromA(p, "read_only");
  const MemoryConsent first = p.consentOnB(false);
  EXPECT_EQ(deliverToB(p, false).phase, kDeliveryUnknown);

  // The packet (and B's consent) expire before B takes it: until B
  // consents again the worker waits, and the record stays as it is.
  p.clock += 301;
  EXPECT_EQ(deliverToB(p).phase, "waiting");
  EXPECT_EQ(deliveryOnA(p).delivery.requestID, first.requestID);

  const MemoryConsent second = p.consentOnB(false);
  ASSERT_NE(second.requestID, first.requestID);
  const MemoryDelivery done = deliverToB(p);
  EXPECT_EQ(done.phase, kDeliveryDelivered);
  EXPECT_EQ(done.requestID, second.requestID);
  EXPECT_EQ(p.consentOnDisk().acceptedDigest, done.digest);
}

TEST(ApprovedDelivery, AnAcceptedPacketWhoseAcknowledgementWasLostIsConfirmedNotRestaged) {
  SharePair p;
  shareFromA(p, "writer");
  const MemoryConsent consent = p.consentOnB(true);
  const MemoryDelivery sent = deliverToB(p, true, false);
  EXPECT_EQ(sent.phase, kDeliveryUnknown);
  EXPECT_EQ(p.consentOnDisk().acceptedDigest, sent.digest);

  p.clock += 600;
  const MemoryDelivery done = deliverToB(p);
  EXPECT_EQ(done.phase, kDeliveryDelivered);
  EXPECT_EQ(done.requestID, consent.requestID);
  EXPECT_EQ(done.digest, sent.digest);
  EXPECT_EQ(Canonical(deliveryOnA(p).delivery), Canonical(done));
}

}  // namespace
}  // namespace security
