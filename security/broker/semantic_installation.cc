#include "security/broker/semantic_installation.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "security/audit.h"
#include "security/broker/policy_change.h"
#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"
#include "security/semantic/embedding_maintenance.h"
#include "security/semantic/encoder.h"
#include "security/semantic/runtime_inventory.h"
#include "security/semantic/session.h"

namespace security {
namespace {

constexpr size_t kMaxProfileJSON = 131072;
constexpr size_t kMaxSealedProfile = 262144;

std::string aadFor(const Server& s, const memoryConfig& config) {
  return semanticInstallationAAD(s.Policy.device, config.network, config.ownerKey, config.agent);
}

// "semantic_installation_recovery_required" while an unfinished rewrite of
// the sealed file lies beside it, or its state cannot be read.
void requireNoRecovery(const std::string& path) {
  bool pending = true;
  try {
    pending = entryExists(path + ".new");
  } catch (...) {
  }
  if (pending) throw Rejected("semantic_installation_recovery_required");
}

// The profile's canonical JSON: "semantic_installation_size" when it is too
// long or does not decode back strictly.
std::string profileJSON(const SemanticMemoryInstallation& profile) {
  std::string raw;
  try {
    raw = Canonical(profile);
  } catch (...) {
    throw Rejected("semantic_installation_size");
  }
  if (raw.size() > kMaxProfileJSON) throw Rejected("semantic_installation_size");
  try {
    SemanticMemoryInstallation back;
    Strict(raw, back);
  } catch (...) {
    throw Rejected("semantic_installation_size");
  }
  return raw;
}

// Opens the stored profile without validating it (steps that need no
// encoder): the recovery check, the private read and the seal.
SemanticMemoryInstallation openStoredProfile(Server& s, const std::string& path, const memoryConfig& config) {
  requireNoRecovery(path);
  MemoryVault vault;
  try {
    readPrivate(path, vault);
  } catch (...) {
    throw Rejected("semantic_installation_unavailable");
  }
  AEAD cipher = s.stateCipher();
  std::string plain;
  SemanticMemoryInstallation profile;
  bool ok = openVault(cipher, vault, aadFor(s, config), plain);
  if (ok) {
    try {
      Strict(plain, profile);
    } catch (...) {
      ok = false;
    }
  }
  Wipe(plain);
  if (!ok) throw Rejected("semantic_installation_corrupt");
  return profile;
}

// Seals a profile under a fresh nonce and writes it through the private
// file writer.
void writeProfile(Server& s, const std::string& path, const memoryConfig& config,
                  const SemanticMemoryInstallation& profile) {
  AEAD cipher = s.stateCipher();
  std::string plain = profileJSON(profile);
  MemoryVault vault;
  try {
    vault = sealVault(cipher, plain, aadFor(s, config));
  } catch (...) {
    Wipe(plain);
    throw;
  }
  Wipe(plain);
  privateJSON(path, vault);
}

// Whether the path is absolute and names itself with every link resolved.
bool canonicalPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr && path == resolved;
}

}  // namespace

std::string semanticInstallationPath(Server& s, const std::string& network, memoryConfig& config) {
  config = s.loadMemoryConfig(network);
  return s.memoryDirectory(network) + "/" + kSemanticInstallationFile;
}

std::shared_ptr<LocalEmbeddingEncoder> validateSemanticInstallation(const SemanticMemoryInstallation& profile,
                                                                    const memoryConfig& config) {
  if (profile.version != 1 || profile.network != config.network) throw Rejected("semantic_installation_scope");
  // The per-call encoder's construction checks the configuration, hashes
  // every pinned file and checks the runtime; a warm session needs in
  // addition a packaged runtime that offers the worker protocol, as opening
  // one would check. The pins are hashed once per load.
  std::shared_ptr<LocalEmbeddingEncoder> encoder = NewLocalProcessEmbeddingEncoder(profile.process);
  if (profile.keepWarm) {
    auto manifest = verifyEmbeddingRuntime(CallContext{}, false, profile.process);
    if (!manifest || manifest->workerProtocol != 1) throw Rejected("embedding_worker_protocol");
  }
  return encoder;
}

SemanticMemoryInstallation loadSemanticMemoryInstallation(Server& s, const std::string& network,
                                                          std::shared_ptr<LocalEmbeddingEncoder>& encoder) {
  memoryConfig config;
  std::string path = semanticInstallationPath(s, network, config);
  SemanticMemoryInstallation profile = openStoredProfile(s, path, config);
  encoder = validateSemanticInstallation(profile, config);
  return profile;
}

void SaveSemanticMemoryInstallation(Server& s, const SemanticMemoryInstallation& profile) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) throw Rejected("broker_closed");
  memoryConfig config;
  std::string path = semanticInstallationPath(s, profile.network, config);
  std::string raw = profileJSON(profile);
  validateSemanticInstallation(profile, config);
  VerifyLocalEmbeddingRuntime(profile.process);
  requireNoRecovery(path);
  if (!entryExists(path)) {
    writeProfile(s, path, config, profile);
    return;
  }
  // The stored profile was validated when it was installed; the new one
  // has just been, so equal bytes need no second validation.
  if (Canonical(openStoredProfile(s, path, config)) != raw) throw Rejected("semantic_installation_changed");
}

std::string sealedProfileBytes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      size_t(st.st_size) > kMaxSealedProfile) {
    throw Rejected("semantic_upgrade_file");
  }
  return readWholeFile(path);
}

