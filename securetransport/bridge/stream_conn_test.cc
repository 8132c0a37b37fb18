/*
 * Exercises one stream between two devices through a loopback relay, and the WebSocket calls
 * beneath it. The fixture parks B's handler so that the accepted end stays open, then gives each
 * test both ends and the stream's id. Bytes written to one end reach the other through the relay's
 * pipe, while some tests inject frames at the relay itself. Listening comes before dialling, and
 * joining before injection, because the relay announces a stream only to a listener it knows and
 * injects only into joined sockets.
 */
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
    // The handler parks in cv.wait because the stream is closed once it returns; the wait releases
    // mu, which lets SetUp and TearDown take it.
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
      // The flag must be set and mu released before the listener goes, since the handler can leave
      // its wait only by retaking mu.
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    listening.reset();
  }

  // Members are destroyed in reverse order, so the relay outlasts the connectors, and ctx outlasts
  // the stream dialled with it, as the transport requires.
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
  // The first read took 10 bytes of 16384, leaving 16374. The buffer has room for the 4 bytes of
  // the next message too, but they must wait for a read of their own.
  ASSERT_EQ(dialled->read(buf, sizeof buf), 16374u);
  EXPECT_EQ(buf[0], 'r');
  ASSERT_EQ(dialled->read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "next");
  EXPECT_EQ(relay.piped(id, kDeviceB), (std::vector<size_t>{16384, 4}));
}

// The sizes straddle two limits: 16385 and 24576 pass the socket's 24576 but exceed a stream
// message's 16384, so they are refused and the stream lives on; 24577 fails in the socket's read
// and ends the stream. That case must stay last, as nothing can be read after it.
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
  // The ping surfaces no bytes: the read passes over it and returns the 5 bytes of "after".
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
  // Only the read deadline was set, yet the write fails too: once it passes, the stream is over in
  // both directions.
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

// A read waits while the calling thread runs the socket; the calls of other
// threads go through that read: a deadline set meanwhile ends it, and a
// write meanwhile leaves at once.
TEST_F(StreamConnTest, ADeadlineSetWhileAReadWaitsEndsThatRead) {
  auto reading = std::async(std::launch::async, [&] {
    char buf[8];
    return dialled->read(buf, sizeof buf);
  });
  ASSERT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  const auto set = Clock::now();
  dialled->setReadDeadline(set + 100ms);
  const bool ended = reading.wait_for(5s) == std::future_status::ready;
  // A future from std::async waits for its task when destroyed, so without this close a failed
  // assertion would hang on the blocked read.
  if (!ended) dialled->close();
  ASSERT_TRUE(ended) << "the read outlived the deadline set while it waited";
  EXPECT_EQ(reading.get(), 0u);
  EXPECT_GE(Clock::now() - set, 90ms);
}

TEST_F(StreamConnTest, ReadsAndWritesFromTwoThreadsAtOnce) {
  constexpr int kRounds = 200;
  // B answers every message of A with the same bytes and "!".
  auto echo = std::async(std::launch::async, [&] {
    char buf[64];
    for (int i = 0; i < kRounds; ++i) {
      size_t n = accepted->read(buf, sizeof buf - 1);
      if (n == 0) return;
      buf[n] = '!';
      accepted->write(buf, n + 1);
    }
  });
  // One thread of A reads the answers while another writes.
  auto answers = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    char buf[64];
    for (int i = 0; i < kRounds; ++i) {
      // One read stands for one whole answer because the longest, "m199!", has 5 bytes and fits
      // the buffer.
      size_t n = dialled->read(buf, sizeof buf);
      if (n == 0) break;
      got.emplace_back(buf, n);
    }
    return got;
  });
  std::vector<std::string> sent;
  for (int i = 0; i < kRounds; ++i) {
    sent.push_back("m" + std::to_string(i));
    dialled->write(sent.back().data(), sent.back().size());
  }
  // Closing both ends unblocks the two helper threads, so that get() returns and a stall shows as
  // a short list, not as a hang.
  if (answers.wait_for(10s) != std::future_status::ready) {
    dialled->close();
    accepted->close();
  }
  auto got = answers.get();
  echo.get();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i] + "!");
}

