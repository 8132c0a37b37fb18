// The memory operations on the broker socket against raw baselines measured
// side by side in the same iterations:
// - "memory.read" of a full page of six events next to the store's own
//   Events call plus a bare socket echo of a reply of the same size;
// - "memory.append" through the socket next to the store's Append alone,
//   both flushing to the same disk, with a bare socket echo of the same
//   sizes beside them.
// Both report a floor beside the raw baseline: the baseline plus the work
// each call must do besides, measured raw in the same iterations. Every
// call decodes its line strictly into the request record and looks at the
// stamps of the policy and the network's memory configuration, which are
// examined on every call (here as bare stat calls of the same four paths);
// the read writes its page's six items, each event's header and payload,
// into the reply. floor_ratio is what these add to the baseline, the least
// the operation over the socket can cost; ratio_to_floor is the rest.
// The read also reports both sides in process CPU time ("cpu_ratio"), and
// both benchmarks the serving threads' CPU time. The sides take turns going
// first in an iteration, so neither always meets the threads (or the disk)
// idle since the iteration before.
// The read has a third leg, a held echo: an echo that answers only after
// sleeping as long as the read's own work took (the store's call, the checks
// and the page written), less the time held. It is the way there and back
// as the node's client meets it, whose wait has gone to sleep by the time
// the answer comes; held_floor_ratio is that work with this way there and
// back against the baseline, and ratio_to_held_floor the read against it.
// Run with ORV_BENCH_DIR on a real disk (not tmpfs).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/served_socket.h"
#include "security/broker/memory_config.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/wire.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/memory/transcript_builders.h"

namespace security {
namespace {

using bench::EchoServer;
using bench::ServedNode;
using Clock = std::chrono::steady_clock;

MemoryPayload message(size_t bytes, size_t n) {
  MemoryPayload p;
  p.kind = "message";
  p.role = "user";
  p.text = std::string(bytes, char('a' + n % 26));
  return p;
}

std::string eventID(size_t n) {
  std::string id = "e";
  id += std::to_string(n);
  return id;
}

std::string appendRequest(size_t n, size_t bytes) {
  Wire w;
  w.op = "memory.append";
  w.network = "net-1";
  w.conversation = "chat-1";
  w.eventID = eventID(n);
  w.memoryPayload = message(bytes, n);
  return Canonical(w);
}

void requireAllowed(const std::string& reply) {
  if (reply.find("\"allowed\":true") == std::string::npos) throw std::runtime_error("refused: " + reply.substr(0, 200));
}

// The work every memory call does besides its operation, done raw: the
// strict decoding of the request line into the request record, and the look
// at the stamps of the policy, the memory root, the network's directory and
// its configuration, which are examined on every call (here as bare stat
// calls of the same four paths).
class CallChecks {
 public:
  CallChecks(ServedNode& node, const std::string& network) {
    std::string dir;
    {
      std::lock_guard<std::mutex> lock(node.server->mu);
      dir = node.server->memoryDirectory(network);
    }
    paths_ = {node.dir + "/" + kPolicyFile, node.dir + "/" + kMemoryRoot, dir, dir + "/" + kMemoryConfigFile};
  }
  void run(const std::string& request) const {
    Wire decoded;
    Strict(request, decoded);
    benchmark::DoNotOptimize(decoded);
    for (const std::string& path : paths_) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
    }
  }

