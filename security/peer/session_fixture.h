// Test support for the sealed channel and pinned sessions: a server
// installation "device-1" with an engine, a client device "device-2" whose
// signing key is the subject key of the server's grant, the bindings of both
// ends, requests of the client, and a way to open both ends of a session at
// once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "security/engine_fixture.h"
#include "security/peer/session.h"
#include "security/peer/socket_conn.h"

namespace security::testing {

struct Pair {
  Installation server;  // "device-1"; its engine answers the client
  std::unique_ptr<Engine> engine;

  Pair() {
    LocalGrant& g = server.policy.networks["net-1"].grants["grant-1"];
    g.subject = "device-2";
    g.actions = {"files.write", "files.read", "agent.text.stop"};
    engine = server.open();
  }

  const SecretBytes& serverKey() const { return server.keys.device; }
  const SecretBytes& clientKey() const { return server.keys.subject; }

  ChannelBinding serverBinding() const {
    return {"net-1", "device-1", "device-2", "", Keys::publicOf(serverKey()), Keys::publicOf(clientKey())};
  }
  ChannelBinding clientBinding() const {
    return {"net-1", "device-2", "device-1", "", Keys::publicOf(clientKey()), Keys::publicOf(serverKey())};
  }

  // A request of the client for `action` with `payload` and command id `id`.
  Request request(const std::string& action, const std::string& payload, const std::string& id) const {
    Grant g = sampleGrant(server.keys);
    g.subject = "device-2";
    g.actions = {"files.write", "files.read", "agent.text.stop"};
    Command c = sampleCommand(payload, id);
    c.subject = "device-2";
    c.action = action;
    return signRequest(server.keys, g, c);
  }
};

// The code of what f throws: the whole text of a peer's signed refusal
// ("peer_rejected:<code>"), the code of any other error, or "" when f
// completes.
inline std::string codeOfRejection(const std::function<void()>& f) {
  try {
    f();
  } catch (const AuthenticatedRejection& e) {
    return e.what();
  } catch (...) {
    return Code(std::current_exception());
  }
  return "";
}

// The outcome of opening one end: the session, or the code of its failure.
struct Opened {
  std::unique_ptr<SecureSession> session;
  std::string code;
};

inline Opened openEnd(std::unique_ptr<Conn> conn, const ChannelBinding& b, const SecretBytes& key, bool server,
                      const TunnelOptions& options = {}) {
  Opened out;
  try {
    out.session = OpenPinnedSession(std::move(conn), b, key.view(), server, Conn::kNoDeadline, options);
  } catch (...) {
    out.code = Code(std::current_exception());
  }
  return out;
}

// Opens the client and the server end over a fresh socket pair at once.
inline std::pair<Opened, Opened> openBoth(const ChannelBinding& client, const SecretBytes& clientKey,
                                          const ChannelBinding& server, const SecretBytes& serverKey,
                                          const TunnelOptions& clientOptions = {},
                                          const TunnelOptions& serverOptions = {}) {
  auto [a, b] = SocketPair();
  auto serverEnd = std::async(std::launch::async, [&, conn = std::move(b)]() mutable {
    return openEnd(std::move(conn), server, serverKey, true, serverOptions);
  });
  Opened c = openEnd(std::move(a), client, clientKey, false, clientOptions);
  return {std::move(c), serverEnd.get()};
}

// Serves frames on a server end until one fails; the future holds the
// failure's code.
inline std::future<std::string> serve(SecureSession& s, NativeSessionHandlers h) {
  return std::async(std::launch::async, [&s, h] {
    for (;;) {
      try {
        s.ServeNativeRequest(Conn::kNoDeadline, h);
      } catch (...) {
        return Code(std::current_exception());
      }
    }
  });
}

// A client end and a server end over a socket pair, keyed directly with
// fixed traffic secrets (no handshake), the server end answering native
// requests through `engine` on a thread of its own until the link closes.
// With `startNow` false that thread starts only at startServing(): a test
// that forks a child to talk over the link starts it after the fork, so
// the parent forks with no other thread running.
struct EngineLink {
  std::unique_ptr<SecureSession> client, server;
  NativeSessionHandlers handlers;
  std::future<std::string> serving;

  EngineLink(ChannelBinding clientBinding, ChannelBinding serverBinding, Engine* engine,
             const std::string& keyID = std::string(64, 'a'), bool startNow = true) {
    const std::string up(32, 'u'), down(32, 'd');
    auto [a, b] = SocketPair();
    clientBinding.keyID = serverBinding.keyID = keyID;
    client = SecureSession::over(std::move(a), NewChannel(clientBinding, up, down), false);
    server = SecureSession::over(std::move(b), NewChannel(serverBinding, down, up), true);
    handlers.engine = engine;
    if (startNow) startServing();
  }
  void startServing() {
    if (!serving.valid()) serving = serve(*server, handlers);
  }
  ~EngineLink() {
    client->Close();
    server->Close();
    if (serving.valid()) serving.wait();
  }
};

// A stream that counts what passes through it: the writes and the bytes
// written, the reads that returned bytes and the bytes read, and its closes
// (into `closes` when given, which may outlive the stream).
class CountingConn final : public Conn {
 public:
  explicit CountingConn(std::unique_ptr<Conn> c, std::atomic<int>* closes = nullptr)
      : c_(std::move(c)), closes_(closes) {}
  size_t read(void* p, size_t n) override {
    size_t got = c_->read(p, n);
    if (got > 0) ++reads;
    bytesIn += got;
    return got;
  }
  void write(const void* p, size_t n) override {
    c_->write(p, n);
    ++writes;
    bytesOut += n;
  }
  void setDeadline(Deadline t) override { c_->setDeadline(t); }
  void setReadDeadline(Deadline t) override { c_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { c_->setWriteDeadline(t); }
  void close() noexcept override {
    if (closes_ != nullptr) ++*closes_;
    c_->close();
  }
  std::string remoteAddress() const override { return c_->remoteAddress(); }

  std::atomic<int> reads{0}, writes{0};
  std::atomic<uint64_t> bytesIn{0}, bytesOut{0};

 private:
  std::unique_ptr<Conn> c_;
  std::atomic<int>* closes_;
};

}  // namespace security::testing
