/*
 * Runs plan drafting, the lease check, the pin lookup and the source check against a ResourceRig,
 * whose store, clocks and target devices stand in for a small network. Most tests are tables: a
 * case changes one input, grant, answer or receipt, and CodeOf turns the refusal into its code,
 * the empty text meaning success. Changed grants, commands and answers are signed again after the
 * edit, so that the rule under test refuses them and not a broken signature. A draft from prepare
 * must pass through complete before it holds lease receipts, and only then can
 * validateResourceLease accept its participants. The rig's exchange counter shows whether a
 * refusal came before or after a target was asked.
 */
#include "security/task/resource_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "security/task/resource_fixture.h"
#include "security/writer.h"

namespace security {
namespace {

using testing::ResourceRig;
using testing::commandIn;

// Builds the expected acquisition id independently of the planner: the hash covers network, task,
// attempt and target, and nothing else. Redrafting the same attempt therefore repeats the id even
// if the command's times differ. Network and attempt are fixed here, so it fits only drafts made
// for "attempt-1".
std::string acquisitionID(const std::string& task, const std::string& target) {
  return "acquire-" + Hash(Canonical(List<std::string>{"net-1", task, "attempt-1", target}));
}

// Compares a two-target draft field by field with the rig's inputs, then checks that drafting left
// the targets unchanged and that a second draft differs only where it should.
TEST(ResourcePlan, DraftsAPlanSortedByTargetWithSignedUnsentAcquisitions) {
  ResourceRig rig;
  // The targets are given in descending order, so an unsorted plan would fail the checks below.
  List<TaskResourceRequirement> reqs = rig.requirements({"device-2", "device-1"});
  ResourcePlan plan = rig.prepare(reqs);

  EXPECT_EQ(plan.version, 1);
  EXPECT_EQ(plan.network, "net-1");
  EXPECT_EQ(plan.actor, "alpha");
  EXPECT_EQ(plan.source, (TaskTextRequest{1, rig.task, "chat-1", rig.checkpoint, Hash(rig.input)}));
  EXPECT_EQ(plan.goalHash, Hash(rig.input));
  ASSERT_EQ(plan.participants.size(), 2u);
  // One exchange per target: drafting asks what the target would accept and does not send the
  // acquisition.
  EXPECT_EQ(rig.exchanges.load(), 2);
  for (size_t i = 0; i < 2; ++i) {
    const ResourceRequirement& p = plan.participants[i];
    const std::string target = i == 0 ? "device-1" : "device-2";
    SCOPED_TRACE(target);
    EXPECT_EQ(p.target, target);
    // The plan's order is the reverse of the request's: participant 0 is device-1, which was
    // requirement 1, hence the index 1 - i.
    EXPECT_EQ(p.grant, reqs[1 - i].grant);
    EXPECT_EQ(p.leaseRequest.grant, reqs[1 - i].grant);
    EXPECT_EQ(p.fence.task, rig.task);
    EXPECT_EQ(p.fence.conversation, "chat-1");
    EXPECT_EQ(p.fence.goalHash, plan.goalHash);
    EXPECT_EQ(p.fence.checkpointHash, rig.checkpoint);
    EXPECT_EQ(p.fence.attempt, "attempt-1");
    EXPECT_EQ(p.fence.provider, "prov");
    EXPECT_EQ(p.fence.runtimeHash, rig.runtime);
    EXPECT_EQ(p.fence.actions, (List<std::string>{"files.write"}));
    EXPECT_EQ(p.fence.resources, (List<std::string>{"docs", "repo"}));
    EXPECT_EQ(p.leaseReceipt, (Signed{"", ""}));
    EXPECT_FALSE(p.leaseVia);
    // Copied into an ordered map so that the comparison does not depend on the order in which the
    // plan holds the versions.
    std::map<std::string, std::string> versions(p.versions.begin(), p.versions.end());
    EXPECT_EQ(versions, rig.target(target).versions);

    WriterChange change = Strict<WriterChange>(p.leasePayload);
    // The change expects an empty writer because nobody has held the lease yet, asks for 60
    // seconds and carries the participant's own fence. Comparing canonical texts covers every
    // encoded field at once.
    EXPECT_EQ(Canonical(change), Canonical(WriterChange{2, Writer{}, 60, p.fence}));
    Command a;
    // Opening the command under alpha's pin shows that the draft already carries the actor's
    // signature, although nothing was sent.
    openSigned(p.leaseRequest.command, rig.pin("alpha"), a);
    EXPECT_EQ(a.id, acquisitionID(rig.task, target));
    EXPECT_EQ(a.action, "security.writer.acquire");
    EXPECT_EQ(a.subject, "alpha");
    EXPECT_EQ(a.target, target);
    // The command names a single resource, the first of the fence's two, "docs" before "repo"; the
    // full list travels in the fence inside the payload.
    EXPECT_EQ(a.resource, "docs");
    // An untouched lease has epoch 0, so the first acquisition asks for epoch 1.
    EXPECT_EQ(a.epoch, 1u);
    EXPECT_EQ(a.issued, testing::kNow);
    // The command expires 30 seconds after issue, which is kAcquisitionValidity. This is separate
    // from the 60 seconds of lease that its payload asks for.
    EXPECT_EQ(a.expires, testing::kNow + 30);
    EXPECT_EQ(a.payloadHash, Hash(p.leasePayload));
  }
  // Nothing was acquired: each target's lease is still empty.
  for (const char* id : {"device-1", "device-2"}) {
    // The engine's mutex is held while its journal is read, and released at the end of each pass
    // before the next target is locked.
    std::lock_guard g(rig.target(id).engine->mutex());
    EXPECT_EQ(rig.target(id).engine->journal().lease("net-1"), Writer{}) << id;
  }

  // A second draft of the same attempt: the same acquisition ids, fresh
  // preparation ids.
  ResourcePlan again = rig.prepare(reqs);
  // Two drafts of two targets give four recorded ids. Entries 0 and 1 belong to the first draft, 2
  // and 3 to the second, so i and i + 2 are the same position in the two passes.
  ASSERT_EQ(rig.commandIDs.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(commandIn(again.participants[i].leaseRequest).id, commandIn(plan.participants[i].leaseRequest).id);
    EXPECT_EQ(rig.commandIDs[i].rfind("prepare-", 0), 0u);
    EXPECT_NE(rig.commandIDs[i], rig.commandIDs[i + 2]);
  }

  // The draft's hash does not depend on the participants' order and is not
  // the completed plan's.
  ResourcePlan reversed = plan;
  // resourcePlanHash takes its plan by value and sorts that copy, so the swapped plan hashes the
  // same while the caller's order stays as it is.
  std::swap(reversed.participants[0], reversed.participants[1]);
  EXPECT_EQ(resourcePlanHash(reversed), resourcePlanHash(plan));
  // The draft is already sorted, so the plain hash of its canonical text must agree with
  // resourcePlanHash.
  EXPECT_EQ(resourcePlanHash(plan), Hash(Canonical(plan)));
  // Completing the plan adds the lease receipts to the hashed text, so whoever bound the draft's
  // hash cannot match it against the completed plan.
  EXPECT_NE(resourcePlanHash(rig.complete(plan)), resourcePlanHash(plan));
}

// Puts device-1's lease into a known state, drafts as alpha for "attempt-1", and checks the epoch
// and the expected writer that the acquisition carries. A live lease of the actor keeps its epoch,
// an expired one moves from epoch 1 to 2, and a live lease of another device stops the draft.
TEST(ResourcePlan, TheAcquisitionEpochFollowsTheObservedLease) {
  struct Case {
    const char* name;
    std::function<void(ResourceRig&)> before;
    uint64_t epoch;
    Writer expected;
    std::string code;
    bool sent = false;  // the draft's acquisition is sent and must be taken
  } cases[] = {
      {"never taken", nullptr, 1, Writer{}, "", true},
      // The same attempt keeps its acquisition id, which the target already
      // answered: that draft is never sent again.
      {"the actor's own live lease", [](ResourceRig& r) { r.complete(r.prepare(r.requirements({"device-1"}))); },
       1, Writer{"alpha", 1, testing::kNow + 60}, ""},
      {"the actor's lease of an earlier attempt, expired",
       [](ResourceRig& r) {
         // Using "attempt-0" gives this lease another acquisition id, so the later draft for
         // "attempt-1" is new to the target and can really be sent.
         r.complete(r.prepare(r.requirements({"device-1"}), "alpha", "attempt-0"));
         // The lease runs 60 seconds from kNow, so 61 seconds later it has ended.
         r.advance(61);
       },
       2, Writer{"alpha", 1, testing::kNow + 60}, "", true},
      {"another device's live lease",
       [](ResourceRig& r) {
         // The requirement is made for beta and completed as beta, so alpha then meets a live
         // lease that it does not hold.
         List<TaskResourceRequirement> reqs;
         reqs.push_back(r.requirement("device-1", {"files.write"}, {"docs", "repo"}, "beta"));
         r.complete(r.prepare(reqs, "beta"));
       },
       0, Writer{}, "task_preparation_writer_busy"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh rig, because completing a plan leaves a lease in the target's journal
    // that would change the next case's epoch.
    ResourceRig rig;
    if (tc.before) tc.before(rig);
    ResourcePlan plan;
    std::string code = CodeOf([&] { plan = rig.prepare(rig.requirements({"device-1"})); });
    EXPECT_EQ(code, tc.code);
    if (!code.empty()) {
      // The refusal is thrown before the assignment, so the plan must still be in its default
      // state.
      EXPECT_TRUE(plan.participants.empty());
      continue;
    }
    const ResourceRequirement& p = plan.participants.at(0);
    EXPECT_EQ(commandIn(p.leaseRequest).epoch, tc.epoch);
    // The expected writer is the lease as the target reported it, expiry included; for a takeover
    // that is the old writer at epoch 1, not the new one.
    EXPECT_EQ(Strict<WriterChange>(p.leasePayload).expected, tc.expected);
    if (!tc.sent) continue;
    // The target accepts the acquisition as drafted.
    Receipt r = Strict<Receipt>(Decode(rig.complete(plan).participants[0].leaseReceipt.body, -1));
    EXPECT_EQ(r.outcome.code, "writer_committed");
  }
}

// The requirement of `target` under a grant changed by `edit`.
TaskResourceRequirement withGrant(const ResourceRig& rig, const std::string& target,
                                  const std::function<void(Grant&)>& edit) {
  // Starts from the normal requirement and grant of the target, edits the grant and signs it with
  // the owner's key, so its signature holds and only the changed content can be refused.
  TaskResourceRequirement r = rig.requirement(target);
  Grant g = rig.targetGrant(target);
  edit(g);
  r.grant = Sign(g, rig.owner.view());
  return r;
}

// The target's answer with its observation changed by `edit`.
Signed rewrittenAnswer(const Signed& answer, const testing::TargetDevice& t,
                 const std::function<void(TaskPreparationObservation&)>& edit) {
  // Signs the edited observation with the key of the device passed in. Passing a device other than
  // the one that answered yields a well-formed answer under the wrong key.
  return testing::rewrittenAnswer(answer, t.key, edit);
}

// Gives each case one defect and checks both the code and the number of targets asked. A count of
// 0 proves that the refusal came before any exchange; 1 or 2 shows how far the pass over the
// targets got.
TEST(ResourcePlan, RefusesInOrderAndReturnsNoPlan) {
  // The inputs a case may change. The runtime is filled in from the rig before the setup runs, and
  // a null key means the actor's own.
  struct Inputs {
    List<TaskResourceRequirement> reqs;
    std::string attempt = "attempt-1";
    std::string runtime;
    const SecretBytes* key = nullptr;
  };
  using Setup = std::function<void(ResourceRig&, Inputs&)>;
  auto targets = [](std::vector<std::string> ids) {
    // The ids are captured by value because the returned setup outlives the call that made it.
    return [ids](ResourceRig& r, Inputs& in) { in.reqs = r.requirements(ids); };
  };
  // Edits only the second requirement and leaves device-1 valid. A refusal with no exchange then
  // shows that the later requirement was checked before the first target was asked.
  auto oneWith = [](std::function<void(TaskResourceRequirement&)> edit) {
    return [edit](ResourceRig& r, Inputs& in) {
      in.reqs = r.requirements({"device-1", "device-2"});
      edit(in.reqs[1]);
    };
  };
  struct Case {
    const char* name;
    Setup setup;
    std::string code;
    int exchanges;  // how many targets were asked; -1 when it does not matter
  } cases[] = {
      {"no requirement", [](ResourceRig&, Inputs& in) { in.reqs = List<TaskResourceRequirement>(); },
       "task_preparation_configuration", 0},
      {"seventeen requirements",
       [](ResourceRig& r, Inputs& in) {
         // One more than the limit of 16. The entries also repeat one target, yet the expected
         // code is the configuration one, so the count is checked before duplicates.
         for (int i = 0; i < 17; ++i) in.reqs.push_back(r.requirement("device-1"));
       },
       "task_preparation_configuration", 0},
      {"an attempt that is no id",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         in.attempt = "attempt 1";
       },
       "task_preparation_configuration", 0},
      {"a runtime that is no hash",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         in.runtime = "abc";
       },
       "task_preparation_configuration", 0},
      {"a key that is not the actor's pin",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         // Beta's key is a valid private key, so what fails is the comparison with alpha's pin.
         in.key = &r.log.k.betaKey;
       },
       "task_preparation_signer", 0},
      {"one target twice", targets({"device-1", "device-1"}), "task_preparation_inventory", 0},
      {"actions out of order",
       oneWith([](TaskResourceRequirement& r) { r.actions = {"files.write", "files.read"}; }),
       "task_preparation_inventory", 0},
      {"no resource", oneWith([](TaskResourceRequirement& r) { r.resources = List<std::string>(); }),
       "task_preparation_inventory", 0},
      {"a target without a pin", targets({"device-1", "device-9"}), "resource_receiver_not_pinned", 0},
      {"two targets under one key", targets({"device-1", "device-alias"}), "resource_receiver_alias", 0},
      {"a grant to another key",
       [](ResourceRig& r, Inputs& in) {
         in.reqs.push_back(withGrant(r, "device-1", [&](Grant& g) { g.subjectKey = r.pin("beta"); }));
       },
       "task_preparation_grant", 0},
      {"a grant of another network",
       [](ResourceRig& r, Inputs& in) {
         in.reqs.push_back(withGrant(r, "device-1", [](Grant& g) { g.network = "net-2"; }));
       },
       "task_preparation_grant", 0},
      {"a grant on another target",
       [](ResourceRig& r, Inputs& in) {
         in.reqs.push_back(withGrant(r, "device-1", [](Grant& g) { g.target = "device-2"; }));
       },
       "task_preparation_grant", 0},
      {"a grant without the recovery read",
       [](ResourceRig& r, Inputs& in) {
         in.reqs.push_back(withGrant(r, "device-1", [](Grant& g) {
           g.actions = {"files.read", "files.write", "security.task.prepare", "security.task.resources",
                        "security.writer.acquire"};
         }));
       },
       "task_preparation_not_granted", 0},
      {"an action the grant lacks",
       oneWith([](TaskResourceRequirement& r) { r.actions = {"files.delete", "files.write"}; }),
       "task_preparation_not_granted", 0},
      {"a resource the grant lacks", oneWith([](TaskResourceRequirement& r) { r.resources = {"repo", "secrets"}; }),
       "task_preparation_resource_denied", 0},
      {"a grant signed by another key",
       [](ResourceRig& r, Inputs& in) {
         in.reqs.push_back(r.requirement("device-1"));
         // The content is the grant that normally works, signed by the device's key instead of the
         // owner's, so only the signature can be at fault.
         in.reqs[0].grant = Sign(r.targetGrant("device-1"), r.device.view());
       },
       "bad_signature", 0},
      // The grant allows it, so only the fence rule refuses it, after the
      // target before it was asked.
      {"a control action in the fence",
       oneWith([](TaskResourceRequirement& r) { r.actions = {"files.write", "security.writer.acquire"}; }),
       "task_preparation_fence", 1},
      {"a grant ending 59 s after the acquisition",
       [](ResourceRig& r, Inputs& in) {
         // The grant must outlive the acquisition's issue at kNow by kGrantMargin, 60 seconds. An
         // end at kNow + 59 is one second short.
         in.reqs.push_back(withGrant(r, "device-1", [](Grant& g) { g.expires = testing::kNow + 59; }));
       },
       "task_preparation_expired", 1},
      {"a grant ending 60 s after the acquisition",
       [](ResourceRig& r, Inputs& in) {
         // Exactly 60 seconds is enough: the margin's boundary is inclusive.
         in.reqs.push_back(withGrant(r, "device-1", [](Grant& g) { g.expires = testing::kNow + 60; }));
       },
       "", 1},
      {"the actor's clock passes the preparation's expiry",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         // A preparation command is valid for 10 seconds, so this puts the actor's clock exactly
         // at its expiry, which already counts as expired. The clock moves during the exchange,
         // after the command was issued.
         r.beforeExchange = [&r](const CallContext&, const std::string&) { r.actorClock += 10; };
       },
       "task_preparation_expired", 1},
      {"an observation with a version too many",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1", "device-2"});
         r.rewrite = [](const Signed& s, const testing::TargetDevice& t) {
           // Device-1's answer passes unchanged, so the refusal comes at the second exchange and
           // the plan already holding one good participant must still be dropped.
           if (t.id != "device-2") return s;
           return rewrittenAnswer(s, t, [](TaskPreparationObservation& o) { o.versions["extra"] = Hash("x"); });
         };
       },
       "task_preparation_not_ready", 2},
      {"an observation that authorises",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         r.rewrite = [](const Signed& s, const testing::TargetDevice& t) {
           return rewrittenAnswer(s, t, [](TaskPreparationObservation& o) { o.executionAuthorized = true; });
         };
       },
       "task_preparation_not_ready", 1},
      {"an observation from before the command",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         r.rewrite = [](const Signed& s, const testing::TargetDevice& t) {
           return rewrittenAnswer(s, t, [](TaskPreparationObservation& o) { o.observedAt -= 1; });
         };
       },
       "task_preparation_not_ready", 1},
      // An expired lease is taken over at the next epoch, which must stay
      // a safe integer.
      {"an expired lease one epoch below the last",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         r.rewrite = [](const Signed& s, const testing::TargetDevice& t) {
           return rewrittenAnswer(s, t, [](TaskPreparationObservation& o) {
             // The old lease ended one second ago and the takeover needs its epoch plus one, which
             // is exactly kMaxSafeInteger and still allowed.
             o.writer = Writer{"beta", uint64_t(kMaxSafeInteger) - 1, testing::kNow - 1};
           });
         };
       },
       "", 1},
      {"an expired lease at the last epoch",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         r.rewrite = [](const Signed& s, const testing::TargetDevice& t) {
           return rewrittenAnswer(s, t, [](TaskPreparationObservation& o) {
             // Here the next epoch would be kMaxSafeInteger + 1, so the draft is refused instead
             // of carrying a number outside the safe range.
             o.writer = Writer{"beta", uint64_t(kMaxSafeInteger), testing::kNow - 1};
           });
         };
       },
       "writer_epoch_exhausted", 1},
      {"an answer signed by another device",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1", "device-2"});
         r.rewrite = [&r](const Signed& s, const testing::TargetDevice& t) {
           // The observation is left unchanged and signed with device-1's key, while the planner
           // opens it under device-2's pin.
           return t.id == "device-2" ? rewrittenAnswer(s, r.target("device-1"), [](TaskPreparationObservation&) {}) : s;
         };
       },
       "bad_signature", 2},
      {"a pass slower than 2 s",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         r.beforeExchange = [](const CallContext&, const std::string&) {
           // A real sleep is needed because the budget is wall time, which the rig's clock does
           // not drive. 2050 ms passes the 2 second budget by 50 ms.
           std::this_thread::sleep_for(std::chrono::milliseconds(2050));
         };
       },
       "task_preparation_stale", 1},
      {"an earlier effect awaiting its receiver's check",
       [](ResourceRig& r, Inputs& in) {
         in.reqs = r.requirements({"device-1"});
         // Records an effect of the task and never confirms it, which blocks the draft before any
         // target is asked.
         ASSERT_TRUE(r.record(r.intent(r.parts())));
       },
       "resource_prior_result_unconfirmed", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResourceRig rig;
    Inputs in;
    // Set before the setup runs, so that a case can still replace it with a bad value.
    in.runtime = rig.runtime;
    tc.setup(rig, in);
    const SecretBytes& key = in.key ? *in.key : rig.actorKey();
    ResourcePlan plan;
    EXPECT_EQ(CodeOf([&] {
                // Calls the planner directly, since the cases vary the attempt, runtime hash and
                // key one by one.
                plan = PrepareResourcePlan({}, &rig.store(), rig.log.readers, rig.root, "alpha", "chat-1", rig.task,
                                           in.attempt, "prov", in.runtime, in.reqs, key.view(), rig.exchange(),
                                           rig.clockFn());
              }),
              tc.code);
    if (!tc.code.empty()) {
      EXPECT_EQ(plan.participants.size(), 0u);
    }
    if (tc.exchanges >= 0) {
      EXPECT_EQ(rig.exchanges.load(), tc.exchanges);
    }
  }
}

