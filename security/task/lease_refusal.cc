#include "security/task/lease_refusal.h"

#include <mutex>

#include "security/encoding.h"
#include "security/lease_evidence.h"
#include "security/rejected.h"
#include "security/stored_request.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {

constexpr std::string_view kRefusalPrefix = "unrun-";
constexpr std::string_view kAcquire = "security.writer.acquire";

MemoryPayload refusalPayload(const LeaseRefusal& r) {
  MemoryPayload p;
  p.kind = "task_checkpoint";
  p.taskID = r.task;
  p.status = "failed";
  p.text = Canonical(r);
  return p;
}

// Throws whatever check fails; the caller turns that into "no refusal".
std::string checkedTask(const MemoryStore& store, std::string_view root, const MemoryHeader& h,
                        const MemoryPayload& p) {
  LeaseRefusal r;
  Strict(p.text, r);
  require(r.version == 1 && isID(r.task) && r.task == p.taskID && h.eventID == leaseRefusalEventID(r),
          "lease_refusal_invalid");
  const std::string& network = store.binding().network;
  auto authorPin = store.pins().find(h.author);
  require(authorPin != store.pins().end(), "untrusted_memory_author");
  const Command lease = historicalEffectCommand(r.leaseRequest, root, network, h.author, authorPin->second);
  auto targetPin = store.pins().find(lease.target);
  std::string ignored;
  require(targetPin != store.pins().end() && decodeCanonical(targetPin->second, 32, ignored),
          "lease_refusal_target");
  WriterChange change;
  Strict(std::string_view(r.leasePayload), change);
  require(lease.action == kAcquire && Hash(r.leasePayload) == lease.payloadHash && change.version == 2 &&
              change.task && change.task->task == r.task && change.task->conversation == h.conversation,
          "lease_refusal_scope");
  const Receipt answer = verifyLeaseEvidence(r.leaseRequest, r.leasePayload, r.leaseVia, r.leaseReceipt,
                                             targetPin->second, root, network, h.author, authorPin->second);
  require(answer.outcome.state == "failed", "lease_refusal_granted");
  return r.task;
}

}  // namespace

std::string leaseRefusalEventID(const LeaseRefusal& refusal) {
  return std::string(kRefusalPrefix) + Hash(Canonical(refusal));
}

std::string verifiedLeaseRefusal(const MemoryStore& store, std::string_view root, const MemoryHeader& h,
                                 const MemoryPayload& p) {
  if (p.kind != "task_checkpoint" || p.status != "failed" || !h.eventID.starts_with(kRefusalPrefix)) return {};
  try {
    return checkedTask(store, root, h, p);
  } catch (const Rejected&) {
    return {};
  }
}

void RecordLeaseRefusal(MemoryStore& store, const std::string& author, const std::string& conversation,
                        const Signer* signer, const LeaseRefusal& refusal) {
  std::lock_guard<std::mutex> lock(store.mutex());
  store.appendLocked(author, conversation, leaseRefusalEventID(refusal), refusalPayload(refusal), signer);
}

}  // namespace security
