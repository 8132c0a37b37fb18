// The services of later subsystems that the broker server calls, as seams.
// Each is an interface whose base implementation is the stub the server runs
// with until the subsystem is installed: it refuses with the codes that
// subsystem gives when it is closed or has nothing configured. A subsystem
// plugs in by deriving from its interface and installing the object in the
// server's Services before the server opens.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "security/engine.h"
#include "security/task/resource_plan.h"
#include "security/task/runtime_types.h"
#include "security/task/text_provider.h"
#include "security/task_preparation.h"
#include "security/json.h"
#include "security/memory/embedding_encoder.h"
#include "security/record.h"
#include "security/semantic/session.h"

namespace security {

class Server;
class MemoryStore;
// The broker request record and its nested records, defined with the socket.
struct Wire;
struct Intent;
struct DesktopIntent;
struct PairPacket;
struct Invitation;
struct SessionContext;
struct RememberedContext;
struct wakeAMTState;
struct wakeAMTProfile;
struct CallContext;
// One accepted broker connection with its deadline and buffered reader.
class Connection;

// A reply object of the broker (keys are written in ascending order).
using Reply = std::map<std::string, json::Value>;

// ---- Memory runtime (app memory service) ----

struct MemoryRuntimeConfig {
  int64_t leaseSeconds = 0;
  std::string scope;
  std::string network;
  std::string device;
  std::string origin;
  std::string token;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("lease_seconds", &MemoryRuntimeConfig::leaseSeconds, json::omitEmpty),
                      field("scope", &MemoryRuntimeConfig::scope),       field("network", &MemoryRuntimeConfig::network),
                      field("device", &MemoryRuntimeConfig::device),     field("origin", &MemoryRuntimeConfig::origin),
                      field("token", &MemoryRuntimeConfig::token)};
  }
  // The bridge token is wiped with the record.
  ~MemoryRuntimeConfig() { Wipe(token); }
};

// The run configuration holds a bridge token: it prints only as a fixed text.
inline std::ostream& operator<<(std::ostream& os, const MemoryRuntimeConfig&) {
  return os << "<native-memory-runtime-config>";
}

struct MemoryRuntimeStatus {
  std::string scope;
  std::string network;
  std::string phase;
  std::string lastDelivery;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("scope", &MemoryRuntimeStatus::scope), field("network", &MemoryRuntimeStatus::network),
                      field("phase", &MemoryRuntimeStatus::phase),
                      field("last_delivery", &MemoryRuntimeStatus::lastDelivery)};
  }
};

// The app memory service as the broker sees it; installed by the node
// program after open.
class MemoryRuntimeService {
 public:
  virtual ~MemoryRuntimeService() = default;
  virtual MemoryRuntimeStatus Configure(const MemoryRuntimeConfig& config) = 0;
  virtual MemoryRuntimeStatus Stop(const std::string& scope) = 0;
  virtual MemoryRuntimeStatus Status(const std::string& scope) = 0;
};

// ---- Broker memory services ----

class MemoryServices {
 public:
  virtual ~MemoryServices() = default;
  // The dispatcher of the memory operations (under the server mutex):
  // memoryOperation (security/broker/memory_ops.h).
  virtual Reply Memory(Server& s, const Wire& request);
  // Receive consent and sharing settings (under the server mutex):
  // MemoryAccess (security/broker/memory_access.h).
  virtual Reply MemoryAccess(Server& s, const Wire& request);
  // The memory runtime passthrough (takes the server mutex for its checks
  // only): memoryRuntimeRequest (security/broker/memory_runtime_request.h).
  virtual MemoryRuntimeStatus RuntimeRequest(Server& s, const Wire& request);
};

// ---- Semantic memory ----

// The encoder configuration (LocalEmbeddingProcess), the encoder
// (LocalEmbeddingEncoder) and the warm encoder session held by the server
// (LocalEmbeddingSession) are semantic memory's own types.

