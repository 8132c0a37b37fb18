#include "security/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace security {

CancelContext::CancelContext() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

CancelContext::~CancelContext() { ::close(fd_); }

void CancelContext::cancel() noexcept {
  if (cancelled_.exchange(true)) return;
  // The counter is never read, so it stays readable from now on; a full
  // counter cannot happen with one write.
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

}  // namespace security
