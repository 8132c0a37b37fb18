/*
 * Checks the cipher by itself through seal and open, and then whole messages through Protect and
 * Unprotect. Refusal cases start from an input that is accepted and alter a part of it, and they
 * compare the code as text, with empty text for no refusal. Several tests go on to use the same
 * cipher object after a refusal or for many messages, because its contexts are kept between calls
 * and must not carry anything over.
 */
#include "security/protected.h"

#include <gtest/gtest.h>

#include <set>

#include "security/encoding.h"

namespace security {
namespace {

// Reads two digits per byte, so "cafe" gives the bytes 0xca and 0xfe. An odd last digit is
// ignored, and stoi throws on a pair that does not begin with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, 0xfe would be negative and the shift would give
  // an index outside the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Context sampleContext() { return Context{1, "command", "net-1", "device-a", "device-b", "key-1"}; }

const std::string kSealKey(32, '\x07');

// Published AES-256-GCM known-answer vectors (test cases 14 and 16 of the
// original GCM paper): the seal must match them byte for byte, and open them.
TEST(AEAD, KnownAnswers) {
  // `sealed` is the ciphertext followed by the tag: the first case has 16 bytes of plaintext and
  // so 64 digits, half of them tag. Its empty additional data takes the branch that skips that
  // update, while the second case supplies some.
  struct Case {
    const char *key, *nonce, *plaintext, *aad, *sealed;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    AEAD aead = gcm(unhex(c.key));
    // Twice with one object: the kept key schedule must not carry state over.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(hexOf(aead.seal(unhex(c.nonce), unhex(c.plaintext), unhex(c.aad))), c.sealed);
      std::string plain;
      ASSERT_TRUE(aead.open(unhex(c.nonce), unhex(c.sealed), unhex(c.aad), plain));
      EXPECT_EQ(hexOf(plain), c.plaintext);
    }
  }
}

// Changes one input of open at a time: each sealed byte, the nonce, the additional data, the
// length and the key.
TEST(AEAD, OpenRefusesAnyChange) {
  AEAD aead = gcm(kSealKey);
  const std::string nonce(12, 'n'), aad = "context";
  const std::string sealed = aead.seal(nonce, "payload bytes", aad);
  ASSERT_EQ(sealed.size(), 13 + AEAD::kTagBytes);
  std::string plain;
  // Covers all 29 bytes, so both the 13 of the ciphertext and the 16 of the tag are altered in
  // turn, each by its lowest bit.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aead.open(nonce, bad, aad, plain)) << "byte " << i;
    // A refused message must leave nothing in the output.
    EXPECT_TRUE(plain.empty());
  }
  std::string otherNonce = nonce;
  otherNonce[0] ^= 1;
  EXPECT_FALSE(aead.open(otherNonce, sealed, aad, plain));
  EXPECT_FALSE(aead.open(nonce, sealed, "contexu", plain));
  // Fifteen bytes are one short of a tag, so this is refused by length before the cipher runs.
  EXPECT_FALSE(aead.open(nonce, sealed.substr(0, 15), aad, plain));
  EXPECT_FALSE(gcm(std::string(32, '\x08')).open(nonce, sealed, aad, plain));
  // The same object still opens the unaltered message after all these refusals, since each open
  // starts again from the nonce.
  EXPECT_TRUE(aead.open(nonce, sealed, aad, plain));
  EXPECT_EQ(plain, "payload bytes");
}

TEST(AEAD, KeyLength) {
  // Sixteen bytes would be a proper key for AES-128, but only the 32 of AES-256 are accepted here.
  for (size_t n : {0, 16, 31, 33, 64}) {
    EXPECT_EQ(CodeOf([&] { gcm(std::string(n, 'k')); }), "invalid_channel_key") << n;
  }
}

TEST(Protect, RoundTripAndWireForm) {
  Context c = sampleContext();
  Protected p = Protect("hello", c, kSealKey);
  EXPECT_EQ(p.context, c);
  // Asking Decode for 12 bytes makes it check the length of the nonce. The ciphertext has no fixed
  // length, hence the -1, and comes to 5 + 16 = 21 bytes.
  EXPECT_EQ(Decode(p.nonce, 12).size(), 12u);
  EXPECT_EQ(Decode(p.ciphertext, -1).size(), 5 + AEAD::kTagBytes);
  EXPECT_EQ(Unprotect(p, c, kSealKey), "hello");

  // The additional data is the context's canonical JSON in this exact form.
  std::string plain;
  // Opens the message with hand-written additional data, without Unprotect. Renaming or reordering
  // a context field would pass a plain round trip but fails here, as it would between two sides
  // that build the JSON differently.
  ASSERT_TRUE(gcm(kSealKey).open(
      Decode(p.nonce, 12), Decode(p.ciphertext, -1),
      R"({"version":1,"kind":"command","network":"net-1","sender":"device-a","target":"device-b","key_id":"key-1"})",
      plain));
  EXPECT_EQ(plain, "hello");
  // rfind with position 0 tests for a prefix: the context comes first in the message.
  EXPECT_EQ(Canonical(p).rfind(R"({"context":{"version":1,"kind":"command",)", 0), 0u);
}

