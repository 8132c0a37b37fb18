// The engine's answer to recovery reads: what became of an archived request,
// from the action ledger alone. "security.result.read" records a request the
// ledger never saw as cancelled, so it can never run afterwards;
// "security.result.inspect" only observes.
#include "security/engine.h"
#include "security/recovery.h"

namespace security {

Signed Engine::Recover(const Request& request, std::string_view payload) {
  std::lock_guard lock(mu_);
  requireOpen();
  VerificationMemo memo;
  LocalPolicy p = snapshot();
  syncPolicy(p);
  Verified v = verify(request, p, payload, clock_());
  const Command& c = v.command;

  RecoveryQuery query = recoveryQuery(c, payload);
  Verified archived = archivedRequest(query.original, p, c);
  journal_->policy(p, v.policyHash);

  RecoveryFinding finding = recoveryFinding(journal_->state(stateKey(archived.command)), archived, c.action,
                                            p.deviceKey);
  if (finding.cancel) {
    Signed cancellation = SignWith(cancellationReceipt(archived, p), signer_.get());
    for (const record& r : cancellationRecords(archived, cancellation, p.networks.at(c.network).taskFencing)) {
      journal_->append(r);
    }
  }

  if (c.action == kResultInspect) {
    LocalPolicy fresh = snapshot();
    syncPolicy(fresh);
    Verified again = verify(request, fresh, payload, clock_());
    if (again.policyHash != v.policyHash) throw Rejected("inspection_policy_changed");
    return receipt(v, fresh, finding.outcome);
  }
  return receipt(v, p, finding.outcome);
}

}  // namespace security
