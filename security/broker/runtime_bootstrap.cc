/*
 * Stores what a task's runtime needs to be built again after a restart, and builds the runtime
 * from it. Preparing checks the peers, makes a resource plan and saves it with pinned peer keys
 * and fresh outbox keys in one sealed record per task. Loading opens that record and validates it
 * against the current policy and memory configuration. The record then drives the opening of two
 * outboxes per target, which are handed to a controller together with the functions for delivery
 * and recovery. The resulting handle owns the outboxes and closes them after the controller.
 */
#include "security/broker/runtime_bootstrap.h"

#include <errno.h>

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "security/broker/peer_public.h"
#include "security/broker/private_file.h"
#include "security/broker/sealed_record.h"
#include "security/broker/server.h"
#include "security/encoding.h"
#include "security/files.h"
#include "security/memory/store.h"
#include "security/protocol.h"
#include "security/recovery.h"
#include "security/rejected.h"
#include "security/task/store_readers.h"
#include "security/unix_time.h"

namespace security {
namespace {

constexpr SealedRecordCodes kBootstrapCodes{"runtime_bootstrap_recovery_required", "runtime_bootstrap_unavailable",
                                   "runtime_bootstrap_corrupt"};

// The compact JSON of the array [draft, preferred targets]: what a second
// save must repeat exactly.
std::string attemptJSON(const ResourcePlan& draft, const List<std::string>& preferred) {
  // Canonical JSON gives equal values equal text, so two attempts can be compared as strings. The
  // order of the preferred targets counts: the same names in another order are a different
  // attempt.
  return "[" + Canonical(draft) + "," + Canonical(preferred) + "]";
}

// Asks the peer service anew at each call, so the callers compare stored pins with the key
// enrolled now.
std::string peerKey(Server& s, const std::string& network, const std::string& target) {
  return s.services().peer->PeerPublic(s, network, target);
}

// The handle the broker keeps: the controller, the outboxes opened for it
// in opening order and the key copy.
class BootstrappedRuntime : public TaskRuntimeHandle {
 public:
  BootstrappedRuntime(std::shared_ptr<TaskRuntimeHandle> controller, std::vector<std::unique_ptr<Outbox>> outboxes,
                      std::shared_ptr<const SecretBytes> key)
      : controller_(std::move(controller)), outboxes_(std::move(outboxes)), key_(std::move(key)) {}
  ~BootstrappedRuntime() override { Close(); }

  TaskRuntimeBinding Binding() const override { return controller_->Binding(); }
  TaskRuntimeStatus Start(const std::string& effect) override { return controller_->Start(effect); }
  TaskRuntimeStatus Status(const std::string& effect) override { return controller_->Status(effect); }
  bool offersStop() const override { return true; }
  bool Idle() const override { return controller_->Idle(); }
  bool SettleEndedUnrun() const override { return controller_->SettleEndedUnrun(); }
  TaskRuntimeStatus Stop(const std::string& effect) override {
    // A controller that offers no stop gets the base class's refusal,
    // "task_runtime_stop_unavailable", instead of a call it does not support.
    if (!controller_->offersStop()) return TaskRuntimeHandle::Stop(effect);
    return controller_->Stop(effect);
  }
  // May be called repeatedly, and the destructor calls it too; the flag makes later calls do
  // nothing. The controller goes first because its configuration holds plain pointers to the
  // outboxes, which must stay open while it may still use them.
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    controller_->Close();
    for (auto& o : outboxes_) o->Close();
    // Drops this handle's share of the key; the bytes live on while the signer or a recovery
    // function still holds its own share.
    key_.reset();
  }

