// Key generation leaves no copy of a seed in memory it gives back. This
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

}  // namespace
}  // namespace security
