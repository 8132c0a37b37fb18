/*
 * Runs the in-process stream transports against each other: one InProcessStreams hands out a
 * transport per device name, a Listening keeps one of them accepting, and the test body dials it
 * from another. The tests check the bytes in both directions, the codes of refused calls, how a
 * context ends its streams, and the bound on handlers running at once. A listener may not be
 * registered yet when its Listening exists, so the first dial to it is retried until it succeeds.
 * Handlers and test body meet only through promises, a shared future or a mutex with its condition
 * variable.
 */
#include "securetransport/bridge/in_process_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "securetransport/bridge/bridge_fixture.h"

namespace security::bridge {
namespace {

using namespace std::chrono_literals;
using testing::InProcessStreams;
using testing::Listening;

// The default token function gives a non-empty token, so a case about something else is not
// refused for its token. The cases about tokens pass their own function.
Config DeviceTransport(const std::string& device, std::function<std::string()> token = [] { return std::string("t"); }) {
  return Config{"", device, std::move(token), false};
}

// An empty result means that f returned normally, so a case that expects a code also fails when
// nothing is thrown.
std::string InProcessCode(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// One read may bring fewer bytes than asked, hence the loop. A read of 0 is the end of the stream,
// so the result can be shorter than n: asked for 7 from a stream that ends after 4, it returns
// those 4.
std::string ReadUpTo(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const size_t r = c.read(out.data() + got, n - got);
    if (r == 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

// Bytes go both ways between the dialler and the listener's handler, which
// learns the dialler's device; the listener's state is told both ends, and
// the listener ends with its context.
TEST(InProcessStreams, ADialledStreamReachesThePeersListener) {
  InProcessStreams streams;
  auto a = streams.transport(DeviceTransport("device-a"));
  auto b = streams.transport(DeviceTransport("device-b"));
  std::vector<bool> states;
  std::mutex mu;
  // Set before the listener starts, or the first change to true could be missed.
  b->ListenerState = [&](bool up) {
    std::lock_guard lock(mu);
    states.push_back(up);
  };
  std::promise<std::string> peerSeen;
  {
    Listening listening(b, [&](const Context&, const std::string& peer, std::unique_ptr<Conn> c) {
      // A promise takes one value, so this handler must run once only; the dial loop below stops
      // at its first success.
      peerSeen.set_value(peer);
      const std::string got = ReadUpTo(*c, 4);
      // The 3 is the length of "re:", so "ping" is answered with 7 bytes, the count that the
      // dialler reads.
      c->write(("re:" + got).data(), 3 + got.size());
    });
    std::unique_ptr<Conn> c;
    for (int i = 0; i < 500 && !c; ++i) {
      try {
        c = a->Dial(CallContext::WithTimeout(5s), "device-b");
      } catch (const StreamError&) {
        std::this_thread::sleep_for(2ms);  // the listener is not registered yet
      }
    }
    ASSERT_NE(c, nullptr);
    c->write("ping", 4);
    EXPECT_EQ(ReadUpTo(*c, 7), "re:ping");
    EXPECT_EQ(peerSeen.get_future().get(), "device-a");
    // The handler returned: the stream is closed.
    char byte;
    EXPECT_EQ(c->read(&byte, 1), 0u);
    // Stopped before the states are compared, as the change to false comes only when the listener
    // ends.
    listening.stop();
    EXPECT_EQ(listening.error(), "stream_listener_interrupted");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  // Without its listener the device takes no stream.
  EXPECT_EQ(InProcessCode([&] { a->Dial(CallContext::WithTimeout(5s), "device-b"); }), "stream_not_ready");
}

TEST(InProcessStreams, RefusalsCarryTheConnectorsCodes) {
  InProcessStreams streams;
  auto listener = streams.transport(DeviceTransport("device-b"));
  Listening listening(listener, [](const Context&, const std::string&, std::unique_ptr<Conn>) {});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string code;
  };
  const Case cases[] = {
      {"itself", [&] { streams.transport(DeviceTransport("device-a"))->Dial(CallContext{}, "device-a"); },
       "stream_peer_denied"},
      {"no ident", [&] { streams.transport(DeviceTransport("device-a"))->Dial(CallContext{}, "device b"); },
       "stream_peer_denied"},
      {"nobody listens", [&] { streams.transport(DeviceTransport("device-a"))->Dial(CallContext{}, "device-c"); },
       "stream_not_ready"},
      {"empty token",
       [&] { streams.transport(DeviceTransport("device-a", [] { return std::string(); }))->Dial(CallContext{}, "device-b"); },
       "stream_session_unavailable"},
      {"token too long",
       [&] {
         // One character over kMaxToken, the shortest token that is too long.
         streams.transport(DeviceTransport("device-a", [] { return std::string(Connector::kMaxToken + 1, 't'); }))
             ->Dial(CallContext{}, "device-b");
       },
       "stream_session_unavailable"},
      {"token fails",
       [&] {
         streams.transport(DeviceTransport("device-a", []() -> std::string { throw std::runtime_error("gone"); }))
             ->Dial(CallContext{}, "device-b");
       },
       "stream_session_unavailable"},
      {"ended context",
       [&] {
         // The stop is requested before the dial, so the call starts with a context that has
         // already ended.
         std::stop_source s;
         s.request_stop();
         CallContext ended;
         ended.stop = s.get_token();
         streams.transport(DeviceTransport("device-a"))->Dial(ended, "device-b");
       },
       "stream_transport_unavailable"},
      {"no token function", [&] { streams.transport(Config{"", "device-a", nullptr, false}); },
       "invalid_stream_origin"},
      {"device no ident", [&] { streams.transport(DeviceTransport("device a")); }, "invalid_stream_origin"},
      {"second listener", [&] { listener->Listen(CallContext{}, [](auto&&...) {}); },
       "stream_listener_already_active"},
      {"no handler", [&] { streams.transport(DeviceTransport("device-d"))->Listen(CallContext{}, nullptr); },
       "stream_handler_required"},
  };
  // The "second listener" case needs this listener still in place, and so do the dials to device-b
  // if their codes are to come from the tested cause.
  ASSERT_EQ(listening.error(200ms), "running");
  for (const Case& c : cases) EXPECT_EQ(InProcessCode(c.call), c.code) << c.name;
}

// The dialler's context ends the stream on both sides; the listener's
// context ends the streams it accepted.
TEST(InProcessStreams, AStreamEndsWithItsContext) {
  InProcessStreams streams;
  auto a = streams.transport(DeviceTransport("device-a"));
  auto b = streams.transport(DeviceTransport("device-b"));
  // The dialler writes nothing, so the handler's read can return only when the stream ends; the
  // value 0 records that end.
  std::promise<size_t> readOnAccept;
  Listening listening(b, [&](const Context&, const std::string&, std::unique_ptr<Conn> c) {
    char byte;
    readOnAccept.set_value(c->read(&byte, 1));
  });
  std::stop_source dialling;
  CallContext ctx;
  ctx.stop = dialling.get_token();
  std::unique_ptr<Conn> c;
  for (int i = 0; i < 500 && !c; ++i) {
    try {
      c = a->Dial(ctx, "device-b");
    } catch (const StreamError&) {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_NE(c, nullptr);
  // The test still holds c, so the end that both sides see comes from the context and not from a
  // closed connection.
  dialling.request_stop();
  EXPECT_EQ(readOnAccept.get_future().get(), 0u);
  char byte;
  EXPECT_EQ(c->read(&byte, 1), 0u);

  // A deadline bounds every wait, whatever the holder asks.
  std::unique_ptr<Conn> bounded;
  auto held = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = held->get_future().share();
  Listening parked(streams.transport(DeviceTransport("device-c")),
                   [release](const Context&, const std::string&, std::unique_ptr<Conn>) { release.wait(); });
  for (int i = 0; i < 500 && !bounded; ++i) {
    try {
      bounded = a->Dial(CallContext::WithTimeout(100ms), "device-c");
    } catch (const StreamError&) {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_NE(bounded, nullptr);
  // The parked handler keeps its end open until `held` is set, so with no read deadline asked for,
  // only the 100ms of the dial's context can end the read below.
  bounded->setReadDeadline(Conn::kNoDeadline);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bounded->read(&byte, 1), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  held->set_value();
}

// At most kSlots accepted streams run at once; a freed slot takes the next.
TEST(InProcessStreams, AtMostFourAcceptedStreamsAtOnce) {
  // The handlers' state outlives the transports: the last accepted stream's
  // handler may still run until its transport is destroyed.
  std::mutex mu;
  std::condition_variable changed;
  size_t running = 0;
  bool release = false;
  InProcessStreams streams;
  auto a = streams.transport(DeviceTransport("device-a"));
  auto b = streams.transport(DeviceTransport("device-b"));
  Listening listening(b, [&](const Context&, const std::string&, std::unique_ptr<Conn>) {
    std::unique_lock lock(mu);
    ++running;
    changed.notify_all();
    // The wait gives up mu, so the other handlers can enter and count themselves while this one is
    // parked.
    changed.wait(lock, [&] { return release; });
    --running;
    changed.notify_all();
  });
  std::vector<std::unique_ptr<Conn>> held;
  while (held.empty()) {
    try {
      held.push_back(a->Dial(CallContext{}, "device-b"));
    } catch (const StreamError&) {
      std::this_thread::sleep_for(2ms);
    }
  }
  // Starts at 1 because `held` already has the first stream. No retry is needed: that first dial
  // proved the listener registered.
  for (size_t i = 1; i < Connector::kSlots; ++i) held.push_back(a->Dial(CallContext{}, "device-b"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == Connector::kSlots; }));
  }
  // A listener with all slots taken answers with the same code as a device without a listener.
  EXPECT_EQ(InProcessCode([&] { a->Dial(CallContext{}, "device-b"); }), "stream_not_ready");
  {
    std::unique_lock lock(mu);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 0; }));
  }
  // The tasks have left their slots once the handlers returned.
  std::unique_ptr<Conn> next;
  // `running` reaches 0 just before the handlers return, so a slot may still be taken for a moment
  // and the dial is retried. `release` stays true, so the handler of this stream does not park.
  for (int i = 0; i < 500 && !next; ++i) {
    try {
      next = a->Dial(CallContext{}, "device-b");
    } catch (const StreamError&) {
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_NE(next, nullptr);
}

}  // namespace
}  // namespace security::bridge