// Takes away one collaborator at a time from an otherwise working call, then shows that the full
// set succeeds.
TEST(ResourcePlan, MissingCollaboratorsAreAConfigurationFault) {
  ResourceRig rig;
  auto reqs = rig.requirements({"device-1"});
  auto run = [&](MemoryStore* store, std::string_view key, ResourceExchange exchange, UnixClock clock) {
    return CodeOf([&] {
      PrepareResourcePlan({}, store, rig.log.readers, rig.root, "alpha", "chat-1", rig.task, "attempt-1", "prov",
                          rig.runtime, reqs, key, exchange, clock);
    });
  };
  const std::string key(rig.actorKey().view());
  EXPECT_EQ(run(nullptr, key, rig.exchange(), rig.clockFn()), "task_preparation_configuration");
  // An empty key counts as a missing collaborator, while a key of 63 bytes, one short of an
  // Ed25519 private key, is present but unusable and gets the signer's code.
  EXPECT_EQ(run(&rig.store(), "", rig.exchange(), rig.clockFn()), "task_preparation_configuration");
  EXPECT_EQ(run(&rig.store(), key, nullptr, rig.clockFn()), "task_preparation_configuration");
  EXPECT_EQ(run(&rig.store(), key, rig.exchange(), nullptr), "task_preparation_configuration");
  EXPECT_EQ(run(&rig.store(), key.substr(0, 63), rig.exchange(), rig.clockFn()), "task_preparation_signer");
  // The control case: the same inputs with nothing missing. It is also the only call in this test
  // that reaches a target.
  EXPECT_EQ(run(&rig.store(), key, rig.exchange(), rig.clockFn()), "");
  // A cancelled call asks nobody.
  std::stop_source stop;
  // The stop is requested before the call, so the context has already ended when drafting starts.
  stop.request_stop();
  CallContext cancelled;
  cancelled.stop = stop.get_token();
  EXPECT_EQ(CodeOf([&] { rig.prepare(reqs, "alpha", "attempt-1", cancelled); }), "context_cancelled");
  // The single exchange belongs to the successful call above, so neither the incomplete calls nor
  // the cancelled one asked a target.
  EXPECT_EQ(rig.exchanges.load(), 1);
}

