#include "securetransport/cmd/orvande/task_transport.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "security/receipt.h"
#include "security/task/resource_fixture.h"
#include "security/task/runtime_fixture.h"
#include "security/task/runtime_types.h"
#include "security/task/text_engine_fixture.h"
#include "securetransport/bridge/bridge_fixture.h"
#include "securetransport/cmd/orvande/app_memory_fixture.h"
#include "securetransport/cmd/orvande/app_memory_service.h"
#include "security/peer/session_fixture.h"
#include "security/peer/socket_conn.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using bridge::Client;
using bridge::InboundHandlers;
using bridge::TestRelay;
using bridge::testing::MakeConnector;
using bridge::testing::NativeServing;
using bridge::testing::PinnedOpener;

// One device's side of the relay: its connector and the opener of its
// pinned sessions to the given peers.
Client deviceClient(const TestRelay& relay, const std::string& device, std::map<std::string, ChannelBinding> peers,
                    const SecretBytes& key) {
  return Client{MakeConnector(relay, device), PinnedOpener(std::move(peers), key)};
}

// A target device that serves sessions through the relay with its engine,
// as the session server of an app memory run does.
std::unique_ptr<NativeServing> serveTarget(const TestRelay& relay, const std::string& device,
                                           std::map<std::string, ChannelBinding> peers, const SecretBytes& key,
                                           Engine* engine) {
  InboundHandlers h;
  h.network = "net-1";
  h.engine = engine;
  auto serving = std::make_unique<NativeServing>(deviceClient(relay, device, std::move(peers), key), h);
  EXPECT_TRUE(relay.waitListener(device, 5s));
  return serving;
}

// The run a transport pair belongs to, as the app memory service sees it:
// its context and whether it is still current, live and leased.
class RunSwitch {
 public:
  RunSwitch() { ctx_.stop = stop_.get_token(); }
  const bridge::Context& ctx() const { return ctx_; }
  std::function<bool()> usable() {
    return [this] { return live_.load() && !ctx_.ended(); };
  }
  // The run stops being usable; with `cancel` its context ends as well.
  void end(bool cancel = true) {
    live_ = false;
    if (cancel) stop_.request_stop();
  }

 private:
  std::stop_source stop_;
  bridge::Context ctx_;
  std::atomic<bool> live_{true};
};

TaskTransportRun runOf(Client client, const std::string& device, RunSwitch& run) {
  return TaskTransportRun{std::move(client), device, "net-1", run.ctx(), run.usable()};
}

// Two installations of the pair fixture on the loopback relay: "device-1"
// answers with its engine, "device-2" holds the transport.
class PairTransportTest : public ::testing::Test {
 protected:
  testing::Pair p;
  TestRelay relay;
  RunSwitch run;

  PairTransportTest() {
    relay.setToken("token-device-1", "device-1");
    relay.setToken("token-device-2", "device-2");
  }

  std::unique_ptr<NativeServing> serveDevice1() {
    return serveTarget(relay, "device-1", {{"device-2", p.serverBinding()}}, p.serverKey(), p.engine.get());
  }
  Client client() { return deviceClient(relay, "device-2", {{"device-1", p.clientBinding()}}, p.clientKey()); }
  TaskTransportLink transport(Client c) { return makeTaskTransport(runOf(std::move(c), "device-2", run)); }
  TaskTransportLink transport() { return transport(client()); }

  // A request of device-2 to device-1 with one field of its command changed.
  Request request(const std::string& payload, const std::function<void(Command&)>& change = {}) const {
    Grant g = testing::sampleGrant(p.server.keys);
    g.subject = "device-2";
    g.actions = {"security.task.prepare", "security.task.resources", "agent.text.stop", "files.write"};
    Command c = testing::sampleCommand(payload, "observe-1");
    c.subject = "device-2";
    c.action = "security.task.resources";
    if (change) change(c);
    return testing::signRequest(p.server.keys, g, c);
  }
  Signed write(SecureSession& s, const std::string& id) {
    Request r = p.request("files.write", "hello", id);
    return s.exchangeEvidence(Conn::kNoDeadline, "execute", r, "hello").signedReceipt;
  }
};

