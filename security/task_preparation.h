// Task preparation and resource observations. Before a task runtime leases a
// device's writer for a task, and again before each effect, it asks the
// device two questions that the engine answers itself, each with a signed
// receipt that authorises nothing:
//
//   "security.task.prepare"   would this device accept the proposed fence,
//                             and what are its resources' versions now?
//   "security.task.resources" what are the versions under the lease that is
//                             already bound to the fence?
//
// Each answer leaves a view record in the action ledger
// ("task_preparation_view", "task_resource_view"), checked again on every
// replay, which makes the answer idempotent per command id. The versions
// come from a TaskResourceSource the engine is given; the engine only needs
// one 64-hex version per fence resource.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "security/protocol.h"
#include "security/record.h"
#include "security/task_hooks.h"

namespace security {

class Journal;
struct record;

// Reports the current version of each resource of the fence on this device.
// A refusal or any other exception means the versions cannot be told now.
// It is always given its own copy of the fence. The engine calls it with its
// mutex held, so it must not call back into the engine.
using TaskResourceSource =
    std::function<std::map<std::string, std::string>(const Command& c, const TaskFence& fence)>;

// The payload of "security.task.prepare".
struct TaskPreparationQuery {
  int64_t version = 0;
  TaskFence fence;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &TaskPreparationQuery::version), field("fence", &TaskPreparationQuery::fence)};
  }
};

// The payload of the "task_preparation_observed" receipt: the queried fence,
// the network's current lease (the zero lease when it never had one), the
// engine clock, the versions of the fence's resources (empty while the
// network has an attempt without a terminal record) and
// "execution_authorized", always false.
struct TaskPreparationObservation {
  int64_t version = 0;
  TaskFence fence;
  Writer writer;
  int64_t observedAt = 0;
  Map<std::string> versions;
  bool reconciliationRequired = false;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    using O = TaskPreparationObservation;
    return std::tuple{field("version", &O::version),
                      field("fence", &O::fence),
                      field("writer", &O::writer),
                      field("observed_at", &O::observedAt),
                      field("versions", &O::versions),
                      field("reconciliation_required", &O::reconciliationRequired),
                      field("execution_authorized", &O::executionAuthorized)};
  }
};

// The payload of "security.task.resources": the resource plan's hash and the
// hash of the fence the caller's lease is bound to.
struct TaskResourceQuery {
  int64_t version = 0;
  std::string planHash;
  std::string fenceHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &TaskResourceQuery::version), field("plan_hash", &TaskResourceQuery::planHash),
                      field("fence_hash", &TaskResourceQuery::fenceHash)};
  }
};

// The payload of the "task_resources_observed" receipt, with the rules of
// TaskPreparationObservation; plan and fence hash as queried.
struct TaskResourceObservation {
  int64_t version = 0;
  std::string planHash;
  std::string fenceHash;
  Writer writer;
  int64_t observedAt = 0;
  Map<std::string> versions;
  bool reconciliationRequired = false;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    using O = TaskResourceObservation;
    return std::tuple{field("version", &O::version),
                      field("plan_hash", &O::planHash),
                      field("fence_hash", &O::fenceHash),
                      field("writer", &O::writer),
                      field("observed_at", &O::observedAt),
                      field("versions", &O::versions),
                      field("reconciliation_required", &O::reconciliationRequired),
                      field("execution_authorized", &O::executionAuthorized)};
  }
};

// The version map rule: empty while reconciliation is required; otherwise
// exactly one 64-lowercase-hex version for each fence resource and nothing
// else.
bool resourceVersionsOK(const std::map<std::string, std::string>& versions, const TaskFence& fence,
                        bool reconciliationRequired);

// Asks the source for the versions of the fence's resources. Whatever ends
// the call abnormally (a refusal or any other exception) becomes
// "resource_readiness_unavailable"; so does a missing source.
std::map<std::string, std::string> inspectTaskResources(const TaskResourceSource& source, const Command& c,
                                                        const TaskFence& fence);

// A fresh copy of the fence, decoded again from its canonical JSON, so no
// caller ever holds the fence the ledger keeps. Throws `code` on failure.
TaskFence freshFence(const TaskFence& fence, const char* code);

// The versions passed through their canonical JSON and the strict decoder,
// as they will stand in the signed observation. Throws `code` on failure.
Map<std::string> versionsThroughJSON(const std::map<std::string, std::string>& versions, const char* code);

// Replay rules of the two view records, called by the ledger once it found
// the record's state key free. They throw the Rejected code of the first
// failure and change nothing; the ledger then enters the action as answered.
//
// "task_preparation_view": an identity, a receipt, a 64-hex digest and no
// writer or task effect ("task_preparation_record"); a completed
// "task_preparation_observed" receipt of this device at the ledger's revision
// bound to the record ("task_preparation_receipt"; the receipt's own opening
// codes pass); an observation of version 1, not authorising, with a valid
// fence, the network's current lease, a time not before the lease change,
// the network's reconciliation state and versions by the version map rule
// ("task_preparation_observation"); and, when the lease was live at that
// time, the receipt's subject holding it under the same fence
// ("task_preparation_writer_busy").
void checkTaskPreparationView(const Journal& j, const record& r);
// "task_resource_view": the same shape ("invalid_resource_observation") and
// receipt ("invalid_resource_receipt") rules with code
// "task_resources_observed"; the network's current lease must carry a fence
// whose hash the observation names, with a 64-hex plan hash, the current
// lease held by the receipt's subject, a time from the lease change up to
// before the lease's expiry, the reconciliation state and versions for that
// fence ("invalid_resource_observation").
void checkTaskResourceView(const Journal& j, const record& r);

}  // namespace security
