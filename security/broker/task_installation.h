// The task installation of the device that runs native tasks: the sealed
// record "task-installation.enc" in the task network's memory directory,
// placed by an installer and only read here. It fixes the provider and
// runtime the targets must use, the participating targets with the owner's
// grants, the preferred targets and the key each target is pinned to. It is
// read and checked again on every use, so an expired grant or a changed peer
// key stops new task work at once.
//
// InstallTaskRuntime, once per process at start-up, installs in the server
// the draft builder (prepares and stores a task's runtime bootstrap) and
// the bootstrap factory (builds a task's runtime from its bootstrap).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "security/broker/memory_config.h"
#include "security/broker/runtime_bootstrap.h"
#include "security/broker/services.h"
#include "security/record.h"
#include "security/task/resource_plan.h"

namespace security {

class Server;

inline constexpr const char* kTaskInstallationFile = "task-installation.enc";
// A requirement grant must outlive the check by more than this.
inline constexpr int64_t kTaskInstallationGrantMargin = 60;

struct TaskRuntimeInstallation {
  int64_t version = 0;
  std::string network;
  std::string provider;
  std::string runtimeHash;
  List<TaskResourceRequirement> requirements;
  List<std::string> preferredTargets;
  Map<std::string> peerPins;
  static constexpr auto fields() {
    using json::field;
    using I = TaskRuntimeInstallation;
    return std::tuple{field("version", &I::version),
                      field("network", &I::network),
                      field("provider", &I::provider),
                      field("runtime_hash", &I::runtimeHash),
                      field("requirements", &I::requirements),
                      field("preferred_targets", &I::preferredTargets),
                      field("peer_pins", &I::peerPins)};
  }
};

inline std::ostream& operator<<(std::ostream& os, const TaskRuntimeInstallation&) {
  return os << "<private-task-installation>";
}

// The actions every requirement grant must hold besides the requirement's.
inline constexpr const char* kTaskInstallationSecurityActions[] = {
    "security.task.prepare", "security.task.resources", "security.writer.acquire", "security.result.read"};

// The record's path and the network's memory configuration (their errors
// pass unchanged). Callers hold the server mutex.
std::string taskInstallationPath(const Server& s, const std::string& network, memoryConfig& config);

// The additional data of the record's seal for this device and network.
std::string taskInstallationSealAAD(const Server& s, const memoryConfig& config);

// Checks the record against the configuration, the live policy, the
// enrolled peer keys and the owner's grants; now is the server clock.
void validateTaskInstallation(Server& s, const TaskRuntimeInstallation& record, const memoryConfig& config);

// Reads, opens and checks the record (caller holds the server mutex).
TaskRuntimeInstallation loadTaskInstallation(Server& s, const std::string& network);

// The "initial-" attempt id of a task's first bootstrap.
std::string initialAttemptID(const std::string& network, const std::string& conversation, const std::string& task,
                             const std::string& provider, const std::string& runtimeHash);

// Installs the task runtime of `network`, once per process, under the
// server mutex: "task_installation_setup_denied" for a closed server, an
// absent transport, kept runtime handles or an earlier installation; then
// the record's load. `controllers` builds each task's runtime controller.
void InstallTaskRuntime(Server& s, const std::string& network, TaskTransport transport,
                        TaskRuntimeControllerFactory controllers);

}  // namespace security
