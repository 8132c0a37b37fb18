/*
 * Checks a sealed installation record against the live policy and hooks it into the server as two
 * callbacks. InstallTaskRuntime loads the record once so that a bad one is refused at setup, then
 * stores a draft builder and a bootstrap factory. The draft builder prepares an attempt from the
 * record, and the factory later compares that draft with the record before it builds the runtime.
 * Both load and validate the record again when they run, so a change in policy, pins or grants
 * since setup takes effect.
 */
#include "security/broker/task_installation.h"

#include <mutex>
#include <set>

#include "security/broker/peer_public.h"
#include "security/broker/sealed_record.h"
#include "security/broker/server.h"
#include "security/broker/task_runtime_ops.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/protocol.h"
#include "security/rejected.h"

namespace security {
namespace {

constexpr SealedRecordCodes kInstallationCodes{"task_installation_recovery_required", "task_installation_unavailable",
                                   "task_installation_corrupt"};
// 2^53 - 1, the largest value up to which a double holds every integer exactly; it caps grant
// revisions and expiry times.
constexpr int64_t kMaxSafe = (int64_t(1) << 53) - 1;

// Whether the list is in ascending byte order (equal neighbours allowed:
// repeats are refused by the per-item checks with their own code).
bool ascending(const List<std::string>& xs) {
  for (size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] < xs[i - 1]) return false;
  }
  return true;
}

bool sizeOK(const List<std::string>& xs) { return !xs.empty() && xs.size() <= 128; }

// Opens the owner-signed grant of a requirement and checks its content.
Grant requirementGrant(const Signed& signed_, std::string_view owner, const std::string& network,
                       const std::string& target, const LocalPolicy& live, int64_t now) {
  std::string body, signature;
  Grant g;
  // The signature covers the decoded body bytes, and the short-circuit order means the body is
  // parsed only once the owner's signature has passed.
  bool ok = decodeCanonical(signed_.body, -1, body) && decodeCanonical(signed_.signature, 64, signature) &&
            Ed25519Verify(owner, body, signature) && strictlyDecodes(body, g);
  // The grant must name this device and its key as well as the network and target, so one issued
  // to another device fails. It must already have started, and an expiry exactly at now plus the
  // margin is too early.
  ok = ok && g.version == 1 && g.kind == "grant" && g.network == network && g.target == target &&
       g.subject == live.device && g.subjectKey == live.deviceKey && isID(g.id) && g.revision >= 1 &&
       g.revision <= uint64_t(kMaxSafe) && g.notBefore >= 1 && g.notBefore <= now && g.expires <= kMaxSafe &&
       g.expires > now + kTaskInstallationGrantMargin && sizeOK(g.actions) && sizeOK(g.resources);
  if (ok) {
    // A failed insert marks a repeat, so a grant that lists an action or resource twice is
    // refused.
    std::set<std::string> actions, resources;
    for (const std::string& a : g.actions) ok = ok && isActionID(a) && actions.insert(a).second;
    for (const std::string& r : g.resources) ok = ok && isID(r) && resources.insert(r).second;
  }
  if (!ok) throw Rejected("task_installation_grant");
  return g;
}

// Encoding the items as a list keeps their boundaries: "ab", "c" and "a", "bc" give different text
// to hash, which plain joining would not.
std::string listJSON(std::initializer_list<std::string> items) {
  return Canonical(List<std::string>(std::vector<std::string>(items)));
}

}  // namespace

std::string taskInstallationPath(const Server& s, const std::string& network, memoryConfig& config) {
  config = s.loadMemoryConfig(network);
  return s.memoryDirectory(network) + "/" + kTaskInstallationFile;
}

// Sealing and opening must use the same values here, which tie the record to this device, network,
// owner key and agent.
std::string taskInstallationSealAAD(const Server& s, const memoryConfig& config) {
  return taskInstallationAAD(s.Policy.device, config.network, config.ownerKey, config.agent);
}

