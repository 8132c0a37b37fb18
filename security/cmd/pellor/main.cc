// pellor --json: powers one machine on through Intel AMT for one request.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "security/cmd/pellor/pellor.h"

int main(int argc, char** argv) {
  namespace pellor = security::cmd::pellor;
  if (!pellor::UsageOK(argc, argv)) return pellor::kExitUsage;
  // A caller that closed standard output must give a failed write, not a
  // signal that ends the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Unbuffered, so the request (and its password) is read straight into the
  // buffer that is wiped after decoding rather than also into stdio's own.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  int64_t now = int64_t(std::time(nullptr));
  return pellor::execute(
      std::cin, std::cout, now,
      [](const security::wake::AMTConfig& amt, const security::wake::Context& ctx) { amt.PowerOn(ctx); });
}
