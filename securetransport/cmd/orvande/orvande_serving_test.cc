// The serving node under load and at shutdown, run as the built program:
// idle and slow clients, a held dispatch, a stop signal.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "security/broker/socket_fixture.h"
#include "security/cmd/startup/program_fixture.h"

namespace security::node {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LineClient;

// The thread sanitizer slows the node several times over and adds shadow
// memory to every byte it touches; under it the absolute bounds below are
// looser, still far from the faults they catch (a reply holding the server
// for 90 s, no answer at all, half a megabyte per client).
#if defined(__SANITIZE_THREAD__)
constexpr int kTimeSlack = 10;
constexpr int kMemorySlack = 3;
#else
constexpr int kTimeSlack = 1;
constexpr int kMemorySlack = 1;
#endif

// Lets this test process hold a few thousand client connections.
void raiseOwnLimit(rlim_t want) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur >= want) return;
  if (lim.rlim_max < want) GTEST_SKIP() << "descriptor limit too low for the test";
  lim.rlim_cur = want;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

// A served program on a provisioned directory, stopped by SIGTERM at the end.
struct Running {
  Provisioned p;
  Child child;
  explicit Running(rlim_t noFile = 0) {
    child = start({"-directory", p.dir}, noFile);
    EXPECT_TRUE(waitForSocket(p.socket));
  }
  // Stops the node; its exit status, and its standard error (where a
  // sanitizer would report).
  std::pair<int, std::string> stop() {
    EXPECT_EQ(::kill(child.pid, SIGTERM), 0);
    drain(child.out);
    std::string err = drain(child.err);
    return {waitFor(child.pid), err};
  }
};

const std::string kStatus = "{\"op\":\"status\"}";

std::chrono::milliseconds statusTime(const std::string& socket) {
  const auto began = Clock::now();
  LineClient c(socket);
  EXPECT_NE(c.ask(kStatus).find("\"device\":\"dev1\""), std::string::npos);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

// The peak resident memory of a process, in KiB.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Intent runIntent(const std::string& id) {
  Intent i = testing::runIntent(id);
  i.network = "net1";
  i.sender = "dev1";
  i.target = "dev1";
  return i;
}

