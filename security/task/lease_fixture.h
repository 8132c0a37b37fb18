// Lease outboxes, effect outboxes and sessions for the tests: the resource
// rig's actor "alpha" with one lease outbox and one effect outbox per
// target, each target engine serving its end of a socket pair on a thread
// of its own, a recovery authorizer of the actor, and the delivery double
// that runs an outbox entry over the target's session.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "security/task/continuation_run.h"
#include "security/task/lease_acquisition.h"
#include "security/task/resource_fixture.h"
#include "security/peer/session_fixture.h"
#include "security/peer/socket_conn.h"

namespace security::testing {

// Thrown by a seam to stop a run where a crash would.
struct Crash {};


class LeaseRig : public ResourceRig {
 public:
  TempDir boxes;
  std::string outboxKey = RandomBytes(32);
  std::map<std::string, std::unique_ptr<Outbox>> lease, effect;
  std::map<std::string, std::unique_ptr<EngineLink>> sessions;
  // Every exchange the outboxes began: "<target>:<lease|effect>:<operation>".
  std::vector<std::string> ops;
  // Runs before an outbox exchange, after its phase is durable; may throw.
  std::function<void(const std::string& target, const std::string& op, const OutboxEntry& e)> beforeOutboxExchange;
  // Targets whose connection is refused: delivery, runs and observations
  // over their sessions fail with ECONNREFUSED.
  std::set<std::string> refused;
  std::atomic<int> deliveries{0};
  // The write and flush calls of the actor's outboxes and memory store, the
  // system's when null; reopenActorFiles() hands them to every one.
  FileOps* files = nullptr;

  explicit LeaseRig(int count = 3) : ResourceRig(count) {
    openOutboxes();
    connect();
  }
  ~LeaseRig() {
    sessions.clear();
    closeOutboxes();
  }

  ChannelBinding binding(const std::string& target) const {
    return {"net-1", "alpha", target, "", pin("alpha"), Keys::publicOf(targets.at(target)->key)};
  }
  ChannelBinding remoteBinding(const std::string& target) const {
    return {"net-1", target, "alpha", "", Keys::publicOf(targets.at(target)->key), pin("alpha")};
  }

  void openOutboxes() {
    for (auto& [id, t] : targets) {
      for (const char* kind : {"lease", "effect"}) {
        OutboxOptions o;
        o.files = files;
        o.beforeExchange = [this, target = id, kind = std::string(kind)](const std::string& op,
                                                                          const OutboxEntry& e) {
          ops.push_back(target + ":" + kind + ":" + op);
          if (beforeOutboxExchange) beforeOutboxExchange(target, op, e);
        };
        (std::string(kind) == "lease" ? lease : effect)[id] =
            OpenOutbox(boxes.file(std::string(kind) + "-" + id), outboxKey, binding(id), o);
      }
    }
  }
  void closeOutboxes() {
    lease.clear();
    effect.clear();
  }
  // A restart of the actor: every outbox closed and opened again.
  void reopenOutboxes() {
    closeOutboxes();
    openOutboxes();
  }

  // The sessions of every target, made anew. With `serving` false the
  // targets answer only after startServing(), so that the test can fork a
  // child actor while it runs no other thread.
  void connect(bool serving = true) {
    for (auto& [id, t] : targets) {
      sessions[id] =
          std::make_unique<EngineLink>(binding(id), remoteBinding(id), t->engine.get(), std::string(64, 'a'), serving);
    }
  }
  void startServing() {
    for (auto& [id, s] : sessions) s->startServing();
  }

  // A restart of the actor after another process wrote in its place: new
  // sessions, every outbox and the memory store opened again. The targets
  // live on.
  void restart() {
    sessions.clear();
    reopenActorFiles();
    connect();
  }
  // Every outbox and the memory store closed and opened again over `files`.
  void reopenActorFiles() {
    reopenOutboxes();
    std::map<std::string, std::string> pins = store().pins();
    log.store->Close();
    MemoryStoreOptions o;
    o.files = files;
    log.store = OpenMemoryStore(log.tmp.file("effects"), log.k.binding, pins, log.k.key, o);
  }

