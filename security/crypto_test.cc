#include "security/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "security/rejected.h"

namespace security {
namespace {

TEST(Ed25519, SignAndVerify) {
  SecretBytes key = GenerateEd25519Key();
  ASSERT_EQ(key.size(), 64u);
  Ed25519Signer signer(key.view());
  std::string pub = signer.publicKey();
  EXPECT_EQ(pub, key.view().substr(32));
  std::string sig = signer.sign("message");
  EXPECT_TRUE(Ed25519Verify(pub, "message", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "messagE", sig));
  EXPECT_FALSE(Ed25519Verify(pub.substr(1), "message", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "message", sig.substr(1)));
  signer.close();
  EXPECT_THROW(signer.sign("message"), std::runtime_error);
  EXPECT_EQ(CodeOf([&] { Ed25519Signer bad(key.view().substr(1)); }), "invalid_signer");
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The forged signature of no private key: R is the identity point, S zero.
const std::string kForgedSignature = fromHex("01" + std::string(62, '0')) + std::string(32, '\0');

TEST(PublicKeyOK, RefusesEverySmallOrderEncoding) {
  const std::string ff30(60, 'f');
  struct Case {
    const char* name;
    std::string hex;
  } known[] = {
      {"identity", "01" + std::string(62, '0')},
      {"identity, sign bit set", "01" + std::string(60, '0') + "80"},
      {"order 4, y = 0", std::string(64, '0')},
      {"order 4, y = 0, sign bit set", std::string(62, '0') + "80"},
      {"order 2, y = p - 1", "ec" + ff30 + "7f"},
      {"order 2, y = p - 1, sign bit set", "ec" + ff30 + "ff"},
      {"y = p, non-canonical 0", "ed" + ff30 + "7f"},
      {"y = p + 1, non-canonical identity", "ee" + ff30 + "7f"},
      {"y = p + 1, sign bit set", "ee" + ff30 + "ff"},
  };
  for (const auto& tc : known) EXPECT_FALSE(publicKeyOK(fromHex(tc.hex))) << tc.name;

  // The table: five canonical y and two non-canonical ones, all distinct.
  const auto& table = smallOrderEncodings();
  ASSERT_EQ(table.size(), 7u);
  std::set<std::string> distinct;
  for (const auto& e : table) {
    std::string raw(reinterpret_cast<const char*>(e.data()), 32);
    distinct.insert(raw);
    EXPECT_FALSE(publicKeyOK(raw));
    raw[31] = char(raw[31] | 0x80);
    EXPECT_FALSE(publicKeyOK(raw));
  }
  EXPECT_EQ(distinct.size(), 7u);
  // Every canonical entry is a key of small order: the forged signature
  // verifies under it for some messages (for the identity, for all), which
  // a key of large order allows with negligible probability.
  for (size_t i = 0; i < 5; ++i) {
    std::string raw(reinterpret_cast<const char*>(table[i].data()), 32);
    int forged = 0;
    for (int m = 0; m < 256; ++m) forged += ed25519VerifyUncached(raw, "message " + std::to_string(m), kForgedSignature);
    EXPECT_GT(forged, 0) << "entry " << i;
  }

  for (int i = 0; i < 32; ++i) {
    SecretBytes key = GenerateEd25519Key();
    EXPECT_TRUE(publicKeyOK(key.view().substr(32)));
  }
  EXPECT_FALSE(publicKeyOK(std::string(31, '\1')));
  EXPECT_FALSE(publicKeyOK(""));
}

// Inside a memo, a remembered success must never stand in for other bytes:
// the same key and signature over another message, or another key, still
// fail; failures are not remembered.
TEST(VerificationMemoTest, RemembersOnlyExactSuccesses) {
  SecretBytes a = GenerateEd25519Key(), b = GenerateEd25519Key();
  Ed25519Signer sa(a.view()), sb(b.view());
  std::string sig = sa.sign("body");
  {
    VerificationMemo memo;
    EXPECT_FALSE(Ed25519Verify(sa.publicKey(), "other body", sig));
    EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "body", sig));
    EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "body", sig));
    EXPECT_FALSE(Ed25519Verify(sa.publicKey(), "other body", sig));
    EXPECT_FALSE(Ed25519Verify(sb.publicKey(), "body", sig));
    {
      VerificationMemo inner;
      EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "body", sig));
      EXPECT_FALSE(Ed25519Verify(sb.publicKey(), "body", sig));
    }
    EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "body", sig));
  }
  EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "body", sig));
  EXPECT_FALSE(Ed25519Verify(sa.publicKey(), "other body", sig));
}

