/*
 * Runs a selector over three gates that share one completed plan and checks both the result and
 * the order in which candidates were observed. Every gate reaches the rig through a wrapped
 * exchange, which logs the candidate, runs a hook and injects a failure before the real session
 * exchange is called. Select observes the candidates and makes one selection current; Run then
 * accepts that selection only until another Select or Close ends it. Refusals are compared by
 * their code through CodeOf.
 */
#include "security/task/runtime_selector.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <stop_token>
#include <system_error>

#include "security/cancel.h"
#include "security/task/lease_fixture.h"

namespace security {
namespace {

using testing::LeaseRig;

// Three preferred targets "a", "b" and "c", each with its own gate over one
// completed plan; a candidate's observations can be made to fail with a
// system error or a refusal.
struct Candidates {
  // Declared first so that it is destroyed last: the gates below are built over its store, readers
  // and clock.
  LeaseRig rig{2};
  std::unique_ptr<ResourceAdmission> base;
  std::map<std::string, std::unique_ptr<ResourceAdmission>> gates;
  std::map<std::string, int> failure;  // errno; -1 a refusal; 0 none
  std::vector<std::string> tried;      // candidates in the order checked
  std::function<void(const std::string&)> onCheck;

  Candidates() {
    base = rig.acquire(rig.prepare(rig.requirements({"device-1", "device-2"})));
    for (const char* id : {"a", "b", "c"}) gates[id] = gate(id);
    // Drops the operations that building the plan caused, so a later check of an empty list counts
    // only what the test itself did.
    rig.ops.clear();
  }

  // The exchange captures `this`, so the fixture must stay at its address while a gate lives.
  // Failures are looked up on each call, which lets a test change them after the gates are made.
  std::unique_ptr<ResourceAdmission> gate(const std::string& name) {
    ResourceExchange over = rig.sessionExchange();
    ResourceExchange exchange = [this, name, over](const CallContext& ctx, const std::string& target,
                                                   const Request& r, std::string_view payload) {
      // The plan covers two devices, so one check may observe both. Logging only the first keeps
      // one entry in `tried` for each candidate checked.
      if (target == "device-1") {
        tried.push_back(name);
        if (onCheck) onCheck(name);
      }
      // A name not in the map is inserted with 0, which means no failure, so tests list only the
      // candidates that fail.
      const int err = failure[name];
      if (err == -1) throw Rejected("resource_artifact_changed");
      if (err > 0) {
        // The errno sits in a nested exception under a plain runtime_error. A selector that looked
        // only at the outer exception could not tell a lost connection from other failures.
        try {
          throw std::system_error(err, std::generic_category(), "exchange");
        } catch (...) {
          std::throw_with_nested(std::runtime_error("observation of " + target));
        }
      }
      return over(ctx, target, r, payload);
    };
    return NewResourceAdmission(&rig.store(), rig.log.readers, rig.root, rig.actorKey().view(), exchange,
                                rig.clockFn(), base->plan());
  }

