/*
 * Wraps stream sockets as byte connections that block the caller, yet can be cut short by a
 * deadline or by a close from another thread. Descriptors are switched to non-blocking mode, so
 * reads and writes try the system call first and fall back to a shared poll loop only when the
 * kernel has nothing to give or no room. That loop also watches an eventfd which closing makes
 * readable. Deadlines and the closed flag are atomics shared between callers. Connections come
 * from a local socket pair, or from a loopback TCP listener and dialer.
 */
#include "security/peer/socket_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace security {
namespace {

[[noreturn]] void failSystem(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// Rebuilds a time point from the raw clock tick count that the deadline setters store.
Conn::Deadline load(const std::atomic<Conn::Deadline::rep>& a) {
  return Conn::Deadline(Conn::Clock::duration(a.load()));
}

}  // namespace

SocketConn::SocketConn(int fd, std::string remote) : fd_(fd), wake_(-1), remote_(std::move(remote)) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first because close() may overwrite errno. A throwing constructor runs no destructor,
    // so the descriptor must be released here.
    int err = errno;
    ::close(fd_);
    failSystem(err, "socket setup");
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    int err = errno;
    ::close(fd_);
    failSystem(err, "eventfd");
  }
}

SocketConn::~SocketConn() {
  close();
  ::close(fd_);
  ::close(wake_);
}

void SocketConn::setDeadline(Deadline t) {
  setReadDeadline(t);
  setWriteDeadline(t);
}
void SocketConn::setReadDeadline(Deadline t) { readDeadline_.store(t.time_since_epoch().count()); }
void SocketConn::setWriteDeadline(Deadline t) { writeDeadline_.store(t.time_since_epoch().count()); }

void SocketConn::close() noexcept {
  // The exchange lets one caller through, so repeated calls, including the destructor's, do
  // nothing more.
  if (closed_.exchange(true)) return;
  // The event wakes every poll of this connection; the shutdown ends the
  // stream for the peer. The descriptor stays open until destruction so
  // that no waiter can ever poll a reused number.
  uint64_t one = 1;
  // Nothing reads the counter back, so the eventfd stays readable and later polls return at once
  // too.
  [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
}

// Returns true when the socket has an event, false on close or an expired deadline. The deadline
// is passed by value, so a wait in progress keeps the one it started with.
bool SocketConn::wait(short events, Deadline deadline) {
  for (;;) {
    if (closed_.load()) return false;
    int timeout = -1;
    if (deadline != kNoDeadline) {
      // Rounding up keeps 0.4 ms from becoming 0 and expiring early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The cap keeps the value within int. With 90 s left, poll runs for 60,000 ms, then the loop
      // recomputes about 30,000.
      timeout = left > 60'000 ? 60'000 : int(left);
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      failSystem(errno, "poll");
    }
    // Checked before the socket, so closing wins over pending data.
    if (fds[1].revents != 0 || closed_.load()) return false;
    // Errors and hang-ups count as well; the caller's next recv or send reports them.
    if (fds[0].revents != 0) return true;
  }
}

// Returns 0 for end of stream, close, an expired deadline or a reset peer alike. The deadline
// matters only when no data is ready, so buffered bytes are still delivered after it.
size_t SocketConn::read(void* p, size_t n) {
  if (n == 0) return 0;
  for (;;) {
    if (closed_.load()) return 0;
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait(POLLIN, load(readDeadline_))) return 0;
      continue;
    }
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) return 0;
    failSystem(errno, "recv");
  }
}

// Returns only once all n bytes are handed to the kernel. On an exception, part of the data may
// already have been sent.
void SocketConn::write(const void* p, size_t n) {
  auto* bytes = static_cast<const char*>(p);
  while (n > 0) {
    if (closed_.load()) failSystem(EPIPE, "send");
    // MSG_NOSIGNAL turns a broken stream into an EPIPE error instead of a process-wide SIGPIPE.
    ssize_t r = ::send(fd_, bytes, n, MSG_NOSIGNAL);
    if (r > 0) {
      bytes += r;
      n -= size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // wait() gives false for both causes, so the closed flag tells EPIPE from ETIMEDOUT.
      if (!wait(POLLOUT, load(writeDeadline_))) failSystem(closed_.load() ? EPIPE : ETIMEDOUT, "send");
      continue;
    }
    failSystem(r < 0 && errno != ECONNRESET ? errno : EPIPE, "send");
  }
}

std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) failSystem(errno, "socketpair");
  std::unique_ptr<SocketConn> a;
  try {
    // If the constructor throws, it has already closed sv[0], which leaves sv[1] to the handler.
    a = std::make_unique<SocketConn>(sv[0], "socketpair");
  } catch (...) {
    ::close(sv[1]);
    throw;
  }
  return {std::move(a), std::make_unique<SocketConn>(sv[1], "socketpair")};
}

LoopbackListener::LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(0) {
  if (fd_ < 0) failSystem(errno, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel choose a free port, which getsockname then writes back into
  // a.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd_);
    failSystem(err, "listen");
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

static void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::unique_ptr<SocketConn> LoopbackListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      noDelay(fd);
      return std::make_unique<SocketConn>(fd, "127.0.0.1");
    }
    if (errno != EINTR) failSystem(errno, "accept");
  }
}

std::unique_ptr<SocketConn> DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failSystem(errno, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // The socket is still blocking here, so connect finishes or fails outright; SocketConn makes it
  // non-blocking afterwards.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    failSystem(err, "connect");
  }
  noDelay(fd);
  return std::make_unique<SocketConn>(fd, "127.0.0.1:" + std::to_string(port));
}

}  // namespace security