TEST_F(PairTransportTest, ATransportNeedsItsRunsConnectorOpenerAndCheck) {
  const std::pair<const char*, std::function<void(TaskTransportRun&)>> cases[] = {
      {"no connector", [](TaskTransportRun& r) { r.client.Transport.reset(); }},
      {"no opener", [](TaskTransportRun& r) { r.client.Open = nullptr; }},
      {"no check", [](TaskTransportRun& r) { r.usable = nullptr; }},
  };
  for (const auto& [name, edit] : cases) {
    TaskTransportRun r = runOf(client(), "device-2", run);
    edit(r);
    EXPECT_EQ(CodeOf([&] { makeTaskTransport(std::move(r)); }), "task_transport_unavailable") << name;
  }
}

// Every refusal of the connector and of the exchange comes before anything
// is dialled: the relay never sees a socket.
TEST_F(PairTransportTest, RefusalsComeBeforeAnythingIsDialled) {
  TaskTransportLink link = transport();
  const CallContext ctx = CallContext::WithTimeout(10s);

  const std::pair<const char*, std::string> badPeers[] = {
      {"the own device", "device-2"},
      {"an empty id", ""},
      {"an id with a space", "device 1"},
      {"an id of 101 characters", std::string(101, 'd')},
  };
  for (const auto& [name, peer] : badPeers) {
    EXPECT_EQ(CodeOf([&, &peer = peer] { link.connector->Connect(ctx, peer); }), "task_transport_scope_unavailable") << name;
  }

  struct Case {
    const char* name;
    std::function<void(Command&)> change;
    std::string payload;  // sent with a command for "probe"
    std::string peer;
    const char* code;
  };
  const Case exchanges[] = {
      {"a payload of another hash", {}, "other", "device-1", "resource_observation_scope"},
      {"another subject", [](Command& c) { c.subject = "device-3"; }, "probe", "device-1",
       "resource_observation_scope"},
      {"another target than the peer", [](Command& c) { c.target = "device-3"; }, "probe", "device-1",
       "resource_observation_scope"},
      {"another network", [](Command& c) { c.network = "net-2"; }, "probe", "device-1",
       "resource_observation_scope"},
      {"an ordinary action", [](Command& c) { c.action = "files.write"; }, "probe", "device-1",
       "resource_observation_scope"},
      {"the generation itself", [](Command& c) { c.action = "agent.text.generate"; }, "probe", "device-1",
       "resource_observation_scope"},
      {"a stop of another hash", [](Command& c) { c.action = "agent.text.stop"; }, "other", "device-1",
       "resource_observation_scope"},
      {"a stop to another target", [](Command& c) { c.action = "agent.text.stop"; c.target = "device-3"; }, "probe",
       "device-1", "resource_observation_scope"},
      {"a well-bound command to the own device", [](Command& c) { c.target = "device-2"; }, "probe", "device-2",
       "task_transport_scope_unavailable"},
  };
  for (const Case& tc : exchanges) {
    EXPECT_EQ(CodeOf([&] { link.exchange(ctx, tc.peer, request("probe", tc.change), tc.payload); }), tc.code)
        << tc.name;
  }
  Request unreadable = request("probe");
  unreadable.command.body = "not base64";
  EXPECT_EQ(CodeOf([&] { link.exchange(ctx, "device-1", unreadable, "probe"); }), "resource_observation_scope");
  Request notACommand = request("probe");
  notACommand.command.body = Encode("{\"version\":1}x");
  EXPECT_EQ(CodeOf([&] { link.exchange(ctx, "device-1", notACommand, "probe"); }), "resource_observation_scope");

  // A run that is no longer usable refuses a well-bound request too.
  run.end(false);
  EXPECT_EQ(CodeOf([&] { link.connector->Connect(ctx, "device-1"); }), "task_transport_scope_unavailable");
  EXPECT_EQ(CodeOf([&] { link.exchange(ctx, "device-1", request("probe"), "probe"); }),
            "task_transport_scope_unavailable");

  EXPECT_TRUE(relay.hellos().empty());
}

