/*
 * Checks the sealing helpers from label to file bytes: how additional data is built, how the key
 * is derived, and which changes make opening fail. The tests share one fixed journal text and
 * derive their cipher from it. Most seal a value, alter one input, and expect false, with an
 * unaltered open as the control.
 */
#include "security/broker/sealed.h"

#include <gtest/gtest.h>

#include <set>

#include "security/crypto.h"
#include "security/encoding.h"

namespace security {
namespace {

const std::string kJournal = Encode(std::string(32, '\x07'));

TEST(Sealed, LabelsAreDistinctVersionedAndEndWithABar) {
  std::set<std::string_view> seen;
  for (auto label : {sealed::kDeviceVault, sealed::kAccountOwner, sealed::kMemoryConfig, sealed::kSourceBook,
                     sealed::kRuntimeSources, sealed::kDelivery, sealed::kSemanticInstallation,
                     sealed::kTaskInstallation, sealed::kProviderInstallation, sealed::kChatSubmission,
                     sealed::kRuntimeBootstrap, sealed::kWakeState, sealed::kWakeAttempt}) {
    // The insert reports false for a duplicate. It also puts the label in the set before the inner
    // loop runs, which is why that loop has to skip the label itself.
    EXPECT_TRUE(seen.insert(label).second) << label;
    EXPECT_EQ(label.back(), '|') << label;
    EXPECT_NE(label.find("v1"), std::string_view::npos) << label;
    // No label is the start of another, so label and identities never run
    // into another kind's label.
    for (auto other : seen) {
      if (other == label) continue;
      // Both directions are compared because either label may be the longer. When the other is
      // shorter, substr stops at its end and the strings simply differ.
      EXPECT_NE(other.substr(0, label.size()), label);
      EXPECT_NE(label.substr(0, other.size()), other);
    }
  }
}

TEST(Sealed, AdditionalDataJoinsIdentitiesAfterTheLabel) {
  EXPECT_EQ(memoryAAD("dev", "net"), std::string(sealed::kMemoryConfig) + "dev|net");
  EXPECT_EQ(chatAAD("n", "a", "o", "d", "s"), std::string(sealed::kChatSubmission) + "n|a|o|d|s");
  EXPECT_EQ(deviceVaultAAD("dev"), std::string(sealed::kDeviceVault) + "dev");
}

TEST(Sealed, VaultOpensOnlyWithItsOwnAdditionalData) {
  AEAD cipher = stateCipherFor(kJournal);
  MemoryVault v = sealVault(cipher, R"({"k":1})", memoryAAD("dev-1", "net-1"));
  std::string plain;
  ASSERT_TRUE(openVault(cipher, v, memoryAAD("dev-1", "net-1"), plain));
  EXPECT_EQ(plain, R"({"k":1})");
  // One identity changes at a time, then the record kind, then everything is dropped. The source
  // book case keeps the same device and network, but has another label and two empty identities.
  for (const std::string& aad : {memoryAAD("dev-1", "net-2"), memoryAAD("dev-2", "net-1"),
                                 sourceBookAAD("dev-1", "net-1", "", ""), std::string("")}) {
    EXPECT_FALSE(openVault(cipher, v, aad, plain)) << aad;
  }
  // Another journal key never opens it.
  EXPECT_FALSE(openVault(stateCipherFor(Encode(std::string(32, '\x08'))), v, memoryAAD("dev-1", "net-1"), plain));
}

TEST(Sealed, StateKeyIsNotTheJournalKey) {
  AEAD state = stateCipherFor(kJournal);
  // Keyed with the journal bytes directly. Nonce and additional data match the sealing call below,
  // so only the key derivation can make the open fail.
  AEAD journal = gcm(std::string(32, '\x07'));
  std::string nonce(12, '\0'), plain;
  EXPECT_FALSE(journal.open(nonce, state.seal(nonce, "x", "a"), "a", plain));
}

TEST(Sealed, MalformedNonceOrDataFailToOpen) {
  AEAD cipher = stateCipherFor(kJournal);
  MemoryVault good = sealVault(cipher, "{}", "aad|");
  // The decoded nonce lets the cases build 11 and 13 byte versions that are still well-formed
  // base64, so the length alone is wrong.
  std::string raw = Decode(good.nonce, 12), plain;
  struct Case {
    const char* name;
    MemoryVault v;
  } cases[] = {
      {"11-byte nonce", {Encode(raw.substr(0, 11)), good.data}},
      {"13-byte nonce", {Encode(raw + "x"), good.data}},
      {"nonce with extra padding", {good.nonce + "====", good.data}},
      {"nonce with white space", {" " + good.nonce, good.data}},
      {"data with line break", {good.nonce, good.data.substr(0, 4) + "\n" + good.data.substr(4)}},
      {"data cut short", {good.nonce, good.data.substr(0, good.data.size() - 4)}},
  };
  // The cut data is still valid base64: 2 + 16 = 18 bytes make 24 characters, and dropping 4
  // leaves 15 bytes, less than a tag. That case therefore gets past decoding and is refused by the
  // cipher.
  for (const auto& c : cases) EXPECT_FALSE(openVault(cipher, c.v, "aad|", plain)) << c.name;
  EXPECT_TRUE(openVault(cipher, good, "aad|", plain));
}

TEST(Sealed, JournalKeyOfWrongLengthRefused) {
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so only the decoded length tells them
  // apart.
  EXPECT_EQ(CodeOf([] { stateCipherFor(Encode(std::string(31, 'k'))); }), "invalid_encoding");
  EXPECT_EQ(CodeOf([] { stateCipherFor(Encode(std::string(33, 'k'))); }), "invalid_encoding");
}

TEST(Sealed, RawFileIsNonceThenCiphertext) {
  AEAD cipher = stateCipherFor(kJournal);
  std::string raw = sealRaw(cipher, "", deviceVaultAAD("dev"));
  EXPECT_EQ(raw.size(), 28u);
  // Starts non-empty to show that a successful open replaces old content even when the plaintext
  // is empty.
  std::string plain = "junk";
  ASSERT_TRUE(openRaw(cipher, raw, deviceVaultAAD("dev"), plain));
  EXPECT_EQ(plain, "");
  EXPECT_FALSE(openRaw(cipher, raw.substr(0, 27), deviceVaultAAD("dev"), plain));
  EXPECT_FALSE(openRaw(cipher, raw, deviceVaultAAD("other"), plain));
}

}  // namespace
}  // namespace security
