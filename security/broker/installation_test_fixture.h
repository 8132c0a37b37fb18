// The broker's installation tests: a provisioned node with the provider
// role installed by the test installer, peer keys from a table, two task
// targets and helpers that change the policy and records in place.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>

#include "security/broker/installation_fixture.h"
#include "security/broker/installed_task_services.h"
#include "security/broker/server_fixture.h"
#include "security/rejected.h"
#include "security/task/lease_refusal.h"
#include "security/task/task_runtime_controller.h"

namespace security::testing {

// Seals any plaintext as a record file would be sealed.
inline void sealPlain(const Server& s, const std::string& path, std::string_view aad, const std::string& plain) {
  privateJSON(path, sealVault(s.stateCipher(), plain, aad));
}

// The node's task services, recording what the text engine was built from.
struct RecordingTaskServices : InstalledTaskServices {
  std::string engineProvider;
  bool engineHadResources = false;
  std::unique_ptr<Engine> NewResourceTaskTextEngine(TaskEngineSetup setup) override {
    engineProvider = setup.installation.provider ? setup.installation.provider->provider : "";
    engineHadResources = bool(setup.installation.resources);
    return InstalledTaskServices::NewResourceTaskTextEngine(std::move(setup));
  }
};

struct InstallationTest : ::testing::Test {
  Node node;
  TempDir files;
  LocalResourceProcess process = pinnedProviderProcess(files.path());
  TaskProviderInstallation provider = installProvider(node.dir, "net-1", process);
  std::shared_ptr<KeyTable> keys = std::make_shared<KeyTable>();
  std::shared_ptr<RecordingTaskServices> tasks = std::make_shared<RecordingTaskServices>();
  std::unique_ptr<Server> s = node.open("", "", services());
  InstalledTarget t1{"dev-2"};
  InstalledTarget t2{"dev-3"};
  int64_t now = s->now();

  // The server's checks run at the fixture's fixed time.
  void SetUp() override { s->clock = [this] { return now; }; }

  Services services() {
    Services sv;
    sv.peer = keys;
    sv.task = tasks;
    return sv;
  }

  std::string memoryDir() { return s->memoryDirectory("net-1"); }
  std::string providerPath() { return memoryDir() + "/" + kProviderInstallationFile; }
  std::string taskPath() { return memoryDir() + "/" + kTaskInstallationFile; }
  memoryConfig config() { return s->loadMemoryConfig("net-1"); }

  void editPolicy(const std::function<void(NetworkPolicy&)>& edit) {
    LocalPolicy p = s->livePolicy();
    edit(p.networks.at("net-1"));
    privateJSON(s->path(kPolicyFile), p);
  }

  std::string loadProvider() {
    std::lock_guard<std::mutex> lock(s->mu);
    return CodeOf([&] { loadTaskProviderInstallation(*s, "net-1"); });
  }

  // Enrolls both targets and writes a task installation over them.
  TaskRuntimeInstallation installTasks() {
    std::lock_guard<std::mutex> lock(s->mu);
    enrollTargets(*s, "net-1", {&t1, &t2}, now);
    keys->keys[{"net-1", t1.id}] = t1.publicKey();
    keys->keys[{"net-1", t2.id}] = t2.publicKey();
    TaskRuntimeInstallation r = taskRecord(s->livePolicy(), s->credentials, "net-1", {&t1, &t2}, now);
    writeTaskInstallation(*s, r);
    return r;
  }

  std::string loadTasks() {
    std::lock_guard<std::mutex> lock(s->mu);
    return CodeOf([&] { loadTaskInstallation(*s, "net-1"); });
  }

  // The requirement grant i re-signed by the owner after `edit`.
  void regrant(TaskRuntimeInstallation& r, size_t i, const std::function<void(Grant&)>& edit) {
    Grant g = Strict<Grant>(Decode(r.requirements[i].grant.body, -1));
    edit(g);
    SecretBytes owner = s->credentials.ownerKey();
    r.requirements[i].grant = Sign(g, owner.view());
  }
};

}  // namespace security::testing

