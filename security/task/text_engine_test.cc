/*
 * Runs signed effects through the task text engine and checks what comes back: the receipt's
 * outcome, the contexts collected in rig.contexts, and whether the journal still holds an open
 * attempt. A test opens an engine, which normally also acquires the lease, and then executes
 * effects in a deliberate order, because history and the block on a network depend on what ran
 * before. Refusals show up in two ways, as a thrown code or as an outcome inside a signed receipt,
 * and the fixture's helpers keep the two apart.
 */
#include "security/task/text_engine.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "security/task/text_engine_fixture.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using testing::TextEngineRig;
using Effect = TextEngineRig::Effect;

class TextEngineTest : public ::testing::Test {
 protected:
  TextEngineRig rig;
  // Declared after the rig, so it is destroyed first, while the rig it was set up from still
  // exists.
  std::unique_ptr<Engine> e;

  void open(bool cancellable = true) {
    e = NewTaskTextEngine(rig.setup(rig.provider(cancellable)));
    // A failed assertion here returns from this helper only; the calling test carries on with an
    // engine that has no lease.
    ASSERT_EQ(rig.acquireCode(*e), "");
  }
  // A new installation: an unknown outcome of the last one would block the
  // network.
  void openAfresh(bool cancellable = true) {
    // The assignment in open builds the new engine before it destroys the old one, so the old one
    // has to let go of the ledger directory here, before that directory is removed.
    if (e) e->Close();
    std::filesystem::remove_all(rig.ledger());
    open(cancellable);
  }

  Signed run(const Effect& x) { return e->Execute(x.request, x.payload); }
  Outcome outcomeOf(const Effect& x) { return TextEngineRig::receiptOf(run(x)).outcome; }
  // The code thrown by the call, or "" when it returned. A "failed" or "unknown" outcome is a
  // normal return and gives "" here, so it has to be read with outcomeOf.
  std::string code(const Effect& x) {
    return CodeOf([&] { run(x); });
  }
  // Takes the engine mutex for the read. A test that already holds that mutex asks the journal
  // directly instead.
  bool unresolved() {
    std::lock_guard lock(e->mutex());
    return e->journal().unresolved("net-1");
  }
};

TEST_F(TextEngineTest, ConstructionRefusals) {
  struct Case {
    const char* name;
    // Spoils one part of a setup that is otherwise valid, so the expected code can only come from
    // that part.
    std::function<void(TaskTextEngineSetup&)> edit;
    const char* code;
  } cases[] = {
      {"no memory store", [](auto& s) { s.memory = nullptr; }, "invalid_task_text_provider"},
      {"provider id", [](auto& s) { s.provider.provider = "has space"; }, "invalid_task_text_provider"},
      {"runtime hash", [](auto& s) { s.provider.runtimeHash = "abc"; }, "invalid_task_text_provider"},
      {"no propose function", [](auto& s) { s.provider.proposeContext = nullptr; }, "invalid_task_text_provider"},
      {"generate handler given",
       [](auto& s) {
         s.handlers["agent.text.generate"] = [](const Command&, std::string_view) { return Outcome{}; };
       },
       "reserved_task_text_handler"},
  };
  for (const auto& c : cases) {
    // Built anew for each case: the edit must not carry over, and the setup is moved into the
    // constructor.
    TaskTextEngineSetup s = rig.setup(rig.provider());
    c.edit(s);
    EXPECT_EQ(CodeOf([&] { NewTaskTextEngine(std::move(s)); }), c.code) << c.name;
  }
  // The setup is valid here; the null resource source alone is refused, at construction and not at
  // the first effect.
  EXPECT_EQ(CodeOf([&] { NewResourceTaskTextEngine(rig.setup(rig.provider()), nullptr); }),
            "resource_readiness_unavailable");
}

