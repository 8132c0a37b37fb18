// Resource plans for the tests: the continuation log's admitted task of
// "alpha" (the actor), with target devices pinned beside it ("device-1",
// "device-2", "device-3"; "device-alias" shares device-1's key), each target
// a real engine in a task-fenced network with its own movable clock and
// resource versions, grants of the owner to the actor on each target, and a
// direct exchange that hands each request to the target's engine.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "security/engine.h"
#include "security/task/continuation_fixture.h"
#include "security/task/resource_admission.h"
#include "security/task/resource_plan.h"

namespace security::testing {

// The command of a request, read without its signature.
inline Command commandIn(const Request& r) { return Strict<Command>(Decode(r.command.body, -1)); }

// A target's signed answer with its outcome payload, an observation of
// type O, changed by `edit` and signed again with the target's key `key`.
template <class O>
Signed rewrittenAnswer(const Signed& answer, const SecretBytes& key, const std::function<void(O&)>& edit) {
  Receipt r = Strict<Receipt>(Decode(answer.body, -1));
  O o = Strict<O>(r.outcome.payload);
  edit(o);
  r.outcome.payload = Bytes(Canonical(o));
  return Sign(r, key.view());
}

// One target device: its engine answers the actor's requests.
struct TargetDevice {
  std::string id;
  TempDir dir;
  SecretBytes key;
  LocalPolicy policy;
  std::atomic<int64_t> clock{kNow};
  std::mutex mu;
  std::map<std::string, std::string> versions;  // resource -> version
  // While set, the engine's reads of the versions wait: a target too busy
  // to answer.
  std::atomic<bool> stalled{false};
  // Runs of the target's "files.read" and "files.write" handlers.
  std::atomic<int> handled{0};
  std::unique_ptr<Engine> engine;

  void setVersion(const std::string& resource, const std::string& label) {
    std::lock_guard g(mu);
    versions[resource] = Hash(id + " " + resource + " " + label);
  }
};

// The actions the owner's grants give the actor on every target.
inline const List<std::string> kTargetActions = {"files.read",          "files.write",
                                                  "security.result.read", "security.task.prepare",
                                                  "security.task.resources", "security.writer.acquire"};

class ResourceRig : public ContinuationLog {
 public:
  std::string runtime = std::string(64, 'a');
  std::atomic<int64_t> actorClock{kNow};
  std::map<std::string, std::unique_ptr<TargetDevice>> targets;
  // Runs before each exchange is handed on; may throw, wait or change the
  // request's target state.
  std::function<void(const CallContext& ctx, const std::string& target)> beforeExchange;
  // Rewrites the target's signed answer (the target's key is given).
  std::function<Signed(const Signed& answer, const TargetDevice& t)> rewrite;
  std::atomic<int> exchanges{0};
  std::vector<std::string> commandIDs;

  explicit ResourceRig(int count = 2) {
    std::map<std::string, std::string> pins = log.k.pins;
    for (int i = 1; i <= count; ++i) {
      auto t = std::make_unique<TargetDevice>();
      t->id = "device-" + std::to_string(i);
      t->key = i == 1 ? device : GenerateEd25519Key();
      pins[t->id] = Keys::publicOf(t->key);
      targets[t->id] = std::move(t);
    }
    pins["device-alias"] = devicePin;
    log.store->Close();
    log.store = OpenMemoryStore(log.tmp.file("effects"), log.k.binding, pins, log.k.key);
    for (auto& [id, t] : targets) openTarget(*t);
  }

  TargetDevice& target(const std::string& id) { return *targets.at(id); }

