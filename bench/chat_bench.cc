// A chat message from "task.chat.submit" to the terminal chat state on one
// installed node, with the task runtime's controller the stand-in whose
// provider answers at once (the transport between two nodes is not in this
// process): the sealed submission record in its three phases, the native
// admission in the memory log, the task text preparation, the runtime
// bootstrap, the runtime handle built from it (its four outboxes opened)
// and closed again once the effect is terminal, and the state read back.
//
// Baseline, in the same iteration: the native admission of an equal
// message on an equal fresh node, straight on its memory store; that
// admission is the one step of the chat that writes and signs the message's
// events. Each iteration sets up fresh nodes, untimed: the task ledger
// admits the author's next task only after the previous one's generation
// is in the memory log, which the stand-in does not write.
//
// Between two nodes: the built node program twice on the stand-in relay,
// the actor and the provider installed by the test installer, the
// provider's stand-in process answering at once, 100 chats of one thread
// in a row on one pair of nodes (each task gives its writer lease back as
// it ends). "submit_ms" is the submit call (the sealed record, the native
// admission, the task text preparation and the runtime preparation with
// the provider's readiness observed over the relay, then the start);
// "to_generation_ms" from its answer until the stand-in process starts
// (the writer lease, the gate's observation, the generate exchange with
// the provider's event sync pass); "after_generation_ms" from there to the
// terminal state read by polling every 2 ms (the proposal signed and
// carried back, the records written, the lease released). "first10_ms" and
// "last10_ms" are the mean whole chat of the first and the last ten;
// "first10_state_read_ms" and "last10_state_read_ms" one read of the
// terminal chat state after each of them (untimed in the chat).
//
// Relay against in-process: the same chat between two installations whose
// nodes both run in this process (Main on threads of its own, the program's
// services and command line), once over the stand-in relay and once over an
// in-process stream transport that hands each dialled stream one end of a
// socket pair (in_process_streams.h), the only difference being the memory
// runs' transport. Both pairs are set up alike and kept up side by side;
// chat i goes to both, the first road alternating, so drift of the machine
// falls on both. "relay_ms" and "in_process_ms" are the mean whole chat
// (submit to the terminal state read by polling every 2 ms), the "_submit_ms"
// members the submit call, and "ratio" relay over in-process.
//
// A fourth benchmark runs 100 tasks one after another through
// "task.runtime.start" and "task.runtime.status" on one node (each its
// bootstrap, its handle built, run and let go) and reports the mean time
// of the first 10 and of the last 10.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "security/broker/chat_fixture.h"
#include "securetransport/bridge/in_process_streams.h"
#include "securetransport/cmd/orvande/chat_nodes_fixture.h"
#include "securetransport/cmd/orvande/hosted_node_fixture.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

struct ChatNode : testing::ChatTest {
  ChatNode() {
    SetUp();
    ledger().instant = true;
  }
  void TestBody() override {}
};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void SubmitToTerminalVersusAdmission(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  double chat = 0, admission = 0, stateRead = 0;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = std::make_unique<ChatNode>();
    auto b = std::make_unique<ChatNode>();
    state.ResumeTiming();
    auto t0 = Clock::now();
    Reply submitted = submitChatRequest(*a->s, CallContext{}, a->submitRequest("req-1"));
    auto t1 = Clock::now();
    Reply done;
    {
      std::lock_guard<std::mutex> lock(a->s->mu);
      done = chatStateOf(*a->s, a->stateRequest());
    }
    stateRead += msSince(t1);
    chat += msSince(t0);
    if (done.at("phase").text != "terminal") state.SkipWithError("the chat did not end terminal");
    Wire admit = b->submitRequest("req-1");
    admit.op = "task.runtime.admit";
    auto t2 = Clock::now();
    {
      std::lock_guard<std::mutex> lock(b->s->mu);
      admitTask(*b->s, admit);
    }
    admission += msSince(t2);
    ++n;
    state.PauseTiming();
    a.reset();
    b.reset();
    state.ResumeTiming();
  }
  state.counters["chat_ms"] = chat / double(n);
  state.counters["state_ms"] = stateRead / double(n);
  state.counters["admission_ms"] = admission / double(n);
  state.counters["ratio"] = chat / admission;
}
BENCHMARK(SubmitToTerminalVersusAdmission)->Unit(benchmark::kMillisecond)->Iterations(10);