  // The selector gets raw pointers and the gates stay owned here, so the fixture has to outlive
  // it.
  std::unique_ptr<RuntimeSelector> selector(const std::vector<std::string>& ids = {"a", "b", "c"}) {
    std::vector<RuntimeCandidate> list;
    for (const std::string& id : ids) list.push_back({id, gates.at(id).get()});
    return NewRuntimeSelector(list);
  }
};

TEST(RuntimeSelector, FailsOverOnlyOnALostConnectionIncumbentFirst) {
  Candidates c;
  auto s = c.selector();
  // Both errnos count as a lost connection, so the selection passes "a" and "b" and settles on
  // "c".
  c.failure = {{"a", ECONNREFUSED}, {"b", ECONNRESET}};
  RuntimeSelection chosen = s->Select({});
  EXPECT_EQ(chosen.id, "c");
  EXPECT_EQ(chosen.view.planHash, c.base->hash());
  EXPECT_EQ(c.tried, (std::vector<std::string>{"a", "b", "c"}));

  // The incumbent is tried first next time.
  c.failure.clear();
  c.tried.clear();
  EXPECT_EQ(s->Select({}).id, "c");
  EXPECT_EQ(c.tried, std::vector<std::string>{"c"});

  // With "b" the incumbent: b, then a, then c; all lost.
  c.failure = {{"a", ECONNREFUSED}, {"c", ECONNREFUSED}};
  // The incumbent "c" is now unreachable and so is "a", which leaves "b" to be chosen and become
  // the incumbent for the next step.
  EXPECT_EQ(s->Select({}).id, "b");
  c.failure = {{"a", EHOSTUNREACH}, {"b", ETIMEDOUT}, {"c", ENETUNREACH}};
  c.tried.clear();
  EXPECT_EQ(CodeOf([&] { s->Select({}); }), "runtime_no_reachable_candidate");
  EXPECT_EQ(c.tried, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(RuntimeSelector, ARefusalStopsTheSelectionAndLeavesNoChoice) {
  Candidates c;
  auto s = c.selector();
  RuntimeSelection first = s->Select({});
  EXPECT_EQ(first.id, "a");
  c.failure = {{"a", -1}};
  c.tried.clear();
  // "b" and "c" would answer, yet only "a" is tried: a refusal is a verdict on the plan, not a
  // reason to look elsewhere.
  EXPECT_EQ(CodeOf([&] { s->Select({}); }), "resource_artifact_changed");
  EXPECT_EQ(c.tried, std::vector<std::string>{"a"});
  // Another errno is a refusal too.
  c.failure = {{"a", EPIPE}};
  c.tried.clear();
  EXPECT_EQ(CodeOf([&] { s->Select({}); }), "internal_error");
  EXPECT_EQ(c.tried, std::vector<std::string>{"a"});
  // No current choice: the earlier selection cannot run.
  c.rig.prepareEffect(*c.base, "device-1", "effect-1");
  const ResourceRequirement& p = LeaseRig::participant(c.base->plan(), "device-1");
  // `first` was current until the failed selections above. They put no successor in its place, but
  // it is still refused as superseded.
  EXPECT_EQ(CodeOf([&] {
              first.Run({}, c.rig.effect.at("device-1").get(), c.rig.session("device-1"), "effect-1",
                        c.rig.authorizer(), c.rig.taskContext(), p.leaseRequest, p.leasePayload, p.leaseReceipt);
            }),
            "runtime_selection_superseded");
}

TEST(RuntimeSelector, OnlyTheCurrentSelectionRuns) {
  Candidates c;
  auto s = c.selector();
  c.rig.prepareEffect(*c.base, "device-1", "effect-1");
  const ResourceRequirement& p = LeaseRig::participant(c.base->plan(), "device-1");
  Outbox* box = c.rig.effect.at("device-1").get();
  auto run = [&](const RuntimeSelection& sel, Outbox* o) {
    return sel.Run({}, o, c.rig.session("device-1"), "effect-1", c.rig.authorizer(), c.rig.taskContext(),
                   p.leaseRequest, p.leasePayload, p.leaseReceipt);
  };
  // Both selections name the same candidate, so the id cannot tell them apart; only the later one
  // may run.
  RuntimeSelection old = s->Select({});
  RuntimeSelection now = s->Select({});
  EXPECT_EQ(old.id, now.id);
  EXPECT_EQ(CodeOf([&] { run(old, box); }), "runtime_selection_superseded");
  EXPECT_EQ(CodeOf([&] { run(now, nullptr); }), "runtime_selection_invalid");
  EXPECT_EQ(CodeOf([&] { run(RuntimeSelection{}, box); }), "runtime_selection_invalid");
  // The three refused runs left no operation in the rig, so each was turned away before any
  // exchange. They did not use up `now` either, which runs next.
  EXPECT_TRUE(c.rig.ops.empty());
  EXPECT_EQ(run(now, box).code, "done");
  EXPECT_EQ(c.rig.writes("device-1"), 1);
  // The selection serialises as its id and view only.
  RuntimeSelection bare;
  // Built by hand with no tie to a selector, so equal canonical text shows that what makes `now`
  // runnable is not written out.
  bare.id = now.id;
  bare.view = now.view;
  EXPECT_EQ(Canonical(now), Canonical(bare));

  s->Close();
  EXPECT_EQ(CodeOf([&] { run(now, box); }), "runtime_selection_superseded");
  EXPECT_EQ(CodeOf([&] { s->Select({}); }), "runtime_selector_closed");
  // The gates stay open for their owner.
  EXPECT_NO_THROW(c.gates.at("a")->Check({}));
}

TEST(RuntimeSelector, AnEndedContextWinsOverTheCheckThatItCutOff) {
  Candidates c;
  auto s = c.selector();
  std::stop_source stop;
  CallContext ctx;
  ctx.stop = stop.get_token();
  c.failure = {{"a", ECONNREFUSED}};
  // The stop arrives during the check of "a", just before its connection failure is thrown. That
  // failure alone would move on to "b"; the ended context must be reported instead.
  c.onCheck = [&](const std::string&) { stop.request_stop(); };
  EXPECT_EQ(CodeOf([&] { s->Select(ctx); }), "context_cancelled");
  EXPECT_EQ(c.tried, std::vector<std::string>{"a"});
  EXPECT_EQ(CodeOf([&] { s->Select(ctx); }), "context_cancelled");
}

TEST(RuntimeSelector, RefusesCandidateListsThatDoNotFit) {
  Candidates c;
  ResourceAdmission* a = c.gates.at("a").get();
  ResourceAdmission* b = c.gates.at("b").get();
  std::vector<RuntimeCandidate> many;
  // All seventeen share one gate, which also breaks the rule against shared gates. The expected
  // code shows that the size of the list is judged first.
  for (int i = 0; i < 17; ++i) many.push_back({"t" + std::to_string(i), a});
  auto closed = c.gate("closed");
  closed->Close();
  struct Case {
    const char* name;
    std::vector<RuntimeCandidate> list;
    std::string code;
  } cases[] = {
      {"none", {}, "runtime_candidates_invalid"},
      {"seventeen", many, "runtime_candidates_invalid"},
      {"a repeated id", {{"a", a}, {"a", b}}, "runtime_candidate_invalid"},
      {"a shared gate", {{"a", a}, {"b", a}}, "runtime_candidate_invalid"},
      {"a bad id", {{"a b", a}}, "runtime_candidate_invalid"},
      {"no gate", {{"a", a}, {"b", nullptr}}, "runtime_candidate_invalid"},
      {"a closed gate", {{"a", a}, {"b", closed.get()}}, "runtime_candidate_binding"},
      {"a closed first gate", {{"a", closed.get()}}, "runtime_candidate_binding"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(CodeOf([&] { NewRuntimeSelector(tc.list); }), tc.code) << tc.name;
  }
  // A first candidate whose gate was closed after the selector was made.
  auto late = c.gate("late");
  auto s = NewRuntimeSelector({{"late", late.get()}, {"a", a}});
  // The closed gate passed at construction, so the fault shows only in Select. It is a refusal, so
  // "a" is not tried.
  late->Close();
  EXPECT_EQ(CodeOf([&] { s->Select({}); }), "resource_admission_closed");
  std::ostringstream shown;
  shown << *s;
  EXPECT_EQ(shown.str(), "<native-runtime-selector>");
}

}  // namespace
}  // namespace security