TEST_F(TextEngineTest, ProposesASignedText) {
  for (bool cancellable : {true, false}) {
    SCOPED_TRACE(cancellable);
    // The rig outlives the reopen, so without this the second pass would find two contexts where
    // it expects one.
    rig.contexts.clear();
    openAfresh(cancellable);
    Signed receipt = run(rig.generate("gen-1"));
    Receipt r;
    openSigned(receipt, rig.devicePin, r);
    EXPECT_EQ(r.outcome.state, "completed");
    EXPECT_EQ(r.outcome.code, "text_proposed");
    TaskTextProposal p = Strict<TaskTextProposal>(r.outcome.payload);
    ASSERT_EQ(rig.contexts.size(), 1u);
    const TaskTextContext& seen = rig.contexts[0];
    // The expected context hash is taken from the context the provider received, which ties the
    // signed proposal to that exact input as well as to the request and the fence.
    EXPECT_EQ(p, (TaskTextProposal{rig.textRequest(), taskFenceHash(rig.fence), "Draft the notes.", false,
                                   seen.contextHash}));
    EXPECT_EQ(seen.input, rig.input);
    EXPECT_EQ(seen.effectID, "gen-1");
    EXPECT_EQ(seen.fenceHash, taskFenceHash(rig.fence));
    EXPECT_TRUE(seen.history.empty());
    // Opening the stop registry saves the policy revision, so its file exists although no stop was
    // requested. The ledger was emptied before this pass, so in the second one the file cannot be
    // a leftover of the first.
    EXPECT_EQ(std::filesystem::exists(rig.ledger() + "/" + kTextStopFile), cancellable);
  }
}

TEST_F(TextEngineTest, HistoryFromTheLedgerAndFromContinuations) {
  // A continuation of another installation's generation in this task.
  ASSERT_TRUE(rig.record(rig.intent(rig.parts("effect-0"))));
  ASSERT_TRUE(rig.record(rig.result(rig.parts("effect-0"))));
  open();
  // Run before w-1 but expected after it: the lists below follow the effect ids, not the order of
  // execution.
  run(rig.write("w-2", "second file"));
  run(rig.write("w-1", "first file"));
  run(rig.generate("gen-1"));
  run(rig.generate("gen-2"));
  ASSERT_EQ(rig.contexts.size(), 2u);
  auto ids = [](const TaskTextContext& c) {
    std::vector<std::string> out;
    for (const auto& row : c.history) out.push_back(row.id);
    return out;
  };
  EXPECT_EQ(ids(rig.contexts[0]), (std::vector<std::string>{"effect-0", "w-1", "w-2"}));
  // The first generation has joined the history of the second, while gen-2 itself is not listed.
  EXPECT_EQ(ids(rig.contexts[1]), (std::vector<std::string>{"effect-0", "gen-1", "w-1", "w-2"}));
  const auto& rows = rig.contexts[1].history;
  EXPECT_EQ(rows[0].text, "Draft the notes.");  // the continuation's proposal
  EXPECT_EQ(rows[1].text, "Draft the notes.");  // this device's earlier proposal
  EXPECT_EQ(rows[1].code, "text_proposed");
  EXPECT_EQ(rows[2].code, "written");
  // A write appears in the history by its code and the hash of its content; its text stays empty,
  // unlike the row of a generation.
  EXPECT_EQ(rows[2].resultHash, Hash("first file"));
  EXPECT_EQ(rows[2].text, "");
  EXPECT_NE(rig.contexts[0].contextHash, rig.contexts[1].contextHash);
}

TEST_F(TextEngineTest, AtMost32EarlierLocalEffects) {
  open();
  // The ids run from w-100 to w-131. These 32 writes fill the limit exactly for gen-1, which does
  // not count itself but does count for gen-2.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(outcomeOf(rig.write("w-" + std::to_string(100 + i))).code, "written");
  EXPECT_EQ(outcomeOf(rig.generate("gen-1")).code, "text_proposed");
  EXPECT_EQ(rig.contexts.back().history.size(), 32u);
  // gen-1 is the 33rd.
  Outcome o = outcomeOf(rig.generate("gen-2"));
  EXPECT_EQ(o.state, "failed");
  EXPECT_EQ(o.code, "task_text_history_budget");
  // Still the single context of gen-1: the budget is checked before the provider is called, which
  // is why the outcome is "failed" and not "unknown".
  EXPECT_EQ(rig.contexts.size(), 1u);
}

TEST_F(TextEngineTest, ProviderOutputChecks) {
  struct Case {
    const char* name;
    // A std::string, with an explicit length of 3 for the NUL case; built from the bare literal it
    // would end at the NUL and become the valid text "a".
    std::string text;
    // Unusable output is "unknown" rather than "failed", because by then the provider has already
    // run. The first two cases put the limit between 4096 and 4097 bytes.
    const char* state;
    const char* code;
  } cases[] = {
      {"4096 bytes", std::string(4096, 'a'), "completed", "text_proposed"},
      {"4097 bytes", std::string(4097, 'a'), "unknown", "task_text_provider_invalid_output"},
      {"empty", "", "unknown", "task_text_provider_invalid_output"},
      {"a NUL", std::string("a\0b", 3), "unknown", "task_text_provider_invalid_output"},
      {"not UTF-8", "\xff", "unknown", "task_text_provider_invalid_output"},
  };
  for (const auto& c : cases) {
    openAfresh();
    rig.answer = [&](const CancelContext*, const TaskTextContext&) { return c.text; };
    Outcome o = outcomeOf(rig.generate("gen-1"));
    EXPECT_EQ(o.state, c.state) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
  }
}

