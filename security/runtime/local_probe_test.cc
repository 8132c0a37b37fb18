#include "security/runtime/local_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "security/json.h"
#include "security/runtime/provider_fixture.h"

namespace security {
namespace {

using testing::ProviderFixture;
using testing::jsonString;
using testing::readAll;
using testing::writeText;

// The version has to be a well-formed hash, since the reply check refuses others.
const std::string kWorkspace = Hash("workspace-1");

// A parse failure is recorded with the text but does not stop the test; the comparisons that
// follow then run on whatever was parsed.
json::Value parsed(const std::string& text) {
  json::Value v;
  EXPECT_TRUE(json::ParseLoose(text, v)) << text;
  return v;
}

// A missing key gives an empty list, not an error.
std::vector<std::string> strings(const json::Value& object, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& m : object.members) {
    if (m.key != key) continue;
    for (const auto& item : m.value.items) out.push_back(item.text);
  }
  return out;
}

// Takes the first member of that name and gives an empty string when there is none.
std::string member(const json::Value& object, const std::string& key) {
  for (const auto& m : object.members) {
    if (m.key == key) return m.value.text;
  }
  return "";
}

// How soon a probe whose child would run for 20 s must return: the 4 s
// deadline plus the kill. A sanitizer build of the stand-in on a loaded
// machine starts and ends more slowly; the bound still shows that the probe
// does not wait for the child.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kPromptly{10};
#else
constexpr std::chrono::seconds kPromptly{5};
#endif

class LocalProbeTest : public ProviderFixture {
 protected:
  // A configuration whose readiness child answers `reply` after acting out
  // the extra behaviour members.
  LocalResourceProcess replying(const std::string& reply, const std::string& extra = "") {
    // The reply is itself JSON and so is quoted as a string inside the behaviour. With the extra
    // member "exit":3 the text becomes {"readiness":{"exit":3,"stdout":"..."}}; without extra
    // members the comma is left out.
    return configure("{\"readiness\":{" + extra + (extra.empty() ? "" : ",") + "\"stdout\":" + jsonString(reply) + "}}");
  }

  std::map<std::string, std::string> probe(const LocalResourceProcess& c) {
    // Builds a new probe for each exchange, so the pinned files are checked three times: at
    // construction, before the child and after it.
    return LocalReadinessProbe(c, fastTiming())(Command{}, workspaceFence(c));
  }

