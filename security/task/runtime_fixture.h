// A two-node loopback for the task runtime controller: the lease rig's actor
// "alpha" with its lease and effect outboxes, and target devices whose
// engines are resource-bound task text engines over the stub text provider.
// Each target keeps its own copy of the memory log as it stood when the task
// was admitted (a device that synced the admission) and serves the actor's
// sessions on threads of its own; a second session per target carries the
// stops, so a stop reaches a target while a generation holds the first.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/task/lease_fixture.h"
#include "security/task/lease_refusal.h"
#include "security/task/task_runtime_controller.h"
#include "security/task/text_engine.h"
#include "security/task/text_engine_fixture.h"

namespace security::testing {

// What the owner's grants give the actor on every runtime target.
inline const List<std::string> kRuntimeActions = {"agent.text.generate",     "agent.text.stop",
                                                  "security.result.read",    "security.task.prepare",
                                                  "security.task.resources", "security.writer.acquire"};

// One target's text side: its copy of the log and its stub provider.
struct TextTarget {
  TempDir dir;
  std::string journalKey = RandomBytes(32);
  std::unique_ptr<MemoryStore> store;
  StubTextProvider provider;
};

class RuntimeRig : public LeaseRig {
 public:
  std::map<std::string, std::unique_ptr<TextTarget>> text;
  std::map<std::string, std::unique_ptr<EngineLink>> stopSessions;
  std::atomic<int> connects{0}, closes{0}, stops{0};
  // Connections asked for under a context that ends by itself.
  std::atomic<int> boundedConnects{0};
  // Targets for which the connector gives no session.
  std::set<std::string> noSession;
  // Runs before a stop is sent, and after its receipt came back (may throw,
  // as a reply lost on the way would).
  std::function<void(const Request& stop)> beforeStop, afterStop;
  // Runs before an observation is sent (may throw, as a lost connection
  // would).
  std::function<void(const std::string& target)> beforeObservation;
  // Rewrites a target's signed answer to a stop (the target is given).
  std::function<Signed(const Signed& answer, const TargetDevice& t)> rewriteStop;
  // The request hash of every stop sent.
  std::vector<std::string> stopRequests;

