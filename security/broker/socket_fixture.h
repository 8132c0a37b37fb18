// Test support for the broker socket: a provisioned node served on its own
// "broker.sock" by an accept loop, and a plain line client.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "security/broker/connection.h"
#include "security/broker/listen.h"
#include "security/broker/serve.h"
#include "security/broker/server_fixture.h"
#include "security/broker/wire.h"

namespace security::testing {

// A node whose server answers on its socket, each connection on a thread of
// its own, with the given connection lifetime and device id.
class ServedNode {
 public:
  explicit ServedNode(Services services = {},
                      std::chrono::steady_clock::duration lifetime = kConnectionDeadline,
                      const std::string& device = "dev-1", const std::string& network = "net-1")
      : node(device, network), server(node.open("", "", std::move(services))), listener(Listen(node.dir)), lifetime_(lifetime) {
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = listener.accept();
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        connections_.emplace_back([this, fd] { serveWithin(*server, fd, lifetime_); });
      }
    });
  }
  ~ServedNode() { stop(); }

  // Stops accepting and waits for every connection still being served.
  void stop() {
    listener.close();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : connections_) t.join();
    connections_.clear();
  }

  std::string socket() const { return node.dir + "/" + kSocketFile; }

  Node node;
  std::unique_ptr<Server> server;
  Listener listener;

 private:
  std::chrono::steady_clock::duration lifetime_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// One request line served over a socket pair by the broker's Serve on the
// calling thread's side; returns the first reply line.
// The reply line of a refusal: {"allowed":false,"code":...}, or with another
// leading key ("admitted" for a dispatch).
inline std::string refused(const std::string& code, const std::string& key = "allowed") {
  return "{\"" + key + "\":false,\"code\":\"" + code + "\"}";
}

inline std::string serveLine(Server& s, const std::string& line) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  std::thread server([&] { serveWithin(s, fds[0], std::chrono::seconds(10)); });
  const std::string request = line + "\n";
  (void)::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char c;
  while (::read(fds[1], &c, 1) == 1 && c != '\n') reply += c;
  ::close(fds[1]);
  server.join();
  return reply;
}

// The member at a path of object keys in a parsed reply; null when absent.
inline const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto key : path) {
    const json::Value* next = nullptr;
    for (const auto& m : cur->members) {
      if (m.key == key) next = &m.value;
    }
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

// Connects to a Unix stream socket; -1 on failure.
inline int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One client connection that writes raw bytes and reads lines, each read
// bounded by `patience`.
class LineClient {
 public:
  explicit LineClient(const std::string& path, std::chrono::milliseconds patience = std::chrono::seconds(20))
      : fd_(dialUnix(path)) {
    if (fd_ < 0) throw std::runtime_error("connect failed");
    timeval tv{};
    tv.tv_sec = patience.count() / 1000;
    tv.tv_usec = (patience.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("write failed");
      done += size_t(n);
    }
  }
  // The next line without its newline; "" at the end of the stream.
  std::string line() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (!fill()) {
        std::string rest = buffer_;
        buffer_.clear();
        return rest;
      }
    }
  }
  // Everything until the server closes the stream.
  std::string rest() {
    while (fill()) {
    }
    std::string all = buffer_;
    buffer_.clear();
    return all;
  }
  // One request line and its single reply line.
  std::string ask(const std::string& json) {
    write(json + "\n");
    return line();
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, size_t(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// The success reply of "prepare".
struct PrepareReply {
  bool allowed = false;
  Envelope envelope;
  static constexpr auto fields() {
    return std::tuple{json::field("allowed", &PrepareReply::allowed), json::field("envelope", &PrepareReply::envelope)};
  }
};

// The final line of "dispatch" and "result".
struct ReceiptLine {
  bool admitted = true;
  std::string code;
  Signed receipt;
  bool terminal = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("admitted", &ReceiptLine::admitted), field("code", &ReceiptLine::code),
                      field("receipt", &ReceiptLine::receipt), field("terminal", &ReceiptLine::terminal)};
  }
};

inline const std::string kAdmittedLine =
    "{\"admitted\":true,\"code\":\"durable_dispatch_admitted\",\"dispatch_owner_protocol\":1}";

// The request line of "dispatch" or "result".
inline std::string dispatchRequest(const std::string& op, const Intent& intent, const Envelope& env) {
  Wire w;
  w.op = op;
  w.intent = intent;
  w.envelope = env;
  return Canonical(w);
}

// One request on a fresh connection: its first reply line.
inline std::string askOnce(const std::string& socket, const std::string& json) {
  LineClient c(socket);
  return c.ask(json);
}

// Prepares the intent through the socket.
inline Envelope preparedOn(const std::string& socket, const Intent& intent) {
  Wire w;
  w.op = "prepare";
  w.intent = intent;
  PrepareReply r = Strict<PrepareReply>(askOnce(socket, Canonical(w)));
  if (!r.allowed) throw std::runtime_error("prepare refused");
  return r.envelope;
}

// Prepares and dispatches the intent; returns the client connection once it
// has read the admission line (throws on any other first line).
inline std::unique_ptr<LineClient> admittedOn(const std::string& socket, const Intent& intent,
                                              Envelope* envelope = nullptr) {
  Envelope env = preparedOn(socket, intent);
  if (envelope) *envelope = env;
  auto c = std::make_unique<LineClient>(socket);
  c->write(dispatchRequest("dispatch", intent, env) + "\n");
  if (c->line() != kAdmittedLine) throw std::runtime_error("dispatch not admitted");
  return c;
}

}  // namespace security::testing