// The effect log's last change, which the stand-in makes as it starts
// generating.
Clock::time_point generationSeen(const std::string& log, Clock::time_point steadyNow) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return steadyNow;
  const auto wall = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return steadyNow - std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - wall);
}

void TwoNodesChatsInARow(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  constexpr int kChats = 100;
  double submit = 0, toGeneration = 0, afterGeneration = 0, first = 0, last = 0;
  double firstPhase[3] = {0, 0, 0}, lastPhase[3] = {0, 0, 0};
  double firstState = 0, lastState = 0;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto nodes = std::make_unique<node::ChatNodes>();
    const std::string log = nodes->dir + "/effects.log";
    nodes->bringUp(R"("effect_log":)" + node::ChatNodes::jsonString(log) + "," +
                   node::ChatNodes::answering("the bench answer"));
    if (node::text(nodes->state(), {"configured"}) != "true") {
      state.SkipWithError("the two nodes did not come up");
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < kChats; ++i) {
      const std::string id = "req-" + std::to_string(i);
      // The app keeps both memory runs leased while it is open.
      state.PauseTiming();
      nodes->renew();
      state.ResumeTiming();
      auto t0 = Clock::now();
      const std::string started = nodes->submit(id, "message " + std::to_string(i));
      auto t1 = Clock::now();
      const std::string done = nodes->terminal(std::chrono::seconds(30), std::chrono::milliseconds(2));
      auto t2 = Clock::now();
      if (node::text(done, {"phase"}) != "terminal" || node::text(done, {"text"}) != "the bench answer" ||
          node::text(done, {"request_id"}) != id) {
        state.SkipWithError((started + " " + done).c_str());
        return;
      }
      const auto generated = generationSeen(log, t2);
      const double ms = std::chrono::duration<double, std::milli>(t2 - t0).count();
      submit += std::chrono::duration<double, std::milli>(t1 - t0).count();
      toGeneration += std::chrono::duration<double, std::milli>(generated - t1).count();
      afterGeneration += std::chrono::duration<double, std::milli>(t2 - generated).count();
      const double phases[3] = {std::chrono::duration<double, std::milli>(t1 - t0).count(),
                                std::chrono::duration<double, std::milli>(generated - t1).count(),
                                std::chrono::duration<double, std::milli>(t2 - generated).count()};
      for (int k = 0; k < 3; ++k) {
        if (i < 10) firstPhase[k] += phases[k];
        if (i >= kChats - 10) lastPhase[k] += phases[k];
      }
      if (i < 10) first += ms;
      if (i >= kChats - 10) last += ms;
      // One more read of the terminal state, untimed in the chat: what each
      // of the app's polls costs as the thread grows.
      state.PauseTiming();
      auto s0 = Clock::now();
      benchmark::DoNotOptimize(nodes->state());
      const double stateMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
      if (i < 10) firstState += stateMs;
      if (i >= kChats - 10) lastState += stateMs;
      state.ResumeTiming();
      ++n;
    }
    state.PauseTiming();
    nodes.reset();
    state.ResumeTiming();
  }
  state.counters["chat_ms"] = (submit + toGeneration + afterGeneration) / double(n);
  state.counters["submit_ms"] = submit / double(n);
  state.counters["to_generation_ms"] = toGeneration / double(n);
  state.counters["after_generation_ms"] = afterGeneration / double(n);
  const double per = 10.0 * double(state.iterations());
  state.counters["first10_ms"] = first / per;
  state.counters["last10_ms"] = last / per;
  state.counters["first10_state_read_ms"] = firstState / per;
  state.counters["last10_state_read_ms"] = lastState / per;
  const char* names[3] = {"submit", "to_generation", "after_generation"};
  for (int k = 0; k < 3; ++k) {
    state.counters[std::string("first10_") + names[k] + "_ms"] = firstPhase[k] / per;
    state.counters[std::string("last10_") + names[k] + "_ms"] = lastPhase[k] / per;
  }
}
BENCHMARK(TwoNodesChatsInARow)->Unit(benchmark::kMillisecond)->Iterations(1);

