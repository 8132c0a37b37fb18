// The memory runtime operations of the socket ("memory.runtime.configure",
// "memory.runtime.status", "memory.runtime.stop"): for a configure the
// broker checks who asks and from which pinned origin under the server
// mutex, then hands the request to the installed app memory service with
// the mutex released, so a configure that waits for an old run to end
// blocks no other operation and the service may call back into the server.
// A status or a stop does not take the server mutex here.
#pragma once

#include <string_view>

#include "security/broker/services.h"

namespace security {

// Whether an app's origin may name a memory runtime: an absolute URL with a
// host, without user information, query or fragment, whose path is not
// empty and ends with "/"; its scheme "https", or "http" to exactly
// 127.0.0.1 (any port) when `loopback` is set.
bool runtimeOriginAllowed(std::string_view origin, bool loopback);

// Checks one memory runtime request and calls the service. Refusals in this
// order: "memory_runtime_unavailable" (closed server, no service); for a
// configure "memory_runtime_config_required", "memory_runtime_identity_
// denied", "memory_network_denied", "session_origin_not_pinned"; for status
// and stop "memory_runtime_scope_required"; "memory_runtime_operation_
// denied" for any other operation. The service's answer and refusals pass
// unchanged.
MemoryRuntimeStatus memoryRuntimeRequest(Server& s, const Wire& request);

}  // namespace security
