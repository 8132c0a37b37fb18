/*
 * Ties a child's stop source to its parents through stop callbacks and folds their deadlines into
 * one, so a stop passes from parent to child but not back.
 */
#include "security/semantic/linked_context.h"

#include <algorithm>

namespace security {

LinkedContext::LinkedContext(std::initializer_list<const CallContext*> parents,
                             std::optional<Clock::time_point> deadline) {
  ctx_.stop = source_.get_token();
  ctx_.deadline = deadline;
  for (const CallContext* p : parents) {
    if (p && p->deadline) ctx_.deadline = ctx_.bound(*p->deadline);
  }
  links_.push_back(std::make_unique<Callback>(ctx_.stop, [this] { signal_.cancel(); }));
  for (const CallContext* p : parents) {
    if (p && p->stop.stop_possible()) {
      // A parent that has already stopped runs this during construction, so the child starts out
      // cancelled.
      links_.push_back(std::make_unique<Callback>(p->stop, [this] { source_.request_stop(); }));
    }
  }
}

int LinkedContext::pollTimeout(std::optional<std::chrono::milliseconds> cap) const {
  std::optional<std::chrono::milliseconds> left = cap;
  if (ctx_.deadline) {
    // Rounded up, so 0.3 ms left gives 1 and not a spin of zero timeouts.
    auto d = std::chrono::ceil<std::chrono::milliseconds>(*ctx_.deadline - Clock::now());
    d = std::max(d, std::chrono::milliseconds(0));
    if (!left || d < *left) left = d;
  }
  if (!left) return -1;
  return int(std::min<int64_t>(left->count(), 60000));
}

}  // namespace security
