// The native session server: a relay listener kept up with a growing delay,
// each accepted stream served as a pinned server session.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "security/crypto.h"
#include "security/encoding.h"
#include "securetransport/bridge/client.h"

namespace security::bridge {
namespace {

void requireServable(const Client& c, const InboundHandlers& h) {
  const bool anyHandler = h.engine || h.acceptMemory || h.memoryConsent || h.memoryEvents;
  if (!c.Transport || !c.Open || (!h.network.empty() && !isID(h.network)) || !anyHandler) {
    throw NativeError("native_stream_unavailable");
  }
}

// One accepted stream. The relay's peer id is only a claim until the
// opener has pinned the session to that peer's enrolled key.
void serveStream(const NativeOpen& open, const InboundHandlers& h, const Context& ctx, const std::string& peer,
                 std::unique_ptr<Conn> stream) {
  std::unique_ptr<SecureSession> session;
  try {
    session = open(ctx, std::move(stream), peer, true);
  } catch (...) {
    return;
  }
  if (!session) return;
  struct Closing {
    SecureSession& s;
    ~Closing() { s.Close(); }
  } closing{*session};
  if (!h.network.empty() && session->Binding().network != h.network) return;
  NativeSessionHandlers served;
  served.memoryEvents = h.memoryEvents;
  served.engine = h.engine;
  served.acceptMemory = h.acceptMemory;
  served.memoryConsent = h.memoryConsent;
  if (h.beforeText) {
    served.beforeText = [&h, &ctx](const ChannelBinding& b, const Command& c) { h.beforeText(ctx, b, c); };
  }
  // The broker checks every request of the session afresh, proving the
  // same peer records each time: the session's thread remembers which exact
  // records verified, so each costs one verification per session.
  VerificationMemo memo;
  for (;;) {
    try {
      session->ServeNativeRequest(exchangeDeadline(ctx), served);
    } catch (...) {
      return;
    }
  }
}

// The inbound sessions of one session server run. Accepted streams outlive
// the listener that accepted them, and their handlers call the broker and
// the engine: the run counts them so that, once its context has ended, it
// returns only after every one has ended, and a stream whose handler starts
// after that is closed unserved.
class InboundSessions {
 public:
  bool enter() {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    ++serving_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --serving_;
    idle_.notify_all();
  }
  void endAndWait() {
    std::unique_lock lock(mu_);
    ended_ = true;
    idle_.wait(lock, [&] { return serving_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t serving_ = 0;
  bool ended_ = false;
};

[[noreturn]] void listenNative(const Client& c, const Context& ctx, const InboundHandlers& handlers,
                               std::shared_ptr<InboundSessions> sessions) {
  requireServable(c, handlers);
  c.Transport->Listen(ctx, [open = c.Open, handlers, sessions](const Context& streamCtx, const std::string& peer,
                                                               std::unique_ptr<Conn> stream) {
    if (!sessions) return serveStream(open, handlers, streamCtx, peer, std::move(stream));
    if (!sessions->enter()) return;
    struct Leaving {
      InboundSessions& s;
      ~Leaving() { s.leave(); }
    } leaving{*sessions};
    serveStream(open, handlers, streamCtx, peer, std::move(stream));
  });
}

}  // namespace

void Client::ListenNative(const Context& ctx, const InboundHandlers& handlers) const {
  listenNative(*this, ctx, handlers, nullptr);
}

void Client::ServeNative(const Context& ctx, const InboundHandlers& handlers) const {
  requireServable(*this, handlers);
  auto sessions = std::make_shared<InboundSessions>();
  // Every way out but ListenerActive is the end of ctx, which closes the
  // accepted streams: their sessions end soon, and the run waits for them.
  struct Ending {
    InboundSessions& s;
    bool wait = true;
    ~Ending() {
      if (wait) s.endAndWait();
    }
  } ending{*sessions};
  auto delay = kFirstRelisten;
  while (!ctx.ended()) {
    try {
      listenNative(*this, ctx, handlers, sessions);
    } catch (const ListenerActive&) {
      // Another listener serves this connector; the streams this run
      // accepted earlier go on under ctx, which has not ended.
      ending.wait = false;
      throw;
    } catch (...) {
      // The listener ended; it starts again after the delay.
    }
    if (Transport->ListenerState) Transport->ListenerState(false);
    wait(ctx, delay);
    delay = std::min(delay * 2, kLastRelisten);
  }
  requireLive(ctx);
  throw NativeError("native_stream_unavailable");  // not reached: an ended context throws above
}

}  // namespace security::bridge