TEST(Protect, TwoSealsDiffer) {
  Protected a = Protect("same", sampleContext(), kSealKey);
  Protected b = Protect("same", sampleContext(), kSealKey);
  // With the same text, context and key, the nonce is the only source of difference, and a new one
  // changes the ciphertext as well.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST(Protect, PayloadLimit) {
  // Exactly 131072 bytes pass and one more is refused. An empty payload is allowed, as its sealed
  // form is just the tag.
  std::string big(kMaxProtectedPayload, 'x');
  Protected p = Protect(big, sampleContext(), kSealKey);
  EXPECT_EQ(Unprotect(p, sampleContext(), kSealKey), big);
  big += 'x';
  EXPECT_EQ(CodeOf([&] { Protect(big, sampleContext(), kSealKey); }), "invalid_context");
  EXPECT_EQ(CodeOf([&] { Protect("", sampleContext(), kSealKey); }), "");
}

TEST(Protect, ContextRules) {
  // `edit` breaks one rule of a valid context. The same edits serve for validContext, Protect and
  // Unprotect, so the three cannot drift apart unnoticed.
  struct Case {
    const char* name;
    void (*edit)(Context&);
  } cases[] = {
      {"version 0", [](Context& c) { c.version = 0; }},
      {"version 2", [](Context& c) { c.version = 2; }},
      {"kind request", [](Context& c) { c.kind = "request"; }},
      {"kind empty", [](Context& c) { c.kind = ""; }},
      {"kind upper", [](Context& c) { c.kind = "Command"; }},
      {"network empty", [](Context& c) { c.network = ""; }},
      {"network colon", [](Context& c) { c.network = "net:1"; }},
      {"sender space", [](Context& c) { c.sender = "device a"; }},
      {"target long", [](Context& c) { c.target = std::string(101, 't'); }},
      {"key_id empty", [](Context& c) { c.keyID = ""; }},
      {"sender is target", [](Context& c) { c.target = c.sender; }},
  };
  EXPECT_TRUE(validContext(sampleContext()));
  Context receipt = sampleContext();
  receipt.kind = "receipt";
  EXPECT_TRUE(validContext(receipt));
  Protected good = Protect("x", sampleContext(), kSealKey);
  for (const auto& tc : cases) {
    Context c = sampleContext();
    tc.edit(c);
    EXPECT_FALSE(validContext(c)) << tc.name;
    EXPECT_EQ(CodeOf([&] { Protect("x", c, kSealKey); }), "invalid_context") << tc.name;
    // An invalid expected context refuses even a message that carries it.
    Protected p = good;
    // Both contexts are now equal, so the comparison cannot be what refuses; the code must come
    // from the validity check.
    p.context = c;
    EXPECT_EQ(CodeOf([&] { Unprotect(p, c, kSealKey); }), "channel_context_mismatch") << tc.name;
  }
}

TEST(Unprotect, ContextMismatchAndEditedContext) {
  Context c = sampleContext();
  Protected p = Protect("cmd", c, kSealKey);
  Context expected = c;
  // A sealed command must not be accepted where a receipt is expected, although both kinds are
  // valid.
  expected.kind = "receipt";
  EXPECT_EQ(CodeOf([&] { Unprotect(p, expected, kSealKey); }), "channel_context_mismatch");
  // Each field of the context is compared.
  for (auto edit : {+[](Context& x) { x.network = "net-2"; }, +[](Context& x) { x.sender = "device-c"; },
                    +[](Context& x) { x.target = "device-c"; }, +[](Context& x) { x.keyID = "key-2"; }}) {
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type.
    Context other = c;
    edit(other);
    EXPECT_EQ(CodeOf([&] { Unprotect(p, other, kSealKey); }), "channel_context_mismatch");
    // Editing the clear context to match does not authenticate.
    Protected edited = p;
    edited.context = other;
    // The contexts match and are valid, so the check reaches the cipher, where the additional data
    // no longer equals what was sealed.
    EXPECT_EQ(CodeOf([&] { Unprotect(edited, other, kSealKey); }), "ciphertext_auth_failed");
  }
  Protected edited = p;
  edited.context = expected;
  EXPECT_EQ(CodeOf([&] { Unprotect(edited, expected, kSealKey); }), "ciphertext_auth_failed");
}

