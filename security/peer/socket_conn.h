// A byte-stream connection over a connected stream socket (a socket pair or
// a TCP connection). The socket is non-blocking inside; reads and writes
// wait with poll up to their deadlines, and close wakes every waiter through
// an event descriptor before it shuts the socket down.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "security/peer/conn.h"

namespace security {

class SocketConn : public Conn {
 public:
  // Takes ownership of the connected socket `fd`; `remote` names the other
  // end for diagnostics. Throws std::system_error when the descriptor cannot
  // be prepared (it is closed then).
  explicit SocketConn(int fd, std::string remote = "socket");
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  size_t read(void* p, size_t n) override;
  void write(const void* p, size_t n) override;
  void setDeadline(Deadline t) override;
  void setReadDeadline(Deadline t) override;
  void setWriteDeadline(Deadline t) override;
  void close() noexcept override;
  std::string remoteAddress() const override { return remote_; }

 private:
  // Waits until the socket is ready for `events` or the deadline passes;
  // false on a close or a passed deadline.
  bool wait(short events, Deadline deadline);

  int fd_;
  int wake_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<Deadline::rep> readDeadline_{Deadline::max().time_since_epoch().count()};
  std::atomic<Deadline::rep> writeDeadline_{Deadline::max().time_since_epoch().count()};
};

// Two connected ends of a fresh stream socket pair.
std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> SocketPair();

// A TCP listener on 127.0.0.1 with a port chosen by the system.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Waits for the next connection.
  std::unique_ptr<SocketConn> accept();

 private:
  int fd_;
  int port_;
};

// Connects to 127.0.0.1:port.
std::unique_ptr<SocketConn> DialLoopback(int port);

}  // namespace security
