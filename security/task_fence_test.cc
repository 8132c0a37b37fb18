/*
 * Tests the fence rules from the inside out: first the pure checks of lists, fences and envelopes,
 * then records appended to a real ledger file, then the request checks and the writer fence on top
 * of them. Most tests are tables that start from a valid input, change it and compare the code of
 * the first failure, so the order of checks is tested as well as their result. The FenceLedger
 * fixture supplies the keys, the policy, the record builders and a handler set that the lookup
 * reads live. Ledger tables go through run(), which also reopens the file and compares the rebuilt
 * state.
 */
#include "security/task_fence.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "security/encoding.h"
#include "security/journal.h"
#include "security/ledger_fixture.h"
#include "security/task_fixture.h"

namespace security {
namespace {

using testing::answerRecord;
using testing::attemptRecord;
using testing::digestOf;
using testing::dumpState;
using testing::edited;
using testing::Keys;
using testing::keyOf;
using testing::kNow;
using testing::outcome;
using testing::readFile;
using testing::sampleFence;
using testing::TempDir;

constexpr int64_t kAt = kNow;

// Zero padding makes byte order agree with number order: "files.a002" sorts before "files.a010",
// while "files.a10" would sort before "files.a2" and ordered() would refuse the list for the wrong
// reason. No index may have more digits than `width`, or the unsigned subtraction wraps; three
// digits allow up to 1000 entries.
std::vector<std::string> numbered(const std::string& prefix, size_t n, size_t width = 3) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string digits = std::to_string(i);
    out.push_back(prefix + std::string(width - digits.size(), '0') + digits);
  }
  return out;
}

// The hash is taken from `f`, so passing a fence other than the lease's gives a well-formed
// envelope that fails just on its binding.
std::string envelope(const TaskFence& f, std::string input) {
  return Canonical(TaskEffectEnvelope{1, taskFenceHash(f), Bytes(std::move(input)), std::nullopt});
}

// The rows cover three separate refusals: list length (0 and 129 entries), the form of an entry,
// and order. Uppercase letters come before lowercase ones in byte order, so {"Repo", "repo"}
// passes and the reverse fails. The flag decides the form: "files.read" is an action but no
// resource, and "repo" the other way round.
TEST(Ordered, Lists) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    bool actions;
    bool ok;
  } cases[] = {
      {"one action", {"files.read"}, true, true},
      {"ascending actions", {"files.read", "files.write", "mail.send"}, true, true},
      {"second sorts before first", {"files.write", "files.read"}, true, false},
      {"repeated action", {"files.read", "files.read"}, true, false},
      {"empty", {}, true, false},
      {"empty resources", {}, false, false},
      {"not an action name", {"files"}, true, false},
      {"uppercase action", {"Files.read"}, true, false},
      {"identifier as action", {"repo"}, true, false},
      {"ascending resources", {"docs", "repo"}, false, true},
      {"byte order puts uppercase first", {"Repo", "repo"}, false, true},
      {"lowercase before uppercase", {"repo", "Repo"}, false, false},
      {"repeated resource", {"docs", "repo", "repo"}, false, false},
      {"resource with a colon", {"a:b"}, false, false},
      {"action name as resource", {"files.read"}, false, false},
      {"128 actions", numbered("files.a", 128), true, true},
      {"129 actions", numbered("files.a", 129), true, false},
      {"128 resources", numbered("r", 128), false, true},
      {"129 resources", numbered("r", 129), false, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ordered(tc.values, tc.actions), tc.ok) << tc.name;
}

TEST(TaskFenceOK, Rules) {
  using F = TaskFence;
  // Each edit works on a fresh sampleFence(), so rows do not affect one another. The "valid" row
  // shows that the sample itself passes, which lets a false in another row be put down to its
  // edit. The 128-entry row needs numbered() because the list must also be sorted.
  struct Case {
    const char* name;
    std::function<void(F&)> edit;
    bool ok;
  } cases[] = {
      {"valid", [](F&) {}, true},
      {"version 0", [](F& f) { f.version = 0; }, false},
      {"version 2", [](F& f) { f.version = 2; }, false},
      {"task empty", [](F& f) { f.task = ""; }, false},
      {"task with a colon", [](F& f) { f.task = "task:1"; }, false},
      {"conversation empty", [](F& f) { f.conversation = ""; }, false},
      {"attempt empty", [](F& f) { f.attempt = ""; }, false},
      {"attempt of 101 characters", [](F& f) { f.attempt = std::string(101, 'a'); }, false},
      {"provider empty", [](F& f) { f.provider = ""; }, false},
      {"goal hash uppercase", [](F& f) { f.goalHash = std::string(64, 'A'); }, false},
      {"runtime hash short", [](F& f) { f.runtimeHash = std::string(63, 'a'); }, false},
      {"checkpoint hash empty", [](F& f) { f.checkpointHash = ""; }, false},
      {"actions unsorted", [](F& f) { f.actions = {"files.write", "files.read"}; }, false},
      {"actions empty", [](F& f) { f.actions = {}; }, false},
      {"resource twice", [](F& f) { f.resources = {"repo", "repo"}; }, false},
      {"resources empty", [](F& f) { f.resources = {}; }, false},
      {"128 actions", [](F& f) { f.actions = numbered("files.a", 128); }, true},
      {"129 actions", [](F& f) { f.actions = numbered("files.a", 129); }, false},
      {"other security action", [](F& f) { f.actions = {"files.read", "security.audit.read"}; }, true},
      {"text stop", [](F& f) { f.actions = {"agent.text.stop", "files.read"}; }, true},
  };
  for (const auto& tc : cases) EXPECT_EQ(taskFenceOK(edited(sampleFence(), tc.edit)), tc.ok) << tc.name;

  // The names are spelled out instead of read from the table in the code, so dropping one there
  // makes this loop fail.
  for (const char* control : {"security.writer.acquire", "security.writer.release", "security.writer.read",
                              "security.task.resources", "security.task.prepare", "security.result.inspect",
                              "security.result.read"}) {
    TaskFence f = sampleFence();
    // "files.read" sorts before each "security." name, so the list is ordered and the refusal can
    // come from the control action rule alone.
    f.actions = {"files.read", control};
    EXPECT_FALSE(taskFenceOK(f)) << control;
    EXPECT_TRUE(taskControlAction(control)) << control;
  }
  // Names outside the table are ordinary actions, whatever they start with; the table above also
  // accepts "security.audit.read" in a fence.
  EXPECT_FALSE(taskControlAction("agent.text.stop"));
  EXPECT_FALSE(taskControlAction("files.read"));
}

