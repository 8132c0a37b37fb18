// The interpreter's headers must come before any standard header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "launcher/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "security/json.h"

namespace launcher {
namespace {

using security::json::Value;

// The variables the launcher must remove, spelled out here independently of
// the launcher's own list.
const std::vector<std::string> kRemoved = {
    "PYTHONPATH",   "PYTHONHOME", "PYTHONSTARTUP",          "PYTHONUSERBASE",
    "NODE_OPTIONS", "NODE_PATH",  "PLAYWRIGHT_NODEJS_PATH", "PWDEBUG",
    "DEBUG",        "DEBUG_FILE",
};

// ---------------------------------------------------------------------------
// In-process checks of the path helpers.

class PathHelpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The same pre-configuration as the launcher: isolated, UTF-8 mode.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    ASSERT_FALSE(PyStatus_Exception(Py_PreInitialize(&preconfig)));
  }
  void SetUp() override { PyConfig_InitIsolatedConfig(&config_); }
  void TearDown() override { PyConfig_Clear(&config_); }

  std::vector<std::wstring> SearchPaths() const {
    std::vector<std::wstring> paths;
    for (Py_ssize_t i = 0; i < config_.module_search_paths.length; ++i) {
      paths.emplace_back(config_.module_search_paths.items[i]);
    }
    return paths;
  }

  PyConfig config_;
};

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST_F(PathHelpers, SearchAcceptsJoinedPathsUpTo4095Bytes) {
  const std::string relative = "lib/python3.10/lib-dynload";
  struct Case {
    std::size_t joinedLength;
    bool accepted;
  };
  const Case cases[] = {{40, true}, {4094, true}, {4095, true}, {4096, false}, {4097, false}, {6000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joinedLength);
    PyConfig_Clear(&config_);
    PyConfig_InitIsolatedConfig(&config_);
    const std::string base = "/" + std::string(c.joinedLength - relative.size() - 2, 'b');
    const std::string joined = base + "/" + relative;
    ASSERT_EQ(joined.size(), c.joinedLength);
    EXPECT_EQ(search(&config_, base.c_str(), relative.c_str()), c.accepted ? 0 : -1);
    if (c.accepted) {
      EXPECT_EQ(SearchPaths(), std::vector<std::wstring>{Widen(joined)});
    } else {
      EXPECT_TRUE(SearchPaths().empty());
    }
  }
}

TEST_F(PathHelpers, SearchAppendsInCallOrder) {
  ASSERT_EQ(search(&config_, "/opt/rt", "lib/python310.zip"), 0);
  ASSERT_EQ(search(&config_, "/opt/rt", "site"), 0);
  ASSERT_EQ(search(&config_, "/opt/rt", "modules"), 0);
  EXPECT_EQ(SearchPaths(),
            (std::vector<std::wstring>{L"/opt/rt/lib/python310.zip", L"/opt/rt/site", L"/opt/rt/modules"}));
}

