// A relayed stream as a byte-stream connection: bytes leave as binary
// WebSocket messages of at most 16384 bytes and arrive as the concatenation
// of the messages received, whatever their boundaries.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "securetransport/bridge/websocket.h"
#include "security/peer/conn.h"

namespace security::bridge {

// The largest stream message either side sends or accepts.
inline constexpr size_t kMaxStreamMessage = 16384;
// Every socket of the connector refuses larger messages in the read itself.
inline constexpr size_t kReadLimit = 24576;

class StreamConn final : public Conn {
 public:
  explicit StreamConn(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) {}

  // Returns bytes of at most one message. A text, empty or over-long
  // message throws Rejected("stream_binary_required") and the stream stays
  // open; any failure of the socket reads as the end of the stream.
  size_t read(void* p, size_t n) override;
  // Sends consecutive binary messages of at most kMaxStreamMessage bytes;
  // the messages of two writes never interleave.
  void write(const void* p, size_t n) override;
  void setDeadline(Deadline t) override;
  void setReadDeadline(Deadline t) override { ws_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { ws_->setWriteDeadline(t); }
  // Closes the network connection at once, without a close frame.
  void close() noexcept override { ws_->close(); }
  std::string remoteAddress() const override { return ws_->remoteAddress(); }

 private:
  std::unique_ptr<WebSocket> ws_;
  std::mutex readMu_, writeMu_;
  std::string buffer_;  // guarded by readMu_
  size_t offset_ = 0;
};

// A holder's handle on a shared stream: the accepting side hands a handler
// (and through it a session) this handle and still closes the stream itself
// when the handler returns.
class SharedConn final : public Conn {
 public:
  explicit SharedConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  size_t read(void* p, size_t n) override { return c_->read(p, n); }
  void write(const void* p, size_t n) override { c_->write(p, n); }
  void setDeadline(Deadline t) override { c_->setDeadline(t); }
  void setReadDeadline(Deadline t) override { c_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { c_->setWriteDeadline(t); }
  void close() noexcept override { c_->close(); }
  std::string remoteAddress() const override { return c_->remoteAddress(); }

 private:
  std::shared_ptr<Conn> c_;
};

}  // namespace security::bridge
