// Recovery reads: the time-free checks of an archived request that a second,
// separately signed command ("security.result.read" or
// "security.result.inspect") asks about, and the pieces of the engine's
// answer that need no engine: the query record, what the ledger's state of
// the archived request answers, and the cancellation that a read of a
// request the ledger never saw records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/journal.h"
#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

inline constexpr std::string_view kResultRead = "security.result.read";
inline constexpr std::string_view kResultInspect = "security.result.inspect";

// The payload of both recovery actions: version 1 and the archived request,
// its grant and command exactly as they were signed.
struct RecoveryQuery {
  int64_t version = 0;
  Request original;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &RecoveryQuery::version), field("original", &RecoveryQuery::original)};
  }
};

bool isRecoveryAction(std::string_view action);

// Whether `recovery` is a "security.result.read" of exactly the request
// `original` whose command is `command`: same target and resource, another
// id, and a payload hash that is Hash of the query {version 1, original}.
bool readsExactly(const Command& recovery, const Command& command, const Request& original);

// The query that a verified recovery command carries. Throws
// "recovery_action_denied" when the command's action is no recovery action,
// the strict decoder's codes (262144 bytes, 4096 values), or
// "recovery_version_denied" for a version other than 1.
RecoveryQuery recoveryQuery(const Command& current, std::string_view payload);

// Checks the archived request `r` against the policy and the recovery command
// `current`, with no clock: the archived grant opens with the owner key of
// current's network and names current's network and target (and current's
// subject unless current inspects); the archived command opens with the
// grant's subject key, fits the grant, names current's network, target and
// resource, has another id than current and is no recovery action itself.
// The archived request is not held to the current time, the local grant, the
// writer lease or the task fence. Returns the archived command with the hash
// of r as request hash and an empty policy hash. Throws
// "recovery_network_denied", "recovery_original_denied", or the codes of
// opening the envelopes.
Verified archivedRequest(const Request& r, const LocalPolicy& p, const Command& current);

// What the ledger's state of the archived request answers, without writing:
// `state` is the ledger's action state under the archived command's state key
// (null when absent), `action` the recovery command's action and `deviceKey`
// the policy's device key, which must have signed a stored receipt.
struct RecoveryFinding {
  Outcome outcome;
  // The ledger never saw the request and the read must record it as
  // cancelled (cancellationRecords) before it answers.
  bool cancel = false;
};

// Throws "action_id_conflict" (the state holds another request hash) or the
// codes of VerifyReceipt for a stored receipt.
RecoveryFinding recoveryFinding(const ActionState* state, const Verified& archived, std::string_view action,
                                std::string_view deviceKey);

// The receipt, still to be signed by the device, that cancels the archived
// command before dispatch under policy `p`: outcome "failed" /
// "cancelled_before_dispatch" with no payload.
Receipt cancellationReceipt(const Verified& archived, const LocalPolicy& p);

// The ledger records of a cancellation with the signed receipt, to be
// appended in order: one "cancelled" record in a task-fenced network, an
// "attempt" and then a "terminal" record in any other.
std::vector<record> cancellationRecords(const Verified& archived, const Signed& receipt, bool taskFenced);

}  // namespace security
