// The provider installation of a task provider device: the sealed record
// "provider-installation.enc" in the provider network's memory directory,
// placed by an installer and only read here. It names the local provider
// process to run and the workspace version the provider must report. The
// node's start-up loads it once, checks it against the live policy and the
// network's memory configuration, and builds the local provider and its
// readiness source, which become the text engine's provider and resource
// source. Nothing is ever written here.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "security/broker/memory_config.h"
#include "security/broker/services.h"
#include "security/record.h"
#include "security/runtime/local_probe.h"

namespace security {

class Server;

inline constexpr const char* kProviderInstallationFile = "provider-installation.enc";

struct TaskProviderInstallation {
  int64_t version = 0;
  std::string network;
  LocalResourceProcess process;
  std::string workspaceVersion;
  static constexpr auto fields() {
    using json::field;
    using P = TaskProviderInstallation;
    return std::tuple{field("version", &P::version), field("network", &P::network),
                      field("process", &P::process), field("workspace_version", &P::workspaceVersion)};
  }
};

inline std::ostream& operator<<(std::ostream& os, const TaskProviderInstallation&) {
  return os << "<private-provider-installation>";
}

// The record with what was built from it.
struct LoadedProviderInstallation {
  TaskProviderInstallation record;
  ProviderInstallation built;
};

// The record's path and the network's memory configuration; the errors of
// loading that configuration or resolving the directory pass unchanged.
// Callers hold the server mutex or run before the server is shared.
std::string providerInstallationPath(const Server& s, const std::string& network, memoryConfig& config);

// The additional data of the record's seal for this device and network.
std::string providerInstallationSealAAD(const Server& s, const memoryConfig& config);

// Checks the record against the live policy and the configuration
// ("provider_installation_scope") and builds the local provider (its
// refusals pass unchanged; no child is started).
ProviderInstallation validateProviderInstallation(const Server& s, const TaskProviderInstallation& record,
                                                  const memoryConfig& config);

// Reads, opens and checks the record: "provider_installation_recovery_
// required", "provider_installation_unavailable", "provider_installation_
// corrupt", the validation's refusals, and the unchanged errors of the
// memory configuration, the memory directory, the live policy and the state
// cipher.
LoadedProviderInstallation loadTaskProviderInstallation(const Server& s, const std::string& network);

}  // namespace security
