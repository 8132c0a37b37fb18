// The bound of one blocking call: an optional deadline on the monotonic clock
// and an optional cancellation signal from another thread.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace security {

struct CallContext {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> deadline;
  std::stop_token stop;

  // A context that ends after `d` from now.
  static CallContext WithTimeout(Clock::duration d) {
    CallContext c;
    c.deadline = Clock::now() + d;
    return c;
  }

  // A context that ends at the wall-clock instant `at`, carried over to the
  // monotonic clock from the wall clock's reading `now`.
  static CallContext Until(std::chrono::system_clock::time_point at,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    CallContext c;
    c.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(at - now);
    return c;
  }

  // Whether the context has ended: cancelled, or its deadline is not after now.
  bool ended() const { return stop.stop_requested() || (deadline && Clock::now() >= *deadline); }

  // The earlier of `t` and the deadline.
  Clock::time_point bound(Clock::time_point t) const { return deadline && *deadline < t ? *deadline : t; }
};

}  // namespace security
