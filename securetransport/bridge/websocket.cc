#include "securetransport/bridge/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <netdb.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace security::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::error_code toStd(const boost::system::error_code& ec) {
  if (!ec) return {};
  std::error_code out = ec;
  return out ? out : std::make_error_code(std::errc::io_error);
}

// One lookup of the relay's name by the system resolver, which cannot be
// interrupted and may wait many seconds for a name server that does not
// answer. It runs on a thread of its own, so the dial waits for it only
// until its deadline or its close; an answer that comes later finds nobody
// waiting and is dropped with the lookup.
struct Lookup {
  std::mutex mu;
  std::condition_variable changed;
  bool answered = false;   // the resolver returned
  bool abandoned = false;  // the socket was closed meanwhile
  bool found = false;
  std::vector<tcp::endpoint> endpoints;
};

// Starts the lookup of host and port as the asio resolver asks it
// (addresses of configured families, TCP).
void startLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, const std::string& port) {
  std::thread([lookup, host, port] {
    std::vector<tcp::endpoint> endpoints;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    bool found = false;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0) {
      try {
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
          tcp::endpoint e;
          if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > e.capacity()) continue;
          std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
          e.resize(a->ai_addrlen);
          endpoints.push_back(e);
        }
        found = !endpoints.empty();
      } catch (...) {
        endpoints.clear();
      }
      ::freeaddrinfo(list);
    }
    std::lock_guard lock(lookup->mu);
    lookup->answered = true;
    lookup->found = found;
    lookup->endpoints = std::move(endpoints);
    lookup->changed.notify_all();
  }).detach();
}

// The client's masking buffer: as large as the largest stream message.
constexpr size_t kWriteBuffer = 16384;

}  // namespace

// The I/O of one socket, or of the sockets that share it. It has no thread
// of its own: a calling thread runs it while it waits for its own
// operation, so a message leaves from the writer's thread and a reader is
// woken by the socket itself, with no hand-off to another thread on the
// way. At most one thread runs it at a time; another call made meanwhile
// hands its operation to that thread and waits for the completion, or takes
// over the running once the first call is done. So the operations of a
// Beast stream never run concurrently, from whatever threads a read, a
// write, a deadline and a close come.
class SocketLoop {
 public:
  asio::io_context ioc;

  // Runs `start` and then the I/O until the completion `start` is given has
  // been called. When another thread runs the I/O, `start` is handed to it
  // and this thread waits, taking over the running should that thread's own
  // call end first. Never called from a handler of this loop.
  template <class Start>
  boost::system::error_code await(Start start) {
    bool finished = false;
    boost::system::error_code result;
    auto done = [this, &finished, &result](boost::system::error_code ec) {
      std::lock_guard lock(mu_);
      result = ec;
      finished = true;
      cv_.notify_all();
    };
    bool started = false;
    std::unique_lock lock(mu_);
    while (!finished) {
      if (running_) {
        if (!started) {
          started = true;
          lock.unlock();
          asio::post(ioc, [&] { start(done); });
          lock.lock();
        } else {
          cv_.wait(lock);
        }
        continue;
      }
      running_ = true;
      lock.unlock();
      {
        Running running(*this);
        if (!started) {
          started = true;
          start(done);
        }
        for (;;) {
          {
            std::lock_guard check(mu_);
            if (finished) break;
          }
          ioc.run_one();
        }
      }
      lock.lock();
    }
    return result;
  }

  // Whether this thread runs the I/O, inside one of the loop's handlers.
  bool runByThisThread() const { return current_ == this; }

 private:
  // The running of the I/O by this thread, given up however it ends: a call
  // that handed its operation over may be waiting for the running to pass
  // to it.
  struct Running {
    SocketLoop& loop;
    explicit Running(SocketLoop& l) : loop(l) { current_ = &loop; }
    ~Running() {
      current_ = nullptr;
      std::lock_guard lock(loop.mu_);
      loop.running_ = false;
      loop.cv_.notify_all();
    }
  };

  // The loop this thread runs at the moment.
  static thread_local const SocketLoop* current_;

  // Keeps run_one waiting for work rather than returning at once.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc);
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;  // guarded by mu_
};

thread_local const SocketLoop* SocketLoop::current_ = nullptr;