  // Covers refusals of the construction and of the call alike, and gives an empty string on
  // success, so good and bad cases fit in one table.
  std::string probeCode(const LocalResourceProcess& c) {
    return CodeOf([&] { probe(c); });
  }
};

// Dots are refused only when they make up a whole element as "." or "..", which is why "/usr/..."
// and "/usr/.hidden" are clean.
TEST(LocalProbePaths, CleanAbsolutePaths) {
  struct Case {
    std::string path;
    bool clean;
  } cases[] = {
      {"/", true},           {"/usr/bin/python3", true}, {"/a", true},      {"", false},
      {"usr/bin", false},    {"/usr/bin/", false},       {"//usr", false},  {"/usr//bin", false},
      {"/usr/./bin", false}, {"/usr/../bin", false},     {"/usr/..", false}, {"/.", false},
      {"/usr/...", true},    {"/usr/.hidden", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanAbsolutePath(c.path), c.clean) << c.path;
}

TEST(LocalProbeEnvironment, DropsProviderPrefixes) {
  // The entries come in pairs around each edge: "LD" against "LD_", "OPENAI" against
  // "OPENAI_API_KEY", and "XPYTHON", which holds a dropped prefix but does not begin with it.
  // "LD_NOEQUALS" has no "=" and is judged as a whole.
  std::vector<std::string> in = {"HOME=/root",        "PYTHONPATH=/x", "PYTHON=1",  "LD_PRELOAD=/evil.so",
                                 "LD=keep",           "LD_=drop",      "DYLD_X=1",  "CODEX_HOME=/c",
                                 "OPENAI_API_KEY=sk", "OPENAI=keep",   "PATH=/bin", "NOEQUALS",
                                 "LD_NOEQUALS",       "=empty-name",   "XPYTHON=keep"};
  std::vector<std::string> want = {"HOME=/root", "LD=keep",   "OPENAI=keep", "PATH=/bin",
                                   "NOEQUALS",   "=empty-name", "XPYTHON=keep"};
  // Compared without sorting, because the kept entries must stay in their order.
  EXPECT_EQ(providerEnvironment(in), want);
  EXPECT_TRUE(providerEnvironment({"PYTHONHOME=/p", "CODEX_X=1"}).empty());
}

TEST_F(LocalProbeTest, ConfigurationRefusals) {
  LocalResourceProcess good = replying(readinessReply(configure("{}"), kWorkspace));
  // Shows first that the unchanged configuration is accepted; otherwise a refusal below might not
  // come from the change under test.
  ASSERT_EQ(CodeOf([&] { LocalReadinessProbe p(good); }), "");

  // Files and links the cases point at.
  std::string other = dir + "/other";
  writeText(other, "other");
  std::string link = dir + "/link";
  // The link leads to the real script and its case pins the script's true hash, so the link is the
  // sole reason for the refusal.
  ASSERT_EQ(::symlink(script.c_str(), link.c_str()), 0);
  std::string linkedDir = dir + "/linked";
  // The link leads to the directory that holds "other", so the pinned path reaches an existing
  // file with the right content, but through a link.
  ASSERT_EQ(::symlink(dir.c_str(), linkedDir.c_str()), 0);
  std::string workspaceLink = dir + "/workspace-link";
  ASSERT_EQ(::symlink(workspace.c_str(), workspaceLink.c_str()), 0);
  std::string sub = dir + "/sub";
  // The directory must exist so that "sub/../other" names a real file and is refused for its form
  // alone.
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);

  auto pin = [](LocalResourceProcess& c, const std::string& path, const std::string& hash) {
    c.pins[path] = hash;
  };
  auto manyPins = [&](LocalResourceProcess& c, int n) {
    // The bound is the number of pins, not i, so pins already present count. Starting from the
    // interpreter and the script, 33 pins take 31 new files and 32 take 30.
    for (int i = 0; int(c.pins.size()) < n; ++i) {
      std::string p = dir + "/pin-" + std::to_string(i);
      writeText(p, std::to_string(i));
      pin(c, p, Hash(std::to_string(i)));
    }
  };
  // An empty code means accepted. The counts are tried on both sides of their upper limits: 32 and
  // 33 pins, 80 and 81 arguments. In the "one pin" case the script argument becomes the
  // interpreter, which is still pinned, so the number of pins is what refuses it.
  struct Case {
    const char* name;
    std::function<void(LocalResourceProcess&)> change;
    const char* code;
  } cases[] = {
      {"provider in other case", [](auto& c) { c.provider = "Codex"; }, "local_readiness_configuration"},
      {"other provider", [](auto& c) { c.provider = "claude"; }, "local_readiness_configuration"},
      {"runtime hash upper case", [](auto& c) { c.runtimeHash = "A" + c.runtimeHash.substr(1); },
       "local_readiness_configuration"},
      {"one pin", [&](auto& c) { c.pins.erase(script); c.args[1] = interpreter; }, "local_readiness_configuration"},
      {"33 pins", [&](auto& c) { manyPins(c, 33); }, "local_readiness_configuration"},
      {"32 pins", [&](auto& c) { manyPins(c, 32); }, ""},
      {"one argument", [](auto& c) { c.args.resize(1); }, "local_readiness_configuration"},
      {"81 arguments", [](auto& c) { c.args.resize(81, "x"); }, "local_readiness_configuration"},
      {"80 arguments", [](auto& c) { c.args.resize(80, "x"); }, ""},
      {"first argument not -I", [](auto& c) { c.args[0] = "-i"; }, "local_readiness_configuration"},
      {"script not pinned", [&](auto& c) { c.args[1] = other; }, "local_readiness_configuration"},
      {"executable not pinned", [&](auto& c) { c.executable = other; }, "local_readiness_configuration"},
      {"profile not hex", [](auto& c) { c.profileHash = "abc"; }, "local_readiness_profile_pin"},
      {"profile upper case", [](auto& c) { c.profileHash = std::string(64, 'A'); }, "local_readiness_profile_pin"},
      {"profile set", [](auto& c) { c.profileHash = Hash("profile"); }, ""},
      {"empty directory", [](auto& c) { c.directory = ""; }, "local_readiness_directory"},
      {"relative directory", [](auto& c) { c.directory = "workspace"; }, "local_readiness_directory"},
      {"directory with trailing slash", [](auto& c) { c.directory += "/"; }, "local_readiness_directory"},
      {"directory through a link", [&](auto& c) { c.directory = workspaceLink; }, "local_readiness_directory"},
      {"missing directory", [&](auto& c) { c.directory = dir + "/missing"; }, "local_readiness_directory"},
      {"directory is a file", [&](auto& c) { c.directory = other; }, "local_readiness_directory"},
      {"pin with ..", [&](auto& c) { pin(c, sub + "/../other", Hash("other")); }, "local_readiness_pin_invalid"},
      {"pin with trailing slash", [&](auto& c) { pin(c, other + "/", Hash("other")); }, "local_readiness_pin_invalid"},
      {"relative pin", [&](auto& c) { pin(c, "other", Hash("other")); }, "local_readiness_pin_invalid"},
      {"pin hash upper case",
       [&](auto& c) {
         std::string h = Hash("other");
         // Only the letters a to f change, so this is the right digest in the wrong case; it is
         // refused for its form before the file is examined.
         for (auto& ch : h) ch = char(::toupper(ch));
         pin(c, other, h);
       },
       "local_readiness_pin_invalid"},
      {"pinned link", [&](auto& c) { pin(c, link, Hash(readAll(script))); }, "local_readiness_pin_unavailable"},
      {"pin under a link", [&](auto& c) { pin(c, linkedDir + "/other", Hash("other")); },
       "local_readiness_pin_unavailable"},
      {"pinned directory", [&](auto& c) { pin(c, sub, Hash("")); }, "local_readiness_pin_unavailable"},
      {"missing pinned file", [&](auto& c) { pin(c, dir + "/missing", Hash("")); }, "local_readiness_pin_unavailable"},
      {"wrong pin", [&](auto& c) { pin(c, other, Hash("another")); }, "local_readiness_pin_changed"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so no change carries over to the next. Files written to
    // the directory do stay.
    LocalResourceProcess config = good;
    c.change(config);
    EXPECT_EQ(CodeOf([&] { LocalReadinessProbe p(config); }), c.code) << c.name;
    // The source must refuse when it is made, with the same code, and not at its first use.
    // Default time limits do no harm here because no child is started.
    EXPECT_EQ(CodeOf([&] { NewLocalProcessResourceSource(config); }), c.code) << c.name;
  }
}

TEST_F(LocalProbeTest, PinnedFileOfExactlyTheLimit) {
  std::string big = dir + "/big";
  // The descriptor stays open because the file is resized a second time below.
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extending by ftruncate gives zero bytes without writing them. The check still reads and hashes
  // all 512 MiB.
  ASSERT_EQ(::ftruncate(fd, kMaxPinnedFileBytes), 0);
  // SHA-256 of 512 MiB of zero bytes.
  const std::string zeros = "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767";
  EXPECT_EQ(CodeOf([&] { localProbeFile(big, zeros); }), "");
  // One byte over the limit is refused by the size alone, before the content is read, so the code
  // is "unavailable" and not "changed".
  ASSERT_EQ(::ftruncate(fd, kMaxPinnedFileBytes + 1), 0);
  ::close(fd);
  EXPECT_EQ(CodeOf([&] { localProbeFile(big, zeros); }), "local_readiness_pin_unavailable");
}

TEST_F(LocalProbeTest, ReadinessExchange) {
  std::string dump = dir + "/dump.json";
  LocalResourceProcess c = configure("{}");
  // The dump member makes the child record its arguments, directory and input for the comparisons
  // below.
  c = replying(readinessReply(c, kWorkspace), "\"dump\":" + jsonString(dump));
  // Added after the fixture's own arguments, to show that further fixed arguments reach the child
  // in their place.
  c.args.push_back("--fixed");
  std::map<std::string, std::string> want = {{"workspace", kWorkspace}};
  EXPECT_EQ(probe(c), want);

  json::Value seen = parsed(readAll(dump));
  std::vector<std::string> argv = {interpreter, "-I", script, "--readiness", "--fixed"};
  EXPECT_EQ(strings(seen, "argv"), argv);
  EXPECT_EQ(member(seen, "cwd"), workspace);
  // Compared as text, so the order of the keys and the absence of spaces are checked too.
  EXPECT_EQ(member(seen, "stdin"),
            "{\"version\":1,\"provider\":\"codex\",\"runtime_hash\":\"" + c.runtimeHash +
                "\",\"resources\":[\"workspace\"]}");

  // The same through the resource source.
  EXPECT_EQ(NewLocalProcessResourceSource(c, fastTiming())(Command{}, workspaceFence(c)), want);
}

TEST_F(LocalProbeTest, ReplyRules) {
  LocalResourceProcess base = configure("{}");
  const std::string ok = readinessReply(base, kWorkspace);
  // Changes the first occurrence only. For "}" that is the end of the nested versions object, so
  // the second entry lands inside it; for "{" it is the start of the whole reply. If the pattern
  // is absent, the expectation reports it before replace() throws on the position npos.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string r = ok;
    size_t at = r.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return r.replace(at, from.size(), to);
  };
  std::string upper = kWorkspace;
  for (auto& ch : upper) ch = char(::toupper(ch));
  // The unchanged reply reports Hash("profile"), as the second case shows by configuring that
  // hash. Apart from the good ones, a case breaks a rule of the reply while the child itself exits
  // normally, so the code is the reply's and not "unavailable".
  struct Case {
    const char* name;
    std::string reply;
    std::string profile;  // configured profile hash
    const char* code;
  } cases[] = {
      {"good", ok, "", ""},
      {"configured profile", ok, Hash("profile"), ""},
      {"any profile when none configured", readinessReply(base, kWorkspace, Hash("other")), "", ""},
      {"other profile than configured", readinessReply(base, kWorkspace, Hash("other")), Hash("profile"),
       "local_readiness_reply_invalid"},
      {"profile not hex", readinessReply(base, kWorkspace, "abc"), "", "local_readiness_reply_invalid"},
      {"second version entry", replace("}", ",\"other\":\"" + kWorkspace + "\"}"), "",
       "local_readiness_reply_invalid"},
      {"upper-case version", readinessReply(base, upper), "", "local_readiness_reply_invalid"},
      {"no versions", replace("\"versions\"", "\"versions_\""), "", "local_readiness_reply_invalid"},
      {"logged out", replace("logged_in", "logged_out"), "", "local_readiness_reply_invalid"},
      {"execution authorized", replace("false", "true"), "", "local_readiness_reply_invalid"},
      {"undeclared key", replace("{", "{\"extra\":1,"), "", "local_readiness_reply_invalid"},
      {"version 2", replace("\"version\":1", "\"version\":2"), "", "local_readiness_reply_invalid"},
      {"other provider", replace("codex", "other"), "", "local_readiness_reply_invalid"},
      {"other runtime", replace(base.runtimeHash, Hash("other")), "", "local_readiness_reply_invalid"},
      {"trailing data", ok + "{}", "", "local_readiness_reply_invalid"},
      {"empty output", "", "", "local_readiness_reply_invalid"},
  };
  for (const auto& k : cases) {
    LocalResourceProcess c = replying(k.reply);
    // Set after the configuration is made, so the expected profile and the reported one vary
    // independently.
    c.profileHash = k.profile;
    EXPECT_EQ(probeCode(c), k.code) << k.name;
  }
}

TEST_F(LocalProbeTest, OutputLimit) {
  LocalResourceProcess c = configure("{}");
  std::string reply = readinessReply(c, kWorkspace);
  // Pads the reply with spaces to exactly 4096 bytes. JSON allows whitespace after the value, so
  // it stays valid, and the extra space in the last case fails by length alone. The reply has to
  // be shorter than the limit, or resize() would cut it.
  reply.resize(kReadinessOutputLimit, ' ');
  EXPECT_EQ(probe(replying(reply)).at("workspace"), kWorkspace);
  EXPECT_EQ(probeCode(replying(reply + " ")), "local_readiness_unavailable");
}

TEST_F(LocalProbeTest, ChildFailures) {
  LocalResourceProcess c = configure("{}");
  const std::string reply = readinessReply(c, kWorkspace);

  // The reply is a good one, so the exit status alone causes the refusal.
  EXPECT_EQ(probeCode(replying(reply, "\"exit\":3")), "local_readiness_unavailable");

  // Past the deadline: killed at once, not waited for.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probeCode(replying(reply, "\"sleep_ms\":20000")), "local_readiness_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  // SIGTERM is not what ends it: a child ignoring SIGTERM is killed all the same.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(probeCode(replying(reply, "\"ignore_term\":true,\"sleep_ms\":20000")), "local_readiness_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);

  // A pinned interpreter that cannot be executed (the script itself).
  LocalResourceProcess notExecutable = replying(reply);
  // The script is pinned as well, so the construction accepts it as the executable and the failure
  // comes from starting the child.
  notExecutable.executable = script;
  EXPECT_EQ(probeCode(notExecutable), "local_readiness_unavailable");
}

TEST_F(LocalProbeTest, GrandchildHoldingOutputDoesNotHold) {
  LocalResourceProcess c = configure("{}");
  c = replying(readinessReply(c, kWorkspace), "\"grandchild_ms\":20000");
  auto start = std::chrono::steady_clock::now();
  // The child itself ends in time with a good reply, so the exchange must succeed although a
  // process it started would run on for 20 s.
  EXPECT_EQ(probe(c).at("workspace"), kWorkspace);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  // The fixture's check sees that the grandchild was killed with the group.
}

TEST_F(LocalProbeTest, ScopeRefusedBeforeAnything) {
  std::string dump = dir + "/dump.json";
  LocalResourceProcess c = configure("{}");
  c = replying(readinessReply(c, kWorkspace), "\"dump\":" + jsonString(dump));
  // Built before the script is altered, because the construction checks the pins and would refuse
  // afterwards.
  LocalReadinessProbe p(c, fastTiming());
  // A pinned file changed now would be noticed by any file check.
  writeText(script, readAll(script) + " ");
  // The last case has one resource with another name, which shows that the name is compared and
  // not just the number.
  struct Case {
    const char* name;
    std::function<void(TaskFence&)> change;
  } cases[] = {
      {"other provider", [](auto& f) { f.provider = "other"; }},
      {"other runtime", [](auto& f) { f.runtimeHash = Hash("other"); }},
      {"second resource", [](auto& f) { f.resources = List<std::string>(std::vector<std::string>{"workspace", "x"}); }},
      {"no resource", [](auto& f) { f.resources = List<std::string>(std::vector<std::string>{}); }},
      {"other resource", [](auto& f) { f.resources = List<std::string>(std::vector<std::string>{"repo"}); }},
  };
  for (const auto& k : cases) {
    TaskFence f = workspaceFence(c);
    k.change(f);
    EXPECT_EQ(CodeOf([&] { p(Command{}, f); }), "local_readiness_scope") << k.name;
  }
  // No dump means that the child never ran.
  EXPECT_FALSE(std::filesystem::exists(dump));
  // The counterpart of the loop: with the right fence the same probe does notice the altered
  // script, so the earlier scope codes prove that the fence is compared first. The refusal still
  // comes before a child is started.
  EXPECT_EQ(CodeOf([&] { p(Command{}, workspaceFence(c)); }), "local_readiness_pin_changed");
  EXPECT_FALSE(std::filesystem::exists(dump));
}

TEST_F(LocalProbeTest, PinnedFileChangedDuringRun) {
  LocalResourceProcess c = configure("{}");
  // Has to be correct in full, because the reply is checked before the files are checked again; a
  // bad one would give another code.
  std::string reply = readinessReply(c, kWorkspace);
  // The child rewrites its own pinned script, then answers well.
  std::string s = "{\"readiness\":{\"write\":[{\"path\":" + jsonString(script) +
                  ",\"text\":\"{}\"}],\"stdout\":" + jsonString(reply) + "}}";
  // The pins are taken with this behaviour in place, so the checks before the run pass and the
  // change is seen only by the one after it.
  c = configure(s);
  EXPECT_EQ(probeCode(c), "local_readiness_pin_changed");
}

TEST_F(LocalProbeTest, ChildEnvironmentAndDescriptors) {
  std::string dump = dir + "/dump.json";
  LocalResourceProcess c = configure("{}");
  c = replying(readinessReply(c, kWorkspace), "\"dump\":" + jsonString(dump));
  // A descriptor of the node open without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Proves that the descriptor is really open in the node; otherwise its absence in the child
  // would show nothing.
  ASSERT_GE(leaked, 0);

  // "LD" and "ORV_KEPT" begin with none of the dropped prefixes and must arrive; the others must
  // not.
  std::map<std::string, const char*> vars = {
      {"PYTHONPATH", "/x"}, {"PYTHON", "1"},    {"LD_PRELOAD", "/evil.so"}, {"LD_", "1"},
      {"DYLD_INSERT", "1"}, {"CODEX_HOME", "/c"}, {"OPENAI_API_KEY", "sk"},  {"LD", "kept"},
      {"ORV_KEPT", "kept"},
  };
  // Set in the test process itself, because the probe reads the environment when it is called.
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v, 1);
  EXPECT_EQ(probe(c).at("workspace"), kWorkspace);
  // Removed before the expected list is built, so that list is the node's filtered environment
  // without these variables, and the two kept ones are added by hand.
  for (const auto& [k, v] : vars) ::unsetenv(k.c_str());
  ::close(leaked);

