/*
 * Runs the provider against child processes whose behaviour is scripted in JSON, and compares the
 * text or refusal code that comes back. The fixture's provider() writes the script and a matching
 * readiness reply, runtime() builds the provider from it, and CodeOf reduces a call to a code,
 * empty on success. The readiness reply sits in a file, so a test can move the workspace version
 * before or during a generation. A dump file shows what the generation child received, and its
 * absence shows that none ran. Stop tests wait for a ready file before they cancel.
 */
#include "security/runtime/local_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "security/json.h"
#include "security/runtime/provider_fixture.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testing::jsonString;
using testing::readAll;
using testing::writeText;

// The version runtime() expects and provider() reports, so both workspace checks pass unless a
// test rewrites the readiness file.
const std::string kWorkspaceHash = Hash("workspace-1");

// The hashes are those of fixed words, not of the fields around them. The provider only compares
// them with the reply, so a test may change the input without computing contextHash again.
TaskTextContext sampleContext() {
  TaskTextContext c;
  c.version = 1;
  c.task = "task-1";
  c.conversation = "conv-1";
  c.sourceEventHash = Hash("source");
  c.inputHash = Hash("input");
  c.goalHash = Hash("goal");
  c.input = "input";
  c.fenceHash = Hash("fence");
  c.effectID = "effect-1";
  TaskTextHistory row;
  row.id = "effect-0";
  row.state = "completed";
  row.code = "text_proposed";
  row.resultHash = Hash("result");
  row.text = "earlier text";
  c.history = List<TaskTextHistory>(std::vector<TaskTextHistory>{row});
  c.contextHash = Hash("context");
  return c;
}

class LocalProviderTest : public testing::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    // Only the paths are set here. The dump and ready files appear when a child writes them, which
    // lets tests read meaning into their absence.
    readinessFile = dir + "/readiness-reply.json";
    dump = dir + "/dump.json";
    ready = dir + "/ready";
  }

  // A configuration whose readiness child answers the content of
  // `readinessFile` and whose generation child acts out `generation`.
  LocalResourceProcess provider(const std::string& generation) {
    // The fragment is placed between braces, so callers pass members without the outer braces, and
    // an empty string gives an empty object.
    LocalResourceProcess c = configure("{\"readiness\":{\"stdout_file\":" + jsonString(readinessFile) +
                                       "},\"generation\":{" + generation + "}}");
    c.profileHash = Hash("profile");
    // The profile hash has to be set before this, as the reply repeats it. Each call of provider()
    // puts the expected version back in the file, so a test that wants another version must write
    // it afterwards.
    writeText(readinessFile, readinessReply(c, kWorkspaceHash, c.profileHash));
    return c;
  }

  // Builds a reply that passes every binding check for this context. The change runs last, just
  // before encoding, so a case can spoil a single field and leave the rest valid.
  static std::string reply(const TaskTextContext& c, const std::string& text,
                           const std::function<void(GenerationReply&)>& change = nullptr) {
    GenerationReply r;
    r.version = 1;
    r.text = text;
    r.inputHash = c.inputHash;
    r.fenceHash = c.fenceHash;
    r.effectID = c.effectID;
    r.provider = "codex";
    r.profileHash = Hash("profile");
    r.contextHash = c.contextHash;
    if (change) change(r);
    return Canonical(r);
  }

  // The counterpart of reply() for stops: it matches the context in full until the change spoils
  // one field.
  static std::string ack(const TaskTextContext& c, const std::function<void(StopAcknowledgement&)>& change = nullptr) {
    StopAcknowledgement a;
    a.version = 1;
    a.stopped = true;
    a.inputHash = c.inputHash;
    a.fenceHash = c.fenceHash;
    a.effectID = c.effectID;
    a.contextHash = c.contextHash;
    if (change) change(a);
    return Canonical(a);
  }

  LocalProcessTaskRuntime runtime(const LocalResourceProcess& c) {
    return NewLocalProcessTaskRuntime(c, kWorkspaceHash, fastTiming());
  }

  // The runtime is built inside CodeOf, so a construction refusal shows up as a code too. The text
  // is dropped; an empty code means that one was returned.
  std::string proposeCode(const LocalResourceProcess& c, const TaskTextContext& context = sampleContext()) {
    return CodeOf([&] { runtime(c).provider.propose(context); });
  }

  // The generation behaviour with the stand-in telling when it is ready to
  // be stopped.
  std::string stoppable(const std::string& generation) {
    // The comma is always added, so the fragment must not be empty: "sleep_ms":20000 becomes
    // "ready_file":"...","sleep_ms":20000.
    return "\"ready_file\":" + jsonString(ready) + "," + generation;
  }

  // A generation stopped once its child is ready for it.
  std::string stoppedCode(const LocalResourceProcess& c) {
    // The cases of one test share this path. A file left by the previous case would let the
    // stopper cancel before the new child is ready.
    std::filesystem::remove(ready);
    LocalProcessTaskRuntime rt = runtime(c);
    CancelContext cancel;
    std::thread stopper([&] {
      // Waits at most 500 times 10 ms, about 5 s, and then cancels anyway, so a child that never
      // becomes ready cannot leave the thread waiting for good.
      for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
      // The test of an ignored SIGTERM counts these 100 ms in its lower bound, so the two must
      // change together.
      std::this_thread::sleep_for(100ms);
      cancel.cancel();
    });
    // The expected exception has to be caught before the join: unwinding past a thread that is
    // still joinable would end the test process.
    std::string code = CodeOf([&] { rt.provider.proposeContext(cancel, sampleContext()); });
    stopper.join();
    return code;
  }

  std::string readinessFile, dump, ready;
};

