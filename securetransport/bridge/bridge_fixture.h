// Two devices and a stand-in relay for the connector's tests and benchmark;
// the pinned session opener of a device and its session server kept up on a
// thread of its own, for tests of sessions over relayed streams.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "securetransport/bridge/client.h"
#include "securetransport/bridge/connector.h"
#include "securetransport/bridge/test_relay.h"

namespace security::bridge::testing {

inline constexpr char kDeviceA[] = "device-a";
inline constexpr char kDeviceB[] = "device-b";

// Short protocol waits so that time-outs show in milliseconds.
inline Timing FastTiming() {
  Timing t;
  t.handshake = std::chrono::milliseconds(2000);
  t.ready = std::chrono::milliseconds(1500);
  t.ping = std::chrono::milliseconds(100);
  t.pingWrite = std::chrono::milliseconds(500);
  return t;
}

inline std::shared_ptr<Connector> MakeConnector(const TestRelay& relay, const std::string& device,
                                                const Timing& timing = FastTiming()) {
  Config c;
  c.url = relay.url();
  c.device = device;
  c.token = [device] { return "token-" + device; };
  c.allowLoopback = true;
  auto conn = Connector::New(c);
  conn->setTiming(timing);
  return conn;
}

// A Listen call on a thread of its own; its error is kept.
class Listening {
 public:
  Listening(std::shared_ptr<StreamTransport> c, StreamHandler handler) : connector_(std::move(c)) {
    ctx_.stop = stop_.get_token();
    thread_ = std::thread([this, handler = std::move(handler)] {
      try {
        connector_->Listen(ctx_, handler);
      } catch (const std::exception& e) {
        error_.set_value(e.what());
        return;
      }
      error_.set_value("");
    });
  }
  ~Listening() {
    stop_.request_stop();
    thread_.join();
  }
  const Context& ctx() const { return ctx_; }
  void stop() { stop_.request_stop(); }
  // The code Listen ended with, or "running" when it has not ended within d.
  std::string error(std::chrono::milliseconds d = std::chrono::milliseconds(5000)) {
    if (result_.wait_for(d) != std::future_status::ready) return "running";
    return result_.get();
  }

 private:
  std::shared_ptr<StreamTransport> connector_;
  std::stop_source stop_;
  Context ctx_;
  std::promise<std::string> error_;
  std::shared_future<std::string> result_ = error_.get_future().share();
  std::thread thread_;
};

// The opener of pinned sessions of one device: each peer's binding from
// `bindings` (an unknown peer gets no session) and the device's key, with
// the handshake bounded by the context. `key` must outlive the opener.
inline NativeOpen PinnedOpener(std::map<std::string, ChannelBinding> bindings, const SecretBytes& key) {
  return [bindings = std::move(bindings), &key](const Context& ctx, std::unique_ptr<Conn> stream,
                                                const std::string& peer, bool server) {
    auto b = bindings.find(peer);
    if (b == bindings.end()) throw StreamError("stream_peer_denied");
    return OpenPinnedSession(std::move(stream), b->second, key.view(), server,
                             ctx.deadline.value_or(Conn::kNoDeadline));
  };
}

// A device's session server (Client::ServeNative) on a thread of its own
// until destroyed.
class NativeServing {
 public:
  NativeServing(Client client, InboundHandlers handlers) : client_(std::move(client)) {
    ctx_.stop = stop_.get_token();
    thread_ = std::thread([this, handlers = std::move(handlers)] {
      try {
        client_.ServeNative(ctx_, handlers);
      } catch (...) {
      }
    });
  }
  ~NativeServing() {
    stop_.request_stop();
    thread_.join();
  }

 private:
  Client client_;
  std::stop_source stop_;
  Context ctx_;
  std::thread thread_;
};

}  // namespace security::bridge::testing
