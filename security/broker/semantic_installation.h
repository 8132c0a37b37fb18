// A network's semantic profile: the local embedding encoder that indexes and
// recalls its memory. It lies sealed as "semantic-installation.enc" in the
// network's memory directory, bound to this device and to the network's
// memory configuration, and is installed or upgraded only offline, under the
// audited action ledger, never while a broker serves the directory.
//
// The upgrade keeps a byte copy of the replaced file beside it, named by the
// SHA-256 of those bytes that the operator expected, and writes the new
// profile only once the copy is durable; a re-run with the same hash
// completes or confirms it.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "security/broker/semantic_maintenance.h"
#include "security/broker/server.h"
#include "security/broker/services.h"
#include "security/memory/embedding_encoder.h"
#include "security/record.h"
#include "security/semantic/process.h"

namespace security {

inline constexpr const char* kSemanticInstallationFile = "semantic-installation.enc";
inline constexpr const char* kSemanticBackupInfix = ".previous-";

struct SemanticMemoryInstallation {
  bool keepWarm = false;
  int64_t version = 0;
  std::string network;
  LocalEmbeddingProcess process;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("keep_warm", &SemanticMemoryInstallation::keepWarm, json::omitEmpty),
                      field("version", &SemanticMemoryInstallation::version),
                      field("network", &SemanticMemoryInstallation::network),
                      field("process", &SemanticMemoryInstallation::process)};
  }
};

// The profile names private paths and hashes: it prints only as a fixed text.
inline std::ostream& operator<<(std::ostream& os, const SemanticMemoryInstallation&) {
  return os << "<private-semantic-installation>";
}

// The sealed file's path in the network's memory directory, with the memory
// configuration read on the way (its refusals pass). Caller holds s.mu or
// owns the server.
std::string semanticInstallationPath(Server& s, const std::string& network, memoryConfig& config);

// "semantic_installation_scope" unless version 1 and the configuration's
// network; a profile that keeps a warm worker must open a warm session
// (closed at once); then the per-call encoder, whose construction checks the
// configuration, hashes the pinned files and checks the runtime.
std::shared_ptr<LocalEmbeddingEncoder> validateSemanticInstallation(const SemanticMemoryInstallation& profile,
                                                                    const memoryConfig& config);

// Opens, checks and validates the stored profile. Refusals:
// "semantic_installation_recovery_required" (a ".new" sibling),
// "semantic_installation_unavailable" (missing or not a private JSON file),
// "semantic_installation_corrupt", the configuration's and validation's.
SemanticMemoryInstallation loadSemanticMemoryInstallation(Server& s, const std::string& network,
                                                          std::shared_ptr<LocalEmbeddingEncoder>& encoder);

// Seals and stores a profile the first time, under s.mu; the identical
// profile already stored is success without a write, another one
// "semantic_installation_changed". Refusals also "broker_closed",
// "semantic_installation_size", "semantic_installation_recovery_required",
// validation's and the full runtime verification's.
void SaveSemanticMemoryInstallation(Server& s, const SemanticMemoryInstallation& profile);

// The bytes of a sealed profile file: a regular file (not followed through
// a link) without group or other permission bits and at most 262144 bytes,
// else "semantic_upgrade_file".
std::string sealedProfileBytes(const std::string& path);

// Replaces the installed profile whose sealed file hashes to `expected`,
// keeping the old bytes in "<file>.previous-<expected>" first. `started` is
// the policy the offline run began with.
void upgradeSemanticInstallation(Server& s, const SemanticMemoryInstallation& profile, const std::string& expected,
                                 const LocalPolicy& started);

// The profile input file of the offline modes: an absolute, canonical
// private file (no link, no group or other bits) holding the profile's
// strict JSON; any failure is "semantic_installation_input". The bytes are
// wiped after decoding.
SemanticMemoryInstallation readSemanticProfileInput(const std::string& path);
// The decoding step of that reader.
SemanticMemoryInstallation decodeSemanticProfileInput(std::string_view raw);

// The offline run: reads the profile file at `path` (absolute, canonical,
// private: else "semantic_installation_input"), the policy and credentials
// of `dir`, and under the audited ledger opens the network's memory, checks
// its minimum heads, the index readiness gate of the whole log (a log that
// cannot be replayed or opened; an unfinished task or a damaged record
// holds only its conversations, which the worker reports) and the live
// policy, then saves (empty `expected`) or upgrades.
void installSemanticMemoryProfile(const std::string& dir, const std::string& path, const std::string& expected,
                                  const Services& services = {});

// The semantic services of a node with semantic memory: profile loads with
// their encoder, runtime verification, warm sessions and the offline
// installation and upgrade. The maintenance worker builds on this class.
class SemanticMemoryServices : public SemanticServices {
 public:
  SemanticInstallation loadSemanticMemoryInstallation(Server& s, const std::string& network) override;
  void VerifyLocalEmbeddingRuntime(const std::shared_ptr<const LocalEmbeddingProcess>& process) override;
  std::shared_ptr<LocalEmbeddingSession> OpenLocalEmbeddingSession(
      const std::shared_ptr<const LocalEmbeddingProcess>& process) override;
  void installSemanticMemoryProfile(const std::string& dir, const std::string& profile,
                                    const std::string& expected) override;
  void InitializeFreshInstallationMemory(const std::string& dir, const std::string& network) override;

  // The maintenance worker (security/broker/semantic_maintenance.h).
  void memoryWriteOccurredLocked(Server& s, const std::string& network, const std::string& op) override;
  Reply memoryIndexStatus(Server& s, const Wire& request) override;
  void startSemanticMaintenance(Server& s, const std::string& network, std::chrono::nanoseconds interval) override;
  // The worker's ticker and clock; tests drive them.
  MaintenanceTiming timing;
};

}  // namespace security