// The semantic maintenance worker as the server's Close and its foreground
// operations see it.
class SemanticMaintenance {
 public:
  virtual ~SemanticMaintenance() = default;
  // Stops the worker.
  virtual void cancel() = 0;
  // Cancels the step in flight, if any.
  virtual void cancelActive() = 0;
  // A foreground operation started: interrupt a running step and report the
  // phase "paused" (called under the server mutex).
  virtual void pause(const std::string& op) = 0;
  // Blocks until the worker has ended.
  virtual void wait() = 0;
  // A memory run began lending the warm session: an encoder failure no
  // longer holds steps back (called under the server mutex).
  virtual void clearRetry() {}
  // The wall clock of the worker's quiet window: foreground operations
  // stamp their start and end with it.
  virtual std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now(); }
};

// A loaded semantic profile with its per-call encoder.
struct SemanticInstallation {
  bool keepWarm = false;
  std::string modelHash;
  std::shared_ptr<const LocalEmbeddingProcess> process;
  std::shared_ptr<LocalEmbeddingEncoder> encoder;
};

class SemanticServices {
 public:
  virtual ~SemanticServices() = default;
  // The stub has no profile: "semantic_installation_unavailable".
  virtual SemanticInstallation loadSemanticMemoryInstallation(Server& s, const std::string& network);
  virtual void VerifyLocalEmbeddingRuntime(const std::shared_ptr<const LocalEmbeddingProcess>& process);
  virtual std::shared_ptr<LocalEmbeddingSession> OpenLocalEmbeddingSession(
      const std::shared_ptr<const LocalEmbeddingProcess>& process);
  // Gives the store its semantic configuration, once ("semantic_setup_denied"
  // for a closed store, a second call, a model that is not a hash or no
  // encoder).
  virtual void SetLocalSemanticRecall(MemoryStore& store, const std::string& model,
                                      std::shared_ptr<LocalEmbeddingEncoder> encoder);
  // A memory operation wrote to a network's log (under the server mutex):
  // "memory.apply" that added an event, "memory.append" that moved this
  // device's head. The stub keeps no maintenance state and does nothing.
  virtual void memoryWriteOccurredLocked(Server& s, const std::string& network, const std::string& op);
  // "memory.index.status" (under the server mutex): the stub has no index,
  // "embedding_index_unavailable".
  virtual Reply memoryIndexStatus(Server& s, const Wire& request);
  // Starts the maintenance worker: "embedding_maintenance_setup" when the
  // server is closed, a worker runs or the interval is below 1 ns; then the
  // profile load's refusal.
  virtual void startSemanticMaintenance(Server& s, const std::string& network, std::chrono::nanoseconds interval);

  // The offline setup modes of the node program; no service is contacted.
  // Installs a semantic profile from an absolute, canonical private file;
  // an empty expected hash means a first installation. The stub has no
  // semantic memory: "semantic_installation_unavailable".
  virtual void installSemanticMemoryProfile(const std::string& dir, const std::string& profile,
                                            const std::string& expected);
  // The guarded replacement: the expected hash of the current sealed profile
  // must be 64 lowercase hex digits ("semantic_upgrade_expected"), then as
  // installSemanticMemoryProfile.
  virtual void UpgradeSemanticMemoryProfile(const std::string& dir, const std::string& profile,
                                            const std::string& expected);
  // Sets up the first owner's encrypted memory of a network. The stub has no
  // memory setup: "fresh_memory_setup_unavailable".
  virtual void InitializeFreshInstallationMemory(const std::string& dir, const std::string& network);
};

// ---- Broker task services ----


// One task runtime handle; the server's Close closes each once.
class TaskRuntimeService {
 public:
  virtual ~TaskRuntimeService() = default;
  virtual void Close() = 0;
};

struct ProviderInstallation {
  std::shared_ptr<TaskTextProvider> provider;
  TaskResourceSource resources;  // empty when the installation has no probe
};

