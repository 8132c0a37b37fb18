/*
 * Builds a gate over a completed plan and runs its observation passes. Construction checks the
 * actor's key and the participants' fences and leases, then fixes the plan order, the hash and the
 * held leases, which later passes read by index. `check` and `Refresh` share observeLocked, which
 * puts one signed exchange per participant between two source currency checks; they differ in
 * whether a moved version is refused or carried into a new gate. Passes, freezing and closing hold
 * `mu_` to their end, so Close waits for a running pass and later calls find `closed_` set.
 */
#include "security/task/resource_admission.h"

#include <algorithm>
#include <map>
#include <set>

#include "security/encoding.h"
#include "security/receipt.h"
#include "security/rejected.h"
#include "security/task_preparation.h"
#include "security/writer.h"

namespace security {

std::unique_ptr<ResourceAdmission> NewResourceAdmission(MemoryStore* memory, const TaskReaders& readers,
                                                        const std::string& owner, std::string_view actorKey,
                                                        ResourceExchange exchange, UnixClock clock,
                                                        const ResourcePlan& plan) {
  return newResourceAdmissionOver(memory, readers, owner, actorKey, std::move(exchange), std::move(clock), plan, {});
}

std::unique_ptr<ResourceAdmission> newResourceAdmissionOver(MemoryStore* memory, const TaskReaders& readers,
                                                            const std::string& owner, std::string_view actorKey,
                                                            ResourceExchange exchange, UnixClock clock,
                                                            const ResourcePlan& plan,
                                                            const std::map<std::string, ValidatedLease>& validated) {
  require(memory != nullptr && !actorKey.empty() && exchange && clock, "resource_admission_configuration");
  // Each lease's grant is opened by several checks, and the source currency
  // check reads the source's events: each signature is verified once here.
  VerificationMemo memo;
  ResourcePlan copy = resourceCopy(plan, "resource_plan_oversize", "resource_plan_invalid");
  require(copy.version == 1 && copy.network == memory->binding().network && isID(copy.actor) &&
              isHashID(copy.goalHash) && !copy.participants.empty() &&
              copy.participants.size() <= kMaxResourceParticipants,
          "resource_plan_invalid");

  // The constructor is private, so make_unique cannot reach it. A refusal further down destroys
  // the half-built gate, whose destructor runs Close and wipes the key copy.
  std::unique_ptr<ResourceAdmission> gate(new ResourceAdmission());
  // Must come before substr(32): with exactly 64 bytes, bytes 32 to 63 are the public half that is
  // compared with the pin. A key under 32 bytes would otherwise raise std::out_of_range instead of
  // a refusal.
  require(actorKey.size() == 64, "resource_actor_signer");
  gate->key_ = SecretBytes(actorKey);
  gate->signerKey_ = std::string(actorKey.substr(32));
  std::string actorPin;
  {
    // The store lock covers just this lookup. An actor without a pin leaves `actorPin` empty, to
    // be refused by the comparison below.
    std::lock_guard g(memory->mutex());
    auto it = memory->pins().find(copy.actor);
    if (it != memory->pins().end()) actorPin = it->second;
  }
  require(publicKeyOK(gate->signerKey_) && actorPin == Encode(gate->signerKey_), "resource_actor_signer");

  std::set<std::string> targets, pins;
  std::map<std::string, ResourceLease> leases;
  // Attempt, provider and runtime hash are compared with this one participant, which makes them
  // equal across the plan. The reference is good only until the sort below moves the elements.
  const ResourceRequirement& first = copy.participants.front();
  for (const ResourceRequirement& p : copy.participants) {
    require(isID(p.target) && targets.insert(p.target).second && taskFenceOK(p.fence) &&
                resourceVersionsOK(p.versions, p.fence, false),
            "resource_plan_participant");
    // Two target names pinned to the same key are one receiver: targets "a" and "b" sharing a pin
    // would otherwise count as two independent answers.
    require(pins.insert(resourcePeerPin(*memory, p.target)).second, "resource_receiver_alias");
    require(p.fence.task == copy.source.task && p.fence.conversation == copy.source.conversation &&
                p.fence.goalHash == copy.goalHash && p.fence.checkpointHash == copy.source.sourceEventHash,
            "resource_plan_source_mismatch");
    require(p.fence.attempt == first.fence.attempt, "resource_plan_attempt_mismatch");
    require(p.fence.provider == first.fence.provider && p.fence.runtimeHash == first.fence.runtimeHash,
            "resource_plan_provider_mismatch");
    // A lease validated on the same bytes under the same store, owner key,
    // actor and actor pin gives the same answer: validateResourceLease
    // reads nothing else, and a store's network and pins never change.
    auto known = validated.find(p.target);
    // A mismatch here is no refusal; the participant is simply validated afresh. The canonical
    // JSON is compared last, so it is built only when the cheaper fields agree.
    if (known != validated.end() && known->second.memory == memory && known->second.owner == owner &&
        known->second.actor == copy.actor && known->second.actorPin == actorPin &&
        known->second.participant == Canonical(p)) {
      leases.emplace(p.target, known->second.lease);
    } else {
      leases.emplace(p.target, validateResourceLease(*memory, owner, copy.actor, actorPin, p));
    }
  }
  // Makes the hash independent of the order in which the caller listed participants: "b", "a" and
  // "a", "b" give the same plan. Targets are unique by now, so the order is unambiguous.
  std::sort(copy.participants.begin(), copy.participants.end(),
            [](const ResourceRequirement& a, const ResourceRequirement& b) { return a.target < b.target; });
  // Keeps `held_[i]` the lease of `participants[i]`, which observeLocked and heldLease rely on.
  // The leases were keyed by target because the sort came after validation.
  for (const ResourceRequirement& p : copy.participants) {
    gate->held_.push_back(ResourceAdmission::HeldLease{std::move(leases.at(p.target)), taskFenceHash(p.fence)});
  }

  gate->memory_ = memory;
  gate->readers_ = readers;
  gate->root_ = owner;
  // Taken after the sort and before the move on the next line, which would leave nothing
  // dependable to hash.
  gate->hash_ = Hash(Canonical(copy));
  gate->plan_ = std::move(copy);
  gate->signer_ = std::make_unique<Ed25519Signer>(gate->key_.view());
  gate->exchange_ = std::move(exchange);
  gate->clock_ = std::move(clock);
  // Runs without `mu_`, since no other thread can reach the gate yet. No effect is pending at this
  // point, hence null.
  gate->sourceCurrentLocked(nullptr);
  return gate;
}

ResourceAdmission::~ResourceAdmission() { Close(); }

// Needs no lock, as the plan and `held_` stay unchanged after construction, even by Close. The
// pointer lives as long as the gate.
const ResourceLease* ResourceAdmission::heldLease(const std::string& target) const {
  for (size_t i = 0; i < plan_.participants.size(); ++i) {
    if (plan_.participants[i].target == target) return &held_[i].lease;
  }
  return nullptr;
}

Command resourceObservationCommand(const ResourcePlan& plan, const ResourceRequirement& p, const ResourceLease& lease,
                                   std::string_view payload, int64_t issued) {
  Command c;
  c.version = 1;
  c.kind = "command";
  c.network = plan.network;
  c.id = "resource-" + Hash(RandomBytes(16));
  c.subject = plan.actor;
  c.target = p.target;
  c.grantID = lease.grantID;
  c.grantRevision = lease.grantRevision;
  c.action = "security.task.resources";
  // Requires a fence with at least one resource, since front() on an empty list is undefined.
  c.resource = p.fence.resources.front();
  c.epoch = lease.writer.epoch;
  c.issued = issued;
  c.expires = issued + kObservationValidity;
  // Ties the signed command to the query, which travels beside it as separate bytes.
  c.payloadHash = Hash(payload);
  return c;
}

void ResourceAdmission::sourceCurrentLocked(const PendingEffect* current) const {
  require(!closed_, "resource_admission_closed");
  sourceCurrent(SourceHolder{memory_, &readers_, root_, &plan_, signerKey_}, current);
}

// Asks participants one after another and throws at the first refusal. Results gather in a local
// copy, so a failed pass leaves the gate's plan as it was.
ResourcePlan ResourceAdmission::observeLocked(const CallContext& ctx, const PendingEffect* current, bool refresh) {
  // The source's events are read before and after the exchanges: their
  // signatures are verified once in this pass.
  VerificationMemo memo;
  // The plan was read strictly when the gate was built and never changes,
  // so a plain copy is the private copy whose versions this pass updates.
  ResourcePlan copy = plan_;
  // Also refuses a closed gate, whose `signer_` is null, before the loop signs with it.
  sourceCurrentLocked(current);

  size_t observed = 0;
  const auto start = CallContext::Clock::now();
  for (size_t i = 0; i < copy.participants.size(); ++i) {
    ResourceRequirement& p = copy.participants[i];
    const HeldLease& held = held_[i];
    requireLiveContext(ctx);
    const std::string pin = resourcePeerPin(*memory_, p.target);

    const TaskResourceQuery query{1, hash_, held.fenceHash};
    const std::string payload = Canonical(query);
    const Command c = resourceObservationCommand(plan_, p, held.lease, payload, clock_());
    const Request request{p.grant, SignWith(c, signer_.get())};

    const auto began = CallContext::Clock::now();
    Signed answer;
    {
      const CallContext bounded = observationContext(ctx);
      answer = exchange_(bounded, p.target, request, payload);
    }
    const auto ended = CallContext::Clock::now();
    // The budget covers the pass in total, not just one exchange: under 2 s, three exchanges of
    // 0.8 s each end 2.4 s after the start, and the third is refused.
    require(ended - began <= kObservationBudget && ended - start <= kObservationBudget,
            "resource_observation_stale");
    Receipt receipt = VerifyReceipt(answer, pin, c, requestHash(request));

    TaskResourceObservation seen;
    // The order matters: strictlyDecodes fills `seen`, which the later conditions read. The answer
    // must echo this plan's hash and fence hash, name the writer of the held lease and claim no
    // authority to execute.
    require(receipt.outcome.state == "completed" && receipt.outcome.code == "task_resources_observed" &&
                strictlyDecodes(receipt.outcome.payload, seen) && seen.version == 1 && !seen.executionAuthorized &&
                seen.planHash == hash_ && seen.fenceHash == query.fenceHash && seen.writer == held.lease.writer,
            "resource_observation_not_ready");
    // Measured on the participant's own observation time, not the gate's clock: observed at 1000,
    // a lease ending at 1005 passes and one ending at 1004 is refused.
    require(seen.observedAt >= 1 && !seen.reconciliationRequired &&
                seen.writer.expires >= seen.observedAt + kLeaseReserve,
            "resource_observation_not_ready");
    require(resourceVersionsOK(seen.versions, p.fence, false), "resource_observation_not_ready");
    // Equality is required, not just no decrease: planned 7 and seen 8 stops a check, while a
    // refresh carries 8 into the copy.
    if (!refresh) {
      for (const auto& [resource, version] : p.versions) {
        require(seen.versions.at(resource) == version, "resource_artifact_changed");
      }
    }
    p.versions = seen.versions;
    ++observed;
  }

  // The source may have moved while the exchanges ran, so the answers count only if it is still
  // current now.
  sourceCurrentLocked(current);
  require(observed == copy.participants.size(), "resource_incomplete");
  return copy;
}

ResourceCheckView ResourceAdmission::check(const CallContext& ctx, const PendingEffect* current) {
  std::lock_guard g(mu_);
  ResourcePlan seen = observeLocked(ctx, current, false);
  return ResourceCheckView{hash_, int64_t(seen.participants.size()), true, false};
}

// The successor goes through full construction, lease validation included, and has its own hash
// when a version moved. Holding `mu_` until it is built keeps Close from wiping `key_` while its
// view is in use.
std::unique_ptr<ResourceAdmission> ResourceAdmission::Refresh(const CallContext& ctx) {
  std::lock_guard g(mu_);
  ResourcePlan seen = observeLocked(ctx, nullptr, true);
  return NewResourceAdmission(memory_, readers_, root_, key_.view(), exchange_, clock_, seen);
}

TaskEffectEnvelope ResourceAdmission::FreezeEffect(const std::string& target, std::string_view input) {
  std::lock_guard g(mu_);
  require(!closed_, "resource_admission_closed");
  require(!input.empty() && input.size() <= kMaxFrozenInput, "resource_effect_input");
  for (const ResourceRequirement& p : plan_.participants) {
    if (p.target != target) continue;
    TaskEffectEnvelope e;
    e.version = 1;
    e.fenceHash = taskFenceHash(p.fence);
    e.input = Bytes(std::string(input));
    // Binds the input to this gate's plan and planned versions without asking the participant
    // again. After a refresh that saw moved versions, the successor has to freeze its own
    // envelope.
    e.admission = ResourceEffectBinding{hash_, p.versions};
    return e;
  }
  throw Rejected("resource_dispatch_not_declared");
}

// May run twice, as the destructor calls it after an explicit Close; the null test on `signer_`
// covers that. The plan, hash and held leases stay readable.
void ResourceAdmission::Close() {
  std::lock_guard g(mu_);
  key_.clear();
  if (signer_) signer_->close();
  signer_.reset();
  closed_ = true;
}

}  // namespace security
