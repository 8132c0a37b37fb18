/*
 * Tests the peer-facing memory run and the parts it is made of: the native session server, the
 * approved-delivery worker with its cycle, event sync, and the waiting and child contexts beneath
 * them. Clients talk over a TestRelay, while a ScriptedBroker stands for the store and throws on
 * calls that a test did not script. Loops that would run on are ended by a stop source or by a
 * PauseRecorder, which replaces the client's pause and so also removes the real waiting. Errors
 * are compared by their text through errorOf. Server threads must be stopped before they are
 * joined.
 */
#include "securetransport/bridge/memory_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "security/cancel.h"
#include "security/crypto.h"
#include "securetransport/bridge/bridge_fixture.h"
#include "securetransport/bridge/memory_worker.h"
#include "security/peer/session_fixture.h"

namespace security::bridge {
namespace {

using namespace std::chrono_literals;

// A null pointer gives an empty text, the same as "no error" in errorOf, so outcomes that carry an
// exception_ptr and calls that throw can be compared alike.
std::string textOf(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// Returns the text of what f throws, or "" when it returns. It is also wrapped around the body of
// server threads, where an exception that left the thread would terminate the process.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (...) {
    return textOf(std::current_exception());
  }
  return "";
}

// The broker side as each test scripts it; an unscripted call fails the
// test's expectation with "unscripted".
struct ScriptedBroker final : NativeMemoryDelivery, NativeApprovedMemory, NativeMemoryEvents {
  // The scripts are plain function members without a lock. A test sets them before the calls
  // start, or changes them only between calls.
  std::function<std::pair<Signed, MemoryDelivery>(const std::string& peer)> begin;
  std::function<std::vector<std::string>()> peers;
  std::function<std::vector<std::string>()> sources;
  std::function<int64_t(const std::string& peer)> offset;