TEST_F(LocalProviderTest, ConstructionRefusals) {
  // The unchanged configuration is shown to be accepted first, so each refusal below comes from
  // the one change its case makes.
  LocalResourceProcess good = provider("");
  ASSERT_EQ(CodeOf([&] { runtime(good); }), "");
  std::string upper = kWorkspaceHash;
  // Digits stay as they are and the letters a to f change, which leaves 64 hex characters that
  // fail only for their case.
  for (auto& ch : upper) ch = char(::toupper(ch));
  // The argument cases also show that the probe accepts such arguments, since the provider counts
  // them only after building the probe. The last two cases expect the probe's own codes to come
  // through.
  struct Case {
    const char* name;
    std::function<void(LocalResourceProcess&, std::string&)> change;
    const char* code;
  } cases[] = {
      {"expected version not hex", [](auto&, auto& v) { v = "abc"; }, "local_provider_configuration"},
      {"expected version upper case", [&](auto&, auto& v) { v = upper; }, "local_provider_configuration"},
      {"no profile hash", [](auto& c, auto&) { c.profileHash = ""; }, "local_provider_configuration"},
      {"profile hash not hex", [](auto& c, auto&) { c.profileHash = "abc"; }, "local_provider_configuration"},
      {"no --readiness", [](auto& c, auto&) { c.args.pop_back(); }, "local_provider_configuration"},
      {"two --readiness", [](auto& c, auto&) { c.args.push_back("--readiness"); }, "local_provider_configuration"},
      {"expected version given",
       [](auto& c, auto&) { c.args.push_back("--expected-workspace-version=" + kWorkspaceHash); },
       "local_provider_configuration"},
      {"probe refusal", [](auto& c, auto&) { c.provider = "Codex"; }, "local_readiness_configuration"},
      {"probe pin refusal", [&](auto& c, auto&) { c.pins[script] = Hash("other"); }, "local_readiness_pin_changed"},
  };
  for (const auto& k : cases) {
    // Each case starts from a fresh copy, so one change cannot leak into the next.
    LocalResourceProcess c = good;
    std::string expected = kWorkspaceHash;
    k.change(c, expected);
    EXPECT_EQ(CodeOf([&] { NewLocalProcessTaskRuntime(c, expected, fastTiming()); }), k.code) << k.name;
  }
}

