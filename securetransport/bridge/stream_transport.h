// What a memory run uses of the way it reaches peer installations: dial a
// stream to a peer device, listen for the streams peers dial, and hear when
// the listener is up. The node's transport is always the relay Connector;
// code that joins installations inside one process (benchmarks, tests)
// gives its own, only through code.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "security/call_context.h"
#include "security/peer/conn.h"

namespace security::bridge {

using Context = security::CallContext;

// A failure of a stream transport. Its text is the code; it is not a
// refusal.
class StreamError : public std::runtime_error {
 public:
  explicit StreamError(const std::string& code) : std::runtime_error(code) {}
};

// Thrown by Listen while another Listen runs on the same transport.
class ListenerActive : public StreamError {
 public:
  ListenerActive() : StreamError("stream_listener_already_active") {}
};

// Runs on its own thread for each accepted stream, with Listen's context;
// the stream is closed when it returns.
using StreamHandler = std::function<void(const Context& ctx, const std::string& peer, std::unique_ptr<Conn> stream)>;

class StreamTransport {
 public:
  virtual ~StreamTransport() = default;

  // Told true when a listener becomes ready and false when it ends. Set it
  // before the first Listen; it must not call back into the transport.
  std::function<void(bool)> ListenerState;

  // The client side of a new stream to `peer`. The stream closes when ctx
  // ends, so ctx must outlive its use. (A transport may offer a Dial and a
  // Listen of its own, the connector's with its narrower stream type; through
  // this class every transport is called with these.)
  std::unique_ptr<Conn> Dial(const Context& ctx, const std::string& peer) { return dialStream(ctx, peer); }

  // Accepts the streams that peers dial until it fails; it always ends by
  // throwing StreamError (ListenerActive while another Listen runs on the
  // transport). A transport whose listening returned reads as an
  // interrupted listener.
  [[noreturn]] void Listen(const Context& ctx, StreamHandler handler) {
    listenStreams(ctx, std::move(handler));
    throw StreamError("stream_listener_interrupted");
  }

 private:
  virtual std::unique_ptr<Conn> dialStream(const Context& ctx, const std::string& peer) = 0;
  virtual void listenStreams(const Context& ctx, StreamHandler handler) = 0;
};

}  // namespace security::bridge
