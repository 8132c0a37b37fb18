// Task inspections: the evidence that an author asked the receiving device
// of an effect for that effect's outcome without cancelling anything (a
// "security.result.inspect" query, its payload and the receiver's signed
// receipt). Other authors publish it in the memory log as framed evidence
// next to the effect evidence; every read replays the effects and then the
// inspections of the whole log and verifies each again. A view is context
// only and never authorises anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/inspection.h"
#include "security/memory/store.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/task/effect_blob.h"
#include "security/task/effects.h"
#include "security/task/readers.h"

namespace security {

// The joined text of an inspection record.
struct TaskInspectionRecord {
  int64_t version = 0;
  std::string task;
  std::string id;              // the id of the inspect command
  std::string originalAuthor;  // the author of the inspected effect's intent
  std::string originalAction;  // the id of the inspected effect
  std::string intentHash;      // the hash of the inspected effect's intent
  Request query;
  Bytes payload;  // the query's payload: a RecoveryQuery of the effect's original request
  Signed receipt;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &TaskInspectionRecord::version),
                      field("task", &TaskInspectionRecord::task),
                      field("id", &TaskInspectionRecord::id),
                      field("original_author", &TaskInspectionRecord::originalAuthor),
                      field("original_action", &TaskInspectionRecord::originalAction),
                      field("intent_hash", &TaskInspectionRecord::intentHash),
                      field("query", &TaskInspectionRecord::query),
                      field("payload", &TaskInspectionRecord::payload),
                      field("receipt", &TaskInspectionRecord::receipt)};
  }
  bool operator==(const TaskInspectionRecord&) const = default;
};

// The view of an inspection is TaskInspectionView (the receipt's view followed
// by the task it belongs to), declared beside the memory store's task records.

// Joins the group that an inspection commit closes and decodes it. Throws
// the framing codes of kInspectionFraming; "inspection_evidence_context"
// also when the text is no strict TaskInspectionRecord with the commit's
// task and id.
TaskInspectionRecord decodeTaskInspection(const EffectBlobs& blobs, const MemoryHeader& h, const EffectCommit& c);

// Verifies an inspection published by `author` in `conversation` against the
// replayed effects; store lock held. Throws "inspection_record_context",
// "inspection_intent_missing", the codes of inspectionQuery and
// VerifyInspection, "inspection_observer_mismatch".
TaskInspectionView verifyTaskInspection(const MemoryStore& store, const std::string& author,
                                        const std::string& conversation, std::string_view root,
                                        const TaskInspectionRecord& record, const EffectReplay& effects);

// Every inspection of the log, sorted by inspector and then query id, after
// the effect replay; store lock held. Throws the effect replay codes, the
// event opening codes, the framing codes, "inspection_identity_conflict" and
// the codes of verifyTaskInspection.
struct InspectionReplay {
  std::vector<TaskInspectionView> views;
  EffectBlobs blobs;
};
InspectionReplay inspectionRecordsLocked(MemoryStore& store, const TaskReaders& readers, std::string_view root);

// The inspections of one task in one conversation after the minimum anchors
// are checked; takes the store lock. Throws "invalid_inspection_lookup",
// "memory_anchor_missing_or_forked" and the replay codes.
std::vector<TaskInspectionView> TaskInspections(MemoryStore& store, const TaskReaders& readers,
                                                const std::string& conversation, const std::string& task,
                                                std::string_view root, const MemoryHeads& minimum);

}  // namespace security
