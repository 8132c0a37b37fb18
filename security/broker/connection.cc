/*
 * Moves request and reply lines over one accepted socket and builds the JSON of the replies.
 * readLine and writeAll try the system call first and enter waitFor only when the socket would
 * block. Bytes behind a newline stay buffered for the next readLine. A Reply passes through
 * encodeReply and replyLine to writeAll as one string.
 */
#include "security/broker/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "security/broker/reply.h"
#include "security/broker/wire.h"

namespace security {
namespace {

// Accepted sockets usually arrive non-blocking already (see
// Listener::accept); only a descriptor that is not gets the flag set.
void makeNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags, so the old ones are carried over. On a blocking descriptor
  // a read or send could sleep past the deadline without reaching waitFor.
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Connection::Connection(int fd, std::chrono::steady_clock::duration lifetime)
    : fd_(fd), deadline_(std::chrono::steady_clock::now() + lifetime) {
  makeNonblocking(fd_);
}

Connection::Connection(int fd, std::chrono::steady_clock::time_point deadline, std::string buffered)
    : fd_(fd), deadline_(deadline), buffer_(std::move(buffered)) {
  makeNonblocking(fd_);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  // Request lines may carry secrets; the bytes already taken out of the
  // buffer stay in its storage behind the unread ones.
  buffer_.resize(buffer_.capacity());
  // Growing to the capacity does not reallocate, so this covers the whole storage.
  Wipe(buffer_);
}

void Connection::take(const char* bytes, size_t n) {
  ReserveWiping(buffer_, n);
  buffer_.append(bytes, n);
}

void Connection::waitFor(short events) {
  for (;;) {
    // Rounding up keeps a remaining 0.3 ms as 1 ms; truncation would make it 0 and end the wait
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("connection deadline passed");
    pollfd p{fd_, events, 0};
    // The cap keeps the value within an int. With 90 s left, poll times out after 60 s and the
    // loop waits again for the other 30.
    int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60000)));
    if (n > 0) return;  // ready, or an error the next call reports
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

std::string Connection::readLine() {
  size_t scanned = start_;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(start_, nl + 1 - start_);
      start_ = nl + 1;
      return line;
    }
    // These bytes hold no newline, so the next search starts behind them. With "ab\ncd" and start_
    // at 3, scanned is 5 here and 2 once the erase leaves "cd".
    scanned = buffer_.size();
    if (start_ > 0) {  // keep the unread bytes at the front
      buffer_.erase(0, start_);
      scanned -= start_;
      start_ = 0;
    }
    if (buffer_.size() >= kReadBuffer) throw std::runtime_error("request line exceeds the read buffer");
    char chunk[16384];
    // The check above keeps this positive, so a read of 0 means end of input. With 520000 bytes
    // unread it is 4288.
    size_t want = std::min(sizeof chunk, kReadBuffer - buffer_.size());
    ssize_t n = ::read(fd_, chunk, want);
    if (n > 0) {
      take(chunk, size_t(n));
    } else if (n == 0) {
      throw std::runtime_error("connection closed before a newline");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(POLLIN);
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "read");
    }
  }
}

void Connection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. The leading ::
    // picks the system call over security::send.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(POLLOUT);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw std::system_error(n < 0 ? errno : EPIPE, std::generic_category(), "write");
    }
  }
}

std::string encodeReply(const Reply& r) {
  std::string out;
  json::Writer w(out);
  w.put('{');
  bool first = true;
  for (const auto& [key, value] : r) {
    if (!first) w.put(',');
    first = false;
    w.string(key);
    w.put(':');
    json::writeValue(w, value);
  }
  w.put('}');
  return out;
}

std::string replyLine(const Reply& r) {
  std::string line = encodeReply(r);
  line += '\n';
  return line;
}

void send(Connection& c, const Reply& r) { c.writeAll(replyLine(r)); }

Reply refusal(std::string_view code, std::string_view key) {
  Reply r;
  r[std::string(key)] = reply::boolean(false);
  r["code"] = reply::text(code);
  return r;
}

namespace json {

// Recurses into arrays and objects and writes members in their stored order. Number and Encoded
// texts go out verbatim, so they must already be valid JSON; strings and keys go through w.string.
void writeValue(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return w.null();
    case Value::Kind::Bool:
      return w.boolean(v.boolean);
    case Value::Kind::Number:
      return w.raw(v.text);
    case Value::Kind::String:
      return w.string(v.text);
    case Value::Kind::Encoded:
      return w.raw(v.text);
    case Value::Kind::Array:
      w.put('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) w.put(',');
        writeValue(w, v.items[i]);
      }
      return w.put(']');
    case Value::Kind::Object:
      w.put('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) w.put(',');
        w.string(v.members[i].key);
        w.put(':');
        writeValue(w, v.members[i].value);
      }
      return w.put('}');
  }
}

}  // namespace json
}  // namespace security
