/*
 * Rebuilds inspection views from the store's event log: fragments gather in a blob map, a commit
 * turns them into a record, and the record is checked against the effect intent it names before it
 * becomes a view. Effect states are replayed first, since each check reads them. A failed check
 * ends the whole replay, so a caller gets either all the views or none. The lookup by conversation
 * and task takes the store mutex itself, while the replay expects it to be held.
 */
#include "security/task/inspections.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

bool inspectionKind(const std::string& kind) {
  return kind == "task_inspection_fragment" || kind == "task_inspection_commit";
}

}  // namespace

TaskInspectionRecord decodeTaskInspection(const EffectBlobs& blobs, const MemoryHeader& h, const EffectCommit& c) {
  TaskInspectionRecord r = decodeFramed<TaskInspectionRecord>(blobs, h, c, kInspectionFraming);
  // The framed record repeats the commit's task and id; they must agree, so that later checks on
  // the record also hold for its commit.
  require(r.task == c.task && r.id == c.id, kInspectionFraming.context);
  return r;
}

TaskInspectionView verifyTaskInspection(const MemoryStore& store, const std::string& author,
                                        const std::string& conversation, std::string_view root,
                                        const TaskInspectionRecord& record, const EffectReplay& effects) {
  require(record.version == 1 && isID(record.task) && isID(record.id) && isID(record.originalAuthor) &&
              isID(record.originalAction) && isHashID(record.intentHash),
          "inspection_record_context");

  // Effect states are keyed by author and action: alpha's act-1 is sought as "alpha:act-1".
  auto it = effects.states.find(record.originalAuthor + ":" + record.originalAction);
  // A matching key is not enough: conversation, task and intent hash must agree too. The last test
  // guards the dereference below, as a state may carry no intent.
  require(it != effects.states.end() && it->second.conversation == conversation &&
              it->second.intent.task == record.task && it->second.hash == record.intentHash &&
              it->second.intent.intent,
          "inspection_intent_missing");
  const EffectIntent& intent = *it->second.intent.intent;

  auto pin = store.pins().find(author);
  require(pin != store.pins().end(), "untrusted_memory_author");
  inspectionQuery(record.query, record.payload, intent.original, root, store.binding().network, author, pin->second);
  // The receiver key of an accepted intent is the store's pin of the
  // effect's target, so only the target itself can have signed the receipt.
  InspectionView v = VerifyInspection(record.receipt, intent.receiverKey, root, record.query, record.payload,
                                      intent.original);
  // Ties the verified receipt to the record around it: the id must be the receipt's query id, and
  // the inspector must be the event's author.
  require(v.queryID == record.id && v.inspector == author, "inspection_observer_mismatch");

  TaskInspectionView out;
  static_cast<InspectionView&>(out) = std::move(v);
  out.task = record.task;
  out.conversation = conversation;
  out.originalAuthor = record.originalAuthor;
  out.intentHash = record.intentHash;
  return out;
}

InspectionReplay inspectionRecordsLocked(MemoryStore& store, const TaskReaders& readers, std::string_view root) {
  EffectReplay effects = effectStatesLocked(store, readers, root);
  InspectionReplay out;
  // Holds author and record id together, so two authors may use the same id but one author may not
  // commit it twice.
  std::set<std::string> seen;
  for (const auto& packet : store.eventsLocked()) {
    OpenedMemory e = store.openLocked(*packet);
    const MemoryHeader& h = e.header;
    const MemoryPayload& p = e.payload;
    if (!inspectionKind(p.kind)) continue;
    if (p.effectFragment) {
      collectFragment(out.blobs, h, *p.effectFragment, kInspectionFraming);
      continue;
    }
    if (!p.effectCommit) continue;
    // Decoding sees only the fragments collected so far, so a commit relies on those earlier in
    // log order.
    TaskInspectionRecord record = decodeTaskInspection(out.blobs, h, *p.effectCommit);
    std::string key = h.author + ":" + record.id;
    require(seen.count(key) == 0, "inspection_identity_conflict");
    out.views.push_back(verifyTaskInspection(store, h.author, h.conversation, root, record, effects));
    seen.insert(key);
  }
  // Makes the order independent of the log: alpha's q2 comes before beta's q1. No two views tie,
  // because the pair compared here is the one kept unique above.
  std::stable_sort(out.views.begin(), out.views.end(), [](const TaskInspectionView& a, const TaskInspectionView& b) {
    if (a.inspector != b.inspector) return a.inspector < b.inspector;
    return a.queryID < b.queryID;
  });
  return out;
}

std::vector<TaskInspectionView> TaskInspections(MemoryStore& store, const TaskReaders& readers,
                                                const std::string& conversation, const std::string& task,
                                                std::string_view root, const MemoryHeads& minimum) {
  std::lock_guard<std::mutex> g(store.mutex());
  require(isID(conversation) && isID(task), "invalid_inspection_lookup");
  // Runs under the same lock as the replay, so the log checked against the minimum heads is the
  // log replayed.
  store.checkTaskAnchorsLocked(minimum);
  InspectionReplay replay = inspectionRecordsLocked(store, readers, root);
  std::vector<TaskInspectionView> views;
  for (TaskInspectionView& v : replay.views) {
    if (v.conversation == conversation && v.task == task) views.push_back(std::move(v));
  }
  return views;
}

}  // namespace security