std::shared_ptr<SocketLoop> NewSocketLoop() { return std::make_shared<SocketLoop>(); }

namespace {

// The socket and everything that runs it, on its own loop or on one it
// shares with other sockets.
template <bool kTls>
class Socket final : public WebSocket {
  // Beast's TLS stream writes a gather of small buffers (a frame's header
  // and its payload) as one record, where the plain TLS stream writes a
  // record per buffer.
  using Next = std::conditional_t<kTls, beast::ssl_stream<tcp::socket>, tcp::socket>;

 public:
  Socket(size_t readLimit, std::shared_ptr<SocketLoop> loop)
      : loop_(loop ? std::move(loop) : NewSocketLoop()), ioc_(loop_->ioc), tls_(ssl::context::tls_client),
        ws_(makeStream(ioc_, tls_)), readTimer_(ioc_), writeTimer_(ioc_), guardTimer_(ioc_) {
    ws_.read_message_max(readLimit);
    ws_.auto_fragment(false);
    // A client masks each message through this buffer and writes it a
    // buffer at a time; one as large as a stream message writes a message's
    // header and payload in one write.
    ws_.write_buffer_bytes(kWriteBuffer);
  }

  ~Socket() override {
    close();
    stopCallback_.reset();
    if (watcher_.joinable()) watcher_.join();
    // A shared loop outlives the socket: the handlers that a call queued
    // for it (a deadline moved while the call waited) run before it goes.
    await([&](auto done) { asio::post(ioc_, [done] { done(boost::system::error_code()); }); });
  }

  // Closes the connection when ctx is cancelled or its deadline passes. The
  // deadline is watched by a thread of its own, since it must close the
  // socket also while no call runs its I/O.
  void bind(const Context& ctx) {
    if (ctx.deadline) {
      watcher_ = std::thread([this, at = *ctx.deadline] {
        std::unique_lock lock(watchMu_);
        if (watchCv_.wait_until(lock, at, [this] { return watchEnded_; })) return;
        lock.unlock();
        close();
      });
    }
    if (ctx.stop.stop_possible()) stopCallback_.emplace(ctx.stop, [this] { close(); });
  }

  std::error_code dial(const Endpoint& to, Deadline by) {
    guard(by);
    std::vector<tcp::endpoint> found;
    // A socket closed before or while it dials (its context ended) stays
    // closed: a later step would otherwise open a connection that no close
    // and no deadline could end.
    auto ec = lookup(to, by, found);
    if (!ec) {
      ec = await([&](auto done) {
        if (closed_) return done(asio::error::operation_aborted);
        asio::async_connect(beast::get_lowest_layer(ws_), found, [done](boost::system::error_code e, auto) { done(e); });
      });
    }
    if (!ec) {
      boost::system::error_code ignored;
      auto peer = beast::get_lowest_layer(ws_).remote_endpoint(ignored);
      remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
      ec = sendAtOnce();
    }
    if constexpr (kTls) {
      if (!ec) ec = tlsHandshake(to.host);
    }
    if (!ec) {
      ws_.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
      ec = await([&](auto done) { ws_.async_handshake(to.authority, to.target, done); });
    }
    return finishGuard(ec);
  }

