/*
 * Runs a loopback WebSocket server with one accepting thread and one worker thread per connection.
 * A worker reads the hello, finds the device of its token, then serves the socket as a listener or
 * as one end of a stream. Whichever end arrives second pairs the two and announces it, after which
 * each worker pipes its own socket into its partner's. Maps, records and switches are shared under
 * mu_, with changed_ signalling new listeners, joins and shutdown. WebSocket writes and closes are
 * made outside mu_, because socket handlers need it.
 */
#include "securetransport/bridge/test_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "security/record.h"
#include "securetransport/bridge/event.h"

namespace security::bridge {

struct TestRelay::Side {
  std::shared_ptr<WebSocket> ws;
  // Keeps the relay's own frames to this socket from overlapping when a test thread and a worker
  // send at once.
  std::mutex writeMu;
  std::string device, peer, stream, role;
  std::shared_ptr<Side> partner;  // guarded by the relay's mutex
  bool joined = false;            // both were told "ready"
};

namespace {

bool bridgePath(std::string_view target) {
  constexpr std::string_view kSuffix = "/e2e/bridge";
  // The length test comes first, since the unsigned subtraction would wrap for a shorter target.
  return target.size() >= kSuffix.size() && target.substr(target.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

TestRelay::TestRelay(uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  const int reuse = 1;
  // getsockname overwrites addr with the bound address, which is how port 0 turns into the real
  // port. SO_REUSEADDR lets a relay take a port again while connections of an earlier one linger
  // in TIME_WAIT.
  if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("test relay: no listening socket");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. With stopping_ set under mu_, a worker either has its socket in the copy or
// sees the flag and returns. Joining the acceptor ends the adding of workers and keeps the
// descriptor open while accept4 may use it. The notify and the closes then wake workers blocked on
// changed_ or in a read, so the final joins can finish.
TestRelay::~TestRelay() {
  std::vector<std::shared_ptr<WebSocket>> sockets;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    sockets = sockets_;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  changed_.notify_all();
  for (auto& s : sockets) s->close();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // Partners own each other through shared_ptr; without this reset the pairs would outlive the
  // relay. The relay's threads have ended, so no lock is taken.
  for (auto& [id, sides] : streams_) {
    for (auto& s : sides) s->partner.reset();
  }
}

std::string TestRelay::url(std::string_view prefix) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(prefix) + "/e2e/bridge";
}

void TestRelay::setToken(const std::string& token, const std::string& device) {
  std::lock_guard lock(mu_);
  tokens_[token] = device;
}

void TestRelay::setFaults(const Faults& f) {
  std::lock_guard lock(mu_);
  faults_ = f;
}

std::vector<std::string> TestRelay::hellos() const {
  std::lock_guard lock(mu_);
  return hellos_;
}

std::vector<std::string> TestRelay::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

size_t TestRelay::accepts(const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  size_t n = 0;
  if (it != streams_.end()) {
    for (auto& s : it->second) n += s->role == "accept";
  }
  return n;
}

std::vector<TestRelay::Received> TestRelay::listenerMessages(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = listenerMessages_.find(device);
  return it == listenerMessages_.end() ? std::vector<Received>{} : it->second;
}

std::vector<size_t> TestRelay::piped(const std::string& stream, const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = piped_.find({stream, device});
  return it == piped_.end() ? std::vector<size_t>{} : it->second;
}

bool TestRelay::waitListener(const std::string& device, Clock::duration d) const {
  std::unique_lock lock(mu_);
  // A listener is sent "ready" before serveListener makes this entry, so its presence implies that
  // the device was told.
  return changed_.wait_for(lock, d, [&] { return listeners_.count(device) != 0; });
}

bool TestRelay::waitJoined(const std::string& stream, Clock::duration d) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, d, [&] {
    auto it = streams_.find(stream);
    if (it == streams_.end()) return false;
    for (auto& s : it->second) {
      if (s->joined) return true;
    }
    return false;
  });
}

// WebSocket calls return an error code that is true on failure, hence the negation: true here
// means that the call succeeded.
bool TestRelay::send(Side& side, Send kind, std::string_view data) {
  std::lock_guard lock(side.writeMu);
  switch (kind) {
    case Send::text:
      return !side.ws->write(WebSocket::Kind::text, data);
    case Send::binary:
      return !side.ws->write(WebSocket::Kind::binary, data);
    case Send::ping:
      return !side.ws->ping();
    case Send::close:
      return !side.ws->sendClose();
  }
  return false;
}

bool TestRelay::toListener(const std::string& device, Send kind, std::string_view data) {
  std::shared_ptr<Side> side;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(device);
    if (it == listeners_.end()) return false;
    // The copied pointer keeps the side alive if its worker drops it from the map while the frame
    // is written.
    side = it->second;
  }
  return send(*side, kind, data);
}

std::shared_ptr<TestRelay::Side> TestRelay::streamSide(const std::string& stream, const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return nullptr;
  for (auto& s : it->second) {
    // A side still waiting for its partner is passed over, so a test's message cannot arrive ahead
    // of "ready".
    if (s->device == device && s->joined) return s;
  }
  return nullptr;
}

bool TestRelay::toStream(const std::string& stream, const std::string& device, Send kind, std::string_view data) {
  auto side = streamSide(stream, device);
  return side && send(*side, kind, data);
}

bool TestRelay::dropStream(const std::string& stream) {
  std::vector<std::shared_ptr<Side>> sides;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return false;
    sides = it->second;
  }
  for (auto& s : sides) s->ws->close();
  return !sides.empty();
}

