// The broker socket's server side: one strict request line per connection,
// routed by its "op" through the operation table to its handler, answered
// with one reply line (a durable dispatch with several), then closed.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "security/broker/connection.h"
#include "security/broker/server.h"

namespace security {

// Serves one accepted stream connection from start to close and always
// closes it. Every read and write is bounded by one deadline 90 seconds
// after the start. Never throws.
void Serve(Server& s, int fd);

// Serves a connection taken over by the caller, whose first bytes may
// already sit in its buffer; the caller closes it. Never throws.
void serveAccepted(Server& s, Connection& conn);

// Serve with another connection lifetime in place of the 90 seconds (tests
// that let idle clients run out).
void serveWithin(Server& s, int fd, std::chrono::steady_clock::duration lifetime);

// How the operation table treats an operation.
enum class OperationLock {
  none,    // its handler takes the server mutex itself
  server,  // run with the server mutex held; no reply once closed
};

// The names of the operation table with their lock rule: the node's, or
// the standalone broker's.
struct OperationName {
  std::string_view name;
  OperationLock lock;
};
std::vector<OperationName> Operations(bool standalone = false);

}  // namespace security