// What the app memory service gives the task runtime for one network, per
// task: the connector to the runtime peers and the resource exchange. The
// runtime status, the session and the connector are the task runtime's own
// records (security/task/runtime_types.h).
struct TaskTransportLink {
  std::shared_ptr<RuntimeConnector> connector;
  ResourceExchange exchange;
};
// Called per task by the task services; refuses "task_transport_unavailable"
// while no run of the network is current.
using TaskTransport = std::function<TaskTransportLink(const std::string& network)>;

// The task runtime installation's two functions, installed in the server
// once (security/broker/task_installation.h): the factory that turns a
// stored runtime bootstrap into a running task runtime, and the builder that
// prepares and stores a task's bootstrap (called with no broker lock held).
struct RuntimeBootstrap;
using RuntimeBootstrapFactory = std::function<std::shared_ptr<TaskRuntimeService>(const RuntimeBootstrap& bootstrap)>;
using TaskRuntimeDraftBuilder = std::function<void(const CallContext& ctx, const std::string& network,
                                                   const std::string& conversation, const std::string& task)>;

// The arguments of the task text engine of a provider network.
struct TaskEngineSetup {
  std::string dir;
  std::string_view journalKey;
  std::string_view deviceKey;
  PolicySource source;
  Clock clock;
  std::map<std::string, Handler> handlers;
  // Held by the engine: a new configuration of the network closes the
  // cached store, which stays valid for its holders.
  std::shared_ptr<MemoryStore> memory;
  ProviderInstallation installation;
};

class TaskServices {
 public:
  virtual ~TaskServices() = default;
  // "memory.task.resolve" (outside the server mutex): writes exactly one
  // reply line to the connection itself. The stub answers "broker_closed"
  // on a closed server, else "task_runtime_not_configured".
  virtual void serveTaskResolveSnapshot(Server& s, Connection& conn, const Wire& request);
  // The stub has no provider installation: "provider_installation_unavailable".
  virtual ProviderInstallation loadTaskProviderInstallation(Server& s, const std::string& network);
  // The stub has no readiness source: "resource_readiness_unavailable".
  virtual std::unique_ptr<Engine> NewResourceTaskTextEngine(TaskEngineSetup setup);
  // Chat and task runtime operations. Each stub refuses "broker_closed" on
  // a closed server and otherwise "task_runtime_not_configured".
  virtual Reply submitChat(Server& s, const Wire& request);
  virtual void PrepareTaskRuntime(Server& s, const Wire& request);
  virtual Reply chatState(Server& s, const Wire& request);
  virtual Reply stopChat(Server& s, const Wire& request);
  virtual Reply admitNativeTask(Server& s, const Wire& request);
  virtual TaskRuntimeStatus taskRuntimeRequest(Server& s, const Wire& request);
  // Installs the task runtime of a network with its transport (under the
  // server mutex): "task_installation_setup_denied" when the server is
  // closed, the transport is missing or a runtime is already installed; the
  // stub has no task installation record: "task_installation_unavailable".
  virtual void InstallTaskRuntime(Server& s, const std::string& network, TaskTransport transport);
};

// ---- Wake and power network ----