  void openTarget(TargetDevice& t) {
    LocalGrant g;
    g.enabled = true;
    g.revision = 1;
    g.actions = kTargetActions;
    g.resources = {"docs", "repo"};
    g.notBefore = kNow - 3600;
    g.expires = kNow + 3600;
    NetworkPolicy n;
    n.ownerKey = root;
    n.managedWriter = true;
    n.taskFencing = true;
    n.taskProviders["prov"] = runtime;
    for (const char* subject : {"alpha", "beta"}) {
      g.subject = subject;
      n.grants[std::string("grant-") + subject] = g;
    }
    t.policy.version = 1;
    t.policy.device = t.id;
    t.policy.deviceKey = Keys::publicOf(t.key);
    t.policy.revision = 1;
    t.policy.networks["net-1"] = n;
    for (const char* r : {"docs", "repo"}) t.setVersion(r, "v1");
    auto done = [&t](const Command&, std::string_view) {
      ++t.handled;
      return Outcome{"completed", "done", {}};
    };
    t.engine = Engine::NewEngine(
        t.dir.path(), RandomBytes(32), t.key.view(), [&t] { return t.policy; }, [&t] { return t.clock.load(); },
        {{"files.read", done}, {"files.write", done}});
    t.engine->setResourceSource([&t](const Command&, const TaskFence& fence) {
      while (t.stalled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard g(t.mu);
      std::map<std::string, std::string> out;
      for (const std::string& r : fence.resources) out[r] = t.versions.at(r);
      return out;
    });
  }

  // Moves every clock, the actor's and the targets', by `seconds`.
  void advance(int64_t seconds) {
    actorClock += seconds;
    for (auto& [id, t] : targets) t->clock += seconds;
  }

  // The owner's grant to `subject` on `target`.
  Grant targetGrant(const std::string& target, const std::string& subject = "alpha") const {
    Grant g = grant(subject);
    g.target = target;
    g.actions = kTargetActions;
    g.resources = {"docs", "repo"};
    return g;
  }
  TaskResourceRequirement requirement(const std::string& target, List<std::string> actions = {"files.write"},
                                      List<std::string> resources = {"docs", "repo"},
                                      const std::string& subject = "alpha") const {
    return TaskResourceRequirement{target, Sign(targetGrant(target, subject), owner.view()), std::move(actions),
                                   std::move(resources)};
  }
  List<TaskResourceRequirement> requirements(const std::vector<std::string>& ids) const {
    List<TaskResourceRequirement> out;
    for (const auto& id : ids) out.push_back(requirement(id));
    return out;
  }

  // The direct exchange: each request goes to its target's engine.
  ResourceExchange exchange() {
    return [this](const CallContext& ctx, const std::string& target, const Request& r, std::string_view payload) {
      ++exchanges;
      commandIDs.push_back(commandIn(r).id);
      if (beforeExchange) beforeExchange(ctx, target);
      TargetDevice& t = *targets.at(target);
      Signed answer = t.engine->Execute(r, payload);
      return rewrite ? rewrite(answer, t) : answer;
    };
  }
  UnixClock clockFn() {
    return [this] { return actorClock.load(); };
  }
  const SecretBytes& actorKey(const std::string& actor = "alpha") const { return authorKey(actor); }

  ResourcePlan prepare(const List<TaskResourceRequirement>& reqs, const std::string& actor = "alpha",
                       const std::string& attempt = "attempt-1", const CallContext& ctx = {}) {
    return PrepareResourcePlan(ctx, &store(), log.readers, root, actor, "chat-1", task, attempt, "prov", runtime,
                               reqs, actorKey(actor).view(), exchange(), clockFn());
  }

  // Sends every acquisition of the draft to its target and fills in the
  // receipts: the completed plan.
  ResourcePlan complete(ResourcePlan plan) {
    for (ResourceRequirement& p : plan.participants) {
      p.leaseReceipt = target(p.target).engine->Execute(p.leaseRequest, p.leasePayload);
    }
    return plan;
  }

  std::unique_ptr<ResourceAdmission> admit(const ResourcePlan& plan, const std::string& actor = "alpha") {
    return NewResourceAdmission(&store(), log.readers, root, actorKey(actor).view(), exchange(), clockFn(), plan);
  }
};

}  // namespace security::testing
