// The actor node killed outright at random points of chat submissions and
// started again each time, between two built nodes on the loopback relay:
// resubmitting the same request after the restart carries every
// submission to a terminal state, and the provider's process generated at
// most once for any effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "securetransport/cmd/orvande/chat_nodes_fixture.h"

namespace security::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 50;
constexpr const char* kAnswer = "the answer after a crash";

struct ChatKills : ::testing::Test, ChatNodes {
  const std::string effectLog = dir + "/effects.log";

  // Submits the request again until its chat state is terminal. A
  // submission cut off by the kill resumes under the same request; the
  // provider may still hold the lease of a task whose release the kill cut
  // off, which ends by itself within a minute. The memory runs' leases are
  // renewed meanwhile, as the app would.
  std::string settle(const std::string& requestID, const std::string& input) {
    const auto end = Clock::now() + 150s;
    std::string last;
    while (Clock::now() < end) {
      renew();
      last = submit(requestID, input);
      if (text(last, {"allowed"}) == "true") {
        last = terminal(30s);
        if (text(last, {"phase"}) == "terminal") return last;
      }
      std::this_thread::sleep_for(250ms);
    }
    return last;
  }

  void restartActor() {
    actor->start({"-native-task-network", kNetwork});
    ASSERT_EQ(text(actor->configure({60, "scope-a", kNetwork, "desk-a", origin, "bridge-token-a"}), {"allowed"}),
              "true");
    ASSERT_TRUE(actor->waitStatus("scope-a", "phase", "connected", 20s));
  }

  std::map<std::string, int> generations() const {
    std::map<std::string, int> out;
    std::ifstream in(effectLog);
    for (std::string line; std::getline(in, line);) ++out[line];
    return out;
  }
};

TEST_F(ChatKills, EverySubmissionEndsTerminalAndGeneratesAtMostOnce) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("effect_log":)" + jsonString(effectLog) + "," + answering(kAnswer)));

  // One chat undisturbed gives the span that the kills fall in.
  const auto begun = Clock::now();
  ASSERT_EQ(text(submit("req-clean", "message clean"), {"allowed"}), "true");
  ASSERT_EQ(text(terminal(60s), {"phase"}), "terminal");
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", span " + std::to_string(span.count()) + " ms");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay(0, span.count());
  struct Ended {
    std::string effect, state, code, text;
  };
  std::map<std::string, Ended> effects;  // by request id
  int64_t slowest = 0, overLease = 0;
  for (int round = 0; round < kKills; ++round) {
    const auto roundBegun = Clock::now();
    const std::string id = "req-" + std::to_string(round);
    const std::string input = "message " + std::to_string(round);
    std::thread client([&] { submit(id, input); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    actor->kill();
    client.join();
    ASSERT_NO_FATAL_FAILURE(restartActor());

    const std::string done = settle(id, input);
    {
      std::string before;
      for (const auto& [r, e] : effects) before += r + "=" + e.state + "/" + e.code + " ";
      ASSERT_EQ(text(done, {"phase"}), "terminal") << "round " << round << ": " << done << " earlier: " << before;
    }
    EXPECT_EQ(text(done, {"request_id"}), id) << done;
    effects[id] = Ended{text(done, {"id"}), text(done, {"state"}), text(done, {"code"}), text(done, {"text"})};
    const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - roundBegun).count();
    slowest = std::max(slowest, took);
    if (took > 30000) ++overLease;
  }
  RecordProperty("slowest_round_ms", std::to_string(slowest));
  RecordProperty("rounds_over_30s", std::to_string(overLease));

  // An effect that ended with the provider's text was generated exactly
  // once. Any other end is a refusal recorded before the provider's process
  // ran: a command that the kill cut off after its intent was recorded is
  // never sent afterwards ("cancelled_before_dispatch"), and a provider
  // that could not reach the restarting actor for the task's events
  // refuses the generation. Neither was ever generated.
  const std::map<std::string, int> generated = generations();
  int completed = 0;
  for (const auto& [request, ended] : effects) {
    SCOPED_TRACE(request);
    auto found = generated.find(ended.effect);
    const int count = found == generated.end() ? 0 : found->second;
    if (ended.state == "completed") {
      ++completed;
      EXPECT_EQ(ended.text, kAnswer);
      EXPECT_EQ(count, 1);
    } else {
      EXPECT_EQ(ended.state, "failed");
      EXPECT_NE(ended.code, "");
      EXPECT_EQ(count, 0);
    }
  }
  EXPECT_GT(completed, 0);
  EXPECT_EQ(generated.size(), size_t(completed) + 1);
  RecordProperty("completed", completed);
}

}  // namespace
}  // namespace security::node
