// Proofs that a network's owner handed something to another installation:
// the enrollment check of an owner-signed peer grant.
#pragma once

#include <cstdint>
#include <string_view>

#include "security/protocol.h"

namespace security {

// Proves that the network owner enrolled device `target`, with key
// `targetKey`, as a peer of device `source`: the grant envelope must open
// under `owner` (its refusals pass through) and be the current peer grant of
// target on source, valid at `now`; otherwise "memory_enrollment_required".
// Reads no state.
void VerifyMemoryEnrollment(const Signed& packet, std::string_view owner, std::string_view network,
                            std::string_view source, std::string_view target, std::string_view targetKey,
                            int64_t now);

}  // namespace security