namespace security::testing {

// A draft plan of `task` over the installed requirements, as the plan
// preparation would leave it before any target answered.
inline ResourcePlan draftFrom(const TaskRuntimeInstallation& r, const std::string& task,
                              const std::string& conversation = "conv-1") {
  ResourcePlan p;
  p.version = 1;
  p.network = r.network;
  p.actor = "dev-1";
  p.source.version = 1;
  p.source.task = task;
  p.source.conversation = conversation;
  p.source.sourceEventHash = Hash("source");
  p.source.inputHash = Hash("input");
  p.goalHash = Hash("goal");
  p.participants.markPresent();
  for (const TaskResourceRequirement& q : r.requirements) {
    ResourceRequirement part;
    part.target = q.target;
    part.grant = q.grant;
    part.fence.version = 1;
    part.fence.task = task;
    part.fence.conversation = conversation;
    part.fence.goalHash = p.goalHash;
    part.fence.attempt = initialAttemptID(r.network, conversation, task, r.provider, r.runtimeHash);
    part.fence.provider = r.provider;
    part.fence.runtimeHash = r.runtimeHash;
    part.fence.actions = q.actions;
    part.fence.resources = q.resources;
    part.versions.markPresent();
    p.participants.push_back(part);
  }
  return p;
}

// A connector that gives no usable session.
struct NoSession : RuntimeConnector {
  int closes = 0;
  bool giveClose = true;
  RuntimeSession Connect(const CallContext&, const std::string&) override {
    RuntimeSession r;
    if (giveClose) r.close = [this] { ++closes; };
    return r;
  }
};

// The effects of every controller stand-in of one maker, kept across the
// handles as a task's outboxes and memory log keep them across runtimes.
// A started effect stays "starting" until finish() (or at once, when
// `instant`); a stop wished before the start ends it at its start.
struct EffectLedger {
  std::mutex mu;
  std::map<std::string, TaskRuntimeStatus> effects;
  std::map<std::string, int> starts, stops;
  bool instant = false;
  std::string text = "proposed text";
  // The target's refusal of the writer lease of each task whose lease a
  // target refused for good, which its runtime writes to the log when
  // asked to settle; with `refusalWriteFails`, that write fails with it.
  std::map<std::string, LeaseRefusal> refusals;
  std::string refusalWriteFails;

