// What the memory runtime, the memory worker and the event sync client share
// to reach peers and the broker: the client that pairs a connector with the
// opener of pinned sessions, and the contexts and waits of every run. The
// broker side they call is declared in security/peer/native_broker.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "security/call_context.h"
#include "security/peer/channel.h"
#include "security/peer/conn.h"
#include "security/peer/memory_frames.h"
#include "security/peer/native_broker.h"
#include "security/peer/session.h"
#include "security/protocol.h"
#include "securetransport/bridge/connector.h"

namespace security {

namespace bridge {

using Context = security::CallContext;

// A failure of the memory runtime, its delivery worker, its event sync or
// its session server. Its text is the code; it is not a refusal.
class NativeError : public std::runtime_error {
 public:
  explicit NativeError(const std::string& code) : std::runtime_error(code) {}
};

// Throws the context's error when it has ended: Cancelled when it was
// cancelled, DeadlineExceeded when its deadline passed.
void requireLive(const Context& ctx);

// Waits `d` on the clock; throws the context's error as soon as ctx ends.
void WaitWithin(const Context& ctx, std::chrono::milliseconds d);

// A child of a context: cancelled with its parent or by cancel(), and ended
// at the earlier of the parent's deadline and its own. Cancelled when it is
// destroyed, so whatever was bound to it (a dialled stream) ends with it.
class ChildContext {
 public:
  explicit ChildContext(const Context& parent, std::optional<Context::Clock::duration> timeout = std::nullopt);
  ~ChildContext() { cancel(); }
  ChildContext(const ChildContext&) = delete;
  ChildContext& operator=(const ChildContext&) = delete;
  const Context& ctx() const { return ctx_; }
  void cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  Context ctx_;
  std::stop_callback<std::function<void()>> link_;
};

// The deadline of one exchange under ctx.
inline Conn::Deadline exchangeDeadline(const Context& ctx) { return ctx.deadline.value_or(Conn::kNoDeadline); }

// What the native session server answers inbound sessions with. Every
// callback may be absent; a non-empty network admits only sessions bound to
// it.
struct InboundHandlers {
  MemoryEventsFetch memoryEvents;
  std::string network;
  MemoryConsentLookup memoryConsent;
  Engine* engine = nullptr;
  MemoryAcceptor acceptMemory;
  // Runs, under the serving context, before a peer's text generation or
  // text stop is handled; what it throws is dropped.
  std::function<void(const Context& ctx, const ChannelBinding& peer, const Command& c)> beforeText;
};

// The runtime's waits: the pauses between delivery attempts, between
// cycles and sweeps, and before a listener starts again. It throws the
// context's error when ctx ends first. Tests put a recorder here so that
// timings are asserted without sleeping.
using Pause = std::function<void(const Context& ctx, std::chrono::milliseconds d)>;

// A stream transport (the relay connector) and the session opener of one
// memory run; it holds no state of its own.
struct Client {
  // Between passes of event sync, at least this long (a shorter interval
  // is raised to kDefaultInterval).
  static constexpr std::chrono::milliseconds kMinInterval{1000};
  static constexpr std::chrono::milliseconds kDefaultInterval{5000};
  // One pass against one source.
  static constexpr std::chrono::seconds kPassTime{45};
  static constexpr int64_t kMaxPages = 10001;
  static constexpr size_t kMaxSources = 32;
  // The session server's delay before a listener starts again: from the
  // first, doubled after each start, up to the last.
  static constexpr std::chrono::milliseconds kFirstRelisten{250};
  static constexpr std::chrono::milliseconds kLastRelisten{5000};

  std::shared_ptr<StreamTransport> Transport;
  NativeOpen Open;
  // Empty waits on the clock (WaitWithin).
  Pause pause{};

  void wait(const Context& ctx, std::chrono::milliseconds d) const {
    if (pause) {
      pause(ctx, d);
    } else {
      WaitWithin(ctx, d);
    }
  }

  // One pass of event sync against one source: pulls the source's pages
  // from this installation's cursor to the end of its log over one fresh
  // session, each page handed to `events` before the next is fetched.
  // Throws: "memory_events_unavailable" (plain), "memory_source_not_confirmed"
  // before anything is dialled, "native_session_unavailable" (plain),
  // "memory_worker_channel_denied", "memory_sync_limit", and the errors of
  // the broker, the connector, the opener and the exchange unchanged.
  void SyncMemoryEvents(const Context& ctx, const std::string& network, const std::string& peer,
                        NativeMemoryEvents* events) const;

  // Sweeps over every source of the network, one pass each in the list's
  // order, a pass's error dropped, then waits the interval. Ends only by
  // throwing: the context's error, the source list's failure, or
  // "memory_source_limit" above kMaxSources.
  [[noreturn]] void runMemoryEvents(const Context& ctx, const std::string& network, NativeMemoryEvents* events,
                                    std::chrono::milliseconds interval) const;

  // One listener run that serves each accepted stream as a pinned server
  // session; throws the listener's error, or "native_stream_unavailable"
  // (plain) without connector, opener, a valid network or any handler.
  [[noreturn]] void ListenNative(const Context& ctx, const InboundHandlers& handlers) const;

  // Keeps a listener up: starts it again after kFirstRelisten, doubling to
  // kLastRelisten, whenever it ends. Throws the context's error when ctx
  // ends, once every inbound session it accepted has ended; ListenerActive
  // when the connector already has a listener; or
  // "native_stream_unavailable" at once.
  [[noreturn]] void ServeNative(const Context& ctx, const InboundHandlers& handlers) const;
};

}  // namespace bridge
}  // namespace security
