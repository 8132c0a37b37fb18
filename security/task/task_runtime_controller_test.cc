#include "security/task/task_runtime_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include "security/task/lease_refusal.h"
#include "security/task/native_admission.h"
#include "security/task/runtime_fixture.h"

namespace security {
namespace {

using testing::RuntimeRig;

constexpr const char* kText = "Draft the notes.";

// A rig with the draft over device-1 and device-2 and a controller that
// prefers `preferred`.
struct Runtime {
  RuntimeRig rig{2};
  ResourcePlan draft = rig.runtimeDraft({"device-1", "device-2"});
  std::unique_ptr<TaskRuntimeController> controller;

  explicit Runtime(std::vector<std::string> preferred = {"device-1"}) {
    controller = NewTaskRuntimeController(rig.config(draft, preferred));
  }
  TaskRuntimeController& c() { return *controller; }
  TaskRuntimeStatus run(const std::string& id = "effect-1") {
    c().Start(id);
    return RuntimeRig::settled(c(), id);
  }
  // The request of the effect's entry in a target's outbox.
  std::string entryHash(const std::string& target, const std::string& id = "effect-1") {
    return requestHash(rig.effect.at(target)->Entry(id).request);
  }
};

// A provider answer that holds the generation until `release` is set or,
// when `honourStop`, until the stop registry cancels it.
struct Gate {
  std::atomic<bool> started{false}, release{false};
  std::function<std::string(const CancelContext*, const TaskTextContext&)> answer(bool honourStop) {
    return [this, honourStop](const CancelContext* cancel, const TaskTextContext&) {
      started = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!release && std::chrono::steady_clock::now() < until) {
        if (honourStop && cancel->cancelled()) throw Cancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return std::string(kText);
    };
  }
  void waitStarted() const {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

template <class F>
void eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(done());
}

TEST(TaskRuntimeController, StartRunsTheEffectToTheTerminalProposedText) {
  Runtime r;
  TaskRuntimeStatus starting = r.c().Start("effect-1");
  EXPECT_EQ(starting.phase, "starting");
  EXPECT_EQ(starting.state, "unknown");
  EXPECT_EQ(starting.code, "runtime_start_pending");
  EXPECT_EQ(starting.actor, "alpha");
  EXPECT_EQ(starting.network, "net-1");
  EXPECT_EQ(starting.task, r.rig.task);
  EXPECT_EQ(starting.conversation, "chat-1");

  TaskRuntimeStatus done = RuntimeRig::settled(r.c(), "effect-1");
  EXPECT_EQ(done.phase, "terminal");
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.code, "text_proposed");
  EXPECT_EQ(done.text, kText);
  EXPECT_FALSE(done.executionAuthorized);
  EXPECT_EQ(Canonical(done).find("stop_error"), std::string::npos);
  EXPECT_EQ(r.rig.generations("device-1"), 1);
  EXPECT_EQ(r.rig.generations("device-2"), 0);
  EXPECT_EQ(r.rig.connects.load(), r.rig.closes.load());
  // The effect's session lives as long as the run: a transport that ends a
  // session with the context it was opened under must not cut a long
  // generation short.
  EXPECT_EQ(r.rig.boundedConnects.load(), 0);

  // The command the run signed: this effect, on device-1, valid 30 s at
  // most, under the epoch of the lease it holds.
  const Command command = testing::commandIn(r.rig.effect.at("device-1")->Entry("effect-1").request);
  EXPECT_EQ(command.action, "agent.text.generate");
  EXPECT_EQ(command.target, "device-1");
  EXPECT_EQ(command.resource, "repo");
  EXPECT_LE(command.expires - command.issued, kRuntimeCommandValidity);
  EXPECT_GT(command.expires, command.issued);

  // Starting it again reads the stored continuation and sends nothing.
  const int connects = r.rig.connects, exchanges = r.rig.exchanges;
  TaskRuntimeStatus again = r.run();
  EXPECT_EQ(Canonical(again), Canonical(done));
  EXPECT_EQ(r.rig.connects.load(), connects);
  EXPECT_EQ(r.rig.exchanges.load(), exchanges);
  EXPECT_EQ(r.rig.generations("device-1"), 1);