 private:
  std::vector<std::string> paths_;
};

double perIteration(const benchmark::State& state, std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::micro>(d).count() / double(state.iterations());
}

double perIterationNs(const benchmark::State& state, int64_t ns) {
  return double(ns) / 1000.0 / double(state.iterations());
}

void BM_MemoryReadPage(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0));
  ServedNode node;
  const std::string sock = node.socket();
  requireAllowed(testing::askOnce(sock, R"({"op":"memory.initialize","network":"net-1"})"));
  for (size_t n = 0; n < 12; ++n) requireAllowed(testing::askOnce(sock, appendRequest(n, bytes)));
  const std::string read = R"({"op":"memory.read","network":"net-1"})";
  const std::string page = testing::askOnce(sock, read);
  requireAllowed(page);
  std::shared_ptr<MemoryStore> store;
  {
    std::lock_guard<std::mutex> lock(node.server->mu);
    store = node.server->openMemory("net-1").store;
  }
  EchoServer echo(std::string(page.size(), 'x'));
  const CallChecks checks(node, "net-1");
  // The page's six items as the store keeps them opened: what the read
  // writes into its reply, each as its header and payload.
  std::vector<std::shared_ptr<const OpenedMemory>> items;
  {
    std::lock_guard<std::mutex> lock(store->mutex());
    for (size_t i = 0; i < 6; ++i) items.push_back(store->openedLocked(i));
  }
  Clock::duration ours{}, raw{}, checked{}, encoded{};
  bench::ProcessCpuClock::duration oursCpu{}, rawCpu{};
  const int64_t servedBefore = node.servedNs.load();
  const int64_t echoedBefore = echo.servedNs.load();
  const int64_t servedCpuBefore = node.servedCpuNs.load();
  const int64_t echoedCpuBefore = echo.servedCpuNs.load();
  auto askNode = [&] {
    auto c0 = bench::ProcessCpuClock::now();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(testing::askOnce(sock, read));
    ours += Clock::now() - t0;
    oursCpu += bench::ProcessCpuClock::now() - c0;
  };
  Clock::duration events{}, lastEvents{};
  auto eventsAndEcho = [&] {
    auto c0 = bench::ProcessCpuClock::now();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(store->Events());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(testing::askOnce(echo.path, read));
    raw += Clock::now() - t0;
    rawCpu += bench::ProcessCpuClock::now() - c0;
    lastEvents = t1 - t0;
    events += lastEvents;
  };
  // The way there and back when the answer comes only after the work a read
  // does while serving (the store's call, the checks, the page written, as
  // long as they took in the iteration before): the echo sleeps that long, and
  // the time it held the answer is taken off. A client that has waited that
  // long has gone to sleep and is woken, as the node's client is; the bare
  // echo answers while it is still going to sleep.
  EchoServer held(std::string(page.size(), 'x'));
  Clock::duration heldWire{};
  auto heldEcho = [&](Clock::duration work) {
    held.holdNs = std::chrono::duration_cast<std::chrono::nanoseconds>(work).count();
    const int64_t before = held.heldNs.load();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(testing::askOnce(held.path, read));
    heldWire += (Clock::now() - t0) - std::chrono::nanoseconds(held.heldNs.load() - before);
  };
  // The work the read must do besides the store's call and the way there
  // and back: the call's checks and the page's items written.
  auto required = [&] {
    auto t0 = Clock::now();
    checks.run(read);
    auto t1 = Clock::now();
    std::string out;
    json::Writer w(out);
    for (const auto& item : items) {
      w.raw("{\"header\":");
      json::encodeValue(w, item->header);
      w.raw(",\"payload\":");
      json::encodeValue(w, item->payload);
      w.put('}');
    }
    benchmark::DoNotOptimize(out);
    auto t2 = Clock::now();
    checked += t1 - t0;
    encoded += t2 - t1;
  };
  // The three legs take every order in turn, so that none always follows
  // the same one. What ran just before moves a leg a lot on a virtual
  // machine: the bare echo has cost over half as much again in this
  // rotation as when it always followed the node's read or the checks,
  // while the node's read cost the same either way.
  using Leg = std::function<void()>;
  Clock::duration lastWork{};
  const Leg legs[] = {askNode, eventsAndEcho, [&] { heldEcho(lastWork); }};
  const int orders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
  {
    // The first held answer waits as long as the work took once untimed.
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(store->Events());
    required();
    lastWork = Clock::now() - t0;
    checked = encoded = {};
  }
  size_t round = 0;
  for (auto _ : state) {
    for (int leg : orders[round++ % 6]) legs[leg]();
    const Clock::duration checkedBefore = checked, encodedBefore = encoded;
    required();
    lastWork = lastEvents + (checked - checkedBefore) + (encoded - encodedBefore);
  }
  bench::reportSideBySide(state, "read_us", ours, "events_echo_us", raw);
  // The same two sides in CPU time of the whole process (the client, the
  // node's or the echo's serving thread): waits for a core on a loaded
  // machine are left out.
  const double n = double(state.iterations());
  const double oursCpuUs = std::chrono::duration<double, std::micro>(oursCpu).count() / n;
  const double rawCpuUs = std::chrono::duration<double, std::micro>(rawCpu).count() / n;
  state.counters["read_cpu_us"] = oursCpuUs;
  state.counters["events_echo_cpu_us"] = rawCpuUs;
  state.counters["cpu_ratio"] = oursCpuUs / rawCpuUs;
  state.counters["reply_bytes"] = double(page.size());
  // Each side's serving of its connection, from the accepted descriptor to
  // its close, apart from the way there and back.
  state.counters["served_us"] = double(node.servedNs.load() - servedBefore) / 1000.0 / n;
  state.counters["echoed_us"] = double(echo.servedNs.load() - echoedBefore) / 1000.0 / n;
  // The same spans in CPU time of the serving thread.
  state.counters["served_cpu_us"] = perIterationNs(state, node.servedCpuNs.load() - servedCpuBefore);
  state.counters["echoed_cpu_us"] = perIterationNs(state, echo.servedCpuNs.load() - echoedCpuBefore);
  // The floor: the store's call and the bare echo plus the call's checks
  // and the page's items written, measured raw in the same iterations.
  const double checksUs = perIteration(state, checked);
  const double encodeUs = perIteration(state, encoded);
  state.counters["decode_stat_us"] = checksUs;
  state.counters["page_encode_us"] = encodeUs;
  const double floorUs = state.counters["events_echo_us"] + checksUs + encodeUs;
  state.counters["floor_ratio"] = floorUs / state.counters["events_echo_us"];
  state.counters["ratio_to_floor"] = state.counters["read_us"] / floorUs;
  // The held floor: the same work with the held way there and back.
  const double eventsUs = perIteration(state, events);
  const double heldWireUs = perIteration(state, heldWire);
  state.counters["events_us"] = eventsUs;
  state.counters["held_wire_us"] = heldWireUs;
  const double heldFloorUs = eventsUs + checksUs + encodeUs + heldWireUs;
  state.counters["held_floor_ratio"] = heldFloorUs / state.counters["events_echo_us"];
  state.counters["ratio_to_held_floor"] = state.counters["read_us"] / heldFloorUs;
}
BENCHMARK(BM_MemoryReadPage)->Arg(256)->Arg(15000)->UseRealTime();

