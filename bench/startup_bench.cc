// Start-up of the built node program against a ledger of 100,000 records
// (the cap): each iteration starts `orvande -directory D`, connects to its
// socket as soon as it exists, asks for "status" and times the start to the
// first status line; then, in the same run, the replay of the same ledger
// alone (opening the journal in this process). Beside the wall times, the
// node's whole CPU time (start to exit) against the replay's thread CPU time. The node is provisioned by the
// program itself; the ledger is then filled with attempt and terminal
// records of signed receipts written without a flush per line. Files go
// under $ORV_BENCH_DIR (see bench_dir.h).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dir.h"
#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/journal.h"
#include "security/policy.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a program to its end; its exit status, or -1.
int run(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A provisioned node whose ledger holds kMaxJournalRecords records.
struct Node {
  bench::BenchDir base;
  std::string dir = base.path() + "/node";
  std::string journalKey;

  Node() {
    if (run({ORVANDE_PATH, "-provision", "-directory", dir, "-device", "bench-device", "-network", "bench-net"}) !=
        0) {
      throw std::runtime_error("provisioning failed");
    }
    Credentials credentials;
    readPrivate(dir + "/" + kCredentialsFile, credentials);
    LocalPolicy policy;
    readPrivate(dir + "/" + kPolicyFile, policy);
    journalKey = Decode(credentials.journal, 32);
    SecretBytes deviceKey = credentials.deviceKey();

    bench::UnsyncedOps unsynced;
    JournalOptions options;
    options.files = &unsynced;
    auto journal = openJournal(dir + "/" + kLedgerDir, journalKey, options);
    // The hash the engine gives the policy: that of its strict copy.
    journal->policy(policy, Hash(Canonical(Strict<LocalPolicy>(Canonical(policy)))));
    Ed25519Signer signer(deviceKey.view());
    for (uint64_t i = 0; journal->sequence() + 2 <= kMaxJournalRecords; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "c%llu", static_cast<unsigned long long>(i));
      std::string digest = Hash(id);
      Receipt receipt{1, "receipt", "bench-net", policy.device, "bench-subject", id, digest, policy.revision,
                      Outcome{"completed", "ok", Bytes("done")}};
      record attempt;
      attempt.kind = "attempt";
      attempt.id = std::string("bench-net:bench-subject:") + id;
      attempt.digest = digest;
      journal->append(attempt);
      record terminal = attempt;
      terminal.kind = "terminal";
      terminal.receipt = SignWith(receipt, &signer);
      journal->append(terminal);
    }
    journal->Close();
  }
};

// Starts the node, waits for its first status line, stops it; the time from
// the start to the line. `cpu` gets the node's whole CPU time (all its
// threads, from its start to its exit after the stop signal).
Clock::duration startToStatus(const std::string& dir, std::chrono::microseconds* cpu = nullptr) {
  std::string socketPath = dir + "/broker.sock";
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(ORVANDE_PATH, ORVANDE_PATH, "-directory", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  std::string line;
  for (auto deadline = t0 + std::chrono::seconds(120); Clock::now() < deadline;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const char request[] = "{\"op\":\"status\"}\n";
      if (::write(fd, request, sizeof request - 1) == ssize_t(sizeof request - 1)) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
      }
      ::close(fd);
      break;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto t1 = Clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (cpu) {
    *cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  if (line.empty() || line.find("error") != std::string::npos) {
    throw std::runtime_error("no status line: " + line);
  }
  return t1 - t0;
}

void NodeStartVersusLedgerReplay(benchmark::State& state) {
  Node node;
  const std::string ledger = node.dir + "/" + kLedgerDir;
  // Once each, so both read the files from the page cache.
  startToStatus(node.dir);
  openJournal(ledger, node.journalKey)->Close();
  Clock::duration startTime{}, replayTime{};
  std::chrono::microseconds nodeCpu{}, replayCpu{};
  for (auto _ : state) {
    std::chrono::microseconds cpu{};
    startTime += startToStatus(node.dir, &cpu);
    nodeCpu += cpu;
    auto c0 = bench::ThreadCpuClock::now();
    auto t0 = Clock::now();
    auto journal = openJournal(ledger, node.journalKey);
    auto t1 = Clock::now();
    auto c1 = bench::ThreadCpuClock::now();
    if (journal->sequence() != kMaxJournalRecords) state.SkipWithError("the ledger lost records");
    journal->Close();
    replayTime += t1 - t0;
    replayCpu += std::chrono::duration_cast<std::chrono::microseconds>(c1 - c0);
  }
  bench::reportSideBySide(state, "start_to_status_ms", startTime / 1000, "replay_ms", replayTime / 1000);
  // The CPU alone, which a loaded machine disturbs less: the node's whole
  // run (start, status, stop) against the replay's.
  double n = double(state.iterations());
  state.counters["node_cpu_ms"] = double(nodeCpu.count()) / 1000 / n;
  state.counters["replay_cpu_ms"] = double(replayCpu.count()) / 1000 / n;
  state.counters["cpu_ratio"] = double(nodeCpu.count()) / double(replayCpu.count());
}
BENCHMARK(NodeStartVersusLedgerReplay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
