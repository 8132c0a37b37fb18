/*
 * Brackets one outbox entry with two signed memory records by handing the outbox a set of
 * callbacks. RunContinuation fills the steps and the outbox decides when each one runs. The steps
 * share the local `intent`: the intent step builds it and the result step copies and hashes it, so
 * the intent step must come first in every call, even when that record is already stored.
 */
#include "security/task/continuation_run.h"

#include <mutex>

#include "security/rejected.h"
#include "security/task/resource_plan.h"
#include "security/task/task_text.h"
#include "security/writer.h"

namespace security {

namespace {

// The task belongs to the outbox's pair: its store and signer are there,
// it runs as the outbox's local device, in its network, and the store pins
// the outbox's peer to the same key.
void checkTaskBinding(const TaskActionContext& task, const ChannelBinding& b) {
  require(task.memory != nullptr && task.signer != nullptr && task.readers != nullptr && task.author == b.local,
          "continuation_outbox_binding");
  MemoryStore& store = *task.memory;
  require(store.binding().network == b.network, "continuation_outbox_binding");
  // Held to the end of the function, so the pin that `it` points to cannot change while its key is
  // compared.
  std::lock_guard g(store.mutex());
  auto it = store.pins().find(b.peer);
  require(it != store.pins().end() && it->second == b.peerSigningKey, "continuation_outbox_binding");
}

// Before a first dispatch: the lease's task fence still names the task's
// current checkpoint and goal.
void checkSourceCurrent(const TaskActionContext& task, std::string_view leasePayload) {
  TaskTextContext text = PrepareTaskText(*task.memory, *task.readers, task.conversation, task.task, {});
  WriterChange change;
  // An undecodable payload or one without a fence is refused with the same code as a stale one. If
  // the lease was planned at run event 3 and event 4 has since been appended, the checkpoint
  // hashes differ and nothing is sent.
  require(strictlyDecodes(leasePayload, change) && change.task &&
              change.task->checkpointHash == text.sourceEventHash && change.task->goalHash == text.goalHash,
          "continuation_source_changed");
}

}  // namespace

ContinuationRecord continuationIntent(const TaskActionContext& task, const OutboxEntry& entry, const Request& lease,
                                      std::string_view leasePayload, const Signed& leaseReceipt) {
  // `via`, `receipt` and `intentHash` stay empty here; the result step fills them.
  ContinuationRecord r;
  r.version = 1;
  r.task = task.task;
  r.id = entry.id;
  r.stage = "intent";
  r.leaseRequest = lease;
  r.leasePayload = Bytes(std::string(leasePayload));
  r.leaseReceipt = leaseReceipt;
  r.leaseVia = task.leaseVia;
  r.original = entry.request;
  r.payload = entry.payload;
  return r;
}

Outcome RunContinuation(Outbox& outbox, const CallContext& ctx, SecureSession* session, const std::string& id,
                        const RecoveryAuthorizer& authorize, const TaskActionContext& task, const Request& lease,
                        std::string_view leasePayload, const Signed& leaseReceipt) {
  ContinuationRecord intent;
  auto write = [&](const ContinuationRecord& r) {
    return RecordContinuation(*task.memory, *task.readers, task.author, task.conversation, task.ownerKey,
                              task.signer, r, task.leaseProof);
  };
  ContinuationSteps steps;
  steps.checkBinding = [&](const ChannelBinding& b) { checkTaskBinding(task, b); };
  steps.intent = [&](const OutboxEntry& entry) {
    if (task.check) task.check();
    intent = continuationIntent(task, entry, lease, leasePayload, leaseReceipt);
    const bool fresh = write(intent);
    // A throw here leaves the intent stored and the entry unsent, so the next call gets `fresh`
    // false and only reconciles.
    if (task.check) task.check();
    return fresh;
  };
  steps.dispatch = [&](const OutboxEntry&) { checkSourceCurrent(task, leasePayload); };
  steps.result = [&](const OutboxEntry& entry) {
    ContinuationRecord result = intent;
    result.stage = "result";
    // Hashes `intent`, not the copy, whose stage has already changed.
    result.intentHash = continuationHash(intent);
    result.via = entry.via;
    result.receipt = entry.receipt;
    write(result);
  };
  return outbox.RunContinuation(ctx.deadline.value_or(Conn::kNoDeadline), session, id, authorize, steps);
}

}  // namespace security
