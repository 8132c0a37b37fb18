#include "security/task/lease_refusal.h"

#include <mutex>

#include "security/encoding.h"
#include "security/lease_evidence.h"
#include "security/rejected.h"
#include "security/stored_request.h"
#include "security/task/resource_plan.h"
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

// A refusal that verified: its record, and the key the receipt verified
// under (the store's pin of the target, or else the carried key).
struct checkedRefusal {
  LeaseRefusal record;
  std::string targetKey;
};

// Throws whatever check fails; the caller turns that into "no refusal".
checkedRefusal checked(const MemoryStore& store, std::string_view root, const MemoryHeader& h,
                       const MemoryPayload& p) {
  LeaseRefusal r;
  Strict(p.text, r);
  require(r.version == 1 && isID(r.task) && r.task == p.taskID && h.eventID == leaseRefusalEventID(r),
          "lease_refusal_invalid");
  const std::string& network = store.binding().network;
  auto authorPin = store.pins().find(h.author);
  require(authorPin != store.pins().end(), "untrusted_memory_author");
  const Command lease = historicalEffectCommand(r.leaseRequest, root, network, h.author, authorPin->second);
  // The key the receipt must verify under: the store's pin of the target,
  // which a carried key must equal, or else the carried key, which the
  // author vouches for by its signature over the event.
  auto targetPin = store.pins().find(lease.target);
  const bool pinned = targetPin != store.pins().end();
  if (pinned) require(r.targetKey.empty() || r.targetKey == targetPin->second, "lease_refusal_target");
  const std::string targetKey = pinned ? targetPin->second : r.targetKey;
  std::string ignored;
  require(!targetKey.empty() && decodeCanonical(targetKey, 32, ignored), "lease_refusal_target");
  WriterChange change;
  Strict(std::string_view(r.leasePayload), change);
  require(lease.action == kAcquire && Hash(r.leasePayload) == lease.payloadHash && change.version == 2 &&
              change.task && change.task->task == r.task && change.task->conversation == h.conversation,
          "lease_refusal_scope");
  const Receipt answer = verifyLeaseEvidence(r.leaseRequest, r.leasePayload, r.leaseVia, r.leaseReceipt,
                                             targetKey, root, network, h.author, authorPin->second);
  if (r.code.empty()) {
    require(answer.outcome.state == "failed", "lease_refusal_granted");
  } else {
    // A lapsed lease: the target committed it to the author for this very
    // fence, so every command the author signed under it has expired too.
    require(r.code == kLeaseLapsed && leaseCommittedTo(answer.outcome, h.author, *change.task),
            "lease_refusal_granted");
  }
  return {std::move(r), targetKey};
}

std::optional<checkedRefusal> verified(const MemoryStore& store, std::string_view root, const MemoryHeader& h,
                                       const MemoryPayload& p) {
  if (p.kind != "task_checkpoint" || p.status != "failed" || !h.eventID.starts_with(kRefusalPrefix)) {
    return std::nullopt;
  }
  try {
    return checked(store, root, h, p);
  } catch (const Rejected&) {
    return std::nullopt;
  }
}

// Calls `each` with every verified refusal in the log, in log order, while
// `more()` holds.
template <typename More, typename Each>
void eachVerified(const MemoryStore& store, std::string_view root, More more, Each each) {
  std::shared_ptr<const OpenedMemory> held;
  const size_t count = store.eventsLocked().size();
  for (size_t position = 0; position < count && more(); ++position) {
    const OpenedMemory& opened = store.openedRefLocked(position, held);
    if (opened.payload.kind != "task_checkpoint") continue;
    std::optional<checkedRefusal> refusal = verified(store, root, opened.header, opened.payload);
    if (refusal) each(opened.header, std::move(*refusal));
  }
}

