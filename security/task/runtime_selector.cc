/*
 * Picks one reachable target for a task and lets an effect run only through the latest pick.
 * Construction proves once that the gates belong to one task, so Select can swap targets without
 * comparing plans again. Select stamps its result with a generation number, and Run compares that
 * stamp under the same mutex before handing over to the gated continuation. Gates and selector are
 * held as raw pointers, so they must outlive the selections that use them.
 */
#include "security/task/runtime_selector.h"

#include <regex>
#include <set>

#include "security/rejected.h"

namespace security {

namespace {

bool candidateID(const std::string& id) {
  static const std::regex pattern("^[A-Za-z0-9_-]{1,100}$");
  return std::regex_match(id, pattern);
}

// Whether two gates serve the same task: store, root key, network, source,
// goal, and the provider runtime of their first participants.
bool sameTask(const ResourceAdmission& a, const ResourceAdmission& b) {
  const ResourcePlan& x = a.plan();
  const ResourcePlan& y = b.plan();
  const TaskFence& fx = x.participants.front().fence;
  const TaskFence& fy = y.participants.front().fence;
  return a.memory() == b.memory() && a.root() == b.root() && x.network == y.network && x.source == y.source &&
         x.goalHash == y.goalHash && fx.provider == fy.provider && fx.runtimeHash == fy.runtimeHash;
}

}  // namespace

std::unique_ptr<RuntimeSelector> NewRuntimeSelector(const std::vector<RuntimeCandidate>& candidates) {
  require(!candidates.empty() && candidates.size() <= kMaxRuntimeCandidates, "runtime_candidates_invalid");
  std::unique_ptr<RuntimeSelector> s(new RuntimeSelector());
  s->candidates_ = candidates;
  std::set<std::string> ids;
  std::set<const ResourceAdmission*> gates;
  const ResourceAdmission* first = s->candidates_.front().admission;
  for (const RuntimeCandidate& c : s->candidates_) {
    // The order matters: the null test comes before the gate is recorded and later locked. A
    // repeated id or a repeated gate is refused, since either insert then reports false.
    require(candidateID(c.id) && ids.insert(c.id).second && c.admission != nullptr &&
                gates.insert(c.admission).second,
            "runtime_candidate_invalid");
    std::lock_guard g(c.admission->mutex());
    require(!c.admission->closedLocked() && (c.admission == first || sameTask(*first, *c.admission)),
            "runtime_candidate_binding");
  }
  return s;
}

RuntimeSelection RuntimeSelector::Select(const CallContext& ctx) {
  std::lock_guard g(mu_);
  require(!closed_, "runtime_selector_closed");
  // The old choice is dropped and the generation raised before anything can fail. A selection
  // stamped 4 is therefore refused once the next Select makes it 5, even if that call throws or
  // picks the same target.
  const std::string incumbent = std::move(current_);
  current_.clear();
  ++generation_;
  requireLiveContext(ctx);
  {
    ResourceAdmission& first = *candidates_.front().admission;
    std::lock_guard gate(first.mutex());
    first.sourceCurrentLocked(nullptr);
  }

  // With candidates a, b, c and incumbent b the order is b, a, c. After a failed Select the
  // incumbent is empty, which matches no valid id, so plain preference order applies.
  std::vector<const RuntimeCandidate*> order;
  for (const RuntimeCandidate& c : candidates_) {
    if (c.id == incumbent) order.push_back(&c);
  }
  for (const RuntimeCandidate& c : candidates_) {
    if (c.id != incumbent) order.push_back(&c);
  }
  for (const RuntimeCandidate* c : order) {
    requireLiveContext(ctx);
    try {
      ResourceCheckView view = c->admission->check(ctx, nullptr);
      current_ = c->id;
      RuntimeSelection s;
      s.id = c->id;
      s.view = view;
      s.gate = c->admission;
      s.selector = this;
      s.candidate = c->id;
      s.generation = generation_;
      return s;
    } catch (...) {
      // A context that ended during the check can look like a lost connection, so its own error is
      // raised first instead of trying another target.
      requireLiveContext(ctx);
      if (!isDisconnection(std::current_exception())) throw;
    }
  }
  throw Rejected("runtime_no_reachable_candidate");
}

void RuntimeSelector::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  current_.clear();
}

Outcome RuntimeSelection::Run(const CallContext& ctx, Outbox* outbox, SecureSession* session, const std::string& id,
                              const RecoveryAuthorizer& authorize, const TaskActionContext& task,
                              const Request& lease, std::string_view leasePayload,
                              const Signed& leaseReceipt) const {
  require(gate != nullptr && selector != nullptr && outbox != nullptr, "runtime_selection_invalid");
  std::lock_guard g(selector->mu_);
  // The lock stays held until the continuation returns, so a concurrent Select or Close waits for
  // the run to finish.
  require(!selector->closed_ && selector->current_ == candidate && selector->generation_ == generation,
          "runtime_selection_superseded");
  return RunResourceContinuation(*outbox, ctx, session, id, authorize, task, gate, lease, leasePayload,
                                 leaseReceipt);
}

}  // namespace security
