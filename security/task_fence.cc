/*
 * Checks a task fence at three points: when a writer change is asked for, when a writer or effect
 * record reaches the journal, and when a fenced command is about to run. The fence hash ties them
 * together, since the receipt, the effect key and the envelope must all lead to the hash of the
 * lease's fence. Recorded roots and attempts are read from the journal under keys built here, and
 * both the change check and the record check use the same helpers for them. Fence validity is
 * tested before those keys are built or a pin is compared, because both rely on well-formed
 * fields.
 */
#include "security/task_fence.h"

#include <array>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task_preparation.h"

namespace security {
namespace {


// The size is written out: an extra name does not compile until it is raised, and a size too large
// would add empty names.
constexpr std::array<std::string_view, 7> kControlActions = {
    "security.writer.acquire", "security.writer.release", "security.writer.read", "security.task.resources",
    "security.task.prepare",   "security.result.inspect", "security.result.read",
};

// An empty `wanted` passes, so callers rely on taskFenceOK having refused empty lists.
bool hasAll(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  for (const auto& x : wanted) {
    if (!contains(have, x)) return false;
  }
  return true;
}

// The policy's pinned runtime of the fence's provider (empty when it pins
// none) must be the fence's runtime hash.
void requirePinned(const TaskFence& t, const NetworkPolicy& n) {
  if (!providerPinned(t, n)) fail("task_runtime_not_pinned");
}

// Identifiers hold no colon ("task:1" is refused), so within one network different tasks or
// attempts cannot share a key.
std::string rootKey(const std::string& network, const TaskFence& t) { return network + ":" + t.task; }

std::string attemptKey(const std::string& network, const TaskFence& t) {
  return network + ":" + t.task + ":" + t.attempt;
}

// The task's recorded root, when there is one, must be the fence's root.
void requireSameRoot(const Journal& j, const std::string& network, const TaskFence& t) {
  const std::string* root = j.taskRoot(rootKey(network, t));
  // No recorded root means the task's first fence, which passes. Later attempts may differ, but
  // not in what taskRoot covers, such as goal and resources.
  if (root && *root != taskFenceHash(taskRoot(t))) fail("task_root_changed");
}

// The attempt's recorded identity, when there is one, must be that of this
// fence with the lease of `subject` at `epoch`.
void requireSameAttempt(const Journal& j, const std::string& network, const TaskFence& t, const std::string& subject,
                        uint64_t epoch) {
  const std::string* identity = j.taskAttempt(attemptKey(network, t));
  // If "agent" holds attempt-1 at epoch 1, the same fence passes again at epoch 1 but fails at
  // epoch 3 or for "bob".
  if (identity && *identity != taskAttemptIdentity(subject, epoch, 0, t)) fail("task_attempt_reused");
}

// Whether a transition carries a fence with the given hash.
bool carriesFence(const writerTransition* w, const std::string& fenceHash) {
  // A lease without a fence gives false, so a live unfenced lease cannot gain a fence by renewal.
  return w && w->task && taskFenceHash(*w->task) == fenceHash;
}

}  // namespace

bool taskControlAction(std::string_view action) {
  for (auto a : kControlActions) {
    if (a == action) return true;
  }
  return false;
}

bool providerPinned(const TaskFence& t, const NetworkPolicy& n) {
  auto pin = n.taskProviders.find(t.provider);
  // An unknown provider gives an empty pin, which cannot equal the 64-hex runtime hash of a valid
  // fence, so it is refused.
  const std::string pinned = pin == n.taskProviders.end() ? std::string() : pin->second;
  return pinned == t.runtimeHash;
}

FenceGrants::FenceGrants(const Command& c, const NetworkPolicy& n, const Request& request) {
  // Throws on a bad signature before the local grant is looked up, so no grant list is compared
  // for an unsigned request.
  openSigned(request.grant, n.ownerKey, owner);
  auto found = n.grants.find(c.grantID);
  if (found != n.grants.end()) local = found->second;
}

bool FenceGrants::allowActions(const std::vector<std::string>& actions) const {
  return hasAll(owner.actions, actions) && hasAll(local.actions, actions);
}

bool FenceGrants::allowResources(const std::vector<std::string>& resources) const {
  return hasAll(owner.resources, resources) && hasAll(local.resources, resources);
}

bool handlesAll(const std::vector<std::string>& actions, const HandlerLookup& hasHandler) {
  for (const auto& a : actions) {
    // An empty lookup is tested first because calling an empty std::function throws
    // std::bad_function_call.
    if (!hasHandler || !hasHandler(a)) return false;
  }
  return true;
}

void requireFenceGranted(const TaskFence& t, const Command& c, const NetworkPolicy& n, const Request& request,
                         const HandlerLookup& hasHandler, const char* actionCode, const char* resourceCode) {
  // Built before any comparison, so a signature error comes ahead of `actionCode`, and that ahead
  // of `resourceCode`.
  FenceGrants grants(c, n, request);
  if (!handlesAll(t.actions, hasHandler) || !grants.allowActions(t.actions)) fail(actionCode);
  if (!grants.allowResources(t.resources)) fail(resourceCode);
}

bool ordered(const std::vector<std::string>& values, bool actions) {
  if (!listOK(values, actions)) return false;
  for (size_t i = 1; i < values.size(); ++i) {
    // Comparing neighbours is enough, as the order is transitive. Equal neighbours fail too, so a
    // set has just one accepted spelling and thus one fence hash.
    if (!(values[i - 1] < values[i])) return false;
  }
  return true;
}

bool taskFenceOK(const TaskFence& t) {
  if (t.version != 1 || !isID(t.task) || !isID(t.conversation) || !isID(t.attempt) || !isID(t.provider) ||
      !isHashID(t.goalHash) || !isHashID(t.runtimeHash) || !isHashID(t.checkpointHash) || !ordered(t.actions, true) ||
      !ordered(t.resources, false)) {
    return false;
  }
  for (const auto& a : t.actions) {
    if (taskControlAction(a)) return false;
  }
  return true;
}

std::string taskEffectIndex(const taskEffectKey& k) { return k.network + ":" + k.task + ":" + k.id; }

Bytes taskEffectInput(std::string_view payload, const std::string& fenceHash) {
  TaskEffectEnvelope e;
  try {
    Strict(payload, e);
  } catch (const Rejected&) {
    // Every decoding error becomes the one binding code, so callers need not tell malformed from
    // misbound payloads.
    fail("task_effect_binding_mismatch");
  }
  if (e.version != 1 || e.fenceHash != fenceHash || e.input.empty() || e.input.size() > kMaxTaskEffectInput) {
    fail("task_effect_binding_mismatch");
  }
  // A member of a local is not moved implicitly; without std::move up to 65536 bytes would be
  // copied.
  return std::move(e.input);
}

taskEffectKey fencedEffectKey(const Journal& j, const Verified& v) {
  const Command& c = v.command;
  const writerTransition* current = j.writer(c.network);
  if (!current || !current->task) fail("task_binding_required");
  // The fence comes from the journal, not the command. checkTaskEffect compares the key with the
  // current lease again, so a lease change in between makes the append fail.
  return taskEffectKey{c.network, current->task->task, c.id, c.subject, v.requestHash, taskFenceHash(*current->task)};
}

void checkTaskChange(const Journal& j, const WriterChange& change, const writerTransition* old, const Command& c,
                     const NetworkPolicy& n, const Request& request, int64_t now, const HandlerLookup& hasHandler) {
  if (!n.taskFencing) {
    if (change.version != 1 || change.task) fail("task_fencing_disabled");
    return;
  }
  if (change.version != 2) fail("task_binding_required");
  // Returns before the resource, root and grant checks, so none of them can stop a release.
  if (c.action == "security.writer.release") {
    if (change.task) fail("invalid_task_release");
    return;
  }
  if (!change.task || !taskFenceOK(*change.task)) fail("invalid_task_binding");
  const TaskFence& t = *change.task;
  requirePinned(t, n);
  if (!contains(t.resources, c.resource)) fail("task_resource_not_declared");
  requireSameRoot(j, c.network, t);
  // A live lease keeps its fence until it is released or expires.
  if (old && now < old->after.expires && !carriesFence(old, taskFenceHash(t))) fail("live_task_binding_changed");
  // The epoch is the one the command asks for: a renewal repeats its own and matches the recorded
  // identity.
  requireSameAttempt(j, c.network, t, c.subject, c.epoch);
  requireFenceGranted(t, c, n, request, hasHandler, "task_action_not_granted", "task_resource_not_granted");
}

TaskLedgerHooks::TaskLedgerHooks(HandlerLookup hasHandler) : hasHandler_(std::move(hasHandler)) {}

void TaskLedgerHooks::checkTaskWriter(const Journal& j, const writerTransition& w, const Receipt& receipt) const {
  if (!w.task) return UnfencedTaskHooks::checkTaskWriter(j, w, receipt);
  const TaskFence& t = *w.task;
  // An empty subject marks a released lease, which must not carry a fence.
  if (!taskFenceOK(t) || w.after.subject.empty()) fail("invalid_task_binding");

  const std::string fenceHash = taskFenceHash(t);
  TaskWriterCommit committed;
  try {
    Strict(receipt.outcome.payload, committed);
  } catch (const Rejected&) {
    fail("invalid_task_writer_receipt");
  }
  if (!(committed.writer == w.after) || taskFenceHash(committed.task) != fenceHash) {
    fail("invalid_task_writer_receipt");
  }

  requireSameRoot(j, w.network, t);
  // A renewal (the current holder at the same epoch) keeps its fence.
  const writerTransition* current = j.writer(w.network);
  // Told by epoch, as no clock is read here. A takeover has a new epoch and a released lease no
  // subject, so both may bring another fence.
  if (current && !current->after.subject.empty() && current->after.epoch == w.after.epoch &&
      !carriesFence(current, fenceHash)) {
    fail("live_task_binding_changed");
  }
  requireSameAttempt(j, w.network, t, w.after.subject, w.after.epoch);
}

void TaskLedgerHooks::checkTaskEffect(const Journal& j, const record& r) const {
  if (!r.taskEffect) return UnfencedTaskHooks::checkTaskEffect(j, r);
  const taskEffectKey& k = *r.taskEffect;
  const writerTransition* t = j.writer(k.network);
  // The record's id and digest must also agree with the key, for example "net-1:agent:c1" for id
  // "c1" of "agent".
  if (!t || !t->task || t->task->task != k.task || k.subject != t->after.subject ||
      taskFenceHash(*t->task) != k.fenceHash || !isID(k.id) || r.digest != k.requestHash ||
      r.id != k.network + ":" + k.subject + ":" + k.id) {
    fail("invalid_task_effect_record");
  }
  // The index leaves out subject and attempt, so an id used by "agent" stays taken when "bob" goes
  // on with the task.
  if (j.taskEffect(taskEffectIndex(k))) fail("task_effect_already_recorded");
}

void TaskLedgerHooks::checkTaskPreparation(const Journal& j, const record& r) const {
  checkTaskPreparationView(j, r);
}

void TaskLedgerHooks::checkTaskResourceView(const Journal& j, const record& r) const {
  // Without the qualifier the name would find this member and call itself without end.
  security::checkTaskResourceView(j, r);
}

void TaskLedgerHooks::verifyTaskEffect(const Command& c, const NetworkPolicy& n, const writerTransition* stored,
                                       const Request& request, std::string_view payload) const {
  if (!stored || !stored->task || !taskFenceOK(*stored->task)) fail("task_binding_required");
  const TaskFence& t = *stored->task;
  // Covers the whole fence, not just this command's action: losing the handler of "files.read"
  // also stops "files.write". A grant narrowed after the acquire takes effect here.
  requireFenceGranted(t, c, n, request, hasHandler_, "task_action_not_granted", "task_resource_not_granted");
  requirePinned(t, n);
  if (!contains(t.actions, c.action) || !contains(t.resources, c.resource)) fail("task_effect_outside_set");
  // Called for its checks; the input it returns is dropped.
  taskEffectInput(payload, taskFenceHash(t));
}

const TaskHooks& taskLedgerHooks() {
  // Built on first use and kept to the program's end, so the reference stays valid.
  static const TaskLedgerHooks hooks;
  return hooks;
}

}  // namespace security
