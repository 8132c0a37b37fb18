#include "security/recovery.h"

#include "security/receipt.h"

namespace security {
namespace {

void require(bool ok, const char* code) {
  if (!ok) throw Rejected(code);
}

// The rules every stored grant meets whatever it is checked against.
bool grantShapeOK(const Grant& g) {
  return g.version == 1 && g.kind == "grant" && isID(g.id) && g.revision >= 1 &&
         g.revision <= uint64_t(kMaxSafeInteger) && listOK(g.actions, true) && listOK(g.resources, false) &&
         timeOK(g.notBefore, g.expires);
}

// The rules that bind a stored command to its grant, with no clock: the
// command's own window lies inside the grant's, and its action and resource
// are among the grant's.
bool commandFitsGrant(const Command& c, const Grant& g) {
  return c.version == 1 && c.kind == "command" && isID(c.id) && c.subject == g.subject && c.target == g.target &&
         c.grantID == g.id && c.grantRevision == g.revision && isActionID(c.action) && isID(c.resource) &&
         isHashID(c.payloadHash) && c.epoch <= uint64_t(kMaxSafeInteger) && timeOK(c.issued, c.expires) &&
         c.expires - c.issued <= 60 && c.issued >= g.notBefore && c.expires <= g.expires &&
         contains(g.actions, c.action) && contains(g.resources, c.resource);
}

Outcome outcomeOf(std::string state, std::string code) {
  Outcome o;
  o.state = std::move(state);
  o.code = std::move(code);
  return o;
}

}  // namespace

bool isRecoveryAction(std::string_view action) { return action == kResultRead || action == kResultInspect; }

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
  require(grantShapeOK(g) && g.network == current.network && g.target == current.target && isID(g.subject) &&
              subjectOK,
          "recovery_original_denied");

  Command c;
  openSigned(r.command, g.subjectKey, c);
  require(commandFitsGrant(c, g) && c.id != current.id && c.network == current.network &&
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
  require(state->digest == archived.requestHash, "action_id_conflict");
  if (!state->receipt) {
    f.outcome = outcomeOf("unknown", "unconfirmed_previous_dispatch");
    return f;
  }
  f.outcome = VerifyReceipt(*state->receipt, deviceKey, archived.command, archived.requestHash).outcome;
  return f;
}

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

Command historicalEffectCommand(const Request& r, std::string_view root, std::string_view network,
                                std::string_view subject, std::string_view key) {
  Grant g;
  openSigned(r.grant, root, g);
  require(grantShapeOK(g) && g.network == network && g.subject == subject && g.subjectKey == key && isID(g.target),
          "effect_grant_context");

  Command c;
  openSigned(r.command, key, c);
  require(commandFitsGrant(c, g) && c.network == network, "effect_command_context");
  return c;
}

}  // namespace security
