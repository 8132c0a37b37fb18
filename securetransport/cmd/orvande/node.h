// The node program: one invocation does exactly one thing, chosen by its
// flags. It prints protocol or capability information, runs one offline
// setup mode, or serves the broker socket until SIGTERM or SIGINT.
//
// Every offline mode prints one compact JSON object on standard output
// (provisioning prints nothing); every failure prints one code on standard
// error and gives exit status 1. A misused "update-capabilities" gives 2 with
// no output, a malformed command line 2 after the parser's message and the
// usage.
#pragma once

#include <string>
#include <vector>

#include "security/broker/services.h"
#include "securetransport/cmd/orvande/flags.h"

namespace security::node {

// Runs the program on its arguments (the program name first) and returns
// the exit status. Serving returns only once it has shut down and no
// connection uses the server any more.
// With Program::standalone it runs the standalone broker instead: its
// eight flags, its audit, joining and provisioning modes, and serving with
// the server's standalone mode.
int Main(const std::vector<std::string>& args, Services services = {}, Program which = Program::node);

// Highest owner uid of protected system mode: the largest 32-bit uid that is
// not the "no user" value.
inline constexpr int64_t kMaxOwnerUID = 4294967294;

// Whether a "protected-owner-uid" value names a uid protected system mode can
// serve: 1 to kMaxOwnerUID. The flag is a 64-bit integer; anything outside
// that range would otherwise wrap to another user's 32-bit uid.
inline bool protectedOwnerInRange(int64_t uid) { return uid >= 1 && uid <= kMaxOwnerUID; }

}  // namespace security::node
