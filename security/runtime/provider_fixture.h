// Test support for provider children: a private temporary directory with a
// workspace and a script for the stand-in provider, a configuration pinning
// the stand-in and the script, and the check that no child of the test is
// left running.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/encoding.h"
#include "security/json.h"
#include "security/runtime/local_probe.h"

namespace security::testing {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The JSON string literal of the text.
inline std::string jsonString(const std::string& s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

inline std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return path;
  return buf;
}

// Processes whose parent is this test process and that have not ended.
// Zombies of orphaned descendants (this process is their subreaper) are
// reaped on the way.
inline std::vector<pid_t> runningChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = ::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = readAll("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = ::atoi(stat.c_str() + close + 4);
    if (ppid == ::getpid() && state != 'Z' && state != 'X') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

class ProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned descendants of provider children come back to this process,
    // so the check below sees every process a run left behind.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string pattern = std::filesystem::temp_directory_path().string() + "/orv-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = resolved(pattern);
    workspace = dir + "/workspace";
    std::filesystem::create_directory(workspace);
    script = dir + "/provider.json";
    interpreter = resolved(ORV_STAND_IN_PROVIDER);
  }

  void TearDown() override {
    // A child killed by the run may take a moment to be seen as ended.
    std::vector<pid_t> left = runningChildren();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = runningChildren();
    }
    EXPECT_TRUE(left.empty()) << "a provider child outlived its run";
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::filesystem::remove_all(dir);
  }

  // Writes the stand-in's script and returns a configuration pinning the
  // stand-in and the script as they are now.
  LocalResourceProcess configure(const std::string& scriptJSON) {
    writeText(script, scriptJSON);
    LocalResourceProcess c;
    c.executable = interpreter;
    c.args = List<std::string>(std::vector<std::string>{"-I", script, "--readiness"});
    c.directory = workspace;
    c.pins = Map<std::string>{{interpreter, Hash(readAll(interpreter))}, {script, Hash(readAll(script))}};
    c.pins.markPresent();
    c.provider = "codex";
    c.runtimeHash = Hash("runtime");
    return c;
  }

  // A fence of the configured provider asking for the workspace only.
  static TaskFence workspaceFence(const LocalResourceProcess& c) {
    TaskFence f;
    f.provider = c.provider;
    f.runtimeHash = c.runtimeHash;
    f.resources = List<std::string>(std::vector<std::string>{"workspace"});
    return f;
  }

  // A readiness reply of the configured provider reporting `version`.
  static std::string readinessReply(const LocalResourceProcess& c, const std::string& version,
                                    const std::string& profile = Hash("profile")) {
    ReadinessReply r;
    r.version = 1;
    r.provider = c.provider;
    r.runtimeHash = c.runtimeHash;
    r.profileHash = profile;
    r.versions = Map<std::string>{{"workspace", version}};
    r.versions.markPresent();
    r.localAuth = "logged_in";
    return Canonical(r);
  }

  // Short limits so deadline paths take milliseconds.
  static LocalProcessTiming fastTiming() {
    LocalProcessTiming t;
    t.readiness = std::chrono::milliseconds(1500);
    t.generation = std::chrono::milliseconds(1500);
    t.stopGrace = std::chrono::milliseconds(300);
    return t;
  }

  std::string dir, workspace, script, interpreter;
};

}  // namespace security::testing
