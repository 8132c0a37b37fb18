// The native session server: a relay listener kept up with a growing delay,
// each accepted stream served as a pinned server session.
#include <algorithm>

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
  for (;;) {
    try {
      session->ServeNativeRequest(exchangeDeadline(ctx), served);
    } catch (...) {
      return;
    }
  }
}

}  // namespace

void Client::ListenNative(const Context& ctx, const InboundHandlers& handlers) const {
  requireServable(*this, handlers);
  Transport->Listen(ctx, [open = Open, handlers](const Context& c, const std::string& peer,
                                                 std::unique_ptr<Conn> stream) {
    serveStream(open, handlers, c, peer, std::move(stream));
  });
}

void Client::ServeNative(const Context& ctx, const InboundHandlers& handlers) const {
  requireServable(*this, handlers);
  auto delay = kFirstRelisten;
  while (!ctx.ended()) {
    try {
      ListenNative(ctx, handlers);
    } catch (const ListenerActive&) {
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