void BM_MemoryAppend(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0));
  ServedNode node;
  const std::string sock = node.socket();
  requireAllowed(testing::askOnce(sock, R"({"op":"memory.initialize","network":"net-1"})"));
  // A store of its own beside the node's, on the same disk, with the same
  // kind of binding and a device key of its own.
  SecretBytes device = GenerateEd25519Key();
  Ed25519Signer signer(device.view());
  auto store = OpenMemoryStore(node.base.path() + "/raw-events", MemoryBinding{"net-1", "agent-1"},
                               {{"dev-1", Encode(signer.publicKey())}}, RandomBytes(32));
  // A bare socket exchange of the same sizes, for the floor any append over
  // a socket has on this machine: the store's Append plus the way there and
  // back.
  const std::string sample = testing::askOnce(sock, appendRequest(1u << 30, bytes));
  requireAllowed(sample);
  EchoServer echo(std::string(sample.size(), 'x'));
  const CallChecks checks(node, "net-1");
  Clock::duration ours{}, raw{}, echoed{}, checked{};
  size_t n = 0;
  const int64_t servedBefore = node.servedNs.load();
  const int64_t servedCpuBefore = node.servedCpuNs.load();
  const int64_t echoedCpuBefore = echo.servedCpuNs.load();
  bench::ThreadCpuClock::duration rawCpu{};
  // As in the read: the side that goes first meets the threads and the
  // disk idle since the iteration before, so the node's append and the
  // store's take turns going first.
  bool nodeFirst = true;
  for (auto _ : state) {
    const std::string request = appendRequest(n, bytes);
    const MemoryPayload payload = message(bytes, n);
    const std::string id = eventID(n++);
    std::string reply;
    auto askNode = [&] {
      auto t0 = Clock::now();
      reply = testing::askOnce(sock, request);
      ours += Clock::now() - t0;
    };
    auto storeAppend = [&] {
      auto t0 = Clock::now();
      auto c0 = bench::ThreadCpuClock::now();
      benchmark::DoNotOptimize(store->Append("dev-1", "chat-1", id, payload, &signer));
      rawCpu += bench::ThreadCpuClock::now() - c0;
      raw += Clock::now() - t0;
    };
    if (nodeFirst) {
      askNode();
      storeAppend();
    } else {
      storeAppend();
      askNode();
    }
    nodeFirst = !nodeFirst;
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(testing::askOnce(echo.path, request));
    auto t3 = Clock::now();
    checks.run(request);
    auto t4 = Clock::now();
    requireAllowed(reply);
    echoed += t3 - t2;
    checked += t4 - t3;
  }
  bench::reportSideBySide(state, "socket_append_us", ours, "store_append_us", raw);
  // The socket side split into the node's serving of the line (read, checks,
  // append, reply) and the rest: connect, accept and the wake-ups between.
  state.counters["served_us"] = double(node.servedNs.load() - servedBefore) / 1000.0 / double(state.iterations());
  // Both appends in CPU time of the thread that runs them.
  state.counters["served_cpu_us"] =
      double(node.servedCpuNs.load() - servedCpuBefore) / 1000.0 / double(state.iterations());
  state.counters["store_append_cpu_us"] =
      std::chrono::duration<double, std::micro>(rawCpu).count() / double(state.iterations());
  // The echo's serving of its connection in CPU time of its thread.
  state.counters["echoed_cpu_us"] = perIterationNs(state, echo.servedCpuNs.load() - echoedCpuBefore);
  const double echoUs = std::chrono::duration<double, std::micro>(echoed).count() / double(state.iterations());
  state.counters["echo_us"] = echoUs;
  // The request's decoding and the stamp checks.
  const double checksUs = std::chrono::duration<double, std::micro>(checked).count() / double(state.iterations());
  state.counters["decode_stat_us"] = checksUs;
  const double floorUs = state.counters["store_append_us"] + echoUs + checksUs;
  state.counters["floor_ratio"] = floorUs / state.counters["store_append_us"];
  state.counters["ratio_to_floor"] = state.counters["socket_append_us"] / floorUs;
}
BENCHMARK(BM_MemoryAppend)->Arg(256)->Arg(4000)->UseRealTime();

