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

struct Wire;

// Serves one accepted stream connection from start to close and always
// closes it. Every read and write is bounded by one deadline 90 seconds
// after the start. Never throws.
void Serve(Server& s, int fd);

// Serving in two steps, for a caller that schedules the second one. Reads
// and decodes the request line of a connection taken over by the caller
// (its first bytes may already sit in its buffer) into `w`; a line that
// cannot be read or decoded is answered here and false is returned. Never
// throws.
bool readRequest(Server& s, Connection& conn, Wire& w);
// Serves the request that readRequest read, on the same connection, to the
// end; the caller closes the connection. Never throws.
void serveRequest(Server& s, Connection& conn, const Wire& w);
// Whether serving an operation waits for the server mutex and holds it for
// the whole run: every operation but those taking it only for short
// sections, an unknown one included (it is refused under the mutex).
bool holdsServerMutex(const Server& s, std::string_view op);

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