TEST(TaskFence, EncodingOfFenceAndEnvelope) {
  TaskFence f = sampleFence();
  // Spells out the exact bytes that are hashed. Renaming, adding or moving a field of the fence
  // changes its hash, and then envelopes and ledger records made earlier no longer match, so a
  // failure here is more than a formatting matter.
  const std::string fenceJSON = "{\"version\":1,\"task\":\"task-1\",\"conversation\":\"conv-1\",\"goal_hash\":\"" +
                                Hash("goal") + "\",\"attempt\":\"attempt-1\",\"provider\":\"prov\",\"runtime_hash\":\"" +
                                Hash("runtime") + "\",\"checkpoint_hash\":\"" + Hash("checkpoint") +
                                "\",\"actions\":[\"files.read\",\"files.write\"],\"resources\":[\"repo\"]}";
  EXPECT_EQ(taskFenceHash(f), Hash(fenceJSON));

  // "hi" is written as base64 "aGk=". The empty admission leaves no key at all, not a null,
  // because its field is marked omitEmpty.
  TaskEffectEnvelope e{1, "abc", Bytes(std::string("hi")), std::nullopt};
  EXPECT_EQ(Canonical(e), "{\"version\":1,\"fence_hash\":\"abc\",\"input\":\"aGk=\"}");
  ResourceEffectBinding b;
  b.planHash = "plan";
  // Set in the order repo, docs but expected as docs, repo: the encoding sorts map keys, so
  // insertion order cannot change the bytes.
  b.versions["repo"] = "2";
  b.versions["docs"] = "1";
  e.admission = b;
  const std::string withAdmission =
      "{\"version\":1,\"fence_hash\":\"abc\",\"input\":\"aGk=\",\"admission\":{\"plan_hash\":\"plan\","
      "\"versions\":{\"docs\":\"1\",\"repo\":\"2\"}}}";
  EXPECT_EQ(Canonical(e), withAdmission);
  // Decoding and encoding again must give the same bytes, which shows that the admission survives
  // the strict decoder.
  TaskEffectEnvelope back = Strict<TaskEffectEnvelope>(withAdmission);
  EXPECT_EQ(Canonical(back), withAdmission);
  EXPECT_EQ(back.input, "hi");
}

TEST(TaskEffectInput, Envelopes) {
  TaskFence f = sampleFence();
  const std::string hash = taskFenceHash(f);
  // Puts `input` into the JSON as a bare token, not a quoted string. Rows can thus pass null or a
  // number, or close the value and go on with another key, as in "aGk=" followed by "extra":1.
  auto raw = [&](const std::string& input) {
    return "{\"version\":1,\"fence_hash\":\"" + hash + "\",\"input\":" + input + "}";
  };
  // The "version 2" row edits the encoded text: {"version": takes 11 characters, so index 11 is
  // the digit 1 and becomes 2 while the rest stays valid. The limit is tested from both sides,
  // with 65536 and 65537 input bytes.
  struct Case {
    const char* name;
    std::string payload;
    const char* code;
  } cases[] = {
      {"input", envelope(f, "effect"), ""},
      {"largest input", envelope(f, std::string(kMaxTaskEffectInput, 'x')), ""},
      {"input one byte too long", envelope(f, std::string(kMaxTaskEffectInput + 1, 'x')),
       "task_effect_binding_mismatch"},
      {"empty input", envelope(f, ""), "task_effect_binding_mismatch"},
      {"input null", raw("null"), "task_effect_binding_mismatch"},
      {"input missing", "{\"version\":1,\"fence_hash\":\"" + hash + "\"}", "task_effect_binding_mismatch"},
      {"input not base64", raw("\"***\""), "task_effect_binding_mismatch"},
      {"input a number", raw("7"), "task_effect_binding_mismatch"},
      {"other fence", envelope(sampleFence("attempt-2"), "effect"), "task_effect_binding_mismatch"},
      {"version 2", edited(envelope(f, "effect"), [](std::string& s) { s.replace(11, 1, "2"); }),
       "task_effect_binding_mismatch"},
      {"unknown key", raw("\"aGk=\",\"extra\":1"), "task_effect_binding_mismatch"},
      {"repeated key", raw("\"aGk=\",\"version\":1"), "task_effect_binding_mismatch"},
      {"trailing data", envelope(f, "effect") + "{}", "task_effect_binding_mismatch"},
      {"not JSON", "effect", "task_effect_binding_mismatch"},
      {"the bare input", "aGk=", "task_effect_binding_mismatch"},
      {"with admission",
       "{\"version\":1,\"fence_hash\":\"" + hash +
           "\",\"input\":\"aGk=\",\"admission\":{\"plan_hash\":\"p\",\"versions\":{\"repo\":\"1\"}}}",
       ""},
  };
  for (const auto& tc : cases) {
    Bytes input;
    EXPECT_EQ(CodeOf([&] { input = taskEffectInput(tc.payload, hash); }), tc.code) << tc.name;
    if (std::string(tc.code).empty()) {
      // The expected bytes come from decoding the payload a second time, so a row does not have to
      // repeat its input.
      EXPECT_EQ(input, Strict<TaskEffectEnvelope>(tc.payload).input) << tc.name;
      EXPECT_FALSE(input.empty()) << tc.name;
    }
  }
  // Compares with a literal as well, since the loop above uses the same decoder on both sides and
  // would not notice an error in it.
  EXPECT_EQ(taskEffectInput(envelope(f, "effect"), hash), "effect");
}

