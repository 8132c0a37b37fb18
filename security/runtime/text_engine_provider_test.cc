// The task text engine over the local provider process, run with the
// stand-in provider: a proposal, a stop that ends the running child, and
// the refusals that come before any child starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "security/runtime/local_provider.h"
#include "security/runtime/provider_fixture.h"
#include "security/task/text_engine_fixture.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using testing::jsonString;
using testing::TextEngineRig;
using testing::writeText;

// The version the process is built to expect. The readiness reply reports the same one unless a
// test passes another to open().
const std::string kExpected = Hash("workspace-1");

class TextEngineProviderTest : public testing::ProviderFixture {
 protected:
  TextEngineRig rig;
  std::unique_ptr<Engine> e;
  std::string readinessFile, dump, ready;
  LocalResourceProcess config;
  int stubbed = 0;  // generations answered before the process is used

  void SetUp() override {
    ProviderFixture::SetUp();
    rig.useProvider("codex");
    readinessFile = dir + "/readiness-reply.json";
    dump = dir + "/dump.json";
    ready = dir + "/ready";
  }
  void TearDown() override {
    // The engine closes before the base class looks for running children and removes the
    // directory; it is null when a test ends before open().
    if (e) e->Close();
    ProviderFixture::TearDown();
  }

  // The engine over a provider process whose generation child acts out
  // `generation` and whose readiness child reports `version`.
  void open(const std::string& generation, const std::string& version = kExpected) {
    // The readiness reply sits in a file of its own: it echoes the configuration, which exists
    // only once the script is written and pinned, and adding it to the script afterwards would
    // change the pinned hash.
    config = configure("{\"readiness\":{\"stdout_file\":" + jsonString(readinessFile) + "},\"generation\":{" +
                       generation + "}}");
    // Both hashes are set before the reply is built from the configuration, so that the two agree.
    config.runtimeHash = rig.runtime;
    config.profileHash = Hash("profile");
    writeText(readinessFile, readinessReply(config, version, config.profileHash));
    TaskTextProvider process = NewLocalProcessTaskRuntime(config, kExpected, fastTiming()).provider;
    TaskTextProvider p = process;
    // The wrapper holds its own copy of the process, since calling through `p` would call itself.
    // It reads `stubbed` through `this`, so a test can set the count after open().
    p.proposeContext = [this, process](const CancelContext& cancel, const TaskTextContext& c) {
      if (stubbed > 0) {
        --stubbed;
        // Control characters are escaped six bytes each in the context.
        return std::string(kMaxProposedText, '\x01');
      }
      return process.proposeContext(cancel, c);
    };
    e = NewTaskTextEngine(rig.setup(p));
    ASSERT_EQ(rig.acquireCode(*e), "");
  }

  // The context the engine hands the provider for generation `id` with no
  // history.
  TaskTextContext expectedContext(const std::string& id) {
    // bindHistory comes last and is given the context with its fence hash and effect id already
    // filled in.
    TaskTextContext k = PrepareTaskText(rig.store(), rig.log.readers, "chat-1", rig.task, {});
    k.fenceHash = taskFenceHash(rig.fence);
    k.effectID = id;
    bindHistory(k, rig.log.readers);
    return k;
  }
  std::string reply(const TaskTextContext& k, const std::string& text) {
    // The provider and profile hash repeat what open() puts in the configuration.
    GenerationReply r{1, text, k.inputHash, k.fenceHash, k.effectID, "codex", Hash("profile"), k.contextHash, false};
    return Canonical(r);
  }
  std::string ack(const TaskTextContext& k) {
    return Canonical(StopAcknowledgement{1, true, k.inputHash, k.fenceHash, k.effectID, k.contextHash});
  }

  Outcome outcomeOf(const TextEngineRig::Effect& x) {
    return TextEngineRig::receiptOf(e->Execute(x.request, x.payload)).outcome;
  }
  bool unresolved() {
    // The journal is read under the engine's mutex.
    std::lock_guard lock(e->mutex());
    return e->journal().unresolved("net-1");
  }
};

TEST_F(TextEngineProviderTest, ProposesTheProcessText) {
  open("\"stdout\":" + jsonString(reply(expectedContext("gen-1"), "text from the provider")));
  TextEngineRig::Effect g = rig.generate("gen-1");
  Signed receipt = e->Execute(g.request, g.payload);
  Receipt r;
  openSigned(receipt, rig.devicePin, r);
  EXPECT_EQ(r.outcome.code, "text_proposed");
  EXPECT_EQ(Strict<TaskTextProposal>(r.outcome.payload).text, "text from the provider");
}

TEST_F(TextEngineProviderTest, AStopEndsTheRunningChild) {
  TaskTextContext k = expectedContext("gen-1");
  // The child creates the ready file only after it has blocked SIGTERM, so a stop sent from then
  // on is answered with the acknowledgement. The 20 s sleep outlasts the 5 s bound below, so the
  // child cannot meet it by finishing its sleep.
  open("\"ready_file\":" + jsonString(ready) + ",\"on_term\":" + jsonString(ack(k)) + ",\"sleep_ms\":20000");
  TextEngineRig::Effect g = rig.generate("gen-1");
  Outcome generated;
  std::atomic<bool> done{false};
  // Execute blocks until the generation ends, so it needs its own thread; `generated` is read only
  // after the join.
  std::thread generation([&] {
    generated = outcomeOf(g);
    done = true;
  });
  // Waits at most 1000 times 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  Outcome stopped = outcomeOf(rig.stop(g, "stop-1"));
  while (!done && std::chrono::steady_clock::now() - start < 15s) std::this_thread::sleep_for(1ms);
  // Taken before the join, so a generation still running after the 15 s wait fails the bound.
  auto took = std::chrono::steady_clock::now() - start;
  generation.join();
  EXPECT_EQ(stopped.code, "task_text_stop_recorded");
  EXPECT_EQ(generated.state, "failed");
  EXPECT_EQ(generated.code, "task_text_stopped");
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(unresolved());
}

// Nothing ran: the attempt ends with the provider's refusal and the next
// action of the network runs.
TEST_F(TextEngineProviderTest, RefusalsBeforeTheChildEndTheAttempt) {
  struct Case {
    const char* name;
    std::string version;
    int stubbed;
    const char* code;
  } cases[] = {
      {"the workspace moved before the call", Hash("workspace-0"), 0, "local_provider_version_changed"},
      {"a context past the process limit", kExpected, 3, "local_provider_context_limit"},
  };
  for (const auto& c : cases) {
    // The next case reuses the ids "gen-1" and "w-1", so the ledger of the previous one is
    // removed. This comes before open(), which builds the new engine while `e` still holds the old
    // one.
    if (e) {
      e->Close();
      std::filesystem::remove_all(rig.ledger());
    }
    // Only the generation behaviour has a dump, so the file shows whether that child ran; the
    // readiness child leaves none.
    open("\"dump\":" + jsonString(dump), c.version);
    stubbed = c.stubbed;
    for (int i = 0; i < c.stubbed; ++i) {
      // Each of these takes one stubbed answer, 3 down to 0, so "gen-1" is the first to reach the
      // process, with the long texts as its history.
      ASSERT_EQ(outcomeOf(rig.generate("earlier-" + std::to_string(i))).code, "text_proposed") << c.name;
    }
    Outcome o = outcomeOf(rig.generate("gen-1"));
    EXPECT_EQ(o.state, "failed") << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dump)) << c.name;
    EXPECT_FALSE(unresolved()) << c.name;
    EXPECT_EQ(outcomeOf(rig.write("w-1")).code, "written") << c.name;
  }
}

}  // namespace
}  // namespace security