// A connector made while the run was current refuses once it ended, and a
// session it handed out before ends with the run's context.
TEST_F(PairTransportTest, HandedOutSessionsEndWithTheRun) {
  auto target = serveDevice1();
  TaskTransportLink link = transport();
  RuntimeSession s = link.connector->Connect(CallContext::WithTimeout(20s), "device-1");
  ASSERT_TRUE(s.session);
  EXPECT_EQ(s.session->Binding().network, "net-1");
  EXPECT_EQ(s.session->Binding().local, "device-2");
  EXPECT_EQ(s.session->Binding().peer, "device-1");
  EXPECT_EQ(testing::Installation::receiptOf(write(*s.session, "cmd-1")).outcome.state, "completed");
  EXPECT_EQ(relay.opened().size(), 1u);

  run.end();
  EXPECT_EQ(CodeOf([&] { link.connector->Connect(CallContext::WithTimeout(20s), "device-1"); }),
            "task_transport_scope_unavailable");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(CodeOf([&] { write(*s.session, "cmd-2"); }), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(p.server.calls.load(), 1);
  EXPECT_EQ(relay.opened().size(), 1u);
  s.close();
}

// The session ends as well when the caller's context ends, and the close
// function acts once however often it is called.
TEST_F(PairTransportTest, CloseActsOnceAndTheCallersContextBoundsTheSession) {
  auto target = serveDevice1();
  std::atomic<int> closes{0};
  Client c = client();
  NativeOpen pinned = c.Open;
  c.Open = [pinned, &closes](const bridge::Context& ctx, std::unique_ptr<Conn> stream, const std::string& peer,
                             bool server) {
    return pinned(ctx, std::make_unique<testing::CountingConn>(std::move(stream), &closes), peer, server);
  };
  TaskTransportLink link = transport(std::move(c));

  RuntimeSession first = link.connector->Connect(CallContext::WithTimeout(20s), "device-1");
  ASSERT_TRUE(first.session);
  EXPECT_EQ(closes.load(), 0);
  first.close();
  first.close();
  EXPECT_EQ(closes.load(), 1);
  EXPECT_NE(CodeOf([&] { write(*first.session, "cmd-1"); }), "");

  std::stop_source caller;
  CallContext ctx = CallContext::WithTimeout(20s);
  ctx.stop = caller.get_token();
  RuntimeSession second = link.connector->Connect(ctx, "device-1");
  EXPECT_EQ(testing::Installation::receiptOf(write(*second.session, "cmd-2")).outcome.state, "completed");
  caller.request_stop();
  EXPECT_NE(CodeOf([&] { write(*second.session, "cmd-3"); }), "");
  EXPECT_EQ(p.server.calls.load(), 1);
  second.close();
}

// What the opener gives back is checked against the transport's network,
// device and peer; the connector's and the opener's failures pass unchanged.
TEST_F(PairTransportTest, OpenedSessionsMustBelongToTheTransport) {
  auto target = serveDevice1();
  struct Case {
    const char* name;
    std::function<void(ChannelBinding&)> change;  // empty: the opener gives no session
    const char* code;
  };
  const Case cases[] = {
      {"no session", {}, "task_transport_session_unavailable"},
      {"another network", [](ChannelBinding& b) { b.network = "net-2"; }, "task_transport_session_scope"},
      {"another local device", [](ChannelBinding& b) { b.local = "device-3"; }, "task_transport_session_scope"},
      {"another peer", [](ChannelBinding& b) { b.peer = "device-3"; }, "task_transport_session_scope"},
  };
  std::vector<std::unique_ptr<Conn>> farEnds;
  for (const Case& tc : cases) {
    Client c = client();
    c.Open = [&](const bridge::Context&, std::unique_ptr<Conn>, const std::string&,
                 bool) -> std::unique_ptr<SecureSession> {
      if (!tc.change) return nullptr;
      ChannelBinding b = p.clientBinding();
      ChannelBinding far = p.serverBinding();
      tc.change(b);
      b.keyID = far.keyID = std::string(64, 'a');
      auto [a, z] = SocketPair();
      farEnds.push_back(std::move(z));
      return SecureSession::over(std::move(a), NewChannel(b, std::string(32, 'u'), std::string(32, 'd')), false);
    };
    TaskTransportLink link = transport(std::move(c));
    EXPECT_EQ(CodeOf([&] { link.connector->Connect(CallContext::WithTimeout(20s), "device-1"); }), tc.code)
        << tc.name;
  }
  EXPECT_EQ(relay.opened().size(), std::size(cases));

  Client c = client();
  c.Open = [](const bridge::Context&, std::unique_ptr<Conn>, const std::string&,
              bool) -> std::unique_ptr<SecureSession> { throw Rejected("tunnel_authentication_failed"); };
  TaskTransportLink refusing = transport(std::move(c));
  EXPECT_EQ(CodeOf([&] { refusing.connector->Connect(CallContext::WithTimeout(20s), "device-1"); }),
            "tunnel_authentication_failed");

  relay.failNextOpens(1);
  TaskTransportLink link = transport();
  try {
    link.connector->Connect(CallContext::WithTimeout(20s), "device-1");
    ADD_FAILURE() << "dialled through a failing relay";
  } catch (const bridge::StreamError&) {
  }
}

// A real observation: the actor's exchanges go through the relay to the
// target engines, each over a session of its own, and come back signed by
// the targets.
TEST(TaskTransport, ObservationsThroughTheRelayComeBackSignedByThePeer) {
  testing::ResourceRig rig;
  TestRelay relay;
  std::map<std::string, ChannelBinding> actorPeers;
  std::vector<std::unique_ptr<NativeServing>> targets;
  relay.setToken("token-alpha", "alpha");
  for (auto& [id, t] : rig.targets) {
    relay.setToken("token-" + id, id);
    const std::string targetPin = testing::Keys::publicOf(t->key);
    actorPeers[id] = ChannelBinding{"net-1", "alpha", id, "", rig.pin("alpha"), targetPin};
    targets.push_back(serveTarget(relay, id, {{"alpha", ChannelBinding{"net-1", id, "alpha", "", targetPin,
                                                                        rig.pin("alpha")}}},
                                  t->key, t->engine.get()));
  }
  RunSwitch run;
  TaskTransportLink link =
      makeTaskTransport(runOf(deviceClient(relay, "alpha", actorPeers, rig.actorKey()), "alpha", run));

  struct Answer {
    std::string target;
    Request request;
    Signed receipt;
  };
  std::vector<Answer> answers;
  ResourceExchange recording = [&](const CallContext& ctx, const std::string& target, const Request& r,
                                   std::string_view payload) {
    Signed s = link.exchange(ctx, target, r, payload);
    answers.push_back({target, r, s});
    return s;
  };
  ResourcePlan plan = PrepareResourcePlan(CallContext::WithTimeout(30s), &rig.store(), rig.log.readers, rig.root,
                                          "alpha", "chat-1", rig.task, "attempt-1", "prov", rig.runtime,
                                          rig.requirements({"device-1", "device-2"}), rig.actorKey().view(),
                                          recording, rig.clockFn());
  EXPECT_EQ(plan.participants.size(), 2u);
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& a : answers) {
    const Command c = testing::commandIn(a.request);
    EXPECT_EQ(c.action, "security.task.prepare");
    Receipt r = VerifyReceipt(a.receipt, testing::Keys::publicOf(rig.target(a.target).key), c, requestHash(a.request));
    EXPECT_EQ(r.device, a.target);
    EXPECT_EQ(r.outcome.state, "completed");
  }
  // One stream per exchange, each closed before the exchange returned.
  EXPECT_EQ(relay.opened().size(), 2u);
}