// `n` clients that each sent a status request, given a moment to reach the
// node.
std::vector<std::unique_ptr<LineClient>> queuedStatus(const std::string& socket, int n) {
  std::vector<std::unique_ptr<LineClient>> queued;
  for (int i = 0; i < n; ++i) {
    queued.push_back(std::make_unique<LineClient>(socket));
    queued.back()->write(kStatus + "\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return queued;
}

// A client that stops reading a 250 KB reply holds up no other request.
TEST(Serving, AnUnreadLargeReplyDelaysNobody) {
  Running node;
  const std::string key = "velmoren-device-v1-" + std::string(64, 'd') + ".state";
  const std::string big(250000, 'v');
  EXPECT_EQ(ask(node.p.socket, "{\"op\":\"vault.write\",\"key\":\"" + key + "\",\"value\":\"" + big + "\"}"),
            "{\"allowed\":true}");
  std::vector<std::unique_ptr<LineClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<LineClient>(node.p.socket));
    idle.back()->write("{\"op\":\"vault.read\",\"key\":\"" + key + "\"}\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The best of a few tries, so one slow moment of a loaded machine does not
  // count; with the reply written under the mutex every try waits 90 s.
  std::chrono::milliseconds best{std::chrono::hours(1)};
  for (int i = 0; i < 5; ++i) best = std::min(best, statusTime(node.p.socket));
  EXPECT_LT(best.count(), 100 * kTimeSlack);
  // The slow readers still get their whole reply.
  EXPECT_EQ(idle[0]->line(), "{\"allowed\":true,\"value\":\"" + big + "\"}");
  idle.clear();
  auto [status, err] = node.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
}

// 2,000 clients that connect and send nothing, under a 1,024 descriptor
// limit, leave the node answering a status request within a second.
TEST(Serving, IdleClientsDoNotStopService) {
  raiseOwnLimit(2200);
  Running node(1024);
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = testing::dialUnix(node.p.socket);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  EXPECT_LT(statusTime(node.p.socket).count(), 1000 * kTimeSlack);
  // The node's own files still open: a vault write creates one.
  const std::string key = "velmoren-device-v1-" + std::string(64, 'e') + ".state";
  EXPECT_EQ(ask(node.p.socket, "{\"op\":\"vault.write\",\"key\":\"" + key + "\",\"value\":\"x\"}"),
            "{\"allowed\":true}");
  for (int fd : idle) ::close(fd);
  auto [status, err] = node.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
}

// 1,000 clients that each send half a request line cost little memory.
TEST(Serving, HalfLinesStayLight) {
  raiseOwnLimit(1200);
  Running node;
  const long before = peakKiB(node.child.pid);
  ASSERT_GT(before, 0);
  std::vector<int> clients;
  const std::string half = "{\"op\":\"vault.read\",\"key\":\"velmoren-device-v1-";
  for (int i = 0; i < 1000; ++i) {
    const int fd = testing::dialUnix(node.p.socket);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::write(fd, half.data(), half.size()), ssize_t(half.size()));
    clients.push_back(fd);
  }
  EXPECT_LT(statusTime(node.p.socket).count(), 1000 * kTimeSlack);
  const long peak = peakKiB(node.child.pid);
  EXPECT_LT(peak - before, 100 * 1024 * kMemorySlack) << "before " << before << " KiB, peak " << peak << " KiB";
  // A half line completed later is answered as usual.
  const std::string rest = std::string(64, 'a') + ".state\"}\n";
  ASSERT_EQ(::write(clients[0], rest.data(), rest.size()), ssize_t(rest.size()));
  EXPECT_EQ(drain(clients[0]), "{\"allowed\":true,\"value\":null}\n");
  clients.erase(clients.begin());
  for (int fd : clients) ::close(fd);
  auto [status, err] = node.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
}

// A dispatch holds the server mutex and 40 requests that wait for it for
// their whole run are queued behind it, more than there are workers: the
// memory runtime's status, which never waits for that mutex, is still
// answered at once, and the queued requests are all answered once the
// dispatch ends.
TEST(Serving, RuntimeStatusIsAnsweredWhileTheServerIsHeld) {
  Running node;
  auto dispatch = testing::admittedOn(node.p.socket, runIntent("cmd-long"));
  auto queued = queuedStatus(node.p.socket, 40);
  const auto began = Clock::now();
  LineClient runtime(node.p.socket, std::chrono::milliseconds(3000 * kTimeSlack));
  const std::string reply = runtime.ask("{\"key\":\"scope-held\",\"op\":\"memory.runtime.status\"}");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_LT(took.count(), 1000 * kTimeSlack);
  EXPECT_NE(reply.find("\"allowed\":true"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"scope\":\"scope-held\""), std::string::npos) << reply;

  dispatch->write("{\"op\":\"finish\",\"state\":\"dispatched\"}\n");
  EXPECT_EQ(Strict<testing::ReceiptLine>(dispatch->line()).code, "dispatch_receipt");
  for (auto& c : queued) EXPECT_NE(c->line().find("\"device\":\"dev1\""), std::string::npos);
  auto [status, err] = node.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
}

// SIGTERM while a dispatch holds the server and hundreds of requests wait
// behind it: the dispatch completes, the waiting requests end unanswered,
// and the node exits normally with nothing reported (a use of the freed
// server would be reported by the sanitizers on standard error).
TEST(Serving, StopWithAHeldDispatchAndQueuedRequests) {
  raiseOwnLimit(1200);
  Running node;
  auto dispatch = testing::admittedOn(node.p.socket, runIntent("cmd-held"));
  auto queued = queuedStatus(node.p.socket, 400);
  ASSERT_EQ(::kill(node.child.pid, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  dispatch->write("{\"op\":\"finish\",\"state\":\"dispatched\"}\n");
  testing::ReceiptLine receipt = Strict<testing::ReceiptLine>(dispatch->line());
  EXPECT_EQ(receipt.code, "dispatch_receipt");
  EXPECT_TRUE(receipt.terminal);
  // Every queued request ends: unanswered once the server closed, or with
  // its status when it took the mutex just before the close did.
  for (auto& c : queued) {
    const std::string rest = c->rest();
    EXPECT_TRUE(rest.empty() || rest.find("\"device\":\"dev1\"") != std::string::npos) << rest;
  }
  drain(node.child.out);
  EXPECT_EQ(drain(node.child.err), "");
  EXPECT_EQ(waitFor(node.child.pid), 0);
}

}  // namespace
}  // namespace security::node
