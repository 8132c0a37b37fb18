// The text provider as the task text engine sees it: the provider id and
// runtime hash that task fences must name, and the function that proposes
// the text of one generation. The engine calls it while it executes an
// "agent.text.generate" effect; a provider that can be stopped takes a
// context that the text stop registry cancels when the owner stops the task.
#pragma once

#include <functional>
#include <string>

#include "security/cancel.h"
#include "security/task/task_text.h"

namespace security {

// A provider's refusal before anything of the generation ran (no provider
// child was started): a definite failure, where any other provider error
// leaves the outcome unknown.
class ProviderRefused : public Rejected {
 public:
  explicit ProviderRefused(const std::string& code) : Rejected(code) {}
};

struct TaskTextProvider {
  std::string provider;     // identifier pattern
  std::string runtimeHash;  // 64 lowercase hex
  // Each may be absent, not both. When `proposeContext` is present it is the
  // one used; a call stopped through its context throws Cancelled.
  std::function<std::string(const TaskTextContext& context)> propose;
  std::function<std::string(const CancelContext& cancel, const TaskTextContext& context)> proposeContext;
};

}  // namespace security
