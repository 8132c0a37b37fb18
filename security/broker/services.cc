/*
 * Gives the broker's service interfaces their default behaviour. Some methods forward to free
 * functions that do the work; others belong to subsystems that are not installed and refuse by
 * throwing Rejected with a code. The services hold no state here and work on the Server passed in.
 * Locking differs by method: some take the server's mutex themselves, so they must not be called
 * with it held, while others leave it to the caller.
 */
#include "security/broker/services.h"

#include <stdexcept>

#include "security/broker/account_owner.h"
#include "security/broker/connection.h"
#include "security/broker/invite.h"
#include "security/broker/join.h"
#include "security/broker/memory_access.h"
#include "security/broker/memory_ops.h"
#include "security/broker/memory_runtime_request.h"
#include "security/broker/owner_queries.h"
#include "security/broker/peer_public.h"
#include "security/broker/power_membership.h"
#include "security/broker/server.h"
#include "security/broker/vault.h"
#include "security/broker/wake_ops.h"
#include "security/broker/wake_signal.h"
#include "security/encoding.h"
#include "security/broker/wire.h"
#include "security/memory/store.h"

namespace security {
namespace {

// Whether the server is closed, read under its mutex.
bool isClosed(Server& s) {
  // s.mu is a plain std::mutex, so a thread that already holds it must not come here. The lock
  // ends with the return, so the answer is only a snapshot.
  std::lock_guard<std::mutex> lock(s.mu);
  return s.closed;
}

}  // namespace

Reply MemoryServices::Memory(Server& s, const Wire& request) { return memoryOperation(s, request); }

// The security:: prefix is needed wherever a method and its free function share a name. Without it
// the name finds the member first, and the method would call itself without end.
Reply MemoryServices::MemoryAccess(Server& s, const Wire& request) { return security::MemoryAccess(s, request); }

MemoryRuntimeStatus MemoryServices::RuntimeRequest(Server& s, const Wire& request) {
  return memoryRuntimeRequest(s, request);
}

SemanticInstallation SemanticServices::loadSemanticMemoryInstallation(Server&, const std::string&) {
  throw Rejected("semantic_installation_unavailable");
}

// Refuses whatever process it is given, with the same code as the profile load.
void SemanticServices::VerifyLocalEmbeddingRuntime(const std::shared_ptr<const LocalEmbeddingProcess>&) {
  throw Rejected("semantic_installation_unavailable");
}

std::shared_ptr<LocalEmbeddingSession> SemanticServices::OpenLocalEmbeddingSession(
    const std::shared_ptr<const LocalEmbeddingProcess>&) {
  throw Rejected("semantic_installation_unavailable");
}

void SemanticServices::SetLocalSemanticRecall(MemoryStore& store, const std::string& model,
                                              std::shared_ptr<LocalEmbeddingEncoder> encoder) {
  // The encoder arrives by value and is moved on, so this call keeps no share of it.
  store.SetLocalSemanticRecall(model, std::move(encoder));
}

// Does nothing instead of refusing, because the write has already happened: a throw here would
// make a completed write look failed.
void SemanticServices::memoryWriteOccurredLocked(Server&, const std::string&, const std::string&) {}

Reply SemanticServices::memoryIndexStatus(Server&, const Wire&) { throw Rejected("embedding_index_unavailable"); }

// Checks first, then loads the profile. An interval of 0 or below gives
// "embedding_maintenance_setup"; 5 seconds on an open server without a worker goes on to the load
// and its refusal.
void SemanticServices::startSemanticMaintenance(Server& s, const std::string& network,
                                                std::chrono::nanoseconds interval) {
  {
    // The lock covers the check only. The load is virtual and runs after the block, so an override
    // may take s.mu itself.
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed || s.semanticMaintenance || interval < std::chrono::nanoseconds(1)) {
      throw Rejected("embedding_maintenance_setup");
    }
  }
  // The result is dropped, and the base load throws here. A subclass that overrides only the load
  // gets the checks but no worker, so it must override this method too.
  loadSemanticMemoryInstallation(s, network);
}

ProviderInstallation TaskServices::loadTaskProviderInstallation(Server&, const std::string&) {
  throw Rejected("provider_installation_unavailable");
}

std::unique_ptr<Engine> TaskServices::NewResourceTaskTextEngine(TaskEngineSetup) {
  throw Rejected("resource_readiness_unavailable");
}

// The chat and task runtime operations: nothing is configured.
static void taskUnconfigured(Server& s) {
  // Reads the flag without locking, unlike isClosed, so it can be used by a caller that already
  // holds s.mu. It always throws; the empty returns after its calls only satisfy the return types.
  if (s.closed) throw Rejected("broker_closed");
  throw Rejected("task_runtime_not_configured");
}

void TaskServices::serveTaskResolveSnapshot(Server& s, Connection& conn, const Wire&) {
  // The refusal is written to the connection instead of thrown, since this operation sends its own
  // reply.
  try {
    send(conn, refusal(isClosed(s) ? "broker_closed" : "task_runtime_not_configured"));
  } catch (...) {
    // A failed reply write ends the operation like any other.
  }
}

Reply TaskServices::submitChat(Server& s, const Wire&) {
  // The closed check comes first, so a closed server reports that and not the missing
  // configuration.
  if (isClosed(s)) throw Rejected("broker_closed");
  throw Rejected("task_runtime_not_configured");
}

void TaskServices::PrepareTaskRuntime(Server& s, const Wire&) {
  if (isClosed(s)) throw Rejected("broker_closed");
  throw Rejected("task_runtime_not_configured");
}

