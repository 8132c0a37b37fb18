#include "security/broker/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <span>
#include <stdexcept>

#include "security/broker/connection.h"
#include "security/broker/dispatch.h"
#include "security/broker/dunmere_mode.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/engine.h"

namespace security {
namespace {

// What a handler sees: the server, the connection and the decoded request.
struct Exchange {
  Server& s;
  Connection& conn;
  const Wire& w;
  // Under the server mutex the reply line is kept here and written once the
  // mutex is released; null when it is written at once.
  std::string* deferred = nullptr;
  const Services& services() const { return s.services(); }
};

void answer(Exchange& x, const Reply& r) {
  try {
    if (x.deferred != nullptr) {
      *x.deferred = replyLine(r);
      return;
    }
    send(x.conn, r);
  } catch (...) {
    // A failed reply write changes nothing: the connection closes as usual.
  }
}

// How an operation's failure becomes its code.
struct Rule {
  enum Kind { refusalCode, errorText, fixedCode } kind;
  std::string_view code;
};
// Rule R: a refusal's code, "internal_error" for any other error.
constexpr Rule R{Rule::refusalCode, {}};
// Rule T: the error's own text.
constexpr Rule T{Rule::errorText, {}};
constexpr Rule fixed(std::string_view code) { return Rule{Rule::fixedCode, code}; }

std::string codeOf(Rule rule, std::exception_ptr e) {
  switch (rule.kind) {
    case Rule::refusalCode:
      return RefusalCode(e);
    case Rule::errorText:
      try {
        std::rethrow_exception(e);
      } catch (const Rejected& r) {
        return r.code();
      } catch (const std::exception& other) {
        return other.what();
      } catch (...) {
      }
      return "internal_error";
    case Rule::fixedCode:
      break;
  }
  return std::string(rule.code);
}

// Runs a handler that yields the success object; "allowed": true is set in
// it, and a failure is answered by the rule.
template <class F>
void respond(Exchange& x, Rule rule, F&& handler) {
  Reply r;
  try {
    r = handler();
    r["allowed"] = reply::boolean(true);
  } catch (...) {
    r = refusal(codeOf(rule, std::current_exception()));
  }
  answer(x, r);
}

// The record an operation needs, or the refusal of its absence.
template <class T>
const T& need(const std::optional<T>& field, const char* missing) {
  if (!field) throw Rejected(missing);
  return *field;
}

Reply one(std::string key, json::Value v) {
  Reply r;
  r[std::move(key)] = std::move(v);
  return r;
}

// ---- Handlers of the operations ----

void memoryRuntime(Exchange& x) {
  respond(x, R, [&] { return one("runtime", reply::record(x.services().memory->RuntimeRequest(x.s, x.w))); });
}

void taskResolve(Exchange& x) {
  try {
    x.services().task->serveTaskResolveSnapshot(x.s, x.conn, x.w);
  } catch (...) {
    // The handler writes its own reply; nothing is added to it.
  }
}

void chatSubmit(Exchange& x) {
  respond(x, R, [&] { return x.services().task->submitChat(x.s, x.w); });
}

void runtimePrepare(Exchange& x) {
  respond(x, R, [&] {
    x.services().task->PrepareTaskRuntime(x.s, x.w);
    Reply r;
    r["configured"] = reply::boolean(true);
    r["execution_authorized"] = reply::boolean(false);
    return r;
  });
}

void status(Exchange& x) { answer(x, x.s.ownerStatus()); }

void prepare(Exchange& x) {
  respond(x, R, [&] { return one("envelope", reply::record(x.s.Prepare(need(x.w.intent, "missing_intent")))); });
}

void dispatch(Exchange& x) { serveDispatch(x.s, x.conn, x.w, false); }
void result(Exchange& x) { serveDispatch(x.s, x.conn, x.w, true); }

void vaultRead(Exchange& x) {
  respond(x, fixed("protected_state_unavailable"), [&] {
    std::optional<std::string> value = x.services().device->ReadState(x.s, x.w.key);
    return one("value", value ? reply::text(*value) : json::Value{});
  });
}

void vaultWrite(Exchange& x) {
  respond(x, fixed("protected_state_write_failed"), [&] {
    x.services().device->WriteState(x.s, x.w.key, x.w.value);
    return Reply{};
  });
}

void sessionProof(Exchange& x) {
  respond(x, R, [&] {
    const SessionContext& context = need(x.w.session, "missing_session_context");
    const std::string audience = pinnedAudience(x.s);
    SecretBytes key;
    try {
      key = x.s.credentials.deviceKey();
    } catch (...) {
      throw Rejected("device_key_unavailable");
    }
    Ed25519Signer signer(key.view());
    Signed proof = x.services().device->SignSession(context, x.s.Policy, audience, signer, x.s.now());
    Reply r;
    r["proof"] = reply::record(proof);
    r["public_key"] = reply::text(x.s.Policy.deviceKey);
    return r;
  });
}

void rememberedProof(Exchange& x) {
  respond(x, R, [&] {
    const RememberedContext& context = need(x.w.remembered, "missing_remembered_context");
    return one("proof", reply::record(x.services().device->RememberedProof(x.s, context)));
  });
}

void peerInvite(Exchange& x) {
  respond(x, T, [&] {
    PeerServices& peer = *x.services().peer;
    Invitation invitation = peer.Invite(x.s, x.w.network);
    Reply r;
    r["link"] = reply::text(peer.pairLink(invitation));
    r["expires"] = reply::integer(invitation.expires);
    return r;
  });
}

void peerEnroll(Exchange& x) {
  respond(x, T, [&] {
    return one("pair", reply::record(x.services().peer->Enroll(x.s, need(x.w.pair, "missing_pair_packet"))));
  });
}

void peerRevoke(Exchange& x) {
  respond(x, T, [&] {
    x.services().peer->RevokePeer(x.s, x.w.network, x.w.peer);
    return Reply{};
  });
}

void peerPublic(Exchange& x) {
  respond(x, T, [&] { return one("public_key", reply::text(x.services().peer->PeerPublic(x.s, x.w.network, x.w.peer))); });
}

void desktopPrepare(Exchange& x) {
  respond(x, T, [&] {
    const DesktopIntent& intent = need(x.w.desktop, "missing_desktop_intent");
    return one("signed", reply::record(x.services().peer->PrepareDesktop(x.s, intent)));
  });
}

void desktopOpen(Exchange& x) {
  respond(x, T, [&] {
    const Signed& signedIntent = need(x.w.signed_, "desktop_signature_required");
    PeerServices& peer = *x.services().peer;
    const std::string key = peer.PeerPublic(x.s, x.w.network, x.w.peer);
    DesktopIntent intent;
    try {
      intent = peer.OpenDesktop(signedIntent, key);
    } catch (...) {
      throw Rejected("desktop_context_denied");
    }
    if (intent.network != x.w.network || intent.sender != x.w.peer || intent.target != x.s.Policy.device) {
      throw Rejected("desktop_context_denied");
    }
    return one("desktop", reply::record(intent));
  });
}

template <bool powerOnly>
void resourceResult(Exchange& x) {
  respond(x, T, [&] {
    return one("signed", reply::record(x.services().peer->signResourceResult(x.s, x.w.resourceResult, powerOnly)));
  });
}

void powerPrepare(Exchange& x) {
  respond(x, T, [&] {
    const DesktopIntent& intent = need(x.w.desktop, "missing_power_intent");
    return one("signed", reply::record(x.services().wake->PreparePower(x.s, intent)));
  });
}

void powerOpen(Exchange& x) {
  respond(x, T, [&] { return one("desktop", reply::record(x.services().wake->OpenPower(x.s, x.w))); });
}

void powerPeer(Exchange& x) {
  respond(x, T, [&] {
    return one("public_key", reply::text(x.services().wake->PowerIdentity(x.s, x.w.network, x.w.peer)));
  });
}

void powerRoot(Exchange& x) {
  respond(x, T, [&] {
    LocalPolicy live = x.s.livePolicy();
    auto network = live.networks.find(x.w.network);
    if (network == live.networks.end()) throw Rejected("network_denied");
    return one("owner_key", reply::text(network->second.ownerKey));
  });
}

void powerAccept(Exchange& x) {
  respond(x, T, [&] {
    x.services().wake->AcceptPowerMembers(x.s, x.w.network, x.w.signed_);
    return Reply{};
  });
}

void powerEnable(Exchange& x) {
  respond(x, T, [&] {
    x.services().wake->EnableNetworkPower(x.s, x.w.network, x.w.value);
    return Reply{};
  });
}

void powerMembers(Exchange& x) {
  respond(x, T, [&] { return x.services().wake->PowerMembership(x.s, x.w.network); });
}

void memory(Exchange& x) {
  respond(x, R, [&] { return x.services().memory->Memory(x.s, x.w); });
}
void memoryAccess(Exchange& x) {
  respond(x, R, [&] { return x.services().memory->MemoryAccess(x.s, x.w); });
}
void memoryIndex(Exchange& x) {
  respond(x, R, [&] { return x.services().semantic->memoryIndexStatus(x.s, x.w); });
}
void join(Exchange& x) {
  respond(x, R, [&] { return x.services().peer->Join(x.s, x.w); });
}
void accountOwner(Exchange& x) {
  respond(x, R, [&] { return x.services().peer->accountOwner(x.s, x.w); });
}
void wake(Exchange& x) {
  respond(x, R, [&] { return x.services().wake->WakeAMT(x.s, x.w); });
}
void chatState(Exchange& x) {
  respond(x, R, [&] { return x.services().task->chatState(x.s, x.w); });
}
void chatStop(Exchange& x) {
  respond(x, R, [&] { return x.services().task->stopChat(x.s, x.w); });
}
void runtimeAdmit(Exchange& x) {
  respond(x, R, [&] { return x.services().task->admitNativeTask(x.s, x.w); });
}
void taskRuntime(Exchange& x) {
  respond(x, R, [&] { return one("runtime", reply::record(x.services().task->taskRuntimeRequest(x.s, x.w))); });
}

// ---- The operation table ----

struct Operation {
  std::string_view name;
  OperationLock lock;
  void (*run)(Exchange&);
};

constexpr OperationLock unlocked = OperationLock::none;
constexpr OperationLock locked = OperationLock::server;

// The operations both programs serve: the core, the device network without
// joining or the account owner, the power network and wake. Handlers reach
// the services through the server at call time, so a service installed
// later answers its operations.
constexpr Operation kCoreOperations[] = {
    {"prepare", locked, prepare},
    {"dispatch", locked, dispatch},
    {"result", locked, result},
    {"vault.read", locked, vaultRead},
    {"vault.write", locked, vaultWrite},
    {"session.proof", locked, sessionProof},
    {"remembered.proof", locked, rememberedProof},
    {"peer.invite", locked, peerInvite},
    {"peer.enroll", locked, peerEnroll},
    {"peer.revoke", locked, peerRevoke},
    {"peer.public", locked, peerPublic},
    {"desktop.prepare", locked, desktopPrepare},
    {"desktop.open", locked, desktopOpen},
    {"desktop.result", locked, resourceResult<false>},
    {"power.result", locked, resourceResult<true>},
    {"power.prepare", locked, powerPrepare},
    {"power.open", locked, powerOpen},
    {"power.peer", locked, powerPeer},
    {"power.network.root", locked, powerRoot},
    {"power.network.accept", locked, powerAccept},
    {"power.network.enable", locked, powerEnable},
    {"power.network.members", locked, powerMembers},
    {"wake.routes", locked, wake},
    {"wake.signal", locked, wake},
    {"wake.reserve", locked, wake},
    {"wake.configure", locked, wake},
    {"wake.amt.signal", locked, wake},
    {"wake.amt.status", locked, wake},
    {"wake.amt.configure", locked, wake},
    {"wake.wol.configure", locked, wake},
};

// The node's own operations; with the core ones, every operation of its
// socket.
constexpr Operation kOperations[] = {
    // Served without the server mutex.
    {"memory.runtime.configure", unlocked, memoryRuntime},
    {"memory.runtime.stop", unlocked, memoryRuntime},
    {"memory.runtime.status", unlocked, memoryRuntime},
    {"memory.task.resolve", unlocked, taskResolve},
    {"task.chat.submit", unlocked, chatSubmit},
    {"task.runtime.prepare", unlocked, runtimePrepare},
    // Answered by a direct call or by the socket's own code.
    {"status", locked, status},
    // Handed whole to a handler that returns an object.
    {"memory.status", locked, memory},
    {"memory.initialize", locked, memory},
    {"memory.read", locked, memory},
    {"memory.notes", locked, memory},
    {"memory.outbox", locked, memory},
    {"memory.apply", locked, memory},
    {"memory.append", locked, memory},
    {"memory.conversations", locked, memory},
    {"memory.conversation", locked, memory},
    {"memory.context", locked, memory},
    {"memory.message", locked, memory},
    {"memory.checkpoint", locked, memory},
    {"memory.prompt.context", locked, memory},
    {"memory.prompt.shared", locked, memory},
    {"memory.prompt.shared.source", locked, memory},
    {"memory.sharing.get", locked, memory},
    {"memory.sharing.set", locked, memory},
    {"memory.source.get", locked, memory},
    {"memory.source.ensure", locked, memory},
    {"memory.source.rotate", locked, memory},
    {"memory.recall", locked, memory},
    {"memory.task.record", locked, memory},
    {"memory.task.status", locked, memory},
    {"memory.task.effects", locked, memory},
    {"memory.task.invocation", locked, memory},
    {"memory.task.text_source", locked, memory},
    {"memory.task.continuations", locked, memory},
    {"memory.share.set", locked, memoryAccess},
    {"memory.access.status", locked, memoryAccess},
    {"memory.receive.prepare", locked, memoryAccess},
    {"memory.receive.cancel", locked, memoryAccess},
    {"memory.index.status", locked, memoryIndex},
    {"peer.join.begin", locked, join},
    {"peer.join.adopt", locked, join},
    {"peer.join.cancel", locked, join},
    {"peer.join.finish", locked, join},
    {"peer.join.pending", locked, join},
    {"account.owner.status", locked, accountOwner},
    {"account.owner.prepare", locked, accountOwner},
    {"account.owner.commit", locked, accountOwner},
    {"account.owner.abort", locked, accountOwner},
    {"account.owner.activate", locked, accountOwner},
    {"task.chat.state", locked, chatState},
    {"task.chat.stop", locked, chatStop},
    {"task.runtime.admit", locked, runtimeAdmit},
    {"task.runtime.start", locked, taskRuntime},
    {"task.runtime.status", locked, taskRuntime},
};

void standaloneStatusOp(Exchange& x) { answer(x, standaloneStatus(x.s)); }
void runtimeUnavailable(Exchange& x) { answer(x, refusal("memory_runtime_unavailable")); }

// The standalone broker's own operations; with the core ones, all it serves
// (no memory or task service). Any other operation is denied.
constexpr Operation kStandaloneOperations[] = {
    {"memory.runtime.configure", unlocked, runtimeUnavailable},
    {"memory.runtime.stop", unlocked, runtimeUnavailable},
    {"memory.runtime.status", unlocked, runtimeUnavailable},
    {"status", locked, standaloneStatusOp},
};

// Calls `f` with every operation a program serves: its own, then the core.
template <class F>
void forEachOperation(bool standalone, F f) {
  const std::span<const Operation> own =
      standalone ? std::span<const Operation>(kStandaloneOperations) : std::span<const Operation>(kOperations);
  for (const Operation& o : own) f(o);
  for (const Operation& o : kCoreOperations) f(o);
}

std::map<std::string_view, const Operation*> indexOf(bool standalone) {
  std::map<std::string_view, const Operation*> m;
  forEachOperation(standalone, [&](const Operation& o) { m.emplace(o.name, &o); });
  return m;
}

const Operation* lookup(std::string_view op, bool standalone) {
  static const auto node = indexOf(false);
  static const auto reduced = indexOf(true);
  const auto& index = standalone ? reduced : node;
  auto it = index.find(op);
  return it == index.end() ? nullptr : it->second;
}

// Runs the foreground release when the operation ends.
class Foreground {
 public:
  explicit Foreground(std::function<void()> release) : release_(std::move(release)) {}
  ~Foreground() {
    if (release_) release_();
  }
  Foreground(const Foreground&) = delete;
  Foreground& operator=(const Foreground&) = delete;