  explicit RuntimeRig(int count = 2) : LeaseRig(count) {
    sessions.clear();
    for (auto& [id, t] : targets) {
      t->engine->Close();
      t->engine.reset();
      t->policy.networks["net-1"].grants["grant-alpha"].actions = kRuntimeActions;
      auto x = std::make_unique<TextTarget>();
      x->provider.recordContexts = false;
      std::filesystem::copy(log.tmp.file("effects"), x->dir.file("events"),
                            std::filesystem::copy_options::recursive);
      x->store = OpenMemoryStore(x->dir.file("events"), log.k.binding, store().pins(), log.k.key);
      TaskTextEngineSetup s;
      s.dir = x->dir.file("ledger");
      s.journalKey = x->journalKey;
      s.deviceKey = t->key.view();
      s.source = [t = t.get()] { return t->policy; };
      s.clock = [t = t.get()] { return t->clock.load(); };
      s.memory = x->store.get();
      s.provider = x->provider.stubProvider("prov", runtime);
      s.readers = log.readers;
      t->engine = NewResourceTaskTextEngine(std::move(s), [t = t.get()](const Command&, const TaskFence& fence) {
        while (t->stalled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard g(t->mu);
        std::map<std::string, std::string> out;
        for (const std::string& r : fence.resources) out[r] = t->versions.at(r);
        return out;
      });
      text[id] = std::move(x);
    }
    connect();
  }
  ~RuntimeRig() {
    sessions.clear();
    stopSessions.clear();
    for (auto& [id, t] : targets) {
      if (t->engine) t->engine->Close();
    }
    for (auto& [id, x] : text) x->store->Close();
  }

  // The sessions of every target, the stop sessions among them, made anew
  // (answered only after startServing() when `serving` is false).
  void connect(bool serving = true) {
    LeaseRig::connect(serving);
    for (auto& [id, t] : targets) {
      stopSessions[id] =
          std::make_unique<EngineLink>(binding(id), remoteBinding(id), t->engine.get(), std::string(64, 'a'), serving);
    }
  }
  void startServing() {
    LeaseRig::startServing();
    for (auto& [id, s] : stopSessions) s->startServing();
  }
  // A restart of the actor: sessions, outboxes and the actor's store.
  void restart() {
    stopSessions.clear();
    LeaseRig::restart();
    for (auto& [id, t] : targets) {
      stopSessions[id] = std::make_unique<EngineLink>(binding(id), remoteBinding(id), t->engine.get());
    }
  }

  StubTextProvider& provider(const std::string& target) { return text.at(target)->provider; }
  int generations(const std::string& target) { return provider(target).calls.load(); }

  // The stop registry of a target's engine.
  textStopRegistry& registry(const std::string& target) {
    return *dynamic_cast<textStopRegistry*>(targets.at(target)->engine->textStopRegistry());
  }

  // The owner's runtime grant to the actor on `target`, with `actions`.
  TaskResourceRequirement runtimeRequirement(const std::string& target,
                                             const List<std::string>& actions = kRuntimeActions) const {
    Grant g = targetGrant(target);
    g.actions = actions;
    return TaskResourceRequirement{target, Sign(g, owner.view()), {"agent.text.generate"}, {"repo"}};
  }
  ResourcePlan runtimeDraft(const std::vector<std::string>& ids) {
    List<TaskResourceRequirement> reqs;
    for (const std::string& id : ids) reqs.push_back(runtimeRequirement(id));
    return prepare(reqs);
  }

  // Observations over the sessions, stops over the stop sessions, each as
  // the session's own bound request.
  ResourceExchange runtimeExchange() {
    ResourceExchange observe = sessionExchange();
    return [this, observe](const CallContext& ctx, const std::string& target, const Request& r,
                           std::string_view payload) -> Signed {
      if (commandIn(r).action != "agent.text.stop") {
        if (beforeObservation) beforeObservation(target);
        return observe(ctx, target, r, payload);
      }
      ++stops;
      if (beforeStop) beforeStop(r);
      if (refused.count(target) != 0) throw std::system_error(ECONNREFUSED, std::generic_category(), "connect");
      stopRequests.push_back(requestHash(r));
      Signed answer =
          stopSessions.at(target)->client->StopTextGeneration(ctx.deadline.value_or(Conn::kNoDeadline), r, payload);
      if (afterStop) afterStop(r);
      return rewriteStop ? rewriteStop(answer, *targets.at(target)) : answer;
    };
  }

  // The connector: the target's session, never closed by the caller.
  struct Connector : RuntimeConnector {
    RuntimeRig* rig;
    explicit Connector(RuntimeRig* r) : rig(r) {}
    RuntimeSession Connect(const CallContext& ctx, const std::string& peer) override {
      ++rig->connects;
      if (ctx.deadline) ++rig->boundedConnects;
      if (rig->noSession.count(peer) != 0) return {};
      SecureSession* s = rig->session(peer);
      return RuntimeSession{std::shared_ptr<SecureSession>(std::shared_ptr<void>(), s), [r = rig] { ++r->closes; }};
    }
  };

  std::map<std::string, Outbox*> effectOutboxes() {
    std::map<std::string, Outbox*> out;
    for (auto& [id, o] : effect) out[id] = o.get();
    return out;
  }

  TaskRuntimeConfig config(const ResourcePlan& draft, const std::vector<std::string>& preferred) {
    TaskRuntimeConfig c;
    c.memory = std::shared_ptr<MemoryStore>(std::shared_ptr<void>(), &store());
    c.root = root;
    c.draft = draft;
    c.signer = std::make_shared<const SecretBytes>(actorKey());
    c.leaseOutboxes = leaseOutboxes();
    c.effectOutboxes = effectOutboxes();
    c.deliver = delivery();
    c.exchange = runtimeExchange();
    c.connector = std::make_shared<Connector>(this);
    c.authorize = [this](const std::string&) { return authorizer(); };
    c.clock = clockFn();
    c.preferredTargets = List<std::string>(preferred);
    c.readers = log.readers;
    return c;
  }

  // Polls the effect's status until it leaves "starting".
  static TaskRuntimeStatus settled(TaskRuntimeController& c, const std::string& id) {
    for (;;) {
      TaskRuntimeStatus s = c.Status(id);
      if (s.phase != "starting") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// The lease refusals in the actor's log that verify, in log order.
inline std::vector<LeaseRefusal> refusalRecordsIn(RuntimeRig& rig) {
  std::vector<LeaseRefusal> out;
  MemoryStore& store = rig.store();
  std::lock_guard<std::mutex> lock(store.mutex());
  std::shared_ptr<const OpenedMemory> held;
  for (size_t i = 0; i < store.eventsLocked().size(); ++i) {
    const OpenedMemory& e = store.openedRefLocked(i, held);
    if (verifiedLeaseRefusal(store, rig.root, e.header, e.payload).empty()) continue;
    out.push_back(Strict<LeaseRefusal>(e.payload.text));
  }
  return out;
}

// Their tasks.
inline std::vector<std::string> refusalsIn(RuntimeRig& rig) {
  std::vector<std::string> out;
  for (LeaseRefusal& r : refusalRecordsIn(rig)) out.push_back(std::move(r.task));
  return out;
}

}  // namespace security::testing