// A ledger in a temporary directory with a task-fencing policy for "net-1",
// and builders for the records and requests of task-bound leases.
class FenceLedger : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and later ones read earlier ones:
  // `dir` needs `tmp`, while `ownerKey` and `policy` need `k`. Keep that order when adding
  // members.
  TempDir tmp;
  Keys k;
  // A second key set that the policy does not know; grants signed with its owner key must fail as
  // "bad_signature".
  Keys stranger;
  // Chosen once per test and used again for every reopening, because a replay needs the key the
  // ledger was written with.
  std::string key = RandomBytes(32);
  std::string dir = tmp.file("ledger");
  std::string ownerKey = Keys::publicOf(k.owner);
  LocalPolicy policy = [&] {
    LocalPolicy p = testing::samplePolicy(k);
    NetworkPolicy& n = p.networks["net-1"];
    n.managedWriter = true;
    n.taskFencing = true;
    // Must equal the runtime hash of sampleFence(), or every acquire and effect check would stop
    // at "task_runtime_not_pinned".
    n.taskProviders["prov"] = Hash("runtime");
    return p;
  }();
  // std::less<> lets find() take the string_view directly, without building a string for each
  // lookup.
  std::set<std::string, std::less<>> handlers{"files.read", "files.write"};
  // Captures the fixture, not a copy of the set, so erasing a name from `handlers` also changes
  // the answers of hooks that already hold the lookup.
  HandlerLookup lookup = [this](std::string_view a) { return handlers.find(a) != handlers.end(); };

  // Opens the ledger with the default rules and records the policy.
  std::unique_ptr<Journal> open() {
    auto j = openJournal(dir, key);
    j->policy(policy, policyHash(policy));
    return j;
  }

  // A "writer" record of `subject` under command id `id`, committing `after`
  // with `fence`; the receipt payload is the matching commit unless given.
  record change(const std::string& subject, const std::string& id, Writer before, Writer after, int64_t at,
                std::optional<TaskFence> fence, std::optional<std::string> payload = std::nullopt) {
    // A given payload wins, even when it does not match the lease; otherwise a fence gives a
    // TaskWriterCommit and no fence the bare writer. Tests of a wrong receipt rely on this to
    // change the receipt while the transition stays valid.
    std::string body = payload ? *payload : fence ? Canonical(TaskWriterCommit{after, *fence}) : Canonical(after);
    record r = answerRecord("writer", keyOf("net-1", subject, id), digestOf(id),
                            testing::deviceReceipt(k, "net-1", subject, id, digestOf(id), 7,
                                                   outcome("completed", "writer_committed", body)));
    // The fence is moved here, so this has to come after the receipt body has been built from it.
    r.writer = writerTransition{"net-1", ownerKey, before, after, at, std::move(fence)};
    return r;
  }

  // An attempt of `subject`'s command `id` under the fence, with its key.
  record effect(const std::string& subject, const std::string& id, const TaskFence& f) {
    // Record id, digest and key all derive from the same arguments, so the record is consistent in
    // itself. It is accepted when `f` is the fence of the current lease, `subject` its holder and
    // the id new for the task; tests then break one part at a time.
    record r = attemptRecord(keyOf("net-1", subject, id), digestOf(id));
    r.taskEffect = taskEffectKey{"net-1", f.task, id, subject, digestOf(id), taskFenceHash(f)};
    return r;
  }

  // The record is built when its step runs. An empty code means that the append must succeed.
  struct Step {
    std::function<record()> make;
    const char* code;
  };

  // Runs the steps on a fresh ledger, each with its expected code; a refused
  // step leaves the file as it was. Then checks that a replay of the file
  // rebuilds the same state, task indexes included.
  void run(const std::string& name, const std::vector<Step>& steps) {
    // One test calls run() for many cases on the same directory, so leases left by the case before
    // must go first.
    std::filesystem::remove_all(dir);
    auto j = open();
    for (size_t i = 0; i < steps.size(); ++i) {
      std::string before = readFile(dir + "/actions.log");
      std::string code = CodeOf([&] { j->append(steps[i].make()); });
      EXPECT_EQ(code, steps[i].code) << name << ", step " << i + 1;
      if (!code.empty()) {
        // A refusal has to come before anything is written. A record left in the file would be
        // read at the next opening and could change the state or stop the replay.
        EXPECT_EQ(readFile(dir + "/actions.log"), before) << name << ", step " << i + 1;
      }
      // A refused record must not poison the journal either, since later steps of the same case go
      // on appending to it.
      EXPECT_FALSE(j->poisoned()) << name;
    }
    // Taken before closing and compared with a journal built from the file alone, so anything kept
    // just in memory shows up as a difference.
    const std::string state = dumpState(*j) + taskState(*j);
    j->Close();
    auto replayed = openJournal(dir, key);
    EXPECT_EQ(dumpState(*replayed) + taskState(*replayed), state) << name;
  }

  // The task indexes of "net-1" for the tasks, attempts and ids the tests use.
  static std::string taskState(const Journal& j) {
    // Missing entries are printed as "-", so one that is lost or appears from nowhere changes the
    // text. Names outside these fixed lists are not compared; extend the lists when a case uses
    // new ones.
    std::string out = "task network " + std::to_string(j.taskNetwork("net-1")) + "\n";
    for (const char* task : {"task-1", "task-2"}) {
      std::string prefix = std::string("net-1:") + task;
      const std::string* root = j.taskRoot(prefix);
      out += prefix + " root " + (root ? *root : "-") + "\n";
      for (const char* attempt : {"attempt-1", "attempt-2", "attempt-3"}) {
        const std::string* identity = j.taskAttempt(prefix + ":" + attempt);
        out += prefix + ":" + attempt + " " + (identity ? *identity : "-") + "\n";
      }
      for (const char* id : {"c1", "c2", "c3"}) {
        const taskEffectKey* e = j.taskEffect(prefix + ":" + id);
        out += prefix + ":" + id + " " + (e ? Canonical(*e) : "-") + "\n";
      }
    }
    return out;
  }
};

// The state before a network's first lease: no holder.
const Writer kNoWriter{};
// Holder, epoch and expiry: "agent" holds epoch 1 until kAt + 30. Takeovers in the tables are
// dated exactly kAt + 30, the first second at which this lease no longer counts as live.
const Writer A1{"agent", 1, kAt + 30};

