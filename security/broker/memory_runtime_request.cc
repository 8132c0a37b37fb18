/*
 * A status or a stop needs only a valid key before it goes to the service, while a configure runs
 * its checks under the server mutex and reaches the service after the unlock. A failed check
 * throws Rejected with its code, so the order of the checks decides which code the caller sees.
 * The origin has to pass runtimeOriginAllowed first and then match the pinned audience.
 */
#include "security/broker/memory_runtime_request.h"

#include <memory>
#include <mutex>

#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/encoding.h"
#include "security/relay_url.h"
#include "security/session_proof.h"

namespace security {
namespace {

constexpr size_t kMaxRuntimeToken = 4096;

}  // namespace

bool runtimeOriginAllowed(std::string_view origin, bool loopback) {
  RelayURL u;
  if (!ParseRelayURL(origin, u) || u.host.empty() || u.userInfo || u.hasQuery ||
      origin.find('#') != std::string_view::npos) {
    return false;
  }
  if (u.rawPath.empty() || u.rawPath.back() != '/') return false;
  if (u.scheme == "https") return true;
  return u.scheme == "http" && loopback && u.host == "127.0.0.1" && u.hostPort.front() != '[';
}

MemoryRuntimeStatus memoryRuntimeRequest(Server& s, const Wire& w) {
  auto runtime = [&s] {
    // The caller gets its own shared_ptr, so the service lives through the call even if the server
    // drops its reference meanwhile.
    std::shared_ptr<MemoryRuntimeService> service = s.MemoryRuntime.load();
    if (s.closed || !service) throw Rejected("memory_runtime_unavailable");
    return service;
  };
  // A status or a stop needs nothing of the server but its runtime, so it
  // does not wait here for the mutex, which a wake signal or a durable
  // dispatch may hold for many seconds.
  if (w.op != "memory.runtime.configure") {
    std::shared_ptr<MemoryRuntimeService> service = runtime();
    if (!isID(w.key)) throw Rejected("memory_runtime_scope_required");
    if (w.op == "memory.runtime.stop") return service->Stop(w.key);
    if (w.op == "memory.runtime.status") return service->Status(w.key);
    throw Rejected("memory_runtime_operation_denied");
  }

  std::unique_lock lock(s.mu);
  std::shared_ptr<MemoryRuntimeService> service = runtime();
  if (!w.runtime) throw Rejected("memory_runtime_config_required");
  const MemoryRuntimeConfig& c = *w.runtime;
  LocalPolicy policy;
  try {
    policy = s.livePolicy();
  } catch (...) {
    throw Rejected("memory_runtime_identity_denied");
  }
  if (!isID(c.scope) || c.device != policy.device || c.token.empty() || c.token.size() > kMaxRuntimeToken) {
    throw Rejected("memory_runtime_identity_denied");
  }
  if (policy.networks.count(c.network) == 0) throw Rejected("memory_network_denied");
  if (!runtimeOriginAllowed(c.origin, s.MemoryRuntimeLoopback)) throw Rejected("session_origin_not_pinned");
  SessionOrigin pinned;
  try {
    readPrivate(s.path(kSessionOriginFile), pinned);
  } catch (...) {
    throw Rejected("session_origin_not_pinned");
  }
  // The match is exact, so another port or path is refused.
  if (pinned.audience != c.origin) throw Rejected("session_origin_not_pinned");
  // c refers into the request, not to server state, so it can still be read after the unlock.
  lock.unlock();
  return service->Configure(c);
}

}  // namespace security
