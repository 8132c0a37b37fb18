/*
 * Loads a network's sealed provider installation and turns it into a runnable provider with its
 * resource source. The memory configuration read while finding the path is reused for the seal's
 * additional data and for the scope check, so all three steps agree on owner and agent.
 */
#include "security/broker/provider_installation.h"

#include <memory>

#include "security/broker/sealed_record.h"
#include "security/broker/server.h"
#include "security/rejected.h"
#include "security/runtime/local_provider.h"

namespace security {
namespace {

constexpr SealedRecordCodes kProviderCodes{"provider_installation_recovery_required", "provider_installation_unavailable",
                                   "provider_installation_corrupt"};

}  // namespace

// Fills config as well as returning the path; callers need that same configuration for the seal
// and the validation.
std::string providerInstallationPath(const Server& s, const std::string& network, memoryConfig& config) {
  config = s.loadMemoryConfig(network);
  return s.memoryDirectory(network) + "/" + kProviderInstallationFile;
}

// Binding device, network, owner key and agent keeps a record sealed for one of them from opening
// under another.
std::string providerInstallationSealAAD(const Server& s, const memoryConfig& config) {
  return providerInstallationAAD(s.Policy.device, config.network, config.ownerKey, config.agent);
}

ProviderInstallation validateProviderInstallation(const Server& s, const TaskProviderInstallation& record,
                                                  const memoryConfig& config) {
  // One policy snapshot serves the whole check.
  const LocalPolicy live = s.livePolicy();
  auto scope = [&] {
    if (record.version != 1 || record.network != config.network) return false;
    auto it = live.networks.find(record.network);
    if (it == live.networks.end()) return false;
    const NetworkPolicy& n = it->second;
    if (n.ownerKey != config.ownerKey || !n.managedWriter || !n.taskFencing) return false;
    // The policy must pin this provider by name with the same runtime hash; a hash that differs on
    // either side is refused.
    auto pinned = n.taskProviders.find(record.process.provider);
    return pinned != n.taskProviders.end() && pinned->second == record.process.runtimeHash;
  };
  if (!scope()) throw Rejected("provider_installation_scope");
  // Built only after the scope holds, so an unpinned process never gets this far.
  LocalProcessTaskRuntime runtime = NewLocalProcessTaskRuntime(record.process, record.workspaceVersion);
  ProviderInstallation out;
  out.provider = std::make_shared<TaskTextProvider>(std::move(runtime.provider));
  out.resources = std::move(runtime.resources);
  return out;
}

LoadedProviderInstallation loadTaskProviderInstallation(const Server& s, const std::string& network) {
  memoryConfig config;
  // Must run first: it fills config, which both calls below use.
  const std::string path = providerInstallationPath(s, network, config);
  LoadedProviderInstallation out;
  out.record = openSealedRecord<TaskProviderInstallation>(s, path, providerInstallationSealAAD(s, config), kProviderCodes);
  out.built = validateProviderInstallation(s, out.record, config);
  return out;
}

}  // namespace security