// Feeds writer records straight to the ledger, past checkTaskChange, so these rows show that the
// ledger holds the fence rules on its own. Rows with several steps need the earlier ones accepted
// to set up the root, attempt or live lease that the last one runs into.
TEST_F(FenceLedger, WriterRecordReplay) {
  const TaskFence f1 = sampleFence();
  const TaskFence f2 = sampleFence("attempt-2");
  // Differs from f2 in its resources, which belong to the root. For task-1 it therefore clashes
  // with the root recorded by f1.
  const TaskFence other = edited(sampleFence("attempt-2"), [](TaskFence& f) { f.resources = {"docs", "repo"}; });
  // A release moves the epoch on from 1 to 2, so the next lease in these rows has epoch 3.
  const Writer released{"", 2, 0};
  auto acquire = [&] { return change("agent", "w1", kNoWriter, A1, kAt, f1); };
  auto release = [&] { return change("agent", "w2", A1, released, kAt + 10, std::nullopt); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fenced acquire", {{acquire, ""}}},
      // A fence on the record.
      {"invalid fence",
       {{[&] {
           // change() also puts the edited fence into the receipt, so receipt and transition agree
           // and the fence's version is what is wrong.
           return change("agent", "w1", kNoWriter, A1, kAt, edited(f1, [](TaskFence& f) { f.version = 2; }));
         },
         "invalid_task_binding"}}},
      {"fenced release",
       {{acquire, ""},
        {[&] {
           // The receipt is passed in to match the fenced release exactly, which leaves the empty
           // subject together with a fence as the reason for the refusal.
           return change("agent", "w2", A1, released, kAt + 10, f1, Canonical(TaskWriterCommit{released, f1}));
         },
         "invalid_task_binding"}}},
      {"receipt of the bare lease",
       {{[&] { return change("agent", "w1", kNoWriter, A1, kAt, f1, Canonical(A1)); }, "invalid_task_writer_receipt"}}},
      {"receipt of another lease",
       {{[&] {
           // The expiry is one second later than in the transition (31 against 30): the receipt
           // must commit the very same lease, not just the same holder and epoch.
           return change("agent", "w1", kNoWriter, A1, kAt, f1, Canonical(TaskWriterCommit{{"agent", 1, kAt + 31}, f1}));
         },
         "invalid_task_writer_receipt"}}},
      {"receipt of another fence",
       {{[&] { return change("agent", "w1", kNoWriter, A1, kAt, f1, Canonical(TaskWriterCommit{A1, f2})); },
         "invalid_task_writer_receipt"}}},
      {"receipt payload no JSON",
       {{[&] { return change("agent", "w1", kNoWriter, A1, kAt, f1, "lease"); }, "invalid_task_writer_receipt"}}},
      {"new attempt after a release keeps the root",
       {{acquire, ""}, {release, ""}, {[&] { return change("bob", "w3", released, {"bob", 3, kAt + 40}, kAt + 11, f2); }, ""}}},
      {"changed resources change the root",
       {{acquire, ""},
        {release, ""},
        {[&] { return change("bob", "w3", released, {"bob", 3, kAt + 40}, kAt + 11, other); }, "task_root_changed"}}},
      {"another task has its own root",
       {{acquire, ""},
        {release, ""},
        {[&] {
           // The same resources that were refused for task-1 one row earlier. Roots are kept by
           // task, so under task-2 this is a first root and passes.
           return change("bob", "w3", released, {"bob", 3, kAt + 40}, kAt + 11,
                         edited(other, [](TaskFence& f) { f.task = "task-2"; }));
         },
         ""}}},
      {"renewal with the same fence",
       {{acquire, ""}, {[&] { return change("agent", "w2", A1, {"agent", 1, kAt + 50}, kAt + 10, f1); }, ""}}},
      {"renewal with another fence",
       {{acquire, ""},
        {[&] { return change("agent", "w2", A1, {"agent", 1, kAt + 50}, kAt + 10, f2); }, "live_task_binding_changed"}}},
      {"fence added to an unfenced lease",
       {{[&] { return change("agent", "w1", kNoWriter, A1, kAt, std::nullopt); }, ""},
        {[&] { return change("agent", "w2", A1, {"agent", 1, kAt + 50}, kAt + 10, f1); }, "live_task_binding_changed"}}},
      {"takeover after expiry with another fence",
       {{acquire, ""}, {[&] { return change("bob", "w2", A1, {"bob", 2, kAt + 60}, kAt + 30, f2); }, ""}}},
      {"attempt reused by the next lease",
       {{acquire, ""},
        {release, ""},
        {[&] { return change("agent", "w3", released, {"agent", 3, kAt + 40}, kAt + 11, f1); }, "task_attempt_reused"}}},
      {"attempt reused by another subject",
       {{acquire, ""}, {[&] { return change("bob", "w2", A1, {"bob", 2, kAt + 60}, kAt + 30, f1); }, "task_attempt_reused"}}},
      // No fence on the record.
      {"unfenced renewal of a fenced lease",
       {{acquire, ""},
        {[&] { return change("agent", "w2", A1, {"agent", 1, kAt + 50}, kAt + 10, std::nullopt); },
         "task_binding_required"}}},
      {"unfenced takeover of a fenced lease",
       {{acquire, ""},
        {[&] { return change("bob", "w2", A1, {"bob", 2, kAt + 60}, kAt + 30, std::nullopt); }, "task_binding_required"}}},
      {"release of a fenced lease", {{acquire, ""}, {release, ""}}},
      {"unfenced receipt of a fenced commit",
       {{[&] { return change("agent", "w1", kNoWriter, A1, kAt, std::nullopt, Canonical(TaskWriterCommit{A1, f1})); },
         "invalid_writer_receipt"}}},
  };
  for (const auto& tc : cases) run(tc.name, tc.steps);
}

