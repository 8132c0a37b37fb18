// The system's wall clock in whole Unix seconds, the time unit of every
// signed record.
#pragma once

#include <chrono>
#include <cstdint>

namespace security {

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace security