 private:
  std::shared_ptr<TaskRuntimeHandle> controller_;
  // Owned here, while the controller's configuration refers to the same objects by plain pointer.
  std::vector<std::unique_ptr<Outbox>> outboxes_;
  std::shared_ptr<const SecretBytes> key_;
  std::mutex mu_;
  bool closed_ = false;
};

// The task's controller as the broker's handle.
class ControllerHandle : public TaskRuntimeHandle {
 public:
  explicit ControllerHandle(std::unique_ptr<TaskRuntimeController> c) : c_(std::move(c)) {}
  TaskRuntimeBinding Binding() const override { return c_->Binding(); }
  TaskRuntimeStatus Start(const std::string& effect) override { return c_->Start(effect); }
  TaskRuntimeStatus Status(const std::string& effect) override { return c_->Status(effect); }
  bool offersStop() const override { return true; }
  TaskRuntimeStatus Stop(const std::string& effect) override { return c_->Stop(effect); }
  bool Idle() const override { return c_->Idle(); }
  bool SettleEndedUnrun() const override { return c_->SettleEndedUnrun(); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<TaskRuntimeController> c_;
};

// Cleans up after a failed build. Once the outboxes have been moved into a handle the vector is
// empty and this does nothing.
void closeAll(std::vector<std::unique_ptr<Outbox>>& outboxes) {
  for (auto& o : outboxes) o->Close();
  outboxes.clear();
}

}  // namespace

// The default for handles that do not override it; the task id is ignored because the refusal is
// the same for each.
TaskRuntimeStatus TaskRuntimeHandle::Stop(const std::string&) { throw Rejected("task_runtime_stop_unavailable"); }

TaskRuntimeControllerFactory taskRuntimeControllers() {
  return [](TaskRuntimeConfig config) -> std::shared_ptr<TaskRuntimeHandle> {
    return std::make_shared<ControllerHandle>(NewTaskRuntimeController(std::move(config)));
  };
}

// The id is checked before use, and its hash, not the id itself, goes into the file name. This
// gives one fixed path per network and task, so a repeated save finds the earlier record.
std::string runtimeBootstrapPath(const Server& s, const std::string& network, const std::string& task) {
  if (!isID(task)) throw Rejected("runtime_bootstrap_task");
  return s.memoryDirectory(network) + "/runtime-" + Hash(task) + ".enc";
}

void discardUnfinishedBootstraps(const std::string& memoryDirectory) {
  discardUnfinishedWritesIn(memoryDirectory, [](std::string_view name) {
    // The length is 8 for "runtime-", 64 for the hash digits and 4 for ".enc", 76 in all. It must
    // change together with runtimeBootstrapPath, or unfinished writes of these records would no
    // longer be recognised.
    return name.size() == 76 && name.starts_with("runtime-") && name.ends_with(".enc") &&
           isLowerHex(name.substr(8, 64), 64);
  });
}

// Saving and loading both take the value from here because sealing and opening must agree on it.
// It ties a record to its device, network, owner key, agent and task, so a file copied to another
// task's path does not open there.
std::string runtimeBootstrapSealAAD(const std::string& device, const memoryConfig& config, const std::string& task) {
  return runtimeBootstrapAAD(device, config.network, config.ownerKey, config.agent, task);
}

std::string runtimeOutboxDirectory(const std::string& memoryDirectory, const std::string& task,
                                   const std::string& target, const std::string& kind) {
  // Hashing the joined values, such as "t1|dev-b|lease", gives each target and kind its own
  // directory with a name of fixed form. The same values lead to the same directory after a
  // restart, which is how existing entries are found again.
  return memoryDirectory + "/" + kTaskRuntimeOutboxesDir + "/" + Hash(task + "|" + target + "|" + kind);
}

// Runs both before a record is saved and after it is loaded, since policy, enrollment and pins can
// change in between. A record that was good when written is therefore refused once one of its
// peers is disabled or has another key.
void validateRuntimeBootstrap(Server& s, const RuntimeBootstrap& b, const memoryConfig& config) {
  const LocalPolicy live = s.livePolicy();
  const ResourcePlan& d = b.draft;
  const size_t n = d.participants.size();
  // The equal sizes matter together with the loop below: each of the n distinct targets must have
  // a pin and a key pair, so with exactly n entries in each map there is no room for one that
  // belongs to no participant.
  const bool scope = !config.readOnly && b.version == 1 && b.device == live.device && b.network == config.network &&
                     b.owner == config.ownerKey && b.agent == config.agent && d.network == config.network &&
                     d.actor == live.device && d.version == 1 && isID(d.source.task) &&
                     isID(d.source.conversation) && n >= 1 && n <= 16 && !b.preferredTargets.empty() &&
                     b.peerPins.size() == n && b.outboxes.size() == n;
  if (!scope) throw Rejected("runtime_bootstrap_scope");
  std::set<std::string> seen;
  for (const ResourceRequirement& p : d.participants) {
    // A repeated target is refused, and each fence must name the same task and conversation as the
    // draft's source.
    if (seen.count(p.target) || !isID(p.target) || p.fence.task != d.source.task ||
        p.fence.conversation != d.source.conversation) {
      throw Rejected("runtime_bootstrap_target");
    }
    seen.insert(p.target);
    const std::string enrolled = peerKey(s, b.network, p.target);
    auto pin = b.peerPins.find(p.target);
    auto configured = config.pins.find(p.target);
    // The peer must be enabled at this moment, and three keys must be equal: the one enrolled now,
    // the one pinned in this record and the one pinned in the memory configuration.
    if (!peerEnabled(live, b.network, p.target, s.now()) || pin == b.peerPins.end() || pin->second != enrolled ||
        configured == config.pins.end() || configured->second != enrolled) {
      throw Rejected("runtime_bootstrap_peer_changed");
    }
    auto keys = b.outboxes.find(p.target);
    std::string raw;
    // Both keys must be canonical encodings of 32 bytes. The decoded bytes serve just for this
    // check and are wiped after each attempt, before the refusal can be thrown.
    bool ok = keys != b.outboxes.end() && decodeCanonical(keys->second.lease, 32, raw);
    Wipe(raw);
    ok = ok && decodeCanonical(keys->second.effect, 32, raw);
    Wipe(raw);
    if (!ok) throw Rejected("runtime_bootstrap_key");
  }
  // Preferred targets must be participants and may not repeat, but need not name all of them. With
  // participants a and b, [b] passes, [b, b] fails at the second entry and [c] fails at once.
  std::set<std::string> preferred;
  for (const std::string& t : b.preferredTargets) {
    if (!seen.count(t) || !preferred.insert(t).second) throw Rejected("runtime_bootstrap_preference");
  }
}

// Takes no lock itself: SaveTaskRuntimeBootstrap calls it while holding the server mutex, which
// cannot be locked twice by one thread.
RuntimeBootstrap loadTaskRuntimeBootstrap(Server& s, const std::string& network, const std::string& task) {
  memoryConfig config = s.loadMemoryConfig(network);
  const std::string path = runtimeBootstrapPath(s, network, task);
  RuntimeBootstrap b =
      openSealedRecord<RuntimeBootstrap>(s, path, runtimeBootstrapSealAAD(s.Policy.device, config, task), kBootstrapCodes);
  // The path and the sealing value come from the requested task, so the task named inside the
  // record is compared as well.
  if (b.draft.source.task != task) throw Rejected("runtime_bootstrap_scope");
  validateRuntimeBootstrap(s, b, config);
  return b;
}

// Saving the same draft and preferences again succeeds without writing, which keeps the outbox
// keys of the first save. Different values for the same task are refused, because new keys would
// not fit outboxes already opened under the old ones.
void SaveTaskRuntimeBootstrap(Server& s, const ResourcePlan& draft, const List<std::string>& preferred) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) throw Rejected("broker_closed");
  memoryConfig config = s.loadMemoryConfig(draft.network);
  const std::string path = runtimeBootstrapPath(s, draft.network, draft.source.task);
  // Comes before the existence test, so that an unfinished rewrite is not mistaken for a task
  // without a record.
  requireNoPendingRewrite(path, kBootstrapCodes);
  if (entryExists(path)) {
    RuntimeBootstrap stored = loadTaskRuntimeBootstrap(s, draft.network, draft.source.task);
    if (attemptJSON(stored.draft, stored.preferredTargets) != attemptJSON(draft, preferred)) {
      throw Rejected("runtime_bootstrap_attempt_changed");
    }
    return;
  }
  RuntimeBootstrap b;
  b.version = 1;
  b.device = s.Policy.device;
  b.network = config.network;
  b.owner = config.ownerKey;
  b.agent = config.agent;
  b.draft = draft;
  b.preferredTargets = preferred;
  b.preferredTargets.markPresent();
  b.peerPins.markPresent();
  b.outboxes.markPresent();
  // Two participants with one target would share a map entry and leave fewer pins than
  // participants, which the validation below refuses. The lease and effect keys are drawn
  // separately, and the raw bytes are wiped once encoded.
  for (const ResourceRequirement& p : draft.participants) {
    b.peerPins[p.target] = peerKey(s, config.network, p.target);
    std::string lease = RandomBytes(32), effect = RandomBytes(32);
    RuntimeOutboxKeys& keys = b.outboxes[p.target];
    keys.lease = Encode(lease);
    keys.effect = Encode(effect);
    Wipe(lease);
    Wipe(effect);
  }
  // Applies the loading rules before anything is written, so a record that could not be loaded
  // under the present state is not stored.
  validateRuntimeBootstrap(s, b, config);
  std::string plain;
  // This encoding serves to measure the record; sealing is given the record itself. The text
  // contains the outbox keys and is wiped before the size is judged. A record that cannot be
  // encoded at all gets the same code as one that is too large.
  try {
    plain = Canonical(b);
  } catch (...) {
    throw Rejected("runtime_bootstrap_size");
  }
  const size_t size = plain.size();
  Wipe(plain);
  if (size > kMaxRuntimeBootstrapJSON) throw Rejected("runtime_bootstrap_size");
  s.sealRecord(path, runtimeBootstrapSealAAD(s.Policy.device, config, draft.source.task), b);
}

