// The test installer: writes the provider and task installation records an
// installer outside the node places in a provisioned private directory,
// sealed exactly as the node's loaders open them (the same additional data
// builders and labels). Used by the broker's tests, by the node program's
// start-up tests and by later end-to-end tests.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/provider_installation.h"
#include "security/broker/server.h"
#include "security/broker/task_installation.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/ledger_fixture.h"
#include "security/protocol.h"

namespace security::testing {

// A provider process pinned to two plain files in `dir` (an interpreter and
// a script). Loading the installation only hashes them; no child starts.
inline LocalResourceProcess pinnedProviderProcess(const std::string& dir) {
  const std::string canonical = std::filesystem::canonical(dir).string();
  const std::string interpreter = canonical + "/interpreter";
  const std::string script = canonical + "/provider.py";
  const std::string workspace = canonical + "/workspace";
  writeFile(interpreter, "stand-in interpreter\n");
  writeFile(script, "stand-in provider script\n");
  std::filesystem::create_directories(workspace);
  LocalResourceProcess p;
  p.executable = interpreter;
  p.args = List<std::string>{"-I", script, "--readiness"};
  p.directory = workspace;
  p.pins = Map<std::string>{{interpreter, Hash(readFile(interpreter))}, {script, Hash(readFile(script))}};
  p.provider = "codex";
  p.runtimeHash = Hash("provider runtime");
  p.profileHash = Hash("provider profile");
  return p;
}

// Makes `network` of the policy in `dir` a task provider network for the
// process: managed writer, task fencing and the provider's runtime pinned.
inline void enableTaskProvider(const std::string& dir, const std::string& network,
                               const LocalResourceProcess& process) {
  LocalPolicy p = Strict<LocalPolicy>(readFile(dir + "/" + kPolicyFile));
  NetworkPolicy& n = p.networks.at(network);
  n.managedWriter = true;
  n.taskFencing = true;
  n.taskProviders[process.provider] = process.runtimeHash;
  n.taskProviders.markPresent();
  ++p.revision;
  privateJSON(dir + "/" + kPolicyFile, p);
}

// Seals a provider installation record into the memory directory of
// `network` (the record's own when empty; its memory configuration must
// exist). Caller holds s.mu.
inline void writeProviderInstallation(const Server& s, const TaskProviderInstallation& record,
                                      const std::string& network = "") {
  memoryConfig config;
  const std::string path = providerInstallationPath(s, network.empty() ? record.network : network, config);
  s.sealRecord(path, providerInstallationSealAAD(s, config), record);
}

// Seals a task installation record likewise. Caller holds s.mu.
inline void writeTaskInstallation(const Server& s, const TaskRuntimeInstallation& record) {
  memoryConfig config;
  const std::string path = taskInstallationPath(s, record.network, config);
  s.sealRecord(path, taskInstallationSealAAD(s, config), record);
}

// A provider installation for the process at the workspace version.
inline TaskProviderInstallation providerRecord(const std::string& network, const LocalResourceProcess& process,
                                               const std::string& workspaceVersion = Hash("workspace")) {
  TaskProviderInstallation r;
  r.version = 1;
  r.network = network;
  r.process = process;
  r.workspaceVersion = workspaceVersion;
  return r;
}

// Installs a whole provider role in a provisioned directory that is not
// being served: the policy's provider settings, the network's memory
// configuration and the sealed record. Returns the record.
inline TaskProviderInstallation installProvider(const std::string& dir, const std::string& network,
                                                const LocalResourceProcess& process,
                                                const std::string& workspaceVersion = Hash("workspace")) {
  enableTaskProvider(dir, network, process);
  auto s = Server::OpenWithLocalRoles(dir, "", "");
  TaskProviderInstallation record = providerRecord(network, process, workspaceVersion);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->initializeMemory(network);
    writeProviderInstallation(*s, record);
  }
  s->Close();
  return record;
}

// The actions every installed requirement asks for, and its grant's.
inline List<std::string> installedRequirementActions() { return List<std::string>{"agent.text.generate"}; }
inline List<std::string> installedGrantActions() {
  return List<std::string>{"agent.text.generate",   "agent.text.stop",         "security.result.read",
                           "security.task.prepare", "security.task.resources", "security.writer.acquire",
                           "security.writer.release"};
}

