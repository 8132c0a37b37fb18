// Writer lease acquisition: a draft resource plan becomes a completed plan
// holding a real writer lease on every participant, and the resource gate
// over it. Each target's signed acquisition travels through that target's
// durable lease outbox, so an acquisition cut off by a crash, a lost
// connection or a restart is resumed, never repeated: every lease outbox
// first records which lease plan it serves (a "lease_plan" record binding
// the plan key to the draft's hash for ever), then the prepared acquisition
// entry; the delivery function runs the entry toward its target, and the
// outbox sends a recovery read instead for an entry that already left
// "prepared".
//
// Nothing is undone after a failure: bindings, entries and receipts stay in
// the outboxes for the next call. A draft that differs in any byte for the
// same network, task and attempt is refused before any outbox is bound or
// any entry prepared.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "security/call_context.h"
#include "security/task/resource_admission.h"
#include "security/task/resource_plan.h"
#include "security/peer/outbox.h"

namespace security {

// Runs the outbox entry `id` toward `target` over a secure session: the
// outbox's run with a recovery authorizer (which sends a recovery read for
// an entry that was sent before). Throws what the session or the run threw.
using LeaseDelivery =
    std::function<void(const CallContext& ctx, const std::string& target, Outbox& outbox, const std::string& id)>;

// Hash of the compact JSON array [network, task, attempt].
std::string leasePlanKey(const std::string& network, const std::string& task, const std::string& attempt);

// The plan hash of a draft: participants sorted by target, no lease
// receipts.
std::string leasePlanHash(const ResourcePlan& draft);

// Acquires the draft's leases through `outboxes` (target -> lease outbox;
// the map is copied) and returns the gate over the completed plan, checked
// once without a current entry; with `refresh` the gate's Refresh answers
// instead. `actorKey` is the actor's 64-byte Ed25519 private key. Refusals:
// "lease_acquisition_configuration", "lease_acquisition_signer",
// "lease_acquisition_plan", "lease_acquisition_scope",
// "lease_acquisition_participant", "resource_receiver_alias",
// "lease_acquisition_outbox", "lease_acquisition_request",
// "lease_acquisition_grant", "lease_acquisition_binding",
// "lease_acquisition_plan_changed", "outbox_held",
// "lease_acquisition_unconfirmed"; the codes of sourceCurrent,
// resourcePeerPin, historicalEffectCommand, Prepare, Entry, the delivery,
// validateResourceLease, NewResourceAdmission, check and Refresh pass
// unchanged.
std::unique_ptr<ResourceAdmission> acquireResourceLeases(const CallContext& ctx, MemoryStore* memory,
                                                         const TaskReaders& readers, const std::string& owner,
                                                         const ResourcePlan& draft, std::string_view actorKey,
                                                         const std::map<std::string, Outbox*>& outboxes,
                                                         const LeaseDelivery& deliver,
                                                         const ResourceExchange& exchange, const UnixClock& clock,
                                                         bool refresh);

}  // namespace security