TEST(Unprotect, RefusalsInOrder) {
  Context c = sampleContext();
  Protected good = Protect("payload", c, kSealKey);
  std::string sealed = Decode(good.ciphertext, -1);
  std::string flipped = sealed;
  flipped[0] ^= 0x20;
  // One byte over the limit: 131089 bytes encode to 174788 characters, past the 174784 that
  // Unprotect allows, so the text is refused before it is decoded.
  std::string tooLong(kMaxProtectedPayload + AEAD::kTagBytes + 1, 'c');

  // Each case has its own key, so a wrong key can be tried on a good message. Nonce faults keep
  // the codes of Decode, while ciphertext faults of form or size share one. A text that decodes to
  // less than a tag is well formed and fails only in the cipher.
  struct Case {
    const char* name;
    Protected p;
    std::string key;
    const char* code;
  } cases[] = {
      {"short key", good, std::string(31, 'k'), "invalid_channel_key"},
      {"nonce of 11 bytes", Protected{c, Encode(std::string(11, 'n')), good.ciphertext}, kSealKey, "invalid_encoding"},
      {"nonce of 13 bytes", Protected{c, Encode(std::string(13, 'n')), good.ciphertext}, kSealKey, "invalid_encoding"},
      {"nonce unpadded", Protected{c, "AAAAAAAAAAAAAAAA=", good.ciphertext}, kSealKey, "invalid_encoding"},
      {"nonce oversize", Protected{c, std::string(262148, 'A'), good.ciphertext}, kSealKey, "oversize"},
      {"ciphertext not base64", Protected{c, good.nonce, "***"}, kSealKey, "invalid_ciphertext"},
      {"ciphertext non-canonical", Protected{c, good.nonce, good.ciphertext + "\n"}, kSealKey, "invalid_ciphertext"},
      {"ciphertext too long", Protected{c, good.nonce, Encode(tooLong)}, kSealKey, "invalid_ciphertext"},
      {"ciphertext huge", Protected{c, good.nonce, std::string(300000, 'A')}, kSealKey, "invalid_ciphertext"},
      {"ciphertext flipped", Protected{c, good.nonce, Encode(flipped)}, kSealKey, "ciphertext_auth_failed"},
      {"ciphertext shorter than tag", Protected{c, good.nonce, Encode("short")}, kSealKey, "ciphertext_auth_failed"},
      {"ciphertext empty", Protected{c, good.nonce, ""}, kSealKey, "ciphertext_auth_failed"},
      {"other key", good, std::string(32, '\x09'), "ciphertext_auth_failed"},
      {"other nonce", Protected{c, Encode(std::string(12, 'z')), good.ciphertext}, kSealKey, "ciphertext_auth_failed"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CodeOf([&] { Unprotect(tc.p, c, tc.key); }), tc.code) << tc.name;
  }
  EXPECT_EQ(Unprotect(good, c, kSealKey), "payload");

  // A kept cipher refuses alike, and one refusal leaves it able to open the
  // next good message.
  for (const auto& tc : cases) {
    // A cipher cannot be made from the short key: the constructor would throw here, outside
    // CodeOf.
    if (tc.key.size() != AEAD::kKeyBytes) continue;
    AEAD kept(tc.key);
    EXPECT_EQ(CodeOf([&] { Unprotect(tc.p, c, kept); }), tc.code) << tc.name;
    // The case with another key is left out, as its cipher cannot open the good message.
    if (tc.key == kSealKey) {
      EXPECT_EQ(Unprotect(good, c, kept), "payload") << tc.name;
    }
  }
  // The context comparison is also made by the overload that takes a kept cipher.
  AEAD kept(kSealKey);
  Context other = c;
  other.kind = "receipt";
  EXPECT_EQ(CodeOf([&] { Unprotect(good, other, kept); }), "channel_context_mismatch");
}

TEST(Protect, KeptCipherIsInterchangeableWithTheKeyAcrossMessages) {
  Context c = sampleContext();
  AEAD sender(kSealKey), receiver(kSealKey);
  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    // Lengths run from 0 to 1843 in steps of 97, so the messages include an empty one and end at
    // varying places within a 16-byte block.
    std::string text(size_t(i) * 97, char('a' + i % 26));
    // Sealed by the kept cipher, opened by the key, and the other way round.
    Protected a = Protect(text, c, sender);
    Protected b = Protect(text, c, kSealKey);
    EXPECT_EQ(Unprotect(a, c, kSealKey), text) << i;
    EXPECT_EQ(Unprotect(b, c, receiver), text) << i;
    // The receiver opens b before a, although a was sealed first: messages carry their own nonce,
    // and no order between them is expected.
    EXPECT_EQ(Unprotect(a, c, receiver), text) << i;
    EXPECT_EQ(Decode(a.ciphertext, -1).size(), text.size() + AEAD::kTagBytes);
    EXPECT_EQ(a.context, c);
    nonces.insert(a.nonce);
    nonces.insert(b.nonce);
  }
  // Every message got a fresh nonce.
  EXPECT_EQ(nonces.size(), 40u);
  // The size and context checks must also hold when the cipher is passed in, since that overload
  // can be reached without the one that takes a key.
  std::string big(kMaxProtectedPayload + 1, 'b');
  EXPECT_EQ(CodeOf([&] { Protect(big, c, sender); }), "invalid_context");
  Context bad = c;
  bad.target = bad.sender;
  EXPECT_EQ(CodeOf([&] { Protect("x", bad, sender); }), "invalid_context");
}

}  // namespace
}  // namespace security