// Works in three steps: checks and copies under the server mutex, planning without it, and saving,
// which takes it again. The broker stays usable while the exchange runs, and saving must not be
// entered with the mutex held. State may change in between, which is why saving repeats the peer
// checks.
void PrepareTaskRuntimeBootstrap(Server& s, const CallContext& ctx, const std::string& network,
                                 const std::string& conversation, const std::string& task,
                                 const std::string& attempt, const std::string& provider,
                                 const std::string& runtimeHash, const List<TaskResourceRequirement>& requirements,
                                 const List<std::string>& preferred, const ResourceExchange& exchange) {
  std::shared_ptr<MemoryStore> store;
  memoryConfig config;
  SecretBytes key;
  std::string actor;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed) throw Rejected("broker_closed");
    Server::OpenedMemory opened = s.openMemory(network);
    store = opened.store;
    config = opened.config;
    if (config.readOnly) throw Rejected("memory_read_only");
    store->CheckHeads(config.minimumHeads);
    // Checks the pins before the exchange is used, so a changed peer is refused without planning
    // anything.
    for (const TaskResourceRequirement& r : requirements) {
      const std::string enrolled = peerKey(s, network, r.target);
      auto pin = config.pins.find(r.target);
      if (pin == config.pins.end() || pin->second != enrolled) throw Rejected("runtime_bootstrap_peer_changed");
    }
    // The key and device are copied while locked, because planning goes on after the mutex is
    // released; the shared pointer likewise keeps the store alive.
    key = s.credentials.deviceKey();
    actor = s.Policy.device;
  }
  ResourcePlan plan =
      PrepareResourcePlan(ctx, store.get(), storeTaskReaders(), config.ownerKey, actor, conversation, task, attempt,
                          provider, runtimeHash, requirements, key.view(), exchange, [&s] { return s.now(); });
  SaveTaskRuntimeBootstrap(s, plan, preferred);
}

