/*
 * Detects leftover request fields by comparing canonical encodings.
 */
#include "security/broker/wire.h"

namespace security {

bool emptyOwnerWire(const Wire& w) {
  // Not an empty string: "op" is always written.
  static const std::string empty = Canonical(Wire{});
  return Canonical(w) == empty;
}

}  // namespace security