  TaskRuntimeStatus ended(TaskRuntimeStatus s, const std::string& state, const std::string& code,
                          const std::string& text) {
    s.phase = "terminal";
    s.state = state;
    s.code = code;
    s.text = text;
    return s;
  }
  // Ends a running effect with the proposed text.
  void finish(const std::string& effect, const std::string& proposed = "proposed text") {
    std::lock_guard<std::mutex> lock(mu);
    TaskRuntimeStatus& s = effects.at(effect);
    s = ended(s, "succeeded", "", proposed);
  }
  int startsOf(const std::string& effect) {
    std::lock_guard<std::mutex> lock(mu);
    return starts[effect];
  }
  int stopsOf(const std::string& effect) {
    std::lock_guard<std::mutex> lock(mu);
    return stops[effect];
  }
};

// The task runtime controller stand-in: keeps its configuration, answers
// with statuses naming the call and counts its closes. With a ledger it
// runs effects as the ledger says instead, and with a real controller it
// hands every call but Binding to it (the binding stays the
// configuration's, so the broker keeps it for the bootstrap's task).
struct ControllerDouble : TaskRuntimeHandle {
  TaskRuntimeConfig config;
  bool stoppable = false;
  std::shared_ptr<EffectLedger> ledger;
  std::unique_ptr<TaskRuntimeController> real;
  std::atomic<int> closes{0};
  TaskRuntimeBinding Binding() const override {
    return {config.draft.actor, config.draft.network, config.draft.source.task, config.draft.source.conversation};
  }
  TaskRuntimeStatus status(const std::string& effect, const std::string& phase) const {
    TaskRuntimeStatus s;
    s.network = config.draft.network;
    s.task = config.draft.source.task;
    s.id = effect;
    s.phase = phase;
    return s;
  }
  TaskRuntimeStatus Start(const std::string& effect) override {
    if (real) return real->Start(effect);
    if (!ledger) return status(effect, "started");
    std::lock_guard<std::mutex> lock(ledger->mu);
    auto it = ledger->effects.find(effect);
    if (it != ledger->effects.end()) return it->second;
    ++ledger->starts[effect];
    TaskRuntimeStatus s = status(effect, "starting");
    s.state = "unknown";
    s.code = "runtime_start_pending";
    if (ledger->stops[effect] > 0) {
      s = ledger->ended(s, "failed", "task_text_stopped", "");
    } else if (ledger->instant) {
      s = ledger->ended(s, "succeeded", "", ledger->text);
    }
    return ledger->effects[effect] = s;
  }
  TaskRuntimeStatus Status(const std::string& effect) override {
    if (real) return real->Status(effect);
    if (!ledger) return status(effect, "status");
    std::lock_guard<std::mutex> lock(ledger->mu);
    auto it = ledger->effects.find(effect);
    if (it == ledger->effects.end()) throw Rejected("task_runtime_not_found");
    return it->second;
  }
  bool SettleEndedUnrun() const override {
    if (real) return real->SettleEndedUnrun();
    if (!ledger) return false;
    std::lock_guard<std::mutex> lock(ledger->mu);
    auto refused = ledger->refusals.find(config.draft.source.task);
    if (refused == ledger->refusals.end()) return false;
    if (!ledger->refusalWriteFails.empty()) throw Rejected(ledger->refusalWriteFails);
    const Ed25519Signer signer(config.signer->view());
    RecordLeaseRefusal(*config.memory, config.draft.actor, config.draft.source.conversation, &signer,
                       refused->second);
    return true;
  }
  bool offersStop() const override { return stoppable || real; }
  TaskRuntimeStatus Stop(const std::string& effect) override {
    if (real) return real->Stop(effect);
    if (!ledger) return status(effect, "stopping");
    std::lock_guard<std::mutex> lock(ledger->mu);
    ++ledger->stops[effect];
    auto it = ledger->effects.find(effect);
    if (it == ledger->effects.end()) return status(effect, "stop_requested");
    if (it->second.phase == "starting") it->second = ledger->ended(it->second, "failed", "task_text_stopped", "");
    return it->second;
  }
  // Busy while an effect of its task is still starting.
  bool Idle() const override {
    if (real) return real->Idle();
    if (!ledger) return true;
    std::lock_guard<std::mutex> lock(ledger->mu);
    for (const auto& [id, s] : ledger->effects) {
      if (s.task == config.draft.source.task && s.phase == "starting") return false;
    }
    return true;
  }
  void Close() override {
    ++closes;
    if (real) real->Close();
  }
};

// A controller factory that keeps the last controller it built.
struct ControllerMaker {
  std::shared_ptr<ControllerDouble> last;
  bool stoppable = false;
  std::shared_ptr<EffectLedger> ledger;
  // The real controller a double of this configuration hands its calls
  // to, or null for none.
  std::function<std::unique_ptr<TaskRuntimeController>(const TaskRuntimeConfig&)> real;
  std::atomic<int> built{0};
  TaskRuntimeControllerFactory factory() {
    return [this](TaskRuntimeConfig config) {
      ++built;
      last = std::make_shared<ControllerDouble>();
      if (real) last->real = real(config);
      last->config = std::move(config);
      last->stoppable = stoppable;
      last->ledger = ledger;
      return last;
    };
  }
};

}  // namespace security::testing
