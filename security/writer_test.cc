/*
 * Checks lease shapes, task hashes, the ledger's rules for lease and view records, and the fence
 * that admits or denies commands, all without an engine. Ledger tests append hand-built signed
 * records step by step, compare the log bytes after a refusal, and replay the file to compare
 * states. Fence tests put a lease into the same kind of ledger and pass writerFence a signed
 * request, a policy and a clock value. Order matters throughout: a change must name the lease left
 * by the one before it, and its time may not be earlier.
 */
#include "security/writer.h"

#include <gtest/gtest.h>

#include <functional>

#include "security/encoding.h"
#include "security/journal.h"
#include "security/ledger_fixture.h"

namespace security {
namespace {

using testing::answerRecord;
using testing::attemptRecord;
using testing::digestOf;
using testing::dumpState;
using testing::Keys;
using testing::keyOf;
using testing::outcome;
using testing::kNow;
using testing::readFile;
using testing::TempDir;

// The base time for leases and changes. Cases write their times as offsets from it, so T + 30 is
// the end of a lease of 30 taken at T.
constexpr int64_t T = kNow;

// A lease without a subject must have expires 0 and may keep any epoch up to the maximum, which is
// what a release leaves behind. A held lease needs an epoch from 1, an expiry above 0 and a
// subject that is a valid id; a space or a colon spoils it.
TEST(WriterOK, Shapes) {
  const uint64_t maxEpoch = uint64_t(kMaxSafeInteger);
  struct Case {
    Writer w;
    bool ok;
  } cases[] = {
      {{"", 0, 0}, true},
      {{"", 7, 0}, true},
      {{"", maxEpoch, 0}, true},
      {{"", maxEpoch + 1, 0}, false},
      {{"", 1, 5}, false},
      {{"agent", 1, T}, true},
      {{"agent", maxEpoch, kMaxSafeInteger}, true},
      {{"agent", 0, T}, false},
      {{"agent", 1, 0}, false},
      {{"agent", 1, -5}, false},
      {{"agent", 1, kMaxSafeInteger + 1}, false},
      {{"agent", maxEpoch + 1, T}, false},
      {{"bad subject", 1, T}, false},
      {{"a:b", 1, T}, false},
  };
  // Prints the lease on failure, since the cases have no names.
  for (const auto& tc : cases) EXPECT_EQ(writerOK(tc.w), tc.ok) << Canonical(tc.w);
}

// A task has two hashes: the root, which stays the same across attempts, and the attempt identity,
// which ties one attempt to a subject and an epoch.
TEST(TaskFence, RootAndAttemptIdentity) {
  TaskFence f;
  f.version = 1;
  f.task = "task-1";
  f.conversation = "conv-1";
  f.attempt = "attempt-1";
  f.provider = "prov";
  f.goalHash = Hash("goal");
  f.runtimeHash = Hash("runtime");
  f.checkpointHash = Hash("checkpoint");
  f.actions = {"files.write"};
  f.resources = {"repo"};

  // The root blanks what may differ between attempts, such as provider, runtime and checkpoint,
  // and keeps the goal and the allowed actions.
  TaskFence root = taskRoot(f);
  EXPECT_EQ(root.attempt, "");
  EXPECT_EQ(root.provider, "");
  EXPECT_EQ(root.runtimeHash, "");
  EXPECT_EQ(root.checkpointHash, "");
  EXPECT_EQ(root.task, "task-1");
  EXPECT_EQ(root.goalHash, f.goalHash);
  EXPECT_EQ(Canonical(root.actions), Canonical(f.actions));
  // Another attempt of the same task has the same root.
  TaskFence other = f;
  // Attempt and checkpoint are both blanked in the root, so changing them leaves its hash equal
  // while the hash of the full fence differs.
  other.attempt = "attempt-2";
  other.checkpointHash = Hash("later");
  EXPECT_EQ(taskFenceHash(taskRoot(other)), taskFenceHash(root));
  EXPECT_NE(taskFenceHash(other), taskFenceHash(f));

  EXPECT_EQ(taskFenceHash(f), Hash(Canonical(f)));
  // The identity is the hash of a JSON array of fence hash, subject and epoch. The expiry is
  // passed in but is not part of it.
  EXPECT_EQ(taskAttemptIdentity("agent", 3, T, f), Hash("[\"" + taskFenceHash(f) + "\",\"agent\",3]"));
  // A renewal that moves the end by 50 therefore keeps the identity, while a takeover with epoch 4
  // makes a new one.
  EXPECT_EQ(taskAttemptIdentity("agent", 3, T + 50, f), taskAttemptIdentity("agent", 3, T, f));
  EXPECT_NE(taskAttemptIdentity("agent", 4, T, f), taskAttemptIdentity("agent", 3, T, f));
}

// One append with its expected result. The record is built by a function, so it is made and signed
// only when its step runs.
struct Step {
  std::function<record()> make;
  // The empty string means that the append must succeed.
  const char* code;
};

// Gives each test its own directory, device keys and ledger key, and builders for records whose
// parts agree. A case then breaks a single agreement and expects the matching code.
class WriterLedger : public ::testing::Test {
 protected:
  TempDir tmp;
  Keys k;
  // Kept for the whole test, because a ledger reopened for replay must be given the key it was
  // written with.
  std::string key = RandomBytes(32);
  std::string dir = tmp.file("ledger");
  LocalPolicy policy = testing::samplePolicy(k);
  std::string ownerKey = Keys::publicOf(k.owner);

