/*
 * Hashes task fences and supplies hooks that admit only work carrying no task. A writer or effect
 * is refused if it has task data itself, or if its network's current writer in the journal does.
 * Refusal is a thrown Rejected; a normal return means acceptance.
 */
#include "security/task_hooks.h"

#include "security/journal.h"
#include "security/rejected.h"
#include "security/writer.h"

namespace security {

std::string taskFenceHash(const TaskFence& t) { return Hash(Canonical(t)); }

// Fences differing only in the four cleared fields share a root, as sampleFence("attempt-1") and
// sampleFence("attempt-2") do.
TaskFence taskRoot(const TaskFence& t) {
  TaskFence root = t;
  root.attempt.clear();
  root.provider.clear();
  root.runtimeHash.clear();
  root.checkpointHash.clear();
  return root;
}

// The unnamed int64_t is not hashed, so it cannot change the identity.
std::string taskAttemptIdentity(const std::string& subject, uint64_t epoch, int64_t, const TaskFence& t) {
  std::string out;
  json::Writer w(out);
  w.put('[');
  w.string(taskFenceHash(t));
  w.put(',');
  w.string(subject);
  w.put(',');
  w.unsignedInteger(epoch);
  w.put(']');
  return Hash(out);
}

void UnfencedTaskHooks::checkTaskWriter(const Journal& j, const writerTransition& w, const Receipt& receipt) const {
  if (w.task) throw Rejected("invalid_task_binding");
  Writer committed;
  try {
    Strict(receipt.outcome.payload, committed);
  } catch (const Rejected&) {
    throw Rejected("invalid_writer_receipt");
  }
  if (!(committed == w.after)) throw Rejected("invalid_writer_receipt");
  const writerTransition* current = j.writer(w.network);
  // An empty subject passes even when the current writer is task-bound.
  if (!w.after.subject.empty() && current && current->task) throw Rejected("task_binding_required");
}

void UnfencedTaskHooks::checkTaskEffect(const Journal& j, const record& r) const {
  if (r.taskEffect) throw Rejected("invalid_task_effect_record");
  size_t colon = r.id.find(':');
  // "net:7" looks up network "net"; an id without a colon names no network and passes.
  if (colon == std::string::npos) return;
  const writerTransition* current = j.writer(r.id.substr(0, colon));
  if (current && current->task) throw Rejected("task_effect_binding_required");
}

void UnfencedTaskHooks::checkTaskPreparation(const Journal&, const record&) const {
  throw Rejected("task_preparation_record");
}

void UnfencedTaskHooks::checkTaskResourceView(const Journal&, const record&) const {
  throw Rejected("invalid_resource_observation");
}

void UnfencedTaskHooks::verifyTaskEffect(const Command&, const NetworkPolicy&, const writerTransition*,
                                         const Request&, std::string_view) const {
  throw Rejected("task_binding_required");
}

const TaskHooks& unfencedTaskHooks() {
  // Built once on first call, so callers share one instance.
  static const UnfencedTaskHooks hooks;
  return hooks;
}

}  // namespace security
