/*
 * Tests task preparation at three levels. The helpers are called directly, then whole requests run
 * through an engine whose resource source is a fake that the test controls, and finally ledger
 * files are rewritten with forged view records. PreparationRig carries the shared state: the
 * policy and clock of the installation, the fence, the versions to report and a log of source
 * calls. The refusal tests are tables in which each row changes one aspect of a working setup and
 * names the resulting code, with an empty code meaning success. ForgedViews starts from a ledger
 * the engine wrote and replaces one view at a time.
 */
#include "security/task_preparation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "security/engine.h"
#include "security/engine_fixture.h"
#include "security/ledger_line.h"
#include "security/receipt.h"
#include "security/task_fence.h"
#include "security/task_fixture.h"
#include "security/writer.h"

namespace security {
namespace {

using testing::edited;
using testing::Installation;
using Versions = std::map<std::string, std::string>;

// The sample fence over "docs" as well as "repo".
TaskFence docsAndRepoFence(const std::string& attempt = "attempt-1") {
  TaskFence f = testing::sampleFence(attempt);
  // The names are in sorted order because a fence with its resources out of order is invalid, as
  // the forged view with {"repo", "docs"} shows.
  f.resources = {"docs", "repo"};
  return f;
}

const Versions kVersions = {{"docs", Hash("docs v1")}, {"repo", Hash("repo v1")}};

TEST(ResourceVersionsOK, Rules) {
  const TaskFence f = docsAndRepoFence();
  std::string upper = Hash("repo v1");
  // Only the letters a to f change, so the string keeps its length of 64 and differs from an
  // accepted version in case alone.
  for (auto& ch : upper) ch = char(toupper(ch));
  struct Case {
    const char* name;
    Versions versions;
    bool reconcile;
    bool ok;
  } cases[] = {
      {"one version per resource", kVersions, false, true},
      {"nothing while reconciling", {}, true, true},
      {"versions while reconciling", kVersions, true, false},
      {"nothing", {}, false, false},
      {"a resource missing", {{"repo", Hash("repo v1")}}, false, false},
      {"one too many", edited(kVersions, [](Versions& v) { v["extra"] = Hash("x"); }), false, false},
      {"another resource in place of one", {{"docs", Hash("d")}, {"other", Hash("o")}}, false, false},
      {"upper-case hex", edited(kVersions, [&](Versions& v) { v["repo"] = upper; }), false, false},
      {"short version", edited(kVersions, [](Versions& v) { v["repo"] = "abc"; }), false, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(resourceVersionsOK(tc.versions, f, tc.reconcile), tc.ok) << tc.name;
}

TEST(InspectTaskResources, EveryFailureIsUnavailable) {
  const TaskFence f = docsAndRepoFence();
  const Command c = testing::sampleCommand("x");
  // Answers for exactly the resources of the fence it is handed, so the size of 2 below also shows
  // that the fence reached the source.
  const TaskResourceSource fine = [](const Command&, const TaskFence& fence) {
    Versions v;
    for (const auto& r : fence.resources) v[r] = Hash(r);
    return v;
  };
  EXPECT_EQ(inspectTaskResources(fine, c, f).size(), 2u);
  const TaskResourceSource refuses = [](const Command&, const TaskFence&) -> Versions {
    throw Rejected("probe_failed");
  };
  const TaskResourceSource crashes = [](const Command&, const TaskFence&) -> Versions {
    throw std::out_of_range("index");
  };
  // The default-constructed source is an empty std::function. It must be caught by the test for a
  // missing source, while the other two fail inside the call, one with a Rejected and one with a
  // standard exception. The code of the refusal, "probe_failed", must not come through.
  for (const auto& source : {TaskResourceSource(), refuses, crashes}) {
    EXPECT_EQ(CodeOf([&] { inspectTaskResources(source, c, f); }), "resource_readiness_unavailable");
  }
}

TEST(VersionsThroughJSON, RefusesWhatNoObservationCanCarry) {
  EXPECT_EQ(Canonical(versionsThroughJSON({}, "bad")), "{}");
  EXPECT_EQ(versionsThroughJSON(kVersions, "bad"), Map<std::string>(kVersions.begin(), kVersions.end()));
  // What the writer cannot carry comes back changed, and so fails the
  // version rule; what the strict decoder refuses is refused.
  EXPECT_EQ(versionsThroughJSON({{"repo", "\xff"}}, "bad").at("repo"), "\xef\xbf\xbd");
  // Each entry is well formed by itself. It is the amount of them that the strict decoder refuses,
  // and the refusal must surface under the caller's code.
  Versions many;
  for (int i = 0; i < 4100; ++i) many["r" + std::to_string(i)] = Hash("v");
  EXPECT_EQ(CodeOf([&] { versionsThroughJSON(many, "bad"); }), "bad");
}

// An installation whose network "net-1" turns on the managed writer and task
// fencing, grants both subjects the task actions on "docs" and "repo", and
// whose engine reads versions from a fake resource source.
struct PreparationRig {
  Installation in;
  // Declared after the installation, so the engine is destroyed before it.
  std::unique_ptr<Engine> e;
  TaskFence fence = docsAndRepoFence();
  // The source reads this at each call, so a test can change the reported versions after the
  // engine is open.
  Versions reported = kVersions;
  std::function<void()> onSource;  // runs inside each source call
  int sourceCalls = 0;
  // The fences and command ids are logged before onSource runs, so a call that ends in an
  // exception is still counted and recorded.
  std::vector<TaskFence> seenFences;
  std::vector<std::string> seenCommands;
  int n = 0;

  // Sets up a policy under which both questions succeed. The owner's grant (in.grantActions,
  // in.grantResources) and the local grants get the same actions and resources, so a test can take
  // an entry from one side and see that this side alone is enough to refuse.
  PreparationRig() {
    NetworkPolicy& net = in.policy.networks["net-1"];
    net.managedWriter = true;
    net.taskFencing = true;
    // The provider is pinned to this runtime hash. A fence that names another hash, or a pin
    // changed later, no longer matches.
    net.taskProviders["prov"] = Hash("runtime");
    List<std::string> actions = testing::kGrantedActions;
    actions.push_back("security.task.prepare");
    actions.push_back("security.task.resources");
    in.grantActions = actions;
    in.grantResources = {"docs", "repo"};
    for (auto* g : {&net.grants["grant-1"], &net.grants["grant-2"]}) {
      g->actions = actions;
      g->resources = {"docs", "repo"};
    }
    open();
  }

  // Also used to reopen. The new engine is created before the assignment lets go of the old one,
  // so a test must call Close on the old engine first. When opening throws, `e` keeps the old,
  // closed engine. The source belongs to the engine object and has to be set again each time.
  void open() {
    e = in.open(handlers());
    e->setResourceSource(source());
  }

  // "files.write" completes; "files.read" loses track of its outcome.
  std::map<std::string, Handler> handlers() {
    // The "unknown" outcome is what leaves an attempt unresolved and puts the network into
    // reconciliation.
    return {{"files.write", [](const Command&, std::string_view) { return Outcome{"completed", "done", {}}; }},
            {"files.read", [](const Command&, std::string_view) { return Outcome{"unknown", "lost", {}}; }}};
  }

  TaskResourceSource source() {
    // The function holds a pointer to the rig, so the rig must stay where it is for as long as the
    // engine may call the source.
    return [this](const Command& c, const TaskFence& f) {
      ++sourceCalls;
      seenFences.push_back(f);
      seenCommands.push_back(c.id);
      // Runs in the middle of a request, between the engine's first check and its second. A test
      // uses this point to throw or to move the policy revision.
      if (onSource) onSource();
      return reported;
    };
  }

  // The local grant that applies to "agent", the default subject of the requests here.
  LocalGrant& localGrant() { return in.policy.networks["net-1"].grants["grant-1"]; }

  // Runs a test's changes to the rig; a changed policy gets a new revision.
  void change(const std::function<void(PreparationRig&)>& edit) {
    if (!edit) return;
    // The hash tells whether the edit touched the policy. Moving the clock, changing the fence or
    // trimming the owner's grant leaves the hash alone, and then the revision stays as it was.
    const std::string before = policyHash(in.policy);
    edit(*this);
    if (policyHash(in.policy) != before) in.policy.revision += 1;
  }

  // Acquires the writer for `subject` with fence `f`.
  std::string acquire(const TaskFence& f, const std::string& subject = "agent") {
    // The lease lasts 30 seconds: taken at kNow it ends at kNow + 30, and on a fresh network it
    // gets epoch 1. The tests acquire at most once per rig, on a network that has no lease yet.
    std::string payload = Canonical(WriterChange{2, Writer{}, 30, f});
    return CodeOf([&] { e->Execute(in.request("security.writer.acquire", payload, next("acquire"), 1, subject), payload); });
  }

  // One counter serves all prefixes, so ids run like "acquire-1", "prepare-2", "resources-3". A
  // fresh id matters because a request repeated under its old id is answered with the first
  // receipt instead of being checked anew.
  std::string next(const std::string& prefix) { return prefix + "-" + std::to_string(++n); }

  static std::string preparePayload(const TaskFence& f, int64_t version = 1) {
    return Canonical(TaskPreparationQuery{version, f});
  }
  std::string resourcePayload(const std::string& planHash = Hash("plan")) const {
    // Uses the hash of the rig's fence as it is at the time of the call. A test that edits the
    // fence after acquiring would therefore ask about a fence the lease is not bound to.
    return Canonical(TaskResourceQuery{1, planHash, taskFenceHash(fence)});
  }

  Request prepare(const std::string& payload, const std::string& subject = "agent") {
    // Epoch 0, since a preparation may be asked before the network has any lease.
    return in.request("security.task.prepare", payload, next("prepare"), 0, subject);
  }
  // The default epoch 1 is that of the first lease on a fresh network. The command's epoch must
  // equal the lease's.
  Request resources(const std::string& payload, uint64_t epoch = 1, const std::string& subject = "agent") {
    return in.request("security.task.resources", payload, next("resources"), epoch, subject);
  }

  // Executes the request; "" and the receipt, or the refusal. A refusal
  // leaves the action unrecorded.
  std::string run(const Request& r, const std::string& payload, Signed* out = nullptr) {
    std::string code = CodeOf([&] {
      Signed s = e->Execute(r, payload);
      if (out) *out = s;
    });
    if (!code.empty()) {
      // Looks the command up by its state key and expects nothing there, so a refused request may
      // be sent again under the same id. This also means run does not suit a refusal of an id that
      // was answered before.
      EXPECT_EQ(e->journal().state(stateKey(testing::commandOf(r))), nullptr) << code;
    }
    return code;
  }

  // The outcome of a receipt after checking its signature and binding.
  Outcome outcomeOf(const Signed& s, const Request& r) const {
    // Verifies with the device's public key against the command and the request hash, so a receipt
    // that belongs to another request fails here before its payload is looked at.
    return VerifyReceipt(s, testing::Keys::publicOf(in.keys.device), testing::commandOf(r), requestHash(r)).outcome;
  }
};

std::string upperHex(std::string s) {
  for (auto& ch : s) ch = char(toupper(ch));
  return s;
}

// Asks twice with the same payload but different command ids: first on a network that never had a
// lease, then under the asker's own lease. The first answer reports the zero lease, the second the
// live one.
TEST(TaskPreparation, ObservesAProposedFence) {
  PreparationRig rig;
  const std::string payload = PreparationRig::preparePayload(rig.fence);
  Request r = rig.prepare(payload);
  Signed s;
  ASSERT_EQ(rig.run(r, payload, &s), "");
  Outcome o = rig.outcomeOf(s, r);
  EXPECT_EQ(o.state, "completed");
  EXPECT_EQ(o.code, "task_preparation_observed");
  auto seen = Strict<TaskPreparationObservation>(std::string(o.payload));
  EXPECT_EQ(seen.version, 1);
  EXPECT_EQ(taskFenceHash(seen.fence), taskFenceHash(rig.fence));
  EXPECT_EQ(seen.writer, Writer{});
  EXPECT_EQ(seen.observedAt, rig.in.clock.load());
  EXPECT_EQ(seen.versions, Map<std::string>(kVersions.begin(), kVersions.end()));
  EXPECT_FALSE(seen.reconciliationRequired);
  EXPECT_FALSE(seen.executionAuthorized);
  // The source saw this command and the query's fence.
  ASSERT_EQ(rig.sourceCalls, 1);
  EXPECT_EQ(taskFenceHash(rig.seenFences[0]), taskFenceHash(rig.fence));
  EXPECT_EQ(rig.seenCommands[0], testing::commandOf(r).id);
  // The view answers the action and moves no lease.
  const ActionState* state = rig.e->journal().state(stateKey(testing::commandOf(r)));
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->receipt, s);
  // A null transition, not merely an expired one: the preparation has left no writer record
  // behind.
  EXPECT_EQ(rig.e->journal().writer("net-1"), nullptr);

  // With the asker's own live lease under the same fence it still answers,
  // and reports that lease.
  ASSERT_EQ(rig.acquire(rig.fence), "");
  // Moving the clock separates the time of observation from the start of the lease, so an answer
  // that reported the lease's time as its own would show up.
  rig.in.clock += 5;
  r = rig.prepare(payload);
  ASSERT_EQ(rig.run(r, payload, &s), "");
  seen = Strict<TaskPreparationObservation>(std::string(rig.outcomeOf(s, r).payload));
  EXPECT_EQ(seen.writer, (Writer{"agent", 1, testing::kNow + 30}));
  EXPECT_EQ(seen.observedAt, testing::kNow + 5);
}

// The rows follow the order of the engine's checks: query, scope, grants, handlers, resources,
// live lease, source, versions and the second policy check. Each row has to pass all the checks
// before its own, otherwise an earlier code would hide the one it is meant to reach.
TEST(TaskPreparation, Refusals) {
  struct Case {
    const char* name;
    std::function<void(PreparationRig&)> setup;
    std::function<std::string(PreparationRig&)> payload;  // the query of the rig's fence when null
    const char* code;
  } cases[] = {
      {"not JSON", nullptr, [](PreparationRig&) { return std::string("{"); }, "task_preparation_query"},
      {"version 2", nullptr, [](PreparationRig& g) { return PreparationRig::preparePayload(g.fence, 2); }, "task_preparation_query"},
      {"unknown key", nullptr,
       [](PreparationRig& g) {
         // Cuts off the closing brace and appends one more key, which gives valid JSON with a
         // field the query does not have. The strict decoder must refuse it.
         std::string p = PreparationRig::preparePayload(g.fence);
         return p.substr(0, p.size() - 1) + ",\"extra\":1}";
       },
       "task_preparation_query"},
      {"fencing off", [](PreparationRig& g) { g.in.policy.networks["net-1"].taskFencing = false; }, nullptr,
       "task_preparation_scope"},
      {"no managed writer",
       [](PreparationRig& g) {
         g.in.policy.networks["net-1"].taskFencing = false;
         g.in.policy.networks["net-1"].managedWriter = false;
       },
       nullptr, "task_preparation_scope"},
      {"actions out of order", [](PreparationRig& g) { g.fence.actions = {"files.write", "files.read"}; }, nullptr,
       "task_preparation_scope"},
      {"control action in the fence", [](PreparationRig& g) { g.fence.actions = {"files.read", "security.writer.read"}; },
       nullptr, "task_preparation_scope"},
      {"runtime not pinned", [](PreparationRig& g) { g.fence.runtimeHash = Hash("other runtime"); }, nullptr,
       "task_preparation_scope"},
      {"command resource outside the fence", [](PreparationRig& g) { g.fence.resources = {"docs"}; }, nullptr,
       "task_preparation_scope"},
      {"owner grant without the resource read",
       [](PreparationRig& g) { std::erase(g.in.grantActions, "security.task.resources"); }, nullptr,
       "task_preparation_not_granted"},
      {"local grant without the result read", [](PreparationRig& g) { std::erase(g.localGrant().actions, "security.result.read"); },
       nullptr, "task_preparation_not_granted"},
      {"local grant without a fence action", [](PreparationRig& g) { std::erase(g.localGrant().actions, "files.read"); }, nullptr,
       "task_preparation_not_granted"},
      {"owner grant without a fence action", [](PreparationRig& g) { std::erase(g.in.grantActions, "files.read"); }, nullptr,
       "task_preparation_not_granted"},
      {"fence action without a handler",
       [](PreparationRig& g) {
         // Both grants get the new action, so the grant check passes and the missing handler is
         // the only thing left to fail. The fence lists its actions in sorted order, since the
         // scope check would refuse them otherwise.
         g.in.grantActions.push_back("files.delete");
         g.localGrant().actions.push_back("files.delete");
         g.fence.actions = {"files.delete", "files.read", "files.write"};
       },
       nullptr, "task_preparation_adapter_unavailable"},
      {"fence resource outside the local grant", [](PreparationRig& g) { g.localGrant().resources = {"repo"}; }, nullptr,
       "task_preparation_resource_denied"},
      {"fence resource outside the owner grant", [](PreparationRig& g) { g.in.grantResources = {"repo"}; }, nullptr,
       "task_preparation_resource_denied"},
      {"live lease of another subject", [](PreparationRig& g) { ASSERT_EQ(g.acquire(g.fence, "other"), ""); }, nullptr,
       "task_preparation_writer_busy"},
      {"own live lease under another fence", [](PreparationRig& g) { ASSERT_EQ(g.acquire(docsAndRepoFence("attempt-2")), ""); },
       nullptr, "task_preparation_writer_busy"},
      {"expired lease of another subject",
       [](PreparationRig& g) {
         ASSERT_EQ(g.acquire(g.fence, "other"), "");
         // The lease taken at kNow ends at kNow + 30. With the clock at exactly that second `now <
         // expires` is false, so another subject's lease no longer stands in the way and the
         // expected code is empty.
         g.in.clock += 30;
       },
       nullptr, ""},
      {"no resource source", [](PreparationRig& g) { g.e->setResourceSource(nullptr); }, nullptr,
       "resource_readiness_unavailable"},
      {"source refuses", [](PreparationRig& g) { g.onSource = [] { throw Rejected("probe_failed"); }; }, nullptr,
       "resource_readiness_unavailable"},
      {"source ends abnormally", [](PreparationRig& g) { g.onSource = [] { throw std::logic_error("bug"); }; }, nullptr,
       "resource_readiness_unavailable"},
      {"one version too many", [](PreparationRig& g) { g.reported["extra"] = Hash("x"); }, nullptr, "task_preparation_versions"},
      {"upper-case version", [](PreparationRig& g) { g.reported["repo"] = upperHex(Hash("repo v1")); }, nullptr,
       "task_preparation_versions"},
      {"version missing", [](PreparationRig& g) { g.reported.erase("docs"); }, nullptr, "task_preparation_versions"},
      {"version not UTF-8", [](PreparationRig& g) { g.reported["repo"] = "\xc3"; }, nullptr, "task_preparation_versions"},
      {"policy changed during the request", [](PreparationRig& g) { g.onSource = [&g] { g.in.policy.revision += 1; }; }, nullptr,
       "task_preparation_policy_changed"},
  };
  for (const auto& tc : cases) {
    // A new rig for each row, because setups leave leases, clock changes and policy edits behind.
    PreparationRig rig;
    rig.change(tc.setup);
    // Built after the setup, since several setups change the fence that goes into the query.
    const std::string payload = tc.payload ? tc.payload(rig) : PreparationRig::preparePayload(rig.fence);
    Signed s;
    EXPECT_EQ(rig.run(rig.prepare(payload), payload, &s), tc.code) << tc.name;
  }
}

// The clock stays where it was when the lease was acquired. The answer thus shows that an
// observation in the very second of the lease change is accepted, and that a lease ending together
// with the command is long enough.
TEST(TaskResources, ObserveTheBoundLease) {
  PreparationRig rig;
  ASSERT_EQ(rig.acquire(rig.fence), "");
  const std::string payload = rig.resourcePayload();
  Request r = rig.resources(payload);
  Signed s;
  ASSERT_EQ(rig.run(r, payload, &s), "");
  Outcome o = rig.outcomeOf(s, r);
  EXPECT_EQ(o.state, "completed");
  EXPECT_EQ(o.code, "task_resources_observed");
  auto seen = Strict<TaskResourceObservation>(std::string(o.payload));
  EXPECT_EQ(seen.version, 1);
  EXPECT_EQ(seen.planHash, Hash("plan"));
  EXPECT_EQ(seen.fenceHash, taskFenceHash(rig.fence));
  EXPECT_EQ(seen.writer, (Writer{"agent", 1, testing::kNow + 30}));
  EXPECT_EQ(seen.observedAt, testing::kNow);
  EXPECT_EQ(seen.versions, Map<std::string>(kVersions.begin(), kVersions.end()));
  EXPECT_FALSE(seen.reconciliationRequired);
  EXPECT_FALSE(seen.executionAuthorized);
  // The source got a copy of the lease's fence.
  ASSERT_EQ(rig.sourceCalls, 1);
  // Compares with the fence the ledger keeps, not with the rig's, as the engine takes it from the
  // lease and the query carries only its hash.
  EXPECT_EQ(taskFenceHash(rig.seenFences[0]), taskFenceHash(*rig.e->journal().writer("net-1")->task));
}

// Apart from the row without a lease, the agent first acquires under the unchanged policy, and
// only then does the setup alter something. The rows therefore show that a lease taken properly
// stops being enough once a grant, a pin or the clock has moved.
TEST(TaskResources, Refusals) {
  struct Case {
    const char* name;
    std::function<void(PreparationRig&)> setup;
    std::function<Request(PreparationRig&, const std::string&)> request;  // the agent's at epoch 1 when null
    std::function<std::string(PreparationRig&)> payload;                   // the rig's query when null
    const char* code;
    // Switched off in a single row, where the query is well formed but there is no transition
    // whose fence it could name.
    bool leased = true;  // the agent holds the lease under the rig's fence
  } cases[] = {
      {"not a query", nullptr, nullptr, [](PreparationRig&) { return std::string("[]"); }, "resource_query_invalid"},
      {"unknown key", nullptr, nullptr,
       [](PreparationRig& g) {
         std::string p = g.resourcePayload();
         return p.substr(0, p.size() - 1) + ",\"extra\":1}";
       },
       "resource_query_invalid"},
      {"version 2", nullptr, nullptr,
       [](PreparationRig& g) { return Canonical(TaskResourceQuery{2, Hash("plan"), taskFenceHash(g.fence)}); },
       "resource_scope_mismatch"},
      {"plan hash not hex", nullptr, nullptr, [](PreparationRig& g) { return g.resourcePayload("plan"); },
       "resource_scope_mismatch"},
      {"another fence", nullptr, nullptr,
       [](PreparationRig&) { return Canonical(TaskResourceQuery{1, Hash("plan"), taskFenceHash(docsAndRepoFence("attempt-2"))}); },
       "resource_scope_mismatch"},
      {"no lease", nullptr, nullptr, nullptr, "resource_scope_mismatch", false},
      {"another epoch", nullptr, [](PreparationRig& g, const std::string& p) { return g.resources(p, 2); }, nullptr,
       "resource_writer_unavailable"},
      {"another subject", nullptr, [](PreparationRig& g, const std::string& p) { return g.resources(p, 1, "other"); }, nullptr,
       "resource_writer_unavailable"},
      {"lease ends a second before the command", [](PreparationRig& g) { g.in.clock += 1; }, nullptr, nullptr,
       "resource_writer_unavailable"},
      {"lease expired", [](PreparationRig& g) { g.in.clock += 30; }, nullptr, nullptr, "resource_writer_unavailable"},
      {"runtime pin changed", [](PreparationRig& g) { g.in.policy.networks["net-1"].taskProviders["prov"] = Hash("new"); },
       nullptr, nullptr, "resource_runtime_changed"},
      {"local grant without a fence action", [](PreparationRig& g) { std::erase(g.localGrant().actions, "files.read"); }, nullptr,
       nullptr, "resource_action_not_granted"},
      {"owner grant without a fence action", [](PreparationRig& g) { std::erase(g.in.grantActions, "files.read"); }, nullptr,
       nullptr, "resource_action_not_granted"},
      {"local grant without a fence resource", [](PreparationRig& g) { g.localGrant().resources = {"repo"}; }, nullptr, nullptr,
       "resource_scope_not_granted"},
      {"no resource source", [](PreparationRig& g) { g.e->setResourceSource(nullptr); }, nullptr, nullptr,
       "resource_readiness_unavailable"},
      {"source refuses", [](PreparationRig& g) { g.onSource = [] { throw Rejected("probe_failed"); }; }, nullptr, nullptr,
       "resource_readiness_unavailable"},
      {"source ends abnormally", [](PreparationRig& g) { g.onSource = [] { throw std::logic_error("bug"); }; }, nullptr, nullptr,
       "resource_readiness_unavailable"},
      {"one version too many", [](PreparationRig& g) { g.reported["extra"] = Hash("x"); }, nullptr, nullptr,
       "resource_readiness_incomplete"},
      {"upper-case version", [](PreparationRig& g) { g.reported["repo"] = upperHex(Hash("repo v1")); }, nullptr, nullptr,
       "resource_readiness_incomplete"},
      {"policy changed during the request", [](PreparationRig& g) { g.onSource = [&g] { g.in.policy.revision += 1; }; },
       nullptr, nullptr, "resource_policy_changed"},
  };
  for (const auto& tc : cases) {
    PreparationRig rig;
    if (tc.leased) {
      ASSERT_EQ(rig.acquire(rig.fence), "") << tc.name;
    }
    // Comes before the request is built, so the command's times follow a moved clock. With the
    // clock one second on, the lease still ends at kNow + 30 but the command at kNow + 31, and the
    // lease is refused as too short although it is live.
    rig.change(tc.setup);
    const std::string payload = tc.payload ? tc.payload(rig) : rig.resourcePayload();
    Request r = tc.request ? tc.request(rig, payload) : rig.resources(payload);
    // No receipt is kept, as all rows of this table are refusals. run also checks that the ledger
    // holds no state for the action.
    EXPECT_EQ(rig.run(r, payload), tc.code) << tc.name;
  }
}

// Brings the network into reconciliation with one lost effect, then asks both questions. They must
// still be answered, with the flag set and no versions.
TEST(TaskPreparation, ReconciliationLeavesTheSourceAlone) {
  PreparationRig rig;
  ASSERT_EQ(rig.acquire(rig.fence), "");
  // A fenced effect whose outcome is lost leaves its attempt unresolved.
  const std::string effect = Canonical(TaskEffectEnvelope{1, taskFenceHash(rig.fence), Bytes("x"), std::nullopt});
  Signed s;
  ASSERT_EQ(rig.run(rig.in.request("files.read", effect, "effect-1", 1), effect, &s), "");
  // The request itself is not refused: the lost outcome is reported in a signed receipt, which is
  // why run returned an empty code above.
  EXPECT_EQ(Installation::receiptOf(s).outcome.state, "unknown");
  // The same payload under a new id is turned away, which shows that the network is blocked by the
  // first attempt and not by anything in this effect.
  EXPECT_EQ(rig.run(rig.in.request("files.write", effect, "effect-2", 1), effect), "writer_reconciliation_required");

  // Whatever the source would say, it is not asked.
  rig.reported = {{"junk", "JUNK"}};
  const std::string prepare = PreparationRig::preparePayload(rig.fence);
  Request r = rig.prepare(prepare);
  ASSERT_EQ(rig.run(r, prepare, &s), "");
  auto prepared = Strict<TaskPreparationObservation>(std::string(rig.outcomeOf(s, r).payload));
  EXPECT_TRUE(prepared.reconciliationRequired);
  EXPECT_TRUE(prepared.versions.empty());
  // Looks at the raw text, because the decoded map alone would not tell an empty object from other
  // ways of writing an empty map.
  EXPECT_NE(std::string(rig.outcomeOf(s, r).payload).find("\"versions\":{}"), std::string::npos);

  const std::string query = rig.resourcePayload();
  r = rig.resources(query);
  ASSERT_EQ(rig.run(r, query, &s), "");
  auto observed = Strict<TaskResourceObservation>(std::string(rig.outcomeOf(s, r).payload));
  EXPECT_TRUE(observed.reconciliationRequired);
  EXPECT_TRUE(observed.versions.empty());
  // Covers both questions. The junk versions would also have failed the version rule if they had
  // been used.
  EXPECT_EQ(rig.sourceCalls, 0);
}

// Idempotence per command id, first within one engine and then from the replayed ledger.
TEST(TaskPreparation, RepeatedRequestsReturnTheFirstReceiptAcrossReopen) {
  PreparationRig rig;
  ASSERT_EQ(rig.acquire(rig.fence), "");
  const std::string prepare = PreparationRig::preparePayload(rig.fence);
  const std::string query = rig.resourcePayload();
  // Both requests are built once and sent unchanged each time. Building them again would give new
  // ids and so new questions.
  const Request p = rig.prepare(prepare);
  const Request q = rig.resources(query);
  Signed firstP, firstQ, again;
  ASSERT_EQ(rig.run(p, prepare, &firstP), "");
  ASSERT_EQ(rig.run(q, query, &firstQ), "");
  // The base for the later checks: one call for each question, and the count must not rise from
  // here.
  ASSERT_EQ(rig.sourceCalls, 2);

  // The versions move; the answers do not, and the source is not asked.
  rig.reported["repo"] = Hash("repo v2");
  // A newly computed observation would now carry another time and another version of repo, so
  // equality with the first receipt can only come from the stored answer.
  rig.in.clock += 2;
  ASSERT_EQ(rig.run(p, prepare, &again), "");
  EXPECT_EQ(again, firstP);
  ASSERT_EQ(rig.run(q, query, &again), "");
  EXPECT_EQ(again, firstQ);
  EXPECT_EQ(rig.sourceCalls, 2);

  // The same command id with another query is another request.
  const std::string other = rig.resourcePayload(Hash("plan 2"));
  Request conflicting = rig.in.request("security.task.resources", other, testing::commandOf(q).id, 1);
  // Goes through CodeOf directly, since run expects a refused action to have no state and this id
  // already holds the first answer.
  EXPECT_EQ(CodeOf([&] { rig.e->Execute(conflicting, other); }), "action_id_conflict");

  // After a reopen the view records answer the same way.
  rig.e->Close();
  rig.open();
  ASSERT_EQ(rig.run(p, prepare, &again), "");
  EXPECT_EQ(again, firstP);
  ASSERT_EQ(rig.run(q, query, &again), "");
  EXPECT_EQ(again, firstQ);
  // The counter lives in the rig and survives the reopen, so 2 still stands for the two original
  // questions.
  EXPECT_EQ(rig.sourceCalls, 2);
}

// The ledger lines' additional data: {"sequence":n,"previous":"..."}.
std::string lineAAD(uint64_t sequence, const std::string& previous) {
  // These bytes must match the engine's own exactly. They are authenticated together with each
  // line, so any difference would keep the lines from opening.
  return "{\"sequence\":" + std::to_string(sequence) + ",\"previous\":\"" + previous + "\"}";
}

// A ledger written by the engine (identity, policy, a task-bound lease, a
// preparation view and a resource view) and the ways of forging its views.
class ForgedViews : public ::testing::Test {
 protected:
  PreparationRig rig;
  std::vector<std::string> lines;
  std::string log;

  // Has a real engine write the ledger that the tests then alter. The clock does not move, so the
  // lease and both observations carry the time kNow.
  void SetUp() override {
    ASSERT_EQ(rig.acquire(rig.fence), "");
    const std::string prepare = PreparationRig::preparePayload(rig.fence);
    ASSERT_EQ(rig.run(rig.prepare(prepare), prepare), "");
    const std::string query = rig.resourcePayload();
    ASSERT_EQ(rig.run(rig.resources(query), query), "");
    rig.e->Close();
    log = rig.in.ledger() + "/actions.log";
    lines = testing::splitLines(testing::readFile(log));
    // Fixes the positions that the tests rely on: 0 identity, 1 policy, 2 lease, 3 preparation
    // view, 4 resource view.
    ASSERT_EQ(lines.size(), 5u);
  }

  // The record of line i.
  record recordAt(size_t i) const {
    LineChain chain(rig.in.journalKey, lineAAD);
    for (size_t k = 0; k < i; ++k) chain.advance(lines[k]);
    std::string plaintext;
    EXPECT_EQ(chain.open(lines[i], plaintext), LineChain::Fault::none);
    return Strict<record>(plaintext);
  }

  // The ledger's first i lines followed by `r`, sealed and chained as the
  // engine would have written it.
  std::string forged(size_t i, const record& r) const {
    // The chain is walked over the kept lines so that the new one gets the right sequence and
    // predecessor. The forged line then opens correctly, and a refusal must come from the rules
    // for its record.
    LineChain chain(rig.in.journalKey, lineAAD);
    std::string out;
    for (size_t k = 0; k < i; ++k) {
      chain.advance(lines[k]);
      out += lines[k];
    }
    return out + chain.seal(Canonical(r));
  }

  // The view with its observation edited and its receipt signed again by
  // the device.
  template <class Observation>
  record resigned(record r, const std::function<void(Observation&)>& edit) const {
    // The signature and the binding to the request stay valid, because only the payload changes
    // and the device signs the result. What remains to object to is the content of the
    // observation.
    Receipt rc = Installation::receiptOf(*r.receipt);
    auto o = Strict<Observation>(std::string(rc.outcome.payload));
    edit(o);
    rc.outcome.payload = Bytes(Canonical(o));
    r.receipt = Sign(rc, rig.in.keys.device.view());
    return r;
  }
  // The view with its receipt edited and signed again, by the device unless
  // another key is given.
  record resignedReceipt(record r, const std::function<void(Receipt&)>& edit,
                         const SecretBytes* key = nullptr) const {
    // Reaches the receipt's own fields, such as code, state and subject, which resigned leaves as
    // they are.
    Receipt rc = Installation::receiptOf(*r.receipt);
    edit(rc);
    r.receipt = Sign(rc, (key ? *key : rig.in.keys.device).view());
    return r;
  }

  struct Case {
    const char* name;
    record r;
    const char* code;
  };

  // Each forged view in place of line i: the ledger's own rule names the
  // fault, and a ledger holding it does not open.
  void expectRefused(size_t i, const std::vector<Case>& cases) {
    // Tries each record in two ways. Appending to an open journal yields the exact code of the
    // broken rule, and opening a file that already holds the record yields the general recovery
    // code.
    for (const auto& tc : cases) {
      // Cuts the log back to the lines before the view, since the previous case left its own
      // record behind it.
      testing::writeFile(log, testing::joinLines({lines.begin(), lines.begin() + long(i)}));
      {
        // The journal lives in a block of its own so that it is gone before the file is rewritten
        // and an engine opens the same ledger.
        auto j = openJournal(rig.in.ledger(), rig.in.journalKey);
        EXPECT_EQ(CodeOf([&] { j->append(tc.r); }), tc.code) << tc.name;
      }
      testing::writeFile(log, forged(i, tc.r));
      std::string code = CodeOf([&] { rig.open(); });
      EXPECT_EQ(code, std::string(tc.code).empty() ? "" : "journal_recovery_required") << tc.name;
      // Only a successful open leaves a running engine. After a refusal rig.e is still the old
      // one, closed earlier.
      if (code.empty()) rig.e->Close();
    }
  }
};

TEST_F(ForgedViews, EngineWrittenViewsReplay) {
  testing::writeFile(log, testing::joinLines(lines));
  rig.open();
  // Three of the five lines are actions with a state: the acquire, the preparation and the
  // resource question. The identity and policy lines add none.
  EXPECT_EQ(rig.e->journal().states().size(), 3u);
  for (const auto& [id, s] : rig.e->journal().states()) EXPECT_TRUE(s.receipt) << id;
  EXPECT_FALSE(rig.e->journal().unresolved("net-1"));
}

TEST_F(ForgedViews, PreparationViewRules) {
  const record view = recordAt(3);
  ASSERT_EQ(view.kind, "task_preparation_view");
  using O = TaskPreparationObservation;
  const SecretBytes stranger = GenerateEd25519Key();
  // Signing again without a change must be accepted, which shows that the refusals below come from
  // the edits and not from the way the records are forged. The stranger's row gets "bad_signature"
  // because the codes from opening a receipt pass through unchanged.
  expectRefused(3, {
      {"the view as written", view, ""},
      {"signed again unchanged", resigned<O>(view, [](O&) {}), ""},
      {"without receipt", edited(view, [](record& r) { r.receipt.reset(); }), "task_preparation_record"},
      {"with a lease change", edited(view, [](record& r) { r.writer = writerTransition{}; }),
       "task_preparation_record"},
      {"with a task effect", edited(view, [](record& r) { r.taskEffect = taskEffectKey{}; }),
       "task_preparation_record"},
      {"digest not hex", edited(view, [](record& r) { r.digest = "abc"; }), "task_preparation_record"},
      {"digest of another request", edited(view, [](record& r) { r.digest = Hash("other"); }),
       "task_preparation_receipt"},
      {"another code", resignedReceipt(view, [](Receipt& rc) { rc.outcome.code = "writer_observed"; }),
       "task_preparation_receipt"},
      {"failed outcome", resignedReceipt(view, [](Receipt& rc) { rc.outcome.state = "failed"; }),
       "task_preparation_receipt"},
      {"signed by a stranger", resignedReceipt(view, [](Receipt&) {}, &stranger), "bad_signature"},
      {"execution authorized", resigned<O>(view, [](O& o) { o.executionAuthorized = true; }),
       "task_preparation_observation"},
      {"version 2", resigned<O>(view, [](O& o) { o.version = 2; }), "task_preparation_observation"},
      {"invalid fence", resigned<O>(view, [](O& o) { o.fence.resources = {"repo", "docs"}; }),
       "task_preparation_observation"},
      {"another lease", resigned<O>(view, [](O& o) { o.writer = Writer{}; }), "task_preparation_observation"},
      {"observed before the lease change", resigned<O>(view, [](O& o) { o.observedAt -= 2; }),
       "task_preparation_observation"},
      {"reconciliation claimed", resigned<O>(view, [](O& o) { o.reconciliationRequired = true; }),
       "task_preparation_observation"},
      {"upper-case version", resigned<O>(view, [](O& o) { o.versions["repo"] = upperHex(o.versions["repo"]); }),
       "task_preparation_observation"},
      {"version missing", resigned<O>(view, [](O& o) { o.versions.erase("docs"); }), "task_preparation_observation"},
      {"another fence while the lease lives", resigned<O>(view, [](O& o) { o.fence = docsAndRepoFence("attempt-2"); }),
       "task_preparation_writer_busy"},
      {"another fence after the lease",
       resigned<O>(view,
                   [](O& o) {
                     o.fence = docsAndRepoFence("attempt-2");
                     // The lease ends at kNow + 30, so at this time it is no longer live and a
                     // different fence is accepted. The row before makes the same change of fence
                     // at kNow, while the lease lives, and is refused as busy.
                     o.observedAt = testing::kNow + 30;
                   }),
       ""},
  });
}

TEST_F(ForgedViews, ResourceViewRules) {
  const record view = recordAt(4);
  ASSERT_EQ(view.kind, "task_resource_view");
  using O = TaskResourceObservation;
  // The time rows sit just outside the window, at the expiry itself and one second before the
  // lease change. The last row changes the subject in both the record's id and the receipt, so the
  // two still belong together and the refusal comes from comparing the subject with the lease's
  // holder.
  expectRefused(4, {
      {"the view as written", view, ""},
      {"signed again unchanged", resigned<O>(view, [](O&) {}), ""},
      {"without receipt", edited(view, [](record& r) { r.receipt.reset(); }), "invalid_resource_observation"},
      {"with a task effect", edited(view, [](record& r) { r.taskEffect = taskEffectKey{}; }),
       "invalid_resource_observation"},
      {"digest of another request", edited(view, [](record& r) { r.digest = Hash("other"); }),
       "invalid_resource_receipt"},
      {"another code", resignedReceipt(view, [](Receipt& rc) { rc.outcome.code = "task_preparation_observed"; }),
       "invalid_resource_receipt"},
      {"execution authorized", resigned<O>(view, [](O& o) { o.executionAuthorized = true; }),
       "invalid_resource_observation"},
      {"plan hash not hex", resigned<O>(view, [](O& o) { o.planHash = "plan"; }), "invalid_resource_observation"},
      {"another fence", resigned<O>(view, [](O& o) { o.fenceHash = taskFenceHash(docsAndRepoFence("attempt-2")); }),
       "invalid_resource_observation"},
      {"another lease", resigned<O>(view, [](O& o) { o.writer.epoch = 2; }), "invalid_resource_observation"},
      {"observed at the lease's end", resigned<O>(view, [](O& o) { o.observedAt = o.writer.expires; }),
       "invalid_resource_observation"},
      {"observed before the lease change", resigned<O>(view, [](O& o) { o.observedAt -= 1; }),
       "invalid_resource_observation"},
      {"reconciliation claimed", resigned<O>(view, [](O& o) { o.reconciliationRequired = true; }),
       "invalid_resource_observation"},
      {"version missing", resigned<O>(view, [](O& o) { o.versions.erase("docs"); }), "invalid_resource_observation"},
      {"asked by another subject",
       resignedReceipt(edited(view, [](record& r) { r.id = "net-1:other:" + r.id.substr(std::string("net-1:agent:").size()); }),
                       [](Receipt& rc) { rc.subject = "other"; }),
       "invalid_resource_observation"},
  });
}

}  // namespace
}  // namespace security