// The relay's pipe of B's messages and the relay's own sends to A write to
// the same socket at once: every message arrives whole, each source's in
// its order.
TEST_F(StreamConnTest, PipedAndInjectedMessagesNeverInterleave) {
  constexpr int kEach = 200;
  auto piping = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEach; ++i) {
      // The leading letter names the source and the number its position; lengths run from 902
      // bytes for p0 to 904 for p199, so a torn or mixed message differs from the expected text.
      std::string m = "p" + std::to_string(i) + std::string(900, 'p');
      accepted->write(m.data(), m.size());
    }
  });
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(relay.toStream(id, kDeviceA, TestRelay::Send::binary, "i" + std::to_string(i) + std::string(700, 'i')));
  }
  piping.get();
  int nextPiped = 0, nextInjected = 0;
  char buf[kMaxStreamMessage];
  while (nextPiped < kEach || nextInjected < kEach) {
    size_t n = dialled->read(buf, sizeof buf);
    ASSERT_NE(n, 0u) << "the stream ended after " << nextPiped << " piped and " << nextInjected << " injected";
    std::string m(buf, n);
    // The two sources may arrive in any mix; separate counters check the order within each.
    if (m[0] == 'p') {
      EXPECT_EQ(m, "p" + std::to_string(nextPiped++) + std::string(900, 'p'));
    } else {
      EXPECT_EQ(m, "i" + std::to_string(nextInjected++) + std::string(700, 'i'));
    }
  }
  // Injected messages bypass the pipe's callback, so just B's 200 are counted.
  EXPECT_EQ(relay.piped(id, kDeviceB).size(), size_t(kEach));
}

TEST_F(StreamConnTest, MidStreamCloseEndsBothSides) {
  char buf[8];
  ASSERT_TRUE(relay.dropStream(id));
  EXPECT_EQ(dialled->read(buf, sizeof buf), 0u);
  EXPECT_EQ(accepted->read(buf, sizeof buf), 0u);
  // With position 0, rfind is a prefix test; the address stays readable after the stream has
  // ended.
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
  // Both calls return an error code, and a true one means failure: a closed socket refuses reads
  // and writes without throwing.
  EXPECT_TRUE(ws->read(m));
  EXPECT_TRUE(ws->write(WebSocket::Kind::text, "x"));
}

// Only accepted sockets of one loop pipe into each other.
TEST(WebSocketTest, SocketsOfDifferentLoopsDoNotPipe) {
  TestRelay relay;
  WebSocket::Endpoint to{false, "127.0.0.1", std::to_string(relay.port()), "127.0.0.1", "/e2e/bridge"};
  std::error_code ec;
  auto a = DialWebSocket(Context{}, to, Clock::now() + 5s, kReadLimit, ec);
  auto b = DialWebSocket(Context{}, to, Clock::now() + 5s, kReadLimit, ec);
  ASSERT_TRUE(a && b) << ec.message();
  size_t seen = 0;
  EXPECT_EQ(PipeMessages(*a, *b, [&](const WebSocket::Message&) { ++seen; }), std::errc::invalid_argument);
  EXPECT_EQ(seen, 0u);
}

TEST(WebSocketTest, TheRelayRefusesOtherPaths) {
  TestRelay relay;
  // The trailing slash matters: the relay compares the last 11 characters, here "e2e/bridge/",
  // with "/e2e/bridge".
  WebSocket::Endpoint to{false, "127.0.0.1", std::to_string(relay.port()), "127.0.0.1", "/e2e/bridge/"};
  std::error_code ec;
  EXPECT_FALSE(DialWebSocket(Context{}, to, Clock::now() + 5s, kReadLimit, ec));
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace security::bridge
