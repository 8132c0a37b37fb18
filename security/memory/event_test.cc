// Sealing and opening memory events: the header rules and every refusal of
// OpenMemory in its order.
#include "security/memory/event.h"

#include <gtest/gtest.h>

#include "security/memory/memory_fixture.h"

namespace security {
namespace {

using testing::kZeros;
using testing::messagePayload;

class MemoryEventTest : public ::testing::Test {
 protected:
  testing::MemoryKeys k;

  Signed seal(const MemoryHeader& h, const MemoryPayload& p) { return SealMemory(h, p, k.key, &k.alpha); }

  std::string open(const Signed& s) {
    return CodeOf([&] { OpenMemory(s, k.binding, k.pins, k.key); });
  }

  // A packet signed by alpha as given, bypassing SealMemory's checks.
  Signed signPacket(const MemoryPacket& packet) { return SignWith(packet, &k.alpha); }

  MemoryPacket packetOf(const Signed& s) { return Strict<MemoryPacket>(Decode(s.body, -1)); }
};

TEST_F(MemoryEventTest, SealAndOpen) {
  MemoryHeader h = k.header("alpha", 1, kZeros);
  Signed s = seal(h, messagePayload("hello"));
  OpenedMemory m = OpenMemory(s, k.binding, k.pins, k.key);
  EXPECT_EQ(m.header, h);
  EXPECT_EQ(m.payload, messagePayload("hello"));
  EXPECT_EQ(memoryDigest(s), Hash(Canonical(s)));
  // The payload is encrypted: its text is not in the event.
  EXPECT_EQ(Decode(s.body, -1).find("hello"), std::string::npos);
}

TEST_F(MemoryEventTest, HeaderRules) {
  const std::string other(64, 'c');
  struct {
    uint64_t sequence;
    std::string previous;
    bool ok;
  } cases[] = {
      {1, kZeros, true},
      {2, kZeros, false},
      {1, other, false},
      {0, kZeros, false},
      {0, other, false},
      {uint64_t(kMaxSafeInteger), other, true},
      {uint64_t(kMaxSafeInteger) + 1, other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memoryHeaderOK(k.header("alpha", c.sequence, c.previous)), c.ok) << c.sequence;
  }
  MemoryHeader h = k.header("alpha", 1, kZeros);
  h.kind = "memory";
  EXPECT_FALSE(memoryHeaderOK(h));
  h = k.header("alpha", 1, kZeros);
  h.eventID = "bad id";
  EXPECT_FALSE(memoryHeaderOK(h));
}

TEST_F(MemoryEventTest, SealRefusesInvalidInput) {
  MemoryHeader h = k.header("alpha", 1, kZeros);
  auto code = [&](const MemoryHeader& hh, const MemoryPayload& p, const std::string& key, const Signer* signer) {
    return CodeOf([&] { SealMemory(hh, p, key, signer); });
  };
  EXPECT_EQ(code(h, messagePayload("x"), k.key, nullptr), "invalid_memory_event");
  EXPECT_EQ(code(h, messagePayload(""), k.key, &k.alpha), "invalid_memory_event");
  EXPECT_EQ(code(h, messagePayload("x"), RandomBytes(32), &k.alpha), "invalid_memory_event");
  MemoryHeader bad = h;
  bad.sequence = 0;
  EXPECT_EQ(code(bad, messagePayload("x"), k.key, &k.alpha), "invalid_memory_event");
  // A key id that matches a key of the wrong length passes the first step
  // and fails at the cipher.
  std::string shortKey(31, 'k');
  bad = h;
  bad.keyID = Hash(shortKey);
  EXPECT_EQ(code(bad, messagePayload("x"), shortKey, &k.alpha), "invalid_channel_key");
}

TEST_F(MemoryEventTest, RefusalsInOrder) {
  Signed good = seal(k.header("alpha", 1, kZeros), messagePayload("x"));

  Signed notBase64 = good;
  notBase64.body += "!";
  EXPECT_EQ(open(notBase64), "invalid_memory_packet");
  EXPECT_EQ(open(Signed{Encode("{\"header\":{},\"x\":1}"), good.signature}), "invalid_memory_packet");
  EXPECT_EQ(open(Signed{Encode(std::string(65537, ' ')), good.signature}), "invalid_memory_packet");

  // Another network is refused before the signature is looked at.
  MemoryBinding other{"net-2", "agent-1"};
  Signed forged = good;
  forged.signature = Encode(std::string(64, 'x'));
  EXPECT_EQ(CodeOf([&] { OpenMemory(forged, other, k.pins, k.key); }), "memory_binding_mismatch");
  EXPECT_EQ(CodeOf([&] { OpenMemory(good, {"net-1", "agent-2"}, k.pins, k.key); }), "memory_binding_mismatch");
  EXPECT_EQ(CodeOf([&] { OpenMemory(good, k.binding, k.pins, RandomBytes(32)); }), "memory_binding_mismatch");

  // An unpinned author is refused even with a valid signature.
  std::map<std::string, std::string> betaOnly{{"beta", k.pins.at("beta")}};
  EXPECT_EQ(CodeOf([&] { OpenMemory(good, k.binding, betaOnly, k.key); }), "untrusted_memory_author");

  EXPECT_EQ(open(forged), "bad_signature");
  Signed shortSignature = good;
  shortSignature.signature = Encode(std::string(63, 'x'));
  EXPECT_EQ(open(shortSignature), "invalid_encoding");
  std::map<std::string, std::string> badPin{{"alpha", "not base64"}};
  EXPECT_EQ(CodeOf([&] { OpenMemory(good, k.binding, badPin, k.key); }), "invalid_encoding");
  // A key signed by another device under alpha's name.
  Signed byBeta = SealMemory(k.header("alpha", 1, kZeros), messagePayload("x"), k.key, &k.beta);
  EXPECT_EQ(open(byBeta), "bad_signature");
}

TEST_F(MemoryEventTest, CiphertextRefusals) {
  MemoryPacket packet = packetOf(seal(k.header("alpha", 1, kZeros), messagePayload("x")));

  MemoryPacket p = packet;
  p.nonce = Encode(std::string(11, 'n'));
  EXPECT_EQ(open(signPacket(p)), "invalid_memory_ciphertext");
  p = packet;
  p.ciphertext = "@@@@";
  EXPECT_EQ(open(signPacket(p)), "invalid_memory_ciphertext");
  // 16017 bytes are refused without an attempt to decrypt; 16016 bytes of
  // garbage reach the cipher and fail there.
  p = packet;
  p.ciphertext = Encode(std::string(16017, 'c'));
  EXPECT_EQ(open(signPacket(p)), "invalid_memory_ciphertext");
  p.ciphertext = Encode(std::string(16016, 'c'));
  EXPECT_EQ(open(signPacket(p)), "memory_authentication_failed");

  // The header is the additional data: a validly re-signed packet with one
  // header field changed does not decrypt.
  p = packet;
  p.header.conversation = "chat-2";
  EXPECT_EQ(open(signPacket(p)), "memory_authentication_failed");
}

TEST_F(MemoryEventTest, PayloadThatBreaksTheKindTableDoesNotOpen) {
  // Sealed by hand, past SealMemory's checks: a message with role "system".
  MemoryHeader h = k.header("alpha", 1, kZeros);
  AEAD aead = gcm(k.key);
  std::string nonce = RandomBytes(12);
  MemoryPacket p;
  p.header = h;
  p.nonce = Encode(nonce);
  p.ciphertext = Encode(aead.seal(nonce, Canonical(messagePayload("x", "system")), Canonical(h)));
  EXPECT_EQ(open(signPacket(p)), "memory_authentication_failed");
  p.ciphertext = Encode(aead.seal(nonce, "{\"kind\":\"message\",\"extra\":1}", Canonical(h)));
  EXPECT_EQ(open(signPacket(p)), "memory_authentication_failed");
  p.ciphertext = Encode(aead.seal(nonce, Canonical(messagePayload("x")), Canonical(h)));
  EXPECT_EQ(open(signPacket(p)), "");
}

// openSealed answers exactly as open of the sealed event: the same opened
// form, or the same refusal in the same order, also when the event in hand
// is not the one its packet was sealed into.
TEST_F(MemoryEventTest, OpenSealedAnswersAsOpen) {
  const MemoryHeader h = k.header("alpha", 1, kZeros);
  const SealedMemory sealed = SealMemoryParts(h, messagePayload("hello"), k.key, &k.alpha);
  EXPECT_EQ(Decode(sealed.event.body, -1), sealed.packetJSON);
  EXPECT_EQ(Canonical(sealed.packet), sealed.packetJSON);
  const Signed other = seal(k.header("alpha", 1, kZeros, "e2"), messagePayload("other"));
  Signed forged = sealed.event;
  forged.signature = Encode(std::string(64, 'x'));
  const Signed byBeta = SealMemory(h, messagePayload("hello"), k.key, &k.beta);
  const std::map<std::string, std::string> betaOnly{{"beta", k.pins.at("beta")}};
  const MemoryBinding otherNetwork{"net-2", "agent-1"};
  struct {
    const char* name;
    Signed event;
    const std::map<std::string, std::string>* pins;
    const MemoryBinding* binding;
    std::string code;
  } cases[] = {
      {"as sealed", sealed.event, &k.pins, &k.binding, ""},
      {"another event in hand", other, &k.pins, &k.binding, ""},
      {"unpinned author", sealed.event, &betaOnly, &k.binding, "untrusted_memory_author"},
      {"another binding", sealed.event, &k.pins, &otherNetwork, "memory_binding_mismatch"},
      {"forged signature", forged, &k.pins, &k.binding, "bad_signature"},
      {"signed by another key", byBeta, &k.pins, &k.binding, "bad_signature"},
  };
  for (const auto& c : cases) {
    SealedMemory given = sealed;
    given.event = c.event;
    MemoryOpener opener(*c.binding, *c.pins, k.key);
    OpenedMemory fromSealed, opened;
    EXPECT_EQ(CodeOf([&] { fromSealed = opener.openSealed(given); }), c.code) << c.name;
    EXPECT_EQ(CodeOf([&] { opened = opener.open(c.event); }), c.code) << c.name;
    EXPECT_EQ(fromSealed.header, opened.header) << c.name;
    EXPECT_EQ(fromSealed.payload, opened.payload) << c.name;
  }
  // The event in hand is what opens, not the packet it came with.
  OpenedMemory m = MemoryOpener(k.binding, k.pins, k.key).openSealed(SealedMemory{other, sealed.packet, sealed.packetJSON});
  EXPECT_EQ(m.header.eventID, "e2");
  EXPECT_EQ(m.payload, messagePayload("other"));
}

}  // namespace
}  // namespace security