  // A controller made afresh answers from the memory log.
  r.c().Close();
  auto fresh = NewTaskRuntimeController(r.rig.config(r.draft, {"device-1"}));
  EXPECT_EQ(Canonical(fresh->Status("effect-1")), Canonical(done));
  EXPECT_EQ(CodeOf([&] { fresh->Status("effect-2"); }), "task_runtime_not_found");
  // A bad id: "task_runtime_held" from Start, "task_runtime_id" elsewhere.
  EXPECT_EQ(CodeOf([&] { fresh->Start("effect 1"); }), "task_runtime_held");
  EXPECT_EQ(CodeOf([&] { fresh->Status("effect 1"); }), "task_runtime_id");
  EXPECT_EQ(CodeOf([&] { fresh->Stop("effect 1"); }), "task_runtime_id");
  std::ostringstream shown;
  shown << *fresh;
  EXPECT_EQ(shown.str(), "<native-task-runtime-controller>");
  EXPECT_EQ(fresh->Binding().task, r.rig.task);
}

// A draft over device-1 and device-2 where only device-1's grant (in the
// owner's signature and in its policy) allows the lease's release.
ResourcePlan releasingDraft(RuntimeRig& rig) {
  List<std::string> releasing = testing::kRuntimeActions;
  releasing.push_back("security.writer.release");
  LocalPolicy& policy = rig.targets.at("device-1")->policy;
  policy.networks["net-1"].grants["grant-alpha"].actions = releasing;
  policy.revision += 1;
  return rig.prepare(List<TaskResourceRequirement>{rig.runtimeRequirement("device-1", releasing),
                                                   rig.runtimeRequirement("device-2")});
}

// The writer lease that a target's ledger holds for the network.
Writer writerLease(RuntimeRig& rig, const std::string& target) {
  return rig.targets.at(target)->engine->journal().lease("net-1");
}

// A terminal effect gives back the writer lease it holds on each
// participant whose grants allow the release, through that participant's
// lease outbox, so the network's next task finds the target free; a
// participant whose grant does not allow it keeps the lease until it ends.
// A release cut off after its exchange became durable is only recovered by
// the next start, never signed or sent again: that lease ends by expiry.
TEST(TaskRuntimeController, ATerminalEffectReleasesTheLeasesItsGrantsAllow) {
  for (const bool cutOff : {false, true}) {
    SCOPED_TRACE(cutOff ? "release cut off" : "release delivered");
    RuntimeRig rig{2};
    const ResourcePlan draft = releasingDraft(rig);
    auto lease = [&](const std::string& target) { return writerLease(rig, target); };
    std::vector<std::string> releases;
    rig.beforeOutboxExchange = [&](const std::string& target, const std::string& op, const OutboxEntry& e) {
      if (e.id.rfind("release-", 0) != 0) return;
      releases.push_back(target + ":" + op);
      if (cutOff && releases.size() == 1) throw std::runtime_error("cut off");
    };

    auto controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
    controller->Start("effect-1");
    const TaskRuntimeStatus done = RuntimeRig::settled(*controller, "effect-1");
    ASSERT_EQ(done.phase, "terminal");
    EXPECT_EQ(done.code, "text_proposed");
    const Writer kept = lease("device-2");
    EXPECT_EQ(kept.subject, "alpha");
    EXPECT_GT(kept.expires, rig.targets.at("device-2")->clock.load());

    // A restarted actor's start of the terminal effect settles the stored
    // release and runs nothing else.
    controller->Close();
    rig.restart();
    controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
    controller->Start("effect-1");
    EXPECT_EQ(Canonical(RuntimeRig::settled(*controller, "effect-1")), Canonical(done));
    const Writer after = lease("device-1");
    if (cutOff) {
      EXPECT_EQ(releases, (std::vector<std::string>{"device-1:execute", "device-1:recover"}));
      EXPECT_EQ(after.subject, "alpha");
      EXPECT_GT(after.expires, rig.targets.at("device-1")->clock.load());
    } else {
      EXPECT_EQ(releases, std::vector<std::string>{"device-1:execute"});
      EXPECT_EQ(after.subject, "");
      EXPECT_EQ(after.expires, 0);
      EXPECT_EQ(after.epoch, kept.epoch + 1) << "both leases were taken at the same epoch";
    }
    EXPECT_EQ(Canonical(lease("device-2")), Canonical(kept));
    EXPECT_EQ(rig.generations("device-1"), 1);

    // Once settled, a further start sends nothing at all.
    const size_t ops = rig.ops.size();
    const int deliveries = rig.deliveries;
    controller->Close();
    controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
    controller->Start("effect-1");
    EXPECT_EQ(Canonical(RuntimeRig::settled(*controller, "effect-1")), Canonical(done));
    EXPECT_EQ(rig.deliveries.load(), deliveries);
    EXPECT_EQ(rig.ops.size(), ops);
  }
}

// The actor's next chat request in the task's conversation.
NativeAdmissionRequest nextRequest(const std::string& request) {
  return NativeAdmissionRequest{"alpha", "chat-1", request, "prov", "thread-1", "the next message"};
}

// An acquisition cut off after it became durable and before it left is
// cancelled by the target at the next start's recovery read: that lease can
// never be taken for this attempt, so the effect ends "failed" instead of
// asking for recovery for ever, with nothing generated, the lease that was
// taken given back, and the same answer from a restarted actor.
TEST(TaskRuntimeController, ALeaseTheTargetRefusedEndsTheEffectAsFailed) {
  RuntimeRig rig{2};
  const ResourcePlan draft = releasingDraft(rig);
  auto lease = [&](const std::string& target) { return writerLease(rig, target); };
  rig.beforeOutboxExchange = [](const std::string& target, const std::string& op, const OutboxEntry& e) {
    if (target == "device-2" && op == "execute" && e.id.rfind("acquire-", 0) == 0) {
      throw std::runtime_error("cut off");
    }
  };

  auto controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
  controller->Start("effect-1");
  const TaskRuntimeStatus cut = RuntimeRig::settled(*controller, "effect-1");
  EXPECT_EQ(cut.phase, "recovery_required");
  EXPECT_EQ(lease("device-1").subject, "alpha");
  EXPECT_EQ(lease("device-2").subject, "");

  rig.beforeOutboxExchange = nullptr;
  controller->Start("effect-1");
  const TaskRuntimeStatus done = RuntimeRig::settled(*controller, "effect-1");
  EXPECT_EQ(done.phase, "terminal");
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.code, "resource_lease_receipt");
  EXPECT_EQ(done.text, "");
  EXPECT_EQ(lease("device-1").subject, "") << "the lease that was taken is given back";
  EXPECT_EQ(lease("device-2").subject, "") << "the cancelled acquisition never ran";
  for (const char* target : {"device-1", "device-2"}) {
    EXPECT_EQ(rig.generations(target), 0);
    EXPECT_EQ(CodeOf([&] { rig.effect.at(target)->Entry("effect-1"); }), "outbox_missing");
  }
  // The actor's log holds the target's refusal, once, as evidence any
  // installation holding the log can check.
  EXPECT_EQ(refusalsIn(rig), std::vector<std::string>{draft.source.task});
  // It carries the target's pin, for the installations that hold the log
  // without pinning the target.
  ASSERT_EQ(refusalRecordsIn(rig).size(), 1u);
  EXPECT_EQ(refusalRecordsIn(rig)[0].targetKey, rig.store().pinOf("device-2"));
  EXPECT_FALSE(rig.store().pinOf("device-2").empty());
  controller->Start("effect-1");
  RuntimeRig::settled(*controller, "effect-1");
  EXPECT_EQ(refusalsIn(rig).size(), 1u) << "a later start writes no second refusal";