  std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(const std::string&, const std::string& peer,
                                                        const std::string&) override {
    if (!begin) throw std::runtime_error("unscripted");
    return begin(peer);
  }
  MemoryDelivery ConfirmMemoryDelivery(const std::string&, const std::string&, const std::string&,
                                       const std::string&) override {
    throw std::runtime_error("unscripted");
  }
  std::optional<MemoryDelivery> ApprovedMemoryDelivery(const std::string&, const std::string&) override {
    throw std::runtime_error("unscripted");
  }
  std::vector<std::string> ApprovedMemoryPeers(const std::string&) override {
    if (!peers) throw std::runtime_error("unscripted");
    return peers();
  }
  std::pair<Signed, MemoryDelivery> BeginApprovedMemoryDelivery(const std::string&, const std::string&,
                                                                const std::string&) override {
    throw std::runtime_error("unscripted");
  }
  MemoryDelivery ConfirmApprovedMemoryDelivery(const std::string&, const std::string&, const std::string&,
                                               const std::string&) override {
    throw std::runtime_error("unscripted");
  }
  MemoryDelivery StageApprovedMemoryDelivery(const std::string&, const std::string&,
                                             const MemoryConsentInfo&) override {
    throw std::runtime_error("unscripted");
  }
  // Gets the offset the page was asked for together with the page. The script moves its own
  // cursor, as `offset` is where the next pass reads it from.
  std::function<void(int64_t offset, const MemoryEventPage& page)> apply;
  void ApplyMemoryEvents(const ChannelBinding&, int64_t offset, const MemoryEventPage& page) override {
    if (!apply) throw std::runtime_error("unscripted");
    apply(offset, page);
  }
  MemoryEventPage MemoryEventsFor(const ChannelBinding&, int64_t) override { throw std::runtime_error("unscripted"); }
  int64_t MemorySyncOffset(const std::string&, const std::string& peer) override {
    if (!offset) throw std::runtime_error("unscripted");
    return offset(peer);
  }
  std::vector<std::string> MemorySyncSources(const std::string&) override {
    if (!sources) throw std::runtime_error("unscripted");
    return sources();
  }
};

// Only the plain delivery steps.
struct PlainDelivery final : NativeMemoryDelivery {
  // Lacks the approved-delivery interface, so a cast to NativeApprovedMemory yields null. That is
  // what the "approved_memory_worker_unavailable" cases rely on; the empty results are never
  // looked at.
  std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(const std::string&, const std::string&,
                                                        const std::string&) override {
    return {};
  }
  MemoryDelivery ConfirmMemoryDelivery(const std::string&, const std::string&, const std::string&,
                                       const std::string&) override {
    return {};
  }
};

// Records each asked pause; after `limit` of them it ends the context the
// way a wait would when its context is cancelled.
struct PauseRecorder {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> asked;
  size_t limit;
  std::stop_source stop;
  explicit PauseRecorder(size_t limit) : limit(limit) {}
  // The returned function keeps a pointer to this recorder, so the recorder must outlive every use
  // of the client it is set on. It never sleeps: it notes the duration and returns at once.
  Pause seam() {
    return [this](const Context&, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      asked.push_back(d);
      // The pause that reaches the limit is recorded before the throw. With a limit of 2, `asked`
      // ends with two entries and the loop under test sees the cancellation in its second pause.
      if (asked.size() >= limit) {
        stop.request_stop();
        throw Cancelled();
      }
    };
  }
  // The context to hand to the loop under test: its stop token is the one that the last pause
  // sets, so the loop finds its context ended as well as its pause cancelled.
  Context ctx() {
    Context c;
    c.stop = stop.get_token();
    return c;
  }
};

// For tests in which no session should come about: the stream is closed and the open rejected,
// whichever side asks.
NativeOpen refusingOpen() {
  return [](const Context&, std::unique_ptr<Conn> stream, const std::string&, bool) -> std::unique_ptr<SecureSession> {
    stream->close();
    throw Rejected("tunnel_unavailable");
  };
}

// Opens the pinned session of `binding` under `key` over a relayed stream.
NativeOpen pinnedOpener(ChannelBinding binding, const SecretBytes& key) {
  // The binding is copied but the key is held by reference, so the key must outlive the opener and
  // every copy of the client that carries it.
  return [binding, &key](const Context& ctx, std::unique_ptr<Conn> stream, const std::string&, bool server) {
    // The opening is bounded by the context's deadline; a context without one opens without a time
    // limit.
    return OpenPinnedSession(std::move(stream), binding, key.view(), server, ctx.deadline.value_or(Conn::kNoDeadline));
  };
}

// Two devices of one pair on a relay: "device-1" serves, "device-2" dials,
// each with the pinned-session opener of its end.
struct RelayedPair {
  // Declared first and so destroyed last, because the openers in the two clients refer to the keys
  // passed from it.
  security::testing::Pair p;
  TestRelay relay;
  Client server, client;
  RelayedPair() {
    relay.setToken("token-device-1", "device-1");
    relay.setToken("token-device-2", "device-2");
    server = Client{testing::MakeConnector(relay, "device-1"), pinnedOpener(p.serverBinding(), p.serverKey())};
    client = Client{testing::MakeConnector(relay, "device-2"), pinnedOpener(p.clientBinding(), p.clientKey())};
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.setToken("token-device-a", testing::kDeviceA);
    relay.setToken("token-device-b", testing::kDeviceB);
    client.Transport = testing::MakeConnector(relay, testing::kDeviceA);
    client.Open = refusingOpen();
  }
  TestRelay relay;
  Client client;
};

// The smallest set of handlers that the server accepts: one handler and no network, engine or
// events.
InboundHandlers consentOnly() {
  InboundHandlers h;
  h.memoryConsent = [](const ChannelBinding&) { return MemoryConsentInfo{}; };
  return h;
}

// The relay drops each listener, so every round of the server ends in one pause. The recorder
// stops it at the ninth, which makes nine listeners in all.
TEST_F(RuntimeTest, ADroppedListenerIsStartedAgainAfterADoublingDelayUpTo5Seconds) {
  relay.setFaults({.dropListeners = true});
  std::atomic<int> ready{0}, ended{0};
  client.Transport->ListenerState = [&](bool up) { (up ? ready : ended)++; };
  PauseRecorder pauses(9);
  client.pause = pauses.seam();
  EXPECT_EQ(errorOf([&] { client.ServeNative(pauses.ctx(), consentOnly()); }), "context_cancelled");
  using ms = std::chrono::milliseconds;
  // Doubling from 250ms gives 4000ms at the fifth pause; the sixth would be 8000ms and is held at
  // 5000ms. The delay does not start over although each listener was up for a moment.
  EXPECT_EQ(pauses.asked, (std::vector<ms>{250ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms, 5000ms, 5000ms}));
  EXPECT_EQ(ready.load(), 9);
  EXPECT_GE(ended.load(), 9);
}

TEST_F(RuntimeTest, ServingNeedsAConnectorAnOpenerAValidNetworkAndAHandler) {
  struct Case {
    const char* name;
    std::function<void(Client&, InboundHandlers&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no connector", [](Client& c, InboundHandlers&) { c.Transport.reset(); }, "native_stream_unavailable"},
      {"no opener", [](Client& c, InboundHandlers&) { c.Open = nullptr; }, "native_stream_unavailable"},
      {"bad network", [](Client&, InboundHandlers& h) { h.network = "net 1"; }, "native_stream_unavailable"},
      {"no handler", [](Client&, InboundHandlers& h) { h = InboundHandlers{}; }, "native_stream_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copies, so the fixture's client stays whole for the next one.
    Client cl = client;
    InboundHandlers h = consentOnly();
    c.change(cl, h);
    const Context ctx = Context::WithTimeout(2s);
    EXPECT_EQ(errorOf([&] { cl.ServeNative(ctx, h); }), c.error);
    EXPECT_EQ(errorOf([&] { cl.ListenNative(ctx, h); }), c.error);
  }
  // The refusals above come before the relay is contacted.
  EXPECT_TRUE(relay.hellos().empty());
}

// A listener that is already active is not treated like a dropped one: the server gives up with
// the error instead of pausing and trying again.
TEST_F(RuntimeTest, ServingWhileTheConnectorListensEndsAtOnce) {
  testing::Listening other(client.Transport, [](const Context&, const std::string&, std::unique_ptr<Conn>) {});
  ASSERT_TRUE(relay.waitListener(testing::kDeviceA, 5s));
  EXPECT_EQ(errorOf([&] { client.ServeNative(Context::WithTimeout(5s), consentOnly()); }),
            "stream_listener_already_active");
}

TEST_F(RuntimeTest, ApprovedPeerListsThatEndTheLoop) {
  auto many = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("peer-" + std::to_string(i));
    return v;
  };
  struct Case {
    std::vector<std::string> peers;
    std::string error;
  };
  // The limit on the count, a repeated name, a name with a space and an empty name each end the
  // loop with an error, rather than the bad entries being skipped.
  const Case cases[] = {
      {many(129), "memory_peer_limit"},
      {{"peer-1", "peer-2", "peer-1"}, "invalid_memory_peer_list"},
      {{"peer-1", "peer 2"}, "invalid_memory_peer_list"},
      {{""}, "invalid_memory_peer_list"},
  };
  for (const Case& c : cases) {
    auto broker = std::make_shared<ScriptedBroker>();
    broker->peers = [&] { return c.peers; };
    MemoryWorker w{{}, client, "net-1", broker, {}};
    EXPECT_EQ(errorOf([&] { w.RunApproved(Context::WithTimeout(5s), 1s, {}); }), c.error);
  }
  auto failing = std::make_shared<ScriptedBroker>();
  failing->peers = []() -> std::vector<std::string> { throw Rejected("memory_network_denied"); };
  MemoryWorker w{{}, client, "net-1", failing, {}};
  EXPECT_EQ(errorOf([&] { w.RunApproved(Context::WithTimeout(5s), 1s, {}); }), "memory_network_denied");
  // The same worker with a store that cannot do approved delivery is refused before any list of
  // peers is asked for.
  w.Store = std::make_shared<PlainDelivery>();
  EXPECT_EQ(errorOf([&] { w.RunApproved(Context::WithTimeout(5s), 1s, {}); }), "approved_memory_worker_unavailable");
}

TEST_F(RuntimeTest, CyclesWaitTheIntervalAndAShortOneIsRaisedTo5Seconds) {
  // A short interval is replaced, not rounded up to a smaller minimum: 500ms and 0ms both become
  // 5000ms, while 1500ms is kept as it is.
  for (auto [interval, expected] : {std::pair{500ms, 5000ms}, std::pair{0ms, 5000ms}, std::pair{1500ms, 1500ms}}) {
    auto broker = std::make_shared<ScriptedBroker>();
    int lists = 0;
    broker->peers = [&] {
      ++lists;
      return std::vector<std::string>{};
    };
    broker->sources = [&] { return std::vector<std::string>{}; };
    PauseRecorder pauses(2);
    client.pause = pauses.seam();
    MemoryWorker w{{}, client, "net-1", broker, {}};
    // The init-capture makes a copy of `interval`, as a structured binding cannot be captured by
    // reference before C++20.
    EXPECT_EQ(errorOf([&, interval = interval] { w.RunApproved(pauses.ctx(), interval, {}); }), "context_cancelled");
    EXPECT_EQ(pauses.asked, (std::vector<std::chrono::milliseconds>{expected, expected}));
    // The list is read before each pause. The second pause cancels, so two pauses mean two lists
    // and no third.
    EXPECT_EQ(lists, 2);
    // A new recorder is needed because the stop source of the first one has already been
    // triggered. The event sweeps follow the same rule for the interval.
    PauseRecorder sweeps(2);
    client.pause = sweeps.seam();
    EXPECT_EQ(errorOf([&, interval = interval] { client.runMemoryEvents(sweeps.ctx(), "net-1", broker.get(), interval); }),
              "context_cancelled");
    EXPECT_EQ(sweeps.asked, (std::vector<std::chrono::milliseconds>{expected, expected}));
  }
}

TEST(ApprovedCycle, RunsFourAtATimeAndReportsInOrderOfCompletion) {
  std::vector<std::string> peers;
  for (int i = 0; i < 128; ++i) peers.push_back("peer-" + std::to_string(i));
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0, started = 0;
  std::vector<std::string> reported;
  // Runs on several threads at once, so the counters are touched only under mu. The lock is
  // released on return, before the report for this peer, which takes mu itself.
  const DeliveryFunction deliver = [&](const Context& ctx, const std::string& peer) {
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    ++started;
    EXPECT_TRUE(ctx.deadline.has_value());
    // The first four wait until all four run at once; the first peer
    // finishes only after every other one was reported.
    cv.notify_all();
    // Holds the first deliveries until four have started, which shows that four do run together. A
    // cycle that ran fewer at once would never pass this point.
    cv.wait(lock, [&] { return started >= 4; });
    // The first peer keeps one of the four places until the 127 others are reported through the
    // remaining three. That works only if a result is reported on completion and not in the order
    // of the list.
    if (peer == "peer-0") cv.wait(lock, [&] { return reported.size() == 127; });
    --inFlight;
    return DeliveryOutcome{MemoryDelivery{"r-" + peer, "", "delivered"}, nullptr};
  };
  runApprovedCycle(Context::WithTimeout(30s), peers, deliver,
                   [&](const std::string& peer, const MemoryDelivery& d, std::exception_ptr e) {
                     EXPECT_EQ(d.requestID, "r-" + peer);
                     EXPECT_FALSE(e);
                     std::lock_guard lock(mu);
                     reported.push_back(peer);
                     cv.notify_all();
                   });
  // The gate above forces at least four at once, so a maximum of exactly 4 shows that a fifth
  // never joined them.
  EXPECT_EQ(most, 4);
  ASSERT_EQ(reported.size(), 128u);
  EXPECT_EQ(reported.back(), "peer-0");
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), 128u);
}

