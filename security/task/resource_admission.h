// The resource gate of a task: one completed resource plan with its hash,
// and the means to observe its participants again (the actor's key, the
// resource exchange and the clock). Before an effect goes to any target the
// gate asks every participant, with a "security.task.resources" request
// signed under the lease's epoch, what it holds now; a moved version, a
// lease that changed hands or ends within 5 s, a moved task source or an
// earlier unconfirmed effect stops the effect. The gate also freezes an
// effect's envelope to the plan, and builds a successor gate over freshly
// observed versions.
//
// The gate never changes its plan or hash. Its lock is held for a whole
// observation pass, exchanges included (at most 2 s); inside it the memory
// store's lock is taken for moments, so the gate lock comes first.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "security/crypto.h"
#include "security/task/resource_plan.h"
#include "security/task_fence.h"

namespace security {

// The answer of a passed check.
struct ResourceCheckView {
  std::string planHash;
  int64_t participants = 0;
  bool completeDeclaredSet = false;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("plan_hash", &ResourceCheckView::planHash),
                      field("participants", &ResourceCheckView::participants),
                      field("complete_declared_set", &ResourceCheckView::completeDeclaredSet),
                      field("execution_authorized", &ResourceCheckView::executionAuthorized)};
  }
};

// Most bytes of an effect input the gate freezes.
inline constexpr size_t kMaxFrozenInput = 65536;
// Seconds an observation command is valid; least seconds an observed lease
// must have left.
inline constexpr int64_t kObservationValidity = 3;
inline constexpr int64_t kLeaseReserve = 5;

// The unsigned "security.task.resources" command by which a gate over
// `plan` observes participant `p` under its lease, with a fresh id, issued
// at `issued`, for the query `payload` (a TaskResourceQuery's JSON).
Command resourceObservationCommand(const ResourcePlan& plan, const ResourceRequirement& p, const ResourceLease& lease,
                                   std::string_view payload, int64_t issued);

struct ValidatedLease;

class ResourceAdmission {
 public:
  ~ResourceAdmission();
  ResourceAdmission(const ResourceAdmission&) = delete;
  ResourceAdmission& operator=(const ResourceAdmission&) = delete;

  // Observes every participant against the plan. `current` is the outbox
  // entry of the effect about to run, or null. Throws the first refusal.
  ResourceCheckView check(const CallContext& ctx, const PendingEffect* current);
  ResourceCheckView Check(const CallContext& ctx) { return check(ctx, nullptr); }
  // Observes every participant accepting moved versions and answers a new
  // gate over what it saw; this gate stays open.
  std::unique_ptr<ResourceAdmission> Refresh(const CallContext& ctx);
  // The envelope of an effect for `target`: the fence's hash, a copy of the
  // input and the plan hash with that participant's planned versions.
  TaskEffectEnvelope FreezeEffect(const std::string& target, std::string_view input);
  // Wipes the key copy; every later use fails with
  // "resource_admission_closed". A second call does nothing.
  void Close();

  // The source currency check on the gate's store, owner key, plan and
  // signer; the caller holds mutex(). "resource_admission_closed" once
  // closed.
  void sourceCurrentLocked(const PendingEffect* current) const;
  std::mutex& mutex() const { return mu_; }

  // Fixed for the gate's life.
  const std::string& hash() const { return hash_; }
  const ResourcePlan& plan() const { return plan_; }
  MemoryStore* memory() const { return memory_; }
  const std::string& root() const { return root_; }
  // The lease of the participant `target` as the gate checked it when it
  // was built (fixed for the gate's life); null for a target outside the
  // plan.
  const ResourceLease* heldLease(const std::string& target) const;
  // Whether Close ran; the caller holds mutex().
  bool closedLocked() const { return closed_; }

  std::string String() const { return "<native-resource-admission>"; }
  friend std::ostream& operator<<(std::ostream& out, const ResourceAdmission&) {
    return out << "<native-resource-admission>";
  }

 private:
  friend std::unique_ptr<ResourceAdmission> newResourceAdmissionOver(
      MemoryStore* memory, const TaskReaders& readers, const std::string& owner, std::string_view actorKey,
      ResourceExchange exchange, UnixClock clock, const ResourcePlan& plan,
      const std::map<std::string, ValidatedLease>& validated);
  ResourceAdmission() = default;
  // One observation of every participant; the copy of the plan with the
  // observed versions. Without `refresh` a moved version is refused.
  ResourcePlan observeLocked(const CallContext& ctx, const PendingEffect* current, bool refresh);

  // What the gate reads of each participant's grant, lease receipt and
  // fence, in plan order: opened and verified once when the gate is built,
  // since the plan never changes.
  struct HeldLease {
    ResourceLease lease;
    std::string fenceHash;
  };

  mutable std::mutex mu_;
  MemoryStore* memory_ = nullptr;
  TaskReaders readers_;
  std::string root_;
  ResourcePlan plan_;
  std::vector<HeldLease> held_;
  std::string hash_;
  SecretBytes key_;
  std::unique_ptr<Ed25519Signer> signer_;
  std::string signerKey_;
  ResourceExchange exchange_;
  UnixClock clock_;
  bool closed_ = false;
};

// Builds a gate over a completed plan: checks its shape, the actor's key
// against the store's pin, every participant's fence, versions and lease
// (validateResourceLease), sorts the participants by target and takes the
// plan hash, then runs the source currency check. `actorKey` is the actor's
// 64-byte Ed25519 private key, of which the gate keeps its own copy.
// Refusals: "resource_admission_configuration", "resource_plan_oversize",
// "resource_plan_invalid", "resource_actor_signer",
// "resource_plan_participant", "resource_receiver_alias",
// "resource_plan_source_mismatch", "resource_plan_attempt_mismatch",
// "resource_plan_provider_mismatch", and the codes of resourcePeerPin,
// validateResourceLease and sourceCurrent.
std::unique_ptr<ResourceAdmission> NewResourceAdmission(MemoryStore* memory, const TaskReaders& readers,
                                                        const std::string& owner, std::string_view actorKey,
                                                        ResourceExchange exchange, UnixClock clock,
                                                        const ResourcePlan& plan);

// What validateResourceLease answered for one completed participant on one
// memory store (whose network and pins never change): the participant's
// canonical JSON, the owner key, actor and actor pin it was checked under,
// and the lease.
struct ValidatedLease {
  const MemoryStore* memory = nullptr;
  std::string participant;
  std::string owner, actor, actorPin;
  ResourceLease lease;
};

// The same, where `validated` (target -> lease) holds leases that the caller
// validated already: a participant whose bytes, store, owner key, actor and
// actor pin are those of its entry takes that lease instead of being
// validated again. Every other check runs as in NewResourceAdmission.
std::unique_ptr<ResourceAdmission> newResourceAdmissionOver(MemoryStore* memory, const TaskReaders& readers,
                                                            const std::string& owner, std::string_view actorKey,
                                                            ResourceExchange exchange, UnixClock clock,
                                                            const ResourcePlan& plan,
                                                            const std::map<std::string, ValidatedLease>& validated);

}  // namespace security