  // A restarted actor answers the same from its outboxes, and its start
  // sends nothing.
  controller->Close();
  rig.restart();
  controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
  EXPECT_TRUE(controller->LeaseRefused()) << "read from the lease outbox after a restart";
  EXPECT_EQ(Canonical(controller->Status("effect-1")), Canonical(done));
  const int deliveries = rig.deliveries;
  const size_t ops = rig.ops.size();
  controller->Start("effect-1");
  EXPECT_EQ(Canonical(RuntimeRig::settled(*controller, "effect-1")), Canonical(done));
  EXPECT_EQ(rig.deliveries.load(), deliveries);
  EXPECT_EQ(rig.ops.size(), ops);
  EXPECT_EQ(rig.generations("device-1"), 0);
}

// The refused acquisition belongs to the task, not to one of its effects:
// only an effect that a step ended on it answers "failed", from a
// controller built again too, and an id never started is not found. The
// releases of the lease that was taken are tried once: a release that fails
// is left to the lease's expiry, not sent again by every later start.
TEST(TaskRuntimeController, ARefusedLeaseAnswersOnlyForStartedEffectsAndReleasesOnce) {
  RuntimeRig rig{2};
  const ResourcePlan draft = releasingDraft(rig);
  bool cutAcquisition = true;
  int releases = 0;
  rig.beforeOutboxExchange = [&](const std::string& target, const std::string& op, const OutboxEntry& e) {
    if (cutAcquisition && target == "device-2" && op == "execute" && e.id.rfind("acquire-", 0) == 0) {
      throw std::runtime_error("cut off");
    }
    if (e.id.rfind("release-", 0) == 0) {
      ++releases;
      throw std::runtime_error("release lost");
    }
  };
  auto controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
  EXPECT_FALSE(controller->LeaseRefused());
  controller->Start("effect-1");
  EXPECT_EQ(RuntimeRig::settled(*controller, "effect-1").phase, "recovery_required");
  EXPECT_FALSE(controller->LeaseRefused()) << "a cut-off acquisition is not yet refused";
  cutAcquisition = false;
  controller->Start("effect-1");
  const TaskRuntimeStatus done = RuntimeRig::settled(*controller, "effect-1");
  EXPECT_EQ(done.code, "resource_lease_receipt");
  EXPECT_TRUE(controller->LeaseRefused());
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(CodeOf([&] { controller->Status("effect-2"); }), "task_runtime_not_found");
  for (int i = 0; i < 3; ++i) {
    controller->Start("effect-1");
    EXPECT_EQ(Canonical(RuntimeRig::settled(*controller, "effect-1")), Canonical(done));
  }
  EXPECT_EQ(releases, 1) << "later starts and statuses release nothing";

  controller->Close();
  rig.restart();
  controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
  EXPECT_TRUE(controller->LeaseRefused());
  EXPECT_EQ(Canonical(controller->Status("effect-1")), Canonical(done));
  EXPECT_EQ(CodeOf([&] { controller->Status("effect-2"); }), "task_runtime_not_found");
  EXPECT_EQ(releases, 1);
  // Another effect of the task, once started, ends the same way; the
  // controller built again tries the release once more.
  controller->Start("effect-2");
  const TaskRuntimeStatus second = RuntimeRig::settled(*controller, "effect-2");
  EXPECT_EQ(second.phase, "terminal");
  EXPECT_EQ(second.code, "resource_lease_receipt");
  controller->Start("effect-1");
  EXPECT_EQ(Canonical(RuntimeRig::settled(*controller, "effect-1")), Canonical(done));
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(CodeOf([&] { controller->Status("effect-3"); }), "task_runtime_not_found");
  EXPECT_EQ(rig.generations("device-1"), 0);
}

TEST(TaskRuntimeController, OneEffectRunsAtATime) {
  Runtime r;
  Gate gate;
  r.rig.provider("device-1").answer = gate.answer(false);
  TaskRuntimeStatus first = r.c().Start("effect-1");
  gate.waitStarted();
  EXPECT_EQ(Canonical(r.c().Start("effect-1")), Canonical(first));
  EXPECT_EQ(CodeOf([&] { r.c().Start("effect-2"); }), "task_runtime_busy");
  EXPECT_EQ(r.c().Status("effect-1").code, "runtime_start_pending");
  gate.release = true;
  EXPECT_EQ(RuntimeRig::settled(r.c(), "effect-1").code, "text_proposed");
  // The second effect runs on the same leases and the same selector.
  const int deliveries = r.rig.deliveries;
  EXPECT_EQ(r.run("effect-2").phase, "terminal");
  EXPECT_EQ(r.rig.deliveries.load(), deliveries);
  EXPECT_EQ(r.rig.generations("device-1"), 2);
}

// A run cut off at each stage resumes at the next Start from what the
// outbox and the memory log hold, with the same command.
TEST(TaskRuntimeController, ResumesAnInterruptedRunWithoutASecondCommand) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> breakRun;  // the first run fails after this
    std::function<void(Runtime&)> mend;
    bool intentRecorded;
    std::string code;  // of the resumed run
    int generations;
  } cases[] = {
      {"no session before the intent",
       [](Runtime& r) { r.rig.noSession.insert("device-1"); },
       [](Runtime& r) { r.rig.noSession.clear(); }, false, "text_proposed", 1},
      {"the dispatch cut off after the intent",
       [](Runtime& r) {
         r.rig.beforeOutboxExchange = [](const std::string& target, const std::string& op, const OutboxEntry& e) {
           if (target == "device-1" && op == "execute" && e.id == "effect-1") throw std::runtime_error("cut off");
         };
       },
       [](Runtime& r) { r.rig.beforeOutboxExchange = nullptr; }, true, "cancelled_before_dispatch", 0},
      {"the reply lost after the target ran",
       [](Runtime& r) {
         r.rig.provider("device-1").answer = [&r](const CancelContext*, const TaskTextContext&) {
           r.rig.sessions.at("device-1")->client->Close();
           return std::string(kText);
         };
       },
       [](Runtime& r) {
         r.rig.provider("device-1").answer = [](const CancelContext*, const TaskTextContext&) {
           return std::string("a second text");
         };
         r.rig.connect();
       },
       true, "text_proposed", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Runtime r;
    tc.breakRun(r);
    TaskRuntimeStatus failed = r.run();
    EXPECT_EQ(failed.phase, "recovery_required");
    EXPECT_FALSE(failed.code.empty());
    EXPECT_EQ(r.rig.views().size(), tc.intentRecorded ? 1u : 0u);
    const std::string command = r.entryHash("device-1");
    tc.mend(r);
    r.rig.advance(1);  // a command made now would differ from the first
    TaskRuntimeStatus resumed = r.run();
    EXPECT_EQ(resumed.phase, "terminal");
    EXPECT_EQ(resumed.code, tc.code);
    EXPECT_EQ(r.entryHash("device-1"), command);
    EXPECT_EQ(r.rig.generations("device-1"), tc.generations);
    if (tc.code == "text_proposed") {
      EXPECT_EQ(resumed.text, kText);
    }
    EXPECT_EQ(CodeOf([&] { r.rig.effect.at("device-2")->Entry("effect-1"); }), "outbox_missing");
  }
}

