// Provisioning of a new private directory and the read-only audit of an
// existing one.
//
// A new directory is built under a temporary sibling name: both files are
// written and flushed there, the directory is flushed, then moved to its
// final name (never over an existing entry) and the parent is flushed. A
// failure or a crash at any step leaves either no directory under the final
// name or the complete one.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/encoding.h"
#include "security/unix_time.h"

namespace security {
namespace {

constexpr const char* kAlreadyExists = "security directory already exists; never rekey automatically";
constexpr int64_t kFirstGrantLifetime = 31536000;

void removeStaging(const std::string& staging) {
  for (const char* name : {kPolicyFile, kCredentialsFile}) (void)::unlink((staging + "/" + name).c_str());
  (void)::rmdir(staging.c_str());
}

}  // namespace

LocalPolicy firstPolicy(const std::string& device, const std::string& deviceKey, const std::string& network,
                        const std::string& ownerKey, int64_t now) {
  LocalGrant g;
  g.enabled = true;
  g.revision = 1;
  g.subject = device;
  g.actions = PermissionActions();
  g.resources = List<std::string>(std::vector<std::string>{std::string(kOwnerResource)});
  g.notBefore = now - 1;
  g.expires = now + kFirstGrantLifetime;

  NetworkPolicy n;
  n.ownerKey = ownerKey;
  n.grants[std::string(kLocalOwnerGrant)] = g;

  LocalPolicy p;
  p.version = 1;
  p.device = device;
  p.deviceKey = deviceKey;
  p.revision = 1;
  p.networks[network] = n;
  return p;
}

void provisionWithFault(const std::string& dir, const std::string& device, const std::string& network,
                        const ProvisionFault& fault) {
  auto step = [&](ProvisionStep s) {
    if (fault) fault(s);
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) throw std::runtime_error(kAlreadyExists);

  SecretBytes owner = GenerateEd25519Key();
  SecretBytes deviceKey = GenerateEd25519Key();
  SecretBytes journal(RandomBytes(32));
  const int64_t now = unixNow();
  LocalPolicy policy = firstPolicy(device, Encode(deviceKey.view().substr(32)), network,
                                   Encode(owner.view().substr(32)), now);
  policy.Validate();
  Credentials credentials{Encode(owner.view()), Encode(deviceKey.view()), Encode(journal.view())};

  step(ProvisionStep::createStaging);
  std::string staging = dir + ".provision-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "create");
  try {
    step(ProvisionStep::writePolicy);
    writeNewFile(staging + "/" + kPolicyFile, Canonical(policy));
    step(ProvisionStep::writeCredentials);
    std::string secret = Canonical(credentials);
    try {
      writeNewFile(staging + "/" + kCredentialsFile, secret);
    } catch (...) {
      Wipe(secret);
      throw;
    }
    Wipe(secret);
    step(ProvisionStep::syncStaging);
    syncDirectory(staging);
    step(ProvisionStep::rename);
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) throw std::runtime_error(kAlreadyExists);
      throw std::system_error(errno, std::generic_category(), "rename");
    }
  } catch (...) {
    removeStaging(staging);
    throw;
  }
  step(ProvisionStep::syncParent);
  syncParent(dir);
}

void Provision(const std::string& dir, const std::string& device, const std::string& network) {
  provisionWithFault(dir, device, network, nullptr);
}

JoiningScope ProvisionJoining(const std::string& dir, const std::string& device) {
  JoiningScope scope = NewJoiningScope(device);
  Provision(dir, scope.device, scope.network);
  return scope;
}

ProfileAudit AuditProfile(const std::string& dir) {
  LocalPolicy policy;
  Credentials credentials;
  readPrivate(dir + "/" + kPolicyFile, policy);
  readPrivate(dir + "/" + kCredentialsFile, credentials);
  SecretBytes deviceKey = credentials.deviceKey();
  if (Encode(deviceKey.view().substr(32)) != policy.deviceKey) throw Rejected("audit_device_signer_mismatch");
  SecretBytes journal(Decode(credentials.journal, 32));
  LedgerAudit ledger = AuditLedger(dir + "/" + kLedgerDir, journal.view(), policy);
  ProfileAudit out;
  out.device = policy.device;
  out.deviceKey = policy.deviceKey;
  out.policyRevision = policy.revision;
  out.ledgerSequence = ledger.sequence;
  out.unresolvedActions = ledger.unresolved;
  out.ready = ledger.ready;
  return out;
}

}  // namespace security