// Most rows append a valid fenced lease and then an attempt with a single mismatch. The rows
// without a key show when one is needed: while the network's lease has a fence, but not after its
// release and not in another network.
TEST_F(FenceLedger, AttemptReplay) {
  const TaskFence f1 = sampleFence();
  const TaskFence f2 = sampleFence("attempt-2");
  auto acquire = [&] { return change("agent", "w1", kNoWriter, A1, kAt, f1); };
  auto withKey = [&](const std::string& id, const std::function<void(record&)>& edit) {
    // Captures by value because the returned function runs after withKey has returned; references
    // to `id` and `edit` would dangle by then.
    return [=, this] { return edited(effect("agent", id, f1), edit); };
  };
  // In the "c 1" row the record id and digest are built from the same bad id and agree with it, so
  // the identifier rule is what fails. In the last case the id c1 stays taken across a takeover
  // and a new attempt, while c2 is free.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fenced effect", {{acquire, ""}, {[&] { return effect("agent", "c1", f1); }, ""}}},
      {"no lease", {{[&] { return effect("agent", "c1", f1); }, "invalid_task_effect_record"}}},
      {"unfenced lease",
       {{[&] { return change("agent", "w1", kNoWriter, A1, kAt, std::nullopt); }, ""},
        {[&] { return effect("agent", "c1", f1); }, "invalid_task_effect_record"}}},
      {"released lease",
       {{acquire, ""},
        {[&] { return change("agent", "w2", A1, {"", 2, 0}, kAt + 10, std::nullopt); }, ""},
        {[&] { return effect("agent", "c1", f1); }, "invalid_task_effect_record"}}},
      {"another task",
       {{acquire, ""}, {withKey("c1", [](record& r) { r.taskEffect->task = "task-2"; }), "invalid_task_effect_record"}}},
      {"subject other than the holder",
       {{acquire, ""}, {[&] { return effect("bob", "c1", f1); }, "invalid_task_effect_record"}}},
      {"hash of another fence",
       {{acquire, ""}, {[&] { return effect("agent", "c1", f2); }, "invalid_task_effect_record"}}},
      {"id not an identifier",
       {{acquire, ""}, {[&] { return effect("agent", "c 1", f1); }, "invalid_task_effect_record"}}},
      {"digest of another request",
       {{acquire, ""}, {withKey("c1", [](record& r) { r.digest = digestOf("c2"); }), "invalid_task_effect_record"}}},
      {"record of another command",
       {{acquire, ""}, {withKey("c1", [](record& r) { r.id = keyOf("net-1", "agent", "c2"); }),
                        "invalid_task_effect_record"}}},
      {"key of another network",
       {{acquire, ""}, {withKey("c1", [](record& r) { r.taskEffect->network = "net-2"; }),
                        "invalid_task_effect_record"}}},
      {"no key in a fenced network",
       {{acquire, ""}, {[&] { return attemptRecord(keyOf("net-1", "agent", "c1"), digestOf("c1")); },
                        "task_effect_binding_required"}}},
      {"no key in another network",
       {{acquire, ""}, {[&] { return attemptRecord(keyOf("net-2", "agent", "c1"), digestOf("c1")); }, ""}}},
      {"no key after the release",
       {{acquire, ""},
        {[&] { return change("agent", "w2", A1, {"", 2, 0}, kAt + 10, std::nullopt); }, ""},
        {[&] { return attemptRecord(keyOf("net-1", "agent", "c1"), digestOf("c1")); }, ""}}},
      {"same id for the task under the next lease",
       {{acquire, ""},
        {[&] { return effect("agent", "c1", f1); }, ""},
        {[&] { return change("bob", "w2", A1, {"bob", 2, kAt + 60}, kAt + 30, f2); }, ""},
        {[&] { return effect("bob", "c1", f2); }, "task_effect_already_recorded"},
        {[&] { return effect("bob", "c2", f2); }, ""}}},
  };
  for (const auto& tc : cases) run(tc.name, tc.steps);
}

// The ledger with the default rules keeps the task indexes of a fenced
// lease and its effects, and rebuilds them when it is opened again.
TEST_F(FenceLedger, IndexesThroughTheLedger) {
  const TaskFence f = sampleFence();
  auto j = open();
  j->append(change("agent", "w1", kNoWriter, A1, kAt, f));
  // Fills just what fencedEffectKey reads: the command's network, id and subject, and the request
  // hash. Nothing is signed or verified here.
  Verified v;
  v.command = testing::sampleCommand("payload", "c1");
  v.requestHash = digestOf("c1");
  taskEffectKey built = fencedEffectKey(*j, v);
  // The key built from the journal must equal the one the fixture puts together by hand, which the
  // replay tables rely on.
  EXPECT_EQ(Canonical(built), Canonical(*effect("agent", "c1", f).taskEffect));
  record attempt = attemptRecord(keyOf("net-1", "agent", "c1"), digestOf("c1"));
  attempt.taskEffect = built;
  j->append(attempt);
  // The current lease carries attempt-1, so this fence hash does not match. The refused append
  // must leave no index entry for c2, which the checks below confirm.
  EXPECT_EQ(CodeOf([&] { j->append(effect("agent", "c2", sampleFence("attempt-9"))); }), "invalid_task_effect_record");

  // Run on the live journal and again on the reopened one. ASSERT_NE leaves just this lambda when
  // it fails, which keeps the null pointer from being read on the next line.
  auto expectIndexes = [&](const Journal& jj) {
    EXPECT_TRUE(jj.taskNetwork("net-1"));
    EXPECT_FALSE(jj.taskNetwork("net-2"));
    ASSERT_NE(jj.taskRoot("net-1:task-1"), nullptr);
    EXPECT_EQ(*jj.taskRoot("net-1:task-1"), taskFenceHash(taskRoot(f)));
    ASSERT_NE(jj.taskAttempt("net-1:task-1:attempt-1"), nullptr);
    EXPECT_EQ(*jj.taskAttempt("net-1:task-1:attempt-1"), taskAttemptIdentity("agent", 1, 0, f));
    ASSERT_NE(jj.taskEffect(taskEffectIndex(built)), nullptr);
    // Looks the effect up by a literal index, so a change in the format of taskEffectIndex shows
    // even though the line above would still pass.
    EXPECT_EQ(Canonical(*jj.taskEffect("net-1:task-1:c1")), Canonical(built));
    EXPECT_EQ(jj.taskEffect("net-1:task-1:c2"), nullptr);
  };
  expectIndexes(*j);
  j->Close();
  auto reopened = openJournal(dir, key);
  expectIndexes(*reopened);

  // Once its lease is released the network has no fence for a new key.
  reopened->append(change("agent", "w2", A1, {"", 2, 0}, kAt + 10, std::nullopt));
  // The release recorded just before has no fence, so there is no task to name in a new key.
  EXPECT_EQ(CodeOf([&] { fencedEffectKey(*reopened, v); }), "task_binding_required");
  // The mark of a task network outlives the lease: releasing clears the current fence, not the
  // network's history.
  EXPECT_TRUE(reopened->taskNetwork("net-1"));
}

