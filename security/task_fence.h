// Task fences and fenced effects. A network whose policy sets task fencing
// lets its managed writer lease be held only on behalf of one task: the lease
// carries a TaskFence, and while it does every action the engine runs in the
// network must be a fenced effect, a command whose action and resource the
// fence allows and whose payload is a TaskEffectEnvelope naming the fence's
// hash.
//
// This file holds the fence's validity rule, the envelope, the check of a
// writer change (checkTaskChange) and TaskLedgerHooks, the rules that the
// action ledger and the writer fence call. None of them writes anything:
// each throws the Rejected code of its first failure or returns, and the
// engine or ledger goes on. They keep no lock; their callers serialise them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/journal.h"
#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/task_hooks.h"
#include "security/writer.h"

namespace security {

// Most bytes of the input a fenced effect hands to its handler.
inline constexpr size_t kMaxTaskEffectInput = 65536;

// Whether the action is one of the seven reserved control actions (the
// writer, task and result actions the engine answers itself). None of them
// may stand in a fence, and none of them is checked as a fenced effect.
// "agent.text.stop" is not one of them.
bool taskControlAction(std::string_view action);

// 1 to 128 entries, each an action name (actions) or an identifier, each
// greater than the one before it in byte order (so none repeats).
bool ordered(const std::vector<std::string>& values, bool actions);

// The validity rule of a fence: version 1; identifier task, conversation,
// attempt and provider; 64-hex goal, runtime and checkpoint hashes; ordered
// actions and resources; no control action.
bool taskFenceOK(const TaskFence& t);

// The resource admission a fenced effect carries: the hash of its resource
// plan and the versions of the resources it was admitted under. The checks
// of this file pass it through untouched.
struct ResourceEffectBinding {
  std::string planHash;
  Map<std::string> versions;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("plan_hash", &ResourceEffectBinding::planHash),
                      field("versions", &ResourceEffectBinding::versions)};
  }
};

// The payload of every command run under a task-bound lease: version 1, the
// hash of the lease's fence, the effect's own payload (the only bytes its
// handler sees) and optionally its resource admission.
struct TaskEffectEnvelope {
  int64_t version = 0;
  std::string fenceHash;
  Bytes input;
  std::optional<ResourceEffectBinding> admission;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &TaskEffectEnvelope::version),
                      field("fence_hash", &TaskEffectEnvelope::fenceHash), field("input", &TaskEffectEnvelope::input),
                      field("admission", &TaskEffectEnvelope::admission, json::omitEmpty)};
  }
};

// The ledger's index string of a task effect: network ":" task ":" id.
std::string taskEffectIndex(const taskEffectKey& k);

// Decodes a fenced effect's payload strictly as an envelope of version 1
// bound to the fence hash, with 1 to 65536 input bytes, and returns the
// input. Anything else is "task_effect_binding_mismatch".
Bytes taskEffectInput(std::string_view payload, const std::string& fenceHash);

// The task effect key with which the engine records the attempt of verified
// command `v`: the network, the task of the network's current fence, the
// command id and subject, the request hash and the fence's hash.
// "task_binding_required" when the network's current lease carries no fence.
taskEffectKey fencedEffectKey(const Journal& j, const Verified& v);

// Tells whether the engine has a handler for an action.
using HandlerLookup = std::function<bool(std::string_view action)>;

// Whether the policy pins the fence's provider (an empty pin when it names
// none) to the fence's runtime hash.
bool providerPinned(const TaskFence& t, const NetworkPolicy& n);

// Whether the engine has a handler for every action (none without a lookup).
bool handlesAll(const std::vector<std::string>& actions, const HandlerLookup& hasHandler);

// The two grants a command stands under: the owner-signed grant of its
// request, opened with the network's owner key (its errors pass), and the
// local grant the command names (an empty grant when the policy has none).
struct FenceGrants {
  Grant owner;
  LocalGrant local;
  FenceGrants(const Command& c, const NetworkPolicy& n, const Request& request);
  // Whether both grants hold every entry.
  bool allowActions(const std::vector<std::string>& actions) const;
  bool allowResources(const std::vector<std::string>& resources) const;
};

// The fence's actions and resources under the command's grants: every action
// must have a handler here and stand in both grants (else `actionCode`),
// every resource must stand in both (else `resourceCode`).
void requireFenceGranted(const TaskFence& t, const Command& c, const NetworkPolicy& n, const Request& request,
                         const HandlerLookup& hasHandler, const char* actionCode, const char* resourceCode);

// The task rule of a writer change, run by the engine after the change
// decoded and before any lease rule. `old` is the network's current
// transition (null when none), `n` the policy of the command's network and
// `now` the engine clock. With fencing off only a version 1 change without a
// fence passes; with fencing on a release must come without a fence and an
// acquire or renewal must carry a valid fence pinned by the policy, of the
// task's recorded root, that does not replace the fence of a live lease nor
// reuse an attempt of another lease, and whose actions and resources both
// grants allow and (actions) this engine handles.
void checkTaskChange(const Journal& j, const WriterChange& change, const writerTransition* old, const Command& c,
                     const NetworkPolicy& n, const Request& request, int64_t now, const HandlerLookup& hasHandler);

// The rules of the task ledger. Leases and attempts without a task binding
// follow the unfenced rules; task-bound ones are checked against the ledger's
// task roots, attempts and effects; task preparation and resource views
// against the network's lease (task_preparation.h).
class TaskLedgerHooks : public UnfencedTaskHooks {
 public:
  // `hasHandler` names the engine's handlers; without it no action has one,
  // so every fenced effect is refused.
  explicit TaskLedgerHooks(HandlerLookup hasHandler = nullptr);

  // A writer record with a fence: a valid fence for a held lease
  // ("invalid_task_binding"), a receipt committing exactly this lease and
  // fence ("invalid_task_writer_receipt"), the task's recorded root
  // ("task_root_changed"), a renewal keeping its fence
  // ("live_task_binding_changed") and an attempt bound to no other lease
  // ("task_attempt_reused"). Without a fence, the unfenced rule.
  void checkTaskWriter(const Journal& j, const writerTransition& w, const Receipt& receipt) const override;
  // An attempt with a task effect key must match the network's current
  // fenced lease and the record ("invalid_task_effect_record") and be the
  // first of its id for the task ("task_effect_already_recorded"). Without a
  // key, the unfenced rule.
  void checkTaskEffect(const Journal& j, const record& r) const override;
  // The view records of the engine's task preparation and resource reads.
  void checkTaskPreparation(const Journal& j, const record& r) const override;
  void checkTaskResourceView(const Journal& j, const record& r) const override;
  // A command of a task-fenced network: the current lease must carry a valid
  // fence ("task_binding_required") whose actions and resources both grants
  // allow and this engine handles, whose provider the policy pins, which
  // holds the command's action and resource ("task_effect_outside_set"), and
  // the payload must be an envelope bound to the fence
  // ("task_effect_binding_mismatch").
  void verifyTaskEffect(const Command& c, const NetworkPolicy& n, const writerTransition* stored,
                        const Request& request, std::string_view payload) const override;

 private:
  HandlerLookup hasHandler_;
};

// One shared instance of the task ledger's rules without handlers: the
// ledger's default rules.
const TaskHooks& taskLedgerHooks();

}  // namespace security
