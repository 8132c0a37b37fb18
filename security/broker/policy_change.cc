/*
 * Replaces the policy in a fixed order: a sealed announcement with the new revision and hash, the
 * policy file, the engine's record, and last the policy in memory. announcedPolicyChange reads the
 * announcement back and treats an unreadable one as none.
 */
#include "security/broker/policy_change.h"

#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/crypto.h"

namespace security {
namespace {

// Ties the sealed record to a device id and key, so it opens only with a policy that has the same
// two values.
std::string changeAAD(const LocalPolicy& p) { return policyChangeAAD(p.device, p.deviceKey); }

}  // namespace

void persistPolicyChange(Server& s, const std::string& baseHash, const LocalPolicy& next) {
  PolicyChangeRecord record;
  record.baseHash = baseHash;
  record.revision = next.revision;
  record.policyHash = policyHash(next);
  s.sealRecord(s.path(kPolicyChangeFile), changeAAD(next), record);
  if (s.policyChangeFault) s.policyChangeFault(PolicyChangeStep::announced);
  privateJSON(s.path(kPolicyFile), next);
  if (s.policyChangeFault) s.policyChangeFault(PolicyChangeStep::policyWritten);
}

void recordLivePolicy(Server& s) {
  if (!s.engine) throw Rejected("engine_closed");
  s.engine->RecordLivePolicy();
}

void commitPolicyChange(Server& s, const std::string& baseHash, const LocalPolicy& next) {
  persistPolicyChange(s, baseHash, next);
  recordLivePolicy(s);
  // Assigned last, so a throw from either step above leaves the old policy in memory.
  s.Policy = next;
}

std::optional<NodePolicyChange> announcedPolicyChange(const std::string& dir, const LocalPolicy& policy,
                                                      std::string_view journal) {
  std::string plain;
  PolicyChangeRecord record;
  try {
    MemoryVault vault;
    readPrivate(dir + "/" + kPolicyChangeFile, vault);
    if (!openVault(stateCipherFor(journal), vault, changeAAD(policy), plain)) return std::nullopt;
    Strict(plain, record);
  } catch (...) {
    Wipe(plain);
    return std::nullopt;
  }
  Wipe(plain);
  if (record.version != 1) return std::nullopt;
  return NodePolicyChange{record.baseHash, record.revision, record.policyHash};
}

}  // namespace security