TEST_F(LocalProviderTest, GenerationExchange) {
  TaskTextContext context = sampleContext();
  LocalResourceProcess c = provider("\"dump\":" + jsonString(dump) + ",\"stdout\":" +
                                    jsonString(reply(context, "proposed text")));
  // "--readiness" stands between other arguments here, which shows that it is removed wherever it
  // is and that the order of the rest is kept.
  c.args = List<std::string>(std::vector<std::string>{"-I", script, "--readiness", "--fixed"});
  LocalProcessTaskRuntime rt = runtime(c);
  EXPECT_EQ(rt.provider.provider, "codex");
  EXPECT_EQ(rt.provider.runtimeHash, c.runtimeHash);
  EXPECT_EQ(rt.provider.propose(context), "proposed text");
  // A context that is never cancelled goes through the other callback and must give the same text
  // as propose.
  CancelContext never;
  EXPECT_EQ(rt.provider.proposeContext(never, context), "proposed text");
  EXPECT_EQ(rt.resources(Command{}, workspaceFence(c)).at("workspace"), kWorkspaceHash);

  json::Value seen;
  ASSERT_TRUE(json::ParseLoose(readAll(dump), seen));
  // The expected version follows the configured arguments as two separate ones, the flag and then
  // the hash, and "--readiness" is gone.
  std::vector<std::string> argv, want = {interpreter, "-I", script, "--fixed", "--expected-workspace-version",
                                         kWorkspaceHash};
  // Keys not looked for are skipped. If the dump lacks one of these, the string stays empty and
  // the comparison below fails.
  std::string input, cwd;
  for (const auto& m : seen.members) {
    if (m.key == "argv") {
      for (const auto& a : m.value.items) argv.push_back(a.text);
    }
    if (m.key == "stdin") input = m.value.text;
    if (m.key == "cwd") cwd = m.value.text;
  }
  EXPECT_EQ(argv, want);
  EXPECT_EQ(input, Canonical(context));
  EXPECT_EQ(cwd, workspace);
}

TEST_F(LocalProviderTest, ReplyBinding) {
  TaskTextContext k = sampleContext();
  // The longest text allowed; the cases try it as it is and with one byte more.
  std::string longest(kMaxProposedText, 'a');
  // The child exits normally in these cases, even with no output, so the refusals come from the
  // reply check and not from the test of the child's exit. The NUL case passes its length of 3,
  // because a plain C string would end at "a" and be accepted. The extra key is spliced in by
  // dropping the opening brace of a valid reply and writing a new one before it.
  struct Case {
    const char* name;
    std::string output;
    const char* code;
  } cases[] = {
      {"4096 bytes", reply(k, longest), ""},
      {"multibyte text", reply(k, "caf\xc3\xa9"), ""},
      {"4097 bytes", reply(k, longest + "a"), "local_provider_reply_binding"},
      {"empty text", reply(k, ""), "local_provider_reply_binding"},
      {"NUL inside", reply(k, std::string("a\0b", 3)), "local_provider_reply_binding"},
      {"invalid UTF-8", "{\"version\":1,\"text\":\"\xff\"}", "local_provider_reply_binding"},
      {"execution authorized", reply(k, "t", [](auto& r) { r.executionAuthorized = true; }),
       "local_provider_reply_binding"},
      {"other profile", reply(k, "t", [](auto& r) { r.profileHash = Hash("other"); }), "local_provider_reply_binding"},
      {"other provider", reply(k, "t", [](auto& r) { r.provider = "other"; }), "local_provider_reply_binding"},
      {"other input", reply(k, "t", [](auto& r) { r.inputHash = Hash("other"); }), "local_provider_reply_binding"},
      {"other fence", reply(k, "t", [](auto& r) { r.fenceHash = Hash("other"); }), "local_provider_reply_binding"},
      {"other effect", reply(k, "t", [](auto& r) { r.effectID = "effect-2"; }), "local_provider_reply_binding"},
      {"other context", reply(k, "t", [](auto& r) { r.contextHash = Hash("other"); }),
       "local_provider_reply_binding"},
      {"version 2", reply(k, "t", [](auto& r) { r.version = 2; }), "local_provider_reply_binding"},
      {"extra key", "{\"extra\":1," + reply(k, "t").substr(1), "local_provider_reply_binding"},
      {"a stop acknowledgement", ack(k), "local_provider_reply_binding"},
      {"no output", "", "local_provider_reply_binding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proposeCode(provider("\"stdout\":" + jsonString(c.output))), c.code) << c.name;
  }
}

