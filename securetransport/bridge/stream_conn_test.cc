#include "securetransport/bridge/stream_conn.h"

#include <gtest/gtest.h>

#include <future>

#include "security/rejected.h"
#include "securetransport/bridge/bridge_fixture.h"

namespace security::bridge {
namespace {

using namespace std::chrono_literals;
using testing::kDeviceA;
using testing::kDeviceB;
using Clock = std::chrono::steady_clock;

// A dialled stream from A whose accepting side B is held by the test.
class StreamConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.setToken("token-device-a", kDeviceA);
    relay.setToken("token-device-b", kDeviceB);
    a = testing::MakeConnector(relay, kDeviceA);
    b = testing::MakeConnector(relay, kDeviceB);
    listening = std::make_unique<testing::Listening>(
        b, [this](const Context&, const std::string&, std::unique_ptr<Conn> c) {
          std::unique_lock lock(mu);
          accepted = std::move(c);
          cv.notify_all();
          cv.wait(lock, [&] { return done; });
        });
    ASSERT_TRUE(relay.waitListener(kDeviceB, 5s));
    dialled = a->Dial(ctx, kDeviceB);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return accepted != nullptr; }));
    id = relay.opened().at(0);
    ASSERT_TRUE(relay.waitJoined(id, 5s));
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    listening.reset();
  }

  TestRelay relay;
  std::shared_ptr<Connector> a, b;
  std::unique_ptr<testing::Listening> listening;
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<Conn> accepted;
  std::shared_ptr<StreamConn> dialled;
  std::string id;
};

TEST_F(StreamConnTest, ReadsReturnAtMostOneMessage) {
  std::string big(16384, 'q');
  big[10] = 'r';
  accepted->write(big.data(), big.size());
  accepted->write("next", 4);
  char buf[20000];
  EXPECT_EQ(dialled->read(buf, 0), 0u);
  ASSERT_EQ(dialled->read(buf, 10), 10u);
  EXPECT_EQ(std::string(buf, 10), std::string(10, 'q'));
  ASSERT_EQ(dialled->read(buf, sizeof buf), 16374u);
  EXPECT_EQ(buf[0], 'r');
  ASSERT_EQ(dialled->read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "next");
  EXPECT_EQ(relay.piped(id, kDeviceB), (std::vector<size_t>{16384, 4}));
}

TEST_F(StreamConnTest, FramingFaults) {
  struct Case {
    const char* name;
    TestRelay::Send kind;
    size_t size;
    bool framingError;  // else the stream ends
  } cases[] = {
      {"text", TestRelay::Send::text, 5, true},
      {"empty binary", TestRelay::Send::binary, 0, true},
      {"binary of 16385", TestRelay::Send::binary, 16385, true},
      {"binary of 24576", TestRelay::Send::binary, 24576, true},
      {"binary of 24577", TestRelay::Send::binary, 24577, false},
  };
  char buf[64];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(relay.toStream(id, kDeviceA, c.kind, std::string(c.size, 'm')));
    if (c.framingError) {
      EXPECT_EQ(CodeOf([&] { dialled->read(buf, sizeof buf); }), "stream_binary_required");
      // The stream stays open: the next message reads.
      ASSERT_TRUE(relay.toStream(id, kDeviceA, TestRelay::Send::binary, "ok"));
      ASSERT_EQ(dialled->read(buf, sizeof buf), 2u);
      EXPECT_EQ(std::string(buf, 2), "ok");
    } else {
      EXPECT_EQ(dialled->read(buf, sizeof buf), 0u);
    }
  }
}

TEST_F(StreamConnTest, ControlFramesFromTheRelay) {
  char buf[8];
  ASSERT_TRUE(relay.toStream(id, kDeviceA, TestRelay::Send::ping));
  ASSERT_TRUE(relay.toStream(id, kDeviceA, TestRelay::Send::binary, "after"));
  ASSERT_EQ(dialled->read(buf, sizeof buf), 5u);
  // The relay's close waits for the answer that the reading side sends.
  auto ended = std::async(std::launch::async, [&] { return dialled->read(buf, sizeof buf); });
  ASSERT_TRUE(relay.toStream(id, kDeviceA, TestRelay::Send::close));
  EXPECT_EQ(ended.get(), 0u);
}

TEST_F(StreamConnTest, PassedReadDeadlineEndsTheStream) {
  char buf[8];
  auto start = Clock::now();
  dialled->setReadDeadline(start + 150ms);
  EXPECT_EQ(dialled->read(buf, sizeof buf), 0u);
  EXPECT_GE(Clock::now() - start, 140ms);
  EXPECT_THROW(dialled->write("x", 1), std::system_error);
}

TEST_F(StreamConnTest, PassedWriteDeadlineTimesOut) {
  dialled->setDeadline(Clock::now() - 1ms);
  try {
    dialled->write("x", 1);
    FAIL() << "wrote past the deadline";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
}

TEST_F(StreamConnTest, MidStreamCloseEndsBothSides) {
  char buf[8];
  ASSERT_TRUE(relay.dropStream(id));
  EXPECT_EQ(dialled->read(buf, sizeof buf), 0u);
  EXPECT_EQ(accepted->read(buf, sizeof buf), 0u);
  EXPECT_EQ(dialled->remoteAddress().rfind("127.0.0.1:", 0), 0u);
}

TEST(WebSocketTest, CloseIsDoneOnceAndAlwaysReportsTheSameResult) {
  TestRelay relay;
  WebSocket::Endpoint to{false, "127.0.0.1", std::to_string(relay.port()), "127.0.0.1", "/e2e/bridge"};
  std::error_code ec;
  auto ws = DialWebSocket(Context{}, to, Clock::now() + 5s, kReadLimit, ec);
  ASSERT_TRUE(ws) << ec.message();
  auto first = ws->close();
  EXPECT_EQ(ws->close(), first);
  WebSocket::Message m;
  EXPECT_TRUE(ws->read(m));
  EXPECT_TRUE(ws->write(WebSocket::Kind::text, "x"));
}

TEST(WebSocketTest, TheRelayRefusesOtherPaths) {
  TestRelay relay;
  WebSocket::Endpoint to{false, "127.0.0.1", std::to_string(relay.port()), "127.0.0.1", "/e2e/bridge/"};
  std::error_code ec;
  EXPECT_FALSE(DialWebSocket(Context{}, to, Clock::now() + 5s, kReadLimit, ec));
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace security::bridge
