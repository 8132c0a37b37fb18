/*
 * Exercises the consent record through a pair of brokers, with B receiving from A, under a clock
 * the tests move by hand. One plain test checks the state rules alone; the fixture tests prepare
 * consents on B, edit the file directly to reach states such as cancelled or received, and ask
 * again as a peer. Refusals are compared by their code and records by their canonical JSON.
 */
#include "security/broker/receive_consent.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "security/broker/exchange_fixture.h"
#include "security/encoding.h"

namespace security {
namespace {

using testing::readFile;
using testing::SharePair;
using testing::writeFile;

// The cases sit on the edges: one second before expiry, the expiry second itself, and a digest
// combined with a past or zero expiry, where the digest must win.
TEST(ConsentState, FollowsDigestAndExpiry) {
  struct Case {
    const char* name;
    int64_t expires;
    std::string digest;
    int64_t now;
    ConsentState state;
  } cases[] = {
      {"before expiry", 1300, "", 1299, ConsentState::pending},
      {"at expiry", 1300, "", 1300, ConsentState::expired},
      {"cancelled", 0, "", 5, ConsentState::cancelled},
      {"received, long after expiry", 1300, std::string(64, 'a'), 9999, ConsentState::received},
      {"received, then cancelled", 0, std::string(64, 'a'), 5, ConsentState::received},
  };
  for (const auto& c : cases) {
    MemoryConsent consent;
    consent.expires = c.expires;
    consent.acceptedDigest = c.digest;
    EXPECT_EQ(consentState(consent, c.now), c.state) << c.name;
  }
}

struct Consent : ::testing::Test {
  SharePair p{0};

