/*
 * Moves an unused installation from its own policy at revision 1 to an account policy at revision
 * 2, and names new installations. UnusedInstallationPolicy only checks the starting state.
 * CommitUnusedAccountPolicy proves that the new policy is the old one plus an account network,
 * lets the caller write it, and then records it in the journal. Because the write comes before the
 * record, a commit stopped between them can be finished by the same call.
 */
#include "security/account_policy.h"

#include "security/crypto.h"
#include "security/engine.h"

namespace security {
namespace {

constexpr std::string_view kAccountPrefix = "network-";
constexpr std::string_view kInstallationPrefix = "installation-";

// substr stops at the end of a short name, so a name shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool accountNetwork(std::string_view name) {
  if (!startsWith(name, kAccountPrefix)) return false;
  std::string_view digits = name.substr(kAccountPrefix.size());
  // 2^53-1 is 9007199254740991, which has 16 digits, so the sum below stays under 10^16 and cannot
  // overflow. Refusing a leading zero also refuses 0 itself.
  if (digits.empty() || digits.size() > 16 || digits[0] == '0') return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= kMaxSafeInteger;
}

bool installationNetwork(std::string_view name) { return startsWith(name, kInstallationPrefix); }

JoiningScope NewJoiningScope(const std::string& device) {
  if (!device.empty() && !isID(device)) throw Rejected("invalid_installation_device");
  std::string random = RandomBytes(32);
  JoiningScope scope;
  // The halves do not overlap: bytes 0 to 15 name the device, bytes 16 to 31 the network.
  scope.device = device.empty() ? "install-" + Hex(random.substr(0, 16)) : device;
  scope.network = std::string(kInstallationPrefix) + Hex(random.substr(16));
  return scope;
}

void Engine::UnusedInstallationPolicy(const std::string& policyHash) {
  std::unique_lock lock(mu_, std::try_to_lock);
  require(lock.owns_lock(), "account_owner_busy");
  require(!closed_ && journal_ && !journal_->poisoned(), "account_owner_engine");
  const Journal& j = *journal_;
  // Sequence 2 is the identity record and the first policy record, with nothing after them.
  require(j.sequence() == 2 && j.revision() == 1 && j.policyHash() == policyHash && j.states().empty() &&
              !j.anyWriterTransition(),
          "account_owner_installation_used");
  require(Hash(Canonical(snapshot())) == policyHash, "account_owner_policy_changed");
}

void Engine::CommitUnusedAccountPolicy(const std::string& beforeHash, const LocalPolicy& next,
                                       const std::function<void()>& persist) {
  std::unique_lock lock(mu_, std::try_to_lock);
  require(lock.owns_lock(), "account_owner_busy");
  require(!closed_ && journal_ && !journal_->poisoned() && persist && isHashID(beforeHash), "account_owner_engine");

  // The working copy is what the encoding of `next` decodes to.
  std::string raw = Canonical(next);
  LocalPolicy work;
  bool valid = next.revision == 2 && next.networks.size() == 2;
  if (valid) {
    try {
      next.Validate();
      Strict(raw, work);
    } catch (const Rejected&) {
      valid = false;
    }
  }
  require(valid, "account_owner_policy");

  std::string account, installation;
  for (const auto& [id, n] : work.networks) {
    if (accountNetwork(id)) {
      account = id;
    } else if (installationNetwork(id)) {
      installation = id;
    }
  }
  // With exactly two networks, this leaves one of each kind.
  require(!account.empty() && !installation.empty(), "account_owner_scope");
  require(Canonical(work.networks.at(account)) == Canonical(work.networks.at(installation)),
          "account_owner_grant_change");

  // Undoing the switch on the copy must give the old hash, so no other field can have changed
  // unnoticed.
  LocalPolicy before = work;
  before.networks.erase(account);
  before.revision = 1;
  require(Hash(Canonical(before)) == beforeHash, "account_owner_policy_binding");

  const Journal& j = *journal_;
  require((j.sequence() == 2 || j.sequence() == 3) && j.states().empty() && !j.anyWriterTransition() &&
              !j.anyTaskRecord(),
          "account_owner_installation_used");
  require(j.device() == next.device && j.keyID() == next.deviceKey, "account_owner_identity");
  const std::string nextHash = Hash(raw);
  // Either the switch is still to be recorded (sequence 2, old hash) or it already is (sequence 3,
  // new hash).
  require((j.sequence() == 2 && j.revision() == 1 && j.policyHash() == beforeHash) ||
              (j.sequence() == 3 && j.revision() == 2 && j.policyHash() == nextHash),
          "account_owner_journal_binding");

  std::string live = Hash(Canonical(snapshot()));
  // If the live policy is already the new one, an earlier try wrote it and persist is skipped.
  // Otherwise persist runs with mu_ held, and the policy is read again to see what was really
  // written.
  if (live == beforeHash) {
    require(j.sequence() == 2, "account_owner_policy_rollback");
    persist();
    live = Hash(Canonical(snapshot()));
  }
  require(live == nextHash, "account_owner_policy_changed");
  journal_->policy(work, nextHash);
}

}  // namespace security
