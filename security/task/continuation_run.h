// A continuation run: one prepared effect of a native task sent through its
// target's effect outbox, bracketed by two continuation records in the
// memory log. The intent record is written before anything is sent; the
// result record once the outbox holds the target's receipt. A run cut off
// in between is resumed by calling again: the intent is then found stored,
// so the entry is only reconciled (a recovery read), never executed again.
//
// Locks: the outbox's task lock for the whole run; inside it, one at a time,
// the memory store's lock (each memory call), the outbox log's lock (each
// entry read and the run's exchange) and whatever the caller's check takes
// (a resource gate's lock). Never two of the inner locks at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/call_context.h"
#include "security/crypto.h"
#include "security/memory/store.h"
#include "security/protocol.h"
#include "security/task/continuations.h"
#include "security/task/readers.h"
#include "security/peer/outbox.h"

namespace security {

// What the caller brings to a continuation run; never serialised.
struct TaskActionContext {
  // The recovery read through which the writer lease receipt came, if any.
  std::optional<Request> leaseVia;
  // A re-check run before and after the intent is recorded; throws to stop.
  std::function<void()> check;
  MemoryStore* memory = nullptr;
  const TaskReaders* readers = nullptr;
  // The device that runs the effect: the author of the records.
  std::string author;
  std::string conversation;
  std::string task;
  // The network owner's public key (padded standard base64).
  std::string ownerKey;
  // The author's signing key for the memory events.
  const Signer* signer = nullptr;
  // The lease's evidence as the caller checked it, if it did; the records
  // take its answers where they carry the same evidence.
  const LeaseEvidenceProof* leaseProof = nullptr;
};

// The intent record of an outbox entry under a writer lease.
ContinuationRecord continuationIntent(const TaskActionContext& task, const OutboxEntry& entry, const Request& lease,
                                      std::string_view leasePayload, const Signed& leaseReceipt);

// Runs the entry `id` of `outbox` as a continuation of the task: binding
// check ("continuation_outbox_binding"), the entry, the check, the intent
// record, the check again, then the run: a terminal entry's stored outcome
// (no session needed); for a fresh intent the task source check against the
// lease's fence ("continuation_source_changed") and the first dispatch;
// otherwise reconciliation only. The entry is then read again and, when it
// holds a receipt and its via, the result record is written, whatever the
// run's error was. Errors of the outbox, the store and the check pass
// unchanged.
Outcome RunContinuation(Outbox& outbox, const CallContext& ctx, SecureSession* session, const std::string& id,
                        const RecoveryAuthorizer& authorize, const TaskActionContext& task, const Request& lease,
                        std::string_view leasePayload, const Signed& leaseReceipt);

}  // namespace security