class WakeServices {
 public:
  virtual ~WakeServices() = default;
  // The wake and AMT operations (under the server mutex): the profiles of
  // this device, offers and routes (security/broker/wake_ops.h).
  virtual Reply WakeAMT(Server& s, const Wire& request);
  // "wake.reserve" and the signal of "wake.signal" and "wake.amt.signal",
  // given the state read by WakeAMT (security/broker/wake_signal.h).
  virtual Reply ReserveWake(Server& s, const Wire& request);
  virtual Reply SignalWake(Server& s, wakeAMTState& state, const Wire& request);
  // Sends a profile's Wake-on-LAN packet or AMT power-on within `ctx`;
  // throws on failure. Tests replace it to count sends.
  virtual void SendWake(const wakeAMTProfile& profile, const CallContext& ctx);
  // The power membership and power identities
  // (security/broker/power_membership.h).
  virtual std::string PowerPeer(Server& s, const std::string& network, const std::string& peer);
  virtual std::string PowerIdentity(Server& s, const std::string& network, const std::string& peer);
  virtual DesktopIntent OpenPower(Server& s, const Wire& request);
  virtual Signed PreparePower(Server& s, const DesktopIntent& intent);
  virtual Reply PowerMembership(Server& s, const std::string& network);
  // Accepts a power membership packet (absent when not given).
  virtual void AcceptPowerMembers(Server& s, const std::string& network, const std::optional<Signed>& packet);
  virtual void EnableNetworkPower(Server& s, const std::string& network, const std::string& value);
};

// ---- Device network: pairing, joining, peer keys, account owner, desktop ----

// The device network as the socket sees it: the inviter's half of pairing
// (security/broker/invite.h), the joiner's half (join.h), peer keys
// (peer_public.h), the account owner binding (account_owner.h), desktop
// intents and resource results (desktop.h). Each method delegates to those
// files; tests derive from the class to replace one.
class PeerServices {
 public:
  virtual ~PeerServices() = default;
  // Issues and stores an invitation; the pairing link is `pairLink` of it.
  virtual Invitation Invite(Server& s, const std::string& network);
  virtual std::string pairLink(const Invitation& invitation);
  virtual PairPacket Enroll(Server& s, const PairPacket& packet);
  virtual void RevokePeer(Server& s, const std::string& network, const std::string& peer);
  virtual std::string PeerPublic(Server& s, const std::string& network, const std::string& peer);
  // The resource result's peer is proven through PeerPublic (or, for power
  // results, the wake service's PowerPeer).
  virtual Signed PrepareDesktop(Server& s, const DesktopIntent& intent);
  // Opens a signed desktop intent under the sender's key.
  virtual DesktopIntent OpenDesktop(const Signed& signedIntent, const std::string& key);
  virtual Signed signResourceResult(Server& s, const Map<json::Value>& result, bool powerOnly);
  virtual Reply Join(Server& s, const Wire& request);
  virtual Reply accountOwner(Server& s, const Wire& request);
};

// ---- Device vault, session proofs and dispatch owner queries ----

// The base implementation is the device vault of the private directory and
// the proof signers (security/broker/vault.h, security/session_proof.h) and
// the dispatch owner queries (security/broker/owner_queries.h).
class DeviceServices {
 public:
  virtual ~DeviceServices() = default;
  // A vault entry, or nothing when the key has none.
  virtual std::optional<std::string> ReadState(Server& s, const std::string& key);
  virtual void WriteState(Server& s, const std::string& key, const std::string& value);
  virtual Signed RememberedProof(Server& s, const RememberedContext& context);
  // Signs a session context for the pinned audience with the device key.
  virtual Signed SignSession(const SessionContext& context, const LocalPolicy& policy, const std::string& audience,
                             const Signer& signer, int64_t now);
  // Answers one owner query of a running durable dispatch (under the server
  // and engine mutexes); a refusal is the reply {"allowed": false, "code"}.
  virtual Reply dispatchOwnerRead(Server& s, const Wire& query, const Intent& intent);
};

// The services a server calls; each defaults to its stub.
struct Services {
  std::shared_ptr<MemoryServices> memory = std::make_shared<MemoryServices>();
  std::shared_ptr<SemanticServices> semantic = std::make_shared<SemanticServices>();
  std::shared_ptr<TaskServices> task = std::make_shared<TaskServices>();
  std::shared_ptr<WakeServices> wake = std::make_shared<WakeServices>();
  std::shared_ptr<PeerServices> peer = std::make_shared<PeerServices>();
  std::shared_ptr<DeviceServices> device = std::make_shared<DeviceServices>();
};

}  // namespace security
