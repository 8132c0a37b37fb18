// Time from an app's configure to a connected run, against the same relay
// listener made ready by a bare connector, in one run. Each iteration times
// only the way up: from the call until the listener's ready is seen.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "securetransport/bridge/bridge_fixture.h"
#include "securetransport/cmd/orvande/app_memory_fixture.h"
#include "securetransport/cmd/orvande/app_memory_service.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDevice[] = "device-a";
constexpr char kToken[] = "token-a";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Baseline: a connector's Listen until its listener is ready.
void BM_BareListenerReady(benchmark::State& state) {
  bridge::TestRelay relay;
  relay.setToken(kToken, kDevice);
  for (auto _ : state) {
    bridge::Config c;
    c.url = relay.url();
    c.device = kDevice;
    c.token = [] { return std::string(kToken); };
    c.allowLoopback = true;
    auto connector = bridge::Connector::New(c);
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    connector->ListenerState = [&](bool r) {
      std::lock_guard lock(mu);
      ready = ready || r;
      cv.notify_all();
    };
    std::stop_source stop;
    const auto start = Clock::now();
    std::thread listener([&] {
      bridge::Context ctx;
      ctx.stop = stop.get_token();
      try {
        connector->Listen(ctx, [](const bridge::Context&, const std::string&, std::unique_ptr<Conn>) {});
      } catch (...) {
      }
    });
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 5s, [&] { return ready; })) state.SkipWithError("listener not ready");
    }
    state.SetIterationTime(seconds(Clock::now() - start));
    stop.request_stop();
    listener.join();
  }
}
BENCHMARK(BM_BareListenerReady)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The service: Configure until its status reads "connected".
void BM_ConfigureToConnected(benchmark::State& state) {
  bridge::TestRelay relay;
  relay.setToken(kToken, kDevice);
  auto native = std::make_shared<testing::QuietNative>();
  int n = 0;
  for (auto _ : state) {
    AppMemoryService service(native, true);
    MemoryRuntimeConfig c{60, "scope-" + std::to_string(n++), "net-1", kDevice,
                          "http://127.0.0.1:" + std::to_string(relay.port()) + "/", kToken};
    const auto start = Clock::now();
    service.Configure(c);
    while (service.Status(c.scope).phase != "connected") {
      if (Clock::now() - start > 5s) {
        state.SkipWithError("run not connected");
        break;
      }
      std::this_thread::yield();
    }
    state.SetIterationTime(seconds(Clock::now() - start));
    service.Close();
  }
}
BENCHMARK(BM_ConfigureToConnected)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
