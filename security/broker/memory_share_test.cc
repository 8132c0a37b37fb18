/*
 * Tests the share rule, signing and verification around one valid read-only share that the fixture
 * builds together with the receiver's matching session binding. Each test copies that share or
 * binding, changes it and compares the refusal code, where an empty string means the call passed.
 * The shared s_ and binding_ stay unchanged, so cases do not affect one another. The last test
 * covers printing, since these records hold keys.
 */
#include "security/broker/memory_share.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "security/broker/services.h"
#include "security/encoding.h"

namespace security {
namespace {

// Takes the bytes from offset 32 on, where the 64-byte form of an Ed25519 private key holds the
// public half, and encodes them the way pins and bindings store keys.
std::string publicOf(const SecretBytes& key) { return Encode(key.view().substr(32)); }

// A read-only share of "net-1" from "desktop" to "laptop", issued at 1000
// for 300 seconds.
class Share : public ::testing::Test {
 protected:
  // The share and the binding have to agree field by field: the binding is the receiver's view, so
  // local is the share's target "laptop" and peer is its source "desktop". Only the source is
  // pinned, because a read-only share that pins its target breaks the rule.
  Share()
      : owner_(GenerateEd25519Key()), other_(GenerateEd25519Key()), source_(GenerateEd25519Key()),
        target_(GenerateEd25519Key()), signer_(owner_.view()) {
    s_.version = 1;
    s_.kind = "memory-share";
    s_.requestID = "request-00000001";
    s_.source = "desktop";
    s_.sourceKey = publicOf(source_);
    s_.target = "laptop";
    s_.targetKey = publicOf(target_);
    s_.allowWrite = false;
    s_.issued = 1000;
    s_.expires = 1300;
    MemoryMaterial& m = s_.material;
    m.version = 1;
    m.network = "net-1";
    m.agent = "agent-1";
    m.ownerKey = publicOf(owner_);
    m.contentKey = Encode(std::string(32, 'c'));
    m.pins["desktop"] = s_.sourceKey;
    m.heads["desktop"] = MemoryHead{7, Hash("event")};
    binding_.network = "net-1";
    binding_.local = "laptop";
    binding_.peer = "desktop";
    binding_.localSigningKey = s_.targetKey;
    binding_.peerSigningKey = s_.sourceKey;
  }
  // A writer share: the target is pinned with its key.
  MemoryShare writer() const {
    // Works on a copy, so s_ stays read-only. Both changes are needed: the write right without the
    // pin is refused, and so is the pin without the right.
    MemoryShare w = s_;
    w.allowWrite = true;
    w.material.pins["laptop"] = s_.targetKey;
    return w;
  }
  // Returns the refusal code, or an empty string when the packet verifies. The defaults match the
  // fixture's share, so a test passes only what it wants to differ; a null b stands for binding_.
  std::string verify(const Signed& packet, int64_t now, bool allowWrite = false,
                     const std::string& request = "request-00000001", const ChannelBinding* b = nullptr) {
    return CodeOf([&] {
      VerifyMemoryShare(packet, b ? *b : binding_, publicOf(owner_), request, allowWrite, now);
    });
  }

