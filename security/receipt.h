// Checking a device-signed receipt against the command and request it
// answers. Used by every party that receives a receipt: the sealed channel,
// the outbox, the task services and recovery reads.
#pragma once

#include <string>
#include <string_view>

#include "security/policy.h"
#include "security/protocol.h"

namespace security {

// The receipt, still to be signed by this device, that binds outcome `o` to
// verified command `v` under policy `p`: the command's network, subject and
// id, this device, the request hash and the policy revision.
Receipt receiptFor(const Verified& v, const LocalPolicy& p, const Outcome& o);

// Opens the receipt envelope `s` with the executing installation's device
// key (base64, 32 bytes) and checks that it binds to command `c` under
// `requestHash`: version 1, kind "receipt", the command's network, target
// (as device), subject and id, the request hash, and a non-zero policy
// revision. The outcome is not judged here. Throws the codes of openSigned or
// "receipt_context_mismatch"; `out` holds the decoded receipt either way once
// the envelope opened.
Receipt VerifyReceipt(const Signed& s, std::string_view key, const Command& c, const std::string& requestHash);
void VerifyReceipt(const Signed& s, std::string_view key, const Command& c, const std::string& requestHash,
                   Receipt& out);

// Whether a stored receipt reports a well-formed outcome: state
// "completed", "failed" or "unknown", an identifier code, a payload of at
// most 65536 bytes, and a policy revision of at most 2^53-1.
bool receiptOutcomeOK(const Receipt& r);

}  // namespace security
