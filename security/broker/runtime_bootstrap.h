// The runtime bootstrap of one native task: the fixed material its runtime
// is built from. It holds the task's draft resource plan, the order of the
// preferred targets, the key each target was enrolled with and one key for
// each target's lease outbox and effect outbox. It lies sealed in
// "runtime-<Hash(task)>.enc" of the task network's memory directory, is
// written once (a later save of the same draft and preferences writes
// nothing) and is checked against the live policy and the enrolled keys on
// every load. newBootstrappedRuntime opens the outboxes
// ("task-runtime-outboxes/<Hash(task|target|kind)>") and builds the task's
// runtime controller around them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "security/peer/outbox.h"
#include "security/broker/memory_config.h"
#include "security/broker/services.h"
#include "security/call_context.h"
#include "security/crypto.h"
#include "security/record.h"
#include "security/task/lease_acquisition.h"
#include "security/task/resource_plan.h"
#include "security/task/task_runtime_controller.h"

namespace security {

class Server;
class MemoryStore;

inline constexpr const char* kTaskRuntimeOutboxesDir = "task-runtime-outboxes";
inline constexpr size_t kMaxRuntimeBootstrapJSON = 131072;
// How long a recovery command of a task runtime outbox is valid.
inline constexpr int64_t kRuntimeRecoveryValidity = 30;

// The keys of one target's two outboxes: padded standard base64 of 32
// random bytes each. Wiped with the record.
struct RuntimeOutboxKeys {
  std::string lease;
  std::string effect;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("lease", &RuntimeOutboxKeys::lease), field("effect", &RuntimeOutboxKeys::effect)};
  }
  RuntimeOutboxKeys() = default;
  RuntimeOutboxKeys(const RuntimeOutboxKeys&) = default;
  RuntimeOutboxKeys& operator=(const RuntimeOutboxKeys&) = default;
  ~RuntimeOutboxKeys() {
    Wipe(lease);
    Wipe(effect);
  }
};

struct RuntimeBootstrap {
  int64_t version = 0;
  std::string device;
  std::string network;
  std::string owner;
  std::string agent;
  ResourcePlan draft;
  List<std::string> preferredTargets;
  Map<std::string> peerPins;
  Map<RuntimeOutboxKeys> outboxes;
  static constexpr auto fields() {
    using json::field;
    using B = RuntimeBootstrap;
    return std::tuple{field("version", &B::version),
                      field("device", &B::device),
                      field("network", &B::network),
                      field("owner", &B::owner),
                      field("agent", &B::agent),
                      field("draft", &B::draft),
                      field("preferred_targets", &B::preferredTargets),
                      field("peer_pins", &B::peerPins),
                      field("outboxes", &B::outboxes)};
  }
};

inline std::ostream& operator<<(std::ostream& os, const RuntimeBootstrap&) { return os << "<private-runtime-bootstrap>"; }

// ---- The task runtime controller as the bootstrap builds it ----

// The broker's handle on one task's runtime: the service the server keeps
// under network ":" task. Stop is optional: callers ask offersStop first.
class TaskRuntimeHandle : public TaskRuntimeService {
 public:
  virtual TaskRuntimeBinding Binding() const = 0;
  virtual TaskRuntimeStatus Start(const std::string& effect) = 0;
  virtual TaskRuntimeStatus Status(const std::string& effect) = 0;
  virtual bool offersStop() const { return false; }
  // Whether nothing runs under the handle (no effect, no stop delivery) and
  // it owes no stop (one not yet delivered, or one whose delivery failed),
  // so that closing it waits for nothing and loses nothing.
  virtual bool Idle() const { return true; }
  // When the task can never run an effect because a target refused its
  // writer lease for good or its committed lease lapsed unused, makes sure
  // the memory log says so and answers true (see
  // TaskRuntimeController::SettleEndedUnrun); asked only of an idle handle.
  // The outbox's and the append's codes pass.
  virtual bool SettleEndedUnrun() const { return false; }
  // Refuses "task_runtime_stop_unavailable" unless overridden.
  virtual TaskRuntimeStatus Stop(const std::string& effect);
};

