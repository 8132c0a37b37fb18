/*
 * Turns a task and its list of wanted targets into a signed resource plan, and checks the leases
 * that such a plan later brings back. Preparation reads the task's source, tests the grants, asks
 * each target in turn for its versions and present writer, and signs a lease acquisition that fits
 * the answer. It returns a draft with empty receipts: the caller sends the acquisitions and fills
 * the receipts in, after which each participant can be validated as a lease. The source is checked
 * before the first exchange and again after the last, because the task may move while targets are
 * being asked.
 */
#include "security/task/resource_plan.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "security/cancel.h"
#include "security/encoding.h"
#include "security/lease_evidence.h"
#include "security/receipt.h"
#include "security/recovery.h"
#include "security/rejected.h"
#include "security/stored_request.h"
#include "security/task/continuations.h"
#include "security/task_fence.h"
#include "security/task_preparation.h"
#include "security/writer.h"

namespace security {

namespace {

constexpr std::string_view kPrepareAction = "security.task.prepare";
constexpr std::string_view kResourcesAction = "security.task.resources";
constexpr std::string_view kAcquireAction = "security.writer.acquire";

// The actions every requirement's grant must allow besides its own: the
// plan's preparation, observation, lease acquisition and its recovery read.
constexpr std::string_view kPlanControls[] = {kPrepareAction, kResourcesAction, kAcquireAction, kResultRead};

// Whether the grant is the owner's well-formed grant to the actor's key on
// the target in the network.
bool grantTo(const Grant& g, const std::string& network, const std::string& target, const std::string& actor,
             const std::string& actorPin) {
  // The key is compared as well as the name, so a grant written for another key of the same actor
  // does not count.
  return storedGrantShapeOK(g) && g.network == network && g.target == target && g.subject == actor &&
         g.subjectKey == actorPin;
}

// The raw public key of a 64-byte Ed25519 private key, or "" for any other
// length.
std::string publicHalf(std::string_view key) {
  // The private key is stored as a 32-byte seed followed by the 32-byte public key. Any other
  // length gives an empty string, which callers refuse as a bad key, where substr on a short key
  // would throw out_of_range.
  return key.size() == 64 ? std::string(key.substr(32)) : std::string();
}

}  // namespace

// The plan is taken by value, so sorting does not disturb the caller's order. Targets must be
// unique for a stable hash, since std::sort may leave two equal ones in either order.
std::string resourcePlanHash(ResourcePlan plan) {
  std::sort(plan.participants.begin(), plan.participants.end(),
            [](const ResourceRequirement& a, const ResourceRequirement& b) { return a.target < b.target; });
  return Hash(Canonical(plan));
}

void requireLiveContext(const CallContext& ctx) {
  // The stop is tested first, so a context that is both cancelled and past its deadline reports
  // the cancellation.
  if (ctx.stop.stop_requested()) throw Cancelled();
  if (ctx.ended()) throw DeadlineExceeded();
}

CallContext observationContext(const CallContext& parent) {
  // The budget starts anew at each call. A caller that asks several targets must therefore also
  // measure the whole pass, as PrepareResourcePlan does from its own start time.
  CallContext c;
  c.stop = parent.stop;
  c.deadline = parent.bound(CallContext::Clock::now() + kObservationBudget);
  return c;
}

std::optional<TaskWriterCommit> leaseCommittedTo(const Outcome& outcome, const std::string& subject,
                                                 const TaskFence& fence) {
  // The outcome must be a committed lease for this subject and fence; anything else gives nullopt,
  // not an exception. Epoch and expiry are not compared here, so a caller that depends on them
  // must check them on the returned commit.
  TaskWriterCommit commit;
  if (outcome.state != "completed" || outcome.code != "writer_committed" ||
      !strictlyDecodes(outcome.payload, commit) || commit.writer.subject != subject ||
      taskFenceHash(commit.task) != taskFenceHash(fence)) {
    return std::nullopt;
  }
  return commit;
}

std::string resourcePeerPin(MemoryStore& store, const std::string& target) {
  std::lock_guard g(store.mutex());
  require(store.availableLocked(), "memory_unavailable");
  auto it = store.pins().find(target);
  std::string raw;
  // A name without a pin and a pin that does not decode to exactly 32 bytes are refused alike. The
  // encoded form is returned, copied while the store's lock is still held.
  require(it != store.pins().end() && decodeCanonical(it->second, 32, raw), "resource_receiver_not_pinned");
  return it->second;
}

namespace {

// The last part of the source currency check: no earlier effect of the task
// awaits its receiver's check, except the continuation of `current`.
void priorEffectsConfirmed(const SourceHolder& h, const PendingEffect* current) {
  const ResourcePlan& plan = *h.plan;
  const std::string& conversation = plan.source.conversation;
  const std::string& task = plan.source.task;
  std::vector<ContinuationView> views = Continuations(*h.memory, *h.readers, conversation, task, h.root, {});
  // Both hashes are computed once, before the loop. Without a current effect they stay empty and
  // are never compared.
  std::string currentRequest, currentPayload;
  if (current != nullptr) {
    currentRequest = requestHash(current->request);
    currentPayload = Hash(current->payload);
  }
  for (const ContinuationView& v : views) {
    if (!v.needsReceiverCheck) continue;
    // An effect is exempt only if author, id, request and payload all match and its receipt is not
    // yet verified. Reusing the id with another payload is not enough, and a second unconfirmed
    // effect still blocks even when the current one is exempt.
    bool itself = current != nullptr && !v.receiptVerified && v.author == plan.actor && v.id == current->id &&
                  v.requestHash == currentRequest && v.payloadHash == currentPayload;
    require(itself, "resource_prior_result_unconfirmed");
  }
}

}  // namespace

void sourceCurrent(const SourceHolder& h, const PendingEffect* current) {
  const ResourcePlan& plan = *h.plan;
  // The text is read anew and compared with what the plan recorded. The cast compares just the
  // request part of the context, so the goal hash needs its own comparison.
  TaskTextContext text = PrepareTaskText(*h.memory, *h.readers, plan.source.conversation, plan.source.task, {});
  require(static_cast<const TaskTextRequest&>(text) == plan.source && text.goalHash == plan.goalHash,
          "resource_source_changed");
  // The pin is read again because a plan signed under a key that is no longer the actor's must not
  // go on.
  require(h.memory->pinOf(plan.actor) == Encode(h.signerKey), "resource_actor_changed");
  priorEffectsConfirmed(h, current);
}

ResourceLease validateResourceLease(MemoryStore& memory, const std::string& owner, const std::string& actor,
                                    const std::string& actorPin, const ResourceRequirement& p) {
  // No clock is read in this function: it proves that the lease was granted as the plan says, not
  // that it still runs. A caller that needs a live lease must compare the returned writer's expiry
  // with its own time.
  const std::string& network = memory.binding().network;
  Command acquisition = historicalEffectCommand(p.leaseRequest, owner, network, actor, actorPin);
  std::string pin = resourcePeerPin(memory, p.target);
  const std::string fenceHash = taskFenceHash(p.fence);

  WriterChange change;
  // The tests run from left to right, so the change is read only after it has decoded and its task
  // only once it is present. The fence inside the signed acquisition must equal the participant's,
  // which stops a lease taken for one fence from serving another.
  require(acquisition.target == p.target && acquisition.action == kAcquireAction &&
              Hash(p.leasePayload) == acquisition.payloadHash && strictlyDecodes(p.leasePayload, change) &&
              change.version == 2 && change.task && taskFenceHash(*change.task) == fenceHash && change.ttl >= 5 &&
              change.ttl <= 60,
          "resource_lease_scope");

  Receipt receipt =
      verifyLeaseEvidence(p.leaseRequest, p.leasePayload, p.leaseVia, p.leaseReceipt, pin, owner, network, actor,
                          actorPin);
  // The inputs of the proof are kept with its results, so the evidence returned with the lease
  // names the exact keys, request and receipt it was checked against.
  LeaseEvidenceProof evidence{owner,
                              network,
                              actor,
                              actorPin,
                              pin,
                              p.leaseRequest,
                              std::string(std::string_view(p.leasePayload)),
                              p.leaseVia,
                              p.leaseReceipt,
                              acquisition,
                              receipt};
  TaskWriterCommit commit;
  // A commit within the command's validity sets an expiry between issue plus ttl and the command's
  // expiry plus ttl, the upper end excluded. For a command issued at 1000, expiring at 1030, with
  // a ttl of 60, an expiry of 1060 to 1089 passes and 1090 is refused.
  require(receipt.outcome.state == "completed" && receipt.outcome.code == "writer_committed" &&
              receipt.policyRevision <= uint64_t(kMaxSafeInteger) && strictlyDecodes(receipt.outcome.payload, commit) &&
              commit.writer.subject == actor && commit.writer.epoch == acquisition.epoch && writerOK(commit.writer) &&
              taskFenceHash(commit.task) == fenceHash && commit.writer.expires >= acquisition.issued + change.ttl &&
              commit.writer.expires < acquisition.expires + change.ttl,
          "resource_lease_receipt");

  Grant grant;
  openSigned(p.grant, owner, grant);
  require(grantTo(grant, network, p.target, actor, actorPin) && contains(grant.actions, kResourcesAction),
          "resource_observation_grant");
  // The grant must cover the fence in full: one action or resource outside it refuses the
  // participant.
  for (const std::string& a : p.fence.actions) require(contains(grant.actions, a), "resource_observation_scope");
  for (const std::string& r : p.fence.resources) require(contains(grant.resources, r), "resource_observation_scope");
  return ResourceLease{grant.id, grant.revision, commit.writer, std::move(evidence)};
}

ResourcePlan PrepareResourcePlan(const CallContext& ctx, MemoryStore* memory, const TaskReaders& readers,
                                 const std::string& owner, const std::string& actor,
                                 const std::string& conversation, const std::string& task,
                                 const std::string& attempt, const std::string& provider,
                                 const std::string& runtimeHash, const List<TaskResourceRequirement>& requirements,
                                 std::string_view actorKey, const ResourceExchange& exchange,
                                 const UnixClock& clock) {
  // The null test comes first because the store is used right below. Nothing is read or sent until
  // all arguments have passed.
  require(memory != nullptr && !actorKey.empty() && exchange && clock && isID(actor) && isID(attempt) &&
              isID(provider) && isHashID(runtimeHash) && !requirements.empty() &&
              requirements.size() <= kMaxResourceParticipants,
          "task_preparation_configuration");
  // Grants, receipts and the source's events are each verified once in
  // this call, however many checks read them.
  VerificationMemo memo;
  const std::string signerKey = publicHalf(actorKey);
  const std::string actorPin = memory->pinOf(actor);
  // A key of the wrong length has become an empty string and fails here, before the signer is
  // built from it. The key must also be the one pinned for the actor, or the targets' receipts
  // would concern someone else.
  require(publicKeyOK(signerKey) && actorPin == Encode(signerKey), "task_preparation_signer");
  Ed25519Signer signer(actorKey);

  List<TaskResourceRequirement> wanted =
      resourceCopy(requirements, "task_preparation_inventory", "task_preparation_inventory");
  // Target order decides both the order of the exchanges and that of the participants in the plan.
  std::sort(wanted.begin(), wanted.end(),
            [](const TaskResourceRequirement& a, const TaskResourceRequirement& b) { return a.target < b.target; });

  TaskTextContext text = PrepareTaskText(*memory, readers, conversation, task, {});
  ResourcePlan plan;
  plan.network = memory->binding().network;
  plan.actor = actor;
  plan.source = static_cast<const TaskTextRequest&>(text);
  plan.goalHash = text.goalHash;
  plan.participants = List<ResourceRequirement>(std::vector<ResourceRequirement>{});
  // The holder points at the plan rather than copying it, so the plan must already have its
  // source, goal and actor here, and must stay in place until the last check.
  const SourceHolder holder{memory, &readers, owner, &plan, signerKey};
  // The source was read just now and the actor's pin checked against the
  // signer above: what is left of the currency check before anything is
  // sent is the earlier effects.
  priorEffectsConfirmed(holder, nullptr);

  // Inventory: everything that can be told without asking a target.
  std::set<std::string> targets, pins;
  std::vector<std::string> targetPins;
  std::vector<Grant> grants;
  for (const TaskResourceRequirement& r : wanted) {
    // insert reports false for a target already seen, so a repeated name is refused before any
    // grant is opened.
    require(isID(r.target) && targets.insert(r.target).second && ordered(r.actions, true) &&
                ordered(r.resources, false),
            "task_preparation_inventory");
    std::string pin = resourcePeerPin(*memory, r.target);
    // Two names may share one key: "device-1" and an alias of it pass the name test, but the
    // second fails here, as both would lead to the same device.
    require(pins.insert(pin).second, "resource_receiver_alias");
    targetPins.push_back(pin);
    Grant g;
    openSigned(r.grant, owner, g);
    require(grantTo(g, plan.network, r.target, actor, actorPin), "task_preparation_grant");
    for (const std::string& a : r.actions) require(contains(g.actions, a), "task_preparation_not_granted");
    for (std::string_view a : kPlanControls) require(contains(g.actions, a), "task_preparation_not_granted");
    for (const std::string& res : r.resources) require(contains(g.resources, res), "task_preparation_resource_denied");
    // Grants and pins are stored in the order of the wanted list, so index i means the same target
    // in all three during the observation pass.
    grants.push_back(std::move(g));
  }

  // Observation: each target in turn, the whole pass within its budget.
  const auto start = CallContext::Clock::now();
  for (size_t i = 0; i < wanted.size(); ++i) {
    const TaskResourceRequirement& r = wanted[i];
    const Grant& g = grants[i];
    requireLiveContext(ctx);
    TaskFence fence;
    fence.version = 1;
    fence.task = task;
    fence.conversation = conversation;
    fence.goalHash = plan.goalHash;
    fence.attempt = attempt;
    fence.provider = provider;
    fence.runtimeHash = runtimeHash;
    fence.checkpointHash = plan.source.sourceEventHash;
    fence.actions = r.actions;
    fence.resources = r.resources;
    require(taskFenceOK(fence), "task_preparation_fence");

    // A random nonce gives each query its own id, so preparing again asks the target afresh
    // instead of repeating an earlier command.
    const std::string nonce = RandomBytes(16);
    const std::string query = Canonical(TaskPreparationQuery{1, fence});
    Command c;
    c.version = 1;
    c.kind = "command";
    c.network = plan.network;
    c.id = "prepare-" + Hash(nonce);
    c.subject = actor;
    c.target = r.target;
    c.grantID = g.id;
    c.grantRevision = g.revision;
    c.action = kPrepareAction;
    c.resource = r.resources.front();
    // The writer's epoch is not known yet, since this query is what brings it back; the
    // acquisition below carries the real one.
    c.epoch = 0;
    c.issued = clock();
    c.expires = c.issued + kPreparationValidity;
    c.payloadHash = Hash(query);
    const Request request{r.grant, SignWith(c, &signer)};
    Signed answer;
    {
      const CallContext bounded = observationContext(ctx);
      answer = exchange(bounded, r.target, request, query);
    }
    // Time is taken from the start of the pass, not of this exchange, so slow targets share one
    // budget. A late answer is dropped even if it is valid.
    require(CallContext::Clock::now() - start <= kObservationBudget, "task_preparation_stale");
    Receipt receipt = VerifyReceipt(answer, targetPins[i], c, requestHash(request));

    TaskPreparationObservation seen;
    // The observation must echo the exact fence and fall within the command's own validity, its
    // start included and its end not, so an answer about another task or moment is not used.
    require(receipt.outcome.state == "completed" && receipt.outcome.code == "task_preparation_observed" &&
                strictlyDecodes(receipt.outcome.payload, seen) && seen.version == 1 && !seen.executionAuthorized &&
                !seen.reconciliationRequired && taskFenceHash(seen.fence) == taskFenceHash(fence) &&
                writerOK(seen.writer) && c.issued <= seen.observedAt && seen.observedAt < c.expires &&
                resourceVersionsOK(seen.versions, fence, false),
            "task_preparation_not_ready");

    // The clock is read again because the exchange took time. The command must still be valid and
    // the grant must last at least the margin beyond now.
    const int64_t now = clock();
    require(c.issued <= now && now < c.expires && g.expires >= now + kGrantMargin, "task_preparation_expired");
    uint64_t epoch = seen.writer.epoch;
    // A live writer must be the actor, who keeps the epoch; an expired one may be succeeded by
    // raising it. With epoch 7, the actor's running lease is acquired again under 7 and an expired
    // lease under 8. At the largest safe integer there is no next epoch, so the plan is refused.
    if (seen.writer.expires > now) {
      require(seen.writer.subject == actor, "task_preparation_writer_busy");
    } else {
      require(epoch < uint64_t(kMaxSafeInteger), "writer_epoch_exhausted");
      ++epoch;
    }

    const std::string leasePayload = Canonical(WriterChange{2, seen.writer, kAcquisitionLease, fence});
    // Starting from the query's command keeps its network, subject, target, grant and resource.
    // Whatever must differ is overwritten below, before signing.
    Command acquire = c;
    // Unlike the query's id, this one is derived from network, task, attempt and target, so
    // preparing the same attempt again gives the same id. Hashing a JSON list keeps the parts
    // distinct: "a" with "bc" does not match "ab" with "c".
    acquire.id = "acquire-" + Hash(Canonical(List<std::string>{plan.network, task, attempt, r.target}));
    acquire.action = kAcquireAction;
    acquire.epoch = epoch;
    acquire.issued = now;
    acquire.expires = now + kAcquisitionValidity;
    acquire.payloadHash = Hash(leasePayload);

    ResourceRequirement p;
    p.target = r.target;
    p.grant = r.grant;
    p.fence = fence;
    p.leaseRequest = Request{r.grant, SignWith(acquire, &signer)};
    p.leasePayload = Bytes(leasePayload);
    // The empty receipt marks a draft. It is replaced once the target has answered the
    // acquisition, and a participant that still has it cannot be validated.
    p.leaseReceipt = Signed{"", ""};
    p.versions = seen.versions;
    plan.participants.push_back(std::move(p));
  }

  // The exchanges took time, in which the source, the actor's pin or the earlier effects may have
  // changed, so the full check runs before the plan is handed out.
  sourceCurrent(holder, nullptr);
  plan.version = 1;
  return plan;
}

}  // namespace security
