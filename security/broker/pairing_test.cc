/*
 * Pins the MAC that guards a pairing body and the checks a memory enrollment grant has to pass.
 * The MAC tests fix known answers, then vary one input at a time against a triple that matches.
 * The enrollment tests change one field of a valid grant, sign the changed copy and compare the
 * refusal code, so a refusal comes from that field's check and not from a broken signature.
 */
#include "security/broker/pairing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "security/broker/memory_share.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

// An empty result means f returned normally. An exception of another type passes through, so it
// cannot be mistaken for a refusal.
std::string rejectionOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Rejected& e) {
    return e.what();
  }
  return "";
}

TEST(HMACSHA256, KnownAnswer) {
  // The first HMAC-SHA-256 test vector of RFC 4231.
  SecretBytes mac = HMACSHA256(std::string(20, '\x0b'), "Hi There");
  EXPECT_EQ(Hex(mac.view()), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(PairMAC, IsTheHMACOfTheBodyTextAsItTravels) {
  const std::string secret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  EXPECT_EQ(pairMAC(secret, "eyJ4IjoxfQ=="), "dH9cEvpcQW8ei+LZJR2DqxEZjroDFL9ChIhrePRHt2t=");
  EXPECT_TRUE(pairMACMatches(secret, "eyJ4IjoxfQ==", "dH9cEvpcQW8ei+LZJR2DqxEZjroDFL9ChIhrePRHt2t="));
}

TEST(PairMAC, Refusals) {
  const std::string secret = Encode(std::string(32, 's'));
  const std::string body = "eyJ4IjoxfQ==";
  const std::string good = pairMAC(secret, body);
  std::string flipped = good;
  // The swap picks a character that differs from the present one and stays in the base64 alphabet,
  // so the text still decodes, to other bytes.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  // A 32-byte MAC encodes to 44 characters, the last of them "=", so the row cut to 43 loses only
  // padding and must still be refused.
  struct Case {
    const char* name;
    std::string secret, body, mac;
  } cases[] = {
      {"flipped mac byte", secret, body, flipped},
      {"mac cut short", secret, body, good.substr(0, 43)},
      {"empty mac", secret, body, ""},
      {"body re-encoded without padding", secret, "eyJ4IjoxfQ", good},
      {"other secret", Encode(std::string(32, 't')), body, good},
      {"secret of 31 bytes", Encode(std::string(31, 's')), body, good},
  };
  for (const auto& c : cases) EXPECT_FALSE(pairMACMatches(c.secret, c.body, c.mac)) << c.name;
  // The 31-byte secret that makes pairMACMatches answer false makes pairMAC throw.
  EXPECT_EQ(rejectionOf([&] { pairMAC(Encode(std::string(31, 's')), body); }), "invalid_encoding");
  EXPECT_EQ(rejectionOf([&] { pairMAC("not base64!", body); }), "invalid_encoding");
}

// owner_ signs valid grants, peer_ is the enrolled subject's key, and other_ plays a stranger in
// either role.
class Enrollment : public ::testing::Test {
 protected:
  Enrollment() : owner_(GenerateEd25519Key()), other_(GenerateEd25519Key()), peer_(GenerateEd25519Key()) {
    g_.version = 1;
    g_.kind = "grant";
    g_.network = "network-1";
    g_.id = "peer-laptop";
    g_.revision = 1;
    g_.subject = "laptop";
    g_.subjectKey = publicOf(peer_);
    g_.target = "desktop";
    g_.actions = List<std::string>{"memory.sync"};
    g_.resources = List<std::string>{"ai-workspace"};
    g_.notBefore = 1000;
    g_.expires = 2000;
  }
  // The private key holds a 32-byte seed followed by the public half, which is what remains from
  // byte 32 on.
  static std::string publicOf(const SecretBytes& key) { return Encode(key.view().substr(32)); }
  // The expected network, names and keys stay fixed while g varies. Signing happens outside
  // rejectionOf, so only the verifier's refusal is returned.
  std::string verify(const Grant& g, const SecretBytes& signer, int64_t now) {
    Signed packet = Sign(g, signer.view());
    return rejectionOf([&] {
      VerifyMemoryEnrollment(packet, publicOf(owner_), "network-1", "desktop", "laptop", publicOf(peer_), now);
    });
  }
  SecretBytes owner_, other_, peer_;
  Grant g_;
};

TEST_F(Enrollment, AcceptsTheCurrentPeerGrantInsideItsWindow) {
  EXPECT_EQ(verify(g_, owner_, 1000), "");
  // The expiry of 2000 is exclusive, which makes 1999 the last accepted time.
  EXPECT_EQ(verify(g_, owner_, 1999), "");
}

TEST_F(Enrollment, RefusesEveryOtherGrant) {
  struct Case {
    const char* name;
    std::function<void(Grant&)> change;
    int64_t now;
    const char* code;
  } cases[] = {
      {"before not_before", [](Grant&) {}, 999, "memory_enrollment_required"},
      {"at expiry", [](Grant&) {}, 2000, "memory_enrollment_required"},
      {"revision 0", [](Grant& g) { g.revision = 0; }, 1500, "memory_enrollment_required"},
      {"id of another device", [](Grant& g) { g.id = "peer-phone"; }, 1500, "memory_enrollment_required"},
      {"other subject", [](Grant& g) { g.subject = "phone"; }, 1500, "memory_enrollment_required"},
      {"other subject key", [&](Grant& g) { g.subjectKey = publicOf(other_); }, 1500, "memory_enrollment_required"},
      {"other source", [](Grant& g) { g.target = "server"; }, 1500, "memory_enrollment_required"},
      {"other network", [](Grant& g) { g.network = "network-2"; }, 1500, "memory_enrollment_required"},
      {"kind", [](Grant& g) { g.kind = "command"; }, 1500, "memory_enrollment_required"},
      {"version", [](Grant& g) { g.version = 2; }, 1500, "memory_enrollment_required"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so no change carries over to the next.
    Grant g = g_;
    c.change(g);
    EXPECT_EQ(verify(g, owner_, c.now), c.code) << c.name;
  }
  // An unchanged grant under another key gets its own code, apart from the field refusals.
  EXPECT_EQ(verify(g_, other_, 1500), "bad_signature");
}

}  // namespace
}  // namespace security