Reply TaskServices::chatState(Server& s, const Wire&) {
  taskUnconfigured(s);
  return {};
}

Reply TaskServices::stopChat(Server& s, const Wire&) {
  taskUnconfigured(s);
  return {};
}

Reply TaskServices::admitNativeTask(Server& s, const Wire&) {
  taskUnconfigured(s);
  return {};
}

TaskRuntimeStatus TaskServices::taskRuntimeRequest(Server& s, const Wire&) {
  taskUnconfigured(s);
  return {};
}

void SemanticServices::installSemanticMemoryProfile(const std::string&, const std::string&, const std::string&) {
  throw Rejected("semantic_installation_unavailable");
}

void SemanticServices::UpgradeSemanticMemoryProfile(const std::string& dir, const std::string& profile,
                                                    const std::string& expected) {
  // Also refuses an empty hash, which installSemanticMemoryProfile takes to mean a first
  // installation. An upgrade can therefore not turn into one.
  if (!isLowerHex(expected, 64)) throw Rejected("semantic_upgrade_expected");
  // A virtual call: a subclass that overrides the installation gets the guarded upgrade with it.
  installSemanticMemoryProfile(dir, profile, expected);
}

void SemanticServices::InitializeFreshInstallationMemory(const std::string&, const std::string&) {
  throw Rejected("fresh_memory_setup_unavailable");
}

void TaskServices::InstallTaskRuntime(Server& s, const std::string&, TaskTransport transport) {
  std::lock_guard<std::mutex> lock(s.mu);
  // An empty std::function tests as false, which is how a missing transport is caught. The mutex
  // is held across both throws and released as the exception leaves.
  if (s.closed || !transport || !s.taskControllers.empty()) throw Rejected("task_installation_setup_denied");
  throw Rejected("task_installation_unavailable");
}

Reply WakeServices::WakeAMT(Server& s, const Wire& request) { return security::WakeAMT(s, request); }

Reply WakeServices::ReserveWake(Server& s, const Wire& request) { return security::ReserveWake(s, request); }

// The state is passed on by non-const reference, so changes made while signalling are visible to
// the caller.
Reply WakeServices::SignalWake(Server& s, wakeAMTState& state, const Wire& request) {
  return security::SignalWake(s, state, request);
}

// Takes no Server, so the profile and the call context must carry what the send needs.
void WakeServices::SendWake(const wakeAMTProfile& profile, const CallContext& ctx) { sendWakeSignal(profile, ctx); }

std::string WakeServices::PowerPeer(Server& s, const std::string& network, const std::string& peer) {
  return security::PowerPeer(s, network, peer);
}

std::string WakeServices::PowerIdentity(Server& s, const std::string& network, const std::string& peer) {
  return security::PowerIdentity(s, network, peer);
}

DesktopIntent WakeServices::OpenPower(Server& s, const Wire& request) { return security::OpenPower(s, request); }

Signed WakeServices::PreparePower(Server& s, const DesktopIntent& intent) {
  return security::PreparePower(s, intent);
}

Reply WakeServices::PowerMembership(Server& s, const std::string& network) {
  return security::PowerMembership(s, network);
}

// An absent packet is handed on as it is; the called function decides what that means.
void WakeServices::AcceptPowerMembers(Server& s, const std::string& network, const std::optional<Signed>& packet) {
  security::AcceptPowerMembers(s, network, packet);
}

void WakeServices::EnableNetworkPower(Server& s, const std::string& network, const std::string& value) {
  security::EnableNetworkPower(s, network, value);
}

Invitation PeerServices::Invite(Server& s, const std::string& network) { return security::Invite(s, network); }

// Needs no Server: the link is made from the invitation alone.
std::string PeerServices::pairLink(const Invitation& invitation) { return security::pairLink(invitation); }

PairPacket PeerServices::Enroll(Server& s, const PairPacket& packet) { return security::Enroll(s, packet); }

void PeerServices::RevokePeer(Server& s, const std::string& network, const std::string& peer) {
  security::RevokePeer(s, network, peer);
}

// Callers should come through the service and not call the free function, or an override such as
// KeyTable in the test support is bypassed.
std::string PeerServices::PeerPublic(Server& s, const std::string& network, const std::string& peer) {
  return security::PeerPublic(s, network, peer);
}

// PrepareDesktop, OpenDesktop and signResourceResult: security/broker/desktop.cc.

Reply PeerServices::Join(Server& s, const Wire& request) { return joinOperation(s, request); }

Reply PeerServices::accountOwner(Server& s, const Wire& request) { return security::accountOwner(s, request); }


// An empty optional means that the key has no entry, which differs from an entry holding an empty
// string.
std::optional<std::string> DeviceServices::ReadState(Server& s, const std::string& key) {
  return security::ReadState(s, key);
}

void DeviceServices::WriteState(Server& s, const std::string& key, const std::string& value) {
  security::WriteState(s, key, value);
}

Signed DeviceServices::RememberedProof(Server& s, const RememberedContext& context) {
  return security::RememberedProof(s, context);
}

Signed DeviceServices::SignSession(const SessionContext& context, const LocalPolicy& policy, const std::string& audience,
                                   const Signer& signer, int64_t now) {
  // Passes the signer's address, so the signer must live until the call returns. The time is a
  // parameter, which lets the caller fix the moment of signing.
  return security::SignSession(context, policy, audience, &signer, now);
}

Reply DeviceServices::dispatchOwnerRead(Server& s, const Wire& query, const Intent& intent) {
  // Runs with the server and engine mutexes already held, so nothing on this path may lock s.mu
  // again.
  return security::dispatchOwnerRead(s, query, intent);
}

}  // namespace security