// Paths are decoded as UTF-8 (UTF-8 mode) whatever the process locale is;
// undecodable bytes survive as surrogate escapes instead of failing.
TEST_F(PathHelpers, PathsDecodeAsUtf8) {
  struct Case {
    const char* bytes;
    std::wstring decoded;
  };
  const Case cases[] = {
      {"/srv/caf\xc3\xa9", L"/srv/caf\u00e9"},
      {"/srv/\xe6\x97\xa5", L"/srv/\u65e5"},
      {"/srv/raw\xff", std::wstring(L"/srv/raw") + wchar_t(0xdcff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    PyConfig_Clear(&config_);
    PyConfig_InitIsolatedConfig(&config_);
    ASSERT_EQ(setting(&config_, &config_.home, c.bytes), 0);
    ASSERT_NE(config_.home, nullptr);
    EXPECT_EQ(std::wstring(config_.home), c.decoded);
    ASSERT_EQ(search(&config_, c.bytes, "site"), 0);
    EXPECT_EQ(SearchPaths(), std::vector<std::wstring>{c.decoded + L"/site"});
  }
}

TEST_F(PathHelpers, SettingReplacesTheFieldsValue) {
  ASSERT_EQ(setting(&config_, &config_.program_name, "/first/launcher"), 0);
  ASSERT_EQ(setting(&config_, &config_.program_name, "/second/launcher"), 0);
  ASSERT_NE(config_.program_name, nullptr);
  EXPECT_EQ(std::wstring(config_.program_name), L"/second/launcher");
  EXPECT_EQ(config_.executable, nullptr);
}

// ---------------------------------------------------------------------------
// The real launcher, run as a child process in throw-away layouts.

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileAt(int dir, const std::string& name, const std::string& content, mode_t mode) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

void MakeDirAt(int dir, const std::string& name) { ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0) << name; }

void LinkAt(int dir, const std::string& target, const std::string& name) {
  ASSERT_EQ(symlinkat(target.c_str(), dir, name.c_str()), 0) << name;
}

// Removes `name` below `dir` without following symbolic links (the layouts
// link to the real interpreter files) and without building full path names
// (deep test directories exceed the path length limit).
void RemoveTreeAt(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(dir, name, 0);
    return;
  }
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> entries;
  while (dirent* entry = readdir(listing)) {
    std::string child = entry->d_name;
    if (child != "." && child != "..") entries.push_back(child);
  }
  for (const std::string& child : entries) RemoveTreeAt(dirfd(listing), child.c_str());
  closedir(listing);
  unlinkat(dir, name, AT_REMOVEDIR);
}