  std::map<std::string, Outbox*> leaseOutboxes() {
    std::map<std::string, Outbox*> out;
    for (auto& [id, o] : lease) out[id] = o.get();
    return out;
  }

  SecureSession* session(const std::string& target) {
    if (refused.count(target) != 0) throw std::system_error(ECONNREFUSED, std::generic_category(), "connect");
    return sessions.at(target)->client.get();
  }

  // The actor's signed "security.result.read" of the query's original.
  RecoveryAuthorizer authorizer() {
    return [this](const RecoveryQuery& q) {
      const std::string payload = Canonical(q);
      Command c = commandIn(q.original);
      c.id = "recover-" + Hash(payload).substr(0, 32);
      c.action = std::string(kResultRead);
      c.issued = actorClock.load();
      c.expires = c.issued + 30;
      c.payloadHash = Hash(payload);
      return Request{q.original.grant, Sign(c, actorKey().view())};
    };
  }

  // The delivery double: the outbox's run over the target's session.
  LeaseDelivery delivery() {
    return [this](const CallContext& ctx, const std::string& target, Outbox& box, const std::string& id) {
      ++deliveries;
      box.Run(ctx.deadline.value_or(Conn::kNoDeadline), session(target), id, authorizer());
    };
  }

  // Observations over the sessions.
  ResourceExchange sessionExchange() {
    return [this](const CallContext& ctx, const std::string& target, const Request& r, std::string_view payload) {
      ++exchanges;
      return session(target)->ObserveResource(ctx.deadline.value_or(Conn::kNoDeadline), r, payload);
    };
  }

  std::unique_ptr<ResourceAdmission> acquire(const ResourcePlan& draft, bool refresh = false,
                                             const CallContext& ctx = {}) {
    return acquireResourceLeases(ctx, &store(), log.readers, root, draft, actorKey().view(), leaseOutboxes(),
                                 delivery(), sessionExchange(), clockFn(), refresh);
  }

  // The participant of `target` in a plan.
  static const ResourceRequirement& participant(const ResourcePlan& plan, const std::string& target) {
    for (const ResourceRequirement& p : plan.participants) {
      if (p.target == target) return p;
    }
    throw std::logic_error("no participant " + target);
  }

  // An effect of the task on `target` under the gate's lease, its envelope
  // frozen by the gate: the request and its payload.
  std::pair<Request, std::string> effectOf(ResourceAdmission& gate, const std::string& target, const std::string& id,
                                           const std::string& action = "files.write",
                                           const std::string& input = "write the notes") {
    const ResourceRequirement& p = participant(gate.plan(), target);
    const std::string payload = Canonical(gate.FreezeEffect(target, input));
    Command c = commandIn(p.leaseRequest);
    c.id = id;
    c.action = action;
    c.resource = "repo";
    c.issued = actorClock.load();
    c.expires = c.issued + 30;
    c.payloadHash = Hash(payload);
    return {Request{p.grant, Sign(c, actorKey().view())}, payload};
  }
  // The same, prepared in the target's effect outbox.
  std::string prepareEffect(ResourceAdmission& gate, const std::string& target, const std::string& id,
                            const std::string& action = "files.write") {
    auto [r, payload] = effectOf(gate, target, id, action);
    return effect.at(target)->Prepare(r, payload);
  }

  TaskActionContext taskContext() {
    TaskActionContext t;
    t.memory = &store();
    t.readers = &log.readers;
    t.author = "alpha";
    t.conversation = "chat-1";
    t.task = task;
    t.ownerKey = root;
    t.signer = log.signer("alpha");
    return t;
  }

  // The effect's continuation run under the lease of `target` in the plan.
  Outcome runEffect(const ResourcePlan& plan, const std::string& target, const std::string& id,
                    const TaskActionContext& t, bool withSession = true) {
    const ResourceRequirement& p = participant(plan, target);
    return RunContinuation(*effect.at(target), {}, withSession ? session(target) : nullptr, id, authorizer(), t,
                           p.leaseRequest, p.leasePayload, p.leaseReceipt);
  }

  int writes(const std::string& target) { return targets.at(target)->handled.load(); }
};

}  // namespace security::testing