// A step cut off before the effect's command went out, by any of the
// transient failures a busy machine meets, and resumed only once the lease
// it holds has lapsed, can never pass the gates again: the effect ends
// "failed" with "resource_lease_expired" and nothing generated, on the same
// controller and on one built again over the same outboxes and log, and the
// log's record of the task's end lets the author's next task in. A target's
// signed refusal reads as the target's code. A step cut off after the
// intent was recorded is reconciled as before, never ended on the lease.
TEST(TaskRuntimeController, AStepCutOffBeforeItsCommandEndsOnceItsLeaseHasLapsed) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> breakRun;
    const char* firstCode;  // of the step that was cut off
    bool intentRecorded;
    const char* endCode;  // of the resumed step
  } cases[] = {
      {"a stale observation",
       [](Runtime& r) {
         r.rig.beforeObservation = [](const std::string&) { throw Rejected("resource_observation_stale"); };
       },
       "resource_observation_stale", false, kLeaseLapsed},
      {"a dropped stream while the leases are checked",
       [](Runtime& r) { r.rig.beforeObservation = [](const std::string&) { throw StreamEnded(); }; },
       "internal_error", false, kLeaseLapsed},
      {"the only target unreachable once the leases are held",
       [](Runtime& r) {
         // The leases' first check observes both participants.
         r.rig.beforeObservation = [seen = 0](const std::string&) mutable {
           if (seen++ >= 2) throw std::system_error(ECONNREFUSED, std::generic_category(), "connect");
         };
       },
       "runtime_no_reachable_candidate", false, kLeaseLapsed},
      {"no session for the prepared command",
       [](Runtime& r) { r.rig.noSession.insert("device-1"); }, "task_runtime_connection", false, kLeaseLapsed},
      {"the target's refusal, its clock past the lease",
       [](Runtime& r) {
         // The target's clock runs past the lease before the observation
         // reaches it; the actor's clock does not yet.
         r.rig.beforeObservation = [&r](const std::string&) {
           for (auto& [id, t] : r.rig.targets) t->clock += kAcquisitionLease + 1;
           r.rig.beforeObservation = nullptr;
         };
       },
       "peer_rejected:command_denied", false, kLeaseLapsed},
      {"the dispatch cut off after the intent",
       [](Runtime& r) {
         r.rig.beforeOutboxExchange = [](const std::string& target, const std::string& op, const OutboxEntry& e) {
           if (target == "device-1" && op == "execute" && e.id == "effect-1") throw std::runtime_error("cut off");
         };
       },
       "internal_error", true, "cancelled_before_dispatch"},
  };
  for (const Case& tc : cases) {
    for (const bool rebuilt : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (rebuilt ? ", controller built again" : ", same controller"));
      Runtime r;
      tc.breakRun(r);
      const TaskRuntimeStatus cut = r.run();
      EXPECT_EQ(cut.phase, "recovery_required");
      EXPECT_EQ(cut.code, tc.firstCode);
      EXPECT_EQ(r.rig.views().size(), tc.intentRecorded ? 1u : 0u);
      r.rig.beforeObservation = nullptr;
      r.rig.beforeOutboxExchange = nullptr;
      r.rig.noSession.clear();
      r.rig.advance(kAcquisitionLease + 1);
      if (rebuilt) {
        r.controller->Close();
        r.rig.restart();
        r.controller = NewTaskRuntimeController(r.rig.config(r.draft, {"device-1"}));
      }

      const TaskRuntimeStatus done = r.run();
      EXPECT_EQ(done.phase, "terminal");
      EXPECT_EQ(done.state, "failed");
      EXPECT_EQ(done.code, tc.endCode);
      EXPECT_EQ(done.text, "");
      EXPECT_EQ(r.rig.generations("device-1") + r.rig.generations("device-2"), 0);
      const std::vector<LeaseRefusal> ended = refusalRecordsIn(r.rig);
      if (!tc.intentRecorded) {
        ASSERT_EQ(ended.size(), 1u) << "the log holds the task's end once";
        EXPECT_EQ(ended[0].task, r.draft.source.task);
        EXPECT_EQ(ended[0].code, kLeaseLapsed);
        EXPECT_TRUE(UnfinishedNativeTasks(r.rig.store(), r.rig.log.readers, r.rig.root, "alpha").empty());
      } else {
        EXPECT_TRUE(ended.empty());
      }

      // Later starts, and a controller built again after a restart, answer
      // the same ending and send nothing.
      const int deliveries = r.rig.deliveries;
      const size_t ops = r.rig.ops.size();
      EXPECT_EQ(Canonical(r.run()), Canonical(done));
      r.controller->Close();
      r.rig.restart();
      r.controller = NewTaskRuntimeController(r.rig.config(r.draft, {"device-1"}));
      EXPECT_EQ(Canonical(r.c().Status("effect-1")), Canonical(done));
      EXPECT_EQ(Canonical(r.run()), Canonical(done));
      EXPECT_EQ(r.rig.deliveries.load(), deliveries);
      EXPECT_EQ(r.rig.ops.size(), ops);
      EXPECT_EQ(refusalRecordsIn(r.rig).size(), ended.size()) << "written once";
      EXPECT_EQ(r.rig.generations("device-1") + r.rig.generations("device-2"), 0);
      if (!tc.intentRecorded) {
        EXPECT_EQ(CodeOf([&] {
                    AdmitNativeTask(r.rig.store(), r.rig.log.readers, {}, nextRequest("request-2"), r.rig.root,
                                    r.rig.log.signer("alpha"));
                  }),
                  "");
      }
    }
  }
}

// The lines of the actor's lease outboxes: one more for each record a lease
// outbox took.
size_t leaseOutboxLines(RuntimeRig& rig) {
  size_t out = 0;
  for (const auto& dir : std::filesystem::directory_iterator(rig.boxes.path())) {
    if (!dir.path().filename().string().starts_with("lease-")) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      if (!f.is_regular_file()) continue;
      const std::string text = testing::readFile(f.path().string());
      out += size_t(std::count(text.begin(), text.end(), '\n'));
    }
  }
  return out;
}

// The lapse ends the task by two writes, the lease outbox's mark and then
// the log's record. Whichever of them fails, the other one ends the task for
// good: with the clocks stepped back so the lease reads as live again, no
// generate command is signed or sent on the same controller or on one built
// again after a restart, the status reads ended, and the restarted
// controller, by its status or by the node's settling at open, writes the
// missing one (once).
TEST(TaskRuntimeController, ALapseWhoseOneWriteFailedStaysEndedWhereverTheClockGoes) {
  struct Case {
    const char* name;
    const char* failing;  // the part of the path of the file whose writes fail
    bool markLanded, recordLanded;
  } cases[] = {
      {"the lease outbox's mark fails", "/lease-", false, true},
      {"the log's record fails", "/effects/", true, false},
  };
  for (const Case& tc : cases) {
    for (const bool settling : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (settling ? ", completed by the settling" : ", completed by the status"));
      Runtime r;
      testing::ScriptedOps ops;
      r.controller->Close();
      r.rig.files = &ops;
      r.rig.restart();
      r.controller = NewTaskRuntimeController(r.rig.config(r.draft, {"device-1"}));
      // A step cut off before its command, resumed once the lease lapsed.
      r.rig.beforeObservation = [](const std::string&) { throw Rejected("resource_observation_stale"); };
      ASSERT_EQ(r.run().phase, "recovery_required");
      r.rig.beforeObservation = nullptr;
      r.rig.advance(kAcquisitionLease + 1);
      const size_t leaseLines = leaseOutboxLines(r.rig);

      ops.only = tc.failing;
      ops.mode = testing::ScriptedOps::fail;
      const TaskRuntimeStatus done = r.run();
      ops.mode = testing::ScriptedOps::pass;
      EXPECT_GT(ops.writes, 0) << "the write was reached";
      EXPECT_EQ(done.phase, "terminal");
      EXPECT_EQ(done.state, "failed");
      EXPECT_EQ(done.code, kLeaseLapsed);
      EXPECT_EQ(leaseOutboxLines(r.rig), leaseLines + (tc.markLanded ? 1 : 0));
      EXPECT_EQ(refusalRecordsIn(r.rig).size(), tc.recordLanded ? 1u : 0u);

      // The clocks step back: by them the lease is live again.
      r.rig.advance(-(kAcquisitionLease + 1));
      const auto nothingSent = [&] {
        EXPECT_EQ(r.rig.generations("device-1") + r.rig.generations("device-2"), 0);
        for (const std::string target : {"device-1", "device-2"}) {
          EXPECT_EQ(CodeOf([&] { r.rig.effect.at(target)->Entry("effect-1"); }), "outbox_missing")
              << "no generate command signed for " << target;
        }
        for (const std::string& op : r.rig.ops) EXPECT_EQ(op.find(":effect:"), std::string::npos) << op;
      };
      EXPECT_EQ(Canonical(r.run()), Canonical(done));
      EXPECT_EQ(Canonical(r.c().Status("effect-1")), Canonical(done));
      nothingSent();

      r.controller->Close();
      r.rig.restart();
      r.controller = NewTaskRuntimeController(r.rig.config(r.draft, {"device-1"}));
      if (settling) {
        EXPECT_TRUE(r.c().SettleEndedUnrun());
      } else {
        EXPECT_EQ(Canonical(r.c().Status("effect-1")), Canonical(done));
      }
      EXPECT_EQ(leaseOutboxLines(r.rig), leaseLines + 1) << "the mark is there";
      const std::vector<LeaseRefusal> ended = refusalRecordsIn(r.rig);
      ASSERT_EQ(ended.size(), 1u) << "the log's record is there";
      EXPECT_EQ(ended[0].code, kLeaseLapsed);
      EXPECT_TRUE(UnfinishedNativeTasks(r.rig.store(), r.rig.log.readers, r.rig.root, "alpha").empty());
      EXPECT_EQ(Canonical(r.run()), Canonical(done));
      EXPECT_EQ(Canonical(r.run("effect-2")).find(kLeaseLapsed) != std::string::npos, true)
          << "no other effect of the task runs either";
      EXPECT_TRUE(r.c().SettleEndedUnrun());
      EXPECT_EQ(leaseOutboxLines(r.rig), leaseLines + 1) << "written once";
      EXPECT_EQ(refusalRecordsIn(r.rig).size(), 1u) << "written once";
      nothingSent();
    }
  }
}

