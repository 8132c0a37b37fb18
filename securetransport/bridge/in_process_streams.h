// Streams between installations that run in one process, with no relay
// between them: the baseline that the relayed road is measured against.
// Each memory run gets a transport of its device from here; its Listen
// registers the device, and a Dial to a device hands one end of a fresh
// socket pair to that device's listener, on a thread of its own as the
// connector's accept does, and returns the other end. It keeps the
// connector's rules that matter to its callers: the token is asked for
// every stream, refusals carry the connector's codes, at most kSlots
// accepted streams run at once, and a stream ends with its context.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/peer/socket_conn.h"
#include "securetransport/bridge/accept_tasks.h"
#include "securetransport/bridge/connector.h"
#include "securetransport/bridge/stream_conn.h"
#include "securetransport/bridge/stream_transport.h"

namespace security::bridge::testing {

class InProcessStreams {
  struct Listener {
    uint64_t id = 0;
    std::shared_ptr<AcceptTasks> accepts;
    Context ctx;
    StreamHandler handler;
  };

  struct Registry {
    std::mutex mu;
    uint64_t next = 0;
    std::map<std::string, Listener> listening;  // by device
  };

  // A stream bound to a context: closed when it is cancelled, and no wait
  // on it outlasts its deadline.
  class BoundConn final : public Conn {
   public:
    BoundConn(const Context& ctx, std::unique_ptr<Conn> c)
        : c_(std::move(c)), ctx_(ctx), closing_(ctx.stop, [conn = c_.get()] { conn->close(); }) {}
    size_t read(void* p, size_t n) override { return c_->read(p, n); }
    void write(const void* p, size_t n) override { c_->write(p, n); }
    void setDeadline(Deadline t) override { c_->setDeadline(ctx_.bound(t)); }
    void setReadDeadline(Deadline t) override { c_->setReadDeadline(ctx_.bound(t)); }
    void setWriteDeadline(Deadline t) override { c_->setWriteDeadline(ctx_.bound(t)); }
    void close() noexcept override { c_->close(); }
    std::string remoteAddress() const override { return c_->remoteAddress(); }

   private:
    std::unique_ptr<Conn> c_;
    Context ctx_;
    std::stop_callback<std::function<void()>> closing_;
  };

  static std::unique_ptr<Conn> bind(const Context& ctx, std::unique_ptr<Conn> c) {
    auto bound = std::make_unique<BoundConn>(ctx, std::move(c));
    bound->setDeadline(Conn::kNoDeadline);
    return bound;
  }

  class Transport final : public StreamTransport {
   public:
    Transport(std::shared_ptr<Registry> registry, Config config)
        : registry_(std::move(registry)), config_(std::move(config)) {}
    ~Transport() override { accepts_->Finish(); }

   private:
    void listenStreams(const Context& ctx, StreamHandler handler) override {
      std::unique_lock listening(listenMu_, std::try_to_lock);
      if (!listening.owns_lock()) throw ListenerActive();
      if (!handler) throw StreamError("stream_handler_required");
      requireToken();
      uint64_t id;
      {
        std::lock_guard lock(registry_->mu);
        id = ++registry_->next;
        registry_->listening[config_.device] = Listener{id, accepts_, ctx, std::move(handler)};
      }
      if (ListenerState) ListenerState(true);
      struct Ending {
        Transport& t;
        uint64_t id;
        ~Ending() {
          {
            std::lock_guard lock(t.registry_->mu);
            auto it = t.registry_->listening.find(t.config_.device);
            if (it != t.registry_->listening.end() && it->second.id == id) t.registry_->listening.erase(it);
          }
          if (t.ListenerState) t.ListenerState(false);
        }
      } ending{*this, id};
      std::mutex mu;
      std::condition_variable_any ended;
      std::unique_lock lock(mu);
      if (ctx.deadline) {
        ended.wait_until(lock, ctx.stop, *ctx.deadline, [] { return false; });
      } else {
        ended.wait(lock, ctx.stop, [] { return false; });
      }
      throw StreamError("stream_listener_interrupted");
    }

    std::unique_ptr<Conn> dialStream(const Context& ctx, const std::string& peer) override {
      if (!isID(peer) || peer == config_.device) throw StreamError("stream_peer_denied");
      requireToken();
      if (ctx.ended()) throw StreamError("stream_transport_unavailable");
      Listener to;
      {
        std::lock_guard lock(registry_->mu);
        auto it = registry_->listening.find(peer);
        if (it == registry_->listening.end()) throw StreamError("stream_not_ready");
        to = it->second;
      }
      auto [mine, theirs] = SocketPair();
      std::shared_ptr<Conn> stream(bind(to.ctx, std::move(theirs)));
      const bool started = AcceptTasks::Start(to.accepts, [to, stream, from = config_.device] {
        try {
          to.handler(to.ctx, from, std::make_unique<SharedConn>(stream));
        } catch (...) {
          // A handler's failure is its own; the stream ends with it.
        }
        stream->close();
      });
      if (!started) throw StreamError("stream_not_ready");
      return bind(ctx, std::move(mine));
    }

    // The connector asks its token function for every socket it opens.
    void requireToken() const {
      std::string token;
      try {
        token = config_.token();
      } catch (...) {
        throw StreamError("stream_session_unavailable");
      }
      const bool usable = !token.empty() && token.size() <= Connector::kMaxToken;
      Wipe(token);
      if (!usable) throw StreamError("stream_session_unavailable");
    }

    std::shared_ptr<Registry> registry_;
    Config config_;
    std::shared_ptr<AcceptTasks> accepts_ = std::make_shared<AcceptTasks>(Connector::kSlots);
    std::mutex listenMu_;
  };

 public:
  // The transport of one run of `config.device` (its URL is not used), in
  // the form AppMemoryService::setTransport takes. The streams outlive
  // this object only as long as its transports do.
  std::shared_ptr<StreamTransport> transport(Config config) const {
    if (!config.token || !isID(config.device)) throw StreamError("invalid_stream_origin");
    return std::make_shared<Transport>(registry_, std::move(config));
  }

 private:
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace security::bridge::testing