// Turns an earlier request into a signed request to read its result. Everything needed is captured
// by value, so the function can outlive the call that made it.
RecoveryAuthorizer runtimeRecoveryAuthorizer(const std::string& network, const std::string& device,
                                             const std::string& target, std::shared_ptr<const SecretBytes> signingKey,
                                             UnixClock clock) {
  return [network, device, target, signingKey = std::move(signingKey), clock = std::move(clock)](
             const RecoveryQuery& query) {
    Command c;
    std::string body;
    // The original command must decode strictly and name this target, network and device, so that
    // this device's key does not sign a recovery for someone else's command.
    if (!decodeCanonical(query.original.command.body, -1, body) || !strictlyDecodes(body, c) || c.target != target ||
        c.network != network || c.subject != device) {
      throw Rejected("runtime_bootstrap_recovery_scope");
    }
    const std::string payload = Canonical(query);
    const int64_t now = clock();
    // The id and the payload hash both come from the query's canonical text. The id is "recover-"
    // plus 32 hash digits, 40 characters, and repeating a query gives the same id, while its times
    // are taken anew.
    const std::string payloadHash = Hash(payload);
    c.id = "recover-" + payloadHash.substr(0, 32);
    c.action = "security.result.read";
    c.issued = now;
    c.expires = now + kRuntimeRecoveryValidity;
    c.payloadHash = payloadHash;
    Request r;
    // The original grant is reused as it is; the command alone is changed and signed again. Fields
    // not set above keep their values from the original command.
    r.grant = query.original.grant;
    r.command = Sign(c, signingKey->view());
    return r;
  };
}

