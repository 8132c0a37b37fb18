// Native task admission: one chat request (author device, conversation,
// request id, provider, thread, input) becomes a native task through the
// fixed series of signed events of its admission (admission.h), closed by
// its commit. Admission is idempotent by request: the same request again is
// answered from the stored commit, and a request that stopped half-way is
// completed by the next call with the same request.
//
// Lock order: the store's admission lock, then its store lock; the store
// lock alone is let go while a semantic recall runs its encoder, and the
// admission then starts again from its first step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "security/crypto.h"
#include "security/memory/recall.h"
#include "security/memory/store.h"
#include "security/record.h"
#include "security/task/readers.h"
#include "security/task/task_text.h"

namespace security {

// The answer of an admission.
struct NativeAdmissionResult {
  TaskTextRequest source;
  std::string requestID;
  bool recorded = false;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("source", &NativeAdmissionResult::source),
                      field("request_id", &NativeAdmissionResult::requestID),
                      field("recorded", &NativeAdmissionResult::recorded),
                      field("execution_authorized", &NativeAdmissionResult::executionAuthorized)};
  }
  bool operator==(const NativeAdmissionResult&) const = default;
};

// One chat request to admit.
struct NativeAdmissionRequest {
  std::string author;
  std::string conversation;
  std::string requestID;
  std::string provider;
  std::string thread;
  std::string input;
};

// A store's local semantic recall configuration as the admission sees it:
// the model and a generation that changes whenever the configuration is
// replaced.
struct AdmissionRecallSetup {
  std::string model;
  uint64_t generation = 0;
  bool operator==(const AdmissionRecallSetup&) const = default;
};

// The semantic recall an admission may run before it writes a working
// memory. With no setup function, or a setup answering nothing, the store
// has no local semantic recall and none runs.
struct AdmissionRecall {
  // The store's configuration; store lock held.
  std::function<std::optional<AdmissionRecallSetup>(const MemoryStore& store)> setup;
  // Whether the model's semantic index covers the conversation; store lock
  // held.
  std::function<bool(MemoryStore& store, const std::string& conversation, const std::string& model)> indexPresent;
  // The recall with the local encoder, called without the store lock.
  std::function<MemoryRecallResult(MemoryStore& store, const MemoryRecallQuery& query,
                                   const AdmissionRecallSetup& setup)>
      recall;
};

// A recall that always answers "embedding_index_unavailable", so an
// admission goes on without a selection.
MemoryRecallResult recallWithoutEncoder(MemoryStore& store, const MemoryRecallQuery& query,
                                        const AdmissionRecallSetup& setup);

// The recall bound to the store's own local semantic recall: its
// configuration (set once, so its identity is its generation), its index
// test and RecallWithLocalEncoder.
const AdmissionRecall& storeAdmissionRecall();

// Admits a request under the owner key `root`, signing with `signer`.
// Takes the admission lock and then the store lock. Refusals, in the order
// met: "memory_unavailable", "native_admission_request", the admission
// replay codes, "native_admission_request_conflict", the code the request's
// commit was left out of the replay with, "memory_event_conflict" when
// another event holds the request's commit id,
// "native_admission_legacy_alias" when a task run of the request's author
// names the task id, the task run replay codes,
// "previous_task_reconciliation_required", the continuation replay
// codes, "previous_native_task_pending", "partial_native_admission_required",
// "working_memory_binding", the recall codes,
// "semantic_configuration_changed", "semantic_context_changed", the working
// memory builder's codes, the append codes and the snapshot codes.
NativeAdmissionResult AdmitNativeTask(MemoryStore& store, const TaskReaders& readers, const AdmissionRecall& recall,
                                      const NativeAdmissionRequest& request, std::string_view root,
                                      const Signer* signer);

// The earlier native tasks of `author` (task → conversation) that hold the
// admission of a new task as "previous_native_task_pending": continuations
// all verified, but no finished text generation, and no verified lease
// refusal in the log that ended the task unrun (endedUnrunLocked). Takes
// the store lock.
std::map<std::string, std::string> UnfinishedNativeTasks(MemoryStore& store, const TaskReaders& readers,
                                                         std::string_view root, const std::string& author);

// The same with both locks held (`lock` holds the store lock and is let go
// only during a recall), a recall result as selection or none, and whether
// a recall may run.
NativeAdmissionResult admitNativeTaskLocked(MemoryStore& store, const TaskReaders& readers,
                                            const AdmissionRecall& recall, std::unique_lock<std::mutex>& lock,
                                            const NativeAdmissionRequest& request, std::string_view root,
                                            const Signer* signer, const MemoryRecallResult* selection,
                                            bool mayPrepare);

}  // namespace security
