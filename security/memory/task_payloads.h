// The task records that travel in memory events, and their pure validity
// rules. The task ledger writes and reads these records; the memory payload
// check calls the rules for every event of a task kind, so a malformed task
// record never enters the log. The task-run views are the values of the
// store's task cache.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "security/inspection.h"
#include "security/record.h"

namespace security {

struct MemoryPayload;

// The "native_admission" part of a "native_task_admission" payload.
struct NativeTaskAdmission {
  std::string workingMemoryHash;
  int64_t version = 0;
  std::string task;
  std::string requestID;
  std::string provider;
  std::string thread;
  std::string goalMessage;
  std::string requestHash;
  std::string inputHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("working_memory_hash", &NativeTaskAdmission::workingMemoryHash, json::omitEmpty),
                      field("version", &NativeTaskAdmission::version),
                      field("task", &NativeTaskAdmission::task),
                      field("request_id", &NativeTaskAdmission::requestID),
                      field("provider", &NativeTaskAdmission::provider),
                      field("thread", &NativeTaskAdmission::thread),
                      field("goal_message", &NativeTaskAdmission::goalMessage),
                      field("request_hash", &NativeTaskAdmission::requestHash),
                      field("input_hash", &NativeTaskAdmission::inputHash)};
  }
  bool operator==(const NativeTaskAdmission&) const = default;
};

// One fragment of an effect, continuation or inspection record.
struct EffectFragment {
  int64_t version = 0;
  std::string task;
  std::string id;
  std::string stage;
  std::string hash;
  int64_t part = 0;
  int64_t parts = 0;
  std::string text;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &EffectFragment::version), field("task", &EffectFragment::task),
                      field("id", &EffectFragment::id),           field("stage", &EffectFragment::stage),
                      field("hash", &EffectFragment::hash),       field("part", &EffectFragment::part),
                      field("parts", &EffectFragment::parts),     field("text", &EffectFragment::text)};
  }
  bool operator==(const EffectFragment&) const = default;
};

// The commit that closes the fragments of one effect, continuation or
// inspection record.
struct EffectCommit {
  int64_t version = 0;
  std::string task;
  std::string id;
  std::string stage;
  std::string hash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &EffectCommit::version), field("task", &EffectCommit::task),
                      field("id", &EffectCommit::id), field("stage", &EffectCommit::stage),
                      field("hash", &EffectCommit::hash)};
  }
  bool operator==(const EffectCommit&) const = default;
};

// One fragment of a task's invocation; the store indexes these by author,
// conversation and task.
struct InvocationFragment {
  int64_t version = 0;
  std::string task;
  std::string requestHash;
  int64_t part = 0;
  int64_t parts = 0;
  std::string text;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &InvocationFragment::version),
                      field("task", &InvocationFragment::task),
                      field("request_hash", &InvocationFragment::requestHash),
                      field("part", &InvocationFragment::part),
                      field("parts", &InvocationFragment::parts),
                      field("text", &InvocationFragment::text)};
  }
  bool operator==(const InvocationFragment&) const = default;
};

// One step of a task run's own chain: accepted, attempting, bound, then a
// final phase.
struct TaskRun {
  int64_t version = 0;
  std::string task;
  std::string provider;
  std::string thread;
  std::string goalMessage;
  std::string requestHash;
  uint64_t sequence = 0;
  std::string previous;
  std::string phase;
  std::string turn;
  std::string evidenceHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &TaskRun::version),
                      field("task", &TaskRun::task),
                      field("provider", &TaskRun::provider),
                      field("thread", &TaskRun::thread),
                      field("goal_message", &TaskRun::goalMessage),
                      field("request_hash", &TaskRun::requestHash),
                      field("sequence", &TaskRun::sequence),
                      field("previous", &TaskRun::previous),
                      field("phase", &TaskRun::phase),
                      field("turn", &TaskRun::turn, json::omitEmpty),
                      field("evidence_hash", &TaskRun::evidenceHash, json::omitEmpty)};
  }
  bool operator==(const TaskRun&) const = default;
};