// The node's settling at open ends a task whose committed lease lapsed
// before anything of it was sent, though no step ran since: the mark, then
// the log's record, so the author's next task is let in. Before the lease
// lapses, and for a task that sent its command, it settles nothing.
TEST(TaskRuntimeController, TheSettlingEndsATaskWhoseLeaseLapsedUnused) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> breakRun;
    bool ends;
  } cases[] = {
      {"cut off before its command",
       [](Runtime& r) {
         r.rig.beforeObservation = [](const std::string&) { throw Rejected("resource_observation_stale"); };
       },
       true},
      {"cut off after its intent",
       [](Runtime& r) {
         r.rig.beforeOutboxExchange = [](const std::string& target, const std::string& op, const OutboxEntry& e) {
           if (target == "device-1" && op == "execute" && e.id == "effect-1") throw std::runtime_error("cut off");
         };
       },
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Runtime r;
    tc.breakRun(r);
    ASSERT_EQ(r.run().phase, "recovery_required");
    r.rig.beforeObservation = nullptr;
    r.rig.beforeOutboxExchange = nullptr;
    r.controller->Close();
    r.rig.restart();
    r.controller = NewTaskRuntimeController(r.rig.config(r.draft, {"device-1"}));
    EXPECT_FALSE(r.c().SettleEndedUnrun()) << "the lease is live";

    r.rig.advance(kAcquisitionLease + 1);
    const size_t events = [&] {
      std::lock_guard<std::mutex> lock(r.rig.store().mutex());
      return r.rig.store().eventsLocked().size();
    }();
    EXPECT_EQ(r.c().SettleEndedUnrun(), tc.ends);
    EXPECT_EQ(refusalRecordsIn(r.rig).size(), tc.ends ? 1u : 0u);
    if (tc.ends) {
      EXPECT_TRUE(UnfinishedNativeTasks(r.rig.store(), r.rig.log.readers, r.rig.root, "alpha").empty());
      // The clock stepped back changes nothing.
      r.rig.advance(-(kAcquisitionLease + 1));
      const TaskRuntimeStatus done = r.run();
      EXPECT_EQ(done.phase, "terminal");
      EXPECT_EQ(done.code, kLeaseLapsed);
      EXPECT_EQ(r.rig.generations("device-1") + r.rig.generations("device-2"), 0);
    } else {
      std::lock_guard<std::mutex> lock(r.rig.store().mutex());
      EXPECT_EQ(r.rig.store().eventsLocked().size(), events) << "nothing written";
    }
  }
}

// A step that fails before the lease has lapsed asks for recovery as
// before, and the resumed step runs the effect once.
TEST(TaskRuntimeController, AStepCutOffWithItsLeaseLiveResumesAndRunsOnce) {
  Runtime r;
  r.rig.beforeObservation = [](const std::string&) { throw Rejected("resource_observation_stale"); };
  EXPECT_EQ(r.run().phase, "recovery_required");
  r.rig.beforeObservation = nullptr;
  r.rig.advance(kAcquisitionLease - kLeaseReserve - 10);
  const TaskRuntimeStatus done = r.run();
  EXPECT_EQ(done.phase, "terminal");
  EXPECT_EQ(done.code, "text_proposed");
  EXPECT_EQ(r.rig.generations("device-1"), 1);
  EXPECT_TRUE(refusalRecordsIn(r.rig).empty());
}

TEST(TaskRuntimeController, APreparedEntryIsNeverMovedToAnotherTarget) {
  Runtime r({"device-1", "device-2"});
  r.rig.noSession.insert("device-1");
  TaskRuntimeStatus failed = r.run();
  EXPECT_EQ(failed.phase, "recovery_required");
  EXPECT_EQ(failed.code, "task_runtime_connection");
  EXPECT_EQ(r.rig.effect.at("device-1")->Entry("effect-1").phase, "prepared");

  // The incumbent's check loses its connection once: the selector picks
  // device-2, where the effect may not be prepared a second time.
  int lost = 1;
  r.rig.beforeObservation = [&](const std::string&) {
    if (lost-- > 0) throw std::system_error(ECONNREFUSED, std::generic_category(), "observation");
  };
  TaskRuntimeStatus moved = r.run();
  EXPECT_EQ(moved.phase, "recovery_required");
  EXPECT_EQ(moved.code, "task_runtime_prepared_target_changed");
  EXPECT_EQ(CodeOf([&] { r.rig.effect.at("device-2")->Entry("effect-1"); }), "outbox_missing");
  EXPECT_EQ(r.rig.generations("device-2"), 0);

  // Once the selector is back on device-1, the entry runs where it was
  // prepared.
  r.rig.noSession.clear();
  lost = 1;
  EXPECT_EQ(r.run().code, "text_proposed");
  EXPECT_EQ(r.rig.generations("device-1"), 1);
  EXPECT_EQ(r.entryHash("device-1").size(), 64u);
}

// Every run takes its step on one thread of the controller's own, woken
// for each Start; Close waits for a run it was just asked for, which then
// either ran to its end or never began.
TEST(TaskRuntimeController, RunsOneAfterAnotherOnTheControllersOwnThreadUntilClose) {
  Runtime r;
  // What the thread of each observation saw on that thread so far, against
  // all the observations: the same count only while one thread makes them.
  static thread_local int onThisThread = 0;
  std::atomic<int> all{0}, lastOnItsThread{0};
  r.rig.beforeObservation = [&](const std::string&) {
    ++all;
    lastOnItsThread = ++onThisThread;
  };
  for (const char* id : {"effect-1", "effect-2", "effect-3"}) EXPECT_EQ(r.run(id).code, "text_proposed") << id;
  EXPECT_GT(all.load(), 3);
  EXPECT_EQ(lastOnItsThread.load(), all.load());
  EXPECT_EQ(onThisThread, 0);

  r.c().Start("effect-4");
  r.c().Close();
  const std::string missing = CodeOf([&] { r.rig.effect.at("device-1")->Entry("effect-4"); });
  if (missing.empty()) {
    EXPECT_EQ(r.rig.effect.at("device-1")->Entry("effect-4").phase, "terminal");
  } else {
    EXPECT_EQ(missing, "outbox_missing");
  }
  EXPECT_EQ(CodeOf([&] { r.c().Start("effect-5"); }), "task_runtime_held");
}

