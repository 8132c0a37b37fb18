// Resource plans. Before a native task changes anything on another device
// of its network, the actor (this installation) asks each participating
// target what it would accept and what its resources' versions are
// ("security.task.prepare"), and drafts a plan: per target the task fence,
// the observed versions and a writer-lease acquisition already signed by
// the actor but not yet sent. The lease acquisition later completes the
// plan with the targets' lease receipts; the resource gate
// (resource_admission.h) holds the completed plan and observes every
// participant again before each effect.
//
// Two plan hashes are in use and never interchangeable: the hash of the
// draft (no lease receipts), which the lease outboxes bind, and the hash of
// the completed plan, which the gate sends in every observation and freezes
// into every effect. Both are resourcePlanHash of the respective plan.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/call_context.h"
#include "security/memory/store.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/task/continuations.h"
#include "security/task/readers.h"
#include "security/task/task_text.h"
#include "security/task_hooks.h"
#include "security/writer.h"

namespace security {

// Most participants of one plan.
inline constexpr size_t kMaxResourceParticipants = 16;
// Seconds a preparation command is valid; an acquisition command; the lease
// an acquisition asks for; how long the grant must outlive the acquisition.
inline constexpr int64_t kPreparationValidity = 10;
inline constexpr int64_t kAcquisitionValidity = 30;
inline constexpr int64_t kAcquisitionLease = 60;
inline constexpr int64_t kGrantMargin = 60;
// Wall time one observation exchange, and one whole pass, may take.
inline constexpr auto kObservationBudget = std::chrono::seconds(2);

// Sends one signed request (a resource observation, or the stop of a text
// generation) to a target and answers the target's signed receipt. The
// context bounds the exchange: an implementation must give up at its
// deadline or when it is cancelled.
using ResourceExchange = std::function<Signed(const CallContext& ctx, const std::string& target,
                                              const Request& request, std::string_view payload)>;
// The current time in whole Unix seconds.
using UnixClock = std::function<int64_t()>;

// One requested participant of a task.
struct TaskResourceRequirement {
  std::string target;
  Signed grant;
  List<std::string> actions;
  List<std::string> resources;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("target", &TaskResourceRequirement::target),
                      field("grant", &TaskResourceRequirement::grant),
                      field("actions", &TaskResourceRequirement::actions),
                      field("resources", &TaskResourceRequirement::resources)};
  }
};

// One participant of a plan. A draft's lease receipt is empty (both texts)
// and it has no lease_via.
struct ResourceRequirement {
  std::string target;
  Signed grant;
  TaskFence fence;
  Request leaseRequest;
  Bytes leasePayload;
  Signed leaseReceipt;
  std::optional<Request> leaseVia;
  Map<std::string> versions;
  static constexpr auto fields() {
    using json::field;
    using R = ResourceRequirement;
    return std::tuple{field("target", &R::target),
                      field("grant", &R::grant),
                      field("fence", &R::fence),
                      field("lease_request", &R::leaseRequest),
                      field("lease_payload", &R::leasePayload),
                      field("lease_receipt", &R::leaseReceipt),
                      field("lease_via", &R::leaseVia, json::omitEmpty),
                      field("versions", &R::versions)};
  }
};

// The resource plan of one task attempt; participants in ascending target
// order.
struct ResourcePlan {
  int64_t version = 0;
  std::string network;
  std::string actor;
  TaskTextRequest source;
  std::string goalHash;
  List<ResourceRequirement> participants;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &ResourcePlan::version),
                      field("network", &ResourcePlan::network),
                      field("actor", &ResourcePlan::actor),
                      field("source", &ResourcePlan::source),
                      field("goal_hash", &ResourcePlan::goalHash),
                      field("participants", &ResourcePlan::participants)};
  }
};

// The outbox entry of the effect about to be run: its id, request and
// payload. Its own unconfirmed continuation does not block it.
struct PendingEffect {
  std::string id;
  Request request;
  std::string payload;
};

// Hash of the plan's canonical JSON with its participants sorted by target.
std::string resourcePlanHash(ResourcePlan plan);