TEST(ApprovedCycle, PeersNotStartedWhenTheCycleEndsGetNoResult) {
  std::vector<std::string> peers;
  for (int i = 0; i < 10; ++i) peers.push_back("peer-" + std::to_string(i));
  std::stop_source stop;
  Context ctx;
  ctx.stop = stop.get_token();
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  const DeliveryFunction deliver = [&](const Context& c, const std::string&) {
    std::unique_lock lock(mu);
    // The fourth delivery to start ends the context. The others wait for it, so none of the first
    // four can finish early and let a fifth begin while the context is still live.
    if (++started == 4) {
      stop.request_stop();
      cv.notify_all();
    }
    cv.wait(lock, [&] { return started >= 4; });
    return DeliveryOutcome{{}, c.ended() ? std::make_exception_ptr(Cancelled()) : nullptr};
  };
  std::vector<std::string> errors;
  runApprovedCycle(ctx, peers, deliver, [&](const std::string&, const MemoryDelivery&, std::exception_ptr e) {
    errors.push_back(textOf(e));
  });
  // Of the ten peers, four were started and report the cancellation. The other six were never
  // started and are not reported, not even with an error.
  EXPECT_EQ(errors, std::vector<std::string>(4, "context_cancelled"));
}

TEST_F(RuntimeTest, ASendEndsWithoutDiallingWhenTheRecordSaysSo) {
  struct Case {
    std::string phase, requestID, error;
  };
  // A record already delivered ends the send without an error. One that is only "prepared", or has
  // an unknown phase, ends it with memory_journal_not_frozen; the record is handed back in each
  // case.
  const Case cases[] = {
      {"delivered", "req-1", ""},
      {"prepared", "req-1", "memory_journal_not_frozen"},
      {"unknown", "req-2", "memory_journal_not_frozen"},
  };
  for (const Case& c : cases) {
    auto broker = std::make_shared<ScriptedBroker>();
    broker->begin = [&](const std::string&) {
      return std::pair{Signed{}, MemoryDelivery{c.requestID, "", c.phase}};
    };
    MemoryWorker w{{}, client, "net-1", broker, {}};
    DeliveryOutcome out = w.Send(Context::WithTimeout(5s), testing::kDeviceB, "req-1");
    EXPECT_EQ(textOf(out.error), c.error);
    EXPECT_EQ(out.delivery.phase, c.phase);
  }
  // A refusal by the broker comes back inside the outcome; Send does not throw it.
  auto failing = std::make_shared<ScriptedBroker>();
  failing->begin = [](const std::string&) -> std::pair<Signed, MemoryDelivery> {
    throw Rejected("memory_delivery_conflict");
  };
  MemoryWorker w{{}, client, "net-1", failing, {}};
  EXPECT_EQ(textOf(w.Send(Context::WithTimeout(5s), testing::kDeviceB, "req-1").error), "memory_delivery_conflict");
  // The space makes the network name invalid. Both entry points then refuse, each with its own
  // code, and the script that would throw memory_delivery_conflict no longer decides the result.
  w.Network = "net 1";
  EXPECT_EQ(textOf(w.Send(Context::WithTimeout(5s), testing::kDeviceB, "req-1").error), "memory_worker_unavailable");
  EXPECT_EQ(textOf(w.DeliverApproved(Context::WithTimeout(5s), testing::kDeviceB).error),
            "approved_memory_worker_unavailable");
  EXPECT_TRUE(relay.opened().empty());
}