// One task target of a test installation: its device key, enrolled in the
// network through the policy's membership grant and the memory pins.
// A target that is a real installation names its own device key in
// `pinned` instead.
struct InstalledTarget {
  std::string id;
  SecretBytes key = GenerateEd25519Key();
  std::string pinned = "";
  // The actions of the owner's grant to the actor on this target.
  List<std::string> grantActions = installedGrantActions();
  std::string publicKey() const { return pinned.empty() ? Encode(key.view().substr(32)) : pinned; }
};

// A grant of the network owner to this device on `target`.
inline Grant ownerGrant(const LocalPolicy& policy, const std::string& network, const std::string& target,
                        int64_t now) {
  Grant g;
  g.version = 1;
  g.kind = "grant";
  g.network = network;
  g.id = "task-" + target;
  g.revision = 1;
  g.subject = policy.device;
  g.subjectKey = policy.deviceKey;
  g.target = target;
  g.actions = installedGrantActions();
  g.resources = List<std::string>{"workspace"};
  g.notBefore = now - 10;
  g.expires = now + 3600;
  return g;
}

// Enables each target in the policy of the network (membership grant
// "peer-<target>") and pins its key in the memory configuration. Caller
// holds s.mu; the memory configuration must exist.
inline void enrollTargets(Server& s, const std::string& network, const std::vector<const InstalledTarget*>& targets,
                          int64_t now) {
  LocalPolicy p = s.livePolicy();
  NetworkPolicy& n = p.networks.at(network);
  for (const InstalledTarget* t : targets) {
    LocalGrant g;
    g.enabled = true;
    g.revision = 1;
    g.subject = t->id;
    g.actions = List<std::string>{"memory.sync"};
    g.resources = List<std::string>{"memory"};
    g.notBefore = now - 10;
    g.expires = now + 7200;
    n.grants[peerGrantID(t->id)] = g;
  }
  ++p.revision;
  privateJSON(s.path(kPolicyFile), p);
  memoryConfig c = s.loadMemoryConfig(network);
  for (const InstalledTarget* t : targets) c.pins[t->id] = t->publicKey();
  c.pins.markPresent();
  s.saveMemoryConfig(c);
}

// A task installation over the targets, each granted by the owner key of
// `credentials`, the first target preferred.
inline TaskRuntimeInstallation taskRecord(const LocalPolicy& policy, const Credentials& credentials,
                                          const std::string& network,
                                          const std::vector<const InstalledTarget*>& targets, int64_t now) {
  TaskRuntimeInstallation r;
  r.version = 1;
  r.network = network;
  r.provider = "codex";
  r.runtimeHash = Hash("provider runtime");
  r.requirements.markPresent();
  r.peerPins.markPresent();
  SecretBytes owner = credentials.ownerKey();
  for (const InstalledTarget* t : targets) {
    TaskResourceRequirement q;
    q.target = t->id;
    Grant g = ownerGrant(policy, network, t->id, now);
    g.actions = t->grantActions;
    q.grant = Sign(g, owner.view());
    q.actions = installedRequirementActions();
    q.resources = List<std::string>{"workspace"};
    r.requirements.push_back(q);
    r.peerPins[t->id] = t->publicKey();
  }
  r.preferredTargets = List<std::string>{targets.front()->id};
  return r;
}

// Installs the task role in a provisioned directory that is not being
// served, over targets that are already enrolled installations of the
// network (their pins in the memory configuration): the sealed task
// installation with the owner's grants. Returns the record.
inline TaskRuntimeInstallation installTaskRole(const std::string& dir, const std::string& network,
                                               const std::vector<const InstalledTarget*>& targets) {
  auto s = Server::OpenWithLocalRoles(dir, "", "");
  TaskRuntimeInstallation record;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    record = taskRecord(s->livePolicy(), s->credentials, network, targets, s->now());
    writeTaskInstallation(*s, record);
  }
  s->Close();
  return record;
}

// The target's half, in a provisioned directory that is not being served:
// the local grant that admits the owner's grant (ownerGrant) to `actor` on
// this device.
inline void admitTaskActor(const std::string& dir, const std::string& network, const std::string& actor,
                           int64_t now) {
  LocalPolicy p = Strict<LocalPolicy>(readFile(dir + "/" + kPolicyFile));
  LocalGrant g;
  g.enabled = true;
  g.revision = 1;
  g.subject = actor;
  g.actions = installedGrantActions();
  g.resources = List<std::string>{"workspace"};
  g.notBefore = now - 10;
  g.expires = now + 3600;
  p.networks.at(network).grants["task-" + p.device] = g;
  ++p.revision;
  privateJSON(dir + "/" + kPolicyFile, p);
}

}  // namespace security::testing