TEST_F(LocalProviderTest, ChildFailures) {
  TaskTextContext k = sampleContext();
  std::string good = reply(k, "t");
  std::string padded = good;
  // Trailing spaces are accepted by the parser, so only the size differs: 65536 bytes pass, and
  // one more space turns the same reply into a failure.
  padded.resize(kGenerationLimit, ' ');
  EXPECT_EQ(proposeCode(provider("\"stdout\":" + jsonString(padded))), "");
  EXPECT_EQ(proposeCode(provider("\"stdout\":" + jsonString(padded + " "))), "local_provider_failed_or_unknown");
  // A valid reply does not help a child that exits with 1, because the exit status is tested
  // before the output is read.
  EXPECT_EQ(proposeCode(provider("\"stdout\":" + jsonString(good) + ",\"exit\":1")),
            "local_provider_failed_or_unknown");
  // Past the generation limit: asked to stop, and even a confirmed stop is a
  // failure when the caller did not stop it.
  auto start = SteadyClock::now();
  EXPECT_EQ(proposeCode(provider("\"sleep_ms\":20000,\"stdout\":" + jsonString(good))),
            "local_provider_failed_or_unknown");
  EXPECT_EQ(proposeCode(provider("\"on_term\":" + jsonString(ack(k)) + ",\"sleep_ms\":20000")),
            "local_provider_failed_or_unknown");
  // Each child would sleep 20 s: ending both before one of them could have
  // finished proves they were stopped (the margin absorbs a loaded machine).
  EXPECT_LT(SteadyClock::now() - start, 19s);
  // An interpreter that cannot be executed.
  LocalResourceProcess notExecutable = provider("");
  // The probe uses the same executable and comes first, so the refusal carries its code and not
  // "local_provider_failed_or_unknown".
  notExecutable.executable = script;
  notExecutable.pins.erase(interpreter);
  notExecutable.pins[readinessFile] = Hash(readAll(readinessFile));
  EXPECT_EQ(proposeCode(notExecutable), "local_readiness_unavailable");
}

TEST_F(LocalProviderTest, Stops) {
  TaskTextContext k = sampleContext();
  // Only the first case confirms the stop. The others end with no output, with an acknowledgement
  // that differs in one field, or with a complete valid reply, which does not count once the
  // caller has stopped the generation.
  struct Case {
    const char* name;
    std::string generation;
    const char* code;
  } cases[] = {
      {"acknowledged", "\"on_term\":" + jsonString(ack(k)) + ",\"sleep_ms\":20000", "context_cancelled"},
      {"exits silently", "\"sleep_ms\":20000", "local_provider_stop_unconfirmed"},
      {"acknowledges another effect",
       "\"on_term\":" + jsonString(ack(k, [](auto& a) { a.effectID = "effect-2"; })) + ",\"sleep_ms\":20000",
       "local_provider_stop_unconfirmed"},
      {"acknowledgement not stopped",
       "\"on_term\":" + jsonString(ack(k, [](auto& a) { a.stopped = false; })) + ",\"sleep_ms\":20000",
       "local_provider_stop_unconfirmed"},
      {"reply before the stop", "\"stdout\":" + jsonString(reply(k, "t")) + ",\"sleep_after_ms\":20000",
       "local_provider_stop_unconfirmed"},
  };
  for (const auto& c : cases) {
    auto start = SteadyClock::now();
    EXPECT_EQ(stoppedCode(provider(stoppable(c.generation))), c.code) << c.name;
    // The children would sleep for 20 s, so returning within 5 s shows that the stop ended the
    // wait.
    EXPECT_LT(SteadyClock::now() - start, 5s) << c.name;
  }

  // SIGTERM ignored: killed after the grace.
  auto start = SteadyClock::now();
  EXPECT_EQ(stoppedCode(provider(stoppable("\"ignore_term\":true,\"sleep_ms\":20000"))),
            "local_provider_stop_unconfirmed");
  auto took = SteadyClock::now() - start;
  // The stopper waits 100 ms before it cancels, and a child that ignores SIGTERM then uses up the
  // whole grace. A shorter time would mean that it was killed too early.
  EXPECT_GE(took, 100ms + fastTiming().stopGrace);
  EXPECT_LT(took, 5s);
}

