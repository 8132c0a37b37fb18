// The offline modes' only way into the action ledger: audit an existing
// ledger against the policy, run a step only while that ledger holds no
// action whose end is open, or start a new ledger. Each entry point holds the
// ledger's exclusive lock from opening to closing, the caller's step
// included, so a serving node and an offline mode exclude each other
// ("journal_in_use" on whichever side comes second).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "security/journal.h"
#include "security/policy.h"
#include "security/record.h"

namespace security {

// What an audit found. Profile audits embed these three keys at their top
// level.
struct LedgerAudit {
  uint64_t sequence = 0;   // sequence number of the last ledger record
  int64_t unresolved = 0;  // action states without a receipt
  bool ready = false;      // no unresolved action
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("ledger_sequence", &LedgerAudit::sequence),
                      field("unresolved_actions", &LedgerAudit::unresolved), field("ready", &LedgerAudit::ready)};
  }
};

// A caller's step, run with the ledger open and locked; it refuses by
// throwing.
using LedgerStep = std::function<void()>;

// A policy change the node made itself, as it recorded it before writing
// the new policy file: the hash of the policy it replaced and the revision
// and hash of the one it wrote. The ledger records a change only after the
// file holds it, so a node stopped between the two leaves a ledger one
// change behind a policy file that only this change explains.
struct NodePolicyChange {
  std::string baseHash;
  uint64_t revision = 0;
  std::string policyHash;
};

// The shared audit. Validates the policy; demands that "state.lock" and
// "actions.log" already exist in `dir` as regular files (never creating a
// ledger); opens and replays the ledger; demands that the ledger's identity
// and last policy record agree with the policy; counts the unresolved
// actions. When they do not agree only because the ledger still holds the
// policy that `change` replaced and the policy is the one `change` wrote,
// the node stopped between writing a change and recording it:
// "audit_policy_unrecorded" (the next serve records it), never the
// "audit_policy_disagreement" of a policy changed by anything else. With a step (a non-empty `apply`), refuses
// "audit_unresolved_actions" while any action is unresolved and otherwise
// runs the step with the ledger still open. `out` holds the audit once it is
// known, also when the step is refused or fails. Throws the policy's
// validation codes, "audit_existing_ledger_required",
// "audit_policy_disagreement", "audit_policy_unrecorded",
// "audit_unresolved_actions", the ledger's opening codes, or the step's own
// error.
void auditLedgerBound(const std::string& dir, std::string_view key, const LocalPolicy& policy,
                      const LedgerStep& apply, LedgerAudit& out, const JournalOptions& options = {},
                      const NodePolicyChange* change = nullptr);

// The audit without a step.
LedgerAudit AuditLedger(const std::string& dir, std::string_view key, const LocalPolicy& policy,
                        const JournalOptions& options = {}, const NodePolicyChange* change = nullptr);

// Runs `apply` only when the audit is clean, with the ledger open and locked.
// Throws "audit_callback_required" without a step, or the audit's or the
// step's error.
void WithAuditedLedger(const std::string& dir, std::string_view key, const LocalPolicy& policy,
                       const LedgerStep& apply, const JournalOptions& options = {},
                       const NodePolicyChange* change = nullptr);

// Creates `dir` (mode 0700, the last path element only) with a new ledger
// that holds exactly the identity and policy records of `policy`, then runs
// `apply` with the ledger open and locked. A failed step leaves the new
// ledger in place. Throws "fresh_ledger_context" (no step, or a key other
// than 32 bytes), the policy's validation codes, "fresh_ledger_existing"
// (the directory could not be created, or the ledger already held records),
// the ledger's opening and append codes, or the step's own error.
void WithFreshLedger(const std::string& dir, std::string_view key, const LocalPolicy& policy,
                     const LedgerStep& apply, const JournalOptions& options = {});

}  // namespace security
