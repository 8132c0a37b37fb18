// A node served on its broker socket from a benchmark directory, and a bare
// echo server over the same connection machinery, for the socket
// benchmarks' side-by-side baselines.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/bench_dir.h"
#include "security/broker/connection.h"
#include "security/broker/listen.h"
#include "security/broker/serve.h"
#include "security/broker/server.h"

namespace security::bench {

// A node served on its socket by an accept loop that serves each connection
// in turn (the benchmark's client is sequential).
struct ServedNode {
  BenchDir base;
  std::string dir = base.path() + "/node";
  std::unique_ptr<Server> server;
  Listener listener;
  std::thread acceptor;
  // Nanoseconds spent in Serve, from the accepted descriptor to its close:
  // what a benchmark subtracts to tell the node's work from the way there
  // and back.
  std::atomic<int64_t> servedNs{0};
  // The serving thread's CPU time over the same spans.
  std::atomic<int64_t> servedCpuNs{0};
  // With `standalone` the server runs in the standalone broker's mode.
  explicit ServedNode(bool standalone = false) {
    Provision(dir, "dev-1", "net-1");
    server = standalone ? Server::OpenStandalone(dir) : Server::OpenWithLocalRoles(dir, "", "");
    listener = Listen(dir);
    acceptor = std::thread([this] {
      // Named so that a profile tells the node's serving from the echo's.
      pthread_setname_np(pthread_self(), "node-serve");
      for (int fd; (fd = listener.accept()) >= 0;) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto c0 = ThreadCpuClock::now();
        Serve(*server, fd);
        servedCpuNs += std::chrono::duration_cast<std::chrono::nanoseconds>(ThreadCpuClock::now() - c0).count();
        servedNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      }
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
  BenchDir base;
  std::string path = base.path() + "/echo.sock";
  int fd;
  std::string reply;
  // Nanoseconds spent serving connections, as ServedNode::servedNs.
  std::atomic<int64_t> servedNs{0};
  // The serving thread's CPU time over the same spans, as
  // ServedNode::servedCpuNs.
  std::atomic<int64_t> servedCpuNs{0};
  // With holdNs above 0 each answer is held back that long, sleeping, as a
  // server's would be by its own work; heldNs adds up the time held.
  std::atomic<int64_t> holdNs{0};
  std::atomic<int64_t> heldNs{0};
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
      pthread_setname_np(pthread_self(), "echo-serve");
      for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto c0 = ThreadCpuClock::now();
        {
          // The same connection machinery as the broker's, without the broker.
          Connection conn(c, kConnectionDeadline);
          try {
            conn.readLine();
            hold();
            conn.writeAll(reply + "\n");
          } catch (...) {
          }
        }
        servedCpuNs += std::chrono::duration_cast<std::chrono::nanoseconds>(ThreadCpuClock::now() - c0).count();
        servedNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      }
    });
  }
  void hold() {
    const int64_t ns = holdNs.load();
    if (ns <= 0) return;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    heldNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
  }
};

}  // namespace security::bench