TEST_F(RuntimeTest, EventSyncPullsOnlyConfirmedSourcesAndDropsAFailingPass) {
  auto broker = std::make_shared<ScriptedBroker>();
  broker->sources = [] { return std::vector<std::string>{"source-1", "source-2"}; };
  std::vector<std::string> asked;
  // Throwing here ends a pass before it dials, while `asked` still shows which sources were tried
  // and in what order.
  broker->offset = [&](const std::string& peer) -> int64_t {
    asked.push_back(peer);
    throw Rejected("memory_cursor_denied");
  };
  // source-3 is not among the broker's sources, so the pass is refused before its cursor is even
  // looked up.
  EXPECT_EQ(errorOf([&] { client.SyncMemoryEvents(Context::WithTimeout(5s), "net-1", "source-3", broker.get()); }),
            "memory_source_not_confirmed");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(errorOf([&] { client.SyncMemoryEvents(Context::WithTimeout(5s), "net-1", "source-1", nullptr); }),
            "memory_events_unavailable");
  // Both sources are tried in the first sweep, although the first fails.
  PauseRecorder pauses(1);
  client.pause = pauses.seam();
  EXPECT_EQ(errorOf([&] { client.runMemoryEvents(pauses.ctx(), "net-1", broker.get(), 1s); }), "context_cancelled");
  EXPECT_EQ(asked, (std::vector<std::string>{"source-1", "source-2"}));
  EXPECT_TRUE(relay.opened().empty());

  // An error from one source's pass leaves the sweep going, but one that concerns the list itself
  // ends the loop: here 33 sources are too many, and below the list cannot be read.
  broker->sources = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 33; ++i) v.push_back("source-" + std::to_string(i));
    return v;
  };
  EXPECT_EQ(errorOf([&] { client.runMemoryEvents(Context::WithTimeout(5s), "net-1", broker.get(), 1s); }),
            "memory_source_limit");
  broker->sources = []() -> std::vector<std::string> { throw Rejected("memory_source_trust_changed"); };
  EXPECT_EQ(errorOf([&] { client.runMemoryEvents(Context::WithTimeout(5s), "net-1", broker.get(), 1s); }),
            "memory_source_trust_changed");
}

