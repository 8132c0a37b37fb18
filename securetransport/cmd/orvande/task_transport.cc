#include "securetransport/cmd/orvande/task_transport.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task/runtime_types.h"

namespace security {
namespace {

using bridge::Context;

std::optional<Context::Clock::time_point> earlier(const std::optional<Context::Clock::time_point>& a,
                                                  const std::optional<Context::Clock::time_point>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The context one handed-out session lives in: it ends with the caller's
// context, with the run's context (so a session never outlasts its run) or
// when cancelled, and at the earlier of their deadlines. The stream dialled
// under it is bound to it and closes when it ends. Cancelled when
// destroyed.
class BoundedContext {
 public:
  BoundedContext(const Context& caller, const Context& run)
      : ctx_{earlier(caller.deadline, run.deadline), source_.get_token()},
        callerWatch_(caller.stop, [this] { source_.request_stop(); }),
        runWatch_(run.stop, [this] { source_.request_stop(); }) {}
  ~BoundedContext() { cancel(); }
  BoundedContext(const BoundedContext&) = delete;
  BoundedContext& operator=(const BoundedContext&) = delete;

  const Context& ctx() const { return ctx_; }
  void cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  Context ctx_;
  std::stop_callback<std::function<void()>> callerWatch_, runWatch_;
};

// A session the connector handed out, with its bounded context. Closed once:
// by its close function or, at the latest, when the last holder lets go.
struct HandedSession {
  std::unique_ptr<BoundedContext> bound;
  std::unique_ptr<SecureSession> session;
  std::atomic<bool> closed{false};

  void close() noexcept {
    if (closed.exchange(true)) return;
    bound->cancel();
    session->Close();
  }
  ~HandedSession() { close(); }
};

class TransportConnector final : public RuntimeConnector {
 public:
  explicit TransportConnector(TaskTransportRun run) : run_(std::move(run)) {}

  RuntimeSession Connect(const CallContext& ctx, const std::string& peer) override {
    // Every check comes before anything is dialled.
    if (!run_.usable() || !isID(peer) || peer == run_.device) throw Rejected("task_transport_scope_unavailable");

    auto bound = std::make_unique<BoundedContext>(ctx, run_.runContext);
    // A failure below cancels the bounded context as it goes, which closes
    // whatever stream was dialled under it.
    std::unique_ptr<Conn> stream = run_.client.Transport->Dial(bound->ctx(), peer);
    std::unique_ptr<SecureSession> session = run_.client.Open(bound->ctx(), std::move(stream), peer, false);
    if (!session) throw Rejected("task_transport_session_unavailable");

    auto handed = std::make_shared<HandedSession>();
    handed->bound = std::move(bound);
    handed->session = std::move(session);
    const ChannelBinding& b = handed->session->Binding();
    if (b.network != run_.network || b.local != run_.device || b.peer != peer || handed->bound->ctx().ended()) {
      handed->close();
      throw Rejected("task_transport_session_scope");
    }
    SecureSession* s = handed->session.get();
    return RuntimeSession{std::shared_ptr<SecureSession>(handed, s), [handed] { handed->close(); }};
  }

  const TaskTransportRun& run() const { return run_; }

 private:
  const TaskTransportRun run_;
};

// Sends one observation or one stop of a text generation to `peer` over a
// session of its own, closed before it returns.
Signed exchangeOver(TransportConnector& connector, const CallContext& ctx, const std::string& peer,
                    const Request& request, std::string_view payload) {
  const TaskTransportRun& run = connector.run();
  Command c;
  try {
    Strict(Decode(request.command.body, -1), c);
  } catch (const Rejected&) {
    throw Rejected("resource_observation_scope");
  }
  const bool observation = c.action == "security.task.prepare" || c.action == "security.task.resources";
  const bool stop = c.action == "agent.text.stop";
  if (!(observation || stop) || c.network != run.network || c.subject != run.device || c.target != peer ||
      c.payloadHash != Hash(payload)) {
    throw Rejected("resource_observation_scope");
  }

  RuntimeSession s = connector.Connect(ctx, peer);
  struct Closing {
    const std::function<void()>& close;
    ~Closing() { close(); }
  } closing{s.close};
  const Conn::Deadline deadline = bridge::exchangeDeadline(ctx);
  return stop ? s.session->StopTextGeneration(deadline, request, payload)
              : s.session->ObserveResource(deadline, request, payload);
}

}  // namespace

TaskTransportLink makeTaskTransport(TaskTransportRun run) {
  if (!run.client.Transport || !run.client.Open || !run.usable) throw Rejected("task_transport_unavailable");
  auto connector = std::make_shared<TransportConnector>(std::move(run));
  TaskTransportLink link;
  link.connector = connector;
  link.exchange = [connector](const CallContext& ctx, const std::string& peer, const Request& request,
                              std::string_view payload) { return exchangeOver(*connector, ctx, peer, request, payload); };
  return link;
}

}  // namespace security
