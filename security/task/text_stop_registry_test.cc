/*
 * Exercises the stop registry against a real file in the rig's ledger directory, with write and
 * flush calls that a test can script to fail. The fixture opens a registry before each test. Tests
 * build generate and stop effects from the rig, feed them through request() and begin(), and
 * compare refusal codes, stored counts, receipts and the decrypted file. The rig's policy, clock
 * and journal key are shared by the helpers, so changing one alters what later calls see and must
 * be undone before an unrelated check.
 */
#include "security/task/text_stop_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "security/protected.h"
#include "security/task/text_engine_fixture.h"

namespace security {
namespace {

using testing::readFile;
using testing::TextEngineRig;
using testing::writeFile;
using Effect = TextEngineRig::Effect;

// Helpers read the rig at call time rather than keeping copies: a test that edits rig.policy,
// rig.clock or rig.journalKey changes what the next open(), stop() or readState() uses.
class TextStopRegistryTest : public ::testing::Test {
 protected:
  TextEngineRig rig;
  std::unique_ptr<textStopRegistry> registry;
  testing::ScriptedOps ops;

  void SetUp() override {
    std::filesystem::create_directory(dir());
    ::chmod(dir().c_str(), 0700);
    // The directory must exist with owner-only access before this call, since opening writes the
    // first file into it.
    registry = open();
  }

  std::string dir() const { return rig.ledger(); }
  std::string file() const { return dir() + "/" + kTextStopFile; }

  std::unique_ptr<textStopRegistry> open() {
    return textStopRegistry::open(dir(), rig.journalKey, rig.device.view(), rig.policy, rig.log.readers, &ops);
  }
  // Gives "" when the open succeeds. The registry it opened is destroyed at once, so this never
  // replaces the fixture's own.
  std::string openCode() {
    return CodeOf([&] { open(); });
  }

  // The policy comes through rig.source() and the time from rig.clock, so advancing the clock is
  // how a test makes earlier stops prunable.
  Signed stop(const Effect& s) { return registry->request(s.request, s.payload, rig.source(), rig.clock, rig.store()); }
  std::string stopCode(const Effect& s) {
    return CodeOf([&] { stop(s); });
  }

  // The target the text handler registers for a generate effect.
  textStopTarget targetOf(const Effect& g) const {
    Command c = TextEngineRig::commandOf(g.request);
    return textStopTarget{c.network, rig.task,   "chat-1",           c.subject,         c.target,
                          c.id,      c.epoch,    taskFenceHash(rig.fence), requestHash(g.request), c.expires};
  }
  // The returned handle is a temporary that is released as soon as begin() returns, so a "" result
  // leaves nothing running and the same generation can be begun again.
  std::string beginCode(const Effect& g) {
    return CodeOf([&] { registry->begin(targetOf(g)); });
  }