  std::error_code accept(int fd, bool (*admit)(std::string_view), Deadline by) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return toStd(ec);
    }
    if (auto err = sendAtOnce()) return err;
    if constexpr (!kTls) {
      guard(by);
      auto peer = beast::get_lowest_layer(ws_).remote_endpoint(ec);
      if (!ec) remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> req;
      auto err = await([&](auto done) {
        beast::http::async_read(ws_.next_layer(), buffer, req, [done](boost::system::error_code e, size_t) { done(e); });
      });
      if (!err && !admit(std::string_view(req.target().data(), req.target().size()))) {
        err = std::make_error_code(std::errc::permission_denied);
      }
      if (!err) err = await([&](auto done) { ws_.async_accept(req, done); });
      return finishGuard(err);
    }
    return std::make_error_code(std::errc::operation_not_supported);
  }

  std::error_code read(Message& out) override {
    std::lock_guard lock(readMu_);
    Calling calling(*this, readCalled_);
    return await([&](auto done) {
      readPending_ = true;
      readTimedOut_ = false;
      arm(readTimer_, readDeadline(), readPending_, readTimedOut_);
      ws_.async_read(readBuffer_, [this, &out, done](boost::system::error_code ec, size_t) {
        readPending_ = false;
        readTimer_.cancel();
        if (readTimedOut_) ec = asio::error::timed_out;
        if (!ec) {
          out.kind = ws_.got_text() ? Kind::text : Kind::binary;
          out.data = beast::buffers_to_string(readBuffer_.data());
        }
        readBuffer_.clear();
        done(ec);
      });
    });
  }

  std::error_code write(Kind kind, std::string_view data) override {
    return writeCall([this, kind, data](auto handler) { this->startMessage(kind, data, handler); });
  }

  std::error_code ping() override {
    return writeCall([this](auto handler) { ws_.async_ping(ws::ping_data(), handler); });
  }

  std::error_code sendClose() override {
    return writeCall([this](auto handler) { ws_.async_close(ws::close_code::normal, handler); });
  }

  // Writes every message read from this socket to `to` until a read or a
  // write fails; both run on the same loop, so each message is written by
  // the thread that read it, in the read's own handler.
  std::error_code pipeTo(Socket& to, const std::function<void(const Message&)>& seen) {
    std::lock_guard lock(readMu_);
    Calling calling(*this, readCalled_);
    return await([&](auto done) { pipeStep(to, seen, done); });
  }

  const SocketLoop* loop() const { return loop_.get(); }

  // The deadline is set before this returns, so the next call starts under
  // it; a call in progress has its timer moved by whichever thread runs the
  // socket's I/O.
  void setReadDeadline(Deadline t) override {
    {
      std::lock_guard lock(deadlineMu_);
      readDeadline_ = t;
      if (!readCalled_) return;
    }
    asio::post(ioc_, [this] {
      if (readPending_) arm(readTimer_, readDeadline(), readPending_, readTimedOut_);
    });
  }

  void setWriteDeadline(Deadline t) override {
    {
      std::lock_guard lock(deadlineMu_);
      writeDeadline_ = t;
      if (!writeCalled_) return;
    }
    asio::post(ioc_, [this] {
      if (writePending_) arm(writeTimer_, writeDeadline(), writePending_, writeTimedOut_);
    });
  }

  std::error_code close() noexcept override {
    if (loop_->runByThisThread()) {
      closeNow();
    } else {
      await([&](auto done) {
        closeNow();
        done(boost::system::error_code());
      });
    }
    return closeResult_;
  }

  std::string remoteAddress() const override { return remote_; }

 private:
  // The relay's addresses, waited for until `by` or the socket's close.
  std::error_code lookup(const Endpoint& to, Deadline by, std::vector<tcp::endpoint>& out) {
    auto pending = std::make_shared<Lookup>();
    auto ec = await([&](auto done) {
      if (closed_) return done(asio::error::operation_aborted);
      lookup_ = pending;
      done(boost::system::error_code());
    });
    if (ec) return ec;
    try {
      startLookup(pending, to.host, to.port);
    } catch (...) {
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    std::unique_lock lock(pending->mu);
    const auto over = [&] { return pending->answered || pending->abandoned; };
    if (by == kNoDeadline) {
      pending->changed.wait(lock, over);
    } else if (!pending->changed.wait_until(lock, by, over)) {
      return std::make_error_code(std::errc::timed_out);
    }
    if (pending->abandoned) return toStd(asio::error::operation_aborted);
    if (!pending->found) return toStd(asio::error::host_not_found);
    out = std::move(pending->endpoints);
    return {};
  }

  // Every message is a request, an answer or a part of one that the other
  // end waits for: each leaves at once instead of waiting for the
  // acknowledgement of the one before, which the peer may delay.
  std::error_code sendAtOnce() {
    return await([&](auto done) {
      if (closed_) return done(asio::error::operation_aborted);
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ec);
      done(ec);
    });
  }

  static ws::stream<Next> makeStream(asio::io_context& ioc, ssl::context& tls) {
    if constexpr (kTls) {
      return ws::stream<Next>(ioc, tls);
    } else {
      (void)tls;
      return ws::stream<Next>(ioc);
    }
  }

  std::error_code tlsHandshake(const std::string& host) {
    boost::system::error_code ec;
    tls_.set_default_verify_paths(ec);
    if (ec) return toStd(ec);
    tls_.set_verify_mode(ssl::verify_peer);
    auto& stream = ws_.next_layer();
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
      return std::make_error_code(std::errc::invalid_argument);
    }
    return await([&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
  }

  template <class Start>
  std::error_code await(Start start) {
    return toStd(loop_->await(start));
  }

  // A write call: `op` starts the write once no other write is in progress
  // (a piped message may be), and its completion is waited for.
  template <class Op>
  std::error_code writeCall(Op op) {
    std::lock_guard lock(writeMu_);
    Calling calling(*this, writeCalled_);
    return await([&](auto done) { queueWrite(op, done); });
  }

  // (Running the I/O) Starts `op` when the writes queued before it have
  // ended, under the write deadline; `handler` is told how it ended.
  template <class Op, class Handler>
  void queueWrite(Op op, Handler handler) {
    auto run = [this, op, handler]() mutable {
      writePending_ = true;
      writeTimedOut_ = false;
      arm(writeTimer_, writeDeadline(), writePending_, writeTimedOut_);
      op([this, handler](boost::system::error_code ec, auto&&...) mutable {
        writePending_ = false;
        writeTimer_.cancel();
        if (writeTimedOut_) ec = asio::error::timed_out;
        writeEnded();
        handler(ec);
      });
    };
    if (writing_) {
      writeQueue_.emplace_back(std::move(run));
      return;
    }
    writing_ = true;
    run();
  }

  // (Running the I/O) Starts the next queued write, if any.
  void writeEnded() {
    if (writeQueue_.empty()) {
      writing_ = false;
      return;
    }
    auto next = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    next();
  }

  // (Running the I/O) Starts writing one message.
  template <class Handler>
  void startMessage(Kind kind, std::string_view data, Handler handler) {
    ws_.binary(kind == Kind::binary);
    ws_.async_write(asio::buffer(data.data(), data.size()), handler);
  }

  // (Running the I/O) Reads one message and queues its write to `to`; the
  // next read starts when that write has ended.
  template <class Done>
  void pipeStep(Socket& to, const std::function<void(const Message&)>& seen, Done done) {
    readPending_ = true;
    readTimedOut_ = false;
    arm(readTimer_, readDeadline(), readPending_, readTimedOut_);
    ws_.async_read(readBuffer_, [this, &to, &seen, done](boost::system::error_code ec, size_t) {
      readPending_ = false;
      readTimer_.cancel();
      if (readTimedOut_) ec = asio::error::timed_out;
      if (ec) {
        readBuffer_.clear();
        return done(ec);
      }
      piped_.kind = ws_.got_text() ? Kind::text : Kind::binary;
      piped_.data = beast::buffers_to_string(readBuffer_.data());
      readBuffer_.clear();
      seen(piped_);
      to.queueWrite([&to, this](auto handler) { to.startMessage(piped_.kind, piped_.data, handler); },
                    [this, &to, &seen, done](boost::system::error_code e) {
                      if (e) return done(e);
                      pipeStep(to, seen, done);
                    });
    });
  }

  // Flags a read or a write call for its duration, so that a deadline set
  // meanwhile moves its timer; one set outside a call is only stored.
  struct Calling {
    Socket& s;
    bool& flag;
    Calling(Socket& socket, bool& f) : s(socket), flag(f) {
      std::lock_guard lock(s.deadlineMu_);
      flag = true;
    }
    ~Calling() {
      std::lock_guard lock(s.deadlineMu_);
      flag = false;
    }
  };

  Deadline readDeadline() {
    std::lock_guard lock(deadlineMu_);
    return readDeadline_;
  }
  Deadline writeDeadline() {
    std::lock_guard lock(deadlineMu_);
    return writeDeadline_;
  }

  // (Running the I/O) Closes the connection when `deadline` passes while the
  // operation flagged by `pending` is in progress.
  void arm(asio::steady_timer& timer, Deadline deadline, const bool& pending, bool& timedOut) {
    if (deadline == kNoDeadline) {
      timer.cancel();
      return;
    }
    if (Clock::now() >= deadline) {
      // A call begun after its deadline fails before it touches the wire.
      timedOut = true;
      closeNow();
      return;
    }
    timer.expires_at(deadline);
    timer.async_wait([this, deadline, &pending, &timedOut](boost::system::error_code ec) {
      if (ec || !pending || Clock::now() < deadline) return;
      timedOut = true;
      closeNow();
    });
  }

  // Bounds the opening steps by `by`.
  void guard(Deadline by) {
    await([&](auto done) {
      guardTimedOut_ = false;
      guardTimer_.expires_at(by);
      guardTimer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        guardTimedOut_ = true;
        closeNow();
      });
      done(boost::system::error_code());
    });
  }

  std::error_code finishGuard(std::error_code ec) {
    bool timedOut = false;
    await([&](auto done) {
      guardTimer_.cancel();
      timedOut = guardTimedOut_;
      done(boost::system::error_code());
    });
    if (ec && timedOut) return std::make_error_code(std::errc::timed_out);
    return ec;
  }

  // (Running the I/O) Shuts the connection down once; pending operations
  // fail.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    if (lookup_) {
      std::lock_guard lock(lookup_->mu);
      lookup_->abandoned = true;
      lookup_->changed.notify_all();
    }
    {
      std::lock_guard lock(watchMu_);
      watchEnded_ = true;
      watchCv_.notify_all();
    }
    auto& socket = beast::get_lowest_layer(ws_);
    boost::system::error_code ignored, ec;
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ec);
    }
    closeResult_ = toStd(ec);
  }

  std::shared_ptr<SocketLoop> loop_;
  asio::io_context& ioc_;
  ssl::context tls_;
  ws::stream<Next> ws_;
  asio::steady_timer readTimer_, writeTimer_, guardTimer_;
  std::optional<std::stop_callback<std::function<void()>>> stopCallback_;
  std::mutex readMu_, writeMu_;
  std::string remote_;

  // The context's deadline watch, ended by the close.
  std::thread watcher_;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool watchEnded_ = false;

  std::mutex deadlineMu_;
  // Guarded by deadlineMu_.
  Deadline readDeadline_ = kNoDeadline, writeDeadline_ = kNoDeadline;
  bool readCalled_ = false, writeCalled_ = false;

  // Touched only by the thread running the I/O.
  std::shared_ptr<Lookup> lookup_;  // the dial's name lookup, once started
  beast::flat_buffer readBuffer_;
  Message piped_;  // the piped message being written
  bool writing_ = false;  // a write is in progress; later ones wait in writeQueue_
  std::deque<std::function<void()>> writeQueue_;
  bool readPending_ = false, writePending_ = false;
  bool readTimedOut_ = false, writeTimedOut_ = false, guardTimedOut_ = false;
  bool closed_ = false;
  std::error_code closeResult_;
};

