// The node's client of the stream bridge relay for one device. Installations
// never connect to each other directly: each reaches the relay over a
// WebSocket, the dialling side asks for a stream to a peer device, the
// peer's listener is told of it and accepts it, and the relay joins the two
// sockets. The connector never looks at what a stream carries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "security/call_context.h"
#include "security/record.h"
#include "securetransport/bridge/event.h"
#include "securetransport/bridge/stream_conn.h"
#include "securetransport/bridge/stream_transport.h"

namespace security::bridge {

// The connector's failures are StreamError, ListenerActive while another
// Listen runs on the same connector (stream_transport.h).

struct Config {
  std::string url;     // the relay endpoint, dialled unchanged
  std::string device;  // this installation's device id
  // The bearer credential for the relay, asked for every socket; throws
  // when it cannot be had.
  std::function<std::string()> token;
  bool allowLoopback = false;  // admits "ws" to 127.0.0.1
};

// The waits of the protocol; tests shorten them.
struct Timing {
  std::chrono::milliseconds handshake{10000};  // dial and opening handshake
  std::chrono::milliseconds ready{20000};      // hello written and "ready" read
  std::chrono::milliseconds ping{20000};       // between the listener's pings
  std::chrono::milliseconds pingWrite{5000};   // one ping's write
};

// The relay's stream transport. Its ListenerState (of StreamTransport) is
// told true when a listener becomes ready and false when it ends.
class Connector final : public StreamTransport {
  struct Core;

 public:
  // At most this many accepted streams are in progress at once.
  static constexpr size_t kSlots = 4;
  static constexpr size_t kMaxToken = 4096;

  // Checks the configuration (see CheckRelayURL; a missing token function
  // or a device id that is no ident is "invalid_stream_origin") and throws
  // StreamError with the first failing code.
  static std::shared_ptr<Connector> New(Config config);

  // Waits until every accepted stream has ended and its thread has exited
  // (unless called from one).
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // The client side of a new stream to `peer`. The stream closes when ctx
  // ends, so ctx must outlive its use.
  std::unique_ptr<StreamConn> Dial(const Context& ctx, const std::string& peer);

  // Accepts the streams that peers dial until it fails; it always ends by
  // throwing StreamError.
  [[noreturn]] void Listen(const Context& ctx, StreamHandler handler);

  // Shortens the protocol's waits; call before use.
  void setTiming(const Timing& t);

  // A connector shows neither the relay, the device nor the token.
  static constexpr auto fields() { return std::tuple{json::field("protocol", &Connector::protocol_)}; }
  friend std::ostream& operator<<(std::ostream& os, const Connector&) { return os << "<opaque-stream-connector>"; }

 private:
  explicit Connector(std::shared_ptr<Core> core);
  std::unique_ptr<Conn> dialStream(const Context& ctx, const std::string& peer) override { return Dial(ctx, peer); }
  void listenStreams(const Context& ctx, StreamHandler handler) override { Listen(ctx, std::move(handler)); }

  const std::string protocol_{kProtocol};
  std::shared_ptr<Core> core_;
  std::mutex listenMu_;
};

}  // namespace security::bridge
