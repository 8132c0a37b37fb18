// The end of a native task that never ran: the target's signed failure
// receipt for the writer-lease acquisition of the task's attempt. Without
// the lease no effect command of the task was ever signed, so its text
// generation can never run. The author records that evidence in the task's
// conversation, and every installation holding the log checks it with no
// clock: the acquisition request under the owner's grant, the target's key
// over the receipt, the task's fence.
//
// The same record, with the code "resource_lease_expired", ends a task
// whose lease the target did commit but which lapsed before any effect
// command of the task was sent: the receipt is then the target's commit of
// that lease to the author for the task's fence, and the author's signature
// over the event attests that nothing was sent under it. Every command
// signed under a lease expires with it, so once it has lapsed nothing of
// the attempt can run. The record carries the target's key,
// which the author attests by signing the event: an installation that pins
// the target requires it to be that pin, and one that does not (a peer
// replicating the author's memory pins the authors, not every target)
// checks the receipt against it.
//
// The record rides in an event of the scalar kind "task_checkpoint" (the
// task, status "failed", the record's canonical JSON as its text), which
// every installation already takes and which enters no conversation view
// and no recall document. Its event id is "unrun-" and the Hash of that
// JSON, so the same evidence is written once, and no id is known before
// the target has signed its receipt.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "security/memory/store.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/task/admission.h"
#include "security/task/continuations.h"

namespace security {

// The code of a task that ended unrun because its committed lease lapsed.
inline constexpr const char* kLeaseLapsed = "resource_lease_expired";

struct LeaseRefusal {
  int64_t version = 0;  // 1
  std::string task;
  Request leaseRequest;  // the author's "security.writer.acquire" request
  Bytes leasePayload;    // its WriterChange, carrying the task's fence
  std::optional<Request> leaseVia;  // the recovery read the receipt came through, when it did
  Signed leaseReceipt;              // the target's receipt, a failure
  // The target's public key (padded standard base64) as the author pins it;
  // empty in a record written before records carried it.
  std::string targetKey;
  // Empty for the target's refusal; kLeaseLapsed for a committed lease that
  // lapsed unused.
  std::string code;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("version", &LeaseRefusal::version),
                      field("task", &LeaseRefusal::task),
                      field("lease_request", &LeaseRefusal::leaseRequest),
                      field("lease_payload", &LeaseRefusal::leasePayload),
                      field("lease_via", &LeaseRefusal::leaseVia, omitEmpty),
                      field("lease_receipt", &LeaseRefusal::leaseReceipt),
                      field("target_key", &LeaseRefusal::targetKey, omitEmpty),
                      field("code", &LeaseRefusal::code, omitEmpty)};
  }
  bool operator==(const LeaseRefusal&) const = default;
};

// "unrun-" and the Hash of the record's canonical JSON.
std::string leaseRefusalEventID(const LeaseRefusal& refusal);

// The task of the event when it carries a lease refusal that verifies
// against the store's pins and the owner key `root`: written by the
// acquisition's author (pinned) in the conversation of the task's fence,
// for the fence's task, and answered with a failure by the target (with
// the lapsed code: the target's commit of the lease to the author): under
// the store's pin of the target when it has one (a carried key must then be
// that pin), else under the carried key. Empty for any other event, a record
// with neither key among them: evidence that does not verify settles
// nothing and is no error. Store lock held.
std::string verifiedLeaseRefusal(const MemoryStore& store, std::string_view root, const MemoryHeader& h,
                                 const MemoryPayload& p);

// The tasks among `wanted` that ended without running, read from the log:
// admitted, with no continuation in `replay`, and with a verified lease
// refusal written by the admission's author in the admission's
// conversation. The one rule by which the index maintenance gate and the
// native admission count such a task as finished. Store lock held.
std::set<std::string> endedUnrunLocked(const MemoryStore& store, std::string_view root,
                                       const std::map<std::string, nativeAdmissionView>& admitted,
                                       const ContinuationReplay& replay, std::set<std::string> wanted);

// Writes the refusal as `author` in `conversation`, signed by `signer`;
// takes the store lock. The same record again writes nothing.
void RecordLeaseRefusal(MemoryStore& store, const std::string& author, const std::string& conversation,
                        const Signer* signer, const LeaseRefusal& refusal);

// The verified refusals of `task` that `author` wrote in `conversation`, in
// log order, whether or not the task has a continuation. Store lock held.
std::vector<LeaseRefusal> taskRefusalsLocked(const MemoryStore& store, std::string_view root,
                                             const std::string& author, const std::string& conversation,
                                             const std::string& task);

// What one settling of the key-less refusals did: the tasks written for,
// and those whose record could not be written, with the write's code.
struct KeylessSettling {
  std::set<std::string> written;
  std::map<std::string, std::string> failed;
};

// Writes, as `author` signed by `signer`, the key-carrying form of the
// refusal of each of the author's tasks that endedUnrunLocked counts as
// ended here only by refusals without the target's key (written before
// records carried it): they verify under this store's pin of the target,
// but a peer that pins the authors and not the target can check none of
// them and would hold the task as pending for good. The new record is the
// old one with the pin it verified under as its key, so it is a new event;
// once it is in the log nothing more is written. Each task is written on
// its own: one whose write fails is answered among `failed` with the
// append's code, and the others are written all the same. Takes the store
// lock; throws the replay codes.
KeylessSettling SettleKeylessLeaseRefusals(MemoryStore& store, const TaskReaders& readers, std::string_view root,
                                           const std::string& author, const Signer* signer);

}  // namespace security
