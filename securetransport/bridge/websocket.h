// One WebSocket over TCP or TLS with the blocking shape the stream bridge
// needs: whole messages read and written from any thread (one reader and one
// writer at a time), a read and a write deadline, and a close that unblocks
// both at once. A deadline that passes while a call waits ends the socket:
// a WebSocket cannot resume in the middle of a frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "security/call_context.h"

namespace security::bridge {

using Context = security::CallContext;

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();

  enum class Kind { text, binary };
  struct Message {
    Kind kind = Kind::binary;
    std::string data;
  };

  // Where a client socket goes. `authority` is the Host header value.
  struct Endpoint {
    bool tls = false;
    std::string host;  // name or address, without brackets
    std::string port;
    std::string authority;
    std::string target;  // path of the opening request
  };

  virtual ~WebSocket() = default;

  // Reads one whole message. A WebSocket-level ping is answered and a close
  // frame answered and reported as a failure. Fails with
  // std::errc::timed_out when the read deadline passed, with another code
  // for a closed connection, a message above the read limit or a protocol
  // fault; every failure leaves the socket unusable for reading.
  virtual std::error_code read(Message& out) = 0;

  // Writes one message; std::errc::timed_out when the write deadline passed.
  virtual std::error_code write(Kind kind, std::string_view data) = 0;

  // Deadlines apply to the call in progress and to every later call.
  virtual void setReadDeadline(Deadline t) = 0;
  virtual void setWriteDeadline(Deadline t) = 0;

  // Closes the network connection at once, without a close frame. The first
  // call closes; every call returns the first call's result.
  virtual std::error_code close() noexcept = 0;

  // The other end, "address:port".
  virtual std::string remoteAddress() const = 0;

  // WebSocket-level control frames. Clients of the relay never send them;
  // the relay side (a test stand-in) does.
  virtual std::error_code ping() = 0;
  virtual std::error_code sendClose() = 0;
};

// Dials `to`, verifying a TLS server by the platform's default rules and its
// host name, and runs the opening handshake: no proxy, no subprotocol, no
// extra request headers. Everything up to the end of the handshake must be
// done by `handshakeBy`. The connection is bound to `ctx` from the moment it
// exists: when ctx ends, it closes, also long after the handshake. Returns
// null with `ec` set on failure.
std::unique_ptr<WebSocket> DialWebSocket(const Context& ctx, const WebSocket::Endpoint& to,
                                         WebSocket::Deadline handshakeBy, size_t readLimit, std::error_code& ec);

// The I/O of sockets. A socket's calls run it on the calling thread while
// they wait; a dialled socket has one of its own, accepted sockets may share
// one, so that one can be piped into another.
class SocketLoop;
std::shared_ptr<SocketLoop> NewSocketLoop();

// The server side of an accepted TCP connection (the descriptor is taken
// over): reads the opening request, lets `admit` judge its target, and
// completes the handshake. Returns null when the handshake fails or the
// target is not admitted. The socket runs on `loop`, or on one of its own
// when it is null.
std::unique_ptr<WebSocket> AcceptWebSocket(int fd, bool (*admit)(std::string_view target), size_t readLimit,
                                           WebSocket::Deadline handshakeBy,
                                           std::shared_ptr<SocketLoop> loop = nullptr);

// Writes every message read from `from` to `to`, in order and of the same
// kind, each after `seen` was given it, until a read from `from` or a write
// to `to` fails, and returns that failure. Both must be accepted sockets of
// the same loop (std::errc::invalid_argument otherwise): a message is
// written by the thread that read it, with no hand-off. Meanwhile `from`
// takes no read call; every other call on either socket may be made, and
// the writes to `to` leave in the order they were begun.
std::error_code PipeMessages(WebSocket& from, WebSocket& to,
                             const std::function<void(const WebSocket::Message&)>& seen);

}  // namespace security::bridge
