#include "security/crypto.h"

#include <gtest/gtest.h>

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
