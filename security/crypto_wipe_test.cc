// Key generation and key decoding leave no copy of a key in memory they give
// back. The record of freed memory replaces the global allocation
// functions, so this is a test program of its own.
#include <gtest/gtest.h>

#include <string_view>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/record.h"
#include "security/rejected.h"
#include "security/test_freed_memory.h"

namespace security {
namespace {

TEST(GenerateEd25519Key, LeavesNoSeedInFreedMemory) {
  for (int i = 0; i < 16; ++i) {
    testing::FreedMemory recording;
    SecretBytes key = GenerateEd25519Key();
    const std::string_view freed = recording.Stop();
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(freed.find(key.view().substr(0, 32)), std::string_view::npos) << "seed found in freed memory";
    // A half of the seed would do nearly as much harm.
    EXPECT_EQ(freed.find(key.view().substr(0, 16)), std::string_view::npos);
  }
}

TEST(SecretBytes, TakesADecodedKeyWithoutLeavingACopy) {
  // A 64-byte private key, a 32-byte key and a 12-byte secret that a
  // string keeps in its own storage.
  for (size_t n : {64u, 32u, 12u}) {
    const std::string key = RandomBytes(n);
    const std::string text = Encode(key);
    EXPECT_FALSE(testing::LeaksIntoFreedMemory({key}, [&] {
      SecretBytes held(Decode(text, int64_t(n)));
      EXPECT_EQ(held.view(), key);
    })) << n;
    if (n < 16) {
      // A short string's characters stay in the string object itself.
      std::string shortText = key;
      SecretBytes held(std::move(shortText));
      EXPECT_EQ(held.view(), key);
      EXPECT_EQ(std::string_view(shortText.data(), n).find(key.substr(0, 4)), std::string_view::npos);
    }
  }
}

TEST(Decode, WipesWhatItDecodedBeforeARefusal) {
  const std::string key = RandomBytes(64);
  // The key's text with one character too many: decoded, then refused on
  // its length.
  const std::string text = Encode(key + "x");
  EXPECT_FALSE(testing::LeaksIntoFreedMemory({key}, [&] {
    try {
      (void)Decode(text, 64);
      ADD_FAILURE() << "a 65-byte text decoded as 64 bytes";
    } catch (const Rejected&) {
    }
  }));
}

TEST(CanonicalSecret, WritesTheCanonicalBytesWithoutFreeingAPartOfThem) {
  // Values that make the output grow several times, one of them with bytes
  // the writer escapes.
  const std::string key = Encode(RandomBytes(48));
  Map<std::string> record{{"a", std::string(300, 'x')}, {"b", key}, {"c", "<&>\n\x01\"" + key}, {"d", key + key}};
  std::string expected = Canonical(record);
  std::string text;
  EXPECT_FALSE(testing::LeaksIntoFreedMemory({key}, [&] { text = CanonicalSecret(record); }));
  EXPECT_EQ(text, expected);
  // The plain writer leaves the parts it outgrew, which is what the
  // secret writer is for.
  EXPECT_TRUE(testing::LeaksIntoFreedMemory({key}, [&] {
    std::string plain = Canonical(record);
    Wipe(plain);
  }));
}

}  // namespace
}  // namespace security
