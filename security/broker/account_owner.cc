/*
 * Serves the owner operations: accountOwnerWithFault checks the wire fields, loads the sealed
 * record once and passes it to the requested operation. A load failure is kept at first, because a
 * missing file means "unbound" to status and a first binding to prepare, while abort, commit and
 * activate rethrow it. Commit takes the record from prepared through committing to completed
 * around the engine's change of policy, and activate accepts a completed record only. They share
 * s.Policy, whose device and key are part of the additional data that opens the record; commit
 * replaces it once the engine call has returned.
 */
#include "security/broker/account_owner.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "security/broker/invite.h"
#include "security/broker/join.h"
#include "security/broker/policy_change.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/session_proof.h"

namespace security {
namespace {

constexpr std::string_view kRequestPrefix = "owner-";
// Hash gives 64 hex digits, of which prepare keeps the first 48: 192 bits, as many as the 24
// random bytes hold.
constexpr size_t kRequestSeedBytes = 24;
constexpr size_t kRequestHexDigits = 48;
// The directories whose presence shows the installation has been used: its
// memory, a join in progress or done, invitations it issued.
constexpr const char* kUsedMarkers[] = {kMemoryRoot, kJoinDirectory, kInvitationsDir};

// Whether the failure is the system's "does not exist".
bool missing(const std::exception_ptr& e) {
  // An exception_ptr shows its type only when rethrown. A failure that is not a std::exception
  // counts as not missing.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return isMissing(x);
  } catch (...) {
  }
  return false;
}

// A record with a phase outside this list is refused as corrupt, so a new phase must be added here
// before a record carrying it can be loaded.
bool knownOwnerPhase(std::string_view phase) {
  return phase == kOwnerPrepared || phase == kOwnerCommitting || phase == kOwnerCompleted || phase == kOwnerAborted;
}

// Checks the fields that are set in every phase. The network and next are left to commit and
// validateAccountOwner, since a prepared record has neither.
bool validRecord(const accountOwnerRecord& r, const std::string& origin) {
  return r.version == 1 && r.origin == origin && isID(r.request) && isLowerHex(r.nameHash, 64) &&
         isLowerHex(r.beforeHash, 64) && knownOwnerPhase(r.phase);
}

std::string recordFile(const Server& s) { return s.path(kAccountOwnerFile); }

Reply unboundView(const Server& s, bool eligible, const std::string& audience) {
  Reply r;
  r["device"] = reply::text(s.Policy.device);
  r["phase"] = reply::text("unbound");
  r["audience"] = reply::text(audience);
  r["eligible"] = reply::boolean(eligible);
  r["execution_authorized"] = reply::boolean(false);
  return r;
}

// The audience comes from the record, not from the origin file. The network is empty until a
// commit has set it.
Reply recordView(const Server& s, const accountOwnerRecord& record) {
  Reply r;
  r["device"] = reply::text(s.Policy.device);
  r["audience"] = reply::text(record.origin);
  r["phase"] = reply::text(record.phase);
  r["request_id"] = reply::text(record.request);
  r["name_hash"] = reply::text(record.nameHash);
  r["network"] = reply::text(record.network);
  r["execution_authorized"] = reply::boolean(false);
  return r;
}

Engine& engineOf(Server& s) {
  if (!s.engine) throw Rejected("account_owner_engine");
  return *s.engine;
}

// The fresh policy with its one network also stored under the account
// network's name, at revision 2.
LocalPolicy accountPolicy(const LocalPolicy& fresh, const std::string& network) {
  LocalPolicy next = fresh;
  // freshOwnerPolicy has shown that there is exactly one network, so begin() can be read. The
  // entry is copied and the installation's own name stays beside it, which turns one network into
  // two.
  next.networks[network] = fresh.networks.begin()->second;
  next.revision = 2;
  return next;
}

// Repeats the checks and the opening on each call, so a client may activate again after a restart
// and gets the same agent.
Reply activate(Server& s, const accountOwnerRecord& record, const std::string& network) {
  if (record.phase != kOwnerCompleted || !accountNetwork(network)) throw Rejected("account_memory_owner_required");
  validateAccountOwner(s, record, network);
  s.initializeMemory(network);
  Server::OpenedMemory opened = s.openMemory(network);
  const memoryConfig& config = opened.config;
  auto pin = config.pins.find(s.Policy.device);
  // validateAccountOwner has shown that next holds the network.
  const std::string& ownerKey = record.next->networks.at(network).ownerKey;
  // The opened memory must be writable, pin this device with its current key and name the owner
  // key the commit stored. The end() test has to come before pin->second is read.
  if (config.readOnly || pin == config.pins.end() || pin->second != s.Policy.deviceKey ||
      config.ownerKey != ownerKey) {
    throw Rejected("account_memory_owner_changed");
  }
  // The heads are dropped; the reply says memory_ready only once this read of the store has
  // returned.
  opened.store->Heads();
  Reply r = recordView(s, record);
  r["memory_ready"] = reply::boolean(true);
  r["agent"] = reply::text(config.agent);
  return r;
}

// Picks up from the phase it finds: completed is answered from the record, prepared computes the
// next policy, and committing reuses the stored one. The last cannot compute it again, because the
// live policy may already be at revision 2, which freshOwnerPolicy refuses.
Reply commit(Server& s, accountOwnerRecord record, const std::string& network, const AccountOwnerFault& fault) {
  if (!accountNetwork(network)) throw Rejected("account_owner_operation");
  if (record.phase == kOwnerCompleted) {
    validateAccountOwner(s, record, network);
    return recordView(s, record);
  }
  if (record.phase == kOwnerPrepared) {
    LocalPolicy fresh = freshOwnerPolicy(s);
    // The policy must still be the one that was hashed at prepare; any change since then ends the
    // commit before something is written.
    if (Hash(Canonical(fresh)) != record.beforeHash) throw Rejected("account_owner_policy_changed");
    record.network = network;
    record.next = accountPolicy(fresh, network);
  } else if (!(record.phase == kOwnerCommitting && record.network == network && record.next)) {
    // An aborted record ends here too, as does a commit begun for network-1 and repeated with
    // network-2.
    throw Rejected("account_owner_network_changed");
  }

  // Called by the engine at most once, inside its lock, while its ledger
  // still holds the installation policy: the record is saved before the
  // policy is written, so a repeated commit finds what to resume.
  auto persist = [&] {
    record.phase = std::string(kOwnerCommitting);
    saveOwnerRecord(s, record);
    if (fault) fault(AccountOwnerStep::committingSaved);
    persistPolicyChange(s, record.beforeHash, *record.next);
    if (fault) fault(AccountOwnerStep::policyWritten);
  };
  engineOf(s).CommitUnusedAccountPolicy(record.beforeHash, *record.next, persist);
  // The policy in memory follows only after the engine has accepted the change; if the call
  // throws, s.Policy keeps its old value.
  s.Policy = *record.next;
  record.phase = std::string(kOwnerCompleted);
  saveOwnerRecord(s, record);
  return recordView(s, record);
}

// Repeating it with the same name hash returns the existing record in whatever phase it is and
// writes nothing. An aborted record is replaced under a new request id, so the old id stops
// matching.
Reply prepare(Server& s, const std::optional<accountOwnerRecord>& existing, const std::string& nameHash) {
  if (existing && existing->phase != kOwnerAborted) {
    if (existing->nameHash != nameHash) throw Rejected("account_owner_already_prepared");
    return recordView(s, *existing);
  }
  LocalPolicy fresh = freshOwnerPolicy(s);
  accountOwnerRecord record;
  record.version = 1;
  record.origin = ownerOrigin(s);
  record.request = std::string(kRequestPrefix) + Hash(RandomBytes(kRequestSeedBytes)).substr(0, kRequestHexDigits);
  record.nameHash = nameHash;
  record.beforeHash = Hash(Canonical(fresh));
  record.phase = std::string(kOwnerPrepared);
  saveOwnerRecord(s, record);
  return recordView(s, record);
}

}  // namespace

