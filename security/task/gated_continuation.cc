/*
 * Settles whether an outbox entry may go on to RunContinuation under a resource gate. Scope is
 * compared first, then the matching participant's lease evidence is put into the local task
 * context. From there the entry's state picks the path: terminal or recorded entries leave early,
 * while a fresh one is matched to a participant, has its envelope compared, and gets the gate
 * chained into task.check.
 */
#include "security/task/gated_continuation.h"

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task_fence.h"

namespace security {

namespace {

bool sameSigned(const Signed& a, const Signed& b) { return a.body == b.body && a.signature == b.signature; }

// Requests are compared by hash; payload and receipt are compared by content. All three must
// agree.
bool sameLease(const ResourceRequirement& p, const Request& lease, std::string_view payload, const Signed& receipt) {
  return requestHash(p.leaseRequest) == requestHash(lease) && std::string_view(p.leasePayload) == payload &&
         sameSigned(p.leaseReceipt, receipt);
}

// The envelope is bound to the participant's fence, the gate's plan hash
// and the planned versions.
bool envelopeBound(std::string_view payload, const ResourceRequirement& p, const std::string& planHash) {
  TaskEffectEnvelope e;
  // The order matters: decoding fills e, and admission is tested for presence before it is
  // dereferenced.
  if (!strictlyDecodes(payload, e) || e.fenceHash != taskFenceHash(p.fence) || !e.admission ||
      e.admission->planHash != planHash || !resourceVersionsOK(e.admission->versions, p.fence, false)) {
    return false;
  }
  // Walks the planned versions, so a resource missing from the envelope fails just like one with a
  // different version.
  for (const auto& [resource, version] : p.versions) {
    auto it = e.admission->versions.find(resource);
    if (it == e.admission->versions.end() || it->second != version) return false;
  }
  return true;
}

}  // namespace

Outcome RunResourceContinuation(Outbox& outbox, const CallContext& ctx, SecureSession* session,
                                const std::string& id, const RecoveryAuthorizer& authorize, TaskActionContext task,
                                ResourceAdmission* gate, const Request& lease, std::string_view leasePayload,
                                const Signed& leaseReceipt) {
  require(gate != nullptr, "resource_dispatch_scope");
  const ResourcePlan& plan = gate->plan();
  require(task.readers != nullptr && gate->memory() == task.memory && gate->root() == task.ownerKey &&
              plan.network == outbox.Binding().network && plan.actor == task.author &&
              plan.source.task == task.task && plan.source.conversation == task.conversation,
          "resource_dispatch_scope");
  // With no match, task keeps the caller's lease fields; a fresh effect is then refused below as
  // undeclared.
  for (const ResourceRequirement& p : plan.participants) {
    if (sameLease(p, lease, leasePayload, leaseReceipt)) {
      task.leaseVia = p.leaseVia;
      const ResourceLease* held = gate->heldLease(p.target);
      task.leaseProof = held ? &held->evidence : nullptr;
      break;
    }
  }

  const OutboxEntry entry = outbox.Entry(id);
  // Captures task by reference, so the last call sees the check installed after this point.
  auto carryOn = [&] {
    return RunContinuation(outbox, ctx, session, id, authorize, task, lease, leasePayload, leaseReceipt);
  };
  if (entry.phase == "terminal") return carryOn();
  for (const ContinuationView& v :
       Continuations(*task.memory, *task.readers, task.conversation, task.task, task.ownerKey, {})) {
    if (v.author == task.author && v.id == entry.id) return carryOn();
  }

  // A fresh effect: one the plan declares, bound to the plan.
  Command c;
  // CodeOf turns a decoding refusal into its code; an empty code means c was filled.
  require(CodeOf([&] { c = Strict<Command>(Decode(entry.request.command.body, -1)); }).empty(),
          "resource_dispatch_request");
  const ResourceRequirement* declared = nullptr;
  for (const ResourceRequirement& p : plan.participants) {
    if (p.target == c.target && sameLease(p, lease, leasePayload, leaseReceipt) &&
        contains(p.fence.actions, c.action) && contains(p.fence.resources, c.resource)) {
      declared = &p;
      break;
    }
  }
  require(declared != nullptr, "resource_dispatch_not_declared");
  require(envelopeBound(entry.payload, *declared, gate->hash()), "resource_dispatch_binding");

  const PendingEffect current{entry.id, entry.request, std::string(entry.payload)};
  std::function<void()> former = std::move(task.check);
  // The entry data is copied into the closure, but gate and ctx are not, so both must outlive the
  // run. The caller's check runs first, and if it throws, the gate is not asked.
  task.check = [former, gate, &ctx, current] {
    if (former) former();
    gate->check(ctx, &current);
  };
  return carryOn();
}

}  // namespace security
