// The engine's answers to "security.task.prepare" and
// "security.task.resources": signed observations of whether a proposed task
// fence is acceptable here, of the lease bound to it, and of the current
// versions of its resources. Neither changes a lease or authorises anything;
// each leaves one view record, so a repeated request gets the first receipt.
#include <array>
#include <vector>

#include "security/engine.h"
#include "security/task_fence.h"
#include "security/task_preparation.h"
#include "security/writer.h"

namespace security {
namespace {


// The control actions a task runtime sends for a fence besides its effects:
// both grants must allow them before a fence is worth preparing.
constexpr std::array<const char*, 4> kPreparationControls = {
    "security.writer.acquire", "security.result.read", "security.task.resources", "security.task.prepare"};

}  // namespace

void Engine::setResourceSource(TaskResourceSource source) {
  std::lock_guard lock(mu_);
  resourceSource_ = std::move(source);
}

void Engine::checkTaskPreparation(const Verified& v, const LocalPolicy& p, const Request& request,
                                  const TaskFence& fence, int64_t now) {
  const Command& c = v.command;
  const NetworkPolicy& n = p.networks.at(c.network);
  if (!n.managedWriter || !n.taskFencing || !taskFenceOK(fence) || !providerPinned(fence, n) ||
      !contains(fence.resources, c.resource)) {
    fail("task_preparation_scope");
  }
  FenceGrants grants(c, n, request);
  std::vector<std::string> actions = fence.actions;
  actions.insert(actions.end(), kPreparationControls.begin(), kPreparationControls.end());
  if (!grants.allowActions(actions)) fail("task_preparation_not_granted");
  if (!handlesAll(fence.actions, [this](std::string_view a) { return hasHandler(a); })) {
    fail("task_preparation_adapter_unavailable");
  }
  if (!grants.allowResources(fence.resources)) fail("task_preparation_resource_denied");
  // A live lease may only be the asker's own, bound to this very fence.
  const writerTransition* current = journal_->writer(c.network);
  if (current && now < current->after.expires &&
      (current->after.subject != c.subject || !current->task ||
       taskFenceHash(*current->task) != taskFenceHash(fence))) {
    fail("task_preparation_writer_busy");
  }
}

Signed Engine::readTaskPreparation(const Verified& v, const LocalPolicy& p, const Request& request,
                                   std::string_view payload) {
  const Command& c = v.command;
  TaskPreparationQuery query;
  try {
    Strict(payload, query);
  } catch (const Rejected&) {
    fail("task_preparation_query");
  }
  if (query.version != 1) fail("task_preparation_query");
  checkTaskPreparation(v, p, request, query.fence, clock_());

  // While an attempt of the network waits for reconciliation the versions
  // would not tell anything: the source is not asked.
  const bool reconcile = journal_->unresolved(c.network);
  Map<std::string> versions;
  versions.markPresent();
  if (!reconcile) {
    const TaskFence copy = freshFence(query.fence, "task_preparation_fence");
    versions = versionsThroughJSON(inspectTaskResources(resourceSource_, c, copy), "task_preparation_versions");
  }
  if (!resourceVersionsOK(versions, query.fence, reconcile)) fail("task_preparation_versions");

  LocalPolicy fresh = snapshot();
  syncPolicy(fresh);
  const int64_t now = clock_();
  Verified again = verify(request, fresh, payload, now);
  if (again.policyHash != v.policyHash) fail("task_preparation_policy_changed");
  checkTaskPreparation(again, fresh, request, query.fence, now);

  TaskPreparationObservation observation{1, query.fence, journal_->lease(c.network), now, versions, reconcile, false};
  Outcome o{"completed", "task_preparation_observed", Bytes(Canonical(observation))};
  Signed signedReceipt = receipt(v, fresh, o);
  journal_->append(answerRecord("task_preparation_view", v, signedReceipt));
  return signedReceipt;
}

TaskFence Engine::resourceState(const Verified& v, const LocalPolicy& p, const Request& request,
                                const TaskResourceQuery& query, int64_t now) {
  const Command& c = v.command;
  const NetworkPolicy& n = p.networks.at(c.network);
  const writerTransition* current = journal_->writer(c.network);
  if (!n.taskFencing || !current || !current->task || !isHashID(query.planHash) ||
      query.fenceHash != taskFenceHash(*current->task)) {
    fail("resource_scope_mismatch");
  }
  const TaskFence& fence = *current->task;
  const Writer& lease = current->after;
  if (lease.subject != c.subject || lease.epoch != c.epoch || now >= lease.expires || lease.expires < c.expires) {
    fail("resource_writer_unavailable");
  }
  if (!providerPinned(fence, n)) fail("resource_runtime_changed");
  requireFenceGranted(fence, c, n, request, [this](std::string_view a) { return hasHandler(a); },
                      "resource_action_not_granted", "resource_scope_not_granted");
  return freshFence(fence, "resource_scope_invalid");
}

Signed Engine::readTaskResources(const Verified& v, const LocalPolicy& p, const Request& request,
                                 std::string_view payload) {
  const Command& c = v.command;
  TaskResourceQuery query;
  try {
    Strict(payload, query);
  } catch (const Rejected&) {
    fail("resource_query_invalid");
  }
  // The query's version is checked with its scope.
  if (query.version != 1) fail("resource_scope_mismatch");
  const TaskFence fence = resourceState(v, p, request, query, clock_());

  const bool reconcile = journal_->unresolved(c.network);
  std::map<std::string, std::string> reported;
  if (!reconcile) reported = inspectTaskResources(resourceSource_, c, fence);
  if (!resourceVersionsOK(reported, fence, reconcile)) fail("resource_readiness_incomplete");
  const Map<std::string> versions = versionsThroughJSON(reported, "resource_readiness_invalid");

  LocalPolicy fresh = snapshot();
  syncPolicy(fresh);
  const int64_t now = clock_();
  Verified again = verify(request, fresh, payload, now);
  if (again.policyHash != v.policyHash) fail("resource_policy_changed");
  resourceState(again, fresh, request, query, now);

  TaskResourceObservation observation{
      1, query.planHash, query.fenceHash, journal_->lease(c.network), now, versions, reconcile, false};
  Outcome o{"completed", "task_resources_observed", Bytes(Canonical(observation))};
  Signed signedReceipt = receipt(v, fresh, o);
  journal_->append(answerRecord("task_resource_view", v, signedReceipt));
  return signedReceipt;
}

}  // namespace security