TEST(TaskRuntimeController, AStopBeforeTheStartReachesTheTargetBeforeTheGenerateCommand) {
  Runtime r;
  TaskRuntimeStatus wanted = r.c().Stop("effect-1");
  EXPECT_EQ(wanted.phase, "starting");
  EXPECT_EQ(wanted.state, "unknown");
  EXPECT_EQ(wanted.code, "task_text_stop_pending");
  EXPECT_EQ(r.rig.stops.load(), 0);

  TaskRuntimeStatus done = r.run();
  EXPECT_EQ(done.phase, "terminal");
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.code, "task_text_stopped");
  EXPECT_EQ(r.rig.generations("device-1"), 0);
  EXPECT_EQ(r.rig.stops.load(), 1);
  EXPECT_EQ(r.rig.registry("device-1").requestCount(), 1u);
  EXPECT_TRUE(done.stopError.empty());

  // A stopped effect that is terminal is returned as it is; nothing is sent.
  EXPECT_EQ(Canonical(r.c().Stop("effect-1")), Canonical(done));
  EXPECT_EQ(r.rig.stops.load(), 1);
}

TEST(TaskRuntimeController, AStopDuringTheRunIsDeliveredInTheBackgroundAndItsFailureShown) {
  Runtime r;
  Gate gate;
  r.rig.provider("device-1").answer = gate.answer(true);
  std::vector<Command> sent;
  r.rig.beforeStop = [&](const Request& stop) { sent.push_back(testing::commandIn(stop)); };
  r.c().Start("effect-1");
  gate.waitStarted();

  // The target is out of reach: the delivery fails and Status shows it.
  r.rig.refused.insert("device-1");
  TaskRuntimeStatus asked = r.c().Stop("effect-1");
  EXPECT_EQ(asked.phase, "starting");
  EXPECT_EQ(asked.code, "runtime_start_pending");
  EXPECT_TRUE(asked.stopError.empty());
  eventually([&] { return !r.c().Status("effect-1").stopError.empty(); });
  EXPECT_EQ(r.c().Status("effect-1").stopError, "internal_error");
  EXPECT_EQ(r.c().Status("effect-1").phase, "starting");

  // Within reach again, the next Stop stops the generation and clears the
  // failure.
  r.rig.refused.clear();
  r.c().Stop("effect-1");
  TaskRuntimeStatus done = RuntimeRig::settled(r.c(), "effect-1");
  EXPECT_EQ(done.phase, "terminal");
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.code, "task_text_stopped");
  eventually([&] { return r.c().Status("effect-1").stopError.empty(); });
  EXPECT_EQ(r.rig.generations("device-1"), 1);
  ASSERT_EQ(sent.size(), 2u);
  for (const Command& c : sent) {
    EXPECT_EQ(c.action, "agent.text.stop");
    EXPECT_EQ(c.target, "device-1");
    EXPECT_LE(c.expires - c.issued, kRuntimeCommandValidity);
  }
}

TEST(TaskRuntimeController, AStopAnsweredWithAnotherCodeIsUnconfirmedUntilALaterOneIsRecorded) {
  Runtime r;
  Gate gate;
  r.rig.provider("device-1").answer = gate.answer(false);
  r.rig.rewriteStop = [](const Signed& answer, const testing::TargetDevice& t) {
    Receipt receipt = Strict<Receipt>(Decode(answer.body, -1));
    receipt.outcome.code = "task_stop_ignored";
    return Sign(receipt, t.key.view());
  };
  r.c().Start("effect-1");
  gate.waitStarted();
  r.c().Stop("effect-1");
  eventually([&] { return !r.c().Status("effect-1").stopError.empty(); });
  EXPECT_EQ(r.c().Status("effect-1").stopError, "task_runtime_stop_unconfirmed");
  r.rig.rewriteStop = nullptr;
  r.c().Stop("effect-1");
  eventually([&] { return r.c().Status("effect-1").stopError.empty(); });
  EXPECT_EQ(r.rig.stops.load(), 2);
  gate.release = true;
  EXPECT_EQ(RuntimeRig::settled(r.c(), "effect-1").phase, "terminal");
}

// A stop whose reply keeps getting lost is sent again unchanged, so the
// target's registry holds one request however often it is retried.
TEST(TaskRuntimeController, RetriesOfOneStopLeaveOneRequestAtTheTarget) {
  Runtime r;
  Gate gate;
  r.rig.provider("device-1").answer = gate.answer(false);
  std::atomic<int> lost{9};
  r.rig.afterStop = [&](const Request&) {
    if (lost-- > 0) throw std::system_error(ECONNRESET, std::generic_category(), "reply lost");
  };
  r.c().Start("effect-1");
  gate.waitStarted();
  for (int sent = 1; sent <= 10; ++sent) {
    // Each retry is an owner's Stop after the last delivery ended, a second
    // apart on the actor's clock.
    eventually([&] {
      if (r.rig.stops.load() < sent) r.c().Stop("effect-1");
      return r.rig.stops.load() >= sent && (sent == 10 || !r.c().Status("effect-1").stopError.empty());
    });
    r.rig.advance(1);
  }
  eventually([&] { return r.c().Status("effect-1").stopError.empty(); });
  EXPECT_EQ(r.rig.stops.load(), 10);
  EXPECT_EQ(std::set<std::string>(r.rig.stopRequests.begin(), r.rig.stopRequests.end()).size(), 1u);
  EXPECT_EQ(r.rig.registry("device-1").requestCount(), 1u);
  gate.release = true;
  EXPECT_EQ(RuntimeRig::settled(r.c(), "effect-1").phase, "terminal");
}

