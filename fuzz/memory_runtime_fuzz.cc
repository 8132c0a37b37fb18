// Feeds arbitrary bytes to the memory runtime requests and the origin rules.
// The first byte sets the loopback permission (bit 0) and whether the
// pinned origin is the request's own (bit 1); the rest is one request line.
// The checks may refuse only with their own codes; a configuration that
// reaches the service must have passed all of them, and its relay endpoint
// must pass the connector's rules. The rest is also taken as an origin by
// itself: an admitted origin always resolves to an endpoint the connector
// accepts, and what loopback-free admits, loopback admits too.
#include <cctype>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

#include "fuzz/served_node.h"
#include "security/broker/memory_runtime_request.h"
#include "security/broker/private_file.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/encoding.h"
#include "security/relay_url.h"
#include "securetransport/cmd/orvande/app_memory_service.h"

namespace {

void checkOrigin(const std::string& origin, bool loopback) {
  const bool allowed = security::runtimeOriginAllowed(origin, loopback);
  if (security::runtimeOriginAllowed(origin, false) && !security::runtimeOriginAllowed(origin, true)) abort();
  const std::string endpoint = security::appMemoryEndpoint(origin);
  security::RelayURL u;
  if (!endpoint.empty() && !security::ParseRelayURL(endpoint, u)) abort();
  if (!allowed) return;
  if (endpoint.empty()) abort();
  if (security::CheckRelayURL(endpoint, loopback, u) != "") abort();
  // "http" in any case becomes "ws", every other scheme "wss".
  std::string scheme = origin.substr(0, origin.find(':'));
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if ((u.scheme == "ws") != (scheme == "http")) abort();
}

class CheckingRuntime : public security::MemoryRuntimeService {
 public:
  explicit CheckingRuntime(security::Server& s) : s_(s) {}
  security::MemoryRuntimeStatus Configure(const security::MemoryRuntimeConfig& c) override {
    unlocked();
    if (!security::isID(c.scope) || c.device != "dev-1" || c.network != "net-1" || c.token.empty() ||
        c.token.size() > 4096 || !security::runtimeOriginAllowed(c.origin, loopback)) {
      abort();
    }
    checkOrigin(c.origin, loopback);
    std::ostringstream printed;
    printed << c;
    if (printed.str() != "<native-memory-runtime-config>") abort();
    return {c.scope, c.network, "starting", ""};
  }
  security::MemoryRuntimeStatus Status(const std::string& scope) override {
    unlocked();
    if (!security::isID(scope)) abort();
    return {scope, "", "stopped", ""};
  }
  security::MemoryRuntimeStatus Stop(const std::string& scope) override { return Status(scope); }
  bool loopback = false;

 private:
  void unlocked() {
    if (!s_.mu.try_lock()) abort();
    s_.mu.unlock();
  }
  security::Server& s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::ServedNode node("memory-runtime-fuzz");
  static std::shared_ptr<CheckingRuntime> runtime = [] {
    auto r = std::make_shared<CheckingRuntime>(*node.server);
    std::lock_guard lock(node.server->mu);
    node.server->MemoryRuntime = r;
    return r;
  }();
  if (size == 0) return 0;
  const bool loopback = (data[0] & 1) != 0;
  const bool pinOwn = (data[0] & 2) != 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkOrigin(rest, loopback);

  security::Wire w;
  try {
    security::Strict(rest, w);
  } catch (const security::Rejected&) {
    return 0;
  }
  runtime->loopback = loopback;
  {
    std::lock_guard lock(node.server->mu);
    node.server->MemoryRuntimeLoopback = loopback;
  }
  const std::string pinned = pinOwn && w.runtime ? w.runtime->origin : "https://app.example/";
  try {
    security::privateJSON(node.server->path(security::kSessionOriginFile), security::SessionOrigin{pinned});
  } catch (const security::Rejected&) {
    return 0;
  }
  fuzzing::refusedWith({"memory_runtime_config_required", "memory_runtime_identity_denied", "memory_network_denied",
                        "session_origin_not_pinned", "memory_runtime_scope_required",
                        "memory_runtime_operation_denied"},
                       [&] { security::memoryRuntimeRequest(*node.server, w); });
  return 0;
}