// The address sanitizer's runtime (sanitizer builds only) cannot read the
// name of an executable whose path exceeds the path length limit and says so
// on standard error before the launcher runs; that one note is dropped.
std::string WithoutExecutableNameNote(const std::string& err) {
  static const std::regex note("==[0-9]+==WARNING: reading executable name failed[^\n]*\n");
  return std::regex_replace(err, note, "");
}

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with the given argument vector (argv[0] included) and exactly
// the given environment, after changing into `workdir` when it is not -1.
Outcome RunChild(int workdir, const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Outcome outcome;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (workdir >= 0 && fchdir(workdir) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int openPipes = 2;
  while (openPipes > 0 && poll(fds, 2, 20000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (pid < 0) return outcome;
  if (openPipes > 0) kill(pid, SIGKILL);  // stuck for 20 s: reported as killed
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

const Value& Member(const Value& object, const std::string& name) {
  for (const auto& [key, value] : object.members) {
    if (key == name) return value;
  }
  static const Value missing;
  ADD_FAILURE() << "no member " << name;
  return missing;
}

std::vector<std::string> Strings(const Value& array) {
  std::vector<std::string> texts;
  for (const Value& item : array.items) texts.push_back(item.text);
  return texts;
}

// The parts of a layout; a test leaves some out to make the launcher fail.
struct LayoutParts {
  bool library = true;
  bool stdlib = true;
  bool runtime = true;
};

class LauncherRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "launcher_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(pattern.c_str(), resolved), nullptr);
    root_ = resolved;
    rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd_, 0);
    launcher_ = ReadFile(LAUNCHER_BINARY);
    entry_ = ReadFile(std::string(ORV_TESTDATA) + "/entry.py");
    ASSERT_FALSE(launcher_.empty());
    ASSERT_FALSE(entry_.empty());
  }

  static void TearDownTestSuite() {
    if (rootFd_ >= 0) close(rootFd_);
    rootFd_ = -1;
    if (!root_.empty()) RemoveTreeAt(AT_FDCWD, root_.c_str());
  }

  // Builds a layout in the directory `dir`: the launcher copy, the interpreter
  // library, the standard library and extension modules, site/ and modules/
  // with the entry module.
  static void BuildLayout(int dir, const LayoutParts& parts) {
    const std::string python = LAUNCHER_PYTHON_LIBDIR;
    WriteFileAt(dir, "launcher", launcher_, 0755);
    MakeDirAt(dir, "lib");
    if (parts.library) LinkAt(dir, python + "/libpython3.10.so.1.0", "lib/libpython3.10.so.1.0");
    // A folder works as a search path entry just as the archive does.
    if (parts.stdlib) LinkAt(dir, python + "/python3.10", "lib/python310.zip");
    MakeDirAt(dir, "lib/python3.10");
    LinkAt(dir, python + "/python3.10/lib-dynload", "lib/python3.10/lib-dynload");
    MakeDirAt(dir, "site");
    MakeDirAt(dir, "modules");
    if (parts.runtime) {
      MakeDirAt(dir, "modules/host");
      MakeDirAt(dir, "modules/host/browser");
      WriteFileAt(dir, "modules/host/browser/entry.py", entry_, 0644);
    }
  }

  // A fresh layout in a new folder below the root; returns the base folder.
  static std::string NewLayout(const std::string& name, const LayoutParts& parts = {}) {
    MakeDirAt(rootFd_, name);
    int dir = openat(rootFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(dir, 0);
    BuildLayout(dir, parts);
    close(dir);
    return root_ + "/" + name;
  }

  // A folder below the root whose absolute path is exactly `length` bytes,
  // built from components short enough for the file system; returns an open
  // descriptor for it (the caller closes it).
  static int DeepFolder(const std::string& name, std::size_t length) {
    std::string path = root_ + "/" + name;
    EXPECT_LT(path.size() + 2, length);
    MakeDirAt(rootFd_, name);
    int dir = openat(rootFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir >= 0 && path.size() < length) {
      std::size_t remaining = length - path.size();  // bytes still to add, "/" included
      std::size_t component = std::min<std::size_t>(remaining - 1, 200);
      if (remaining - 1 - component == 1) --component;  // never leave a lone "/"
      const std::string part(component, 'd');
      MakeDirAt(dir, part);
      int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(dir);
      dir = next;
      path += "/" + part;
    }
    EXPECT_EQ(path.size(), length);
    return dir;
  }

  // The child's whole environment. The embedded interpreter keeps some memory
  // until the process ends by design, so in sanitizer builds the leak check is
  // off for the launcher (other builds ignore the variable).
  static std::vector<std::string> Environment(std::vector<std::string> extra = {}) {
    extra.push_back("PATH=/usr/bin:/bin");
    extra.push_back("ORV_KEEP=kept");
    extra.push_back("ASAN_OPTIONS=detect_leaks=0");
    return extra;
  }

  static Value Report(const Outcome& outcome) {
    try {
      return security::json::ParseStrict(outcome.out);
    } catch (...) {
      ADD_FAILURE() << "entry module printed no report; stdout: " << outcome.out << " stderr: " << outcome.err;
      return Value{};
    }
  }

  static inline std::string root_;
  static inline int rootFd_ = -1;
  static inline std::string launcher_;
  static inline std::string entry_;
};

TEST_F(LauncherRun, RunsTheEntryModuleIsolatedFromItsOwnLocation) {
  const std::string base = NewLayout("plain");
  std::vector<std::string> env;
  for (const std::string& name : kRemoved) env.push_back(name + "=/redirected");
  Outcome outcome = RunChild(-1, base + "/launcher", {base + "/launcher"}, Environment(env));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  Value report = Report(outcome);

  // The ten variables are gone for the module and for a process it starts;
  // everything else passes through.
  for (const char* seen : {"environ", "child_environ"}) {
    SCOPED_TRACE(seen);
    std::vector<std::string> names = Strings(Member(report, seen));
    for (const std::string& name : kRemoved) EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    EXPECT_EQ(std::count(names.begin(), names.end(), "ORV_KEEP"), 1);
  }

  EXPECT_EQ(Strings(Member(report, "path")),
            (std::vector<std::string>{base + "/lib/python310.zip", base + "/lib/python3.10/lib-dynload", base + "/site",
                                      base + "/modules"}));
  EXPECT_EQ(Member(report, "isolated").text, "1");
  EXPECT_EQ(Member(report, "utf8_mode").text, "1");
  EXPECT_TRUE(Member(report, "dont_write_bytecode").boolean);
  EXPECT_EQ(Member(report, "site_imported").kind, Value::Kind::Bool);
  EXPECT_FALSE(Member(report, "site_imported").boolean);
  EXPECT_EQ(Member(report, "executable").text, base + "/launcher");
  EXPECT_EQ(Strings(Member(report, "prefixes")), std::vector<std::string>(4, base));

  // No compiled files were written next to the entry module.
  struct stat st;
  EXPECT_NE(stat((base + "/modules/host/browser/__pycache__").c_str(), &st), 0);
}

TEST_F(LauncherRun, ArgumentsReachTheModuleUnparsed) {
  const std::string base = NewLayout("arguments");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-c", "import sys; sys.exit(9)"},
      {"-m", "http.server", "8000"},
      {"-I", "-S", "-E", "-X", "dev", "-W", "error"},
      {"--version"},
      {"-h"},
      {"--", "-c"},
      {"", " spaced argument "},
      {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const std::vector<std::string>& given : cases) {
    SCOPED_TRACE(::testing::PrintToString(given));
    std::vector<std::string> args = {"browser-runtime"};
    args.insert(args.end(), given.begin(), given.end());
    Outcome outcome = RunChild(-1, base + "/launcher", args, Environment());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    Value report = Report(outcome);
    // The interpreter keeps the received vector as it was; the module's own
    // argv[0] is, as for every main module, the module's file.
    EXPECT_EQ(Strings(Member(report, "orig_argv")), args);
    std::vector<std::string> expected = given;
    expected.insert(expected.begin(), base + "/modules/host/browser/entry.py");
    EXPECT_EQ(Strings(Member(report, "argv")), expected);
  }
}

TEST_F(LauncherRun, ModuleExitStatusPassesThrough) {
  const std::string base = NewLayout("status");
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"exit=0"}, 0}, {{"exit=1"}, 1}, {{"exit=42"}, 42}, {{"-c", "exit=3"}, 3}, {{"exit=255"}, 255},
  };
  for (const auto& [given, status] : cases) {
    SCOPED_TRACE(status);
    std::vector<std::string> args = {base + "/launcher"};
    args.insert(args.end(), given.begin(), given.end());
    Outcome outcome = RunChild(-1, base + "/launcher", args, Environment());
    EXPECT_EQ(outcome.status, status) << outcome.err;
    EXPECT_EQ(Member(Report(outcome), "isolated").text, "1");
  }
}