// A provider that refuses before it starts anything gives a recorded
// failure and the network goes on; any other provider error leaves the
// attempt open and blocks the network until it is reconciled.
TEST_F(TextEngineTest, DefiniteProviderRefusalsEndTheAttempt) {
  struct Case {
    const char* name;
    // The type of the exception decides the outcome: ProviderRefused is definite, other errors are
    // not. Cancelled is no exception to this as long as no stop was recorded; with one, the
    // outcome is "task_text_stopped", as the stop tests show.
    std::function<std::string()> provider;
    const char* state;
    const char* code;
    // What a later write on the same network throws; "" means that it ran.
    const char* next;
  } cases[] = {
      {"workspace moved before the call",
       []() -> std::string { throw ProviderRefused("local_provider_version_changed"); }, "failed",
       "local_provider_version_changed", ""},
      {"context past the limit", []() -> std::string { throw ProviderRefused("local_provider_context_limit"); },
       "failed", "local_provider_context_limit", ""},
      {"failed while running", []() -> std::string { throw Rejected("local_provider_failed_or_unknown"); },
       "unknown", "task_text_provider_unconfirmed", "writer_reconciliation_required"},
      {"cancelled without a stop", []() -> std::string { throw Cancelled(); }, "unknown",
       "task_text_provider_unconfirmed", "writer_reconciliation_required"},
  };
  for (const auto& c : cases) {
    openAfresh();
    rig.answer = [&](const CancelContext*, const TaskTextContext&) { return c.provider(); };
    Outcome o = outcomeOf(rig.generate("gen-1"));
    EXPECT_EQ(o.state, c.state) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(unresolved(), std::string(c.state) == "unknown") << c.name;
    EXPECT_EQ(code(rig.write("w-1")), c.next) << c.name;
  }
}

TEST_F(TextEngineTest, AStopBeforeTheStartPreventsTheGeneration) {
  open();
  Effect g = rig.generate("gen-1");
  // The stop carries the generation's signed request, so it can be recorded before the engine has
  // been given that request at all.
  Receipt stopped = TextEngineRig::receiptOf(run(rig.stop(g, "stop-1")));
  EXPECT_EQ(stopped.outcome.code, "task_text_stop_recorded");
  Outcome o = outcomeOf(g);
  EXPECT_EQ(o.state, "failed");
  EXPECT_EQ(o.code, "task_text_stopped");
  // The recorded stop is found before the provider is called, so nothing ran and the attempt ends
  // as a definite failure.
  EXPECT_TRUE(rig.contexts.empty());
  EXPECT_FALSE(unresolved());
  // The stop is kept across a reopen of the engine.
  e->Close();
  e = NewTaskTextEngine(rig.setup(rig.provider()));
  EXPECT_EQ(TextEngineRig::receiptOf(run(rig.stop(g, "stop-1"))).outcome.code, "task_text_stop_recorded");
}

// The stop is served while the generation holds the engine mutex, and it
// ends the provider call at once.
TEST_F(TextEngineTest, AStopDuringTheCallCancelsIt) {
  open();
  std::atomic<bool> entered{false};
  // Sets entered once the call is under way; waiting for it below makes sure the stop arrives
  // during the provider call and not before it.
  rig.answer = testing::StubTextProvider::untilStopped(entered);
  Effect g = rig.generate("gen-1");
  Outcome generated;
  // The outcome is written by this thread and read only after the join, so it needs no lock of its
  // own.
  std::thread generation([&] { generated = outcomeOf(g); });
  while (!entered) std::this_thread::sleep_for(1ms);
  bool free = e->mutex().try_lock();
  if (free) e->mutex().unlock();
  EXPECT_FALSE(free);  // the handler holds it
  auto start = std::chrono::steady_clock::now();
  // Executed on the test's thread while the other one holds the engine mutex. A stop that needed
  // that mutex would wait for a generation which itself waits for the stop.
  Receipt stopped = TextEngineRig::receiptOf(run(rig.stop(g, "stop-1")));
  generation.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(stopped.outcome.code, "task_text_stop_recorded");
  // The provider was already running, yet the outcome is definite, because the stop was recorded
  // before the context was cancelled.
  EXPECT_EQ(generated.state, "failed");
  EXPECT_EQ(generated.code, "task_text_stopped");
  EXPECT_FALSE(unresolved());
}

