// Lease evidence: the target's signed receipt for an actor's writer-lease
// acquisition, obtained either as the direct answer to the acquisition or
// through a "security.result.read" recovery read of exactly that request.
// The check uses no clock, so every installation that replays stored
// evidence (the task ledger's continuation records among them) reaches the
// same answer at any later time.
#pragma once

#include <optional>
#include <string_view>

#include "security/protocol.h"

namespace security {

// Verifies lease evidence and returns the target's verified receipt.
// `original` is the acquisition request and `payload` its payload; `via` the
// recovery read through which the receipt came, when it did. `pin` is the
// target's pinned key, `root` the network owner's key and `actorKey` the
// actor's pinned key (padded standard base64). Without `via` the payload is
// not examined: callers compare it with the command's payload hash first.
// Throws the codes of historicalEffectCommand, "lease_recovery_binding" and
// the codes of VerifyReceipt.
Receipt verifyLeaseEvidence(const Request& original, std::string_view payload, const std::optional<Request>& via,
                            const Signed& receipt, std::string_view pin, std::string_view root,
                            std::string_view network, std::string_view actor, std::string_view actorKey);

}  // namespace security
