// A stand-in stream bridge relay for tests: a WebSocket server on
// 127.0.0.1 with an ephemeral port. It serves any path ending in
// "/e2e/bridge", maps tokens to devices, tells a device's listener of each
// "open" for it as "incoming", joins the opening and the accepting socket
// once both are there, and records what the connector sends. Switches and
// senders produce the faults a relay may show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "securetransport/bridge/websocket.h"

namespace security::bridge {

class TestRelay {
 public:
  using Clock = std::chrono::steady_clock;

  struct Faults {
    bool silent = false;               // answers no hello
    bool wrongReadyPeer = false;       // a stream's "ready" names another peer
    bool wrongReadyStream = false;     // a stream's "ready" names another stream
    bool wrongListenerDevice = false;  // a listener's "ready" names another device
    bool dropListeners = false;        // a listener's "ready" is followed by a close frame
  };

  struct Received {
    Clock::time_point at;
    WebSocket::Kind kind;
    std::string data;
  };

  enum class Send { text, binary, ping, close };

  TestRelay() : TestRelay(0) {}
  // Listens on `port` of 127.0.0.1 (0: an ephemeral one), so a test can
  // bring a relay back where an earlier one was.
  explicit TestRelay(uint16_t port);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "ws://127.0.0.1:<port>" + prefix + "/e2e/bridge".
  std::string url(std::string_view prefix = "") const;
  uint16_t port() const { return port_; }

  // Maps a token to a device; replaces an earlier mapping of the token.
  void setToken(const std::string& token, const std::string& device);
  void setFaults(const Faults& f);

  // Every hello as received, byte for byte, in arrival order.
  std::vector<std::string> hellos() const;
  // The stream ids of the "open" hellos, in arrival order.
  std::vector<std::string> opened() const;
  // How many "accept" hellos named the stream.
  size_t accepts(const std::string& stream) const;
  // Everything a device's listening sockets sent after their hello.
  std::vector<Received> listenerMessages(const std::string& device) const;
  // The sizes of the messages that `device` sent on the stream, as piped.
  std::vector<size_t> piped(const std::string& stream, const std::string& device) const;

  // Waits until `device` has a listener that was sent its "ready".
  bool waitListener(const std::string& device, Clock::duration d) const;
  // Waits until the stream's two sockets are joined.
  bool waitJoined(const std::string& stream, Clock::duration d) const;

  // Sends to the device's listener, or to the device's socket of a stream.
  bool toListener(const std::string& device, Send kind, std::string_view data = "");
  bool toStream(const std::string& stream, const std::string& device, Send kind, std::string_view data = "");
  // Closes both sockets of a stream.
  bool dropStream(const std::string& stream);
  // The next n "open" sockets are closed right after their hello, so each
  // of those dials fails.
  void failNextOpens(size_t n);

 private:
  struct Side;
  void acceptLoop();
  void serve(int fd);
  void serveListener(const std::shared_ptr<Side>& side);
  void serveStream(const std::shared_ptr<Side>& side);
  std::shared_ptr<Side> streamSide(const std::string& stream, const std::string& device) const;
  static bool send(Side& side, Send kind, std::string_view data);

  // Every socket of the relay runs on this loop, so that the two sockets of
  // a stream can be piped into each other.
  std::shared_ptr<SocketLoop> loop_ = NewSocketLoop();
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Faults faults_;
  size_t failOpens_ = 0;
  std::map<std::string, std::string> tokens_;
  std::vector<std::string> hellos_, opened_;
  std::map<std::string, std::shared_ptr<Side>> listeners_;
  std::map<std::string, std::vector<std::shared_ptr<Side>>> streams_;
  std::map<std::string, std::vector<Received>> listenerMessages_;
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> piped_;
  std::vector<std::shared_ptr<WebSocket>> sockets_;
  std::vector<std::thread> workers_;
};

}  // namespace security::bridge
