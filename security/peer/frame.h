// Length-prefixed frames inside a pinned session: a 4-byte big-endian length
// N of 1 to 262144, then exactly N bytes of one JSON value.
#pragma once

#include <string>
#include <string_view>

#include "security/peer/conn.h"

namespace security {

// Writes one frame; "tunnel_frame_oversize" for an empty or too long body,
// before anything is written. Stream errors pass through.
void writeFrame(Conn& w, std::string_view frame);

// Reads one frame: the header in full, the length checked
// ("tunnel_frame_oversize"), then exactly that many bytes into a buffer of
// exactly that size. A stream that ends early throws std::system_error
// (ECONNABORTED, as StreamEnded); other stream errors pass through.
std::string readFrame(Conn& r);

// Reads exactly n bytes or throws StreamEnded (ECONNABORTED) when the
// stream ends first.
void readFull(Conn& r, void* p, size_t n);

}  // namespace security