TEST(ResourcePeerPin, ReadsTheStoredPin) {
  ResourceRig rig;
  EXPECT_EQ(resourcePeerPin(rig.store(), "device-2"), testing::Keys::publicOf(rig.target("device-2").key));
  // Reading a pin that another target shares is no error here; it is the planner that refuses two
  // such targets in one plan.
  EXPECT_EQ(resourcePeerPin(rig.store(), "device-alias"), rig.devicePin);
  EXPECT_EQ(CodeOf([&] { resourcePeerPin(rig.store(), "device-9"); }), "resource_receiver_not_pinned");
  // Closed last, because the store cannot be read afterwards. Device-2 is still pinned, so the
  // code that follows reports the store and not a missing pin.
  rig.store().Close();
  EXPECT_EQ(CodeOf([&] { resourcePeerPin(rig.store(), "device-2"); }), "memory_unavailable");
}

// One change to a completed participant of device-1 and its refusal.
struct LeaseCase {
  const char* name;
  std::function<void(ResourceRig&, ResourceRequirement&)> edit;
  std::string code;
};

// Completes one real plan and edits copies of its device-1 participant. The helpers keep
// signatures and hashes consistent around each edit, so that a case reaches the check it is meant
// for.
TEST(ValidateResourceLease, AcceptsOnlyALeaseGrantedForTheFence) {
  // Re-signs the acquisition over a changed lease payload.
  auto payloadEdit = [](std::function<void(WriterChange&)> edit) {
    // The new payload hash keeps command and payload in agreement, but the old receipt stays bound
    // to the old request. A ttl of 5 therefore passes the scope check and fails at the receipt
    // with "receipt_context_mismatch", while 4 and 61 are refused earlier for their scope.
    return [edit](ResourceRig& r, ResourceRequirement& p) {
      WriterChange c = Strict<WriterChange>(p.leasePayload);
      edit(c);
      p.leasePayload = Bytes(Canonical(c));
      Command a = commandIn(p.leaseRequest);
      a.payloadHash = Hash(p.leasePayload);
      p.leaseRequest.command = Sign(a, r.actorKey().view());
    };
  };
  // Replaces the receipt with the target's signature over `outcome`.
  auto receiptWith = [](std::function<Outcome(const Command&)> outcome) {
    // The receipt is bound to the current request hash and signed by the right target, so only its
    // outcome can be refused.
    return [outcome](ResourceRig& r, ResourceRequirement& p) {
      Command a = commandIn(p.leaseRequest);
      p.leaseReceipt = testing::signedReceipt(r.target(p.target).key, "net-1", "alpha", a.id,
                                              requestHash(p.leaseRequest), 1, outcome(a), p.target);
    };
  };
  auto commitOf = [](int64_t offset, bool fromExpiry) {
    return [=](ResourceRig& r, ResourceRequirement& p) {
      Command a = commandIn(p.leaseRequest);
      // With an acquisition issued at T and expiring at T + 30, offset 0 ends the lease at T + 60
      // from issue or at T + 90 from expiry. T + 60 is accepted; T + 90 and, with offset -1, T +
      // 59 are refused.
      Writer w{"alpha", a.epoch, (fromExpiry ? a.expires : a.issued) + 60 + offset};
      Outcome o = testing::makeOutcome("completed", "writer_committed", Canonical(TaskWriterCommit{w, p.fence}));
      p.leaseReceipt = testing::signedReceipt(r.target(p.target).key, "net-1", "alpha", a.id,
                                              requestHash(p.leaseRequest), 1, o, p.target);
    };
  };
  auto grantEdit = [](std::function<void(Grant&)> edit) {
    // Replaces only the participant's own grant, signed by the owner; the lease request keeps the
    // grant it was drafted with.
    return [edit](ResourceRig& r, ResourceRequirement& p) {
      Grant g = r.targetGrant(p.target);
      edit(g);
      p.grant = Sign(g, r.owner.view());
    };
  };
  LeaseCase cases[] = {
      {"the lease as granted", nullptr, ""},
      {"a commit ending at issue plus ttl", commitOf(0, false), ""},
      {"a commit ending at expiry plus ttl", commitOf(0, true), "resource_lease_receipt"},
      {"a commit ending before issue plus ttl", commitOf(-1, false), "resource_lease_receipt"},
      {"a ttl of 4", payloadEdit([](WriterChange& c) { c.ttl = 4; }), "resource_lease_scope"},
      {"a ttl of 61", payloadEdit([](WriterChange& c) { c.ttl = 61; }), "resource_lease_scope"},
      {"a ttl of 5", payloadEdit([](WriterChange& c) { c.ttl = 5; }), "receipt_context_mismatch"},
      {"a lease for another fence", payloadEdit([](WriterChange& c) { c.task->attempt = "attempt-2"; }),
       "resource_lease_scope"},
      {"a refused lease",
       receiptWith([](const Command&) { return testing::makeOutcome("failed", "writer_busy"); }),
       "resource_lease_receipt"},
      {"a receipt for another participant",
       [](ResourceRig&, ResourceRequirement& p) { p.target = "device-2"; }, "resource_lease_scope"},
      {"a grant without the observation",
       grantEdit([](Grant& g) {
         // The list lacks "security.task.resources", the action under which the actor may observe
         // the fence.
         g.actions = {"files.read", "files.write", "security.result.read", "security.task.prepare",
                      "security.writer.acquire"};
       }),
       "resource_observation_grant"},
      {"a grant to another subject", grantEdit([](Grant& g) { g.subject = "beta"; }), "resource_observation_grant"},
      {"a grant without a fence resource", grantEdit([](Grant& g) { g.resources = {"repo"}; }),
       "resource_observation_scope"},
      {"a grant without a fence action", grantEdit([](Grant& g) { g.actions.erase(g.actions.begin() + 1); }),
       "resource_observation_scope"},
  };
  ResourceRig rig;
  const ResourcePlan completed = rig.complete(rig.prepare(rig.requirements({"device-1", "device-2"})));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case edits its own copy, which is why one rig and one completed plan can serve the
    // whole table.
    ResourceRequirement p = completed.participants[0];
    if (tc.edit) tc.edit(rig, p);
    EXPECT_EQ(CodeOf([&] { validateResourceLease(rig.store(), rig.root, "alpha", rig.pin("alpha"), p); }), tc.code);
  }
  // A draft participant holds no lease.
  ResourceRequirement draft = completed.participants[0];
  // Emptying the receipt turns the participant back into a draft. The test asks only that it is
  // refused, not with which code.
  draft.leaseReceipt = Signed{"", ""};
  EXPECT_NE(CodeOf([&] { validateResourceLease(rig.store(), rig.root, "alpha", rig.pin("alpha"), draft); }), "");
}

}  // namespace
}  // namespace security

