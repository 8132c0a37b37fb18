// The task ledger's checks that the action ledger and the writer fence call.
// The task ledger binds writer leases to task fences and checks task effects;
// its rules arrive through the TaskHooks interface. UnfencedTaskHooks holds
// the rules for leases and attempts without a task binding and refuses every
// binding; TaskLedgerHooks (task_fence.h) extends it with the rules for
// task-bound leases and fenced effects and is the ledger's default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

class Journal;
struct record;
struct writerTransition;

// The task binding of a writer lease.
struct TaskFence {
  int64_t version = 0;
  std::string task;
  std::string conversation;
  std::string goalHash;
  std::string attempt;
  std::string provider;
  std::string runtimeHash;
  std::string checkpointHash;
  List<std::string> actions;
  List<std::string> resources;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &TaskFence::version),
                      field("task", &TaskFence::task),
                      field("conversation", &TaskFence::conversation),
                      field("goal_hash", &TaskFence::goalHash),
                      field("attempt", &TaskFence::attempt),
                      field("provider", &TaskFence::provider),
                      field("runtime_hash", &TaskFence::runtimeHash),
                      field("checkpoint_hash", &TaskFence::checkpointHash),
                      field("actions", &TaskFence::actions),
                      field("resources", &TaskFence::resources)};
  }
};

// Hash of the canonical JSON of the fence.
std::string taskFenceHash(const TaskFence& t);

// The fence without its attempt, provider, runtime hash and checkpoint hash:
// what stays the same across every attempt of one task.
TaskFence taskRoot(const TaskFence& t);

// Hash of the JSON array [taskFenceHash(t), subject, epoch]. The expiry does
// not enter it, so one attempt stays bound to one subject and epoch across
// renewals.
std::string taskAttemptIdentity(const std::string& subject, uint64_t epoch, int64_t expires, const TaskFence& t);

// The task ledger's rules. Each check throws the Rejected code of its first
// failure and changes nothing; the ledger records the effects of an accepted
// record itself (task roots, attempts and effects, action states).
class TaskHooks {
 public:
  virtual ~TaskHooks() = default;

  // A "writer" record: the task binding of the transition against the
  // receipt and the ledger's task roots and attempts.
  virtual void checkTaskWriter(const Journal& j, const writerTransition& w, const Receipt& receipt) const = 0;

  // An "attempt" record: its task effect key against the network's current
  // lease, or the absence of one.
  virtual void checkTaskEffect(const Journal& j, const record& r) const = 0;

  // "task_preparation_view" and "task_resource_view" records, after the
  // ledger has found their state key free.
  virtual void checkTaskPreparation(const Journal& j, const record& r) const = 0;
  virtual void checkTaskResourceView(const Journal& j, const record& r) const = 0;

  // The writer fence's effect check for a command of a task-fenced network
  // (`stored` is the network's current transition, or null).
  virtual void verifyTaskEffect(const Command& c, const NetworkPolicy& n, const writerTransition* stored,
                                const Request& request, std::string_view payload) const = 0;
};

// The rules for leases and attempts without a task binding; every binding
// is refused.
class UnfencedTaskHooks : public TaskHooks {
 public:
  // Without a task the receipt payload must be the new lease
  // ("invalid_writer_receipt"); a new lease over a task-bound one is
  // "task_binding_required"; any task is "invalid_task_binding".
  void checkTaskWriter(const Journal& j, const writerTransition& w, const Receipt& receipt) const override;
  // A task effect key is "invalid_task_effect_record"; an attempt without one
  // in a network whose lease is task-bound is "task_effect_binding_required".
  void checkTaskEffect(const Journal& j, const record& r) const override;
  // Refused: "task_preparation_record".
  void checkTaskPreparation(const Journal& j, const record& r) const override;
  // Refused: "invalid_resource_observation".
  void checkTaskResourceView(const Journal& j, const record& r) const override;
  // Refused: "task_binding_required", since no lease can carry a task here.
  void verifyTaskEffect(const Command& c, const NetworkPolicy& n, const writerTransition* stored,
                        const Request& request, std::string_view payload) const override;
};

// One shared instance of the unfenced rules.
const TaskHooks& unfencedTaskHooks();

}  // namespace security