void upgradeSemanticInstallation(Server& s, const SemanticMemoryInstallation& profile, const std::string& expected,
                                 const LocalPolicy& started) {
  memoryConfig config;
  std::string path = semanticInstallationPath(s, profile.network, config);
  std::shared_ptr<LocalEmbeddingEncoder> encoder;
  SemanticMemoryInstallation installed = loadSemanticMemoryInstallation(s, profile.network, encoder);
  encoder.reset();
  std::string current = sealedProfileBytes(path);
  const std::string backup = path + kSemanticBackupInfix + expected;
  const bool same = Canonical(installed) == Canonical(profile);

  if (Hash(current) != expected) {
    // Completed earlier: the backup holds the named file and the new
    // profile is the installed one.
    std::string kept;
    try {
      kept = sealedProfileBytes(backup);
    } catch (...) {
      throw Rejected("semantic_upgrade_changed");
    }
    if (Hash(kept) == expected && same) return;
    throw Rejected("semantic_upgrade_changed");
  }

  validateSemanticInstallation(profile, config);
  VerifyLocalEmbeddingRuntime(profile.process);
  if (same) return;

  std::string kept;
  bool readable = true;
  try {
    kept = sealedProfileBytes(backup);
  } catch (...) {
    readable = false;
  }
  if (readable) {
    if (kept != current) throw Rejected("semantic_upgrade_backup_changed");
  } else {
    bool exists = true;
    try {
      exists = entryExists(backup);
    } catch (...) {
    }
    if (exists) throw Rejected("semantic_upgrade_backup_changed");
    // Through the private writer, so a kill leaves no backup or the whole
    // one: a torn backup would refuse every later upgrade. A ".new" left by
    // such a kill was never renamed into place and goes first.
    discardUnfinishedWrite(backup);
    writePrivateBytes(backup, current);
  }

  std::string again;
  try {
    again = sealedProfileBytes(path);
  } catch (...) {
    throw Rejected("semantic_upgrade_changed");
  }
  if (again != current) throw Rejected("semantic_upgrade_changed");
  if (Canonical(s.livePolicy()) != Canonical(started)) throw Rejected("semantic_installation_policy_changed");
  writeProfile(s, path, config, profile);
}

SemanticMemoryInstallation decodeSemanticProfileInput(std::string_view raw) {
  SemanticMemoryInstallation profile;
  try {
    Strict(raw, profile);
  } catch (...) {
    throw Rejected("semantic_installation_input");
  }
  return profile;
}

SemanticMemoryInstallation readSemanticProfileInput(const std::string& path) {
  if (!canonicalPath(path)) throw Rejected("semantic_installation_input");
  std::string raw;
  try {
    raw = readPrivateBytes(path);
  } catch (...) {
    throw Rejected("semantic_installation_input");
  }
  struct WipeRaw {
    std::string& raw;
    ~WipeRaw() { Wipe(raw); }
  } wipe{raw};
  return decodeSemanticProfileInput(raw);
}

void installSemanticMemoryProfile(const std::string& dir, const std::string& path, const std::string& expected,
                                  const Services& services) {
  SemanticMemoryInstallation profile = readSemanticProfileInput(path);
  LocalPolicy policy;
  Credentials credentials;
  SecretBytes journal = readOfflineIdentity(dir, policy, credentials);
  const std::optional<NodePolicyChange> change = announcedPolicyChange(dir, policy, credentials.journal);

  const LedgerStep install = [&] {
    std::unique_ptr<Server> s = Server::Offline(dir, policy, credentials, services);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      Server::OpenedMemory opened = s->openMemory(profile.network);
      MemoryHeads minimum(opened.config.minimumHeads.begin(), opened.config.minimumHeads.end());
      opened.store->CheckHeads(minimum);
      // Only what holds every conversation stops the installation: what
      // holds some of them (an unfinished task of any author, a record
      // that spoils a view) holds them in the worker, which indexes the
      // rest and reports them, so a peer's task left unfinished for good
      // does not keep the profile out.
      EmbeddingMaintenanceReady(*opened.store, opened.config.ownerKey);
      if (Canonical(s->livePolicy()) != Canonical(policy)) throw Rejected("semantic_installation_policy_changed");
    }
    if (expected.empty()) {
      SaveSemanticMemoryInstallation(*s, profile);
    } else {
      upgradeSemanticInstallation(*s, profile, expected, policy);
    }
    s->Close();
  };
  WithAuditedLedger(dir + "/" + kLedgerDir, journal.view(), policy, install, {}, change ? &*change : nullptr);
}

SemanticInstallation SemanticMemoryServices::loadSemanticMemoryInstallation(Server& s, const std::string& network) {
  SemanticInstallation out;
  SemanticMemoryInstallation profile = security::loadSemanticMemoryInstallation(s, network, out.encoder);
  out.keepWarm = profile.keepWarm;
  out.modelHash = profile.process.modelHash;
  out.process = std::make_shared<const LocalEmbeddingProcess>(std::move(profile.process));
  return out;
}

void SemanticMemoryServices::VerifyLocalEmbeddingRuntime(const std::shared_ptr<const LocalEmbeddingProcess>& process) {
  if (!process) throw Rejected("semantic_installation_unavailable");
  security::VerifyLocalEmbeddingRuntime(*process);
}

std::shared_ptr<LocalEmbeddingSession> SemanticMemoryServices::OpenLocalEmbeddingSession(
    const std::shared_ptr<const LocalEmbeddingProcess>& process) {
  if (!process) throw Rejected("semantic_installation_unavailable");
  return security::OpenLocalEmbeddingSession(*process);
}

void SemanticMemoryServices::installSemanticMemoryProfile(const std::string& dir, const std::string& profile,
                                                          const std::string& expected) {
  Services services;
  services.semantic = std::make_shared<SemanticMemoryServices>();
  security::installSemanticMemoryProfile(dir, profile, expected, services);
}

}  // namespace security