  // Seals a state as the registry's file would hold it.
  void writeState(const textStopState& state) {
    std::string nonce = RandomBytes(AEAD::kNonceBytes);
    // The additional data takes device and key from the state being written, not from the rig's
    // policy, so the seal matches the state's own claims and the damage a case makes inside the
    // state is what open() meets.
    std::string aad = std::string(kTextStopLabel) + state.device + "|" + state.deviceKey;
    std::string sealed = gcm(rig.journalKey).seal(nonce, Canonical(state), aad);
    writeFile(file(), Canonical(textStopVault{Encode(nonce), Encode(sealed)}));
  }
  textStopState readState() {
    textStopVault vault = Strict<textStopVault>(readFile(file()));
    std::string nonce = Decode(vault.nonce, AEAD::kNonceBytes);
    std::string plain;
    // Here the additional data comes from the rig's policy, so this opens the file only while the
    // policy still names the device and key it was sealed for.
    std::string aad = std::string(kTextStopLabel) + rig.policy.device + "|" + rig.policy.deviceKey;
    EXPECT_TRUE(gcm(rig.journalKey).open(nonce, Decode(vault.data, -1), aad, plain));
    return Strict<textStopState>(plain);
  }
};

TEST_F(TextStopRegistryTest, AStopBeforeTheStartIsRecordedAndSigned) {
  Effect g = rig.generate("gen-1");
  Effect s = rig.stop(g, "stop-1");
  Signed receipt = stop(s);
  Receipt r = TextEngineRig::receiptOf(receipt);
  // Reads the receipt again through the device pin, so the field checks below are made on content
  // opened under the device's key.
  openSigned(receipt, rig.devicePin, r);
  EXPECT_EQ(r.outcome.state, "completed");
  EXPECT_EQ(r.outcome.code, "task_text_stop_recorded");
  EXPECT_EQ(r.id, "stop-1");
  EXPECT_EQ(r.device, "device-1");
  EXPECT_EQ(r.requestHash, requestHash(s.request));
  EXPECT_EQ(r.policyRevision, rig.policy.revision);

  EXPECT_EQ(beginCode(g), "task_text_stopped");
  textStopTarget other = targetOf(g);
  // The target id hashes network, subject, target, task and id but not the fence, so this target
  // finds the stored entry and is then refused for differing from it.
  other.fenceHash = Hash("another fence");
  EXPECT_EQ(CodeOf([&] { registry->begin(other); }), "task_stop_target_conflict");
  EXPECT_EQ(beginCode(rig.generate("gen-2")), "");

  // The same request again: the same receipt, and no write.
  std::string before = readFile(file());
  // The comparison is on the canonical bytes, signature included, so a freshly signed receipt with
  // any different field would fail it.
  EXPECT_EQ(Canonical(stop(s)), Canonical(receipt));
  EXPECT_EQ(readFile(file()), before);
  // Another stop of the same generation adds a request, keeps one target.
  stop(rig.stop(g, "stop-2"));
  EXPECT_EQ(registry->targetCount(), 1u);
  EXPECT_EQ(registry->requestCount(), 2u);
  // Another request under a used command id.
  EXPECT_EQ(stopCode(rig.stop(rig.generate("gen-2"), "stop-1")), "action_id_conflict");
}

TEST_F(TextStopRegistryTest, AStopCancelsTheRunningGeneration) {
  Effect g = rig.generate("gen-1");
  // The handle must be kept in a variable: dropping it would release the registration and leave
  // the stop nothing to cancel.
  textStopRegistry::Generation running = registry->begin(targetOf(g));
  EXPECT_EQ(beginCode(g), "task_stop_active_conflict");
  EXPECT_FALSE(running.context().cancelled());
  stop(rig.stop(g, "stop-1"));
  EXPECT_TRUE(running.context().cancelled());
  running.release();
  // The handle is released, so this refusal can come only from the recorded stop, not from an
  // active generation.
  EXPECT_EQ(beginCode(g), "task_text_stopped");

  // A released generation may start again; release cancels its context.
  Effect g2 = rig.generate("gen-2");
  textStopRegistry::Generation second = registry->begin(targetOf(g2));
  // Moving must hand over the registration without releasing it, which the conflict on the next
  // line shows. Both handles are destroyed at the end of the test, so release must also tolerate a
  // moved-from handle and a second call.
  textStopRegistry::Generation moved = std::move(second);
  EXPECT_EQ(beginCode(g2), "task_stop_active_conflict");
  moved.release();
  // The context is read after the release, so the handle has to keep its pointer to it even though
  // the registry has let go.
  EXPECT_TRUE(moved.context().cancelled());
  EXPECT_EQ(beginCode(g2), "");
}

TEST_F(TextStopRegistryTest, SurvivesAReopen) {
  Effect g = rig.generate("gen-1");
  Signed receipt = stop(rig.stop(g, "stop-1"));
  registry->close();
  registry = open();
  EXPECT_EQ(beginCode(g), "task_text_stopped");
  // The stop is built afresh, yet must yield the earlier receipt, which the reopened registry can
  // have only from the file.
  EXPECT_EQ(Canonical(stop(rig.stop(g, "stop-1"))), Canonical(receipt));
  // A newer policy is taken and saved; the file then refuses an older one.
  rig.policy.revision += 1;
  registry->policy(rig.policy);
  EXPECT_EQ(readState().revision, rig.policy.revision);
  // The file now holds the raised revision, so a policy one lower counts as a rollback although it
  // was current when the test began.
  rig.policy.revision -= 1;
  registry->close();
  EXPECT_EQ(openCode(), "task_stop_policy_rollback");
}

TEST_F(TextStopRegistryTest, OpenRefusals) {
  stop(rig.stop(rig.generate("gen-1"), "stop-1"));
  registry->close();
  // Both snapshots are taken before any damage: the raw bytes restore the file after each case,
  // and the decoded state is the base for cases that reseal an altered copy.
  const std::string good = readFile(file());
  const textStopState state = readState();
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* code;
  } cases[] = {
      {"intact", [] {}, ""},
      {"a lower policy revision", [&] { rig.policy.revision -= 1; }, "task_stop_policy_rollback"},
      {"the same revision with other content",
       [&] { rig.policy.networks["net-1"].grants["grant-alpha"].expires += 1; }, "task_stop_policy_rollback"},
      {"another device key", [&] { rig.policy.deviceKey = testing::Keys::publicOf(rig.owner); }, "task_stop_corrupt"},
      {"a flipped byte",
       [&] {
         std::string bad = good;
         // The file ends with a quote and a brace, so the tenth byte from the end lies inside an
         // encoded value. Swapping in A or B always changes it while keeping the JSON well formed,
         // which leaves the damage to be found past the JSON parse.
         char& ch = bad[bad.size() - 10];
         ch = ch == 'A' ? 'B' : 'A';
         writeFile(file(), bad);
       },
       "task_stop_corrupt"},
      {"not JSON", [&] { writeFile(file(), "garbage"); }, "task_stop_corrupt"},
      {"another key", [&] { rig.journalKey = RandomBytes(32); }, "task_stop_corrupt"},
      {"a receipt with another code",
       [&] {
         textStopState s = state;
         auto& q = s.requests.begin()->second;
         Receipt r = TextEngineRig::receiptOf(q.receipt);
         r.outcome.code = "task_text_stopped";
         // Signed again with the device's own key, so the signature holds and the outcome code is
         // what makes the receipt unacceptable.
         q.receipt = Sign(r, rig.device.view());
         writeState(s);
       },
       "task_stop_corrupt"},
      {"a target under another id",
       [&] {
         textStopState s = state;
         textStopTarget t = s.targets.begin()->second;
         s.targets.clear();
         // A target's map key must be its own stopTargetID, so a valid target filed under some
         // other hash is refused.
         s.targets[Hash("elsewhere")] = t;
         writeState(s);
       },
       "task_stop_corrupt"},
      {"65 requests",
       [&] {
         textStopState s = state;
         // The state already holds one request, so 64 more make 65, one above kMaxTextStopEntries.
         for (int i = 0; i < 64; ++i) s.requests["net-1:alpha:x" + std::to_string(i)] = s.requests.begin()->second;
         writeState(s);
       },
       "task_stop_corrupt"},
      {"too big to read", [&] { writeFile(file(), std::string(kMaxTextStopFile + 1, ' ')); }, "task_stop_unavailable"},
      {"readable by others", [&] { ::chmod(file().c_str(), 0644); }, "nonprivate_journal"},
      {"a leftover rewrite", [&] { writeFile(file() + ".new", "x"); }, "task_stop_recovery_required"},
  };
  for (const auto& c : cases) {
    // Policy and key are saved per case because the damage functions edit the rig in place.
    // Without the restore below, one case's damage would decide the next case's code.
    LocalPolicy policy = rig.policy;
    std::string key = rig.journalKey;
    c.damage();
    EXPECT_EQ(openCode(), c.code) << c.name;
    rig.policy = policy;
    rig.journalKey = key;
    // Restores contents, mode and the absence of a ".new" file, the three things on disk that a
    // case may have changed.
    writeFile(file(), good);
    ::chmod(file().c_str(), 0600);
    std::filesystem::remove(file() + ".new");
  }
}

TEST_F(TextStopRegistryTest, RequestRefusals) {
  Effect g = rig.generate("gen-1");
  // The edit runs after the command is built for the payload but before it is signed, so the
  // signature covers the edited fields and the refusal comes from the field itself.
  auto stopWith = [&](const std::function<void(Command&)>& edit, const std::string& payload) {
    Command c = rig.textCommand("stop-x", "agent.text.stop", payload);
    edit(c);
    return Effect{rig.signedRequest(c), payload};
  };
  // Alters the stop's content first. stopWith then builds the outer command over the result, so
  // the outer payload hash still matches and the check on the content is reached.
  auto inner = [&](const std::function<void(TaskTextStopRequest&)>& edit) {
    TaskTextStopRequest r{1, g.request, Bytes(g.payload)};
    edit(r);
    return Canonical(r);
  };
  // A generate request signed with other fields.
  auto original = [&](const std::function<void(Command&)>& edit, const std::string& payload) {
    Command c = TextEngineRig::commandOf(g.request);
    edit(c);
    return Canonical(TaskTextStopRequest{1, rig.signedRequest(c), Bytes(payload)});
  };
  const std::string goodPayload = rig.stop(g, "stop-x").payload;
  TaskTextRequest moved = rig.textRequest();
  // The envelope is well formed and its hash is put in the signed command, so the changed input
  // hash is left as the difference from the task's source.
  moved.inputHash = Hash("another input");
  const std::string movedEnvelope = rig.envelope(Canonical(moved));
  auto none = [](Command&) {};
  struct Case {
    const char* name;
    Effect stop;
    const char* code;
  } cases[] = {
      {"not a stop", stopWith([](Command& c) { c.action = "security.result.read"; }, goodPayload), "task_stop_action"},
      {"expired", stopWith([&](Command& c) { c.expires = c.issued; }, goodPayload), nullptr},
      {"payload not a stop request", stopWith(none, "{}"), "task_stop_request"},
      {"version 2", stopWith(none, inner([](auto& r) { r.version = 2; })), "task_stop_request"},
      {"past the request limit",
       stopWith(none, inner([](auto& r) { r.payload = Bytes(std::string(kMaxTextStopPayload, 'x')); })),
       "invalid_context"},
      {"original undecodable",
       stopWith(none, inner([](auto& r) { r.original.command.body = "!!"; })), "task_stop_original"},
      {"original signed by someone else",
       stopWith(none, inner([&](auto& r) { r.original.command = Sign(TextEngineRig::commandOf(g.request), rig.log.k.betaKey.view()); })),
       "bad_signature"},
      {"another epoch", stopWith([](Command& c) { c.epoch = 2; }, goodPayload), "task_stop_binding"},
      {"original not a generation",
       stopWith(none, original([](Command& c) { c.action = "files.write"; }, g.payload)), "task_stop_binding"},
      {"payload of another request", stopWith(none, inner([&](auto& r) { r.payload = Bytes(rig.envelope("x")); })),
       "task_stop_binding"},
      {"inner payload not an envelope",
       stopWith(none, original([&](Command& c) { c.payloadHash = Hash("plain"); }, "plain")), "task_stop_binding"},
      {"a moved task source",
       stopWith(none, original([&](Command& c) { c.payloadHash = Hash(movedEnvelope); }, movedEnvelope)),
       "task_stop_source"},
  };
  for (const auto& c : cases) {
    std::string code = stopCode(c.stop);
    // A null code means that any refusal will do. The expired case uses it, so that test does not
    // fix which code is given.
    if (c.code) {
      EXPECT_EQ(code, c.code) << c.name;
    } else {
      EXPECT_NE(code, "") << c.name;
    }
  }
  // None of the refused requests may leave an entry, whichever check stopped it.
  EXPECT_EQ(registry->requestCount(), 0u);

  // The policy as the registry sees it.
  LocalPolicy good = rig.policy;
  rig.policy.deviceKey = testing::Keys::publicOf(rig.owner);
  EXPECT_EQ(stopCode(rig.stop(g, "stop-1")), "task_stop_device_changed");
  rig.policy = good;
  rig.policy.version = 2;
  EXPECT_EQ(stopCode(rig.stop(g, "stop-1")), "invalid_local_policy");
  rig.policy = good;
  PolicySource failing = []() -> LocalPolicy { throw std::runtime_error("gone"); };
  // This passes a generate request, which is no stop at all, and still expects the policy code:
  // the policy source is read before the action is checked.
  EXPECT_EQ(CodeOf([&] { registry->request(g.request, g.payload, failing, rig.clock, rig.store()); }),
            "local_policy_unavailable");
  // The same stop is accepted once the policy is restored, so the two refusals above were due to
  // the policy and stored nothing under stop-1.
  EXPECT_EQ(stopCode(rig.stop(g, "stop-1")), "");
}

// Every stop over a long life is recorded: a stop whose generation can no
// longer run is pruned, while one whose generation may still run, or runs,
// is kept.
TEST_F(TextStopRegistryTest, StopsAreRecordedForTheWholeLife) {
  ops.skipSync = true;
  // The loop moves the clock 1000 times 20 s, that is 20000 s, so the grant has to last beyond
  // that for the late commands to be accepted.
  rig.policy.networks["net-1"].grants["grant-alpha"].expires = testing::kNow + 100000;
  // The content changed, so the revision must rise too: the same revision with other content is
  // treated as a rollback.
  rig.policy.revision += 1;
  Effect running = rig.generate("running", 5);
  textStopRegistry::Generation held = registry->begin(targetOf(running));
  stop(rig.stop(running, "stop-running"));
  for (int i = 0; i < 1000; ++i) {
    // A stop stays live for about 30 + 300 = 330 s, so at 20 s a step some 17 are live at once,
    // plus the held one. That is far below 64, but without pruning the loop would hit the limit
    // long before its end.
    rig.clock += 20;
    Effect g = rig.generate("gen-" + std::to_string(i));
    ASSERT_EQ(stopCode(rig.stop(g, "stop-" + std::to_string(i))), "") << i;
    ASSERT_EQ(beginCode(g), "task_text_stopped") << i;
    ASSERT_LE(registry->targetCount(), kMaxTextStopEntries);
  }
  // The running generation's stop outlived its command by far.
  held.release();
  textStopState state = readState();
  // The release does not remove the target or its request from the file. Pruning passed them over
  // while the generation ran, and no later stop has pruned since.
  EXPECT_EQ(state.targets.count(stopTargetID(targetOf(running))), 1u);
  EXPECT_EQ(state.requests.count("net-1:alpha:stop-running"), 1u);
  // Every stop whose generation could still run is there: those issued
  // within the command's 30 s and the margin before the last stop.
  const int live = int((30 + kTextStopPruneMargin) / 20);
  for (int i = 999; i >= 1000 - live; --i) {
    EXPECT_EQ(state.requests.count("net-1:alpha:stop-" + std::to_string(i)), 1u) << i;
    // The effect is rebuilt with the present clock, so its expiry differs from the stored one. The
    // lookup still works because the target id does not include the expiry.
    EXPECT_EQ(state.targets.count(stopTargetID(targetOf(rig.generate("gen-" + std::to_string(i))))), 1u) << i;
  }
}

TEST_F(TextStopRegistryTest, LiveStopsFillTheRegistry) {
  // The clock stands still here, so all 64 stops remain live and pruning frees no place.
  for (size_t i = 0; i < kMaxTextStopEntries; ++i) {
    ASSERT_EQ(stopCode(rig.stop(rig.generate("gen-" + std::to_string(i)), "stop-" + std::to_string(i))), "") << i;
  }
  // Even for a stopped target, a 65th request is refused while all are live.
  EXPECT_EQ(stopCode(rig.stop(rig.generate("gen-0"), "stop-again")), "task_stop_capacity");
  // Once those generations can no longer run, they make room.
  rig.clock += 30 + kTextStopPruneMargin + 1;
  EXPECT_EQ(stopCode(rig.stop(rig.generate("gen-new"), "stop-new")), "");
  EXPECT_EQ(registry->targetCount(), 1u);
}

TEST_F(TextStopRegistryTest, AFailedWritePoisons) {
  Effect g = rig.generate("gen-1");
  ops.mode = testing::ScriptedOps::fail;
  EXPECT_NE(stopCode(rig.stop(g, "stop-1")), "");
  // The write calls work again from here, so the refusals that follow come from the poisoned state
  // and not from a new write error.
  ops.mode = testing::ScriptedOps::pass;
  EXPECT_TRUE(registry->poisoned());
  EXPECT_EQ(stopCode(rig.stop(g, "stop-2")), "task_stop_unavailable");
  EXPECT_EQ(beginCode(g), "task_stop_unavailable");
  EXPECT_EQ(CodeOf([&] { registry->channelPolicy(rig.source()); }), "task_stop_unavailable");
  Command c = TextEngineRig::commandOf(g.request);
  EXPECT_EQ(CodeOf([&] { registry->reject(g.request, c, "execute", "internal_error"); }), "task_stop_unavailable");
  // The unfinished rewrite blocks the registry's own open.
  EXPECT_TRUE(std::filesystem::exists(file() + ".new"));
  EXPECT_EQ(openCode(), "task_stop_recovery_required");
}

// A save refused before anything is written leaves the registry usable; the
// stop it carried was not recorded, so the same request again must record it
// for good and cancel the generation, not answer from memory alone.
TEST_F(TextStopRegistryTest, ARefusedSaveRecordsNothing) {
  Effect g = rig.generate("gen-1");
  textStopRegistry::Generation running = registry->begin(targetOf(g));
  Effect s = rig.stop(g, "stop-1");
  // The file's mode is checked before a save writes anything, so this refuses the save without
  // leaving a ".new" file or poisoning the registry.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  EXPECT_EQ(stopCode(s), "nonprivate_journal");
  EXPECT_FALSE(registry->poisoned());
  EXPECT_FALSE(running.context().cancelled());
  // The counts show that the new state is taken only after its save succeeds. Taking it earlier
  // would make the retry look like a repeat, answered without being on disk.
  EXPECT_EQ(registry->targetCount(), 0u);
  EXPECT_EQ(registry->requestCount(), 0u);

  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_EQ(stopCode(s), "");
  EXPECT_TRUE(running.context().cancelled());
  running.release();
  registry->close();
  // Reopening drops what was in memory, so the count and the refusal below prove that the retry
  // reached the file.
  registry = open();
  EXPECT_EQ(registry->requestCount(), 1u);
  EXPECT_EQ(beginCode(g), "task_text_stopped");
}

TEST_F(TextStopRegistryTest, ChannelPolicyAndRejections) {
  EXPECT_EQ(Canonical(registry->channelPolicy(rig.source())), Canonical(rig.policy));
  LocalPolicy good = rig.policy;
  rig.policy.device = "device-2";
  EXPECT_EQ(CodeOf([&] { registry->channelPolicy(rig.source()); }), "task_stop_device_changed");
  rig.policy = good;
  rig.policy.version = 2;
  // An unsupported policy version gives the device code here, while request() reports
  // "invalid_local_policy" for the same change.
  EXPECT_EQ(CodeOf([&] { registry->channelPolicy(rig.source()); }), "task_stop_device_changed");
  rig.policy = good;
  PolicySource failing = []() -> LocalPolicy { throw std::runtime_error("gone"); };
  EXPECT_EQ(CodeOf([&] { registry->channelPolicy(failing); }), "local_policy_unavailable");

  Effect s = rig.stop(rig.generate("gen-1"), "stop-1");
  Command c = TextEngineRig::commandOf(s.request);
  Signed rejection = registry->reject(s.request, c, "execute", "internal_error");
  // The rejection is opened against the command, the request and the operation, so it is checked
  // as an answer to this very request.
  AuthenticatedRejection opened = openRejection(rejection, rig.devicePin, c, s.request, "execute");
  EXPECT_EQ(opened.code(), "internal_error");
  // Each pair has one bad half: a code containing a space, then an operation that is not accepted.
  // Both must be refused before anything is signed.
  for (auto [op, code] : {std::pair{"execute", "has space"}, std::pair{"inspect", "internal_error"}}) {
    // The names are copied by init captures because some compilers do not let a lambda capture
    // structured bindings directly.
    EXPECT_EQ(CodeOf([&, op = op, code = code] { registry->reject(s.request, c, op, code); }), "task_stop_unavailable") << op << code;
  }
  registry->close();
  EXPECT_EQ(CodeOf([&] { registry->channelPolicy(rig.source()); }), "task_stop_unavailable");
}

}  // namespace
}  // namespace security