// Inputs of a writer change check; each case edits them.
struct ChangeInput {
  // The grant is kept unsigned beside its signing key. The test signs after the edit, so a changed
  // grant still has a valid signature and is refused for its content, and a bad signature has to
  // be asked for by changing `grantKey`.
  WriterChange change;
  Command c;
  NetworkPolicy n;
  Grant grant;
  const SecretBytes* grantKey;
  // An empty value is passed on as a null pointer, the state of a network without any transition.
  std::optional<writerTransition> old;
  int64_t now;
};

// The row groups follow the order of the checks in checkTaskChange. A row named "checked before"
// breaks two rules at once and expects the code of the earlier one, so moving a check makes it
// fail.
TEST_F(FenceLedger, WriterChangeChecks) {
  // The task's first attempt came and went: root and attempt-1 recorded,
  // the lease released at epoch 2.
  const TaskFence f1 = sampleFence();
  const TaskFence f2 = sampleFence("attempt-2");
  auto j = open();
  // Dated before kAt, so the lease and its release lie in the past for checks made at kAt. They
  // leave attempt-1 bound to "agent" at epoch 1.
  j->append(change("agent", "w1", kNoWriter, {"agent", 1, kAt - 70}, kAt - 100, f1));
  j->append(change("agent", "w2", {"agent", 1, kAt - 70}, {"", 2, 0}, kAt - 90, std::nullopt));

  ChangeInput base;
  // Valid as it stands: version 2, the released writer at epoch 2 as the state before, and a new
  // attempt of the recorded task. The command below asks for epoch 3, the next one.
  base.change = WriterChange{2, {"", 2, 0}, 30, f2};
  base.c = testing::sampleCommand("payload", "w3");
  base.c.action = "security.writer.acquire";
  base.c.epoch = 3;
  // A copy, so rows that edit grants or pins leave the policy of the fixture alone.
  base.n = policy.networks["net-1"];
  base.grant = testing::sampleGrant(k);
  base.grantKey = &k.owner;
  base.old = *j->writer("net-1");
  base.now = kAt;
  // A live lease of the task's second attempt, held by "agent" at epoch 3.
  const writerTransition live{"net-1", ownerKey, {"", 2, 0}, {"agent", 3, kAt + 20}, kAt - 10, f2};

  using I = ChangeInput;
  // Rows for a live lease set `old` by hand, because the journal itself holds a released one. Root
  // and attempt checks still read the journal.
  struct Case {
    const char* name;
    std::function<void(I&)> edit;
    const char* code;
  } cases[] = {
      {"acquire for a new attempt", [](I&) {}, ""},
      // 1. Fencing off.
      {"fencing off, plain change",
       [](I& i) {
         i.n.taskFencing = false;
         i.change.version = 1;
         i.change.task.reset();
       },
       ""},
      {"fencing off, version 2",
       [](I& i) {
         i.n.taskFencing = false;
         i.change.task.reset();
       },
       "task_fencing_disabled"},
      {"fencing off, fence on version 1",
       [](I& i) {
         i.n.taskFencing = false;
         // The fence stays on the change here, and that alone is refused; the row above fails on
         // the version alone.
         i.change.version = 1;
       },
       "task_fencing_disabled"},
      // 2. Version.
      {"version 1 under fencing", [](I& i) { i.change.version = 1; }, "task_binding_required"},
      {"version 3 under fencing", [](I& i) { i.change.version = 3; }, "task_binding_required"},
      // 3. Release.
      {"release with a fence", [](I& i) { i.c.action = "security.writer.release"; }, "invalid_task_release"},
      {"release without a fence",
       [](I& i) {
         i.c.action = "security.writer.release";
         i.change.task.reset();
         // A resource outside any fence: a release must pass anyway, as it returns before
         // resources are looked at.
         i.c.resource = "elsewhere";
       },
       ""},
      // 4. Fence.
      {"acquire without a fence", [](I& i) { i.change.task.reset(); }, "invalid_task_binding"},
      {"fence with a control action",
       [](I& i) { i.change.task->actions = {"files.read", "security.writer.read"}; }, "invalid_task_binding"},
      // 5. Provider pin.
      {"runtime not pinned", [](I& i) { i.change.task->runtimeHash = Hash("other runtime"); },
       "task_runtime_not_pinned"},
      {"provider unknown", [](I& i) { i.change.task->provider = "other"; }, "task_runtime_not_pinned"},
      {"pin checked before the resource",
       [](I& i) {
         i.change.task->provider = "other";
         i.c.resource = "docs";
       },
       "task_runtime_not_pinned"},
      // 6. Command resource.
      {"command resource outside the fence", [](I& i) { i.c.resource = "docs"; }, "task_resource_not_declared"},
      // 7. Root.
      {"goal changed", [](I& i) { i.change.task->goalHash = Hash("other goal"); }, "task_root_changed"},
      {"resources changed", [](I& i) { i.change.task->resources = {"docs", "repo"}; }, "task_root_changed"},
      {"root checked before the live lease",
       [&](I& i) {
         // Breaks the root and also replaces the fence of a live lease; the root is compared
         // first.
         i.change.task->resources = {"docs", "repo"};
         i.old = live;
       },
       "task_root_changed"},
      // 8. Live lease.
      {"live lease with another fence",
       [&](I& i) {
         i.old = live;
         i.change.task = sampleFence("attempt-3");
       },
       "live_task_binding_changed"},
      {"live lease without a fence",
       [&](I& i) {
         i.old = live;
         i.old->task.reset();
       },
       "live_task_binding_changed"},
      {"renewal of the live lease", [&](I& i) { i.old = live; }, ""},
      {"lease expired at this second",
       [&](I& i) {
         i.old = live;
         // The lease expires at kAt + 20 and the clock shows the same second. `now < expires` is
         // false, so the lease no longer counts as live and another fence may take its place.
         i.now = kAt + 20;
         i.change.task = sampleFence("attempt-3");
       },
       ""},
      {"no transition yet", [](I& i) { i.old.reset(); }, ""},
      // 9. Attempt.
      {"first attempt under the next epoch", [&](I& i) { i.change.task = f1; }, "task_attempt_reused"},
      {"first attempt by another subject at its epoch",
       [&](I& i) {
         i.change.task = f1;
         i.c.subject = "bob";
         // The recorded epoch with another subject. The row above has the recorded subject with
         // another epoch; each difference alone is enough for a refusal.
         i.c.epoch = 1;
       },
       "task_attempt_reused"},
      {"first attempt by its own lease",
       [&](I& i) {
         i.change.task = f1;
         // Same subject, epoch and fence as recorded, so the identity matches and the attempt
         // counts as the same one, not as a reuse.
         i.c.epoch = 1;
       },
       ""},
      // 10. Grant signature.
      {"grant of another owner", [&](I& i) { i.grantKey = &stranger.owner; }, "bad_signature"},
      {"grant checked before the actions",
       [&](I& i) {
         i.grantKey = &stranger.owner;
         // Would give "task_action_not_granted" by itself, but the signed grant is opened before
         // any list is compared.
         i.n.grants["grant-1"].actions = {"files.write"};
       },
       "bad_signature"},
      // 11. Actions.
      {"fence action without handler", [&](I&) { handlers.erase("files.read"); }, "task_action_not_granted"},
      {"fence action outside the signed grant", [](I& i) { i.grant.actions = {"files.write", "security.writer.acquire"}; },
       "task_action_not_granted"},
      {"fence action outside the local grant",
       [](I& i) { i.n.grants["grant-1"].actions = {"files.write", "security.writer.acquire"}; },
       "task_action_not_granted"},
      {"no local grant of that name", [](I& i) { i.c.grantID = "grant-2"; }, "task_action_not_granted"},
      {"actions checked before resources",
       [](I& i) {
         // Both lists fall short, and the actions are reported first.
         i.grant.actions = {"files.write"};
         i.grant.resources = {"docs"};
       },
       "task_action_not_granted"},
      // 12. Resources.
      {"fence resource outside the signed grant",
       [](I& i) {
         // A task without a recorded root. Under task-1 the added resource would already fail as
         // "task_root_changed" and never reach the grants.
         i.change.task->task = "task-2";
         i.change.task->resources = {"docs", "repo"};
         i.n.grants["grant-1"].resources = {"docs", "repo"};
       },
       "task_resource_not_granted"},
      {"fence resource outside the local grant",
       [](I& i) {
         i.change.task->task = "task-2";
         i.change.task->resources = {"docs", "repo"};
         i.grant.resources = {"docs", "repo"};
       },
       "task_resource_not_granted"},
      {"fence resources in both grants",
       [](I& i) {
         i.change.task->task = "task-2";
         i.change.task->resources = {"docs", "repo"};
         i.grant.resources = {"docs", "repo"};
         i.n.grants["grant-1"].resources = {"docs", "repo"};
       },
       ""},
  };
  for (const auto& tc : cases) {
    // Rows may erase a handler, so the set is filled again before each one.
    handlers = {"files.read", "files.write"};
    ChangeInput in = base;
    tc.edit(in);
    // Signs after the edit, so the request carries the grant and command as the row left them.
    Request request{Sign(in.grant, in.grantKey->view()), Sign(in.c, k.subject.view())};
    EXPECT_EQ(CodeOf([&] {
                checkTaskChange(*j, in.change, in.old ? &*in.old : nullptr, in.c, in.n, request, in.now, lookup);
              }),
              tc.code)
        << tc.name;
  }
  // Without a handler table no fence is granted.
  Request request{Sign(base.grant, k.owner.view()), Sign(base.c, k.subject.view())};
  // An empty lookup knows no action, so the input that passed in the first row is now refused.
  EXPECT_EQ(CodeOf([&] { checkTaskChange(*j, base.change, &*base.old, base.c, base.n, request, kAt, nullptr); }),
            "task_action_not_granted");
}

