#include "security/audit.h"

#include <sys/stat.h>

#include <memory>

#include "security/files.h"

namespace security {
namespace {

// Whether a regular file stands at `path` itself (a link to one does not
// count).
bool regularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void auditLedgerBound(const std::string& dir, std::string_view key, const LocalPolicy& policy,
                      const LedgerStep& apply, LedgerAudit& out, const JournalOptions& options,
                      const NodePolicyChange* change) {
  out = LedgerAudit{};
  policy.Validate();
  // Opening would create a missing ledger; an audit only ever looks at one
  // that exists.
  require(regularFile(dir + "/" + kJournalLock) && regularFile(dir + "/" + kJournalLog),
          "audit_existing_ledger_required");

  // The ledger stays open, and its lock held, until `ledger` goes out of
  // scope on whichever way this function ends.
  std::unique_ptr<Journal> ledger = openJournal(dir, key, options);
  const std::string hash = policyHash(policy);
  require(ledger->device() == policy.device && ledger->keyID() == policy.deviceKey, "audit_policy_disagreement");
  if (ledger->revision() != policy.revision || ledger->policyHash() != hash) {
    const bool unrecorded = change != nullptr && ledger->policyHash() == change->baseHash &&
                            ledger->revision() < policy.revision && change->revision == policy.revision &&
                            change->policyHash == hash;
    fail(unrecorded ? "audit_policy_unrecorded" : "audit_policy_disagreement");
  }

  int64_t open = 0;
  for (const auto& [id, state] : ledger->states()) {
    if (!state.receipt) ++open;
  }
  out = LedgerAudit{ledger->sequence(), open, open == 0};
  if (!apply) return;
  require(open == 0, "audit_unresolved_actions");
  apply();
}

LedgerAudit AuditLedger(const std::string& dir, std::string_view key, const LocalPolicy& policy,
                        const JournalOptions& options, const NodePolicyChange* change) {
  LedgerAudit out;
  auditLedgerBound(dir, key, policy, nullptr, out, options, change);
  return out;
}

void WithAuditedLedger(const std::string& dir, std::string_view key, const LocalPolicy& policy,
                       const LedgerStep& apply, const JournalOptions& options, const NodePolicyChange* change) {
  require(static_cast<bool>(apply), "audit_callback_required");
  LedgerAudit ignored;
  auditLedgerBound(dir, key, policy, apply, ignored, options, change);
}

void WithFreshLedger(const std::string& dir, std::string_view key, const LocalPolicy& policy,
                     const LedgerStep& apply, const JournalOptions& options) {
  require(apply && key.size() == 32, "fresh_ledger_context");
  policy.Validate();
  // Creating the directory itself, and only its last element, is what makes
  // the ledger new: an existing directory, or a missing parent, is refused.
  // The new directory is flushed into its parent before anything is written
  // in it.
  require(makePrivateDirectory(dir), "fresh_ledger_existing");

  std::unique_ptr<Journal> ledger = openJournal(dir, key, options);
  require(ledger->sequence() == 0, "fresh_ledger_existing");
  // On an empty ledger this writes the identity record and then the policy
  // record.
  ledger->policy(policy, policyHash(policy));
  apply();
}

}  // namespace security
