// The dial of a relay socket keeps to its handshake deadline and to its
// context while the relay's name is being looked up: a name server that
// takes queries and answers none cannot hold the dial, nor the socket's
// destruction, until the system resolver gives up.
#include "securetransport/bridge/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "securetransport/bridge/stream_conn.h"
#include "security/wake/test_netns.h"

namespace security::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first name server the system resolver asks: the first "nameserver"
// line of its configuration, 127.0.0.1 when there is none; empty when that
// server is not an IPv4 address.
std::string systemNameServer() {
  std::ifstream conf("/etc/resolv.conf");
  std::string line;
  while (std::getline(conf, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    in_addr a{};
    return inet_pton(AF_INET, value.c_str(), &a) == 1 ? value : std::string();
  }
  return "127.0.0.1";
}

// A name server on `address` port 53 that reads every query and answers none.
class SilentNameServer {
 public:
  explicit SilentNameServer(const std::string& address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    bound_ = fd_ >= 0 && inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(WebSocketDial, ANameServerThatNeverAnswersDoesNotHoldTheDial) {
  std::string why;
  auto lab = wake::testing::NetnsPair::Create("wsd", "10.78.0", 24, &why);
  if (!lab) GTEST_SKIP() << "network namespaces unavailable: " << why;
  const std::string server = systemNameServer();
  if (server.empty()) GTEST_SKIP() << "the resolver's first name server is not an IPv4 address";
  // The resolver's server is an address of the test's own namespace.
  if (server.rfind("127.", 0) != 0) {
    ASSERT_TRUE(lab->ip(lab->left(), {"addr", "add", server + "/32", "dev", "lo"}));
  }

  struct Case {
    const char* name;
    Clock::duration handshake;  // the dial's deadline, from its start
    Clock::duration cancelAt;   // when the context is cancelled, from the start; 0: never
  };
  const Case cases[] = {
      {"the handshake deadline passes", 300ms, 0ms},
      {"the context is cancelled", 30s, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wake::testing::RunInNetns(lab->left(), [&] {
      SilentNameServer silent(server);
      ASSERT_TRUE(silent.bound());
      std::stop_source source;
      CallContext ctx;
      ctx.stop = source.get_token();
      WebSocket::Endpoint to{true, "relay.example.invalid", "443", "relay.example.invalid", "/e2e/bridge"};
      const auto start = Clock::now();
      std::jthread canceller;
      if (c.cancelAt != 0ms) {
        canceller = std::jthread([&] {
          std::this_thread::sleep_until(start + c.cancelAt);
          source.request_stop();
        });
      }
      std::error_code ec;
      std::unique_ptr<WebSocket> ws = DialWebSocket(ctx, to, start + c.handshake, kReadLimit, ec);
      const auto took = Clock::now() - start;
      EXPECT_EQ(ws, nullptr);
      EXPECT_TRUE(ec);
      if (c.cancelAt == 0ms) {
        EXPECT_EQ(ec, std::errc::timed_out);
      }
      // The system resolver waits several seconds for each query.
      EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    });
  }
}

}  // namespace
}  // namespace security::bridge