void validateTaskInstallation(Server& s, const TaskRuntimeInstallation& r, const memoryConfig& config) {
  // The time is read once, so all requirements are judged against the same moment.
  const int64_t now = s.now();
  const size_t n = r.requirements.size();
  // The pin count must equal the requirement count. As each distinct target must also have a pin
  // below, the record cannot carry a pin for a target it does not require.
  if (config.readOnly || r.version != 1 || r.network != config.network || !isID(r.provider) ||
      !isLowerHex(r.runtimeHash, 64) || n < 1 || n > 16 || r.peerPins.size() != n || r.preferredTargets.empty() ||
      r.preferredTargets.size() > n) {
    throw Rejected("task_installation_scope");
  }
  const LocalPolicy live = s.livePolicy();
  auto net = live.networks.find(r.network);
  // The memory's configured owner key must still be the live one, because the grants below are
  // verified with it.
  if (net == live.networks.end() || net->second.ownerKey != config.ownerKey) {
    throw Rejected("task_installation_owner_changed");
  }
  const std::string owner = Decode(config.ownerKey, 32);

  std::set<std::string> targets, keys;
  for (const TaskResourceRequirement& q : r.requirements) {
    // Ascending order is required here so that the later checks find repeats by comparing
    // neighbours alone.
    if (!isID(q.target) || targets.count(q.target) || !sizeOK(q.actions) || !sizeOK(q.resources) ||
        !ascending(q.actions) || !ascending(q.resources)) {
      throw Rejected("task_installation_requirements");
    }
    targets.insert(q.target);

    std::string key;
    try {
      // Whatever the lookup throws is reported as a changed peer, so callers see one code for it.
      key = s.services().peer->PeerPublic(s, r.network, q.target);
    } catch (...) {
      throw Rejected("task_installation_peer_changed");
    }
    auto configured = config.pins.find(q.target);
    auto pinned = r.peerPins.find(q.target);
    // The peer's current key must match both the configured pin and the record's own pin, and no
    // two targets may share a key.
    if (configured == config.pins.end() || configured->second != key || pinned == r.peerPins.end() ||
        pinned->second != key || keys.count(key) || !peerEnabled(live, r.network, q.target, now)) {
      throw Rejected("task_installation_peer_changed");
    }
    keys.insert(key);

    Grant g = requirementGrant(q.grant, owner, r.network, q.target, live, now);

    for (size_t i = 0; i < q.actions.size(); ++i) {
      // In a sorted list repeats are adjacent: "a", "a", "b" fails at the second item.
      if (!isActionID(q.actions[i]) || (i > 0 && q.actions[i] == q.actions[i - 1])) {
        throw Rejected("task_installation_requirements");
      }
    }
    for (size_t i = 0; i < q.resources.size(); ++i) {
      if (!isID(q.resources[i]) || (i > 0 && q.resources[i] == q.resources[i - 1]) ||
          !contains(g.resources, q.resources[i])) {
        throw Rejected("task_installation_resources");
      }
    }
    for (const std::string& a : q.actions) {
      if (!contains(g.actions, a)) throw Rejected("task_installation_actions");
    }
    // The grant must carry these actions even when the requirement does not list them.
    for (const char* a : kTaskInstallationSecurityActions) {
      if (!contains(g.actions, a)) throw Rejected("task_installation_actions");
    }
  }
  std::set<std::string> preferred;
  // Preferred targets must be a subset of the required ones without repeats; their order is free.
  for (const std::string& t : r.preferredTargets) {
    if (!targets.count(t) || !preferred.insert(t).second) throw Rejected("task_installation_preference");
  }
}

TaskRuntimeInstallation loadTaskInstallation(Server& s, const std::string& network) {
  memoryConfig config;
  // This call must come first, since it fills the config that the seal data and the validation
  // use.
  const std::string path = taskInstallationPath(s, network, config);
  TaskRuntimeInstallation r =
      openSealedRecord<TaskRuntimeInstallation>(s, path, taskInstallationSealAAD(s, config), kInstallationCodes);
  validateTaskInstallation(s, r, config);
  return r;
}

// The ID depends on its inputs alone, so drafting the same task again with the same provider and
// runtime hash gives the same attempt ID. Only the first 32 characters of the hash are used.
std::string initialAttemptID(const std::string& network, const std::string& conversation, const std::string& task,
                             const std::string& provider, const std::string& runtimeHash) {
  return "initial-" + Hash(listJSON({network, conversation, task, provider, runtimeHash})).substr(0, 32);
}