bool ownerAudienceOK(std::string_view audience) {
  // The scheme is compared without regard to case; the rest of the rules
  // are those of every pinned audience.
  constexpr std::string_view separator = "://";
  size_t end = audience.find(separator);
  if (end == std::string_view::npos) return false;
  std::string scheme(audience.substr(0, end));
  // The parameter is unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return false;
  return audienceOK("https" + std::string(audience.substr(end)));
}

std::string ownerOrigin(const Server& s) {
  SessionOrigin origin;
  try {
    readPrivate(s.path(kSessionOriginFile), origin);
  } catch (const std::exception&) {
    // Without this translation, a lost origin file would reach accountOwnerWithFault as a
    // not-exist error and pass for a missing record.
    throw Rejected("account_owner_origin");
  }
  if (!ownerAudienceOK(origin.audience)) throw Rejected("account_owner_origin");
  return origin.audience;
}

accountOwnerRecord loadOwnerRecord(const Server& s) {
  const std::string file = recordFile(s);
  if (entryExists(file + ".new")) throw Rejected("account_owner_recovery_required");
  MemoryVault vault;
  // Read before the origin, so that a missing record is reported as such even when the origin is
  // unusable.
  readPrivate(file, vault);
  const std::string origin = ownerOrigin(s);
  AEAD cipher = s.stateCipher();
  accountOwnerRecord record;
  std::string plain;
  bool ok = openVault(cipher, vault, ownerAAD(s.Policy.device, s.Policy.deviceKey, origin), plain);
  if (ok) {
    try {
      Strict(plain, record);
      ok = validRecord(record, origin);
    } catch (const Rejected&) {
      // The refusal is noted instead of leaving the function here, so that the decrypted text is
      // wiped first.
      ok = false;
    }
  }
  Wipe(plain);
  if (!ok) throw Rejected("account_owner_record_corrupt");
  return record;
}