  // Changes the stored record behind the broker's back. It is written back as canonical JSON, so
  // the next read meets a well-formed record with the changed values.
  void rewrite(const std::function<void(MemoryConsent&)>& change) {
    MemoryConsent c = p.consentOnDisk();
    change(c);
    writeFile(p.consentPath(), Canonical(c));
  }
  MemoryConsentInfo askedBy(const ChannelBinding& b) { return MemoryConsentFor(*p.sb, b); }
  std::string askCode(const ChannelBinding& b) {
    return CodeOf([&] { askedBy(b); });
  }
};

TEST_F(Consent, APendingConsentIsRepeatedAndOnlyAnEndedOneReplaced) {
  MemoryConsent first = p.consentOnB(false);
  EXPECT_TRUE(isLowerHex(first.requestID, 32)) << first.requestID;
  EXPECT_EQ(first.expires, p.clock + 300);
  EXPECT_EQ(first.source, "dev-a");
  EXPECT_EQ(first.sourceKey, p.a.policy().deviceKey);
  EXPECT_EQ(first.target, "dev-b");
  EXPECT_EQ(first.targetKey, p.b.policy().deviceKey);
  EXPECT_EQ(first.ownerKey, p.a.policy().networks.at("net-a").ownerKey);
  EXPECT_EQ(Canonical(p.consentOnDisk()), Canonical(first));
  EXPECT_EQ(testing::modeOf(p.consentPath()), 0600u);
  // An empty digest is left out of the file altogether, not written as an empty string.
  EXPECT_EQ(readFile(p.consentPath()).find("accepted_digest"), std::string::npos);

  // One second of the 300 is left, so the consent is still pending: the same request must return
  // it without extending the expiry, and a different write right must be refused without touching
  // the file.
  p.clock += 299;
  MemoryConsent again = p.consentOnB(false);
  EXPECT_EQ(again.requestID, first.requestID);
  EXPECT_EQ(again.expires, first.expires);
  EXPECT_EQ(CodeOf([&] { p.consentOnB(true); }), "memory_receive_pending");
  EXPECT_EQ(Canonical(p.consentOnDisk()), Canonical(first));

  struct Case {
    const char* name;
    std::function<void(MemoryConsent&)> end;
    int64_t wait;
  } ended[] = {
      {"cancelled", [](MemoryConsent& c) { c.expires = 0; }, 0},
      {"expired", [](MemoryConsent&) {}, 300},
      {"received", [](MemoryConsent& c) { c.acceptedDigest = std::string(64, 'd'); }, 0},
  };
  // Each round starts from a pending read-only consent, ends it in one way and asks for a writing
  // one. The same request would be refused as pending had the old consent not ended, so success
  // shows that it was replaced.
  for (const auto& c : ended) {
    const MemoryConsent before = p.consentOnB(false);
    rewrite(c.end);
    p.clock += c.wait;
    MemoryConsent next = p.consentOnB(true);
    EXPECT_NE(next.requestID, before.requestID) << c.name;
    EXPECT_TRUE(next.allowWrite) << c.name;
    EXPECT_EQ(next.expires, p.clock + 300) << c.name;
    EXPECT_TRUE(next.acceptedDigest.empty()) << c.name;
    // Cancels the writing consent just made; otherwise the next round's read-only request would
    // meet a pending one with another write right and be refused.
    rewrite([](MemoryConsent& x) { x.expires = 0; });
  }
}

TEST_F(Consent, PrepareRefusals) {
  const std::string key = p.a.policy().deviceKey;
  Signed enrollment;
  {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    enrollment = joinedPeerRecord(*p.sb, "net-a", "dev-a").grant;
  }
  Signed forged = enrollment;
  // The replacement is correctly encoded and 64 bytes long, so the refusal comes from checking the
  // signature and not from its form.
  forged.signature = Encode(std::string(64, 's'));
  struct Case {
    const char* name;
    std::string network, source, sourceKey;
    Signed enrollment;
    const char* code;
  } cases[] = {
      {"this device as source", "net-a", "dev-b", key, enrollment, "memory_source_denied"},
      {"source of 101 characters", "net-a", std::string(101, 's'), key, enrollment, "memory_source_denied"},
      {"source not an id", "net-a", "dev a", key, enrollment, "memory_source_denied"},
      {"source key of 31 bytes", "net-a", "dev-a", Encode(std::string(31, 'k')), enrollment, "invalid_encoding"},
      {"grant of another source", "net-a", "dev-c", key, enrollment, "memory_enrollment_required"},
      {"forged grant", "net-a", "dev-a", key, forged, "bad_signature"},
      {"unknown network", "net-x", "dev-a", key, enrollment, "memory_network_denied"},
  };
  // The function expects its caller to hold the server mutex, so the test takes it for each case.
  for (const auto& c : cases) {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    EXPECT_EQ(CodeOf([&] { prepareMemoryConsent(*p.sb, c.network, c.source, c.sourceKey, c.enrollment, false); }),
              c.code)
        << c.name;
  }
  // None of the refusals above may leave a consent behind.
  EXPECT_FALSE(entryExists(p.consentPath()));

  // A consent file that breaks the private-file rules is left for recovery.
  p.consentOnB(false);
  // Group read access is enough to break the private-file rules, although the content is still a
  // good record.
  ASSERT_EQ(::chmod(p.consentPath().c_str(), 0640), 0);
  EXPECT_EQ(CodeOf([&] { p.consentOnB(false); }), "memory_receive_recovery_required");
  EXPECT_EQ(CodeOf([&] { p.acceptOnB(Signed{"e30=", "c2ln"}); }), "memory_local_consent_required");
  ASSERT_EQ(::chmod(p.consentPath().c_str(), 0600), 0);
  // The mode is right again, so this refusal comes from the content: an unknown field and missing
  // ones.
  writeFile(p.consentPath(), R"({"network":"net-a","extra":1})");
  EXPECT_EQ(CodeOf([&] { p.consentOnB(false); }), "memory_receive_recovery_required");

  // Closing comes last because a closed broker refuses before it looks at the file.
  p.sb->Close();
  EXPECT_EQ(CodeOf([&] { p.consentOnB(false); }), "broker_closed");
}

TEST_F(Consent, QueriesSeeOnlyAPendingOrReceivedConsentOfTheAskingPeer) {
  const ChannelBinding asked = p.bindingOnB();
  MemoryConsentInfo none = askedBy(asked);
  EXPECT_EQ(Canonical(none), Canonical(MemoryConsentInfo{false, "", false, ""}));

  MemoryConsent c = p.consentOnB(true);
  EXPECT_EQ(Canonical(askedBy(asked)), Canonical(MemoryConsentInfo{true, c.requestID, true, ""}));
  p.clock += 300;
  EXPECT_EQ(Canonical(askedBy(asked)), Canonical(none)) << "expired";
  // Moves back inside the window, so that the next answer is due to the zero expiry and not to the
  // time.
  p.clock -= 300;
  rewrite([](MemoryConsent& x) { x.expires = 0; });
  EXPECT_EQ(Canonical(askedBy(asked)), Canonical(none)) << "cancelled";

  const std::string digest = std::string(64, 'e');
  // The expiry has to be restored as well, since the step above set it to zero; the clock then
  // passes it to show that a received consent is still answered.
  rewrite([&](MemoryConsent& x) {
    x.expires = c.expires;
    x.acceptedDigest = digest;
  });
  p.clock += 301;
  EXPECT_EQ(Canonical(askedBy(asked)), Canonical(MemoryConsentInfo{true, c.requestID, true, digest}));

  // Bindings that are not current, and a consent for another peer.
  struct Case {
    const char* name;
    std::function<void(ChannelBinding&)> change;
  } stale[] = {
      {"peer key of another device", [&](ChannelBinding& b) { b.peerSigningKey = p.b.policy().deviceKey; }},
      {"peer B does not enable", [](ChannelBinding& b) { b.peer = "dev-c"; }},
      {"other local device", [](ChannelBinding& b) { b.local = "dev-x"; }},
      {"other local key", [&](ChannelBinding& b) { b.localSigningKey = p.a.policy().deviceKey; }},
  };
  for (const auto& s : stale) {
    // Each case changes a fresh copy, so exactly one field differs from the binding that was
    // accepted above.
    ChannelBinding b = asked;
    s.change(b);
    EXPECT_EQ(askCode(b), "memory_consent_binding_denied") << s.name;
  }
  // The session is current here, so the refusal comes from comparing the record with it.
  rewrite([](MemoryConsent& x) { x.source = "dev-c"; });
  EXPECT_EQ(askCode(asked), "memory_consent_binding_denied");
  // Puts the source back so that the owner key is the one remaining mismatch.
  rewrite([](MemoryConsent& x) {
    x.source = "dev-a";
    x.ownerKey = x.targetKey;
  });
  EXPECT_EQ(askCode(asked), "memory_consent_binding_denied");
}

}  // namespace
}  // namespace security
