/*
 * Turns one command line into one action and an exit status. Main tests the modes in a fixed
 * order, and the first that applies does its work and returns; when none applies, the process
 * serves. The offline memory, audit, join and provision modes first refuse flags that do not
 * belong with them, before touching the installation. Serving goes through serveNode, which hands
 * serve() callbacks that build the app memory service, publish it on the server and later close
 * it. Both callbacks work on the same service pointer, so the order of start and close matters.
 */
#include "securetransport/cmd/orvande/node.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "security/broker/installed_task_services.h"
#include "security/broker/runtime_bootstrap.h"
#include "security/broker/semantic_installation.h"
#include "security/broker/server.h"
#include "security/broker/status.h"
#include "security/cmd/startup/flags.h"
#include "security/cmd/startup/startup.h"
#include "securetransport/cmd/orvande/app_memory_service.h"

namespace security::node {
namespace {

// The fixed answer of "capabilities".
struct Capabilities {
  // None of these fields is omitted when false, so network_execution appears in the output too.
  int64_t memoryRuntimeProtocol = 1;
  bool networkExecution = false;
  bool ownerIPC = true;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("memory_runtime_protocol", &Capabilities::memoryRuntimeProtocol),
                      field("network_execution", &Capabilities::networkExecution),
                      field("owner_ipc", &Capabilities::ownerIPC)};
  }
};

// The answer of the three offline memory modes; exactly one of the three
// flags in the middle is written.
struct OfflineMemoryResult {
  // This flag and servicesRestarted are set by no mode here and have no omitEmpty, so they are
  // written as false each time. After an upgrade the object holds execution_authorized false,
  // semantic_profile_upgraded true and services_restarted false; the other two are left out.
  bool executionAuthorized = false;
  bool memoryInitialized = false;
  bool semanticProfileInstalled = false;
  bool semanticProfileUpgraded = false;
  bool servicesRestarted = false;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("execution_authorized", &OfflineMemoryResult::executionAuthorized),
                      field("memory_initialized", &OfflineMemoryResult::memoryInitialized, omitEmpty),
                      field("semantic_profile_installed", &OfflineMemoryResult::semanticProfileInstalled, omitEmpty),
                      field("semantic_profile_upgraded", &OfflineMemoryResult::semanticProfileUpgraded, omitEmpty),
                      field("services_restarted", &OfflineMemoryResult::servicesRestarted)};
  }
};

// Serving with the node's roles beside the socket: the app memory service
// as the server's memory runtime, then the task receiver, the task runtime
// and semantic maintenance of the role networks given.
int serveNode(const Options& o, Services services, const Hosting& hosting) {
  // Empty until start runs. The callbacks capture this frame by reference, which holds because
  // serve() is called, and returns, inside it.
  std::shared_ptr<AppMemoryService> service;
  ServingRoles roles;
  // Returns nothing on success. The first step that fails ends the start with its own code and
  // cause, and the later steps are not attempted.
  roles.start = [&o, &service, &hosting](Server& server) -> std::optional<StartFailure> {
    // 4, 5. The app memory service as the server's memory runtime.
    service = std::make_shared<AppMemoryService>(serverAppMemoryNative(server), o.allowLoopbackRuntime);
    // Interval and transport are set before the service is published on the server, so nobody can
    // reach it there half configured.
    service->setInterval(std::chrono::seconds(5));
    if (hosting.transport) service->setTransport(hosting.transport);
    {
      // Service and loopback setting are stored under one hold of the server's mutex, so a reader
      // that takes it sees both or neither.
      std::lock_guard<std::mutex> lock(server.mu);
      server.MemoryRuntime = service;
      server.MemoryRuntimeLoopback = o.allowLoopbackRuntime;
    }
    // 6 to 8. The task receiver, the task runtime and semantic maintenance.
    if (!o.nativeTaskNetwork.empty() || !o.nativeProviderNetwork.empty()) {
      // Either role needs the receiver, but only a task network gets the task runtime below. A
      // node given just a provider network therefore stops after this step, apart from
      // maintenance.
      if (std::exception_ptr e = failureOf([&] { service->EnableTaskReceiver(server.engine.get()); })) {
        return StartFailure{"task_receiver_setup_failed", e};
      }
    }
    if (!o.nativeTaskNetwork.empty()) {
      // Captures the service by value, unlike the enclosing callback, so the transport keeps it
      // alive for as long as the transport itself is held.
      TaskTransport transport = [service](const std::string& network) { return service->TaskTransport(network); };
      if (std::exception_ptr e =
              failureOf([&] { server.services().task->InstallTaskRuntime(server, o.nativeTaskNetwork, transport); })) {
        return StartFailure{"task_installation_setup_failed", e};
      }
    }
    if (!o.nativeMemoryNetwork.empty()) {
      if (std::exception_ptr e = failureOf([&] {
            server.services().semantic->startSemanticMaintenance(server, o.nativeMemoryNetwork,
                                                                 std::chrono::seconds(5));
          })) {
        return StartFailure{"memory_maintenance_setup_failed", e};
      }
    }
    return std::nullopt;
  };
  roles.close = [&service] {
    // The pointer is still empty if closing happens without start having created the service.
    if (service) service->Close();
  };
  roles.serving = hosting.serving;
  return serve(o, std::move(services), Program::node, roles);
}

}  // namespace

Services ProgramServices() {
  Services services;
  services.semantic = std::make_shared<SemanticMemoryServices>();
  // The controllers are set through this pointer before it is moved into the result; afterwards it
  // is empty.
  auto task = std::make_shared<InstalledTaskServices>();
  task->controllers = taskRuntimeControllers();
  services.task = std::move(task);
  return services;
}