// The broker closes a kept handle under a mutex that a step and a stop
// delivery take when they dial, and only once Idle() answers true: it must
// answer false from the Start until the step has ended, and while a stop is
// being delivered after it. A controller built again knows no stop, so
// Idle() also answers false while a stop is owed to the effect's next run
// (asked for, not yet recorded by the target, the effect not ended) and
// while the last delivery of a stop failed.
TEST(TaskRuntimeController, IsIdleOnlyWithNoRunQueuedOrUnderWayAndNoStopBeingDelivered) {
  Runtime r;
  EXPECT_TRUE(r.c().Idle());
  Gate gate;
  r.rig.provider("device-1").answer = gate.answer(false);
  std::atomic<bool> stopSending{false}, stopMayGo{false};
  r.rig.beforeStop = [&](const Request&) {
    stopSending = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopMayGo && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  r.c().Start("effect-1");
  EXPECT_FALSE(r.c().Idle()) << "a run is queued";
  gate.waitStarted();
  EXPECT_FALSE(r.c().Idle()) << "a run is under way";
  r.c().Stop("effect-1");
  eventually([&] { return stopSending.load(); });
  gate.release = true;
  EXPECT_EQ(RuntimeRig::settled(r.c(), "effect-1").phase, "terminal");
  EXPECT_FALSE(r.c().Idle()) << "the run has ended, its stop is still being delivered";
  stopMayGo = true;
  eventually([&] { return r.c().Idle(); });

  // A stop asked for before the first run is owed to it; the run delivers
  // it.
  r.rig.beforeStop = nullptr;
  r.c().Stop("effect-2");
  EXPECT_FALSE(r.c().Idle()) << "a stop is owed to the effect's first run";
  EXPECT_EQ(r.run("effect-2").code, "task_text_stopped");
  EXPECT_TRUE(r.c().Idle()) << "the run delivered the stop";

  // A stop whose delivery failed during a run that was then cut off: owed
  // to the next run and shown until a delivery succeeds.
  std::atomic<bool> held{false}, cut{false};
  r.rig.beforeOutboxExchange = [&](const std::string&, const std::string& op, const OutboxEntry& e) {
    if (e.id != "effect-3" || op != "execute") return;
    held = true;
    eventually([&] { return cut.load(); });
    throw std::runtime_error("cut off");
  };
  r.c().Start("effect-3");
  eventually([&] { return held.load(); });
  r.rig.refused.insert("device-1");
  r.c().Stop("effect-3");
  eventually([&] { return !r.c().Status("effect-3").stopError.empty(); });
  cut = true;
  EXPECT_EQ(RuntimeRig::settled(r.c(), "effect-3").phase, "recovery_required");
  EXPECT_FALSE(r.c().Idle()) << "the stop failed and is owed to the next run";
  r.rig.refused.clear();
  r.rig.beforeOutboxExchange = nullptr;
  const int stops = r.rig.stops;
  EXPECT_EQ(r.run("effect-3").code, "cancelled_before_dispatch");
  EXPECT_EQ(r.rig.stops.load(), stops + 1) << "the run delivered the stop";
  EXPECT_TRUE(r.c().Status("effect-3").stopError.empty()) << "the delivery cleared the failure";
  EXPECT_TRUE(r.c().Idle());

  // A stop asked for an effect that had ended is owed to no run, also when
  // the controller knows the effect only from its record.
  r.c().Close();
  EXPECT_TRUE(r.c().Idle());
  auto fresh = NewTaskRuntimeController(r.rig.config(r.draft, {"device-1"}));
  EXPECT_EQ(fresh->Status("effect-1").phase, "terminal");
  EXPECT_EQ(fresh->Stop("effect-1").phase, "terminal");
  EXPECT_TRUE(fresh->Idle());
}

// A stop whose delivery failed while its effect ran to its end can no
// longer be delivered, and its failure is shown for good: the controller is
// never idle again.
TEST(TaskRuntimeController, IsNotIdleOnceAStopOfAnEndedEffectFailed) {
  Runtime r;
  Gate gate;
  r.rig.provider("device-1").answer = gate.answer(false);
  r.c().Start("effect-1");
  gate.waitStarted();
  r.rig.refused.insert("device-1");
  r.c().Stop("effect-1");
  eventually([&] { return !r.c().Status("effect-1").stopError.empty(); });
  r.rig.refused.clear();
  gate.release = true;
  const TaskRuntimeStatus done = RuntimeRig::settled(r.c(), "effect-1");
  EXPECT_EQ(done.code, "text_proposed");
  EXPECT_EQ(done.stopError, "internal_error");
  EXPECT_FALSE(r.c().Idle());
}

TEST(TaskRuntimeController, CloseWaitsForTheRunAndTheStopsAndWipesTheKey) {
  Runtime r;
  Gate gate;
  r.rig.provider("device-1").answer = gate.answer(true);
  std::atomic<int> answered{0};
  r.rig.beforeStop = [](const Request&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  r.rig.afterStop = [&](const Request&) { ++answered; };
  r.c().Start("effect-1");
  gate.waitStarted();
  r.c().Stop("effect-1");
  // A second Stop while the delivery runs starts no other.
  r.c().Stop("effect-1");
  r.c().Close();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(r.rig.stops.load(), 1);
  EXPECT_EQ(r.rig.effect.at("device-1")->Entry("effect-1").phase, "terminal");
  ASSERT_EQ(r.c().signerKeyForTesting().size(), 64u);
  EXPECT_EQ(r.c().signerKeyForTesting(), std::string(64, '\0'));
  for (auto call : {+[](TaskRuntimeController& c) { c.Start("effect-1"); },
                    +[](TaskRuntimeController& c) { c.Status("effect-1"); },
                    +[](TaskRuntimeController& c) { c.Stop("effect-1"); }}) {
    EXPECT_EQ(CodeOf([&] { call(r.c()); }), "task_runtime_held");
  }
  r.c().Close();
}

// The node closes and frees an idle controller under the mutex that its
// dialling takes (the Server mutex): neither takes a lock that a step holds
// across an exchange, so no lock order runs from that mutex to a step's
// locks (the thread sanitizer build reports such a cycle).
TEST(TaskRuntimeController, AnIdleControllerClosesUnderTheLockItsExchangesTake) {
  Runtime r;
  std::mutex dialling;
  std::atomic<int> dialled{0};
  r.rig.beforeObservation = [&](const std::string&) {
    std::lock_guard g(dialling);
    ++dialled;
  };
  EXPECT_EQ(r.run().code, "text_proposed");
  EXPECT_GT(dialled.load(), 0);
  std::lock_guard g(dialling);
  ASSERT_TRUE(r.c().Idle());
  r.c().Close();
  EXPECT_EQ(r.c().signerKeyForTesting(), std::string(64, '\0'));
  EXPECT_EQ(CodeOf([&] { r.c().Start("effect-2"); }), "task_runtime_held");
  r.controller.reset();
}

TEST(TaskRuntimeController, AStopNeedsEveryParticipantsGrant) {
  RuntimeRig rig{2};
  List<TaskResourceRequirement> reqs;
  reqs.push_back(rig.runtimeRequirement("device-1"));
  List<std::string> noStop;
  for (const std::string& a : testing::kRuntimeActions) {
    if (a != "agent.text.stop") noStop.push_back(a);
  }
  reqs.push_back(rig.runtimeRequirement("device-2", noStop));
  auto c = NewTaskRuntimeController(rig.config(rig.prepare(reqs), {"device-1"}));
  EXPECT_EQ(CodeOf([&] { c->Stop("effect-1"); }), "task_runtime_stop_not_granted");
  // Nothing was recorded: the run is not stopped.
  c->Start("effect-1");
  EXPECT_EQ(RuntimeRig::settled(*c, "effect-1").code, "text_proposed");
  EXPECT_EQ(rig.stops.load(), 0);
}

TEST(TaskRuntimeController, RefusesConfigurationsThatDoNotFit) {
  RuntimeRig rig{3};
  const ResourcePlan draft = rig.runtimeDraft({"device-1", "device-2"});
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("device-" + std::to_string(i));
  struct Case {
    const char* name;
    std::function<void(TaskRuntimeConfig&)> edit;
    std::string code;
  } cases[] = {
      {"no targets", [](TaskRuntimeConfig& c) { c.preferredTargets = List<std::string>(); },
       "task_runtime_configuration"},
      {"seventeen targets", [&](TaskRuntimeConfig& c) { c.preferredTargets = List<std::string>(seventeen); },
       "task_runtime_configuration"},
      {"no connector", [](TaskRuntimeConfig& c) { c.connector.reset(); }, "task_runtime_configuration"},
      {"no clock", [](TaskRuntimeConfig& c) { c.clock = nullptr; }, "task_runtime_configuration"},
      {"a short key",
       [&](TaskRuntimeConfig& c) {
         c.signer = std::make_shared<const SecretBytes>(rig.actorKey().view().substr(0, 63));
       },
       "task_runtime_signer"},
      {"halves of two keys",
       [&](TaskRuntimeConfig& c) {
         c.signer = std::make_shared<const SecretBytes>(std::string(rig.actorKey().view().substr(0, 32)) +
                                                        std::string(rig.actorKey("beta").view().substr(32)));
       },
       "task_runtime_signer"},
      {"another device's key",
       [&](TaskRuntimeConfig& c) { c.signer = std::make_shared<const SecretBytes>(rig.actorKey("beta")); },
       "task_runtime_signer"},
      {"another network", [](TaskRuntimeConfig& c) { c.draft.network = "net-2"; }, "task_runtime_scope"},
      {"no participants", [](TaskRuntimeConfig& c) { c.draft.participants = List<ResourceRequirement>(); },
       "task_runtime_scope"},
      {"a moved source", [](TaskRuntimeConfig& c) { c.draft.source.inputHash = std::string(64, 'e'); },
       "task_runtime_source"},
      {"another goal", [](TaskRuntimeConfig& c) { c.draft.goalHash = std::string(64, 'e'); },
       "task_runtime_source"},
      {"a repeated target",
       [](TaskRuntimeConfig& c) { c.preferredTargets = List<std::string>({"device-1", "device-1"}); },
       "task_runtime_target"},
      {"no participant", [](TaskRuntimeConfig& c) { c.preferredTargets = List<std::string>({"device-3"}); },
       "task_runtime_target"},
      {"no effect outbox", [](TaskRuntimeConfig& c) { c.effectOutboxes.erase("device-1"); },
       "task_runtime_target"},
      {"an outbox of another peer",
       [](TaskRuntimeConfig& c) { c.effectOutboxes["device-1"] = c.effectOutboxes["device-2"]; },
       "task_runtime_outbox"},
  };
  for (const Case& tc : cases) {
    TaskRuntimeConfig config = rig.config(draft, {"device-1", "device-2"});
    tc.edit(config);
    EXPECT_EQ(CodeOf([&] { NewTaskRuntimeController(std::move(config)); }), tc.code) << tc.name;
  }
  // The controller keeps its own copies: a later change by the caller does
  // not reach it.
  TaskRuntimeConfig config = rig.config(draft, {"device-1"});
  auto signer = std::make_shared<SecretBytes>(rig.actorKey());
  config.signer = signer;
  auto c = NewTaskRuntimeController(config);
  *signer = SecretBytes(std::string(64, 'x'));
  c->Start("effect-1");
  EXPECT_EQ(RuntimeRig::settled(*c, "effect-1").code, "text_proposed");
}

}  // namespace
}  // namespace security

