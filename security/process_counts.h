// What a test counts of its own process to show that work left nothing
// behind: the open descriptors and the threads. Each count opens one
// descriptor of its own while it reads, the same on every call.
#pragma once

#include <cstddef>
#include <filesystem>

namespace security::testing {

inline size_t entriesOf(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline size_t openDescriptors() { return entriesOf("/proc/self/fd"); }
inline size_t threadCount() { return entriesOf("/proc/self/task"); }

}  // namespace security::testing
