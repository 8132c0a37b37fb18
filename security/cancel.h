// A cancellation signal shared between a long call and whoever may stop it
// from another thread (the text stop registry stopping a generation). The
// call polls its descriptor together with its own work, so a stop reaches it
// at once instead of at its next check.
#pragma once

#include <atomic>

#include "security/rejected.h"

namespace security {

// The error a call reports when it ends because its context was cancelled.
// It is the same value whatever cancelled the context.
class Cancelled : public Rejected {
 public:
  Cancelled() : Rejected("context_cancelled") {}
};

class CancelContext {
 public:
  // Throws std::system_error when no descriptor can be made.
  CancelContext();
  ~CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // Cancels the context; later calls change nothing. Safe from any thread.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(); }
  // Readable (for poll) once the context is cancelled; owned by the context.
  int fd() const noexcept { return fd_; }
  // Throws Cancelled when the context is cancelled.
  void check() const {
    if (cancelled()) throw Cancelled();
  }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

}  // namespace security