TEST_F(TextEngineTest, PreflightRefusesACommandAContinuationRecordsOtherwise) {
  // A continuation records effect "gen-1" for another request.
  ASSERT_TRUE(rig.record(rig.intent(rig.parts("gen-1"))));
  open();
  EXPECT_EQ(code(rig.generate("gen-1")), "task_text_portable_effect_already_recorded");
  std::lock_guard lock(e->mutex());
  EXPECT_EQ(e->journal().state("net-1:alpha:gen-1"), nullptr);  // nothing recorded
}

TEST_F(TextEngineTest, PreflightNeedsATaskBoundLease) {
  // Built without the open helper, which would acquire a lease that this test must do without.
  e = NewTaskTextEngine(rig.setup(rig.provider()));
  // Without a lease, fencing refuses before the preflight; an unfenced
  // network with a plain lease meets the preflight.
  rig.policy.networks["net-1"].taskFencing = false;
  rig.policy.networks["net-1"].managedWriter = false;
  // Changed policy content needs a new revision: the stop registry, for one, refuses a different
  // hash under a revision it already holds.
  rig.policy.revision += 1;
  // Bare text instead of a task effect envelope, so the payload names no fence.
  std::string payload = "plain";
  Command c = rig.textCommand("w-1", "files.write", payload);
  EXPECT_EQ(CodeOf([&] { e->Execute(rig.signedRequest(c), payload); }), "task_binding_required");
}

// The resource-bound engine runs an effect only while the versions it was
// admitted under still hold on this device.
TEST_F(TextEngineTest, ResourceBoundPreflight) {
  // The source below captures this by reference, so assigning it later moves the version the
  // device reports without building a new engine.
  std::string version = Hash("repo v1");
  int calls = 0;
  TaskResourceSource source = [&](const Command&, const TaskFence& f) {
    ++calls;
    std::map<std::string, std::string> v;
    for (const auto& r : f.resources) v[r] = version;
    return v;
  };
  e = NewResourceTaskTextEngine(rig.setup(rig.provider()), source);
  ASSERT_EQ(rig.acquireCode(*e), "");
  // Builds the envelope by hand so that the admission can be left out or spoiled, while the fence
  // hash and the request stay valid.
  auto admitted = [&](const std::string& id, std::optional<ResourceEffectBinding> admission) {
    Effect x;
    x.payload = Canonical(TaskEffectEnvelope{1, taskFenceHash(rig.fence), Bytes(Canonical(rig.textRequest())),
                                             std::move(admission)});
    x.request = rig.signedRequest(rig.textCommand(id, "agent.text.generate", x.payload));
    return x;
  };
  ResourceEffectBinding good{Hash("plan"), Map<std::string>{{"repo", Hash("repo v1")}}};
  EXPECT_EQ(outcomeOf(admitted("gen-1", good)).code, "text_proposed");
  EXPECT_EQ(calls, 2);  // before and after the attempt
  struct Case {
    const char* name;
    std::optional<ResourceEffectBinding> admission;
    // What the device reports during the case. The first three cases fail on the binding itself;
    // the last two keep a good binding and change only this value.
    std::string current;
    const char* code;
  } cases[] = {
      {"no admission", std::nullopt, Hash("repo v1"), "resource_effect_binding_required"},
      {"bad plan hash", ResourceEffectBinding{"plan", good.versions}, Hash("repo v1"),
       "resource_effect_binding_required"},
      {"a resource outside the fence",
       ResourceEffectBinding{Hash("plan"), Map<std::string>{{"docs", Hash("d")}, {"repo", Hash("repo v1")}}},
       Hash("repo v1"), "resource_effect_binding_required"},
      {"moved version", good, Hash("repo v2"), "resource_artifact_changed"},
      {"unusable version", good, "v2", "resource_readiness_unavailable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    version = c.current;
    // A fresh id for each case, so that none can be taken for a repeat of an earlier command.
    EXPECT_EQ(code(admitted("gen-x" + std::to_string(n++), c.admission)), c.code) << c.name;
  }
  std::lock_guard lock(e->mutex());
  // The refusals came before any attempt was journaled, so unlike an unknown outcome they leave
  // the network free.
  EXPECT_FALSE(e->journal().unresolved("net-1"));
  EXPECT_EQ(e->journal().state("net-1:alpha:gen-x0"), nullptr);
}

}  // namespace
}  // namespace security