// A private copy of a value through its canonical JSON and the strict
// reader (262144 bytes, 4096 values): `tooLarge` when it cannot be encoded
// within the byte limit, `invalid` when the strict reader refuses it. Where
// the record layer proves that the strict read of the encoding gives the
// value back, the value itself is that reading.
template <class T>
T resourceCopy(const T& value, const char* tooLarge, const char* invalid) {
  std::string text;
  try {
    text = Canonical(value);
  } catch (const Rejected&) {
    throw Rejected(tooLarge);
  }
  if (text.size() > json::kDefaultMaxBytes) throw Rejected(tooLarge);
  if (json::ProvenRoundTrip(value, text)) return value;
  T copy;
  try {
    Strict(text, copy);
  } catch (const Rejected&) {
    throw Rejected(invalid);
  }
  return copy;
}

// Whether the text decodes strictly (default limits) into `out`.
template <class T>
bool strictlyDecodes(std::string_view text, T& out) {
  return CodeOf([&] { Strict(text, out); }).empty();
}

// The lease a target's "writer_committed" outcome commits to `subject` for
// the task fence `fence` (compared by fence hash); none for any other
// outcome or payload.
std::optional<TaskWriterCommit> leaseCommittedTo(const Outcome& outcome, const std::string& subject,
                                                 const TaskFence& fence);

// The pinned key (padded standard base64, as stored) of a target in the
// store's pins; takes the store lock. "memory_unavailable" for a closed or
// poisoned store, "resource_receiver_not_pinned" for a missing pin or one
// that is not the base64 of 32 bytes.
std::string resourcePeerPin(MemoryStore& store, const std::string& target);

// What the source currency check reads: the memory store, the owner key,
// the plan's actor, source and goal hash, and the actor's public key (raw
// 32 bytes) of the signer in use.
struct SourceHolder {
  MemoryStore* memory = nullptr;
  const TaskReaders* readers = nullptr;
  std::string root;
  const ResourcePlan* plan = nullptr;
  std::string signerKey;
};

// Checks that the task's source and goal are still the plan's
// ("resource_source_changed"), that the actor's pin is still the signer's
// key ("resource_actor_changed"), and that no earlier effect of the task
// awaits its receiver's check ("resource_prior_result_unconfirmed"), except
// the continuation of `current` itself. The text preparation's and the
// continuation reader's codes pass.
void sourceCurrent(const SourceHolder& h, const PendingEffect* current);

// Drafts the resource plan of a task attempt; see the file comment. `owner`
// is the network owner's public key, `actorKey` the actor's 64-byte
// Ed25519 private key, `clock` the Unix clock. Returns the draft with its
// participants in ascending target order, or throws the first refusal.
ResourcePlan PrepareResourcePlan(const CallContext& ctx, MemoryStore* memory, const TaskReaders& readers,
                                 const std::string& owner, const std::string& actor,
                                 const std::string& conversation, const std::string& task,
                                 const std::string& attempt, const std::string& provider,
                                 const std::string& runtimeHash, const List<TaskResourceRequirement>& requirements,
                                 std::string_view actorKey, const ResourceExchange& exchange,
                                 const UnixClock& clock);

// What a valid participant's lease stands on: the id and revision of its
// grant and the writer that its lease receipt committed, with the lease's
// evidence as it was checked.
struct ResourceLease {
  std::string grantID;
  uint64_t grantRevision = 0;
  Writer writer;
  LeaseEvidenceProof evidence;
};

// Checks that a completed participant holds a lease the target really
// granted to the actor for its fence at the acquisition's epoch, under a
// grant that lets the actor observe the fence, and answers what the lease
// stands on. Whether the lease is still live is not decided here. Throws the
// codes of historicalEffectCommand, resourcePeerPin, "resource_lease_scope",
// the codes of verifyLeaseEvidence, "resource_lease_receipt", the grant's
// opening codes, "resource_observation_grant" and
// "resource_observation_scope".
ResourceLease validateResourceLease(MemoryStore& memory, const std::string& owner, const std::string& actor,
                                    const std::string& actorPin, const ResourceRequirement& participant);

// Throws the context's error when it has ended: "context_cancelled" when
// it was cancelled, "context_deadline_exceeded" when its deadline passed.
void requireLiveContext(const CallContext& ctx);

// A context for one observation exchange: the parent's cancellation and
// the earlier of its deadline and now plus the observation budget.
CallContext observationContext(const CallContext& parent);

}  // namespace security
