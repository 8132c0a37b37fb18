// Test support shared by the tests that run child processes: small file
// helpers and the check that no child of the test process is left running.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/json.h"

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

// Fails the test when a child of this process is still running a moment
// after the test (a child killed by a run, or a descendant a test left to
// end by itself, may take up to four seconds to be seen as ended), and kills
// what is left.
inline void expectNoChildren() {
  std::vector<pid_t> left = runningChildren();
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = runningChildren();
  }
  EXPECT_TRUE(left.empty()) << "a child process outlived its run";
  for (pid_t p : left) ::kill(p, SIGKILL);
}

}  // namespace security::testing