template <bool kTls>
std::unique_ptr<WebSocket> dialWith(const Context& ctx, const WebSocket::Endpoint& to, WebSocket::Deadline by,
                                    size_t readLimit, std::error_code& ec) {
  auto socket = std::make_unique<Socket<kTls>>(readLimit, nullptr);
  socket->bind(ctx);
  ec = socket->dial(to, by);
  if (ec) return nullptr;
  return socket;
}

}  // namespace

std::unique_ptr<WebSocket> DialWebSocket(const Context& ctx, const WebSocket::Endpoint& to, WebSocket::Deadline by,
                                         size_t readLimit, std::error_code& ec) {
  return to.tls ? dialWith<true>(ctx, to, by, readLimit, ec) : dialWith<false>(ctx, to, by, readLimit, ec);
}

std::unique_ptr<WebSocket> AcceptWebSocket(int fd, bool (*admit)(std::string_view target), size_t readLimit,
                                           WebSocket::Deadline by, std::shared_ptr<SocketLoop> loop) {
  auto socket = std::make_unique<Socket<false>>(readLimit, std::move(loop));
  if (socket->accept(fd, admit, by)) return nullptr;
  return socket;
}

std::error_code PipeMessages(WebSocket& from, WebSocket& to, const std::function<void(const WebSocket::Message&)>& seen) {
  auto* a = dynamic_cast<Socket<false>*>(&from);
  auto* b = dynamic_cast<Socket<false>*>(&to);
  if (a == nullptr || b == nullptr || a->loop() != b->loop()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  return a->pipeTo(*b, seen);
}

}  // namespace security::bridge
