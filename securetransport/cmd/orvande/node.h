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
#include "security/cmd/startup/startup.h"

namespace security::node {

// Runs the program on its arguments (the program name first) and returns
// the exit status. Serving returns only once it has shut down and no
// connection uses the server any more. The standalone broker's start-up is
// StandaloneMain of startup.h.
int Main(const std::vector<std::string>& args, Services services = {});

}  // namespace security::node