// Two passes from one source can overlap (the interval's sweep and the pass
// before a text generation): a pass whose page meets a cursor that the
// other one moved goes on from the moved cursor to the end of the source's
// log, and every other refusal of a page still ends the pass.
TEST(EventSyncPass, APassThatMeetsAMovedCursorGoesOnFromIt) {
  RelayedPair pair;
  security::testing::Pair& p = pair.p;
  TestRelay& relay = pair.relay;
  Client& source = pair.server;
  Client& puller = pair.client;
  // The source's log holds 12 events, served 6 to a page.
  InboundHandlers h;
  h.memoryEvents = [](const ChannelBinding& b, int64_t offset) {
    MemoryEventPage page;
    page.network = b.network;
    page.items.markPresent();
    // At offset 0 this gives events 0 to 5 with nextOffset 6; at offset 6 it gives 6 to 11 with
    // nextOffset 12, which sets done.
    for (int64_t i = offset; i < std::min<int64_t>(offset + 6, 12); ++i) {
      page.items.push_back(Signed{"event-" + std::to_string(i), "signature"});
    }
    page.nextOffset = offset + int64_t(page.items.size());
    page.done = page.nextOffset == 12;
    return page;
  };
  std::stop_source stop;
  Context serving;
  serving.stop = stop.get_token();
  std::thread serverThread([&] { errorOf([&] { source.ServeNative(serving, h); }); });
  ASSERT_TRUE(relay.waitListener("device-1", 5s));

  const std::string peer = p.serverBinding().local;
  const std::string network = p.serverBinding().network;
  // The same course of events is played twice and only the refusal's code differs, so the code
  // alone decides whether the pass goes on.
  for (const char* refusal : {"memory_cursor_changed", "memory_page_denied"}) {
    SCOPED_TRACE(refusal);
    auto broker = std::make_shared<ScriptedBroker>();
    broker->sources = [&] { return std::vector<std::string>{peer}; };
    int64_t cursor = 0;
    broker->offset = [&](const std::string&) { return cursor; };
    std::vector<int64_t> applied;
    broker->apply = [&](int64_t offset, const MemoryEventPage& page) {
      // True for the first page only, as the marker -1 is pushed in the same step. The cursor
      // moves before the throw, so a pass that reads it again finds 6.
      if (applied.empty() && offset == 0 && cursor == 0) {
        // The other pass applies the first page meanwhile.
        cursor = 6;
        applied.push_back(-1);
        throw Rejected(refusal);
      }
      // After the refusal every page must start at the moved cursor; asking for offset 0 again
      // would fail here.
      ASSERT_EQ(offset, cursor);
      applied.push_back(offset);
      cursor = page.nextOffset;
    };
    const std::string code = errorOf([&] { puller.SyncMemoryEvents(Context::WithTimeout(20s), network, peer, broker.get()); });
    if (std::string(refusal) == "memory_cursor_changed") {
      EXPECT_EQ(code, "");
      // The marker, then the page from offset 6. The first page is not applied again, and the pass
      // still reaches the end at 12.
      EXPECT_EQ(applied, (std::vector<int64_t>{-1, 6}));
      EXPECT_EQ(cursor, 12);
    } else {
      EXPECT_EQ(code, refusal);
      EXPECT_EQ(applied, std::vector<int64_t>{-1});
    }
  }
  // The server loop ends only with its context, so the stop must come before the join, or the join
  // would not return.
  stop.request_stop();
  serverThread.join();
}

