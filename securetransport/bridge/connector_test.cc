/*
 * Drives connectors against a test relay in the same process, over real loopback sockets, and
 * checks the bytes sent, the failure codes, the limits and how threads and streams end. One
 * fixture registers the devices' tokens; a second adds a listening device whose handler blocks,
 * which keeps accepted streams and their slots in use for as long as a test needs them. A listener
 * must be known to the relay before anything is dialled to it, and parked handlers must be let go
 * before their connector is destroyed, because its destructor waits for them.
 */
#include "securetransport/bridge/connector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include "security/record.h"
#include "securetransport/bridge/bridge_fixture.h"

namespace security::bridge {
namespace {

using namespace std::chrono_literals;
using testing::kDeviceA;
using testing::kDeviceB;
using testing::Listening;
using testing::MakeConnector;
using Clock = std::chrono::steady_clock;

// The connector's exceptions carry their code as the text of what(), so the code can be compared
// directly; an empty string means that the call returned normally.
std::string CodeOfCall(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Nothing is checked here, so a malformed peer or stream id reaches the listener as written and is
// left for it to refuse.
std::string Incoming(const std::string& peer, const std::string& stream, const std::string& type = "incoming") {
  return Canonical(Event{type, std::string(kProtocol), "", peer, stream});
}

// A single read may return fewer bytes than asked for, so this gathers them until n have come.
// When the stream ends early the result is shorter than n, and a comparison with the expected
// bytes fails.
std::string ReadExactly(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    size_t k = c.read(out.data() + got, n - got);
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

// The tokens registered here are the ones MakeConnector's token function builds, "token-" followed
// by the device, so connectors for these two devices are known to the relay.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.setToken("token-device-a", kDeviceA);
    relay.setToken("token-device-b", kDeviceB);
  }
  TestRelay relay;
};

// A handler that keeps each accepted stream until the test lets it go.
struct Parking {
  // Guards streams and release, which the accept threads and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  // Held here as well as by the handler's caller, so a test can still use a stream from its own
  // thread while the handler is blocked.
  std::vector<std::shared_ptr<Conn>> streams;
  bool release = false;
  StreamHandler handler() {
    return [this](const Context&, const std::string&, std::unique_ptr<Conn> c) {
      std::unique_lock lock(mu);
      streams.push_back(std::move(c));
      cv.notify_all();
      // Waiting gives up the lock, so several handlers can be parked at once. Each one holds its
      // accept task, and with it a slot, until letGo; cancelling the listener does not wake it.
      // After letGo later handlers pass straight through.
      cv.wait(lock, [&] { return release; });
    };
  }
  // False when fewer than n streams have been accepted within five seconds. Streams are not
  // removed from the list, so n counts from the start of the test.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return streams.size() >= n; });
  }
  void letGo() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

// Device B listens and parks every accepted stream; device A dials.
class ParkedTest : public ConnectorTest {
 protected:
  // The tokens must be registered first, since the listener presents its own in the hello it sends
  // as soon as it starts.
  void SetUp() override {
    ConnectorTest::SetUp();
    listening = std::make_unique<Listening>(b, parking.handler());
    ASSERT_TRUE(relay.waitListener(kDeviceB, 5s));
  }
  // The parked handlers are released before anything is torn down: the destructor of b joins the
  // accept threads, and one still parked would keep it waiting for ever.
  void TearDown() override {
    parking.letGo();
    listening.reset();
  }
  std::shared_ptr<Connector> a = MakeConnector(relay, kDeviceA);
  std::shared_ptr<Connector> b = MakeConnector(relay, kDeviceB);
  Parking parking;
  std::unique_ptr<Listening> listening;
};

TEST_F(ConnectorTest, BytesRoundTripBothWaysInMessagesOfAtMost16384) {
  auto a = MakeConnector(relay, kDeviceA);
  auto b = MakeConnector(relay, kDeviceB);
  std::vector<bool> states;
  std::mutex statesMu;
  // Set before Listen starts, because the listening thread reads the callback without a lock.
  b->ListenerState = [&](bool up) {
    std::lock_guard lock(statesMu);
    states.push_back(up);
  };
  std::string request(40000, '\0'), reply(40000, '\0');
  // Both patterns run through all 256 byte values, zero included, and they differ from the first
  // byte on (0 against 1), so neither text handling nor a mere echo of the request could pass.
  for (size_t i = 0; i < request.size(); ++i) {
    request[i] = char(i * 7);
    reply[i] = char(i * 13 + 1);
  }
  std::string seenPeer;
  {
    Listening listening(b, [&](const Context&, const std::string& peer, std::unique_ptr<Conn> c) {
      // Written on the accept thread before the reply is sent and read by the test only once the
      // whole reply has arrived.
      seenPeer = peer;
      if (ReadExactly(*c, request.size()) == request) c->write(reply.data(), reply.size());
      char one;
      // Returning from the handler makes the accept task close the stream, so this read keeps it
      // open while the dialler is still reading.
      c->read(&one, 1);  // until the dialler closes
    });
    ASSERT_TRUE(relay.waitListener(kDeviceB, 5s));
    Context ctx;
    auto stream = a->Dial(ctx, kDeviceB);
    stream->write(request.data(), request.size());
    EXPECT_EQ(ReadExactly(*stream, reply.size()), reply);
    EXPECT_EQ(seenPeer, kDeviceA);
    std::string id = relay.opened().at(0);
    // 40000 bytes are cut into two full messages of 16384 and a rest of 7232 (40000 - 32768), in
    // each direction.
    EXPECT_EQ(relay.piped(id, kDeviceA), (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(relay.piped(id, kDeviceB), (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(relay.accepts(id), 1u);
    stream->close();

    // The hellos, byte for byte: sorted keys, a newline, peer and stream
    // only where a stream is meant.
    auto hellos = relay.hellos();
    // One hello for each socket. Their order is fixed: the test waited for the listener before it
    // dialled, and the accept follows only once the relay has announced the dialled stream.
    ASSERT_EQ(hellos.size(), 3u);
    EXPECT_EQ(hellos[0], "{\"protocol\":\"e2e-stream-v1\",\"role\":\"listen\",\"token\":\"token-device-b\"}\n");
    EXPECT_EQ(hellos[1], "{\"peer\":\"device-b\",\"protocol\":\"e2e-stream-v1\",\"role\":\"open\",\"stream\":\"" + id +
                             "\",\"token\":\"token-device-a\"}\n");
    EXPECT_EQ(hellos[2], "{\"peer\":\"device-a\",\"protocol\":\"e2e-stream-v1\",\"role\":\"accept\",\"stream\":\"" +
                             id + "\",\"token\":\"token-device-b\"}\n");
    EXPECT_TRUE(IsStreamID(id));
  }
  // The listening thread has been joined by now, so its closing false is already recorded; one
  // listener run reports exactly one true and one false.
  std::lock_guard lock(statesMu);
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
}

// What a thread's last steps do once its accept task has ended: it stands
// for the state that the TLS library keeps for each thread and frees only
// as the thread exits. It takes its time, and records whether it ran before
// the test was told the connector was gone.
struct ThreadExit {
  std::mutex mu;
  std::condition_variable changed;
  // The test sets connectorGone once the destructor has returned; the exiting thread sets the
  // other two.
  bool connectorGone = false, exited = false, beforeGone = false;
};
// As a thread-local object it is destroyed while its thread exits, after the accept task has
// returned. Only a thread whose handler filled in seen takes part; any other leaves at once.
struct AtThreadExit {
  std::shared_ptr<ThreadExit> seen;
  ~AtThreadExit() {
    if (!seen) return;
    std::unique_lock lock(seen->mu);
    // Holds the exit back to make a missing join visible. If the connector's destructor returned
    // early, the test would set connectorGone within these 500 ms and beforeGone would be false;
    // if the destructor joins the thread, the wait runs its full time and beforeGone is true.
    seen->changed.wait_for(lock, 500ms, [&] { return seen->connectorGone; });
    seen->beforeGone = !seen->connectorGone;
    seen->exited = true;
    seen->changed.notify_all();
  }
};
thread_local AtThreadExit atThreadExit;

// A process may end as soon as its last connector is gone: a thread of an
// accepted stream still exiting then would lose what it frees on its way
// out, so the connector's destructor returns only after those threads have
// exited.
TEST_F(ConnectorTest, ADestroyedConnectorsAcceptThreadsHaveExited) {
  // Shared with the accept thread, so that the record stays alive even if that thread were to
  // outlast the test.
  auto seen = std::make_shared<ThreadExit>();
  auto a = MakeConnector(relay, kDeviceA);
  auto b = MakeConnector(relay, kDeviceB);
  std::promise<void> served;
  {
    Listening listening(b, [seen, &served](const Context&, const std::string&, std::unique_ptr<Conn>) {
      atThreadExit.seen = seen;
      served.set_value();
    });
    ASSERT_TRUE(relay.waitListener(kDeviceB, 5s));
    Context ctx;
    auto stream = a->Dial(ctx, kDeviceB);
    // From here on the accept thread has its exit object in place, since the handler fills it in
    // before it sets the promise.
    ASSERT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
  }
  // The Listening object held the other reference and is gone, so this runs the destructor, which
  // has to wait for the accept thread.
  b.reset();
  std::unique_lock lock(seen->mu);
  seen->connectorGone = true;
  seen->changed.notify_all();
  // Already true when the thread was joined. The wait matters only in the failing case, where the
  // verdict must not be read before the thread has written it.
  ASSERT_TRUE(seen->changed.wait_for(lock, 5s, [&] { return seen->exited; }));
  EXPECT_TRUE(seen->beforeGone);
}

TEST_F(ParkedTest, ListenerPingsExactly15BytesEachInterval) {
  // At one ping each 100 ms, with the first after a full interval, about four are due in this
  // time: near 100, 200, 300 and 400 ms.
  std::this_thread::sleep_for(450ms);
  auto got = relay.listenerMessages(kDeviceB);
  ASSERT_GE(got.size(), 3u);
  // At most one ping per interval (one more for the edges of the window).
  EXPECT_LE(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, std::string(R"({"type":"ping"})"));
    EXPECT_EQ(got[i].data.size(), 15u);
    EXPECT_EQ(got[i].kind, WebSocket::Kind::text);
  }
  // The pinger keeps its period: single gaps jitter with the scheduler of a
  // loaded machine, their mean does not drop below the interval's bulk.
  EXPECT_GE((got.back().at - got.front().at) / (got.size() - 1), 80ms);
}

// Four parked streams take up every slot. The fifth announcement is dropped without ending the
// listener, and sending the same announcement again does end it.
TEST_F(ParkedTest, FifthIncomingIsDroppedAndItsRepetitionEndsTheListener) {
  Context ctx;
  std::vector<std::unique_ptr<StreamConn>> dialled;
  for (int i = 0; i < 4; ++i) dialled.push_back(a->Dial(ctx, kDeviceB));
  ASSERT_TRUE(parking.waitFor(4));
  // No accept is sent for the dropped stream, so the dialler never gets its ready and learns
  // nothing of the reason.
  EXPECT_EQ(CodeOfCall([&] { a->Dial(ctx, kDeviceB); }), "stream_not_ready");
  std::string fifth = relay.opened().at(4);
  EXPECT_EQ(relay.accepts(fifth), 0u);
  EXPECT_EQ(listening->error(100ms), "running");

  // The listener judges an announcement against its replay window before it looks for a free slot,
  // so the fifth stream's id is remembered although no task ever ran for it.
  ASSERT_TRUE(relay.toListener(kDeviceB, TestRelay::Send::text, Incoming(kDeviceA, fifth)));
  EXPECT_EQ(listening->error(), "stream_listener_event_denied");

  // Accepted streams outlive their listener.
  dialled[0]->write("still", 5);
  EXPECT_EQ(ReadExactly(*parking.streams[0], 5), "still");
}

TEST_F(ConnectorTest, ListenerEvents) {
  // A well-formed stream id: 32 lower-case characters. The refused variants below change its case
  // or drop one character.
  const std::string fresh(32, 'a');
  struct Case {
    const char* name;
    TestRelay::Send kind;
    std::string message;
    const char* outcome;  // "running" or the code Listen ends with
  } cases[] = {
      {"pong", TestRelay::Send::text, R"({"type":"pong"})", "running"},
      {"binary pong with trailing text", TestRelay::Send::binary, R"({"type":"pong"} tail)", "running"},
      {"valid incoming", TestRelay::Send::text, Incoming(kDeviceA, fresh), "running"},
      {"ping", TestRelay::Send::text, R"({"type":"ping"})", "stream_listener_event_denied"},
      {"unknown type", TestRelay::Send::text, R"({"type":"hello"})", "stream_listener_event_denied"},
      {"second ready", TestRelay::Send::text, R"({"type":"ready","protocol":"e2e-stream-v1","device":"listener-6"})",
       "stream_listener_event_denied"},
      {"incoming from own device", TestRelay::Send::text, Incoming("listener-7", fresh), "stream_listener_event_denied"},
      {"incoming with bad peer", TestRelay::Send::text, Incoming("bad peer", fresh), "stream_listener_event_denied"},
      {"incoming with upper-case id", TestRelay::Send::text, Incoming(kDeviceA, std::string(32, 'A')),
       "stream_listener_event_denied"},
      {"incoming with short id", TestRelay::Send::text, Incoming(kDeviceA, std::string(31, 'a')),
       "stream_listener_event_denied"},
      {"incoming of another protocol", TestRelay::Send::text,
       R"({"type":"incoming","protocol":"e2e-stream-v2","peer":"device-a","stream":")" + fresh + "\"}",
       "stream_listener_event_denied"},
      {"not json", TestRelay::Send::text, "pong", "stream_listener_event_denied"},
      {"type not a string", TestRelay::Send::text, R"({"type":5})", "stream_listener_event_denied"},
      {"close frame", TestRelay::Send::close, "", "stream_listener_interrupted"},
  };
  // Two messages in the table depend on their position: the sixth case is a second ready for
  // listener-6, and the seventh an announcement from listener-7 to itself. Adding or moving a case
  // ahead of them means changing those names.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own per case, so that no case meets the listener of
    // the case before.
    std::string device = "listener-" + std::to_string(++round);
    relay.setToken("token-" + device, device);
    auto b = MakeConnector(relay, device);
    Parking parking;
    {
      Listening listening(b, parking.handler());
      ASSERT_TRUE(relay.waitListener(device, 5s));
      ASSERT_TRUE(relay.toListener(device, c.kind, c.message));
      // A listener expected to go on is watched for 300 ms; one expected to end may take up to
      // five seconds, but the call returns as soon as it ends.
      EXPECT_EQ(listening.error(std::string(c.outcome) == "running" ? 300ms : 5000ms), c.outcome);
      // A websocket-level ping is answered and changes nothing.
      if (std::string(c.outcome) == "running") {
        ASSERT_TRUE(relay.toListener(device, TestRelay::Send::ping));
        ASSERT_TRUE(relay.toListener(device, TestRelay::Send::text, Incoming(kDeviceA, fresh)));
        // In the case that already announced this id, the second announcement is a repetition and
        // ends the listener. After a pong it is the first, so the listener goes on.
        bool repeated = c.message == Incoming(kDeviceA, fresh);
        EXPECT_EQ(listening.error(repeated ? 5000ms : 300ms), repeated ? "stream_listener_event_denied" : "running");
      }
      parking.letGo();
    }
  }
}

// Blocks one reader and one writer on a dialled stream and shows that cancelling its context frees
// both, then does the same for the listener and a reader of an accepted stream.
TEST_F(ParkedTest, CancellingUnblocksReadAndWriteAndEndsTheListener) {
  std::stop_source stop;
  Context ctx;
  ctx.stop = stop.get_token();
  auto stream = a->Dial(ctx, kDeviceB);
  ASSERT_TRUE(parking.waitFor(1));

  std::atomic<bool> readEnded = false, writeEnded = false;
  std::string writeError;
  std::thread reader([&] {
    char buf[16];
    // A cancelled read reports the end of the stream by returning 0, whereas a cancelled write
    // throws.
    EXPECT_EQ(stream->read(buf, sizeof buf), 0u);
    readEnded = true;
  });
  std::thread writer([&] {
    std::string chunk(65536, 'x');
    try {
      // The loop has no exit but the exception: writes succeed until the buffers along the way are
      // full, then one blocks until the stream is closed.
      for (;;) stream->write(chunk.data(), chunk.size());  // the peer never reads
    } catch (const std::system_error& e) {
      writeError = e.code() == std::errc::broken_pipe ? "EPIPE" : e.what();
    }
    writeEnded = true;
  });
  // Gives both threads time to block; neither may end of its own accord before the cancellation.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(readEnded);
  EXPECT_FALSE(writeEnded);
  auto cancelled = Clock::now();
  stop.request_stop();
  reader.join();
  writer.join();
  EXPECT_LT(Clock::now() - cancelled, 1s);
  EXPECT_EQ(writeError, "EPIPE");

  // Cancelling the listener's context ends it and its accepted streams.
  auto& accepted = parking.streams.at(0);
  // The peer's unread chunks may still be queued, so the reader drains them before it meets the
  // end of the stream.
  std::thread acceptedReader([&] {
    char buf[1 << 16];
    while (accepted->read(buf, sizeof buf) != 0) {
    }
  });
  // Accepted streams are opened under the listener's context, so this one stop reaches both.
  listening->stop();
  // Cancellation has no code of its own here: the control socket's read fails, and Listen reports
  // that as an interruption.
  EXPECT_EQ(listening->error(), "stream_listener_interrupted");
  acceptedReader.join();
}

// One table for New's rules and every failure code of the connector.
TEST_F(ConnectorTest, FailureTable) {
  const std::string port = std::to_string(relay.port());
  // Only builds a connector, so the example hosts in the table are never contacted.
  auto newWith = [&](std::string url, bool loopback = true, std::string device = kDeviceA, bool token = true) {
    return CodeOfCall([&] {
      Config c;
      c.url = std::move(url);
      c.device = std::move(device);
      if (token) c.token = [] { return std::string("t"); };
      c.allowLoopback = loopback;
      Connector::New(c);
    });
  };
  auto dialWith = [&](std::function<std::string()> token, Timing timing = testing::FastTiming(),
                      std::string url = "", const std::string& peer = kDeviceB, Context ctx = {}) {
    Config c;
    c.url = url.empty() ? relay.url() : url;
    c.device = kDeviceA;
    c.token = std::move(token);
    c.allowLoopback = true;
    // Built outside CodeOfCall, so an error in the configuration is not mistaken for the result of
    // the dial.
    auto conn = Connector::New(c);
    conn->setTiming(timing);
    return CodeOfCall([&] { conn->Dial(ctx, peer); });
  };
  auto tokenA = [] { return std::string("token-device-a"); };
  auto withFaults = [&](TestRelay::Faults f, const std::function<std::string()>& run) {
    relay.setFaults(f);
    std::string code = run();
    // Takes the faults away again, so the cases that follow meet a relay that behaves normally.
    relay.setFaults({});
    return code;
  };
  // Nothing stops this listener before its code is read, so one that came up against expectation
  // would show as "running" after five seconds.
  auto listenCode = [&](const StreamHandler& h) {
    auto b = MakeConnector(relay, kDeviceB);
    Listening listening(b, h);
    return listening.error();
  };
  Parking parking;
  // With no time for ready, the write deadline has already passed when the hello is written, while
  // the handshake keeps its 2000 ms. The socket therefore connects and the hello is what fails.
  Timing noTime = testing::FastTiming();
  noTime.ready = 0ms;

  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string code;
  };
  const std::string h101(101, 'd');
  // Where a configuration has two faults, the table also fixes which one is reported: an http URL
  // alone gives "secure_stream_origin_required", but together with a bad device id it gives
  // "invalid_stream_origin", which New tests first.
  std::vector<Case> cases = {
      {"wss passes", [&] { return newWith("wss://relay.example/e2e/bridge"); }, ""},
      {"WSS upper case passes", [&] { return newWith("WSS://relay.example:8443/x/y/e2e/bridge"); }, ""},
      {"ws to 127.0.0.1 with loopback", [&] { return newWith("ws://127.0.0.1:9/e2e/bridge"); }, ""},
      {"unparsable", [&] { return newWith("wss://relay example/e2e/bridge"); }, "invalid_stream_origin"},
      {"bad port", [&] { return newWith("wss://relay:http/e2e/bridge"); }, "invalid_stream_origin"},
      {"no scheme", [&] { return newWith("relay/e2e/bridge"); }, "invalid_stream_origin"},
      {"no host", [&] { return newWith("wss:///e2e/bridge"); }, "invalid_stream_origin"},
      {"user information", [&] { return newWith("wss://u:p@relay/e2e/bridge"); }, "invalid_stream_origin"},
      {"query", [&] { return newWith("wss://relay/e2e/bridge?a=1"); }, "invalid_stream_origin"},
      {"fragment", [&] { return newWith("wss://relay/e2e/bridge#f"); }, "invalid_stream_origin"},
      {"no token function", [&] { return newWith("wss://relay/e2e/bridge", true, kDeviceA, false); },
       "invalid_stream_origin"},
      {"empty device", [&] { return newWith("wss://relay/e2e/bridge", true, ""); }, "invalid_stream_origin"},
      {"device of 101", [&] { return newWith("wss://relay/e2e/bridge", true, h101); }, "invalid_stream_origin"},
      {"bad device before bad scheme", [&] { return newWith("http://relay/e2e/bridge", true, "a b"); },
       "invalid_stream_origin"},
      {"http", [&] { return newWith("http://relay/e2e/bridge"); }, "secure_stream_origin_required"},
      {"ws without loopback", [&] { return newWith("ws://127.0.0.1:9/e2e/bridge", false); },
       "secure_stream_origin_required"},
      {"ws to localhost", [&] { return newWith("ws://localhost:9/e2e/bridge"); }, "secure_stream_origin_required"},
      {"ws to another host", [&] { return newWith("ws://10.0.0.1/e2e/bridge"); }, "secure_stream_origin_required"},
      {"ws to ::1", [&] { return newWith("ws://[::1]:9/e2e/bridge"); }, "secure_stream_origin_required"},
      {"trailing slash", [&] { return newWith("wss://relay/e2e/bridge/"); }, "invalid_stream_path"},
      {"other path", [&] { return newWith("wss://relay/bridge"); }, "invalid_stream_path"},
      {"no path", [&] { return newWith("wss://relay"); }, "invalid_stream_path"},

      {"token fails", [&] { return dialWith([]() -> std::string { throw std::runtime_error("no"); }); },
       "stream_session_unavailable"},
      {"token empty", [&] { return dialWith([] { return std::string(); }); }, "stream_session_unavailable"},
      {"token of 4097", [&] { return dialWith([] { return std::string(4097, 't'); }); },
       "stream_session_unavailable"},
      {"nothing listens", [&] { return dialWith(tokenA, testing::FastTiming(), "ws://127.0.0.1:1/e2e/bridge"); },
       "stream_transport_unavailable"},
      {"wss to a plain relay",
       [&] { return dialWith(tokenA, testing::FastTiming(), "wss://127.0.0.1:" + port + "/e2e/bridge"); },
       "stream_transport_unavailable"},
      {"hello past its deadline", [&] { return dialWith(tokenA, noTime); }, "stream_hello_failed"},
      {"own device", [&] { return dialWith(tokenA, testing::FastTiming(), "", kDeviceA); }, "stream_peer_denied"},
      {"bad peer", [&] { return dialWith(tokenA, testing::FastTiming(), "", "peer/x"); }, "stream_peer_denied"},
      {"no listener answers", [&] { return dialWith(tokenA); }, "stream_not_ready"},
      {"silent relay", [&] { return withFaults({.silent = true}, [&] { return dialWith(tokenA); }); },
       "stream_not_ready"},
      {"handler required", [&] { return listenCode(nullptr); }, "stream_handler_required"},
      {"silent relay to listener",
       [&] { return withFaults({.silent = true}, [&] { return listenCode(parking.handler()); }); },
       "stream_listener_not_ready"},
      {"listener ready for another device",
       [&] { return withFaults({.wrongListenerDevice = true}, [&] { return listenCode(parking.handler()); }); },
       "stream_listener_not_ready"},
  };
  for (const auto& c : cases) {
    // Dial checks the peer, and then the token, before it opens a socket. For those two codes the
    // relay must therefore have seen no new hello.
    size_t hellosBefore = relay.hellos().size();
    EXPECT_EQ(c.run(), c.code) << c.name;
    if (c.code == "stream_session_unavailable" || c.code == "stream_peer_denied") {
      EXPECT_EQ(relay.hellos().size(), hellosBefore) << c.name << ": nothing may be dialled";
    }
  }
  parking.letGo();
}

// A ready that never comes gives the same code, so a live listener is used here: the stream is
// really accepted, and what the dialler refuses is the wrong echo.
TEST_F(ParkedTest, ReadyMustEchoThePeerAndStream) {
  Context ctx;
  for (TestRelay::Faults f : {TestRelay::Faults{.wrongReadyPeer = true}, TestRelay::Faults{.wrongReadyStream = true}}) {
    relay.setFaults(f);
    EXPECT_EQ(CodeOfCall([&] { a->Dial(ctx, kDeviceB); }), "stream_not_ready");
  }
}

TEST_F(ConnectorTest, TokensAreAskedPerSocketAndSentUpTo4096Bytes) {
  std::atomic<int> asked = 0;
  Config c;
  c.url = relay.url("/prefix/more");
  c.device = kDeviceA;
  c.token = [&] {
    ++asked;
    // Exactly kMaxToken bytes, the longest token still admitted; the failure table shows that one
    // byte more is refused before dialling.
    return std::string(4096, 'k');
  };
  c.allowLoopback = true;
  auto a = Connector::New(c);
  a->setTiming(testing::FastTiming());
  relay.setToken(std::string(4096, 'k'), kDeviceA);
  Context ctx;
  EXPECT_EQ(CodeOfCall([&] { a->Dial(ctx, kDeviceB); }), "stream_not_ready");  // nobody listens
  EXPECT_EQ(CodeOfCall([&] { a->Dial(ctx, kDeviceB); }), "stream_not_ready");
  // One call for each dial: the token is not kept between sockets, so a renewed one is used from
  // the next dial on.
  EXPECT_EQ(asked, 2);
  auto hellos = relay.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_NE(hellos[0].find(std::string(4096, 'k')), std::string::npos);
}

// The wait for ready ends at the earlier of the connector's own limit and the context's deadline,
// here 1000 ms against 4000 ms. The code stays "stream_not_ready" whichever of the two ran out.
TEST_F(ConnectorTest, ContextDeadlineBoundsTheWaitForReady) {
  Timing slow = testing::FastTiming();
  slow.ready = 4000ms;
  auto a = MakeConnector(relay, kDeviceA, slow);
  relay.setFaults({.silent = true});
  auto start = Clock::now();
  EXPECT_EQ(CodeOfCall([&] { a->Dial(Context::WithTimeout(1000ms), kDeviceB); }), "stream_not_ready");
  auto took = Clock::now() - start;
  // The lower bound shows that the dial really waited for the silent relay and did not fail for
  // some other reason straight away.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3000ms);  // the ready wait alone would take 4000 ms
}

// A context that ended before the dial leaves nothing open: the dial fails
// at once instead of connecting a socket that no close could end.
TEST_F(ParkedTest, ADialUnderAnEndedContextFailsAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  Context ended;
  ended.stop = stop.get_token();
  auto dialled = std::async(std::launch::async, [&] { return CodeOfCall([&] { a->Dial(ended, kDeviceB); }); });
  ASSERT_EQ(dialled.wait_for(5s), std::future_status::ready);
  // Every failure to get a socket is reported under this one code, an ended context included.
  EXPECT_EQ(dialled.get(), "stream_transport_unavailable");
  EXPECT_TRUE(relay.opened().empty());
}

// The TCP sockets of this process with `port` at one end, as (descriptor,
// whether `port` is the local end); the listening socket is left out.
std::vector<std::pair<int, bool>> socketsOnPort(uint16_t port) {
  // The relay lives in this process, so one connection appears twice: as the connector's socket
  // and as the relay's.
  std::vector<std::pair<int, bool>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    int type = 0;
    socklen_t typeLen = sizeof type;
    // A listening socket has no peer, so getpeername fails on it, which is what leaves it out.
    // Descriptors that are no sockets, such as the one reading this directory, already fail the
    // first call.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    // Ports are stored in network byte order. The relay's accepted sockets have its port as their
    // local end, the connectors' sockets have it as their peer.
    if (ntohs(local.sin_port) == port || ntohs(peer.sin_port) == port) out.emplace_back(fd, ntohs(local.sin_port) == port);
  }
  return out;
}

// Every socket between the connectors and the relay, on either end, sends
// each message at once: the listener's, the dialled stream's and the
// accepted stream's.
TEST_F(ParkedTest, EverySocketToTheRelaySendsWithoutDelay) {
  auto stream = a->Dial(Context{}, kDeviceB);
  // Without this wait the sockets could be counted before the handler has its stream.
  ASSERT_TRUE(parking.waitFor(1));
  size_t dialled = 0, accepted = 0;
  for (auto [fd, relayEnd] : socketsOnPort(relay.port())) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << (relayEnd ? "accepted by the relay" : "dialled by a connector");
    ++(relayEnd ? accepted : dialled);
  }
  // Three connections are open, the listener's control socket, the dialled stream and the accepted
  // stream, and each is counted once at either end.
  EXPECT_EQ(dialled, 3u);
  EXPECT_EQ(accepted, 3u);
}

TEST_F(ParkedTest, OneListenerPerConnector) {
  try {
    // The listener started in SetUp holds the connector's listen lock, so this call throws on the
    // test's own thread before it opens a socket.
    b->Listen(Context{}, parking.handler());
    FAIL() << "a second listener ran";
  } catch (const ListenerActive& e) {
    EXPECT_STREQ(e.what(), "stream_listener_already_active");
  }
}

// Covers both ways a connector can be written out, the stream operator and the canonical record. A
// member added to fields() would show up in the second.
TEST_F(ConnectorTest, ShowsNothingOfItsConfiguration) {
  auto a = MakeConnector(relay, kDeviceA);
  std::ostringstream os;
  os << *a;
  EXPECT_EQ(os.str(), "<opaque-stream-connector>");
  EXPECT_EQ(Canonical(*a), R"({"protocol":"e2e-stream-v1"})");
}

}  // namespace
}  // namespace security::bridge
