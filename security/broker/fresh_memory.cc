/*
 * Sets up the ledger and memory of an installation that has not run yet, once its directory,
 * policy and keys agree with one another. The checks go from the path to the files, the policy,
 * the keys and last the leftovers of an earlier run, and a failed one throws before the ledger
 * step. The memory is then initialized inside the ledger helper's callback by an offline server
 * built from the same policy and credentials.
 */
#include "security/broker/fresh_memory.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include "security/audit.h"
#include "security/broker/listen.h"
#include "security/broker/private_file.h"
#include "security/broker/semantic_installation.h"
#include "security/broker/server.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

bool canonicalPrivateDirectory(const std::string& dir) {
  char resolved[PATH_MAX];
  // The resolved path must equal the given one byte for byte, so "/x/node/" fails because it
  // resolves to "/x/node".
  if (::realpath(dir.c_str(), resolved) == nullptr || dir != resolved) return false;
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
}

// Whether anything at all is at the path; a failed examination counts.
bool present(const std::string& path) {
  try {
    return entryExists(path);
  } catch (...) {
    return true;
  }
}

}  // namespace

void InitializeFreshInstallationMemory(const std::string& dir, const std::string& network) {
  if (dir.empty() || dir[0] != '/' || !isID(network)) throw Rejected("fresh_memory_context");
  if (!canonicalPrivateDirectory(dir)) throw Rejected("fresh_memory_directory");

  LocalPolicy policy;
  Credentials credentials;
  readPrivate(dir + "/" + kPolicyFile, policy);
  readPrivate(dir + "/" + kCredentialsFile, credentials);
  policy.Validate();

  auto only = policy.networks.find(network);
  if (policy.networks.size() != 1 || only == policy.networks.end() || policy.revision != 1) {
    throw Rejected("fresh_memory_owner");
  }
  const NetworkPolicy& owned = only->second;
  auto grant = owned.grants.find("local-owner");
  if (owned.grants.size() != 1 || grant == owned.grants.end() || grant->second.subject != policy.device ||
      !grant->second.enabled) {
    throw Rejected("fresh_memory_owner");
  }

  SecretBytes deviceKey = credentials.deviceKey();
  SecretBytes ownerKey;
  // An undecodable owner key is reported as an ownership refusal; a bad device key keeps the
  // decoder's own code.
  try {
    ownerKey = credentials.ownerKey();
  } catch (const Rejected&) {
    throw Rejected("fresh_memory_owner");
  }
  SecretBytes journal(Decode(credentials.journal, 32));
  if (Encode(deviceKey.view().substr(32)) != policy.deviceKey ||
      Encode(ownerKey.view().substr(32)) != owned.ownerKey) {
    throw Rejected("fresh_memory_signer");
  }
  if (present(dir + "/" + kMemoryRoot) || present(dir + "/" + kSocketFile)) {
    throw Rejected("fresh_memory_existing");
  }

  WithFreshLedger(dir + "/" + kLedgerDir, journal.view(), policy, [&] {
    std::unique_ptr<Server> s = Server::Offline(dir, policy, credentials);
    // Declared after the server, so the lock is released before the server that holds the mutex is
    // destroyed.
    std::lock_guard<std::mutex> lock(s->mu);
    s->initializeMemory(network);
  });
}

void SemanticMemoryServices::InitializeFreshInstallationMemory(const std::string& dir, const std::string& network) {
  // Without the qualifier the name would find this member and call itself forever.
  security::InitializeFreshInstallationMemory(dir, network);
}

}  // namespace security