// Two app memory services on the relay, as two nodes keep them: the
// target's run serves sealed requests with the engine its service was given
// before any run, and the actor's service hands out a transport bound to its
// own run that carries an observation to that engine and back.
TEST(TaskTransport, TheServicesRunsCarryAnObservationToTheTargetsEngine) {
  testing::ResourceRig rig{1};
  TestRelay relay;
  relay.setToken("token-alpha", "alpha");
  relay.setToken("token-device-1", "device-1");
  const std::string origin = "http://127.0.0.1:" + std::to_string(relay.port()) + "/app/";
  const std::string targetPin = testing::Keys::publicOf(rig.target("device-1").key);

  auto targetNative = std::make_shared<testing::QuietNative>();
  targetNative->open = PinnedOpener(
      {{"alpha", ChannelBinding{"net-1", "device-1", "alpha", "", targetPin, rig.pin("alpha")}}},
      rig.target("device-1").key);
  auto actorNative = std::make_shared<testing::QuietNative>();
  actorNative->open = PinnedOpener(
      {{"device-1", ChannelBinding{"net-1", "alpha", "device-1", "", rig.pin("alpha"), targetPin}}}, rig.actorKey());
  AppMemoryService target(targetNative, true), actor(actorNative, true);
  for (AppMemoryService* s : {&target, &actor}) {
    s->setTiming(bridge::testing::FastTiming());
    s->setInterval(1000ms);
  }
  target.EnableTaskReceiver(rig.target("device-1").engine.get());
  EXPECT_EQ(CodeOf([&] { actor.TaskTransport("net-1"); }), "task_transport_unavailable");
  ASSERT_EQ(target.Configure(MemoryRuntimeConfig{60, "scope-t", "net-1", "device-1", origin, "token-device-1"}).phase,
            "starting");
  ASSERT_EQ(actor.Configure(MemoryRuntimeConfig{60, "scope-a", "net-1", "alpha", origin, "token-alpha"}).phase,
            "starting");
  ASSERT_TRUE(relay.waitListener("device-1", 5s));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (actor.Status("scope-a").phase != "connected" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(actor.Status("scope-a").phase, "connected");
  EXPECT_EQ(CodeOf([&] { actor.TaskTransport("net-2"); }), "task_transport_unavailable");
  TaskTransportLink link = actor.TaskTransport("net-1");

  std::vector<std::pair<Request, Signed>> answers;
  ResourceExchange recording = [&](const CallContext& ctx, const std::string& peer, const Request& r,
                                   std::string_view payload) {
    Signed s = link.exchange(ctx, peer, r, payload);
    answers.emplace_back(r, s);
    return s;
  };
  ResourcePlan plan = PrepareResourcePlan(CallContext::WithTimeout(30s), &rig.store(), rig.log.readers, rig.root,
                                          "alpha", "chat-1", rig.task, "attempt-1", "prov", rig.runtime,
                                          rig.requirements({"device-1"}), rig.actorKey().view(), recording,
                                          rig.clockFn());
  EXPECT_EQ(plan.participants.size(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  const Request& observed = answers[0].first;
  const Command c = testing::commandIn(observed);
  EXPECT_EQ(c.action, "security.task.prepare");
  Receipt r = VerifyReceipt(answers[0].second, targetPin, c, requestHash(observed));
  EXPECT_EQ(r.device, "device-1");
  EXPECT_EQ(r.outcome.state, "completed");
  ASSERT_EQ(relay.opened().size(), 1u);

  // The same request with a payload of another hash is refused before a
  // stream is opened.
  EXPECT_EQ(CodeOf([&] { link.exchange(CallContext::WithTimeout(10s), "device-1", observed, "other payload"); }),
            "resource_observation_scope");
  EXPECT_EQ(relay.opened().size(), 1u);

  // Once the actor's run is stopped, its pair refuses without dialling.
  actor.Stop("scope-a");
  EXPECT_EQ(CodeOf([&] { link.connector->Connect(CallContext::WithTimeout(10s), "device-1"); }),
            "task_transport_scope_unavailable");
  EXPECT_EQ(relay.opened().size(), 1u);
}

// The stop of a running generation travels through the transport to the
// target's session server, whose engine hands it to its stop registry: the
// registry records it, signs the receipt and cancels the generation.
TEST(TaskTransport, AStopReachesTheTargetAndCancelsItsGeneration) {
  testing::TextEngineRig rig;
  std::unique_ptr<Engine> engine = NewTaskTextEngine(rig.setup(rig.provider()));
  ASSERT_EQ(rig.acquireCode(*engine), "");
  std::atomic<bool> entered{false};
  rig.answer = testing::StubTextProvider::untilStopped(entered);

  TestRelay relay;
  relay.setToken("token-alpha", "alpha");
  relay.setToken("token-device-1", "device-1");
  const ChannelBinding near{"net-1", "alpha", "device-1", "", rig.pin("alpha"), rig.devicePin};
  const ChannelBinding far{"net-1", "device-1", "alpha", "", rig.devicePin, rig.pin("alpha")};
  auto target = serveTarget(relay, "device-1", {{"alpha", far}}, rig.device, engine.get());
  RunSwitch run;
  TaskTransportLink link =
      makeTaskTransport(runOf(deviceClient(relay, "alpha", {{"device-1", near}}, rig.authorKey("alpha")), "alpha", run));

  const testing::TextEngineRig::Effect g = rig.generate("gen-1");
  Outcome generated;
  // Joined also when the stop fails: the provider then waits out its poll.
  std::jthread generation([&] { generated = testing::TextEngineRig::receiptOf(engine->Execute(g.request, g.payload)).outcome; });
  while (!entered) std::this_thread::sleep_for(1ms);

  const testing::TextEngineRig::Effect stop = rig.stop(g, "stop-1");
  const auto start = std::chrono::steady_clock::now();
  Signed answer = link.exchange(CallContext::WithTimeout(15s), "device-1", stop.request, stop.payload);
  generation.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  Receipt r = VerifyReceipt(answer, rig.devicePin, testing::TextEngineRig::commandOf(stop.request),
                            requestHash(stop.request));
  EXPECT_EQ(r.outcome.state, "completed");
  EXPECT_EQ(r.outcome.code, "task_text_stop_recorded");
  EXPECT_EQ(generated.state, "failed");
  EXPECT_EQ(generated.code, "task_text_stopped");

  // The registry keeps the stop: the same request again gets the same
  // receipt, over a stream of its own.
  Signed again = link.exchange(CallContext::WithTimeout(15s), "device-1", stop.request, stop.payload);
  EXPECT_EQ(again.body, answer.body);
  EXPECT_EQ(relay.opened().size(), 2u);
}

// A task runtime controller whose connector and exchange are the transport:
// its effect runs over a relayed session to the target, and its stop,
// delivered in the background, reaches the target's stop registry, which
// cancels the generation and answers with a receipt the controller accepts.
TEST(TaskTransport, AControllersStopTravelsThroughTheTransport) {
  testing::RuntimeRig rig{2};
  ResourcePlan draft = rig.runtimeDraft({"device-1", "device-2"});
  TestRelay relay;
  relay.setToken("token-alpha", "alpha");
  std::map<std::string, ChannelBinding> actorPeers;
  std::vector<std::unique_ptr<NativeServing>> targets;
  for (auto& [id, t] : rig.targets) {
    relay.setToken("token-" + id, id);
    actorPeers[id] = rig.binding(id);
    targets.push_back(serveTarget(relay, id, {{"alpha", rig.remoteBinding(id)}}, t->key, t->engine.get()));
  }
  RunSwitch run;
  TaskTransportLink link =
      makeTaskTransport(runOf(deviceClient(relay, "alpha", actorPeers, rig.actorKey()), "alpha", run));

  std::mutex mu;
  std::vector<std::pair<Request, Signed>> stops;
  TaskRuntimeConfig config = rig.config(draft, {"device-1"});
  config.connector = link.connector;
  config.exchange = [&](const CallContext& ctx, const std::string& target, const Request& r,
                        std::string_view payload) {
    Signed answer = link.exchange(ctx, target, r, payload);
    if (testing::commandIn(r).action == "agent.text.stop") {
      std::lock_guard lock(mu);
      stops.emplace_back(r, answer);
    }
    return answer;
  };
  std::atomic<bool> started{false};
  rig.provider("device-1").answer = testing::StubTextProvider::untilStopped(started);
  std::unique_ptr<TaskRuntimeController> controller = NewTaskRuntimeController(config);
  controller->Start("effect-1");
  while (!started) std::this_thread::sleep_for(1ms);
  const std::size_t opened = relay.opened().size();
  controller->Stop("effect-1");

  TaskRuntimeStatus done = testing::RuntimeRig::settled(*controller, "effect-1");
  EXPECT_EQ(done.phase, "terminal");
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.code, "task_text_stopped");
  EXPECT_EQ(rig.generations("device-1"), 1);
  controller->Close();
  ASSERT_EQ(stops.size(), 1u);
  const Command stop = testing::commandIn(stops[0].first);
  EXPECT_EQ(stop.target, "device-1");
  Receipt r = VerifyReceipt(stops[0].second, testing::Keys::publicOf(rig.target("device-1").key), stop,
                            requestHash(stops[0].first));
  EXPECT_EQ(r.outcome.code, "task_text_stop_recorded");
  EXPECT_EQ(relay.opened().size(), opened + 1);
}

}  // namespace
}  // namespace security
