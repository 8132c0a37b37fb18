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
#include "security/broker/listen.h"
#include "security/broker/private_file.h"
#include "security/broker/serve.h"
#include "security/broker/wire.h"

namespace security {
namespace {

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  return fd;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("write");
    done += size_t(n);
  }
}

// Reads one line (the reply) from fd.
std::string readLine(int fd, std::string& buffer) {
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("read");
    buffer.append(buf, size_t(n));
  }
}

std::string ask(const std::string& sock, const std::string& line) {
  int fd = dial(sock);
  writeAll(fd, line + "\n");
  std::string buffer;
  std::string reply = readLine(fd, buffer);
  ::close(fd);
  return reply;
}

// A node served on its socket by an accept loop that serves each connection
// in turn (the benchmark's client is sequential).
struct ServedNode {
  bench::BenchDir base;
  std::string dir = base.path() + "/node";
  std::unique_ptr<Server> server;
  Listener listener;
  std::thread acceptor;
  ServedNode() {
    Provision(dir, "dev-1", "net-1");
    server = Server::OpenWithLocalRoles(dir, "", "");
    listener = Listen(dir);
    acceptor = std::thread([this] {
      for (int fd; (fd = listener.accept()) >= 0;) Serve(*server, fd);
    });
  }
  ~ServedNode() {
    listener.close();
    acceptor.join();
  }
  std::string socket() const { return dir + "/" + kSocketFile; }
};

// An echo server of the same shape (served in turn as well): one line in, one line of `reply` out,
// then close.
struct EchoServer {
  bench::BenchDir base;
  std::string path = base.path() + "/echo.sock";
  int fd;
  std::string reply;
  std::thread acceptor;
  explicit EchoServer(std::string r) : reply(std::move(r)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      throw std::runtime_error("listen");
    }
    acceptor = std::thread([this] {
      for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::string buffer;
        try {
          readLine(c, buffer);
          writeAll(c, reply + "\n");
        } catch (...) {
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
  }
};

const std::string kStatus = R"({"op":"status"})";

struct PrepareReply {
  bool allowed = false;
  Envelope envelope;
  static constexpr auto fields() {
    return std::tuple{json::field("allowed", &PrepareReply::allowed), json::field("envelope", &PrepareReply::envelope)};
  }
};

void BM_StatusRoundTrip(benchmark::State& state) {
  ServedNode node;
  std::string sock = node.socket();
  for (auto _ : state) benchmark::DoNotOptimize(ask(sock, kStatus));
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

void BM_EchoRoundTrip(benchmark::State& state) {
  // The reply is as long as a status reply.
  std::string statusReply;
  {
    ServedNode node;
    statusReply = ask(node.socket(), kStatus);
  }
  EchoServer echo(std::string(statusReply.size(), 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(ask(echo.path, kStatus));
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

Intent benchIntent(int64_t n) {
  Intent i;
  i.type = "command";
  i.id = "bench-" + std::to_string(n);
  i.network = "net-1";
  i.sender = "dev-1";
  i.target = "dev-1";
  i.action = "run";
  i.text = "build it";
  return i;
}

void BM_PrepareDispatchFinish(benchmark::State& state) {
  ServedNode node;
  std::string sock = node.socket();
  int64_t n = 0;
  for (auto _ : state) {
    Intent intent = benchIntent(n++);
    Wire prepare;
    prepare.op = "prepare";
    prepare.intent = intent;
    PrepareReply p = Strict<PrepareReply>(ask(sock, Canonical(prepare)));
    Wire dispatch;
    dispatch.op = "dispatch";
    dispatch.intent = intent;
    dispatch.envelope = p.envelope;
    int fd = dial(sock);
    std::string buffer;
    writeAll(fd, Canonical(dispatch) + "\n");
    readLine(fd, buffer);  // admission
    writeAll(fd, "{\"op\":\"finish\",\"state\":\"dispatched\"}\n");
    std::string receipt = readLine(fd, buffer);
    ::close(fd);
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