  // The order of declaration matters: signer_ is built from owner_.view(), so owner_ has to be
  // constructed before it.
  SecretBytes owner_, other_, source_, target_;
  Ed25519Signer signer_;
  MemoryShare s_;
  ChannelBinding binding_;
};

TEST_F(Share, Rules) {
  // Replaces pins and heads with the given numbers. "desktop" counts as the first pin, so the loop
  // adds pins - 1 authors: 32 gives "desktop" and "author-1" to "author-31". The source stays
  // pinned with its key, which leaves the counts as the only possible ground for refusal.
  auto many = [](MemoryShare& s, int pins, int heads) {
    s.material.pins.clear();
    s.material.heads.clear();
    s.material.pins["desktop"] = s.sourceKey;
    for (int i = 1; i < pins; ++i) s.material.pins["author-" + std::to_string(i)] = s.sourceKey;
    int n = 0;
    for (const auto& [author, key] : s.material.pins) {
      // The test runs before a head is added, so 0 heads stops at the first pin and 32 heads
      // covers all of 32 pins.
      if (n++ == heads) break;
      s.material.heads[author] = MemoryHead{1, Hash(author)};
    }
  };
  struct Case {
    const char* name;
    std::function<void(MemoryShare&)> change;
    bool valid;
  } cases[] = {
      {"as built", [](MemoryShare&) {}, true},
      {"window of 300 s", [](MemoryShare& s) { s.expires = s.issued + 300; }, true},
      {"window of 301 s", [](MemoryShare& s) { s.expires = s.issued + 301; }, false},
      {"expires at issue", [](MemoryShare& s) { s.expires = s.issued; }, false},
      {"issued 0", [](MemoryShare& s) { s.issued = 0, s.expires = 100; }, false},
      {"request id of 15", [](MemoryShare& s) { s.requestID = std::string(15, 'r'); }, false},
      {"request id of 16", [](MemoryShare& s) { s.requestID = std::string(16, 'r'); }, true},
      {"request id of 80", [](MemoryShare& s) { s.requestID = std::string(80, 'r'); }, true},
      {"request id of 81", [](MemoryShare& s) { s.requestID = std::string(81, 'r'); }, false},
      {"request id with a dot", [](MemoryShare& s) { s.requestID = "request.00000001"; }, false},
      {"source is the target", [](MemoryShare& s) { s.target = s.source, s.targetKey = s.sourceKey; }, false},
      {"kind", [](MemoryShare& s) { s.kind = "memory-shares"; }, false},
      {"version", [](MemoryShare& s) { s.version = 2; }, false},
      {"read-only share pinning the target",
       [](MemoryShare& s) { s.material.pins["laptop"] = s.targetKey; }, false},
      {"writer share pinning the target", [](MemoryShare& s) { s.allowWrite = true, s.material.pins["laptop"] = s.targetKey; },
       true},
      {"writer share not pinning the target", [](MemoryShare& s) { s.allowWrite = true; }, false},
      {"writer share pinning the target with another key",
       [](MemoryShare& s) { s.allowWrite = true, s.material.pins["laptop"] = s.sourceKey; }, false},
      {"source not pinned", [](MemoryShare& s) { s.material.pins.erase("desktop"), s.material.heads.clear(),
                                                 s.material.pins["author"] = s.sourceKey; }, false},
      {"source pinned with another key",
       [](MemoryShare& s) { s.material.pins["desktop"] = s.targetKey; }, false},
      {"target key of 31 bytes", [](MemoryShare& s) { s.targetKey = Encode(std::string(31, 't')); }, false},
      {"no pins", [](MemoryShare& s) { s.material.pins.clear(), s.material.heads.clear(); }, false},
      {"32 pins and 32 heads", [&](MemoryShare& s) { many(s, 32, 32); }, true},
      {"33 pins", [&](MemoryShare& s) { many(s, 33, 0); }, false},
      {"head of an author not pinned",
       [](MemoryShare& s) { s.material.heads["phone"] = MemoryHead{1, Hash("x")}; }, false},
      {"head of sequence 0", [](MemoryShare& s) { s.material.heads["desktop"].sequence = 0; }, false},
      {"head above 2^53-1",
       [](MemoryShare& s) { s.material.heads["desktop"].sequence = uint64_t(kMaxSafeInteger) + 1; }, false},
      {"head hash in capitals",
       [](MemoryShare& s) { s.material.heads["desktop"].hash = std::string(64, 'A'); }, false},
      {"content key of 31 bytes", [](MemoryShare& s) { s.material.contentKey = Encode(std::string(31, 'c')); },
       false},
      {"owner key not base64", [](MemoryShare& s) { s.material.ownerKey = "owner"; }, false},
      {"agent empty", [](MemoryShare& s) { s.material.agent.clear(); }, false},
      {"material version", [](MemoryShare& s) { s.material.version = 0; }, false},
  };
  // Each case runs twice, through the rule and through signing, so that SignMemoryShare cannot
  // come to accept a share that the rule refuses, or the other way round.
  for (const auto& c : cases) {
    MemoryShare s = s_;
    c.change(s);
    EXPECT_EQ(validMemoryShare(s), c.valid) << c.name;
    EXPECT_EQ(CodeOf([&] { SignMemoryShare(s, &signer_); }), c.valid ? "" : "invalid_memory_share") << c.name;
  }
  MemoryShare s = s_;
  many(s, 32, 32);
  EXPECT_TRUE(validMemoryMaterial(s.material));
  // "author-9" is among the 32 pinned authors and has a head. Dropping one digit leaves a hash of
  // 63, which shows that heads after the first are checked too.
  s.material.heads["author-9"].hash.pop_back();
  EXPECT_FALSE(validMemoryMaterial(s.material));
}

TEST_F(Share, SigningNeedsTheOwnersSigner) {
  EXPECT_EQ(CodeOf([&] { SignMemoryShare(s_, nullptr); }), "invalid_memory_share");
  Ed25519Signer other(other_.view());
  // The share itself is valid here, so the refusal comes from comparing the signer's public key
  // with the material's owner key.
  EXPECT_EQ(CodeOf([&] { SignMemoryShare(s_, &other); }), "memory_owner_required");
  Signed packet = SignMemoryShare(s_, &signer_);
  // The decoded body must equal the canonical form of the share, so signing neither adds nor drops
  // a field.
  EXPECT_EQ(Decode(packet.body, -1), Canonical(s_));
}

TEST_F(Share, VerificationBindsSessionConsentAndWindow) {
  const Signed packet = SignMemoryShare(s_, &signer_);
  // The window is half open: of [1000, 1300), 1000 is the first second accepted and 1299 the last.
  // The checks at 999 and 1300 below step just outside it.
  EXPECT_EQ(verify(packet, 1000), "");
  EXPECT_EQ(verify(packet, 1299), "");
  MemoryShare opened = VerifyMemoryShare(packet, binding_, publicOf(owner_), s_.requestID, false, 1000);
  EXPECT_EQ(Canonical(opened), Canonical(s_));

  EXPECT_EQ(verify(packet, 999), "memory_share_binding_denied");
  EXPECT_EQ(verify(packet, 1300), "memory_share_binding_denied");
  // From here the time is inside the window, so the refusal can come only from the consent: first
  // the write right, then the request id.
  EXPECT_EQ(verify(packet, 1100, true), "memory_share_binding_denied");
  EXPECT_EQ(verify(packet, 1100, false, "request-00000002"), "memory_share_binding_denied");

  struct Case {
    const char* name;
    std::function<void(ChannelBinding&)> change;
  } bindings[] = {
      {"other network", [](ChannelBinding& b) { b.network = "net-2"; }},
      {"other peer", [](ChannelBinding& b) { b.peer = "phone"; }},
      {"other peer key", [this](ChannelBinding& b) { b.peerSigningKey = publicOf(other_); }},
      {"other local device", [](ChannelBinding& b) { b.local = "phone"; }},
      {"other local key", [this](ChannelBinding& b) { b.localSigningKey = publicOf(other_); }},
      {"sides swapped", [](ChannelBinding& b) { std::swap(b.local, b.peer), std::swap(b.localSigningKey, b.peerSigningKey); }},
  };
  // Time, request id and write right all match in this loop, which leaves the changed binding as
  // the only ground for refusal. The swapped case shows that the sender's side of a session cannot
  // accept the packet it sent.
  for (const auto& c : bindings) {
    ChannelBinding b = binding_;
    c.change(b);
    EXPECT_EQ(verify(packet, 1100, false, s_.requestID, &b), "memory_share_binding_denied") << c.name;
  }

  // A writer share verifies only for a consent that allows writing.
  const Signed writerPacket = SignMemoryShare(writer(), &signer_);
  // The write right has to be equal, not merely sufficient: a read-only consent refuses a writer
  // share just as a write consent refused the read-only one above.
  EXPECT_EQ(verify(writerPacket, 1100, true), "");
  EXPECT_EQ(verify(writerPacket, 1100, false), "memory_share_binding_denied");
}

TEST_F(Share, OnlyTheExpectedOwnerCounts) {
  // Signed by another key.
  MemoryShare s = s_;
  // With the material naming the same key that signs, SignMemoryShare accepts the share. The
  // refusal then has to come from opening the envelope under the expected owner.
  s.material.ownerKey = publicOf(other_);
  Ed25519Signer other(other_.view());
  EXPECT_EQ(verify(SignMemoryShare(s, &other), 1100), "bad_signature");
  // Signed by the expected owner, but the material names another owner.
  EXPECT_EQ(verify(SignWith(s, &signer_), 1100), "memory_share_binding_denied");
  // Signed by the owner, but breaking the share rule.
  MemoryShare broken = s_;
  // SignMemoryShare would refuse this window of 301 seconds, so the packet is made with SignWith,
  // which lets a broken share reach the verifier's own rule check.
  broken.expires = broken.issued + 301;
  EXPECT_EQ(verify(SignWith(broken, &signer_), 1100), "memory_share_binding_denied");
  // A body that is not a share.
  EXPECT_EQ(verify(SignWith(s_.material, &signer_), 1100), "invalid_schema");
}

TEST_F(Share, KeyHoldingRecordsPrintOnlyFixedTexts) {
  MemoryRuntimeConfig config;
  config.token = "bridge-token-123";
  config.network = "net-1";
  std::ostringstream os;
  os << s_ << "|" << s_.material << "|" << config;
  EXPECT_EQ(os.str(), "<memory-share>|<memory-material>|<native-memory-runtime-config>");
  // GoogleTest prints the operands of a failed expectation through PrintToString, so this path
  // must give the fixed text too, or a failing test would show key material.
  EXPECT_EQ(::testing::PrintToString(s_), "<memory-share>");
  EXPECT_EQ(::testing::PrintToString(s_.material), "<memory-material>");
  EXPECT_EQ(::testing::PrintToString(config), "<native-memory-runtime-config>");
}

}  // namespace
}  // namespace security