void InstallTaskRuntime(Server& s, const std::string& network, TaskTransport transport,
                        TaskRuntimeControllerFactory controllers) {
  std::lock_guard<std::mutex> lock(s.mu);
  // Setup works once per server: a second call finds the draft builder already set and is refused.
  // The caller must not hold s.mu, as std::mutex is not recursive.
  if (s.closed || !transport || !s.taskControllers.empty() || s.taskDraftBuilder || s.taskBootstrapFactory) {
    throw Rejected("task_installation_setup_denied");
  }
  // The result is dropped; the call is made for its checks, which throw before any server field is
  // changed.
  loadTaskInstallation(s, network);
  Server* server = &s;
  // The callback keeps a plain pointer to the server, so the server must outlive it; the network,
  // transport and controllers are copied in.
  s.taskBootstrapFactory = [server, network, transport, controllers](const RuntimeBootstrap& b) {
    Server& s = *server;
    TaskRuntimeInstallation rec = loadTaskInstallation(s, network);
    if (b.network != rec.network || b.draft.participants.size() != rec.requirements.size()) {
      throw Rejected("task_installation_scope");
    }
    for (const ResourceRequirement& p : b.draft.participants) {
      const TaskResourceRequirement* q = nullptr;
      for (const TaskResourceRequirement& r : rec.requirements) {
        if (r.target == p.target) q = &r;
      }
      // Canonical text is compared, so the order of actions and resources counts too. A draft made
      // before the record changed, for example before its grant was replaced, is refused here
      // instead of running on old terms.
      if (!q || Canonical(p.grant) != Canonical(q->grant) || Canonical(p.fence.actions) != Canonical(q->actions) ||
          Canonical(p.fence.resources) != Canonical(q->resources) || p.fence.provider != rec.provider || p.fence.runtimeHash != rec.runtimeHash) {
        throw Rejected("task_installation_attempt_changed");
      }
    }
    if (Canonical(b.preferredTargets) != Canonical(rec.preferredTargets)) {
      throw Rejected("task_installation_attempt_changed");
    }
    TaskTransportLink link = transport(network);
    // Running needs both the connector and the exchange, whereas the draft builder below needs
    // just the exchange.
    if (!link.connector || !link.exchange) throw Rejected("task_installation_transport");
    return std::shared_ptr<TaskRuntimeService>(
        newBootstrappedRuntime(s, b, std::move(link.connector), std::move(link.exchange), controllers));
  };
  s.taskDraftBuilder = [server, network, transport](const CallContext& ctx, const std::string& n,
                                                    const std::string& conversation, const std::string& task) {
    Server& s = *server;
    TaskRuntimeInstallation rec;
    {
      // The lock covers only the closed check and the load. The record is copied out so that the
      // transport and the preparation run without holding s.mu.
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.closed) throw Rejected("broker_closed");
      rec = loadTaskInstallation(s, network);
    }
    if (n != network) throw Rejected("task_installation_scope");
    TaskTransportLink link = transport(network);
    if (!link.exchange) throw Rejected("task_installation_transport");
    const std::string attempt = initialAttemptID(network, conversation, task, rec.provider, rec.runtimeHash);
    PrepareTaskRuntimeBootstrap(s, ctx, network, conversation, task, attempt, rec.provider, rec.runtimeHash,
                                rec.requirements, rec.preferredTargets, link.exchange);
  };
  s.taskInstallationNetwork = network;
  s.nativeTaskAdmissionEnabled = true;
  // A task refused, or ended on its lapsed lease, before the node last
  // stopped, whose end never reached the log, holds index maintenance here
  // and on every peer until it is written; the runtime is installed once at
  // open, so it is settled here without waiting for the author's next
  // message. A task that fails is left to that next admission, and its
  // status shows the failure's code; a memory that cannot be opened or
  // replayed now fails the same way for that admission.
  try {
    // This runs with s.mu still held and after the callbacks are set, so a standard exception here
    // leaves the installation in place.
    settleRefusedTasks(s, network);
  } catch (const std::exception&) {
  }
}

}  // namespace security
