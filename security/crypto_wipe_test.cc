// Key generation and key decoding leave no copy of a key in memory they give
// back. This
// binary replaces the global allocation functions to look into every buffer
// as it is freed, so it is a test program of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/record.h"
#include "security/rejected.h"

namespace {

// Freed bytes while tracking is on, copied before the memory goes back.
std::atomic<bool> tracking{false};
char freedBytes[1 << 20];
size_t freedUsed = 0;

void remember(void* p, size_t n) {
  if (!p || !tracking.load()) return;
  n = std::min(n, sizeof freedBytes - freedUsed);
  std::memcpy(freedBytes + freedUsed, p, n);
  freedUsed += n;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) remember(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t n) noexcept {
  remember(p, n);
  std::free(p);
}

namespace security {
namespace {

TEST(GenerateEd25519Key, LeavesNoSeedInFreedMemory) {
  for (int i = 0; i < 16; ++i) {
    freedUsed = 0;
    tracking = true;
    SecretBytes key = GenerateEd25519Key();
    tracking = false;
    ASSERT_EQ(key.size(), 64u);
    std::string_view freed(freedBytes, freedUsed);
    EXPECT_EQ(freed.find(key.view().substr(0, 32)), std::string_view::npos) << "seed found in freed memory";
    // A half of the seed would do nearly as much harm.
    EXPECT_EQ(freed.find(key.view().substr(0, 16)), std::string_view::npos);
  }
}

// Whether any 16-byte run of `key` lies in the memory freed while `use`
// ran.
template <class Use>
bool leaksIntoFreedMemory(std::string_view key, Use use) {
  freedUsed = 0;
  tracking = true;
  use();
  tracking = false;
  std::string_view freed(freedBytes, freedUsed);
  for (size_t at = 0; at + 16 <= key.size(); at += 16) {
    if (freed.find(key.substr(at, 16)) != std::string_view::npos) return true;
  }
  return false;
}

TEST(SecretBytes, TakesADecodedKeyWithoutLeavingACopy) {
  // A 64-byte private key, a 32-byte key and a 12-byte secret that a
  // string keeps in its own storage.
  for (size_t n : {64u, 32u, 12u}) {
    const std::string key = RandomBytes(n);
    const std::string text = Encode(key);
    EXPECT_FALSE(leaksIntoFreedMemory(key, [&] {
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
  EXPECT_FALSE(leaksIntoFreedMemory(key, [&] {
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
  EXPECT_FALSE(leaksIntoFreedMemory(key, [&] { text = CanonicalSecret(record); }));
  EXPECT_EQ(text, expected);
  // The plain writer leaves the parts it outgrew, which is what the
  // secret writer is for.
  EXPECT_TRUE(leaksIntoFreedMemory(key, [&] {
    std::string plain = Canonical(record);
    Wipe(plain);
  }));
}

}  // namespace
}  // namespace security
