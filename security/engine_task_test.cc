/*
 * Runs an engine whose network has a managed writer and task fencing, and checks which commands
 * pass once a writer lease is tied to a TaskFence. SetUp fills the policy before it opens the
 * engine; a test then takes the lease with acquire and sends commands through effect, with
 * payloads wrapped by envelope so that they carry the fence's hash. Both acquire and effect return
 * the refusal code, or an empty string on success.
 */
#include <gtest/gtest.h>

#include "security/engine.h"
#include "security/engine_fixture.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {

using testing::Installation;

// A task-fenced network: the lease is bound to a fence over "files.write" on
// "repo", and every other command must be a fenced effect of that fence.
class TaskFencedEngine : public ::testing::Test {
 protected:
  Installation in;
  // Declared after in, so it is destroyed first; the engine reads in.policy live for as long as it
  // is open.
  std::unique_ptr<Engine> e;
  TaskFence fence;
  std::vector<std::string> inputs;

  void SetUp() override {
    NetworkPolicy& n = in.policy.networks["net-1"];
    n.managedWriter = true;
    n.taskFencing = true;
    n.taskProviders["prov"] = Hash("runtime");
    auto record = [this](const Command&, std::string_view input) {
      inputs.emplace_back(input);
      return Outcome{"completed", "done", {}};
    };
    e = in.open({{"files.write", record}, {"files.read", record}});

    fence.version = 1;
    fence.task = "task-1";
    fence.conversation = "conv-1";
    fence.goalHash = Hash("goal");
    fence.attempt = "attempt-1";
    fence.provider = "prov";
    fence.runtimeHash = Hash("runtime");
    fence.checkpointHash = Hash("checkpoint");
    fence.actions = {"files.write"};
    fence.resources = {"repo"};
  }

  // Without a task, version 1 gets task_binding_required and version 2 gets invalid_task_binding.
  // Each attempt uses the id "acquire"; a refused one leaves it free for the next.
  std::string acquire(const std::optional<TaskFence>& task, int64_t version = 2) {
    std::string payload = Canonical(WriterChange{version, Writer{}, 30, task});
    return CodeOf([&] { e->Execute(in.request("security.writer.acquire", payload, "acquire", 1), payload); });
  }

  std::string effect(const std::string& action, const std::string& payload, const std::string& id) {
    return CodeOf([&] { e->Execute(in.request(action, payload, id, 1), payload); });
  }

  std::string envelope(const std::string& input) {
    return Canonical(TaskEffectEnvelope{1, taskFenceHash(fence), Bytes(input), std::nullopt});
  }
};

TEST_F(TaskFencedEngine, LeaseNeedsATaskBinding) {
  EXPECT_EQ(acquire(std::nullopt, 1), "task_binding_required");
  EXPECT_EQ(acquire(std::nullopt), "invalid_task_binding");
  TaskFence unpinned = fence;
  unpinned.runtimeHash = Hash("other runtime");
  EXPECT_EQ(acquire(unpinned), "task_runtime_not_pinned");
  EXPECT_EQ(e->journal().sequence(), 2u);
}

TEST_F(TaskFencedEngine, RunsFencedEffectsOnly) {
  ASSERT_EQ(acquire(fence), "");
  EXPECT_EQ(effect("files.write", envelope("hello"), "e1"), "");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0], "hello");  // the handler sees only the effect's input

  // files.read has a handler, so this refusal comes from fence.actions, which lists files.write
  // alone.
  EXPECT_EQ(effect("files.read", envelope("x"), "e2"), "task_effect_outside_set");
  EXPECT_EQ(effect("files.write", "plain payload", "e3"), "task_effect_binding_mismatch");
  TaskFence other = fence;
  other.attempt = "attempt-2";
  EXPECT_EQ(effect("files.write", Canonical(TaskEffectEnvelope{1, taskFenceHash(other), Bytes("x"), std::nullopt}), "e4"),
            "task_effect_binding_mismatch");
  EXPECT_EQ(inputs.size(), 1u);

  // The effect is on record under the task and survives a restart.
  EXPECT_NE(e->journal().taskEffect("net-1:task-1:e1"), nullptr);
  // The right side of the assignment runs before the old engine is destroyed, so without Close two
  // engines would have the same ledger open.
  e->Close();
  e = in.open({{"files.write", [](const Command&, std::string_view) { return Outcome{"completed", "done", {}}; }}});
  EXPECT_NE(e->journal().taskEffect("net-1:task-1:e1"), nullptr);
}

TEST_F(TaskFencedEngine, FencingTurnedOffAfterATaskLeaseIsRefused) {
  ASSERT_EQ(acquire(fence), "");
  in.policy.networks["net-1"].taskFencing = false;
  // Without a new revision the changed content would be refused as policy_rollback instead.
  in.policy.revision += 1;
  EXPECT_EQ(effect("files.write", envelope("hello"), "e1"), "task_fencing_policy_changed");
}

}  // namespace
}  // namespace security
