/*
 * Checks view records against the state the ledger has built up, and holds the helpers that the
 * engine uses to gather versions before it signs a view. Both record checks take the same path:
 * shape, free state key, bound receipt, then the decoded observation compared with the network's
 * current lease and reconciliation state. They read the journal and report by throwing, so the
 * order of the tests decides which code a bad record gets. The engine and the replay share
 * resourceVersionsOK, so both hold versions to one rule.
 */
#include "security/task_preparation.h"

#include "security/encoding.h"
#include "security/journal.h"
#include "security/rejected.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {


// The shape shared by both view records: an identity, a receipt, a 64-hex
// digest and neither a lease change nor a task effect.
bool viewShapeOK(const Journal& j, const record& r) {
  return !j.device().empty() && r.receipt && !r.writer && !r.taskEffect && isHashID(r.digest);
}

// Opens the view's receipt (its opening codes pass) and demands a completed
// receipt with `code` bound to the record; else `failure`.
Receipt boundViewReceipt(const Journal& j, const record& r, const char* code, const char* failure) {
  Receipt rc;
  // False means the receipt is not bound to the record and becomes `failure`, while a Rejected
  // thrown inside the call keeps its own code.
  bool bound = j.openBoundReceipt(r, rc);
  if (!bound || rc.outcome.state != "completed" || rc.outcome.code != code) fail(failure);
  return rc;
}

// The observation in a receipt's payload, decoded strictly; else `failure`.
template <class Observation>
Observation observationOf(const Receipt& rc, const char* failure) {
  Observation o;
  try {
    Strict(rc.outcome.payload, o);
  } catch (const Rejected&) {
    fail(failure);
  }
  return o;
}

bool observedTimeOK(int64_t at) { return at >= 1 && at <= kMaxSafeInteger; }

}  // namespace

bool resourceVersionsOK(const std::map<std::string, std::string>& versions, const TaskFence& fence,
                        bool reconciliationRequired) {
  if (reconciliationRequired) return versions.empty();
  // Equal sizes rule out extra entries and the loop rules out missing ones, given a fence that
  // lists each resource once. For docs and repo, {docs, other} passes the size test and fails when
  // repo is looked up.
  if (versions.size() != fence.resources.size()) return false;
  for (const auto& resource : fence.resources) {
    auto found = versions.find(resource);
    if (found == versions.end() || !isHashID(found->second)) return false;
  }
  return true;
}

std::map<std::string, std::string> inspectTaskResources(const TaskResourceSource& source, const Command& c,
                                                        const TaskFence& fence) {
  if (!source) fail("resource_readiness_unavailable");
  try {
    return source(c, fence);
  } catch (...) {
    fail("resource_readiness_unavailable");
  }
}

TaskFence freshFence(const TaskFence& fence, const char* code) {
  try {
    return Strict<TaskFence>(Canonical(fence));
  } catch (const Rejected&) {
    fail(code);
  }
}

Map<std::string> versionsThroughJSON(const std::map<std::string, std::string>& versions, const char* code) {
  Map<std::string> map(versions.begin(), versions.end());
  // The mark makes an empty map come out as {}, which is what an observation made during
  // reconciliation carries.
  map.markPresent();
  Map<std::string> out;
  try {
    Strict(Canonical(map), out);
  } catch (const Rejected&) {
    fail(code);
  }
  out.markPresent();
  return out;
}

void checkTaskPreparationView(const Journal& j, const record& r) {
  if (!viewShapeOK(j, r)) fail("task_preparation_record");
  if (j.state(r.id)) fail("action_id_conflict");
  const Receipt rc = boundViewReceipt(j, r, "task_preparation_observed", "task_preparation_receipt");
  const auto o = observationOf<TaskPreparationObservation>(rc, "task_preparation_observation");

  // Without an earlier transition `old` is null and the lease is the zero lease. Its expiry is 0
  // and observedAt is at least 1, so the busy test below is skipped.
  const writerTransition* old = j.writer(rc.network);
  const Writer lease = j.lease(rc.network);
  const bool reconcile = j.unresolved(rc.network);
  if (o.version != 1 || o.executionAuthorized || !taskFenceOK(o.fence) || !(o.writer == lease) ||
      !writerOK(o.writer) || !observedTimeOK(o.observedAt) || (old && o.observedAt < old->at) ||
      o.reconciliationRequired != reconcile || !resourceVersionsOK(o.versions, o.fence, reconcile)) {
    fail("task_preparation_observation");
  }
  // A lease live at the time of the observation belongs to the asker and
  // its fence.
  if (o.observedAt < lease.expires &&
      (lease.subject != rc.subject || !old || !old->task || taskFenceHash(*old->task) != taskFenceHash(o.fence))) {
    fail("task_preparation_writer_busy");
  }
}

void checkTaskResourceView(const Journal& j, const record& r) {
  if (!viewShapeOK(j, r)) fail("invalid_resource_observation");
  if (j.state(r.id)) fail("action_id_conflict");
  const Receipt rc = boundViewReceipt(j, r, "task_resources_observed", "invalid_resource_receipt");

  const writerTransition* w = j.writer(rc.network);
  // The lease must carry a fence before the observation is compared, because the comparison
  // dereferences w->task for both the hash and the resources.
  if (!w || !w->task) fail("invalid_resource_observation");
  const auto o = observationOf<TaskResourceObservation>(rc, "invalid_resource_observation");
  const bool reconcile = j.unresolved(rc.network);
  // The time window is half open: the moment of the lease change is accepted, the moment of expiry
  // is not.
  if (o.version != 1 || o.executionAuthorized || !isHashID(o.planHash) || o.fenceHash != taskFenceHash(*w->task) ||
      !(o.writer == w->after) || o.writer.subject != rc.subject || o.observedAt < w->at ||
      o.observedAt >= o.writer.expires || o.reconciliationRequired != reconcile ||
      !resourceVersionsOK(o.versions, *w->task, reconcile)) {
    fail("invalid_resource_observation");
  }
}

}  // namespace security
