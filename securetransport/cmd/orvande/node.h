// The node program: one invocation does exactly one thing, chosen by its
// flags. It prints protocol or capability information, runs one offline
// setup mode, or serves the broker socket until SIGTERM or SIGINT.
//
// Every offline mode prints one compact JSON object on standard output
// (provisioning prints nothing); every failure prints two codes on standard
// error, the failure's and on a line of its own its cause, and gives exit
// status 1. A misused "update-capabilities" gives 2 with
// no output, a malformed command line 2 after the parser's message and the
// usage.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "security/broker/services.h"
#include "security/cmd/startup/startup.h"
#include "securetransport/cmd/orvande/app_memory_service.h"

namespace security::node {

// What code that runs the node inside another process (two installations
// joined in one benchmark) gives it beside its arguments. The program's own
// main gives none, and nothing on the command line, in a file or from a
// peer reaches them.
struct Hosting {
  // The stream transport of each memory run (AppMemoryService::setTransport)
  // in place of the relay connector of the app's origin.
  AppMemoryService::RunTransport transport;
  // Told the function that ends serving, and later an empty one
  // (ServingRoles::serving).
  std::function<void(std::function<void()> stop)> serving;
};

// The services the node program serves with: the semantic memory services
// and the installed task services with the node's runtime controllers.
Services ProgramServices();

// Runs the program on its arguments (the program name first) and returns
// the exit status. Serving returns only once it has shut down and no
// connection uses the server any more. The standalone broker's start-up is
// StandaloneMain of startup.h.
int Main(const std::vector<std::string>& args, Services services = {}, Hosting hosting = {});

}  // namespace security::node
