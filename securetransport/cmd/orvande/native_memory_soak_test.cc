// Both installations write for 30 seconds while the relay drops streams at
// random; afterwards both logs hold the same events, each once, and the
// process holds the descriptors and threads it held before.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "security/process_counts.h"
#include "securetransport/cmd/orvande/native_memory_fixture.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using testing::eventsOn;

using testing::openDescriptors;
using testing::threadCount;

TEST(MemoryPeerRuntimeSoak, BothSidesWriteWhileTheRelayDropsStreams) {
  // The share, B's consent and the delivery are completed before either runtime starts, so B
  // already has its configuration when the streams begin to drop.
  testing::SharePair p(3);
  testing::shareFromA(p, "writer");
  p.consentOnB(true);
  ASSERT_EQ(testing::deliverToB(p).phase, kDeliveryDelivered);
  // Both stores are open before the counts are taken.
  eventsOn(*p.sa);
  eventsOn(*p.sb);
  const size_t fdsBefore = openDescriptors();
  const size_t threadsBefore = threadCount();

  std::atomic<int> writtenOnA{0}, writtenOnB{0};
  size_t drops = 0;
  {
    // Declaration order matters in this block: at its end the runs stop and join first, then the
    // pause logs, the runtimes and the relay are destroyed. The run threads therefore never
    // outlive what they use, and the counts taken afterwards include none of it.
    bridge::TestRelay relay;
    relay.setToken("token-dev-a", "dev-a");
    relay.setToken("token-dev-b", "dev-b");
    auto a = serverPeerRuntime(*p.sa, bridge::testing::MakeConnector(relay, "dev-a"), "net-a");
    auto b = serverPeerRuntime(*p.sb, bridge::testing::MakeConnector(relay, "dev-b"), "net-a");
    testing::PauseLog pausesA, pausesB;
    a->client.pause = pausesA.seam();
    b->client.pause = pausesB.seam();
    testing::Running onA(*a), onB(*b);

    // B writes only once it holds the events its configuration anchors.
    ASSERT_TRUE(testing::eventually([&] { return eventsOn(*p.sb).size() == 3; }));
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::mutex failuresMu;
    std::vector<std::string> failures;
    auto writer = [&](Server& s, const std::string& prefix, std::atomic<int>& written) {
      while (std::chrono::steady_clock::now() < until) {
        // The counter moves on only after an append succeeded, so it gives each text its own
        // number and is also the exact count of events written. The first refusal ends this
        // writer.
        const std::string code = CodeOf([&] { testing::appendOn(s, prefix + std::to_string(written.load())); });
        if (!code.empty()) {
          std::lock_guard lock(failuresMu);
          failures.push_back(code);
          return;
        }
        ++written;
        std::this_thread::sleep_for(40ms);
      }
    };
    std::thread onAWriter(writer, std::ref(*p.sa), "a-", std::ref(writtenOnA));
    std::thread onBWriter(writer, std::ref(*p.sb), "b-", std::ref(writtenOnB));
    std::mt19937 random(20261218);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 120));
      const std::vector<std::string> opened = relay.opened();
      if (opened.empty()) continue;
      // Only the newest streams are candidates, as older ones have probably ended. With 10 opened,
      // recent is 4 and the index falls between 6 and 9; with 2 opened it is 0 or 1.
      const size_t recent = std::min<size_t>(opened.size(), 4);
      drops += relay.dropStream(opened[opened.size() - 1 - random() % recent]);
    }
    // Joining first makes the counters final and lets failures be read without its mutex. The
    // message with front() is evaluated only when the expectation fails, so an empty vector is not
    // touched.
    onAWriter.join();
    onBWriter.join();
    EXPECT_TRUE(failures.empty()) << failures.front();

    const size_t total = 3 + writtenOnA + writtenOnB;
    EXPECT_TRUE(testing::eventually(
        [&] { return eventsOn(*p.sa).size() == total && eventsOn(*p.sb).size() == total; }, 25s));
    EXPECT_EQ(onA.error(0ms), "running");
    EXPECT_EQ(onB.error(0ms), "running");
  }
  // Guards against a quiet pass: without enough real drops the equal logs would prove little.
  EXPECT_GT(drops, 20u);
  const std::vector<std::string> onA = eventsOn(*p.sa), onB = eventsOn(*p.sb);
  EXPECT_EQ(onA.size(), 3u + writtenOnA + writtenOnB);
  // A set as large as its list means that no event was stored twice.
  EXPECT_EQ(testing::asSet(onA).size(), onA.size());
  EXPECT_EQ(testing::asSet(onB).size(), onB.size());
  EXPECT_EQ(testing::asSet(onA), testing::asSet(onB));

  EXPECT_TRUE(testing::eventually([&] { return threadCount() == threadsBefore; }, 5s))
      << threadCount() << " threads, " << threadsBefore << " before";
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

}  // namespace
}  // namespace security
