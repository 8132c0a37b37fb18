/*
 * Turns a byte stream into separate messages and back: the writer puts a length before the body,
 * and the reader uses that length to know how many body bytes to wait for.
 */
#include "security/peer/frame.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "security/rejected.h"
#include "security/peer/tunnel_constants.h"

namespace security {

void readFull(Conn& r, void* p, size_t n) {
  auto* out = static_cast<char*>(p);
  while (n > 0) {
    // A read may deliver fewer bytes than asked, so the loop goes on from where it stopped.
    size_t got = r.read(out, n);
    if (got == 0) throw StreamEnded();
    out += got;
    n -= got;
  }
}

void writeFrame(Conn& w, std::string_view frame) {
  if (frame.empty() || frame.size() > tunnel::kMaxFrame) throw Rejected("tunnel_frame_oversize");
  // One write of header and body, so a frame costs one record of the
  // stream underneath.
  std::string out;
  out.reserve(tunnel::kFrameHeader + frame.size());
  // The size check above keeps this cast lossless; a body of 258 bytes gets the header 00 00 01
  // 02.
  const auto n = uint32_t(frame.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(frame);
  w.write(out.data(), out.size());
}

std::string readFrame(Conn& r) {
  unsigned char h[tunnel::kFrameHeader];
  readFull(r, h, sizeof h);
  const uint32_t n = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | uint32_t(h[3]);
  // Checked before the buffer is allocated, since four header bytes could otherwise claim almost 4
  // GiB.
  if (n == 0 || n > tunnel::kMaxFrame) throw Rejected("tunnel_frame_oversize");
  std::string frame(n, '\0');
  readFull(r, frame.data(), n);
  return frame;
}

}  // namespace security