// Each page's checks prove the same peer record again, on the serving side
// and on the pulling side. Within one pass the record's signature costs one
// verification on each side however many pages the pass takes; a record
// with other bytes is verified (and refused) on every page; the next pass
// verifies the record afresh.
TEST(EventSyncPass, APassVerifiesTheSamePeerRecordOnce) {
  RelayedPair pair;
  const SecretBytes ownerKey = GenerateEd25519Key();
  const Ed25519Signer owner(ownerKey.view());
  const std::string record = "peer record of device-1";
  const std::string signature = owner.sign(record);
  const std::string forged = "peer record of device-9";
  constexpr int64_t kEvents = 24;  // four pages
  std::mutex mu;
  // Per page, the verifications that the two records cost.
  std::vector<uint64_t> served, pulled;
  int refusedForgeries = 0;
  // Runs in the server's handler for `served` and in the broker's apply for `pulled`. These can be
  // on different threads, hence the lock around what both write.
  auto checkRecords = [&](std::vector<uint64_t>& cost) {
    // The counter belongs to the calling thread, so the difference covers just the two checks made
    // here, not verifications on other threads or those made earlier on this one.
    const uint64_t before = ed25519ThreadVerifications();
    const bool genuine = Ed25519Verify(owner.publicKey(), record, signature);
    // The genuine signature over other bytes: it must be refused on every page, although the same
    // signature was accepted for the true record a moment before.
    const bool forgery = Ed25519Verify(owner.publicKey(), forged, signature);
    const uint64_t spent = ed25519ThreadVerifications() - before;
    std::lock_guard lock(mu);
    EXPECT_TRUE(genuine);
    if (!forgery) ++refusedForgeries;
    cost.push_back(spent);
  };
  InboundHandlers h;
  h.memoryEvents = [&](const ChannelBinding& b, int64_t offset) {
    checkRecords(served);
    MemoryEventPage page;
    page.network = b.network;
    page.items.markPresent();
    for (int64_t i = offset; i < std::min<int64_t>(offset + 6, kEvents); ++i) {
      page.items.push_back(Signed{"event-" + std::to_string(i), "signature"});
    }
    page.nextOffset = offset + int64_t(page.items.size());
    page.done = page.nextOffset == kEvents;
    return page;
  };
  std::stop_source stop;
  Context serving;
  serving.stop = stop.get_token();
  std::thread serverThread([&] { errorOf([&] { pair.server.ServeNative(serving, h); }); });
  ASSERT_TRUE(pair.relay.waitListener("device-1", 5s));

  const std::string peer = pair.p.serverBinding().local;
  const std::string network = pair.p.serverBinding().network;
  auto broker = std::make_shared<ScriptedBroker>();
  broker->sources = [&] { return std::vector<std::string>{peer}; };
  int64_t cursor = 0;
  broker->offset = [&](const std::string&) { return cursor; };
  broker->apply = [&](int64_t, const MemoryEventPage& page) {
    checkRecords(pulled);
    cursor = page.nextOffset;
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Starting again at 0 makes the second pass pull the same four pages. If anything were
    // remembered from the first pass, its first page would cost less than 2.
    cursor = 0;
    served.clear();
    pulled.clear();
    EXPECT_EQ(errorOf([&] { pair.client.SyncMemoryEvents(Context::WithTimeout(20s), network, peer, broker.get()); }),
              "");
    std::lock_guard lock(mu);
    // The first page pays for the genuine record and for the forgery; each
    // later page only for the forgery, which is never remembered.
    const std::vector<uint64_t> expected{2, 1, 1, 1};
    EXPECT_EQ(served, expected);
    EXPECT_EQ(pulled, expected);
  }
  // One forgery per page on each side: 2 passes of 4 pages on 2 sides make 16 refusals.
  EXPECT_EQ(refusedForgeries, 16);
  stop.request_stop();
  serverThread.join();
}