  // Opens or reopens the ledger in dir and sets the policy before a test appends anything. Null
  // hooks leave the task rules at their default, under which task bindings are refused.
  std::unique_ptr<Journal> open(const TaskHooks* hooks = nullptr) {
    JournalOptions o;
    o.tasks = hooks;
    auto j = openJournal(dir, key, o);
    j->policy(policy, policyHash(policy));
    return j;
  }

  // A "writer" record of `subject` under command id `id`, committing `after`.
  record change(const std::string& subject, const std::string& id, Writer before, Writer after, int64_t at) {
    writerTransition w{"net-1", ownerKey, before, after, at, std::nullopt};
    // Key, digest and receipt are all made from the same subject and id, and the receipt's payload
    // is the canonical form of the new lease. The ledger compares these with each other, so a test
    // that alters one must expect a mismatch.
    record r = answerRecord("writer", keyOf("net-1", subject, id), digestOf(id),
                            testing::deviceReceipt(k, "net-1", subject, id, digestOf(id), 7,
                                                   outcome("completed", "writer_committed", Canonical(after))));
    r.writer = w;
    return r;
  }

  // Runs the steps on a fresh ledger, each with its expected code; a refused
  // step must leave the file as it was.
  std::unique_ptr<Journal> run(const std::string& name, const std::vector<Step>& steps) {
    // Cases share one directory and reuse ids such as "w1". Without this the second case would
    // meet the first one's lease and command ids.
    std::filesystem::remove_all(dir);
    auto j = open();
    for (size_t i = 0; i < steps.size(); ++i) {
      // Read before each append, so a refusal can be checked byte for byte and not just by the
      // state in memory.
      std::string before = readFile(dir + "/actions.log");
      std::string code = CodeOf([&] { j->append(steps[i].make()); });
      EXPECT_EQ(code, steps[i].code) << name << ", step " << i + 1;
      if (!code.empty()) {
        EXPECT_EQ(readFile(dir + "/actions.log"), before) << name;
      }
    }
    return j;
  }

  // Closes the ledger and checks that its replay makes the same state.
  void expectReplaySame(std::unique_ptr<Journal> j, const std::string& name) {
    // Taken before the ledger is closed. The reopened one is given no policy call, so what it
    // shows comes from replaying the file.
    const std::string state = dumpState(*j);
    j->Close();
    EXPECT_EQ(dumpState(*openJournal(dir, key)), state) << name;
  }