TEST_F(LocalProviderTest, StoppedBeforeTheChildStarts) {
  // The readiness reply is good, so the first workspace check passes and the call gets as far as
  // the test for a stop.
  LocalProcessTaskRuntime rt = runtime(provider("\"dump\":" + jsonString(dump)));
  CancelContext cancel;
  cancel.cancel();
  EXPECT_EQ(CodeOf([&] { rt.provider.proposeContext(cancel, sampleContext()); }), "context_cancelled");
  // No dump means that no generation child ran. The readiness check still did, since it comes
  // before the test for a stop.
  EXPECT_FALSE(std::filesystem::exists(dump));
}

TEST_F(LocalProviderTest, WorkspaceVersionBeforeAndAfter) {
  TaskTextContext k = sampleContext();
  // Another version before: no generation child runs.
  LocalResourceProcess before = provider("\"dump\":" + jsonString(dump) + ",\"stdout\":" + jsonString(reply(k, "t")));
  // Has to follow provider(), which has just written the expected version to this file.
  writeText(readinessFile, readinessReply(before, Hash("workspace-0"), before.profileHash));
  EXPECT_EQ(proposeCode(before), "local_provider_version_changed");
  EXPECT_FALSE(std::filesystem::exists(dump));

  // The workspace moves while the child runs: a good reply is dropped.
  LocalResourceProcess c = provider("");
  std::string moved = readinessReply(c, Hash("workspace-2"), c.profileHash);
  // The first check reads workspace-1, the child overwrites the file with workspace-2, and the
  // second check refuses although the reply itself is bound correctly.
  c = provider("\"write\":[{\"path\":" + jsonString(readinessFile) + ",\"text\":" + jsonString(moved) +
               "}],\"stdout\":" + jsonString(reply(k, "t")));
  EXPECT_EQ(proposeCode(c), "local_provider_version_changed");

  // A probe refusal passes unchanged.
  LocalResourceProcess broken = provider("\"stdout\":" + jsonString(reply(k, "t")));
  // Also written after provider(), so the first workspace check meets it and the probe's code
  // comes back instead of a provider code.
  writeText(readinessFile, "not json");
  EXPECT_EQ(proposeCode(broken), "local_readiness_reply_invalid");
}

TEST_F(LocalProviderTest, ContextLimit) {
  TaskTextContext k = sampleContext();
  LocalResourceProcess c = provider("\"dump\":" + jsonString(dump) + ",\"stdout\":" + jsonString(reply(k, "t")));
  // An "x" needs no escaping in JSON, so each one adds exactly one encoded byte. The padding fills
  // the gap to 65536, which the next line confirms.
  k.input += std::string(kGenerationLimit - Canonical(k).size(), 'x');
  ASSERT_EQ(Canonical(k).size(), kGenerationLimit);
  EXPECT_EQ(proposeCode(c, k), "");
  // The largest context must reach the child whole, not just be accepted.
  EXPECT_EQ(readAll(dump).find("\"stdin\":" + jsonString(Canonical(k))) != std::string::npos, true);
  // Without this the dump of the accepted run would still be there and the last check would fail.
  std::filesystem::remove(dump);
  // One byte more makes 65537, which is refused before a child starts.
  k.input += "x";
  EXPECT_EQ(proposeCode(c, k), "local_provider_context_limit");
  EXPECT_FALSE(std::filesystem::exists(dump));
}

}  // namespace
}  // namespace security
