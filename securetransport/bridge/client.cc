/*
 * Turns a context's stop signal and deadline into thrown errors, interruptible waits and child
 * contexts. A child takes its deadline once, at construction; cancellation reaches it later,
 * through a callback on the parent.
 */
#include "securetransport/bridge/client.h"

#include <condition_variable>
#include <mutex>

#include "security/cancel.h"

namespace security::bridge {
namespace {

std::optional<Context::Clock::time_point> childDeadline(const Context& parent,
                                                        std::optional<Context::Clock::duration> timeout) {
  if (!timeout) return parent.deadline;
  return parent.bound(Context::Clock::now() + *timeout);
}

}  // namespace

void requireLive(const Context& ctx) {
  if (ctx.stop.stop_requested()) throw Cancelled();
  if (ctx.ended()) throw DeadlineExceeded();
}

void WaitWithin(const Context& ctx, std::chrono::milliseconds d) {
  const auto until = Context::Clock::now() + d;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, ctx.stop, ctx.bound(until), [] { return false; });
  // A deadline exactly at the end of the wait counts as the context's end.
  if (ctx.stop.stop_requested() || (ctx.deadline && *ctx.deadline <= until)) requireLive(ctx);
}

// With a parent already stopped, the callback runs during construction and the child starts out
// cancelled.
ChildContext::ChildContext(const Context& parent, std::optional<Context::Clock::duration> timeout)
    : ctx_{childDeadline(parent, timeout), source_.get_token()},
      link_(parent.stop, [this] { source_.request_stop(); }) {}

}  // namespace security::bridge