namespace security {
namespace {

// Changes one part of an agreed plan or its holder at a time and expects the matching refusal. The
// cases leave the store as it is, so they share one rig and one draft.
TEST(SourceCurrent, HoldsOnlyWhileTheSourceActorAndEarlierEffectsAreAsPlanned) {
  struct Case {
    const char* name;
    std::function<void(ResourceRig&, ResourcePlan&, SourceHolder&)> edit;
    std::string code;
  } cases[] = {
      {"as planned", nullptr, ""},
      {"another input", [](ResourceRig&, ResourcePlan& p, SourceHolder&) { p.source.inputHash = Hash("x"); },
       "resource_source_changed"},
      {"another checkpoint",
       [](ResourceRig&, ResourcePlan& p, SourceHolder&) { p.source.sourceEventHash = Hash("x"); },
       "resource_source_changed"},
      {"another goal", [](ResourceRig&, ResourcePlan& p, SourceHolder&) { p.goalHash = Hash("x"); },
       "resource_source_changed"},
      {"another version", [](ResourceRig&, ResourcePlan& p, SourceHolder&) { p.source.version = 2; },
       "resource_source_changed"},
      {"a signer that is not the actor's pin",
       [](ResourceRig& r, ResourcePlan&, SourceHolder& h) { h.signerKey = r.log.k.beta.publicKey(); },
       "resource_actor_changed"},
      {"an actor without a pin", [](ResourceRig&, ResourcePlan& p, SourceHolder&) { p.actor = "gamma"; },
       "resource_actor_changed"},
      {"a task without a source", [](ResourceRig&, ResourcePlan& p, SourceHolder&) { p.source.task = "task-9"; },
       "task_text_source_not_restorable"},
  };
  ResourceRig rig;
  const ResourcePlan planned = rig.prepare(rig.requirements({"device-1"}));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResourcePlan plan = planned;
    // The holder keeps the address of the local plan, so edits made to the plan afterwards are
    // seen by the check. The plan must therefore outlive the holder's use.
    SourceHolder h{&rig.store(), &rig.log.readers, rig.root, &plan, rig.log.k.alpha.publicKey()};
    if (tc.edit) tc.edit(rig, plan, h);
    // No effect was recorded for the task, so there is no continuation to exempt and the current
    // effect is null.
    EXPECT_EQ(CodeOf([&] { sourceCurrent(h, nullptr); }), tc.code);
  }
}

}  // namespace
}  // namespace security