// One chat on a pair of nodes; false, with the error set, when it does not
// end terminal with the stand-in's answer.
template <class Nodes>
bool chatOnce(benchmark::State& state, Nodes& nodes, const std::string& id, const std::string& answer, double& chat,
              double& submit) {
  nodes.renew();  // the app keeps both memory runs leased while it is open; counted on neither road
  auto t0 = Clock::now();
  const std::string started = nodes.submit(id, "message " + id);
  auto t1 = Clock::now();
  const std::string done = nodes.terminal(std::chrono::seconds(30), std::chrono::milliseconds(2));
  auto t2 = Clock::now();
  if (node::text(done, {"phase"}) != "terminal" || node::text(done, {"text"}) != answer ||
      node::text(done, {"request_id"}) != id) {
    state.SkipWithError((started + " " + done).c_str());
    return false;
  }
  submit += std::chrono::duration<double, std::milli>(t1 - t0).count();
  chat += std::chrono::duration<double, std::milli>(t2 - t0).count();
  return true;
}

void TwoNodesRelayVersusInProcess(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  constexpr int kChats = 100;
  const std::string answer = "the bench answer";
  using Nodes = node::BasicChatNodes<node::HostedNode>;
  double relay = 0, direct = 0, relaySubmit = 0, directSubmit = 0;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bridge::testing::InProcessStreams streams;
    auto viaRelay = std::make_unique<Nodes>();
    auto inProcess = std::make_unique<Nodes>();
    inProcess->make = [&streams, origin = inProcess->origin](const std::string& device, const std::string& network) {
      return std::make_unique<node::HostedNode>(device, network, origin,
                                                [&streams](bridge::Config c) { return streams.transport(std::move(c)); });
    };
    for (Nodes* nodes : {viaRelay.get(), inProcess.get()}) {
      nodes->bringUp(node::ChatNodes::answering(answer));
      if (node::text(nodes->state(), {"configured"}) != "true") {
        state.SkipWithError("the two nodes did not come up");
        return;
      }
    }
    state.ResumeTiming();
    for (int i = 0; i < kChats; ++i) {
      const std::string id = "req-" + std::to_string(i);
      const bool relayFirst = i % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        const bool onRelay = (k == 0) == relayFirst;
        if (!(onRelay ? chatOnce(state, *viaRelay, id, answer, relay, relaySubmit)
                      : chatOnce(state, *inProcess, id, answer, direct, directSubmit))) {
          return;
        }
      }
      ++n;
    }
    state.PauseTiming();
    inProcess.reset();
    viaRelay.reset();
    state.ResumeTiming();
  }
  state.counters["relay_ms"] = relay / double(n);
  state.counters["in_process_ms"] = direct / double(n);
  state.counters["relay_submit_ms"] = relaySubmit / double(n);
  state.counters["in_process_submit_ms"] = directSubmit / double(n);
  state.counters["ratio"] = relay / direct;
}
BENCHMARK(TwoNodesRelayVersusInProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

void HundredTasksInARow(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // Per step: the bootstrap save, the start (the handle built) and the
  // status (the terminal handle closed), for the first and the last 10.
  double first[3] = {0, 0, 0}, last[3] = {0, 0, 0};
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<ChatNode>();
    state.ResumeTiming();
    for (int i = 0; i < 100; ++i) {
      const std::string task = "task-" + std::to_string(i);
      double ms[3];
      auto t0 = Clock::now();
      SaveTaskRuntimeBootstrap(*node->s, testing::draftFrom(node->record, task, "conv-1"),
                               node->record.preferredTargets);
      ms[0] = msSince(t0);
      std::lock_guard<std::mutex> lock(node->s->mu);
      auto t1 = Clock::now();
      runtimeRequest(*node->s, node->runtimeRequest("task.runtime.start", task, "conv-1", "effect-" + task));
      ms[1] = msSince(t1);
      auto t2 = Clock::now();
      TaskRuntimeStatus s =
          runtimeRequest(*node->s, node->runtimeRequest("task.runtime.status", task, "conv-1", "effect-" + task));
      ms[2] = msSince(t2);
      if (s.phase != "terminal") state.SkipWithError("a task did not end terminal");
      for (int k = 0; k < 3; ++k) {
        if (i < 10) first[k] += ms[k];
        if (i >= 90) last[k] += ms[k];
      }
    }
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  const double per = 10.0 * double(state.iterations());
  const char* names[3] = {"save", "start", "status"};
  double firstAll = 0, lastAll = 0;
  for (int k = 0; k < 3; ++k) {
    state.counters[std::string("first10_") + names[k] + "_ms"] = first[k] / per;
    state.counters[std::string("last10_") + names[k] + "_ms"] = last[k] / per;
    firstAll += first[k];
    lastAll += last[k];
  }
  state.counters["first10_ms"] = firstAll / per;
  state.counters["last10_ms"] = lastAll / per;
}
BENCHMARK(HundredTasksInARow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