LeaseDelivery runtimeLeaseDelivery(std::shared_ptr<RuntimeConnector> connector,
                                   std::function<RecoveryAuthorizer(const std::string& target)> authorize) {
  return [connector = std::move(connector), authorize = std::move(authorize)](
             const CallContext& ctx, const std::string& target, Outbox& outbox, const std::string& entry) {
    if (!connector) throw Rejected("runtime_bootstrap_connection");
    RuntimeSession rs = connector->Connect(ctx, target);
    // A session is usable only with its close function. If just the close function came back, it
    // is still called before the refusal so that nothing stays open.
    if (!rs.session || !rs.close) {
      if (rs.close) rs.close();
      throw Rejected("runtime_bootstrap_connection");
    }
    try {
      // The authorizer is made inside the try block, so a failure there closes the session too. A
      // context without a deadline runs with the connection's no-deadline value.
      outbox.Run(ctx.deadline.value_or(Conn::kNoDeadline), rs.session.get(), entry, authorize(target));
    } catch (...) {
      rs.close();
      throw;
    }
    rs.close();
  };
}

// Either returns a handle that owns all the outboxes or closes those already opened and throws.
// The record is not validated again here, so pass one that has just been loaded or checked.
std::shared_ptr<TaskRuntimeHandle> newBootstrappedRuntime(Server& s, const RuntimeBootstrap& b,
                                                          std::shared_ptr<RuntimeConnector> connector,
                                                          ResourceExchange exchange,
                                                          const TaskRuntimeControllerFactory& controllers) {
  Server::OpenedMemory opened = s.openMemory(b.network);
  opened.store->CheckHeads(opened.config.minimumHeads);
  auto key = std::make_shared<const SecretBytes>(s.credentials.deviceKey());
  const std::string memoryDir = s.memoryDirectory(b.network);
  const std::string device = s.Policy.device;

  std::vector<std::unique_ptr<Outbox>> outboxes;
  TaskRuntimeConfig config;
  try {
    const std::string root = memoryDir + "/" + kTaskRuntimeOutboxesDir;
    // An existing directory is the normal case after the first task or a restart, so EEXIST is
    // accepted and other errors are raised.
    if (!makePrivateDirectory(root) && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "task runtime outboxes");
    }
    for (const auto& [target, keys] : b.outboxes) {
      // Each target gets one outbox per kind, so three targets open six. Both share the same
      // channel binding but differ in key and directory.
      for (const char* kind : {"lease", "effect"}) {
        SecretBytes raw(Decode(std::string(kind) == "lease" ? keys.lease : keys.effect, 32));
        ChannelBinding binding;
        binding.network = b.network;
        binding.local = device;
        binding.peer = target;
        binding.localSigningKey = s.Policy.deviceKey;
        auto pin = b.peerPins.find(target);
        binding.peerSigningKey = pin == b.peerPins.end() ? std::string() : pin->second;
        // The vector takes ownership first and the configuration then gets the plain pointer.
        // Later growth or moving of the vector does not move the outboxes themselves, so these
        // pointers stay valid.
        outboxes.push_back(OpenOutbox(runtimeOutboxDirectory(memoryDir, b.draft.source.task, target, kind),
                                      raw.view(), binding));
        (std::string(kind) == "lease" ? config.leaseOutboxes : config.effectOutboxes)[target] =
            outboxes.back().get();
      }
    }
    config.memory = opened.store;
    config.root = opened.config.ownerKey;
    config.draft = b.draft;
    config.signer = key;
    config.authorize = [network = b.network, device, key](const std::string& target) {
      return runtimeRecoveryAuthorizer(network, device, target, key, [] { return unixNow(); });
    };
    // Must follow the setting of authorize, which it copies, and come before the connector is
    // moved into the configuration below; otherwise delivery would get an empty function or a null
    // connector.
    config.deliver = runtimeLeaseDelivery(connector, config.authorize);
    config.exchange = std::move(exchange);
    config.connector = std::move(connector);
    config.clock = [] { return unixNow(); };
    config.preferredTargets = b.preferredTargets;
    config.readers = storeTaskReaders();
    std::shared_ptr<TaskRuntimeHandle> controller;
    // A missing factory and a factory that returns nothing end in the same refusal. The outboxes
    // are still held here at this point, so the handler below can close them if the factory
    // throws.
    if (controllers) controller = controllers(std::move(config));
    if (!controller) throw Rejected("task_runtime_not_configured");
    return std::make_shared<BootstrappedRuntime>(std::move(controller), std::move(outboxes), std::move(key));
  } catch (...) {
    // The local reference to the controller is already released by unwinding when this runs, so
    // the outboxes are closed after it here too.
    closeAll(outboxes);
    throw;
  }
}

}  // namespace security
