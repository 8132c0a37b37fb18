#include "securetransport/bridge/connector.h"

#include <condition_variable>
#include <stop_token>
#include <utility>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/relay_url.h"
#include "securetransport/bridge/accept_tasks.h"

namespace security::bridge {
namespace {

using Clock = WebSocket::Clock;

// Where a checked relay URL is dialled: its host and port (443 or 80 when
// none is given), the request target (path and query as written).
WebSocket::Endpoint relayEndpointOf(const RelayURL& u) {
  WebSocket::Endpoint e;
  e.tls = u.scheme == "wss";
  e.host = u.host;
  e.port = u.port.empty() ? (e.tls ? "443" : "80") : u.port;
  e.authority = u.hostPort;
  e.target = u.rawPath + (u.hasQuery ? "?" + u.query : "");
  return e;
}

}  // namespace

// What the listener's accept tasks share with the connector; they hold it
// so that an accepted stream may outlive both its listener and its
// connector.
struct Connector::Core {
  Config config;
  WebSocket::Endpoint endpoint;
  Timing timing;

  // The accept tasks; a connector waits for them all before it goes.
  std::shared_ptr<AcceptTasks> tasks = std::make_shared<AcceptTasks>(kSlots);

  // Opens a socket and writes its hello; the socket comes back with the
  // deadline for its "ready" still set.
  std::unique_ptr<WebSocket> open(const Context& ctx, const char* role, const std::string& peer,
                                  const std::string& stream) {
    std::string token;
    try {
      token = config.token();
    } catch (...) {
      throw StreamError("stream_session_unavailable");
    }
    if (token.empty() || token.size() > kMaxToken) {
      Wipe(token);
      throw StreamError("stream_session_unavailable");
    }
    std::error_code ec;
    auto ws = DialWebSocket(ctx, endpoint, Clock::now() + timing.handshake, kReadLimit, ec);
    if (!ws) {
      Wipe(token);
      throw StreamError("stream_transport_unavailable");
    }
    auto deadline = ctx.bound(Clock::now() + timing.ready);
    ws->setReadDeadline(deadline);
    ws->setWriteDeadline(deadline);
    std::string hello = HelloText(Hello{peer, std::string(kProtocol), role, stream, token});
    Wipe(token);
    ec = ws->write(WebSocket::Kind::text, hello);
    Wipe(hello);
    if (ec) {
      ws->close();
      throw StreamError("stream_hello_failed");
    }
    return ws;
  }

  // Reads the "ready" that makes `ws` the stream of peer and stream id.
  static void ready(WebSocket& ws, const std::string& peer, const std::string& stream) {
    WebSocket::Message m;
    Event e;
    if (ws.read(m) || !ParseEvent(m.data, e) || !IsStreamReady(e, peer, stream)) {
      ws.close();
      throw StreamError("stream_not_ready");
    }
    ws.setReadDeadline(WebSocket::kNoDeadline);
    ws.setWriteDeadline(WebSocket::kNoDeadline);
  }

  // Starts the accept task of one incoming stream in a free slot; with
  // every slot taken the stream is dropped.
  static void startTask(const std::shared_ptr<Core>& core, const Context& ctx, const StreamHandler& handler,
                        const std::string& peer, const std::string& stream) {
    AcceptTasks::Start(core->tasks, [core, ctx, handler, peer, stream] { accept(*core, ctx, handler, peer, stream); });
  }

  // The accept task of one incoming stream; its slot is taken.
  static void accept(Core& core, const Context& ctx, const StreamHandler& handler, const std::string& peer,
                     const std::string& stream) {
    try {
      auto ws = core.open(ctx, "accept", peer, stream);
      ready(*ws, peer, stream);
      auto conn = std::make_shared<StreamConn>(std::move(ws));
      try {
        handler(ctx, peer, std::make_unique<SharedConn>(conn));
      } catch (...) {
        // A handler's failure is its own; the stream ends with it.
      }
      conn->close();
    } catch (...) {
      // A stream that could not be accepted only frees its slot.
    }
  }
};

Connector::Connector(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connector::~Connector() { core_->tasks->Finish(); }

std::shared_ptr<Connector> Connector::New(Config config) {
  RelayURL url;
  std::string code = CheckRelayURL(config.url, config.allowLoopback, url);
  if (code == "invalid_stream_origin" || !config.token || !isID(config.device)) {
    throw StreamError("invalid_stream_origin");
  }
  if (!code.empty()) throw StreamError(code);
  auto core = std::make_shared<Core>();
  core->endpoint = relayEndpointOf(url);
  core->config = std::move(config);
  return std::shared_ptr<Connector>(new Connector(std::move(core)));
}

void Connector::setTiming(const Timing& t) { core_->timing = t; }

std::unique_ptr<StreamConn> Connector::Dial(const Context& ctx, const std::string& peer) {
  if (!isID(peer) || peer == core_->config.device) throw StreamError("stream_peer_denied");
  std::string id = Hex(RandomBytes(16));
  auto ws = core_->open(ctx, "open", peer, id);
  Core::ready(*ws, peer, id);
  return std::make_unique<StreamConn>(std::move(ws));
}

void Connector::Listen(const Context& ctx, StreamHandler handler) {
  std::unique_lock listening(listenMu_, std::try_to_lock);
  if (!listening.owns_lock()) throw ListenerActive();
  if (!handler) throw StreamError("stream_handler_required");
  const std::string& device = core_->config.device;
  std::unique_ptr<WebSocket> control = core_->open(ctx, "listen", "", "");

  WebSocket::Message m;
  Event e;
  if (control->read(m) || !ParseEvent(m.data, e) || !IsListenerReady(e, device)) {
    control->close();
    throw StreamError("stream_listener_not_ready");
  }
  control->setReadDeadline(WebSocket::kNoDeadline);

  // The way out runs in reverse order of these: the pinger stops, the
  // owner hears false, the control socket closes, the lock is released.
  if (ListenerState) ListenerState(true);
  struct Ending {
    Connector& c;
    WebSocket& control;
    ~Ending() {
      if (c.ListenerState) c.ListenerState(false);
      control.close();
    }
  } ending{*this, *control};
  Timing timing = core_->timing;
  std::jthread pinger([&control = *control, timing](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any tick;
    std::unique_lock lock(mu);
    auto next = Clock::now() + timing.ping;
    for (;;) {
      tick.wait_until(lock, done, next, [] { return false; });
      if (done.stop_requested()) return;
      control.setWriteDeadline(Clock::now() + timing.pingWrite);
      if (control.write(WebSocket::Kind::text, kPing)) {
        control.close();
        return;
      }
      next += timing.ping;
      if (next < Clock::now()) next = Clock::now() + timing.ping;
    }
  });

  ReplayWindow window;
  for (;;) {
    if (control->read(m)) throw StreamError("stream_listener_interrupted");
    if (!ParseEvent(m.data, e)) throw StreamError("stream_listener_event_denied");
    switch (JudgeListenerEvent(e, device, window)) {
      case ListenerEventKind::pong:
        continue;
      case ListenerEventKind::denied:
        throw StreamError("stream_listener_event_denied");
      case ListenerEventKind::incoming:
        Core::startTask(core_, ctx, handler, e.peer, e.stream);
        break;
    }
  }
}

}  // namespace security::bridge
