#include "security/test_freed_memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace security::testing {
namespace {

enum Mode { off, anyThread, thisThread };

std::atomic<int> mode{off};
thread_local bool recordingThread = false;
// The kept bytes; a free from another thread may come at any time, so they
// are appended under a lock that allocates nothing.
std::mutex keptMutex;
char kept[1 << 22];
size_t keptUsed = 0;
bool keptFull = false;

void remember(void* p, size_t n) {
  const int m = mode.load();
  if (p == nullptr || m == off || (m == thisThread && !recordingThread)) return;
  std::lock_guard lock(keptMutex);
  if (n > sizeof kept - keptUsed) {
    keptFull = true;
    n = sizeof kept - keptUsed;
  }
  std::memcpy(kept + keptUsed, p, n);
  keptUsed += n;
}

}  // namespace

FreedMemory::FreedMemory(FreedBy by) {
  {
    std::lock_guard lock(keptMutex);
    keptUsed = 0;
    keptFull = false;
  }
  recordingThread = true;
  mode = by == FreedBy::anyThread ? anyThread : thisThread;
}

FreedMemory::~FreedMemory() {
  if (!stopped_) {
    mode = off;
    recordingThread = false;
  }
}

std::string_view FreedMemory::Stop() {
  mode = off;
  recordingThread = false;
  stopped_ = true;
  std::lock_guard lock(keptMutex);
  if (keptFull) throw std::length_error("the record of freed memory filled up");
  return std::string_view(kept, keptUsed);
}

size_t FindPartOf(std::string_view freed, std::string_view secret) {
  for (size_t at = 0; at + 16 <= secret.size(); at += 8) {
    if (size_t where = freed.find(secret.substr(at, 16)); where != std::string_view::npos) return where;
  }
  return std::string_view::npos;
}

}  // namespace security::testing

// Every buffer goes back through these, so its bytes can be kept before the
// memory is reused.
void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) security::testing::remember(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t n) noexcept {
  security::testing::remember(p, n);
  std::free(p);
}
