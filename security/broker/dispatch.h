// The durable dispatch exchange: the front of "dispatch" and "result"
// (intent and envelope checks, the wait for a command issued a few seconds
// ahead, the engine call with the connection bound to it) and the helpers
// that the dispatch handler uses to converse with the client.
#pragma once

#include <chrono>
#include <functional>

#include "security/broker/connection.h"
#include "security/broker/intent.h"
#include "security/broker/server.h"

namespace security {

struct Wire;

// The most owner queries one dispatch may ask.
inline constexpr int kMaxOwnerQueries = 32;
// How far ahead of the clock a command may be issued and still be waited for.
inline constexpr int64_t kIssuedAhead = 5;

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using Sleep = std::function<void(std::chrono::nanoseconds)>;

// Waits until a command issued at most 5 seconds ahead is due. A command
// already due returns at once (the engine verifies it); one further ahead is
// refused "command_denied"; one in between must verify at its own issue time
// under the policy from `policy` before the wait.
void waitForIssued(const Envelope& env, const PolicySource& policy, const WallClock& now, const Sleep& wait);

// waitForIssued with "policy.json" of the server's directory read and
// decoded on every call, the system clock and a plain sleep.
void waitForCommandTime(const Server& s, const Envelope& env);

// Serves "dispatch" (result false) or "result" (true) on the connection that
// read `request`; called with the server mutex held. Writes the final line.
void serveDispatch(Server& s, Connection& conn, const Wire& request, bool result);

}  // namespace security