void TestRelay::failNextOpens(size_t n) {
  std::lock_guard lock(mu_);
  failOpens_ = n;
}

void TestRelay::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two concern a single call or connection, so accepting goes on. Other errors end the
      // loop, among them the one that the destructor's shutdown causes.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestRelay::serve(int fd) {
  std::shared_ptr<WebSocket> ws =
      AcceptWebSocket(fd, bridgePath, 1 << 20, Clock::now() + std::chrono::seconds(5), loop_);
  if (!ws) return;
  Faults faults;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    sockets_.push_back(ws);
    // A snapshot: later changes by setFaults do not reach this worker, except that serveStream
    // reads the switches again when it pairs.
    faults = faults_;
  }
  WebSocket::Message m;
  if (ws->read(m)) return;
  Hello hello;
  bool ok = m.kind == WebSocket::Kind::text && CodeOf([&] { Strict(m.data, hello); }).empty();
  auto side = std::make_shared<Side>();
  side->ws = ws;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    hellos_.push_back(m.data);
    auto device = tokens_.find(hello.token);
    if (!ok || device == tokens_.end()) return;
    side->device = device->second;
    if (hello.role == "open") {
      opened_.push_back(hello.stream);
      // The stream id is already in opened_, so a refused dial still shows there. Accept and
      // listen hellos leave failOpens_ untouched.
      if (failOpens_ > 0) {
        --failOpens_;
        refused = true;
      }
    }
  }
  // Closed without the relay's mutex: the handlers of the relay's sockets
  // take it, and this socket's close may wait for them.
  if (refused) {
    ws->close();
    return;
  }
  if (faults.silent) {
    while (!ws->read(m)) {
    }
    return;
  }
  side->peer = hello.peer;
  side->stream = hello.stream;
  side->role = hello.role;
  if (hello.role == "listen") {
    Event ready{"ready", std::string(kProtocol), faults.wrongListenerDevice ? "someone-else" : side->device, "", ""};
    if (!send(*side, Send::text, Canonical(ready))) return;
    if (faults.dropListeners) send(*side, Send::close, "");
    serveListener(side);
  } else if (hello.role == "open" || hello.role == "accept") {
    serveStream(side);
  }
}

void TestRelay::serveListener(const std::shared_ptr<Side>& side) {
  {
    std::lock_guard lock(mu_);
    listeners_[side->device] = side;
  }
  changed_.notify_all();
  WebSocket::Message m;
  while (!side->ws->read(m)) {
    std::lock_guard lock(mu_);
    listenerMessages_[side->device].push_back({Clock::now(), m.kind, m.data});
  }
  std::lock_guard lock(mu_);
  // A newer socket of the same device may have replaced the entry; erasing without the comparison
  // would unregister that one.
  if (listeners_[side->device] == side) listeners_.erase(side->device);
}

void TestRelay::serveStream(const std::shared_ptr<Side>& side) {
  if (side->role == "open") {
    std::shared_ptr<Side> listener;
    {
      std::lock_guard lock(mu_);
      auto it = listeners_.find(side->peer);
      if (it != listeners_.end()) listener = it->second;
    }
    Event incoming{"incoming", std::string(kProtocol), "", side->device, side->stream};
    if (listener) send(*listener, Send::text, Canonical(incoming));
  }
  std::shared_ptr<Side> other;
  Faults faults;
  {
    std::unique_lock lock(mu_);
    faults = faults_;
    auto& sides = streams_[side->stream];
    for (auto& s : sides) {
      // Roles must differ and each side must name the other's device: A opening to B pairs with an
      // accept by B that names A, not with one by C. A side that has a partner is skipped, so a
      // third socket cannot break into a pair.
      if (!s->partner && s->role != side->role && s->device == side->peer && s->peer == side->device) {
        other = s;
        other->partner = side;
        side->partner = other;
        break;
      }
    }
    sides.push_back(side);
  }
  if (other) {
    // The side that completes the pair says "ready" to both before either
    // pipe starts, so that no stream byte overtakes a "ready".
    for (auto* s : {side.get(), other.get()}) {
      Event ready{"ready", std::string(kProtocol), s->device, faults.wrongReadyPeer ? "someone-else" : s->peer,
                  faults.wrongReadyStream ? std::string(32, 'f') : s->stream};
      send(*s, Send::text, Canonical(ready));
    }
    std::lock_guard lock(mu_);
    // Set only after both "ready" messages were sent, since this flag lets the waiting worker
    // start its pipe and lets toStream find the sides.
    side->joined = other->joined = true;
  }
  {
    std::unique_lock lock(mu_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return side->joined || stopping_; });
    if (stopping_) return;
  }
  std::shared_ptr<Side> partner;
  {
    std::lock_guard lock(mu_);
    partner = side->partner;
  }
  // Each message goes on to the partner from the handler that read it, on
  // whichever thread runs the relay's sockets at that moment.
  PipeMessages(*side->ws, *partner->ws, [&](const WebSocket::Message& m) {
    std::lock_guard lock(mu_);
    piped_[{side->stream, side->device}].push_back(m.data.size());
  });
  // When one direction ends, closing the partner ends the other as well, so neither client is left
  // on half a stream.
  partner->ws->close();
}

}  // namespace security::bridge
