// The tests' stand-in relay as a program, for a trial of memory sharing
// between two installations on one machine:
//
//   test_relay -port P -token T=D [-token T=D ...]
//
// listens on 127.0.0.1:P (0: a port of the system's choice), takes each
// bridge token T as device D's, prints "serving 127.0.0.1:<port>" once it
// listens and serves until SIGINT or SIGTERM. Any path ending in
// "/e2e/bridge" is the relay, so every origin "http://127.0.0.1:<port>/…/"
// reaches it. Exit status 2 for a malformed command line, 1 when the port
// cannot be taken.
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "securetransport/bridge/test_relay.h"

namespace {

int usage() {
  std::cerr << "usage: test_relay -port P -token TOKEN=DEVICE [-token TOKEN=DEVICE ...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = -1;
  std::vector<std::pair<std::string, std::string>> tokens;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
    } else if (flag == "-token") {
      const size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size()) return usage();
      tokens.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || port < 0 || tokens.empty()) return usage();

  // Blocked before the relay starts its threads, so that only sigwait takes
  // the two signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    security::bridge::TestRelay relay(static_cast<uint16_t>(port));
    for (const auto& [token, device] : tokens) relay.setToken(token, device);
    std::cout << "serving 127.0.0.1:" << relay.port() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
