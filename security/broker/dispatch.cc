#include "security/broker/dispatch.h"

#include <stdexcept>
#include <thread>

#include "security/broker/dunmere_mode.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/wire.h"

namespace security {
namespace {

// The connection of the durable dispatch running on this thread. The engine
// calls its handler on the thread that called Execute, so binding it to the
// thread ties it to that one engine call: a handler run for any other engine
// call (a peer's request on another thread) never sees it.
struct DispatchBinding {
  const Server* server = nullptr;
  Connection* conn = nullptr;
};
thread_local DispatchBinding bound;

class Bind {
 public:
  Bind(const Server& s, Connection& c) { bound = {&s, &c}; }
  ~Bind() { bound = {}; }
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;
};

Reply receiptLine(const Signed& receipt) {
  Reply r;
  r["admitted"] = reply::boolean(false);
  r["code"] = reply::text("dispatch_receipt");
  r["receipt"] = reply::record(receipt);
  r["terminal"] = reply::boolean(true);
  return r;
}

void sendQuietly(Connection& c, const Reply& r) {
  try {
    send(c, r);
  } catch (...) {
    // The client is gone or late; the connection closes as usual.
  }
}

Outcome unknown(const char* code) { return Outcome{"unknown", code, {}}; }

}  // namespace

void waitForIssued(const Envelope& env, const PolicySource& policy, const WallClock& now, const Sleep& wait) {
  Command c;
  strictJSONLimits(Decode(env.request.command.body, -1), c, json::kDefaultMaxBytes, json::kDefaultMaxNodes);
  const auto at = now();
  const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  if (c.issued <= nowSeconds) return;
  // "issued" is not verified yet and may be any 64-bit integer: it becomes
  // a clock time only once it lies within the few seconds waited for.
  if (c.issued > nowSeconds + kIssuedAhead) throw Rejected("command_denied");
  LocalPolicy p = policy();
  Verify(env.request, p, Decode(env.payload, -1), c.issued);
  const auto issued = std::chrono::system_clock::time_point(std::chrono::seconds(c.issued));
  wait(std::chrono::duration_cast<std::chrono::nanoseconds>(issued - at));
}

void waitForCommandTime(const Server& s, const Envelope& env) {
  const std::string path = s.path(kPolicyFile);
  waitForIssued(
      env,
      [&path] {
        LocalPolicy p;
        Strict(readWholeFile(path), p);
        return p;
      },
      [] { return std::chrono::system_clock::now(); }, [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}

void serveDispatch(Server& s, Connection& conn, const Wire& w, bool result) {
  if (!w.intent || !w.envelope) return sendQuietly(conn, refusal("signature_required", "admitted"));
  std::string payload;
  if (!decodeCanonical(w.envelope->payload, -1, payload) || payload != Canonical(*w.intent)) {
    return sendQuietly(conn, refusal("transport_intent_mismatch", "admitted"));
  }
  Reply answer;
  try {
    waitForCommandTime(s, *w.envelope);
    Signed receipt;
    {
      Bind bind(s, conn);
      receipt = result ? s.engine->Result(w.envelope->request, payload)
                       : s.engine->Execute(w.envelope->request, payload);
    }
    answer = receiptLine(receipt);
  } catch (...) {
    answer = refusal(Code(std::current_exception()), "admitted");
  }
  sendQuietly(conn, answer);
}

Outcome Server::dispatchHandler(const Command& c, std::string_view payload) {
  Intent intent;
  bool matches = false;
  try {
    if (standalone) {
      StandaloneIntent reduced;
      Strict(payload, reduced);
      intent = reduced;
    } else {
      Strict(payload, intent);
    }
    // A dispatch holds the Server mutex, which guards Policy. Any other call
    // (a peer's request on its session's thread) holds the engine mutex
    // only, and reads the policy file under the server's own reading lock.
    std::shared_ptr<const LocalPolicy> read;
    if (bound.server != this) read = sharedLivePolicy();
    const LocalPolicy& policy = read ? *read : Policy;
    const bool ok = standalone ? validStandaloneIntent(intent, policy) : valid(intent, policy);
    matches = ok && c.id == intent.id && c.network == intent.network &&
              c.subject == intent.sender && c.target == intent.target && c.action == commandAction(intent.action);
  } catch (const Rejected&) {
    matches = false;
  }
  if (!matches) return Outcome{"failed", "intent_mismatch", {}};
  // Only a dispatching connection can carry the exchange with the owner's
  // client; without one the handler cannot converse, and the engine records
  // the call as one that failed abnormally.
  if (bound.server != this || bound.conn == nullptr) throw std::runtime_error("no dispatching connection");
  Connection& conn = *bound.conn;

  Reply admitted;
  admitted["admitted"] = reply::boolean(true);
  admitted["code"] = reply::text("durable_dispatch_admitted");
  if (!standalone) admitted["dispatch_owner_protocol"] = reply::integer(1);
  try {
    send(conn, admitted);
  } catch (...) {
    return unknown("dispatcher_disconnected");
  }
  // The standalone broker answers no owner queries: one line decides.
  if (standalone) {
    Wire line;
    try {
      readStandalone(conn, line);
    } catch (...) {
      return unknown("dispatch_unconfirmed");
    }
    if (line.op == "finish" && line.state == "dispatched") return Outcome{"completed", "dispatch_acknowledged", {}};
    if (line.op == "finish" && line.state == "failed") return Outcome{"failed", "dispatch_failed", {}};
    return unknown("dispatch_unconfirmed");
  }

  for (int answered = 0;;) {
    Wire line;
    try {
      read(conn, line);
    } catch (...) {
      return unknown("dispatch_unconfirmed");
    }
    if (line.op == "dispatch.owner") {
      if (answered == kMaxOwnerQueries) return unknown("dispatch_owner_limit");
      Reply response;
      try {
        response = services().device->dispatchOwnerRead(*this, line, intent);
      } catch (...) {
        response = refusal(Code(std::current_exception()));
      }
      Reply message;
      message["dispatch_owner_protocol"] = reply::integer(1);
      message["owner_response"] = reply::object(response);
      try {
        send(conn, message);
      } catch (...) {
        return unknown("dispatcher_disconnected");
      }
      ++answered;
      continue;
    }
    if (line.op == "finish" && !line.owner) {
      if (line.state == "dispatched") return Outcome{"completed", "dispatch_acknowledged", {}};
      if (line.state == "failed") return Outcome{"failed", "dispatch_failed", {}};
    }
    return unknown("dispatch_unconfirmed");
  }
}

}  // namespace security
