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
#include "security/runtime/process_fixture.h"

namespace security::testing {

// A configuration running the stand-in `interpreter` on `script` in
// `workspace`, both pinned as they are now.
inline LocalResourceProcess standInProcess(const std::string& interpreter, const std::string& script,
                                           const std::string& workspace, const std::string& runtimeHash = Hash("runtime"),
                                           const std::string& profileHash = "") {
  LocalResourceProcess c;
  c.executable = interpreter;
  c.args = List<std::string>(std::vector<std::string>{"-I", script, "--readiness"});
  c.directory = workspace;
  c.pins = Map<std::string>{{interpreter, Hash(readAll(interpreter))}, {script, Hash(readAll(script))}};
  c.pins.markPresent();
  c.provider = "codex";
  c.runtimeHash = runtimeHash;
  c.profileHash = profileHash;
  return c;
}

// A readiness reply of the configured provider reporting `version` for the
// workspace.
inline std::string standInReadiness(const LocalResourceProcess& c, const std::string& version,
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
    expectNoChildren();
    std::filesystem::remove_all(dir);
  }

  // Writes the stand-in's script and returns a configuration pinning the
  // stand-in and the script as they are now.
  LocalResourceProcess configure(const std::string& scriptJSON) {
    writeText(script, scriptJSON);
    return standInProcess(interpreter, script, workspace);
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
    return standInReadiness(c, version, profile);
  }

  // Short limits so deadline paths take seconds, not minutes, with room for
  // a sanitizer build of the stand-in on a loaded machine.
  static LocalProcessTiming fastTiming() {
    LocalProcessTiming t;
    t.readiness = std::chrono::milliseconds(4000);
    t.generation = std::chrono::milliseconds(4000);
    t.stopGrace = std::chrono::milliseconds(300);
    return t;
  }

  std::string dir, workspace, script, interpreter;
};

}  // namespace security::testing