// The order of the checks below is part of the behaviour, since it decides which mode wins and
// which error a bad combination gets. The umask is set before any mode that may write, so a file
// then created with mode 0666 ends up as 0600.
int Main(const std::vector<std::string>& args, Services services, Hosting hosting) {
  Options o;
  // A status here means that parsing has already settled the outcome, and nothing else runs.
  if (std::optional<int> status = parseCommandLine(args, Program::node, o)) return *status;

  if (o.updateCapabilities) {
    // args includes the program name, so 2 means this flag alone. One more argument makes it 3 and
    // the exit status 2.
    if (args.size() != 2) return 2;
    Map<int64_t> protocols;
    protocols.markPresent();
    for (const auto& [name, n] : UpdateProtocols()) protocols[name] = n;
    return print(protocols);
  }

  ::umask(077);

  // Taken before the mode is known, so services.semantic must be set even for modes that never use
  // it.
  SemanticServices& semantic = *services.semantic;
  if (given(o, "upgrade-memory-profile")) {
    // This list names both other offline memory flags. Each later mode can leave out those tested
    // before it, because their branches have already returned, yet every pair of the three is
    // still refused.
    if (auto cause = conflictingFlag(
            o,
            {"initialize-fresh-memory-network", "install-memory-profile", "capabilities", "audit-profile",
             "join-installation", "provision", "native-memory-network", "native-provider-network",
             "native-task-network", "protected-owner-uid", "socket", "network", "device", "allow-loopback-runtime"},
            true)) {
      return fail("invalid_memory_upgrade_context", *cause);
    }
    if (std::exception_ptr e = failureOf([&] {
          semantic.UpgradeSemanticMemoryProfile(o.directory, o.upgradeMemoryProfile, o.expectedMemoryProfileSHA);
        })) {
      return failBecause("semantic_upgrade_failed", e, o.directory);
    }
    OfflineMemoryResult r;
    r.semanticProfileUpgraded = true;
    return print(r);
  }
  // Reached only without an upgrade, the one mode that uses the expected hash, so giving it here
  // is an error and not silently ignored.
  if (given(o, "expected-memory-profile-sha")) {
    return fail("invalid_memory_upgrade_context", "upgrade_memory_profile_required");
  }

  if (given(o, "initialize-fresh-memory-network")) {
    if (auto cause =
            conflictingFlag(o,
                            {"install-memory-profile", "capabilities", "audit-profile", "join-installation",
                             "provision", "native-memory-network", "native-provider-network", "native-task-network",
                             "protected-owner-uid", "socket", "network", "device", "allow-loopback-runtime"},
                            true)) {
      return fail("invalid_fresh_memory_context", *cause);
    }
    // A thrown error becomes failBecause's status, so the success object is printed only after the
    // work has completed.
    if (std::exception_ptr e = failureOf(
            [&] { semantic.InitializeFreshInstallationMemory(o.directory, o.initializeFreshMemoryNetwork); })) {
      return failBecause("fresh_memory_setup_failed", e, o.directory);
    }
    OfflineMemoryResult r;
    r.memoryInitialized = true;
    return print(r);
  }

  if (given(o, "install-memory-profile")) {
    if (auto cause = conflictingFlag(o,
                                     {"capabilities", "audit-profile", "join-installation", "provision",
                                      "native-memory-network", "native-provider-network", "native-task-network",
                                      "protected-owner-uid", "socket", "network", "device", "allow-loopback-runtime"},
                                     true)) {
      return fail("invalid_memory_installation_context", *cause);
    }
    if (std::exception_ptr e =
            failureOf([&] { semantic.installSemanticMemoryProfile(o.directory, o.installMemoryProfile, ""); })) {
      return failBecause("semantic_installation_failed", e, o.directory);
    }
    OfflineMemoryResult r;
    r.semanticProfileInstalled = true;
    return print(r);
  }

  // Comes after the offline memory modes, which refuse this flag, but before audit, join and
  // provision. Combined with one of those, it prints the capabilities and the other mode does not
  // run.
  if (o.capabilities) return print(Capabilities{});

  if (o.auditProfile) {
    // Join and provision are listed because their own branches come later; without them, audit
    // would win silently over either.
    if (auto cause =
            conflictingFlag(o,
                            {"native-memory-network", "native-provider-network", "native-task-network", "provision",
                             "join-installation", "protected-owner-uid", "socket", "network", "device"},
                            false)) {
      return fail("invalid_audit_context", *cause);
    }
    return auditMode(o);
  }

  if (o.joinInstallation) {
    // The device flag is not refused here, although network and socket are.
    if (auto cause = conflictingFlag(o,
                                     {"native-memory-network", "native-provider-network", "native-task-network",
                                      "provision", "network", "protected-owner-uid", "socket"},
                                     false)) {
      return fail("invalid_installation_role", *cause);
    }
    return joinMode(o);
  }

  if (o.provision) {
    // Only the role networks are refused; socket, network and device pass this check.
    if (auto cause =
            conflictingFlag(o, {"native-memory-network", "native-provider-network", "native-task-network"}, false)) {
      return fail("invalid_installation_role", *cause);
    }
    return provisionMode(o);
  }

  // The services are moved only here, after the last use of the semantic reference. hosting lives
  // in this frame, so the callbacks in serveNode can refer to it until serving returns.
  return serveNode(o, std::move(services), hosting);
}

}  // namespace security::node
