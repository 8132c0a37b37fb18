/*
 * Turns a draft plan into one whose participants each carry a writer lease receipt, then builds
 * the resource gate over it. Control passes through three stages: checks of the draft against
 * memory and the outboxes, binding and preparing every outbox, then delivering and validating one
 * participant after another. The state that outlasts a call sits in the outboxes, so a later call
 * with the same draft picks up terminal entries without delivering them. The plan hash leaves out
 * receipts and vias, so a draft and its completed form agree on one binding.
 */
#include "security/task/lease_acquisition.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"
#include "security/stored_request.h"
#include "security/task_fence.h"
#include "security/task_preparation.h"
#include "security/writer.h"

namespace security {

namespace {

constexpr std::string_view kAcquireAction = "security.writer.acquire";
constexpr std::string_view kResourcesAction = "security.task.resources";

// Any one part counts: a signature without a body already makes the draft unacceptable.
bool hasReceipt(const ResourceRequirement& p) {
  return !p.leaseReceipt.body.empty() || !p.leaseReceipt.signature.empty() || p.leaseVia.has_value();
}

// The participant's lease request is this fence's acquisition on this
// target under the plan's source.
void checkLeaseRequest(const ResourcePlan& plan, const ResourceRequirement& p, const Command& acquisition) {
  WriterChange change;
  const TaskFence& f = p.fence;
  // The order matters: `change` is read only after the payload has decoded into it, and
  // `change.task` is tested before it is dereferenced. The ttl range is inclusive, so 5 and 60
  // pass while 4 and 61 are refused.
  require(acquisition.action == kAcquireAction && acquisition.target == p.target &&
              Hash(p.leasePayload) == acquisition.payloadHash && strictlyDecodes(p.leasePayload, change) &&
              change.version == 2 && change.task && taskFenceHash(*change.task) == taskFenceHash(f) &&
              change.ttl >= 5 && change.ttl <= 60 && writerOK(change.expected) && f.task == plan.source.task &&
              f.conversation == plan.source.conversation && f.goalHash == plan.goalHash &&
              f.checkpointHash == plan.source.sourceEventHash,
          "lease_acquisition_request");
}

// The participant's grant is its lease request's, opens under the owner
// key and lets the actor observe the fence's actions and resources.
void checkLeaseGrant(const ResourceRequirement& p, const std::string& owner) {
  require(p.grant.body == p.leaseRequest.grant.body && p.grant.signature == p.leaseRequest.grant.signature,
          "lease_acquisition_grant");
  Grant g;
  // CodeOf turns a throw from openSigned into a code, so a grant that does not open is reported
  // under this function's own code. `g` is read only once it has opened.
  require(CodeOf([&] { openSigned(p.grant, owner, g); }).empty() && contains(g.actions, kResourcesAction),
          "lease_acquisition_grant");
  for (const std::string& a : p.fence.actions) require(contains(g.actions, a), "lease_acquisition_grant");
  for (const std::string& r : p.fence.resources) require(contains(g.resources, r), "lease_acquisition_grant");
}

}  // namespace

// The parts are hashed as separate list elements, so "ab", "c" and "a", "bc" cannot run together
// into one key.
std::string leasePlanKey(const std::string& network, const std::string& task, const std::string& attempt) {
  return Hash(Canonical(List<std::string>{network, task, attempt}));
}

// Clearing the receipt and via on a copy gives the same hash before and after the leases are
// filled in. The acquisition sorts the participants before it calls this.
std::string leasePlanHash(const ResourcePlan& draft) {
  ResourcePlan plan = draft;
  for (ResourceRequirement& p : plan.participants) {
    p.leaseReceipt = Signed{"", ""};
    p.leaseVia.reset();
  }
  return resourcePlanHash(std::move(plan));
}

std::unique_ptr<ResourceAdmission> acquireResourceLeases(const CallContext& ctx, MemoryStore* memory,
                                                         const TaskReaders& readers, const std::string& owner,
                                                         const ResourcePlan& draft, std::string_view actorKey,
                                                         const std::map<std::string, Outbox*>& outboxes,
                                                         const LeaseDelivery& deliver,
                                                         const ResourceExchange& exchange, const UnixClock& clock,
                                                         bool refresh) {
  // The lower bound on participants also protects the `front()` calls below.
  require(memory != nullptr && !actorKey.empty() && deliver && exchange && clock && !draft.participants.empty() &&
              draft.participants.size() <= kMaxResourceParticipants,
          "lease_acquisition_configuration");
  // The source currency check runs before every delivery and the leases are
  // checked again by the gate: each signature that these read is verified
  // once in this call.
  VerificationMemo memo;
  // The last 32 bytes of a 64-byte Ed25519 private key are its public key. Another length yields
  // an empty string, since `substr(32)` would throw on a shorter key.
  const std::string signerKey = actorKey.size() == 64 ? std::string(actorKey.substr(32)) : std::string();
  const std::string actorPin = memory->pinOf(draft.actor);
  require(publicKeyOK(signerKey) && actorPin == Encode(signerKey), "lease_acquisition_signer");

  const std::map<std::string, Outbox*> boxes = outboxes;
  ResourcePlan plan = resourceCopy(draft, "lease_acquisition_plan", "lease_acquisition_plan");
  require(plan.version == 1 && plan.network == memory->binding().network && isID(plan.actor),
          "lease_acquisition_scope");
  // Holds a pointer to `plan`, so later currency checks see the participants as sorted and filled
  // in by then. `plan` must stay in place while the holder is used.
  const SourceHolder holder{memory, &readers, owner, &plan, signerKey};
  sourceCurrent(holder, nullptr);

  // Everything that can be told without writing or sending anything.
  std::set<std::string> targets, pins;
  std::map<std::string, std::string> acquisitionIDs;
  // Refers to a slot of the vector, so after the sort below it may name another participant. Use
  // it only in this loop.
  const TaskFence& first = plan.participants.front().fence;
  for (const ResourceRequirement& p : plan.participants) {
    auto box = boxes.find(p.target);
    require(targets.insert(p.target).second && box != boxes.end() && box->second != nullptr && !hasReceipt(p) &&
                taskFenceOK(p.fence) && resourceVersionsOK(p.versions, p.fence, false),
            "lease_acquisition_participant");
    const std::string pin = resourcePeerPin(*memory, p.target);
    // Two target names with one pinned key would be the same receiver, which the set of names
    // cannot tell.
    require(pins.insert(pin).second, "resource_receiver_alias");
    const ChannelBinding& b = box->second->Binding();
    require(b.network == plan.network && b.local == plan.actor && b.peer == p.target && b.peerSigningKey == pin &&
                b.localSigningKey == actorPin,
            "lease_acquisition_outbox");
    const Command acquisition = historicalEffectCommand(p.leaseRequest, owner, plan.network, plan.actor, actorPin);
    checkLeaseRequest(plan, p, acquisition);
    checkLeaseGrant(p, owner);
    // One shared attempt is what lets the plan key below take it from the front participant.
    require(p.fence.attempt == first.attempt && p.fence.provider == first.provider &&
                p.fence.runtimeHash == first.runtimeHash,
            "lease_acquisition_binding");
    acquisitionIDs[p.target] = acquisition.id;
  }

  // Makes the hash independent of the caller's order and fixes the delivery order: device-3,
  // device-1, device-2 are served as 1, 2, 3.
  std::sort(plan.participants.begin(), plan.participants.end(),
            [](const ResourceRequirement& a, const ResourceRequirement& b) { return a.target < b.target; });
  const std::string hash = leasePlanHash(plan);
  const std::string key = leasePlanKey(plan.network, plan.source.task, plan.participants.front().fence.attempt);

  // Every outbox must accept the binding before any of them records it, so
  // a changed draft leaves no trace anywhere. Then each outbox records its
  // binding and its prepared entry with one flush, the binding first.
  for (const ResourceRequirement& p : plan.participants) boxes.at(p.target)->checkLeasePlan(key, hash);
  for (const ResourceRequirement& p : plan.participants) {
    boxes.at(p.target)->BindAndPrepare(key, hash, p.leaseRequest, p.leasePayload);
  }

  std::map<std::string, ValidatedLease> validated;
  for (ResourceRequirement& p : plan.participants) {
    // Repeated for each participant because a delivery can take long enough for the context to end
    // or the source to change.
    requireLiveContext(ctx);
    sourceCurrent(holder, nullptr);
    Outbox& box = *boxes.at(p.target);
    const std::string& id = acquisitionIDs.at(p.target);
    OutboxEntry entry = box.Entry(id);
    if (entry.phase != "terminal") {
      deliver(ctx, p.target, box, id);
      // `entry` is a snapshot, so it has to be read again to see what the delivery recorded.
      entry = box.Entry(id);
    }
    // A delivery that returns normally proves nothing; the recorded entry decides.
    require(entry.phase == "terminal" && entry.receipt && entry.via, "lease_acquisition_unconfirmed");
    p.leaseReceipt = *entry.receipt;
    // The via is kept only when another request, such as a recovery read, brought the receipt.
    if (requestHash(*entry.via) != requestHash(p.leaseRequest)) p.leaseVia = *entry.via;
    const std::string pin = memory->pinOf(plan.actor);
    // Terminal does not mean granted: a cancelled acquisition is terminal too and is refused here.
    ResourceLease lease = validateResourceLease(*memory, owner, plan.actor, pin, p);
    // Canonical(p) must be taken after the receipt and via are set, so that it describes the
    // completed participant.
    validated[p.target] = ValidatedLease{memory, Canonical(p), owner, plan.actor, pin, std::move(lease)};
  }

  // The gate takes the leases validated here instead of validating the same
  // participants again.
  std::unique_ptr<ResourceAdmission> gate =
      newResourceAdmissionOver(memory, readers, owner, actorKey, exchange, clock, plan, validated);
  // The successor replaces the first gate, which is closed; the check below is not run on this
  // path.
  if (refresh) {
    std::unique_ptr<ResourceAdmission> next = gate->Refresh(ctx);
    gate->Close();
    return next;
  }
  // A gate that fails its first check is closed before the original exception goes on to the
  // caller.
  try {
    gate->check(ctx, nullptr);
  } catch (...) {
    gate->Close();
    throw;
  }
  return gate;
}

}  // namespace security