 private:
  std::function<void()> release_;
};

// Reads the request line into `w`, or answers the line that cannot be read
// and returns false. Never throws.
bool readOne(Server& s, Connection& conn, Wire& w) {
  try {
    if (s.standalone) {
      readStandalone(conn, w);
    } else {
      read(conn, w);
    }
    return true;
  } catch (...) {
    try {
      send(conn, refusal(Code(std::current_exception())));
    } catch (...) {
    }
  }
  return false;
}

// Serves the request read into `w`.
void serveRead(Server& s, Connection& conn, const Wire& w) {
  // Released on the way out, after the mutex and the reply.
  Foreground foreground(s.beginMemoryForeground(w.op));
  Exchange x{s, conn, w};
  const Operation* op = lookup(w.op, s.standalone);
  if (op && op->lock == OperationLock::none) return op->run(x);
  // The reply is built under the mutex and written after it is released, so
  // a client slow to read holds up nobody else. A durable dispatch writes
  // its lines itself and keeps the mutex for its whole exchange.
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed) return;
    x.deferred = &reply;
    if (!op) {
      answer(x, refusal("operation_denied"));
    } else {
      op->run(x);
    }
  }
  if (reply.empty()) return;
  try {
    conn.writeAll(reply);
  } catch (...) {
    // As any failed reply write: the connection closes as usual.
  }
}

void serveConnection(Server& s, Connection& conn) {
  Wire w;
  if (readOne(s, conn, w)) serveRead(s, conn, w);
}

}  // namespace

void serveWithin(Server& s, int fd, std::chrono::steady_clock::duration lifetime) {
  // The connection closes the descriptor on every way out, last of all.
  Connection conn(fd, lifetime);
  try {
    serveConnection(s, conn);
  } catch (...) {
    // Nothing escapes a connection's task.
  }
}

void Serve(Server& s, int fd) { serveWithin(s, fd, kConnectionDeadline); }

bool readRequest(Server& s, Connection& conn, Wire& w) { return readOne(s, conn, w); }

void serveRequest(Server& s, Connection& conn, const Wire& w) {
  try {
    serveRead(s, conn, w);
  } catch (...) {
    // Nothing escapes a connection's task.
  }
}

bool holdsServerMutex(const Server& s, std::string_view op) {
  const Operation* o = lookup(op, s.standalone);
  return o == nullptr || o->lock == OperationLock::server;
}

std::vector<OperationName> Operations(bool standalone) {
  std::vector<OperationName> names;
  forEachOperation(standalone, [&](const Operation& o) { names.push_back({o.name, o.lock}); });
  return names;
}

}  // namespace security
