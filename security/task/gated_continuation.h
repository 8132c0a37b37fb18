// The gated continuation run: the resource gate of a task in front of a
// continuation run. The gate must serve the same store, owner key, network,
// actor, task and conversation as the run; a fresh effect must be one the
// plan declares for its target, with an envelope bound to the participant's
// fence, the gate's plan hash and the planned versions; and the gate's check
// joins the checks the run makes before it records the intent and before it
// sends. An effect whose continuation is already recorded, or whose entry is
// terminal, is carried on without a gate check, so an interrupted effect can
// always be finished.
#pragma once

#include <string>
#include <string_view>

#include "security/task/continuation_run.h"
#include "security/task/resource_admission.h"

namespace security {

// Refusals before the run: "resource_dispatch_scope",
// "resource_dispatch_request", "resource_dispatch_binding",
// "resource_dispatch_not_declared"; a refusal changes nothing. Otherwise
// what RunContinuation answers; the gate's check refusals among them.
Outcome RunResourceContinuation(Outbox& outbox, const CallContext& ctx, SecureSession* session,
                                const std::string& id, const RecoveryAuthorizer& authorize, TaskActionContext task,
                                ResourceAdmission* gate, const Request& lease, std::string_view leasePayload,
                                const Signed& leaseReceipt);

}  // namespace security
