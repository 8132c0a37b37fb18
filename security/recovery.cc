/*
 * Checks an earlier signed request on behalf of a later recovery command and turns what the ledger
 * holds about it into an answer. The query is decoded first, then the archived grant and command
 * are opened, and the resulting request hash is matched against the ledger state. When the finding
 * asks for a cancellation, the receipt and records for it are built here. Nothing here writes to
 * the ledger, so the caller has to append those records.
 */
#include "security/recovery.h"

#include "security/receipt.h"
#include "security/stored_request.h"

namespace security {
namespace {

Outcome outcomeOf(std::string state, std::string code) {
  Outcome o;
  o.state = std::move(state);
  o.code = std::move(code);
  return o;
}

}  // namespace

bool isRecoveryAction(std::string_view action) { return action == kResultRead || action == kResultInspect; }

// Rebuilds the query and compares hashes, so a payload that was hashed in any encoding other than
// the canonical one does not match, even if it holds the same request.
bool readsExactly(const Command& recovery, const Command& command, const Request& original) {
  RecoveryQuery query;
  query.version = 1;
  query.original = original;
  return recovery.action == kResultRead && recovery.id != command.id && recovery.target == command.target &&
         recovery.resource == command.resource && recovery.payloadHash == Hash(Canonical(query));
}

RecoveryQuery recoveryQuery(const Command& current, std::string_view payload) {
  require(isRecoveryAction(current.action), "recovery_action_denied");
  RecoveryQuery q = Strict<RecoveryQuery>(payload);
  require(q.version == 1, "recovery_version_denied");
  return q;
}

Verified archivedRequest(const Request& r, const LocalPolicy& p, const Command& current) {
  auto net = p.networks.find(current.network);
  require(net != p.networks.end(), "recovery_network_denied");

  Grant g;
  openSigned(r.grant, net->second.ownerKey, g);
  // An inspector may ask about another subject's request; a reader recovers
  // only its own.
  bool subjectOK = current.action == kResultInspect || g.subject == current.subject;
  require(storedGrantShapeOK(g) && g.network == current.network && g.target == current.target && isID(g.subject) &&
              subjectOK,
          "recovery_original_denied");

  // The grant has to be opened first because it supplies the subject key that opens the command.
  Command c;
  openSigned(r.command, g.subjectKey, c);
  require(storedCommandFitsGrant(c, g) && c.id != current.id && c.network == current.network &&
              c.resource == current.resource && !isRecoveryAction(c.action),
          "recovery_original_denied");

  Verified v;
  v.requestHash = requestHash(r);
  v.command = std::move(c);
  return v;
}

RecoveryFinding recoveryFinding(const ActionState* state, const Verified& archived, std::string_view action,
                                std::string_view deviceKey) {
  RecoveryFinding f;
  if (state == nullptr) {
    // Only the owner's read may settle a request the ledger never saw; an
    // inspection observes and reports that it saw nothing.
    if (action == kResultRead) {
      f.outcome = outcomeOf("failed", "cancelled_before_dispatch");
      f.cancel = true;
    } else {
      f.outcome = outcomeOf("unknown", "original_not_observed");
    }
    return f;
  }
  // Checked before the receipt, so a state recorded for a different request never answers for this
  // one.
  require(state->digest == archived.requestHash, "action_id_conflict");
  // Without a receipt the command may already have run, so cancel stays false and the outcome is
  // unknown.
  if (!state->receipt) {
    f.outcome = outcomeOf("unknown", "unconfirmed_previous_dispatch");
    return f;
  }
  f.outcome = VerifyReceipt(*state->receipt, deviceKey, archived.command, archived.requestHash).outcome;
  return f;
}

// The outcome must stay equal to the one recoveryFinding returns with cancel set, or the answer
// and the recorded receipt would disagree.
Receipt cancellationReceipt(const Verified& archived, const LocalPolicy& p) {
  return receiptFor(archived, p, outcomeOf("failed", "cancelled_before_dispatch"));
}

std::vector<record> cancellationRecords(const Verified& archived, const Signed& receipt, bool taskFenced) {
  // An attempt in a task-fenced network must carry a task effect, which a
  // cancellation has none of; the single "cancelled" record needs none.
  if (taskFenced) return {answerRecord("cancelled", archived, receipt)};
  record attempt;
  attempt.kind = "attempt";
  attempt.id = stateKey(archived.command);
  attempt.digest = archived.requestHash;
  return {attempt, answerRecord("terminal", archived, receipt)};
}

}  // namespace security