// Builds the runtime controller of one task from its configuration; the
// node's task runtime plugs in here.
using TaskRuntimeControllerFactory = std::function<std::shared_ptr<TaskRuntimeHandle>(TaskRuntimeConfig config)>;

// The node's factory: each task's TaskRuntimeController (its construction
// refusals pass unchanged) behind the broker's handle.
TaskRuntimeControllerFactory taskRuntimeControllers();

// ---- The bootstrap record ----

// "runtime_bootstrap_task" for a task id out of pattern (before anything
// is touched), then the memory directory's errors; the record's path.
std::string runtimeBootstrapPath(const Server& s, const std::string& network, const std::string& task);

// Removes every unfinished rewrite "runtime-<hash>.enc.new" of the
// network's memory directory (discardUnfinishedWrite): the server calls it
// at open, once its engine holds the ledger's lock, since such a file was
// never renamed into place and so never acknowledged.
void discardUnfinishedBootstraps(const std::string& memoryDirectory);

// The seal's additional data of a task's bootstrap.
std::string runtimeBootstrapSealAAD(const std::string& device, const memoryConfig& config, const std::string& task);

// The outbox directory of one target and kind ("lease" or "effect").
std::string runtimeOutboxDirectory(const std::string& memoryDirectory, const std::string& task,
                                   const std::string& target, const std::string& kind);

// Checks a bootstrap against the live policy, the configuration and the
// enrolled peer keys (caller holds the server mutex).
void validateRuntimeBootstrap(Server& s, const RuntimeBootstrap& b, const memoryConfig& config);

// Reads, opens and checks the stored bootstrap of a task (caller holds the
// server mutex).
RuntimeBootstrap loadTaskRuntimeBootstrap(Server& s, const std::string& network, const std::string& task);

// Stores the bootstrap of the draft's task once, under the server mutex:
// an existing bootstrap of the identical draft and preferences succeeds
// without a write, any other gives "runtime_bootstrap_attempt_changed".
void SaveTaskRuntimeBootstrap(Server& s, const ResourcePlan& draft, const List<std::string>& preferred);

// Prepares the task's resource plan (with the server mutex released while
// the targets are asked) and saves its bootstrap.
void PrepareTaskRuntimeBootstrap(Server& s, const CallContext& ctx, const std::string& network,
                                 const std::string& conversation, const std::string& task,
                                 const std::string& attempt, const std::string& provider,
                                 const std::string& runtimeHash, const List<TaskResourceRequirement>& requirements,
                                 const List<std::string>& preferred, const ResourceExchange& exchange);

// ---- The runtime built from a bootstrap ----

// The recovery authorizer of one target's outboxes: a "security.result.read"
// of the original command, "recover-" id, valid kRuntimeRecoveryValidity
// seconds from `clock`, signed with `signingKey` (64 bytes).
RecoveryAuthorizer runtimeRecoveryAuthorizer(const std::string& network, const std::string& device,
                                             const std::string& target, std::shared_ptr<const SecretBytes> signingKey,
                                             UnixClock clock);

// The lease delivery over the connector's session with `authorize`.
LeaseDelivery runtimeLeaseDelivery(std::shared_ptr<RuntimeConnector> connector,
                                   std::function<RecoveryAuthorizer(const std::string& target)> authorize);

// Opens the outboxes of every target, builds the controller through
// `controllers` and returns the broker's handle (caller holds the server
// mutex). A failure leaves no outbox open. Without a controller factory
// the build refuses "task_runtime_not_configured" after the outboxes were
// opened and closed again.
std::shared_ptr<TaskRuntimeHandle> newBootstrappedRuntime(Server& s, const RuntimeBootstrap& b,
                                                          std::shared_ptr<RuntimeConnector> connector,
                                                          ResourceExchange exchange,
                                                          const TaskRuntimeControllerFactory& controllers);

}  // namespace security
