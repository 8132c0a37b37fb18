// Throughput of a relayed stream against the same bytes over a bare loopback
// WebSocket pair, in one run: each iteration moves 1 MiB one way in 16384-byte
// messages and waits until the far side has read all of it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "securetransport/bridge/bridge_fixture.h"

namespace security::bridge {
namespace {

using namespace std::chrono_literals;
// Must stay a multiple of the message size: 1048576 / 16384 gives 64 whole writes. Otherwise the
// last write would overshoot and its surplus would be counted by the next iteration's reader.
constexpr size_t kBytes = 1 << 20;

void Pump(benchmark::State& state, Conn& from, Conn& to) {
  std::string chunk(kMaxStreamMessage, 'b');
  std::string sink(kMaxStreamMessage, '\0');
  for (auto _ : state) {
    // Reading runs on its own thread because a writer with nobody draining the far side could
    // block once the buffers between them fill.
    auto reader = std::async(std::launch::async, [&] {
      size_t got = 0;
      while (got < kBytes) {
        // A read may return less than a whole message, so progress is counted in bytes; zero means
        // the stream ended early.
        size_t n = to.read(sink.data(), sink.size());
        if (n == 0) return false;
        got += n;
      }
      return true;
    });
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) from.write(chunk.data(), chunk.size());
    if (!reader.get()) state.SkipWithError("stream ended");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// Baseline: a client socket straight to a server socket, no relay between.
void BM_BareWebSocketPair(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back for the dial
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Accepting runs concurrently because the dial needs the server's handshake answer before it can
  // finish.
  auto server = std::async(std::launch::async, [&] {
    int fd = ::accept(listener, nullptr, nullptr);
    return AcceptWebSocket(fd, [](std::string_view) { return true; }, kReadLimit,
                           WebSocket::Clock::now() + 5s);
  });
  WebSocket::Endpoint to{false, "127.0.0.1", std::to_string(ntohs(addr.sin_port)), "127.0.0.1", "/e2e/bridge"};
  std::error_code ec;
  StreamConn client(DialWebSocket(Context{}, to, WebSocket::Clock::now() + 5s, kReadLimit, ec));
  StreamConn accepted(server.get());
  ::close(listener);
  Pump(state, client, accepted);
}
// Wall time, since the benchmark thread's CPU time would leave out the reader's thread.
BENCHMARK(BM_BareWebSocketPair)->UseRealTime();

void BM_RelayedStream(benchmark::State& state) {
  TestRelay relay;
  relay.setToken("token-device-a", testing::kDeviceA);
  relay.setToken("token-device-b", testing::kDeviceB);
  auto a = testing::MakeConnector(relay, testing::kDeviceA);
  auto b = testing::MakeConnector(relay, testing::kDeviceB);
  // Can be set only once, so this setup serves a single stream; a second accept would throw in the
  // handler.
  std::promise<std::unique_ptr<Conn>> acceptedP;
  std::promise<void> done;
  auto finished = done.get_future().share();
  testing::Listening listening(b, [&](const Context&, const std::string&, std::unique_ptr<Conn> c) {
    acceptedP.set_value(std::move(c));
    // Holds the handler open until the pump is over.
    finished.wait();
  });
  // The dial needs device B already listening.
  relay.waitListener(testing::kDeviceB, 5s);
  auto dialled = a->Dial(Context{}, testing::kDeviceB);
  auto accepted = acceptedP.get_future().get();
  Pump(state, *dialled, *accepted);
  // Releases the handler before the locals it captured by reference are destroyed.
  done.set_value();
}
BENCHMARK(BM_RelayedStream)->UseRealTime();

}  // namespace
}  // namespace security::bridge

BENCHMARK_MAIN();
