// The wire primitives of the broker socket: one accepted connection with
// its absolute deadline and buffered reader, `read` of one request line and
// `send` of one reply line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "security/broker/services.h"
#include "security/crypto.h"
#include "security/record.h"

namespace security {

// How long one connection may live, its durable dispatch included.
inline constexpr std::chrono::seconds kConnectionDeadline{90};
// The buffered reader's capacity: a request line must end within it. The
// buffer grows only by the bytes that arrive.
inline constexpr size_t kReadBuffer = 524288;

// One accepted stream connection. It owns the descriptor (closed by the
// destructor), sets it non-blocking and bounds every read and write by one
// absolute deadline. Reads go through a buffer of kReadBuffer bytes, so
// bytes that arrive behind a line stay for the next line.
class Connection {
 public:
  Connection(int fd, std::chrono::steady_clock::duration lifetime);
  // A connection whose deadline was set when it was accepted and whose first
  // bytes were already read from it: they are read again first.
  Connection(int fd, std::chrono::steady_clock::time_point deadline, std::string buffered);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The bytes up to and including the next newline. Throws when the input
  // ends first, the buffer fills without a newline, the deadline passes or
  // the read fails.
  std::string readLine();
  // Writes all of `bytes` before the deadline; throws on failure.
  void writeAll(std::string_view bytes);

  int fd() const { return fd_; }

 private:
  // Waits until the descriptor is ready for `events` or the deadline passes.
  void waitFor(short events);
  // Appends bytes read to the buffer; a buffer that must grow for them
  // moves, and the one it leaves is wiped first.
  void take(const char* bytes, size_t n);

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
};

// Reads one line and decodes it strictly into `out`: a read failure is
// thrown as it is, otherwise the strict decoder's refusal. The line, which
// may carry a password or a token, is wiped either way.
template <class T>
void read(Connection& c, T& out) {
  std::string line = c.readLine();
  try {
    Strict(line, out);
  } catch (...) {
    Wipe(line);
    throw;
  }
  Wipe(line);
}

// The compact JSON of a reply object (keys in ascending byte order).
std::string encodeReply(const Reply& r);

// The reply line: encodeReply(r) with its newline added in place, so a
// reply of a hundred kilobytes is not copied again for it.
std::string replyLine(const Reply& r);

// Writes one reply line (replyLine) with one write of the whole line.
// Throws on a write failure.
void send(Connection& c, const Reply& r);

// The refusal {"allowed": false, "code": code}, or with "admitted" in place
// of "allowed".
Reply refusal(std::string_view code, std::string_view key = "allowed");

}  // namespace security