// Calls `each` with every verified refusal in the log that its task's
// admission author wrote in the admission's conversation, for the tasks of
// `wanted` that are admitted and have no continuation (a task with one
// signed an effect command under some lease, so a refusal of another of its
// leases does not end it), in log order, until `wanted` (which `each` may
// shrink) is empty.
template <typename Each>
void eachRefusalOf(const MemoryStore& store, std::string_view root,
                   const std::map<std::string, nativeAdmissionView>& admitted, const ContinuationReplay& replay,
                   std::set<std::string>& wanted, Each each) {
  for (const auto& [key, state] : replay.states) wanted.erase(state.view.task);
  std::erase_if(wanted, [&](const std::string& task) { return admitted.count(task) == 0; });
  eachVerified(
      store, root, [&] { return !wanted.empty(); },
      [&](const MemoryHeader& h, checkedRefusal refusal) {
        if (wanted.count(refusal.record.task) == 0) return;
        const nativeAdmissionView& view = admitted.at(refusal.record.task);
        if (view.author != h.author || view.conversation != h.conversation) return;
        each(std::move(refusal));
      });
}

}  // namespace

std::string leaseRefusalEventID(const LeaseRefusal& refusal) {
  return std::string(kRefusalPrefix) + Hash(Canonical(refusal));
}

std::string verifiedLeaseRefusal(const MemoryStore& store, std::string_view root, const MemoryHeader& h,
                                 const MemoryPayload& p) {
  std::optional<checkedRefusal> refusal = verified(store, root, h, p);
  return refusal ? refusal->record.task : std::string();
}

std::set<std::string> endedUnrunLocked(const MemoryStore& store, std::string_view root,
                                       const std::map<std::string, nativeAdmissionView>& admitted,
                                       const ContinuationReplay& replay, std::set<std::string> wanted) {
  std::set<std::string> out;
  eachRefusalOf(store, root, admitted, replay, wanted, [&](checkedRefusal refusal) {
    out.insert(refusal.record.task);
    wanted.erase(refusal.record.task);
  });
  return out;
}

void RecordLeaseRefusal(MemoryStore& store, const std::string& author, const std::string& conversation,
                        const Signer* signer, const LeaseRefusal& refusal) {
  std::lock_guard<std::mutex> lock(store.mutex());
  store.appendLocked(author, conversation, leaseRefusalEventID(refusal), refusalPayload(refusal), signer);
}

std::vector<LeaseRefusal> taskRefusalsLocked(const MemoryStore& store, std::string_view root,
                                             const std::string& author, const std::string& conversation,
                                             const std::string& task) {
  std::vector<LeaseRefusal> out;
  eachVerified(
      store, root, [] { return true; },
      [&](const MemoryHeader& h, checkedRefusal refusal) {
        if (h.author == author && h.conversation == conversation && refusal.record.task == task) {
          out.push_back(std::move(refusal.record));
        }
      });
  return out;
}

KeylessSettling SettleKeylessLeaseRefusals(MemoryStore& store, const TaskReaders& readers, std::string_view root,
                                           const std::string& author, const Signer* signer) {
  std::lock_guard<std::mutex> lock(store.mutex());
  const std::shared_ptr<const NativeAdmissions> kept = keptNativeAdmissionsLocked(store, readers);
  const std::shared_ptr<const ContinuationReplay> replay = continuationStatesLocked(store, readers, root);
  std::set<std::string> wanted;
  for (const auto& [task, view] : kept->admitted) {
    if (view.author == author) wanted.insert(task);
  }
  // The first key-less refusal of each task, until a refusal of it that
  // carries the key is met: a peer that pins the author checks that one.
  std::map<std::string, LeaseRefusal> keyless;
  eachRefusalOf(store, root, kept->admitted, *replay, wanted, [&](checkedRefusal refusal) {
    const std::string task = refusal.record.task;
    if (!refusal.record.targetKey.empty()) {
      keyless.erase(task);
      wanted.erase(task);
    } else if (keyless.count(task) == 0) {
      // The key it verified under here is the store's pin of the target.
      refusal.record.targetKey = std::move(refusal.targetKey);
      keyless.emplace(task, std::move(refusal.record));
    }
  });
  // Each task on its own: a record that cannot be written is reported with
  // its code and keeps no other task's record out.
  KeylessSettling out;
  for (const auto& entry : keyless) {
    const std::string& task = entry.first;
    const LeaseRefusal& refusal = entry.second;
    const std::string code = CodeOf([&] {
      store.appendLocked(author, kept->admitted.at(task).conversation, leaseRefusalEventID(refusal),
                         refusalPayload(refusal), signer);
    });
    if (code.empty()) {
      out.written.insert(task);
    } else {
      out.failed.emplace(task, code);
    }
  }
  return out;
}

}  // namespace security