  json::Value seen = parsed(readAll(dump));
  std::vector<std::string> env = strings(seen, "env");
  std::vector<std::string> want = providerEnvironment();
  want.push_back("LD=kept");
  want.push_back("ORV_KEPT=kept");
  // The order of the variables is not under test here, so both lists are sorted.
  std::sort(env.begin(), env.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(env, want);
  // The expected list came from the function under test, so the prefixes are also checked directly
  // against what the child saw.
  for (const auto& e : env) {
    for (const char* prefix : {"PYTHON", "LD_", "DYLD_", "CODEX_", "OPENAI_"}) {
      EXPECT_FALSE(e.starts_with(prefix)) << e;
    }
  }
  // Just the standard descriptors; the one opened above must not appear.
  std::vector<std::string> fds = {"0", "1", "2"};
  EXPECT_EQ(strings(seen, "fds"), fds);
}

TEST_F(LocalProbeTest, EnvironmentOfOnlyDroppedNamesIsEmpty) {
  std::string dump = dir + "/dump.json";
  LocalResourceProcess c = configure("{}");
  c = replying(readinessReply(c, kWorkspace), "\"dump\":" + jsonString(dump));
  // Built while the environment is still whole; only the exchange itself runs with the reduced
  // one.
  LocalReadinessProbe p(c, fastTiming());
  std::vector<std::string> saved;
  // Copied into strings, because the entries are removed below and have to be put back for the
  // tests that follow.
  for (char** e = environ; *e; ++e) saved.emplace_back(*e);
  ::clearenv();
  ::setenv("LD_LIBRARY_PATH", "/x", 1);
  ::setenv("OPENAI_API_KEY", "sk", 1);
  // A refusal is caught and kept as a code, so the restoring below runs in that case too.
  std::string code = CodeOf([&] { p(Command{}, workspaceFence(c)); });
  ::clearenv();
  for (auto& e : saved) {
    // Splits at the first "=", so a value that contains one survives: "A=b=c" gives the name "A"
    // and the value "b=c".
    size_t eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  // Checked only after the environment is restored.
  EXPECT_EQ(code, "");
  // Both variables that were set are dropped, so the child must start with an empty environment
  // and not fall back to inheriting the node's.
  EXPECT_TRUE(strings(parsed(readAll(dump)), "env").empty());
}

}  // namespace
}  // namespace security
