// The broker socket against raw baselines measured in the same run:
// - a "status" round trip on a fresh Unix-socket connection next to a bare
//   echo of a line of the same size over the same kind of socket;
// - prepare + dispatch + finish through the socket next to the engine's
//   Execute alone with a trivial handler, both journaling on the same disk.
// Run with ORV_BENCH_DIR on a real disk (not tmpfs).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "bench/bench_dir.h"
#include "bench/served_socket.h"
#include "security/broker/private_file.h"
#include "security/broker/socket_fixture.h"

namespace security {
namespace {

using testing::askOnce;
using testing::LineClient;
using bench::EchoServer;
using bench::ServedNode;

const std::string kStatus = R"({"op":"status"})";

// state.range(0): 1 for the standalone broker, 0 for the node.
void BM_StatusRoundTrip(benchmark::State& state) {
  ServedNode node(state.range(0) == 1);
  std::string sock = node.socket();
  for (auto _ : state) benchmark::DoNotOptimize(askOnce(sock, kStatus));
}
BENCHMARK(BM_StatusRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void BM_EchoRoundTrip(benchmark::State& state) {
  // The reply is as long as a status reply of the node or the standalone
  // broker.
  std::string statusReply;
  {
    ServedNode node(state.range(0) == 1);
    statusReply = askOnce(node.socket(), kStatus);
  }
  EchoServer echo(std::string(statusReply.size(), 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(askOnce(echo.path, kStatus));
}
BENCHMARK(BM_EchoRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

Intent benchIntent(int64_t n) { return testing::runIntent("bench-" + std::to_string(n)); }

void BM_PrepareDispatchFinish(benchmark::State& state) {
  ServedNode node;
  std::string sock = node.socket();
  int64_t n = 0;
  for (auto _ : state) {
    Intent intent = benchIntent(n++);
    Envelope env = testing::preparedOn(sock, intent);
    LineClient c(sock);
    c.write(testing::dispatchRequest("dispatch", intent, env) + "\n");
    if (c.line() != testing::kAdmittedLine) throw std::runtime_error("not admitted");
    c.write("{\"op\":\"finish\",\"state\":\"dispatched\"}\n");
    std::string receipt = c.line();
    if (receipt.find("dispatch_receipt") == std::string::npos) throw std::runtime_error("no receipt");
  }
}
BENCHMARK(BM_PrepareDispatchFinish)->UseRealTime();

void BM_ExecuteAlone(benchmark::State& state) {
  // The served node's server prepares the requests; a second engine with a
  // trivial handler journals in its own ledger beside the node's, on the
  // same disk.
  ServedNode node;
  Credentials creds;
  readPrivate(node.dir + "/" + kCredentialsFile, creds);
  const std::string policyPath = node.dir + "/" + kPolicyFile;
  std::map<std::string, Handler> handlers;
  for (const std::string& action : PermissionActions()) {
    handlers[action] = [](const Command&, std::string_view) { return Outcome{"completed", "done", {}}; };
  }
  auto engine = Engine::NewEngine(
      node.dir + "/bench-ledger", Decode(creds.journal, 32), Decode(creds.device, 64),
      [policyPath] { return Strict<LocalPolicy>(readWholeFile(policyPath)); },
      [] {
        return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
      },
      handlers);
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Envelope env = node.server->Prepare(benchIntent(n++));
    std::string payload = Decode(env.payload, -1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->Execute(env.request, payload));
  }
  engine->Close();
}
BENCHMARK(BM_ExecuteAlone)->UseRealTime();

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
