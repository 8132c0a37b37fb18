// A cancellable child of one or more call contexts, with a descriptor that
// poll can wait on. It ends when it is cancelled, when any parent is
// cancelled, or at the earliest of its own and its parents' deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "security/call_context.h"
#include "security/cancel.h"

namespace security {

class LinkedContext {
 public:
  using Clock = CallContext::Clock;

  // The parents are read only here; each must stay valid (its stop state is
  // shared, so a copy of a context is enough) for as long as it can stop.
  LinkedContext(std::initializer_list<const CallContext*> parents,
                std::optional<Clock::time_point> deadline = std::nullopt);
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;

  // The child as a plain context: its own stop token and the deadline.
  const CallContext& context() const { return ctx_; }
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  bool ended() const { return ctx_.ended(); }
  // Cancelled together with the child (not at the deadline): its descriptor
  // becomes readable then.
  const CancelContext& signal() const { return signal_; }
  // Milliseconds until the deadline for poll (-1 without one), at most
  // `cap` when it is given.
  int pollTimeout(std::optional<std::chrono::milliseconds> cap = std::nullopt) const;

 private:
  using Callback = std::stop_callback<std::function<void()>>;
  std::stop_source source_;
  CallContext ctx_;
  CancelContext signal_;
  std::vector<std::unique_ptr<Callback>> links_;
};

}  // namespace security