TEST_F(RuntimeTest, ARunNeedsItsPartsAndAnApprovedStore) {
  struct Case {
    const char* name;
    std::function<void(MemoryPeerRuntime&)> change;
    std::string error;
  };
  // Each change breaks one part of a complete runtime. Only the plain store has a code of its own,
  // since its other parts are all present when the store is examined.
  const Case cases[] = {
      {"no connector", [](MemoryPeerRuntime& r) { r.client.Transport.reset(); }, "memory_runtime_unavailable"},
      {"no opener", [](MemoryPeerRuntime& r) { r.client.Open = nullptr; }, "memory_runtime_unavailable"},
      {"bad network", [](MemoryPeerRuntime& r) { r.Network = ""; }, "memory_runtime_unavailable"},
      {"no acceptance", [](MemoryPeerRuntime& r) { r.Accept = nullptr; }, "memory_runtime_unavailable"},
      {"no consent", [](MemoryPeerRuntime& r) { r.Consent = nullptr; }, "memory_runtime_unavailable"},
      {"plain store", [](MemoryPeerRuntime& r) { r.Store = std::make_shared<PlainDelivery>(); },
       "approved_memory_worker_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPeerRuntime r;
    r.client = client;
    r.Network = "net-1";
    r.Store = std::make_shared<ScriptedBroker>();
    r.Accept = [](const Signed&, const ChannelBinding&) {};
    r.Consent = [](const ChannelBinding&) { return MemoryConsentInfo{}; };
    c.change(r);
    EXPECT_EQ(errorOf([&] { r.Run(Context::WithTimeout(5s), 1s, {}); }), c.error);
  }
  // Every refusal comes before a task starts, so no listener has reached the relay.
  EXPECT_TRUE(relay.hellos().empty());
}

TEST_F(RuntimeTest, TheFirstTaskToEndEndsTheRun) {
  // Event sync fails once the session server's listener is up; the run
  // ends with that error after the listener has ended too.
  std::atomic<bool> listenerUp{false}, everUp{false};
  auto broker = std::make_shared<ScriptedBroker>();
  broker->peers = [] { return std::vector<std::string>{}; };
  // The first sweeps find no sources and do nothing. Once the listener has been up, the list
  // itself fails, which ends event sync and with it the run.
  broker->sources = [&]() -> std::vector<std::string> {
    if (everUp) throw Rejected("memory_receive_recovery_required");
    return {};
  };
  MemoryPeerRuntime r;
  r.client = client;
  // Replaces the long wait between sweeps with 5ms, so the list is soon asked for again after the
  // listener is up. It still waits within the context, so a cancelled run ends its pauses.
  r.client.pause = [](const Context& ctx, std::chrono::milliseconds) { WaitWithin(ctx, 5ms); };
  r.client.Transport->ListenerState = [&](bool up) {
    // Two flags are kept: `everUp` stays true and triggers the failure, while `listenerUp` follows
    // the present state and shows at the end whether the listener is gone.
    listenerUp = up;
    if (up) everUp = true;
  };
  r.Network = "net-1";
  r.Store = broker;
  r.Accept = [](const Signed&, const ChannelBinding&) {};
  r.Consent = [](const ChannelBinding&) { return MemoryConsentInfo{}; };
  EXPECT_EQ(errorOf([&] { r.Run(Context::WithTimeout(20s), 1s, {}); }), "memory_receive_recovery_required");
  EXPECT_TRUE(everUp.load());
  // Checked straight after Run without waiting, so it holds only if the run returned after the
  // listener had ended.
  EXPECT_FALSE(listenerUp.load());
}

// An inbound session still busy in the broker when the run's context ends
// (here its opener, which the node answers from the broker) holds the run:
// the run returns only once that session has ended, so nothing that the run
// was handed is called after it.
TEST_F(RuntimeTest, ARunEndsOnlyAfterItsInboundSessionsHaveEnded) {
  struct Busy {
    std::mutex mu;
    std::condition_variable changed;
    bool entered = false, finished = false;
  };
  // Shared with the opener, which keeps its own reference for as long as a copy of it exists.
  auto busy = std::make_shared<Busy>();
  auto broker = std::make_shared<ScriptedBroker>();
  broker->peers = [] { return std::vector<std::string>{}; };
  broker->sources = [] { return std::vector<std::string>{}; };
  MemoryPeerRuntime r;
  r.client = client;
  r.client.Open = [busy](const Context&, std::unique_ptr<Conn> stream, const std::string&,
                         bool) -> std::unique_ptr<SecureSession> {
    std::unique_lock lock(busy->mu);
    busy->entered = true;
    busy->changed.notify_all();
    // Busy for a while, whatever happens to the stream or the context.
    busy->changed.wait_for(lock, 500ms, [] { return false; });
    busy->finished = true;
    stream->close();
    throw Rejected("tunnel_unavailable");
  };
  r.Network = "net-1";
  r.Store = broker;
  r.Accept = [](const Signed&, const ChannelBinding&) {};
  r.Consent = [](const ChannelBinding&) { return MemoryConsentInfo{}; };
  std::stop_source stop;
  Context running;
  running.stop = stop.get_token();
  std::thread run([&] { errorOf([&] { r.Run(running, 1s, {}); }); });
  ASSERT_TRUE(relay.waitListener(testing::kDeviceA, 5s));

  auto peer = testing::MakeConnector(relay, testing::kDeviceB);
  const Context dialling = Context::WithTimeout(5s);
  std::unique_ptr<StreamConn> stream = peer->Dial(dialling, testing::kDeviceA);
  {
    std::unique_lock lock(busy->mu);
    // The stop must come while the opener is busy. Stopping earlier could end the run before a
    // session exists, and the test would show nothing.
    ASSERT_TRUE(busy->changed.wait_for(lock, 5s, [&] { return busy->entered; }));
  }
  stop.request_stop();
  run.join();
  std::lock_guard lock(busy->mu);
  // The opener sets this only after its 500ms, so finding it true right after the join shows that
  // the run waited for the session.
  EXPECT_TRUE(busy->finished);
}

// An inbound session bound to another network than the server's is closed
// before any request is served; one of its network is served.
TEST(NativeServer, ServesOnlySessionsOfItsNetwork) {
  for (const std::string network : {"net-1", "net-2"}) {
    SCOPED_TRACE(network);
    RelayedPair pair;
    security::testing::Pair& p = pair.p;
    TestRelay& relay = pair.relay;
    Client& server = pair.server;
    Client& client = pair.client;
    InboundHandlers h;
    // The engine counts its calls, which shows below whether a request got through and not only
    // what the client was told.
    h.engine = p.engine.get();
    h.network = network;
    std::stop_source stop;
    Context serving;
    serving.stop = stop.get_token();
    std::thread serverThread([&] { errorOf([&] { server.ServeNative(serving, h); }); });
    ASSERT_TRUE(relay.waitListener("device-1", 5s));

    Context ctx = Context::WithTimeout(20s);
    // The dialling side opens with server set to false. Opening succeeds for both networks, as the
    // two ends share the pair's binding; the difference shows only in the request.
    auto session = client.Open(ctx, client.Transport->Dial(ctx, "device-1"), "device-1", false);
    const std::string code = security::testing::codeOfRejection([&] {
      session->exchangeEvidence(Conn::kNoDeadline, "execute", p.request("files.write", "hello", "cmd-1"), "hello");
    });
    session->Close();
    // An empty code means that the exchange was not rejected. With "net-1" the request is answered
    // and the engine called once; with "net-2" it is rejected and the engine is never reached.
    EXPECT_EQ(code.empty(), network == "net-1") << code;
    EXPECT_EQ(p.server.calls.load(), network == "net-1" ? 1 : 0);
    stop.request_stop();
    serverThread.join();
  }
}

TEST(WaitWithin, EndsWithTheContextsError) {
  // The pause is shorter than the context, so the wait simply returns. In the next case the
  // context's 1ms runs out long before the 10s asked for, and the deadline's own code is thrown.
  EXPECT_EQ(errorOf([] { WaitWithin(Context::WithTimeout(1s), 1ms); }), "");
  EXPECT_EQ(errorOf([] { WaitWithin(Context::WithTimeout(1ms), 10s); }), "context_deadline_exceeded");
  std::stop_source stop;
  Context ctx;
  ctx.stop = stop.get_token();
  // The stop may come before or during the wait, and both must give the same error. A wait that
  // missed it would sit out its 600s.
  std::thread canceller([&] { stop.request_stop(); });
  EXPECT_EQ(errorOf([&] { WaitWithin(ctx, 600s); }), "context_cancelled");
  canceller.join();
}

TEST(ChildContext, EndsWithItsParentAndAtTheEarlierDeadline) {
  std::stop_source stop;
  Context parent = Context::WithTimeout(10s);
  parent.stop = stop.get_token();
  // A child takes the earlier of its own limit and its parent's: 1s lies before the parent's 10s
  // and is used, while 60s lies after it, so the longer child gets exactly the parent's deadline.
  ChildContext shorter(parent, 1s);
  ChildContext longer(parent, 60s);
  EXPECT_LT(*shorter.ctx().deadline, *parent.deadline);
  EXPECT_EQ(*longer.ctx().deadline, *parent.deadline);
  EXPECT_FALSE(longer.ctx().ended());
  stop.request_stop();
  EXPECT_TRUE(shorter.ctx().ended());
  EXPECT_TRUE(longer.ctx().ended());
  // This parent has no stop source that the test could trigger, so the stop seen below can come
  // only from the child's own cancel.
  ChildContext own(Context::WithTimeout(10s));
  own.cancel();
  EXPECT_TRUE(own.ctx().stop.stop_requested());
}

}  // namespace
}  // namespace security::bridge
