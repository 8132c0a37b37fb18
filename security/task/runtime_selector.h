// The runtime selector: the preferred targets of a task, each with its own
// resource gate over the same plan. Before every effect run it picks one
// whose gate passes a fresh check, the target chosen last time first, then
// the others in order of preference. It moves on only when the failed check
// looks like a lost connection (isDisconnection); any other refusal ends the
// selection, so a real refusal of the plan is never hidden by trying
// elsewhere. A selection runs its effect only while it is still the
// selector's current choice.
//
// The selector's mutex is held for a whole Select and a whole Run; inside,
// each gate's lock in turn, and the gated run's outbox locks.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "security/task/gated_continuation.h"

namespace security {

// Most candidates of one selector.
inline constexpr size_t kMaxRuntimeCandidates = 16;

struct RuntimeCandidate {
  std::string id;
  ResourceAdmission* admission = nullptr;
};

class RuntimeSelector;

// One choice of a target: its id and the view its gate's check answered.
// The gate, the selector and the selector's generation are kept for Run.
struct RuntimeSelection {
  std::string id;
  ResourceCheckView view;
  ResourceAdmission* gate = nullptr;
  RuntimeSelector* selector = nullptr;
  std::string candidate;
  uint64_t generation = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("id", &RuntimeSelection::id), field("view", &RuntimeSelection::view)};
  }

  // The gated continuation run of the effect through this selection's gate:
  // "runtime_selection_invalid" for an incomplete selection or no outbox,
  // "runtime_selection_superseded" once the selector closed or began
  // another selection; otherwise what RunResourceContinuation answers.
  Outcome Run(const CallContext& ctx, Outbox* outbox, SecureSession* session, const std::string& id,
              const RecoveryAuthorizer& authorize, const TaskActionContext& task, const Request& lease,
              std::string_view leasePayload, const Signed& leaseReceipt) const;
};

class RuntimeSelector {
 public:
  RuntimeSelector(const RuntimeSelector&) = delete;
  RuntimeSelector& operator=(const RuntimeSelector&) = delete;

  // Picks the first candidate, incumbent first, whose gate passes a fresh
  // check. Refusals: "runtime_selector_closed", the context's error,
  // "resource_admission_closed", sourceCurrent's codes, the first check
  // refusal that is no lost connection, "runtime_no_reachable_candidate".
  RuntimeSelection Select(const CallContext& ctx);
  // Marks the selector closed; the gates stay open (their owner closes
  // them).
  void Close();

  std::string String() const { return "<native-runtime-selector>"; }
  friend std::ostream& operator<<(std::ostream& out, const RuntimeSelector&) {
    return out << "<native-runtime-selector>";
  }

 private:
  friend std::unique_ptr<RuntimeSelector> NewRuntimeSelector(const std::vector<RuntimeCandidate>& candidates);
  friend struct RuntimeSelection;
  RuntimeSelector() = default;

  std::mutex mu_;
  std::vector<RuntimeCandidate> candidates_;
  std::string current_;
  bool closed_ = false;
  uint64_t generation_ = 0;
};

// A selector over 1 to 16 candidates that share one task binding (store,
// root key, plan network, source, goal, and the first participant's
// provider and runtime hash). Refusals: "runtime_candidates_invalid",
// "runtime_candidate_invalid", "runtime_candidate_binding".
std::unique_ptr<RuntimeSelector> NewRuntimeSelector(const std::vector<RuntimeCandidate>& candidates);

}  // namespace security