// The interpreter library is taken from "lib" beside the executable and from
// nowhere else the launcher names.
TEST_F(LauncherRun, InterpreterLibraryComesFromTheLayout) {
  const std::string base = NewLayout("no-library", {.library = false});
  Outcome outcome = RunChild(-1, base + "/launcher", {base + "/launcher"}, Environment());
  EXPECT_EQ(outcome.status, 127);
  EXPECT_NE(outcome.err.find("libpython3.10.so.1.0"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

// The caller's LD_LIBRARY_PATH cannot put another interpreter library in place
// of the one in "lib": the launcher's own search path comes first.
TEST_F(LauncherRun, LibraryPathOfTheCallerDoesNotOverrideTheLayout) {
  const std::string base = NewLayout("decoy");
  for (const std::string& var : {std::string("LD_LIBRARY_PATH=") + LAUNCHER_DECOY_LIBDIR,
                                 std::string("LD_LIBRARY_PATH=/nonexistent:") + LAUNCHER_DECOY_LIBDIR}) {
    SCOPED_TRACE(var);
    Outcome outcome = RunChild(-1, base + "/launcher", {base + "/launcher", "exit=7"}, Environment({var}));
    EXPECT_EQ(outcome.status, 7) << outcome.err;
    EXPECT_EQ(outcome.err.find("decoy"), std::string::npos) << outcome.err;
    EXPECT_EQ(Member(Report(outcome), "isolated").text, "1");
  }
  // A layout without its own library does load the decoy: the decoy is
  // usable, so only the search order kept it out above.
  const std::string bare = NewLayout("decoy-bare", {.library = false});
  Outcome fallback = RunChild(-1, bare + "/launcher", {bare + "/launcher"},
                              Environment({std::string("LD_LIBRARY_PATH=") + LAUNCHER_DECOY_LIBDIR}));
  EXPECT_EQ(fallback.status, 99);
  EXPECT_NE(fallback.err.find("decoy interpreter library loaded"), std::string::npos) << fallback.err;
}

TEST_F(LauncherRun, InterpreterThatCannotInitialiseExits73) {
  const std::string base = NewLayout("no-stdlib", {.stdlib = false});
  Outcome outcome = RunChild(-1, base + "/launcher", {base + "/launcher", "exit=5"}, Environment());
  EXPECT_EQ(outcome.status, kExitInitialize);
  EXPECT_EQ(outcome.out, "");
  // The interpreter may explain its failure first; the launcher's own line
  // comes last, once.
  const std::string line = "browser_runtime_initialization_failed\n";
  ASSERT_GE(outcome.err.size(), line.size());
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - line.size()), line);
  EXPECT_EQ(outcome.err.find(line), outcome.err.size() - line.size());
  if (outcome.err.size() > line.size()) {
    EXPECT_EQ(outcome.err[outcome.err.size() - line.size() - 1], '\n');
  }
}

// A missing entry module is the module run's failure, not the launcher's.
TEST_F(LauncherRun, MissingEntryModuleIsNotALauncherFailure) {
  const std::string base = NewLayout("no-runtime", {.runtime = false});
  Outcome outcome = RunChild(-1, base + "/launcher", {base + "/launcher"}, Environment());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("host"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("browser_runtime_initialization_failed"), std::string::npos);
}

// Executables in very deep folders: up to 4094 bytes of executable path the
// launcher goes on (and then fails on the search paths), from 4095 bytes on it
// stops at once. Base folders whose joined search paths exceed 4095 bytes stop
// with 72. The dynamic loader cannot expand "$ORIGIN" at these depths, so the
// interpreter library is named through LD_LIBRARY_PATH here.
TEST_F(LauncherRun, LongPathsStopWithTheirStatus) {
  struct Case {
    std::size_t executableLength;
    int status;
  };
  const Case cases[] = {
      {4070 + 9, kExitConfiguration},  // only lib/python3.10/lib-dynload exceeds the limit
      {4080 + 9, kExitConfiguration},  // already lib/python310.zip exceeds it
      {4094, kExitConfiguration},      // longest readable executable path
      {4095, kExitExecutablePath},     // fills the whole buffer: may be cut short
      {4096, kExitExecutablePath},     // beyond the limit: cannot be read at all
      {4400, kExitExecutablePath},
  };
  const std::string launcherName = "/launcher";
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executableLength);
    int dir = DeepFolder("deep" + std::to_string(index++), c.executableLength - launcherName.size());
    ASSERT_GE(dir, 0);
    WriteFileAt(dir, "launcher", launcher_, 0755);
    Outcome outcome = RunChild(dir, "./launcher", {"./launcher", "exit=9"},
                               Environment({std::string("LD_LIBRARY_PATH=") + LAUNCHER_PYTHON_LIBDIR}));
    close(dir);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(WithoutExecutableNameNote(outcome.err), "");
  }
}

}  // namespace
}  // namespace launcher