namespace security {
namespace {

// A refusal that the log could not take (the store at its quota) leaves the
// task unsettled: the step fails on it before it marks the effect, asking
// the handle to settle fails the same way, and the author's next task stays
// out. Once the store takes events again, settling writes the refusal once,
// the next task goes in, and a start of the effect ends it as refused.
TEST(TaskRuntimeController, ARefusalTheLogCannotTakeKeepsTheNextTaskOut) {
  RuntimeRig rig{2};
  const ResourcePlan draft = releasingDraft(rig);
  rig.beforeOutboxExchange = [](const std::string& target, const std::string& op, const OutboxEntry& e) {
    if (target == "device-2" && op == "execute" && e.id.rfind("acquire-", 0) == 0) {
      throw std::runtime_error("cut off");
    }
  };
  auto controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
  controller->Start("effect-1");
  ASSERT_EQ(RuntimeRig::settled(*controller, "effect-1").phase, "recovery_required");
  rig.beforeOutboxExchange = nullptr;
  controller->Close();

  // The actor's store reopened with no room for another event.
  const std::map<std::string, std::string> pins = rig.store().pins();
  MemoryStoreOptions full;
  full.maxEvents = rig.store().Events().size();
  rig.log.store->Close();
  rig.log.store = OpenMemoryStore(rig.log.tmp.file("effects"), rig.log.k.binding, pins, rig.log.k.key, full);
  controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
  controller->Start("effect-1");
  const TaskRuntimeStatus failed = RuntimeRig::settled(*controller, "effect-1");
  EXPECT_EQ(failed.phase, "recovery_required");
  EXPECT_EQ(failed.code, "memory_quota");
  EXPECT_TRUE(controller->LeaseRefused()) << "the target's failure receipt is in the outbox";
  EXPECT_EQ(CodeOf([&] { controller->SettleEndedUnrun(); }), "memory_quota");
  EXPECT_TRUE(refusalsIn(rig).empty());
  const auto admitNext = [&](const std::string& request) {
    return CodeOf([&] {
      AdmitNativeTask(rig.store(), rig.log.readers, {}, nextRequest(request), rig.root, rig.log.signer("alpha"));
    });
  };
  EXPECT_EQ(admitNext("request-2"), "previous_native_task_pending");
  EXPECT_EQ(UnfinishedNativeTasks(rig.store(), rig.log.readers, rig.root, "alpha").count(draft.source.task), 1u);

  controller->Close();
  rig.restart();
  controller = NewTaskRuntimeController(rig.config(draft, {"device-1"}));
  EXPECT_EQ(admitNext("request-2"), "previous_native_task_pending") << "the outbox alone settles nothing";
  EXPECT_TRUE(controller->SettleEndedUnrun());
  EXPECT_TRUE(controller->SettleEndedUnrun());
  EXPECT_EQ(refusalsIn(rig), std::vector<std::string>{draft.source.task}) << "written once";
  EXPECT_TRUE(UnfinishedNativeTasks(rig.store(), rig.log.readers, rig.root, "alpha").empty());
  EXPECT_EQ(admitNext("request-2"), "");
  controller->Start("effect-1");
  const TaskRuntimeStatus done = RuntimeRig::settled(*controller, "effect-1");
  EXPECT_EQ(done.phase, "terminal");
  EXPECT_EQ(done.code, "resource_lease_receipt");
  EXPECT_EQ(refusalsIn(rig).size(), 1u);
  EXPECT_EQ(rig.generations("device-1") + rig.generations("device-2"), 0);
}

// A task whose leases no target refused has nothing to settle, and the
// next task stays out while it has not generated.
TEST(TaskRuntimeController, ATaskWithNoRefusedLeaseSettlesNothing) {
  Runtime r;
  EXPECT_FALSE(r.c().SettleEndedUnrun());
  EXPECT_TRUE(refusalsIn(r.rig).empty());
  EXPECT_EQ(CodeOf([&] {
              AdmitNativeTask(r.rig.store(), r.rig.log.readers, {}, nextRequest("request-2"), r.rig.root,
                              r.rig.log.signer("alpha"));
            }),
            "previous_native_task_pending");
}

}  // namespace
}  // namespace security