// The latest run record of one task as the task cache holds it.
struct TaskRunView {
  TaskRun run;
  std::string author;
  std::string conversation;
  std::string eventHash;
  bool reconciliationRequired = false;
  bool executionAuthorized = false;
  bool effectHistoryComplete = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("run", &TaskRunView::run),
                      field("author", &TaskRunView::author),
                      field("conversation", &TaskRunView::conversation),
                      field("event_hash", &TaskRunView::eventHash),
                      field("reconciliation_required", &TaskRunView::reconciliationRequired),
                      field("execution_authorized", &TaskRunView::executionAuthorized),
                      field("effect_history_complete", &TaskRunView::effectHistoryComplete)};
  }
  bool operator==(const TaskRunView&) const = default;
};

// A task run bound to one turn of a conversation source, with its goal and
// input.
struct TaskTurnBinding : TaskRunView {
  std::string goalHash;
  std::string goalAfter;
  std::string inputHash;
  bool invocationAvailable = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple_cat(TaskRunView::fields(),
                          std::tuple{field("goal_hash", &TaskTurnBinding::goalHash),
                                     field("goal_after", &TaskTurnBinding::goalAfter),
                                     field("input_hash", &TaskTurnBinding::inputHash),
                                     field("invocation_available", &TaskTurnBinding::invocationAvailable)});
  }
  bool operator==(const TaskTurnBinding&) const = default;
};

// One verified effect of a task as the task ledger rebuilds it from the
// log. The conversation reader lists none; the broker's context operation
// fills them from the task ledger.
struct TaskEffectView {
  std::string id;
  std::string target;
  std::string action;
  std::string resource;
  uint64_t epoch = 0;
  std::string requestHash;
  std::string payloadHash;
  std::string state;
  std::string code;
  std::string outcomeHash;
  int64_t payloadSize = 0;
  int64_t receiptCount = 0;
  bool conflict = false;
  bool needsReceiverCheck = false;
  bool receiptVerified = false;
  bool canRetry = false;
  bool currentStateVerified = false;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("id", &TaskEffectView::id),
                      field("target", &TaskEffectView::target),
                      field("action", &TaskEffectView::action),
                      field("resource", &TaskEffectView::resource),
                      field("epoch", &TaskEffectView::epoch),
                      field("request_hash", &TaskEffectView::requestHash),
                      field("payload_hash", &TaskEffectView::payloadHash),
                      field("state", &TaskEffectView::state),
                      field("code", &TaskEffectView::code, json::omitEmpty),
                      field("outcome_hash", &TaskEffectView::outcomeHash, json::omitEmpty),
                      field("payload_size", &TaskEffectView::payloadSize),
                      field("receipt_count", &TaskEffectView::receiptCount),
                      field("conflict", &TaskEffectView::conflict),
                      field("needs_receiver_check", &TaskEffectView::needsReceiverCheck),
                      field("receipt_verified", &TaskEffectView::receiptVerified),
                      field("can_retry", &TaskEffectView::canRetry),
                      field("current_state_verified", &TaskEffectView::currentStateVerified),
                      field("execution_authorized", &TaskEffectView::executionAuthorized)};
  }
  bool operator==(const TaskEffectView&) const = default;
};

// One inspection of a task's effect: the receipt's inspection view and the
// task it belongs to. Listed, like the effects, only by the task ledger.
struct TaskInspectionView : InspectionView {
  std::string task;
  std::string conversation;
  std::string originalAuthor;
  std::string intentHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple_cat(InspectionView::fields(),
                          std::tuple{field("task", &TaskInspectionView::task),
                                     field("conversation", &TaskInspectionView::conversation),
                                     field("original_author", &TaskInspectionView::originalAuthor),
                                     field("intent_hash", &TaskInspectionView::intentHash)});
  }
};

// The pure validity rules; a missing record (null) is refused by each.
bool nativeAdmissionOK(const NativeTaskAdmission* a);
bool effectFragmentOK(const EffectFragment* f);
bool effectCommitOK(const EffectCommit* c);
bool invocationFragmentOK(const InvocationFragment* f);
bool taskRunOK(const TaskRun* r);

// The carrier kinds reuse the effect records with their own stages; each
// rule takes the whole payload because the kind decides which part it needs.
bool continuationCarrierOK(const MemoryPayload& p);
bool inspectionCarrierOK(const MemoryPayload& p);

}  // namespace security