// Inputs of a fenced effect check; each case edits them.
struct EffectInput {
  Command c;
  NetworkPolicy n;
  Grant grant;
  const SecretBytes* grantKey;
  // Handed to the check directly, so these rows need no ledger records, and a fence the ledger
  // would refuse can still be tried.
  std::optional<writerTransition> stored;
  std::string payload;
};

// Like the table for writer changes, the groups follow the order of checks in verifyTaskEffect,
// and rows with two errors fix which code comes first.
TEST_F(FenceLedger, FencedEffectChecks) {
  const TaskFence f = sampleFence();
  EffectInput base;
  base.c = testing::sampleCommand("payload", "c1");
  base.c.epoch = 1;
  base.n = policy.networks["net-1"];
  base.grant = testing::sampleGrant(k);
  base.grantKey = &k.owner;
  base.stored = writerTransition{"net-1", ownerKey, kNoWriter, A1, kAt, f};
  // The check uses the command's action, resource and grant id, so this envelope need not be the
  // text that sampleCommand was given.
  base.payload = envelope(f, "effect");

  using I = EffectInput;
  // Rows that edit the stored fence change its hash as well, so the envelope no longer fits. They
  // still expect the earlier code, because the envelope is checked last.
  struct Case {
    const char* name;
    std::function<void(I&)> edit;
    const char* code;
  } cases[] = {
      {"fenced effect", [](I&) {}, ""},
      {"fenced read", [](I& i) { i.c.action = "files.read"; }, ""},
      // 1. The lease's fence.
      {"no transition", [](I& i) { i.stored.reset(); }, "task_binding_required"},
      {"unfenced lease", [](I& i) { i.stored->task.reset(); }, "task_binding_required"},
      {"invalid fence", [](I& i) { i.stored->task->checkpointHash = ""; }, "task_binding_required"},
      // 2. Grant signature.
      {"grant of another owner", [&](I& i) { i.grantKey = &stranger.owner; }, "bad_signature"},
      // 3. Actions.
      {"fence action without handler", [&](I&) { handlers.erase("files.read"); }, "task_action_not_granted"},
      {"fence action outside the signed grant", [](I& i) { i.grant.actions = {"files.write"}; },
       "task_action_not_granted"},
      {"fence action outside the local grant", [](I& i) { i.n.grants["grant-1"].actions = {"files.write"}; },
       "task_action_not_granted"},
      // 4. Resources.
      {"fence resource outside the signed grant",
       [](I& i) {
         // One grant is widened to {"docs", "repo"} and the other is not: a resource needs both,
         // and the row below swaps their parts.
         i.stored->task->resources = {"docs", "repo"};
         i.n.grants["grant-1"].resources = {"docs", "repo"};
       },
       "task_resource_not_granted"},
      {"fence resource outside the local grant",
       [](I& i) {
         i.stored->task->resources = {"docs", "repo"};
         i.grant.resources = {"docs", "repo"};
       },
       "task_resource_not_granted"},
      {"resources checked before the pin",
       [](I& i) {
         i.stored->task->resources = {"docs", "repo"};
         i.n.taskProviders["prov"] = Hash("new runtime");
       },
       "task_resource_not_granted"},
      // 5. Provider pin.
      {"runtime pin changed", [](I& i) { i.n.taskProviders["prov"] = Hash("new runtime"); },
       "task_runtime_not_pinned"},
      {"provider no longer pinned",
       [](I& i) {
         i.n.taskProviders.erase("prov");
         // Another provider with the right hash does not help, since pins are looked up by the
         // fence's own provider name.
         i.n.taskProviders["other"] = Hash("runtime");
       },
       "task_runtime_not_pinned"},
      {"pin checked before the effect set",
       [](I& i) {
         i.n.taskProviders["prov"] = Hash("new runtime");
         // "files.delete" is outside the fence, yet the pin is reported, because it is compared
         // before the command's action.
         i.c.action = "files.delete";
       },
       "task_runtime_not_pinned"},
      // 6. Effect set.
      {"action outside the fence", [](I& i) { i.c.action = "files.delete"; }, "task_effect_outside_set"},
      {"resource outside the fence", [](I& i) { i.c.resource = "docs"; }, "task_effect_outside_set"},
      {"effect set checked before the envelope",
       [](I& i) {
         i.c.resource = "docs";
         // Text that is no envelope at all; the resource outside the fence is reported first, and
         // the payload is not decoded.
         i.payload = "raw";
       },
       "task_effect_outside_set"},
      // 7. Envelope.
      {"bare payload", [](I& i) { i.payload = "effect"; }, "task_effect_binding_mismatch"},
      {"envelope of another fence", [](I& i) { i.payload = envelope(sampleFence("attempt-2"), "effect"); },
       "task_effect_binding_mismatch"},
      {"empty input", [&](I& i) { i.payload = envelope(f, ""); }, "task_effect_binding_mismatch"},
      {"65537 input bytes", [&](I& i) { i.payload = envelope(f, std::string(kMaxTaskEffectInput + 1, 'x')); },
       "task_effect_binding_mismatch"},
      {"65536 input bytes", [&](I& i) { i.payload = envelope(f, std::string(kMaxTaskEffectInput, 'x')); }, ""},
  };
  for (const auto& tc : cases) {
    handlers = {"files.read", "files.write"};
    EffectInput in = base;
    tc.edit(in);
    Request request{Sign(in.grant, in.grantKey->view()), Sign(in.c, k.subject.view())};
    // Holds a copy of the lookup, but the lookup reads the fixture's set, so a handler erased by
    // the row is missing here too.
    TaskLedgerHooks hooks(lookup);
    EXPECT_EQ(CodeOf([&] { hooks.verifyTaskEffect(in.c, in.n, in.stored ? &*in.stored : nullptr, request, in.payload); }),
              tc.code)
        << tc.name;
  }
  // The ledger's default rules know no handler.
  Request request{Sign(base.grant, k.owner.view()), Sign(base.c, k.subject.view())};
  // The shared rules have no lookup and so refuse even a valid effect. An engine that runs fenced
  // effects needs hooks made with its own lookup; the ledger's record checks work without one.
  EXPECT_EQ(CodeOf([&] { taskLedgerHooks().verifyTaskEffect(base.c, base.n, &*base.stored, request, base.payload); }),
            "task_action_not_granted");
}

