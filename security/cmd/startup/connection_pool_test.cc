#include "security/cmd/startup/connection_pool.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace security::node {
namespace {

using namespace std::chrono_literals;

const std::string kTurnedAway = "{\"allowed\":false,\"code\":\"internal_error\"}\n";

// One socket pair: the pool takes one end, the test keeps the client end.
struct Pair {
  int client = -1;
  int server = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    server = fds[1];
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
  void send(const std::string& s) const { ASSERT_EQ(::write(client, s.data(), s.size()), ssize_t(s.size())); }
  // Everything until the pool closes its end.
  std::string rest() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

using Work = ConnectionPool::Work;

// A handler that does all its work while it reads.
ConnectionPool::Handler whole(std::function<void(Connection&)> f) {
  return [f = std::move(f)](Connection& c) {
    f(c);
    return Work{};
  };
}

// Echoes the first line back, or answers "late" when it cannot be read (as
// the server answers a connection whose deadline passed).
void echoLine(Connection& c) {
  std::string line;
  try {
    line = c.readLine();
  } catch (...) {
    line = "late\n";
  }
  c.writeAll(line);
}
const ConnectionPool::Handler echo = whole(echoLine);

// A handler that holds its worker until `release` is set (as a dispatch
// waiting for its client does), then echoes; `entered` counts the
// connections that reached a worker.
struct HeldWorkers {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  ConnectionPool::Handler handler() {
    return whole([this](Connection& c) {
      ++entered;
      released.wait();
      echoLine(c);
    });
  }
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ConnectionPool, LinesArrivingInPiecesAreServedWhole) {
  ConnectionPool pool(echo, 2, 16);
  Pair a, b;
  pool.Add(a.server);
  pool.Add(b.server);
  a.send("{\"op\":");
  b.send("{\"op\":\"b\"}\n");
  EXPECT_EQ(b.rest(), "{\"op\":\"b\"}\n");
  std::this_thread::sleep_for(50ms);
  a.send("\"a\"}\nbehind");
  EXPECT_EQ(a.rest(), "{\"op\":\"a\"}\n");
}

TEST(ConnectionPool, AtTheCapTheOldestWaitingMakesRoom) {
  ConnectionPool pool(echo, 1, 2);
  Pair oldest, second, third;
  pool.Add(oldest.server);
  pool.Add(second.server);
  // At the cap: the oldest one waiting is answered as one whose deadline
  // passed, long before its 90 s.
  pool.Add(third.server);
  EXPECT_EQ(oldest.rest(), kTurnedAway);
  second.send("two\n");
  third.send("three\n");
  EXPECT_EQ(second.rest(), "two\n");
  EXPECT_EQ(third.rest(), "three\n");
}

TEST(ConnectionPool, AtTheCapWithNoneWaitingTheNewOneIsTurnedAway) {
  HeldWorkers workers;
  ConnectionPool pool(
      workers.handler(),
      2, 2);
  Pair a, b, c;
  pool.Add(a.server);
  pool.Add(b.server);
  a.send("a\n");
  b.send("b\n");
  // Both are with the workers now, none waits for a line.
  ASSERT_TRUE(eventually([&] { return workers.entered.load() == 2; }));
  pool.Add(c.server);
  EXPECT_EQ(c.rest(), kTurnedAway);
  workers.release.set_value();
  EXPECT_EQ(a.rest(), "a\n");
  EXPECT_EQ(b.rest(), "b\n");
  EXPECT_TRUE(eventually([&] { return pool.held() == 0; }));
}

TEST(ConnectionPool, PushedOutConnectionsNeedNoWorkerAndTheCapHolds) {
  // The only worker is held (as by a dispatch waiting for its client). Every
  // new connection at the cap pushes out the oldest idle one: that one is
  // answered at once, and the pool never holds more than its cap.
  HeldWorkers workers;
  ConnectionPool pool(
      workers.handler(),
      1, 2);
  Pair busy;
  pool.Add(busy.server);
  busy.send("busy\n");
  ASSERT_TRUE(eventually([&] { return workers.entered.load() == 1; }));
  std::array<Pair, 8> idle;
  for (Pair& p : idle) {
    const timeval limit{5, 0};  // an answer that waits for the worker fails the test, not hangs it
    ASSERT_EQ(::setsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    pool.Add(p.server);
    EXPECT_LE(pool.held(), 2u);
  }
  for (size_t i = 0; i + 1 < idle.size(); ++i) EXPECT_EQ(idle[i].rest(), kTurnedAway) << i;
  workers.release.set_value();
  EXPECT_EQ(busy.rest(), "busy\n");
  idle.back().send("last\n");
  EXPECT_EQ(idle.back().rest(), "last\n");
  EXPECT_TRUE(eventually([&] { return pool.held() == 0; }));
}

TEST(ConnectionPool, ADeadlinePassedWhileWaitingIsAnsweredByTheServer) {
  ConnectionPool pool(echo, 1, 4, 200ms);
  Pair a;
  pool.Add(a.server);
  a.send("no newline");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(a.rest(), "late\n");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
}

TEST(ConnectionPool, StopEndsWaitingAndServedConnections) {
  std::atomic<bool> entered{false};
  auto pool = std::make_unique<ConnectionPool>(whole([&](Connection& c) {
                                                 entered = true;
                                                 c.readLine();
                                                 c.readLine();  // waits for a second line that never comes
                                               }),
                                               1, 8);
  Pair idle, busy;
  pool->Add(idle.server);
  pool->Add(busy.server);
  busy.send("first\n");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  const auto began = std::chrono::steady_clock::now();
  pool->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(idle.rest(), "");
  EXPECT_EQ(busy.rest(), "");
  EXPECT_EQ(pool->held(), 0u);
}

// Reads a line; a line starting with "locked" is serialised work that holds
// its worker until `release` is set. The rest echoes the line.
struct Serialised {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  ConnectionPool::Handler handler() {
    return [this](Connection& c) {
      const std::string line = c.readLine();
      const bool locked = line.rfind("locked", 0) == 0;
      return Work{locked, [this, &c, line, locked] {
                    if (locked) {
                      ++running;
                      released.wait();
                    }
                    c.writeAll(line);
                  }};
    };
  }
};

// With more serialised work held than its share of the workers, the workers
// left serve other work at once; the serialised work set aside runs as
// soon as the held work ends.
TEST(ConnectionPool, SerialisedWorkLeavesWorkersForTheRest) {
  EXPECT_EQ(serialisedShare(32), 24u);
  EXPECT_EQ(serialisedShare(4), 3u);
  EXPECT_EQ(serialisedShare(1), 1u);
  Serialised work;
  ConnectionPool pool(work.handler(), 4, 64);
  std::array<Pair, 10> locked;
  for (size_t i = 0; i < locked.size(); ++i) {
    pool.Add(locked[i].server);
    locked[i].send("locked " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(eventually([&] { return work.running.load() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(work.running.load(), 3) << "serialised work took more than its share";
  for (int i = 0; i < 3; ++i) {
    Pair free;
    const timeval limit{5, 0};  // an answer that waits for the held work fails the test, not hangs it
    ASSERT_EQ(::setsockopt(free.client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    pool.Add(free.server);
    free.send("free\n");
    EXPECT_EQ(free.rest(), "free\n") << i;
  }
  EXPECT_EQ(pool.held(), locked.size());
  work.release.set_value();
  for (size_t i = 0; i < locked.size(); ++i) EXPECT_EQ(locked[i].rest(), "locked " + std::to_string(i) + "\n");
  EXPECT_TRUE(eventually([&] { return pool.held() == 0; }));
}

// Stop closes serialised work that was set aside unanswered and ends the
// work being served.
TEST(ConnectionPool, StopClosesSetAsideWork) {
  std::atomic<int> entered{0};
  auto pool = std::make_unique<ConnectionPool>(
      [&](Connection& c) {
        c.readLine();
        return Work{true, [&entered, &c] {
                      ++entered;
                      c.readLine();  // waits for a second line that never comes
                      c.writeAll("served\n");
                    }};
      },
      2, 8);
  Pair a, b, c;
  for (Pair* p : {&a, &b, &c}) {
    pool->Add(p->server);
    p->send("line\n");
  }
  ASSERT_TRUE(eventually([&] { return entered.load() == 2; }));
  EXPECT_EQ(pool->held(), 3u);
  pool->Stop();
  EXPECT_EQ(a.rest(), "");
  EXPECT_EQ(b.rest(), "");
  EXPECT_EQ(c.rest(), "");
  EXPECT_EQ(entered.load(), 2) << "set-aside work ran after the stop";
  EXPECT_EQ(pool->held(), 0u);
}

TEST(ConnectionPool, DescriptorLimitIsRaisedAndTheCapKeepsAReserve) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1024) / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  const size_t cap = raiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_EQ(cap, size_t(now.rlim_cur) - kReservedDescriptors);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace security::node
