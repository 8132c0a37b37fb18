// pellor --json: powers one machine on through Intel AMT for one request.
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <iostream>

#include "security/cmd/pellor/pellor.h"

int main(int argc, char** argv) {
  namespace pellor = security::cmd::pellor;
  if (!pellor::UsageOK(argc, argv)) return pellor::kExitUsage;
  // A caller that closed standard output must give a failed write, not a
  // signal that ends the program.
  std::signal(SIGPIPE, SIG_IGN);
  int64_t now = int64_t(std::time(nullptr));
  return pellor::execute(
      STDIN_FILENO, std::cout, now,
      [](const security::wake::AMTConfig& amt, const security::wake::Context& ctx) { amt.PowerOn(ctx); });
}
