// The byte-stream connection under a pinned peer session: ordered and
// reliable, with deadlines, and a close that unblocks whatever is reading or
// writing it. Tests fill it with a socket pair or loopback TCP; in
// production it is a relayed stream of the bridge transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace security {

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;
  // A deadline that never passes.
  static constexpr Deadline kNoDeadline = Deadline::max();

  virtual ~Conn() = default;

  // Reads at most n bytes into p and returns how many; an empty request
  // returns 0 at once. Returns 0 when the stream has ended, orderly or not,
  // a passed deadline or a close included. Throws Rejected for a refusal
  // with a code of its own (a framing error of the carrier), and
  // std::system_error for any other failure.
  virtual size_t read(void* p, size_t n) = 0;

  // Writes all n bytes, or throws std::system_error: EPIPE once the stream
  // is closed, ETIMEDOUT when the write deadline passes.
  virtual void write(const void* p, size_t n) = 0;

  // Sets the read and the write deadline together.
  virtual void setDeadline(Deadline t) = 0;
  virtual void setReadDeadline(Deadline t) = 0;
  virtual void setWriteDeadline(Deadline t) = 0;

  // Ends the stream at once: a blocked read or write fails. Callable from
  // any thread, any number of times.
  virtual void close() noexcept = 0;

  // The address of the other end, for diagnostics only.
  virtual std::string remoteAddress() const = 0;
};

}  // namespace security