  // A "writer_view" record reporting `o` under command id `id`.
  record view(const std::string& id, const WriterObservation& o, const std::string& code = "writer_observed") {
    // The observation is the receipt's payload and has no second copy in the record. The code can
    // be set so that a case can pass off a receipt of a change as a view.
    return answerRecord("writer_view", keyOf("net-1", "agent", id), digestOf(id),
                        testing::deviceReceipt(k, "net-1", "agent", id, digestOf(id), 7,
                                               outcome("completed", code, Canonical(o))));
  }
};

const Writer kZero{};
// The lease most cases start from: epoch 1, live up to but not including T + 30.
const Writer W1{"agent", 1, T + 30};

// Runs the ledger's own rules, which hold even if the engine did not check first. From W1, a
// renewal must keep epoch 1 and end after T + 30. From T + 30 on, anyone, the old holder included,
// must take epoch 2. A release counts only before T + 30 and only from the holder, and it leaves
// {"", 2, 0}, so the next lease has epoch 3.
TEST_F(WriterLedger, LeaseRules) {
  // Changes a record after its receipt was signed, so the receipt still speaks of the old values.
  // That is how the cases get a record and a receipt that disagree.
  auto edit = [](record r, const std::function<void(record&)>& f) {
    f(r);
    return r;
  };
  // The valid first change. Cases use it as their opening step, or spoil one field of it.
  auto acquire = [&] { return change("agent", "w1", kZero, W1, T); };
  struct Case {
    const char* name;
    // Steps before the last set up the state, and the last one carries the rule under test.
    std::vector<Step> steps;
    Writer lease;  // the lease after the steps
  } cases[] = {
      {"acquire", {{acquire, ""}}, W1},
      {"shortest and longest lease",
       {{[&] { return change("agent", "w1", kZero, {"agent", 1, T + 5}, T); }, ""},
        {[&] { return change("agent", "w2", {"agent", 1, T + 5}, {"agent", 1, T + 61}, T + 1); }, ""}},
       {"agent", 1, T + 61}},
      {"lease too short", {{[&] { return change("agent", "w1", kZero, {"agent", 1, T + 4}, T); }, "invalid_writer_lease"}},
       kZero},
      {"lease too long",
       {{[&] { return change("agent", "w1", kZero, {"agent", 1, T + 61}, T); }, "invalid_writer_lease"}}, kZero},
      {"lease for a subject other than the receipt's",
       {{[&] { return change("agent", "w1", kZero, {"bob", 1, T + 30}, T); }, "invalid_writer_lease"}}, kZero},
      {"first lease must be epoch 1",
       {{[&] { return change("agent", "w1", kZero, {"agent", 2, T + 30}, T); }, "invalid_writer_takeover"}}, kZero},
      {"renewal",
       {{acquire, ""}, {[&] { return change("agent", "w2", W1, {"agent", 1, T + 50}, T + 10); }, ""}},
       {"agent", 1, T + 50}},
      {"renewal not extended",
       {{acquire, ""},
        {[&] { return change("agent", "w2", W1, {"agent", 1, T + 30}, T + 10); }, "invalid_writer_renewal"}},
       W1},
      {"renewal changing the epoch",
       {{acquire, ""},
        {[&] { return change("agent", "w2", W1, {"agent", 2, T + 50}, T + 10); }, "invalid_writer_renewal"}},
       W1},
      {"takeover of a live lease",
       {{acquire, ""}, {[&] { return change("bob", "w2", W1, {"bob", 2, T + 40}, T + 10); }, "invalid_writer_takeover"}},
       W1},
      {"takeover at expiry",
       {{acquire, ""}, {[&] { return change("bob", "w2", W1, {"bob", 2, T + 60}, T + 30); }, ""}},
       {"bob", 2, T + 60}},
      {"takeover skipping an epoch",
       {{acquire, ""}, {[&] { return change("bob", "w2", W1, {"bob", 3, T + 60}, T + 30); }, "invalid_writer_takeover"}},
       W1},
      {"holder after expiry takes over",
       {{acquire, ""}, {[&] { return change("agent", "w2", W1, {"agent", 2, T + 61}, T + 31); }, ""}},
       {"agent", 2, T + 61}},
      {"holder after expiry keeping the epoch",
       {{acquire, ""},
        {[&] { return change("agent", "w2", W1, {"agent", 1, T + 61}, T + 31); }, "invalid_writer_takeover"}},
       W1},
      {"release, then the next lease two epochs on",
       {{acquire, ""},
        {[&] { return change("agent", "w2", W1, {"", 2, 0}, T + 10); }, ""},
        {[&] { return change("bob", "w3", {"", 2, 0}, {"bob", 3, T + 41}, T + 11); }, ""}},
       {"bob", 3, T + 41}},
      {"release by another subject",
       {{acquire, ""}, {[&] { return change("bob", "w2", W1, {"", 2, 0}, T + 10); }, "invalid_writer_release"}}, W1},
      {"release at expiry",
       {{acquire, ""}, {[&] { return change("agent", "w2", W1, {"", 2, 0}, T + 30); }, "invalid_writer_release"}}, W1},
      {"release keeping the epoch",
       {{acquire, ""}, {[&] { return change("agent", "w2", W1, {"", 1, 0}, T + 10); }, "invalid_writer_release"}}, W1},
      {"release of nothing",
       {{[&] { return change("agent", "w1", kZero, {"", 1, 0}, T); }, "invalid_writer_release"}}, kZero},
      {"before is not the current lease",
       {{[&] { return change("agent", "w1", W1, {"agent", 1, T + 40}, T); }, "writer_state_conflict"}}, kZero},
      {"clock before the last change",
       {{acquire, ""}, {[&] { return change("agent", "w2", W1, {"agent", 1, T + 40}, T - 1); }, "writer_state_conflict"}},
       W1},
      {"owner key changed",
       {{acquire, ""},
        {[&] {
           // The replacement key has a proper length of 32 bytes, so it is refused for differing
           // from the stored one. The short key in the next case already fails on its encoding.
           return edit(change("agent", "w2", W1, {"agent", 1, T + 40}, T + 1),
                       [](record& r) { r.writer->ownerKey = Encode(std::string(32, 'o')); });
         },
         "writer_state_conflict"}},
       W1},
      {"owner key not 32 bytes",
       {{[&] { return edit(acquire(), [](record& r) { r.writer->ownerKey = Encode("short"); }); }, "invalid_encoding"}},
       kZero},
      {"same command id twice",
       {{acquire, ""}, {[&] { return change("agent", "w1", W1, {"agent", 1, T + 40}, T + 1); }, "action_id_conflict"}},
       W1},
      {"command id of an attempt",
       {{[&] { return attemptRecord(keyOf("net-1", "agent", "w1"), digestOf("x")); }, ""},
        {acquire, "action_id_conflict"}},
       kZero},
      {"lease without epoch",
       {{[&] { return change("agent", "w1", kZero, {"agent", 0, T + 30}, T); }, "invalid_writer_record"}}, kZero},
      {"change at time 0", {{[&] { return change("agent", "w1", kZero, W1, 0); }, "invalid_writer_record"}}, kZero},
      {"network not an id",
       {{[&] { return edit(acquire(), [](record& r) { r.writer->network = "net 1"; }); }, "invalid_writer_record"}},
       kZero},
      {"no receipt",
       {{[&] { return edit(acquire(), [](record& r) { r.receipt.reset(); }); }, "invalid_writer_record"}}, kZero},
      {"no transition",
       {{[&] { return edit(acquire(), [](record& r) { r.writer.reset(); }); }, "invalid_writer_record"}}, kZero},
      {"bad digest", {{[&] { return edit(acquire(), [](record& r) { r.digest = "x"; }); }, "invalid_writer_record"}},
       kZero},
      {"receipt payload is another lease",
       {{[&] {
           return edit(acquire(), [&](record& r) {
             // The receipt says T + 31 while the record commits T + 30. Both are valid leases, so
             // only comparing them finds the difference.
             r.receipt = testing::deviceReceipt(k, "net-1", "agent", "w1", digestOf("w1"), 7,
                                                outcome("completed", "writer_committed", Canonical(Writer{"agent", 1, T + 31})));
           });
         },
         "invalid_writer_receipt"}},
       kZero},
      {"receipt of a read",
       {{[&] {
           return edit(acquire(), [&](record& r) {
             // The payload matches the lease here. It is the code "writer_observed" that marks
             // this as the answer to a read.
             r.receipt = testing::deviceReceipt(k, "net-1", "agent", "w1", digestOf("w1"), 7,
                                                outcome("completed", "writer_observed", Canonical(W1)));
           });
         },
         "invalid_writer_receipt"}},
       kZero},
      {"receipt of another request",
       {{[&] { return edit(acquire(), [](record& r) { r.digest = digestOf("other"); }); }, "invalid_writer_receipt"}},
       kZero},
      {"receipt for another network",
       {{[&] {
           return edit(acquire(), [&](record& r) {
             // The transition and the command key both move to net-2, so the record agrees with
             // itself. The signed receipt still names net-1.
             r.writer->network = "net-2";
             r.id = keyOf("net-2", "agent", "w1");
           });
         },
         "invalid_writer_receipt"}},
       kZero},
      {"task binding without task fencing",
       {{[&] { return edit(acquire(), [](record& r) { r.writer->task = TaskFence{}; }); }, "invalid_task_binding"}},
       kZero},
  };
  for (const auto& tc : cases) {
    auto j = run(tc.name, tc.steps);
    // After a refused last step this is the lease from the steps before it, or the zero lease if
    // there were none.
    EXPECT_EQ(j->lease("net-1"), tc.lease) << tc.name;
    // Leases are kept per network, so no case may leave one on net-2, not even the one that names
    // it.
    EXPECT_EQ(j->lease("net-2"), kZero) << tc.name;
    // Replay must accept the records that append accepted and end in the same state, also after
    // refusals.
    expectReplaySame(std::move(j), tc.name);
  }
}

// A lease change is stored as a command already answered. Its receipt can be found under the
// command key, and it never counts as unresolved.
TEST_F(WriterLedger, AcceptedChangeIsAnAnsweredAction) {
  auto j = open();
  record r = change("agent", "w1", kZero, W1, T);
  j->append(r);
  const ActionState* s = j->state(keyOf("net-1", "agent", "w1"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->digest, digestOf("w1"));
  ASSERT_TRUE(s->receipt);
  EXPECT_EQ(*s->receipt, *r.receipt);
  EXPECT_FALSE(j->unresolved("net-1"));
  ASSERT_NE(j->writer("net-1"), nullptr);
  // The transition keeps the time and owner key next to the lease. Later changes are compared with
  // both.
  EXPECT_EQ(j->writer("net-1")->at, T);
  EXPECT_EQ(j->writer("net-1")->ownerKey, ownerKey);
}

// A view must report what the ledger holds at that point: the current lease, a time not before its
// last change, and the true unresolved flag. A view that hides an open action is refused, and so
// is one that claims an action which does not exist.
TEST_F(WriterLedger, ViewRules) {
  // Fills in version 1 and executionAuthorized false, the values a valid view has. The cases that
  // need others change them through edited.
  auto obs = [](Writer w, int64_t at, bool reconcile) { return WriterObservation{1, w, at, reconcile, false}; };
  auto edited = [&](WriterObservation o, const std::function<void(WriterObservation&)>& f) {
    f(o);
    return o;
  };
  auto acquire = [&] { return change("agent", "w1", kZero, W1, T); };
  // An attempt without an answer, which is enough to make the network unresolved.
  auto open2 = [&] { return attemptRecord(keyOf("net-1", "agent", "a1"), digestOf("a1")); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fresh network reads the zero lease", {{[&] { return view("v1", obs(kZero, T, false)); }, ""}}},
      {"current lease", {{acquire, ""}, {[&] { return view("v1", obs(W1, T, false)); }, ""}}},
      {"old lease", {{acquire, ""}, {[&] { return view("v1", obs(kZero, T, false)); }, "invalid_writer_view"}}},
      {"observed before the change",
       {{acquire, ""}, {[&] { return view("v1", obs(W1, T - 1, false)); }, "invalid_writer_view"}}},
      {"observed at 0", {{[&] { return view("v1", obs(kZero, 0, false)); }, "invalid_writer_view"}}},
      {"unresolved action reported", {{open2, ""}, {[&] { return view("v1", obs(kZero, T, true)); }, ""}}},
      {"unresolved action hidden",
       {{open2, ""}, {[&] { return view("v1", obs(kZero, T, false)); }, "invalid_writer_view"}}},
      {"reconciliation claimed without cause",
       {{[&] { return view("v1", obs(kZero, T, true)); }, "invalid_writer_view"}}},
      {"execution authorized",
       {{[&] {
           // A view may never claim to authorize execution, even when the lease and time it
           // reports are right.
           return view("v1", edited(obs(kZero, T, false), [](WriterObservation& o) { o.executionAuthorized = true; }));
         },
         "invalid_writer_view"}}},
      {"version 2",
       {{[&] { return view("v1", edited(obs(kZero, T, false), [](WriterObservation& o) { o.version = 2; })); },
         "invalid_writer_view"}}},
      {"receipt of a change",
       {{[&] { return view("v1", obs(kZero, T, false), "writer_committed"); }, "invalid_writer_view"}}},
      {"payload is no observation",
       {{[&] {
           record r = view("v1", obs(kZero, T, false));
           // Correctly signed and valid JSON, but not the shape of an observation, so it must fail
           // on decoding the payload.
           r.receipt = testing::deviceReceipt(k, "net-1", "agent", "v1", digestOf("v1"), 7,
                                              outcome("completed", "writer_observed", "{\"version\":1,\"x\":2}"));
           return r;
         },
         "invalid_writer_view"}}},
      {"same command id twice",
       {{[&] { return view("v1", obs(kZero, T, false)); }, ""},
        {[&] { return view("v1", obs(kZero, T + 1, false)); }, "action_id_conflict"}}},
  };
  // The accepted views are replayed too, so the observation has to pass its checks again on
  // reopening.
  for (const auto& tc : cases) expectReplaySame(run(tc.name, tc.steps), tc.name);
}

// Task rules that accept any binding, to reach the ledger's own task indexes.
class PermissiveTaskHooks : public UnfencedTaskHooks {
 public:
  // Both checks accept without looking, so a test can bind a lease to a task fence that holds only
  // the fields it needs.
  void checkTaskWriter(const Journal&, const writerTransition&, const Receipt&) const override {}
  void checkTaskEffect(const Journal&, const record&) const override {}
};

// A task-bound lease fills the root and attempt indexes, and an attempt with a task effect fills
// the effect index. The three must come out the same from the live ledger and from a reopened one.
TEST_F(WriterLedger, TaskBoundLeaseIsIndexedAndReplayed) {
  PermissiveTaskHooks hooks;
  TaskFence f;
  f.version = 1;
  f.task = "task-1";
  f.attempt = "attempt-1";
  record bound = change("agent", "w1", kZero, W1, T);
  bound.writer->task = f;
  // Names the network, task, command id, subject, request digest and fence hash. Its id and digest
  // are the same as those of the attempt it is attached to below.
  taskEffectKey effect{"net-1", "task-1", "c1", "agent", digestOf("c1"), taskFenceHash(f)};
  record attempt = attemptRecord(keyOf("net-1", "agent", "c1"), digestOf("c1"));
  attempt.taskEffect = effect;

  auto j = open(&hooks);
  j->append(bound);
  j->append(attempt);
  // Run on the live ledger and again on the reopened one. A failed ASSERT inside it leaves only
  // the lambda, so the test itself goes on.
  auto check = [&](const Journal& jj) {
    EXPECT_TRUE(jj.taskNetwork("net-1"));
    EXPECT_FALSE(jj.taskNetwork("net-2"));
    // Index keys join their parts with colons: network and task for the root, with the attempt or
    // the command id added for the other two.
    ASSERT_NE(jj.taskRoot("net-1:task-1"), nullptr);
    EXPECT_EQ(*jj.taskRoot("net-1:task-1"), taskFenceHash(taskRoot(f)));
    ASSERT_NE(jj.taskAttempt("net-1:task-1:attempt-1"), nullptr);
    // Computed from the lease's own subject and epoch, here "agent" and 1.
    EXPECT_EQ(*jj.taskAttempt("net-1:task-1:attempt-1"), taskAttemptIdentity("agent", 1, T + 30, f));
    ASSERT_NE(jj.taskEffect("net-1:task-1:c1"), nullptr);
    EXPECT_EQ(Canonical(*jj.taskEffect("net-1:task-1:c1")), Canonical(effect));
  };
  check(*j);
  j->Close();
  // The temporary ledger lives until the end of this statement, so check can use it by reference,
  // and it is gone before the directory is opened again below.
  check(*openJournal(dir, key, JournalOptions{nullptr, &hooks}));
  // A node without task fencing refuses a ledger with task bindings.
  EXPECT_EQ(CodeOf([&] { openJournal(dir, key); }), "journal_recovery_required");
}

// Calls the default task rules directly on a ledger that already holds a task-bound lease. The
// permissive hooks are needed to get that lease in, as the default rules would refuse it.
TEST_F(WriterLedger, UnfencedRulesAroundATaskBoundLease) {
  PermissiveTaskHooks permissive;
  TaskFence f;
  f.version = 1;
  f.task = "task-1";
  record bound = change("agent", "w1", kZero, W1, T);
  bound.writer->task = f;
  auto j = open(&permissive);
  j->append(bound);
  const UnfencedTaskHooks& unfenced = static_cast<const UnfencedTaskHooks&>(unfencedTaskHooks());
  // An attempt without a task effect in a network whose lease is task-bound.
  EXPECT_EQ(CodeOf([&] { unfenced.checkTaskEffect(*j, attemptRecord(keyOf("net-1", "agent", "c1"), digestOf("c1"))); }),
            "task_effect_binding_required");
  // The same attempt passes on net-2, which has no task-bound lease. The demand for a task effect
  // belongs to the network and not to the ledger as a whole.
  EXPECT_EQ(CodeOf([&] { unfenced.checkTaskEffect(*j, attemptRecord(keyOf("net-2", "agent", "c1"), digestOf("c1"))); }),
            "");
  // A plain lease over a task-bound one.
  record renew = change("agent", "w2", W1, {"agent", 1, T + 40}, T + 1);
  Receipt rc;
  // Opens the receipt with the ledger's device key to get the Receipt that the check takes as its
  // argument.
  openSigned(*renew.receipt, j->keyID(), rc);
  EXPECT_EQ(CodeOf([&] { unfenced.checkTaskWriter(*j, *renew.writer, rc); }), "task_binding_required");
  // A release needs no binding of its own, since it ends the lease and does not put a plain one in
  // its place.
  record release = change("agent", "w3", W1, {"", 2, 0}, T + 1);
  openSigned(*release.receipt, j->keyID(), rc);
  EXPECT_EQ(CodeOf([&] { unfenced.checkTaskWriter(*j, *release.writer, rc); }), "");
}

// The writer fence over a ledger and a policy whose network "net-1" sets
// managed_writer.
class Fence : public WriterLedger {
 protected:
  Grant grant = testing::sampleGrant(k);
  // The sample policy with the lease kept in the ledger. The keys it uses belong to the base class
  // and so are ready before this initializer runs.
  LocalPolicy managed = [&] {
    LocalPolicy p = testing::samplePolicy(k);
    p.networks["net-1"].managedWriter = true;
    return p;
  }();

  Request request(const std::string& action, uint64_t epoch, const std::string& payload = "payload",
                  const std::string& id = "cmd-1") {
    // Action and epoch are set before signing, because the fence reads them from the signed
    // command. A change made afterwards would not match the signature.
    Command c = testing::sampleCommand(payload, id);
    c.action = action;
    c.epoch = epoch;
    return testing::signRequest(k, grant, c);
  }

  std::string fenceCode(const Journal& j, const Request& r, const LocalPolicy& p, int64_t now = kNow,
                        const TaskHooks& hooks = unfencedTaskHooks()) {
    // The fence is always given the text "payload", which is also the default in request. A test
    // that passes another payload there would no longer match.
    return CodeOf([&] { writerFence(j, r, p, "payload", now, hooks); });
  }

  // Grants "agent" the lease {agent, 1, kNow + 55}, changed at kNow - 5.
  void lease(Journal& j) { j.append(change("agent", "w1", kZero, {"agent", 1, kNow + 55}, kNow - 5)); }
};

// With managedWriter set, the fence takes the lease from the ledger. Before the first lease a
// fenced action is denied, yet acquire passes, as otherwise nobody could get a lease at all.
TEST_F(Fence, ManagedNetworkUsesTheLedgerLease) {
  auto j = open();
  // No lease yet: a fenced action is denied, a reserved one passes.
  EXPECT_EQ(fenceCode(*j, request("files.write", 1), managed), "writer_denied");
  // Passing the fence is not yet a lease: epoch and expected value are checked when the change
  // itself is carried out.
  EXPECT_EQ(fenceCode(*j, request("security.writer.acquire", 1), managed), "");

  lease(*j);
  struct Case {
    const char* name;
    Request r;
    // The lease was changed at kNow - 5, so a clock of kNow - 6 lies one before it and is refused
    // as a clock that went back.
    int64_t now;
    const char* code;
  } cases[] = {
      {"holder, lease epoch", request("files.write", 1), kNow, ""},
      {"holder, epoch 0", request("files.write", 0), kNow, "writer_denied"},
      {"holder, next epoch", request("files.write", 2), kNow, "writer_denied"},
      {"clock before the change", request("files.write", 1), kNow - 6, "writer_clock_or_request_changed"},
      {"reserved action", request("security.writer.acquire", 7), kNow, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(fenceCode(*j, tc.r, managed, tc.now), tc.code) << tc.name;

  // The policy hash is the hash of the policy as given, with its zero static
  // writer; the caller's policy is not changed.
  Verified v = writerFence(*j, request("files.write", 1), managed, "payload", kNow, unfencedTaskHooks());
  // The ledger's lease must not enter this hash. Otherwise each renewal would look like a change
  // of policy.
  EXPECT_EQ(v.policyHash, policyHash(managed));
  EXPECT_EQ(v.command.action, "files.write");
  // The request is built a second time here, so the helper must give the same hash for the same
  // arguments.
  EXPECT_EQ(v.requestHash, requestHash(request("files.write", 1)));
  EXPECT_EQ(managed.networks["net-1"].writer, kZero);
}

// Once a lease is in the ledger, the policy may not drop managedWriter, change the owner key or
// remove the network. A static writer beside the managed one is a conflict even if it names the
// same holder.
TEST_F(Fence, PolicyChangesAfterALease) {
  auto j = open();
  lease(*j);
  struct Case {
    const char* name;
    std::function<void(LocalPolicy&)> edit;
    const char* code;
  } cases[] = {
      {"unchanged", [](LocalPolicy&) {}, ""},
      {"managed writer dropped", [](LocalPolicy& p) { p.networks["net-1"].managedWriter = false; },
       "managed_writer_policy_changed"},
      {"owner key changed",
       [](LocalPolicy& p) { p.networks["net-1"].ownerKey = Encode(std::string(32, 'o')); },
       "managed_writer_policy_changed"},
      {"network removed",
       [](LocalPolicy& p) {
         p.networks.erase("net-1");
         // Leaves the policy with one network, though not the one that holds the lease.
         p.networks["net-9"] = NetworkPolicy{};
       },
       "managed_writer_policy_changed"},
      {"static writer beside the managed one",
       [](LocalPolicy& p) { p.networks["net-1"].writer = Writer{"agent", 1, kNow + 55}; },
       "managed_writer_config_conflict"},
  };
  for (const auto& tc : cases) {
    // Each case edits its own copy, so no edit carries over to the next.
    LocalPolicy p = managed;
    tc.edit(p);
    EXPECT_EQ(fenceCode(*j, request("files.write", 1), p), tc.code) << tc.name;
  }
}

// Without managedWriter the lease comes from the policy, and the ledger stays empty. Epoch 4 is
// admitted because the static writer says 4, and 1 is denied.
TEST_F(Fence, UnmanagedNetworkKeepsItsStaticWriter) {
  auto j = open();
  LocalPolicy p = testing::samplePolicy(k);
  p.networks["net-1"].writerActions = {"files.write"};
  p.networks["net-1"].writer = Writer{"agent", 4, kNow + 55};
  EXPECT_EQ(fenceCode(*j, request("files.write", 4), p), "");
  EXPECT_EQ(fenceCode(*j, request("files.write", 1), p), "writer_denied");
  // An action outside writer_actions is not fenced.
  EXPECT_EQ(fenceCode(*j, request("files.read", 0), p), "");
}

// Records each effect check and answers with a set code.
class RecordingTaskHooks : public UnfencedTaskHooks {
 public:
  // Mutable because the hook is a const method. An entry such as "files.write+lease:payload" shows
  // the action, that a stored lease was passed along, and the payload.
  mutable std::vector<std::string> actions;
  std::string code;
  void verifyTaskEffect(const Command& c, const NetworkPolicy&, const writerTransition* stored, const Request&,
                        std::string_view payload) const override {
    // Recorded before the throw, so a refused check is counted as well.
    actions.push_back(c.action + (stored ? "+lease" : "") + ":" + std::string(payload));
    if (!code.empty()) throw Rejected(code);
  }
};

// The effect check comes after the lease check and only for fenced actions. The recorded calls
// show both when it runs and when it is left out.
TEST_F(Fence, TaskFencedNetworkChecksEffects) {
  auto j = open();
  lease(*j);
  LocalPolicy p = managed;
  p.networks["net-1"].taskFencing = true;
  p.networks["net-1"].taskProviders["prov"] = Hash("runtime");

  RecordingTaskHooks hooks;
  EXPECT_EQ(fenceCode(*j, request("files.write", 1), p, kNow, hooks), "");
  EXPECT_EQ(fenceCode(*j, request("security.writer.acquire", 1), p, kNow, hooks), "");
  // Two commands have passed but one entry is there: the acquire is a reserved action and skips
  // the effect check.
  EXPECT_EQ(hooks.actions, std::vector<std::string>{"files.write+lease:payload"});
  hooks.code = "task_effect_outside_set";
  EXPECT_EQ(fenceCode(*j, request("files.write", 1), p, kNow, hooks), "task_effect_outside_set");
  // A command the fence denies never reaches the effect check.
  EXPECT_EQ(fenceCode(*j, request("files.write", 2), p, kNow, hooks), "writer_denied");
  // The entries are the first accepted command and the one refused by the hook. The command with
  // epoch 2 failed on the lease and added none.
  EXPECT_EQ(hooks.actions.size(), 2u);
  // Without task rules a task-fenced network admits nothing but the reserved actions.
  EXPECT_EQ(fenceCode(*j, request("files.write", 1), p), "task_binding_required");
  EXPECT_EQ(fenceCode(*j, request("security.writer.acquire", 1), p), "");
}

// After a task-bound lease the policy must keep taskFencing on.
TEST_F(Fence, TaskNetworkNeedsTaskFencing) {
  PermissiveTaskHooks hooks;
  auto j = open(&hooks);
  record bound = change("agent", "w1", kZero, {"agent", 1, kNow + 55}, kNow - 5);
  // Even an empty fence makes the network a task network, as what counts is that the binding is
  // present.
  bound.writer->task = TaskFence{};
  j->append(bound);
  LocalPolicy fenced = managed;
  fenced.networks["net-1"].taskFencing = true;
  fenced.networks["net-1"].taskProviders["prov"] = Hash("runtime");
  EXPECT_EQ(fenceCode(*j, request("files.write", 1), managed), "task_fencing_policy_changed");
  // Here even the reserved read is refused, because the policy conflict is found before the action
  // matters.
  EXPECT_EQ(fenceCode(*j, request("security.writer.read", 1), managed), "task_fencing_policy_changed");
  EXPECT_EQ(fenceCode(*j, request("security.writer.acquire", 1), fenced), "");
}

// The body must decode and parse before any lease is looked at. "%%" fails at decoding, while the
// second body decodes to JSON with an unknown member and fails on the schema.
TEST_F(Fence, BodyThatIsNoCommand) {
  auto j = open();
  Request r = request("files.write", 1);
  r.command.body = "%%";
  EXPECT_EQ(fenceCode(*j, r, managed), "invalid_encoding");
  r.command.body = Encode("{\"version\":1,\"bogus\":true}");
  EXPECT_EQ(fenceCode(*j, r, managed), "invalid_schema");
}

}  // namespace
}  // namespace security