// The writer fence with the task rules over a ledger holding a fenced lease:
// a fenced effect passes, anything else of the network is refused, and the
// lease actions stay outside the effect check.
TEST_F(FenceLedger, WriterFenceWithTaskRules) {
  const TaskFence f = sampleFence();
  auto j = open();
  // Taken five seconds before kAt and valid until kAt + 55, so the lease is live at the time of
  // the check.
  j->append(change("agent", "w1", kNoWriter, {"agent", 1, kAt + 55}, kAt - 5, f));
  TaskLedgerHooks hooks(lookup);
  const Grant grant = testing::sampleGrant(k);
  // Goes through the full path of a signed request. The command is built from the same payload
  // that is checked, and its epoch is set to that of the lease, which leaves the action and the
  // envelope as the parts that vary.
  auto code = [&](const std::string& action, const std::string& payload) {
    Command c = testing::sampleCommand(payload, "c1");
    c.action = action;
    c.epoch = 1;
    return CodeOf([&] { writerFence(*j, testing::signRequest(k, grant, c), policy, payload, kAt, hooks); });
  };
  EXPECT_EQ(code("files.write", envelope(f, "effect")), "");
  EXPECT_EQ(code("files.write", "effect"), "task_effect_binding_mismatch");
  // A valid envelope in form, but bound to the fence of another attempt: holding the lease is not
  // enough, the payload must name this very fence.
  EXPECT_EQ(code("files.write", envelope(sampleFence("attempt-2"), "effect")), "task_effect_binding_mismatch");
  // "{}" is no envelope and would fail as an effect. A lease action passes because it is judged by
  // the writer rules and not as a fenced effect.
  EXPECT_EQ(code("security.writer.acquire", "{}"), "");
}

}  // namespace
}  // namespace security