void saveOwnerRecord(const Server& s, const accountOwnerRecord& record) {
  s.sealRecord(recordFile(s), ownerAAD(s.Policy.device, s.Policy.deviceKey, record.origin), record);
}

LocalPolicy freshOwnerPolicy(Server& s) {
  LocalPolicy live = s.livePolicy();
  // The size is checked before begin() is dereferenced below.
  if (live.revision != 1 || live.networks.size() != 1 || live.device != s.Policy.device ||
      live.deviceKey != s.Policy.deviceKey) {
    throw Rejected("account_owner_not_fresh");
  }
  const std::string ownerKey = s.credentials.ownerPublicKey();
  const auto& [name, network] = *live.networks.begin();
  auto grant = network.grants.find(std::string(kLocalOwnerGrant));
  // One grant in all, and the lookup finds it: the local owner grant is the only one, and it must
  // be enabled for this device.
  if (!installationNetwork(name) || network.ownerKey != ownerKey ||
      network.grants.size() != 1 || grant == network.grants.end() || !grant->second.enabled ||
      grant->second.subject != live.device) {
    throw Rejected("account_owner_not_fresh");
  }
  // Existence is enough; an empty directory also counts as use.
  for (const char* marker : kUsedMarkers) {
    if (entryExists(s.path(marker))) throw Rejected("account_owner_installation_used");
  }
  engineOf(s).UnusedInstallationPolicy(Hash(Canonical(live)));
  return live;
}

// Compares identity and owner key, not the whole policy, so a live policy that has changed
// elsewhere since the commit still matches.
void validateAccountOwner(const Server& s, const accountOwnerRecord& record, const std::string& network) {
  LocalPolicy live = s.livePolicy();
  bool ok = record.network == network && record.next && record.next->device == live.device &&
            record.next->deviceKey == live.deviceKey && live.device == s.Policy.device &&
            live.deviceKey == s.Policy.deviceKey;
  if (ok) {
    auto held = live.networks.find(network);
    auto committed = record.next->networks.find(network);
    ok = held != live.networks.end() && committed != record.next->networks.end() &&
         !committed->second.ownerKey.empty() && committed->second.ownerKey == held->second.ownerKey;
  }
  if (!ok) throw Rejected("account_owner_network_changed");
}

Reply accountOwner(Server& s, const Wire& request) { return accountOwnerWithFault(s, request, nullptr); }

Reply accountOwnerWithFault(Server& s, const Wire& request, const AccountOwnerFault& fault) {
  // The fields that owner operations use are cleared in a copy; anything still set is refused.
  Wire others = request;
  others.op.clear();
  others.key.clear();
  others.value.clear();
  others.network.clear();
  if (!emptyOwnerWire(others)) throw Rejected("account_owner_fields");

  std::optional<accountOwnerRecord> record;
  std::exception_ptr loadFailure;
  try {
    record = loadOwnerRecord(s);
  } catch (...) {
    loadFailure = std::current_exception();
  }
  const bool absent = loadFailure && missing(loadFailure);
  const std::string& op = request.op;

  if (op == "account.owner.status") {
    if (!request.key.empty() || !request.value.empty() || !request.network.empty()) {
      throw Rejected("account_owner_fields");
    }
    if (absent) {
      // Every refusal, the engine's included, just means not eligible. The origin is read outside
      // the try, so a bad origin is still an error.
      bool eligible = true;
      try {
        freshOwnerPolicy(s);
      } catch (...) {
        eligible = false;
      }
      return unboundView(s, eligible, ownerOrigin(s));
    }
    if (loadFailure) std::rethrow_exception(loadFailure);
    return recordView(s, *record);
  }

  // Status has returned by now; all other operations must carry the name hash, and an unknown one
  // is asked for it too.
  if (!isLowerHex(request.value, 64)) throw Rejected("account_owner_name_binding");

  if (op == "account.owner.prepare") {
    if (!request.key.empty() || !request.network.empty()) throw Rejected("account_owner_fields");
    // Only a missing record lets prepare go on; one that is corrupt or has a leftover beside it is
    // not overwritten.
    if (loadFailure && !absent) std::rethrow_exception(loadFailure);
    return prepare(s, record, request.value);
  }

  if (op != "account.owner.abort" && op != "account.owner.commit" && op != "account.owner.activate") {
    throw Rejected("account_owner_operation");
  }
  if (loadFailure) std::rethrow_exception(loadFailure);
  if (request.key != record->request || request.value != record->nameHash) {
    throw Rejected("account_owner_request_binding");
  }

  if (op == "account.owner.abort") {
    // Once the phase is committing the new policy may already be on disk, so only a prepared
    // binding can be aborted.
    if (!request.network.empty() || record->phase != kOwnerPrepared) throw Rejected("account_owner_abort_denied");
    record->phase = std::string(kOwnerAborted);
    saveOwnerRecord(s, *record);
    return recordView(s, *record);
  }
  if (op == "account.owner.activate") return activate(s, *record, request.network);
  return commit(s, *record, request.network, fault);
}

}  // namespace security
