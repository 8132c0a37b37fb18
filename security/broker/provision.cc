// Provisioning of a new private directory and the read-only audit of an
// existing one.
//
// A new directory is built under a temporary sibling name: both files are
// written and flushed there, the directory is flushed, then moved to its
// final name (never over an existing entry) and the parent is flushed. A
// failure or a crash at any step leaves either no directory under the final
// name or the complete one.
//
// The staging sibling is "<dir>.provision-XXXXXX", and its creator holds an
// exclusive flock on it for as long as it provisions. A staging sibling whose
// lock can be taken was therefore left by a provisioning that died; the next
// provisioning of the same name wipes its key file and removes it first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "security/broker/policy_change.h"
#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/encoding.h"
#include "security/unix_time.h"

namespace security {
namespace {

constexpr const char* kAlreadyExists = "security directory already exists; never rekey automatically";
constexpr int64_t kFirstGrantLifetime = 31536000;

constexpr std::string_view kStagingInfix = ".provision-";

void wipeFile(int dirfd, const char* name);

// Removes the staging folder of a provisioning that failed. The key file may
// already hold the fresh keys (whole or in part): it is wiped first, as an
// abandoned staging folder's is.
void removeStaging(const std::string& staging) {
  wipeFile(AT_FDCWD, (staging + "/" + kCredentialsFile).c_str());
  for (const char* name : {kPolicyFile, kCredentialsFile}) (void)::unlink((staging + "/" + name).c_str());
  (void)::rmdir(staging.c_str());
}

// Overwrites a regular file in directory `dirfd` with zeros and flushes it,
// so the keys it held do not stay in its blocks once it is removed.
void wipeFile(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    const std::string zeros(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < zeros.size()) {
      ssize_t n = ::pwrite(fd, zeros.data() + done, zeros.size() - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    (void)::fsync(fd);
  }
  ::close(fd);
}

// Removes the staging siblings of `dir` that no running provisioning holds:
// the key file is wiped, both files and the folder removed. A sibling that
// is not a directory of the running user, or that holds anything else, is
// left alone.
void removeAbandonedStaging(const std::string& dir) {
  const size_t slash = dir.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? dir : dir.substr(slash + 1)) + std::string(kStagingInfix);
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
  }
  ::closedir(d);
  bool removed = false;
  for (const std::string& name : names) {
    const std::string staging = parent + "/" + name;
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      wipeFile(fd, kCredentialsFile);
      for (const char* file : {kPolicyFile, kCredentialsFile}) (void)::unlinkat(fd, file, 0);
      removed = ::rmdir(staging.c_str()) == 0 || removed;
    }
    ::close(fd);
  }
  if (removed) {
    try {
      syncParent(dir);
    } catch (...) {
      // The removal stands; a lost flush only lets the sibling reappear
      // after a crash, and the next provisioning removes it again.
    }
  }
}

// The descriptor of the staging folder, holding its lock until closed.
class StagingLock {
 public:
  explicit StagingLock(const std::string& staging) {
    fd_ = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(err, std::generic_category(), "lock");
    }
  }
  ~StagingLock() { ::close(fd_); }
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;

 private:
  int fd_ = -1;
};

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

  removeAbandonedStaging(dir);
  step(ProvisionStep::createStaging);
  std::string staging = dir + std::string(kStagingInfix) + "XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "create");
  try {
    // Held until the end: a later provisioning then never takes this
    // folder for an abandoned one. (Another provisioning that removed it in
    // the moment before the lock makes this one fail, nothing worse.)
    StagingLock lock(staging);
    step(ProvisionStep::writePolicy);
    writeNewFile(staging + "/" + kPolicyFile, Canonical(policy));
    step(ProvisionStep::writeCredentials);
    std::string secret = CanonicalSecret(credentials);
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

SecretBytes readOfflineIdentity(const std::string& dir, LocalPolicy& policy, Credentials& credentials) {
  readPrivate(dir + "/" + kPolicyFile, policy);
  readPrivate(dir + "/" + kCredentialsFile, credentials);
  SecretBytes deviceKey = credentials.deviceKey();
  if (Encode(deviceKey.view().substr(32)) != policy.deviceKey) throw Rejected("audit_device_signer_mismatch");
  return SecretBytes(Decode(credentials.journal, 32));
}

ProfileAudit AuditProfile(const std::string& dir) {
  LocalPolicy policy;
  Credentials credentials;
  SecretBytes journal = readOfflineIdentity(dir, policy, credentials);
  const std::optional<NodePolicyChange> change = announcedPolicyChange(dir, policy, credentials.journal);
  LedgerAudit ledger = AuditLedger(dir + "/" + kLedgerDir, journal.view(), policy, {}, change ? &*change : nullptr);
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