// "memory.append" of a conversation's next message through the socket as
// the conversation grows: the median latency of the appends around the
// 600th message against those around the 5,000th, in one run (`ratio`).
// Each message follows the one before, as a chat thread's do.
void BM_MemoryAppendAlongAConversation(benchmark::State& state) {
  ServedNode node;
  const std::string sock = node.socket();
  requireAllowed(testing::askOnce(sock, R"({"op":"memory.initialize","network":"net-1"})"));
  auto ask = [&](size_t n, const ConversationEvent& e) {
    Wire w;
    w.op = "memory.append";
    w.network = "net-1";
    w.conversation = "chat-1";
    w.eventID = eventID(n);
    w.memoryPayload = testing::transcriptPayload(e);
    const std::string request = Canonical(w);
    const auto t0 = Clock::now();
    const std::string reply = testing::askOnce(sock, request);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    requireAllowed(reply);
    return us;
  };
  constexpr size_t kMessages = 5000, kAround = 100;
  std::vector<double> early, late;
  for (auto _ : state) {
    ask(0, testing::created("t1", "a long thread"));
    std::string last;
    for (size_t i = 1; i <= kMessages; ++i) {
      std::string id = eventID(i) + "-m";
      const double us = ask(i, testing::message("t1", id, i % 2 ? "user" : "assistant", "said " + id, last));
      if (i > 600 - kAround / 2 && i <= 600 + kAround / 2) early.push_back(us);
      if (i > kMessages - kAround) late.push_back(us);
      last = std::move(id);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["after_600_us"] = median(early);
  state.counters["after_5000_us"] = median(late);
  state.counters["ratio"] = median(late) / median(early);
}
BENCHMARK(BM_MemoryAppendAlongAConversation)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
