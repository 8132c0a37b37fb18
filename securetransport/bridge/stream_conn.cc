/*
 * Carries a byte stream over WebSocket binary messages: read hands out each message piecemeal from
 * a buffer, write cuts its input into messages, and each direction has its own lock so that the
 * two can run at once.
 */
#include "securetransport/bridge/stream_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "security/rejected.h"

namespace security::bridge {

size_t StreamConn::read(void* p, size_t n) {
  std::lock_guard lock(readMu_);
  if (n == 0) return 0;
  while (offset_ == buffer_.size()) {
    WebSocket::Message m;
    if (ws_->read(m)) return 0;
    if (m.kind != WebSocket::Kind::binary || m.data.empty() || m.data.size() > kMaxStreamMessage) {
      throw Rejected("stream_binary_required");
    }
    buffer_ = std::move(m.data);
    offset_ = 0;
  }
  // A 10-byte message read with n = 4 comes out as 4, 4 and 2 bytes.
  size_t k = std::min(n, buffer_.size() - offset_);
  std::memcpy(p, buffer_.data() + offset_, k);
  offset_ += k;
  return k;
}

void StreamConn::write(const void* p, size_t n) {
  // Held for the whole loop so that the pieces of two writes do not interleave.
  std::lock_guard lock(writeMu_);
  const char* bytes = static_cast<const char*>(p);
  for (size_t done = 0; done < n;) {
    size_t k = std::min(n - done, kMaxStreamMessage);
    if (auto ec = ws_->write(WebSocket::Kind::binary, std::string_view(bytes + done, k))) {
      throw std::system_error(ec == std::errc::timed_out ? ETIMEDOUT : EPIPE, std::generic_category(),
                              "stream write");
    }
    done += k;
  }
}

void StreamConn::setDeadline(Deadline t) {
  ws_->setReadDeadline(t);
  ws_->setWriteDeadline(t);
}

}  // namespace security::bridge