// A memo opened inside another finds what the outer one verified, and what
// it verifies itself stays known to the outer one after it ends; once the
// outermost memo ends, every verification does the arithmetic again.
TEST(VerificationMemoTest, NestedMemosShareTheOutermost) {
  SecretBytes a = GenerateEd25519Key();
  Ed25519Signer sa(a.view());
  const std::string first = sa.sign("first"), second = sa.sign("second");
  const uint64_t start = ed25519ThreadVerifications();
  {
    VerificationMemo outer;
    EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "first", first));
    {
      VerificationMemo inner;
      EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "first", first));
      EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "second", second));
      EXPECT_FALSE(Ed25519Verify(sa.publicKey(), "second", first));
    }
    EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "second", second));
    EXPECT_EQ(ed25519ThreadVerifications() - start, 3u);
  }
  EXPECT_TRUE(Ed25519Verify(sa.publicKey(), "first", first));
  EXPECT_EQ(ed25519ThreadVerifications() - start, 4u);
}

// A memo that lives for a long pass stays within its byte bound: once the
// remembered messages would pass it, what it held is verified again, and a
// message larger than the bound is never remembered. Every answer stays
// right throughout.
TEST(VerificationMemoTest, ForgetsOnceItsMessagesPassTheBound) {
  SecretBytes a = GenerateEd25519Key();
  Ed25519Signer sa(a.view());
  const std::string small = "record", big(VerificationMemo::kMaxBytes / 2, 'b'),
                    huge(VerificationMemo::kMaxBytes + 1, 'h');
  const std::string smallSig = sa.sign(small), bigSig = sa.sign(big), hugeSig = sa.sign(huge);
  const std::string otherBig(big.size(), 'c');
  const std::string otherBigSig = sa.sign(otherBig);
  VerificationMemo memo;
  auto cost = [&](const std::string& message, const std::string& signature) {
    const uint64_t before = ed25519ThreadVerifications();
    EXPECT_TRUE(Ed25519Verify(sa.publicKey(), message, signature));
    return ed25519ThreadVerifications() - before;
  };
  struct Step {
    const std::string* message;
    const std::string* signature;
    uint64_t cost;
  };
  const Step steps[] = {
      {&small, &smallSig, 1},   {&small, &smallSig, 0},       {&big, &bigSig, 1},
      {&small, &smallSig, 0},   {&big, &bigSig, 0},           // both held: under the bound
      {&otherBig, &otherBigSig, 1},                           // passes it: the rest is forgotten
      {&otherBig, &otherBigSig, 0}, {&small, &smallSig, 1},  {&big, &bigSig, 1},
      {&huge, &hugeSig, 1},     {&huge, &hugeSig, 1},         // never held
  };
  for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(cost(*steps[i].message, *steps[i].signature), steps[i].cost) << i;
}

TEST(Ed25519, KeyObjectsKeptPerKeyStayApart) {
  // More keys than the key object cache holds, each verified twice: every
  // signature verifies under its own key only, before and after the cache
  // forgets.
  std::vector<SecretBytes> keys;
  std::vector<std::string> signatures;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(GenerateEd25519Key());
    signatures.push_back(Ed25519Signer(keys.back().view()).sign("message"));
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string pub(keys[i].view().substr(32));
      std::string otherPub(keys[(i + 1) % keys.size()].view().substr(32));
      EXPECT_TRUE(ed25519VerifyUncached(pub, "message", signatures[i])) << i;
      EXPECT_FALSE(ed25519VerifyUncached(otherPub, "message", signatures[i])) << i;
      EXPECT_FALSE(ed25519VerifyUncached(pub, "messagE", signatures[i])) << i;
    }
  }
}

TEST(SecretBytesTest, MoveLeavesSourceEmpty) {
  SecretBytes s(std::string_view("secret"));
  SecretBytes t(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.view(), "secret");
  SecretBytes u;
  u = t;
  EXPECT_EQ(u.view(), "secret");
  t.clear();
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace security
