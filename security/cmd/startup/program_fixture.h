// Runs a built program (the node program unless another is named) as a user
// would: a started child with its output pipes, one request line on its
// socket, a provisioned directory. A test program that includes it defines
// ORVANDE_PROGRAM as the path of the built node program.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "security/ledger_fixture.h"

namespace security::node {

using testing::TempDir;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  ::close(fd);
  return s;
}

// A started program with its output pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// With `noFile` above 0 the program starts with that soft and hard limit on
// descriptors. `program` is the node program unless another is named.
inline Child start(const std::vector<std::string>& args, rlim_t noFile = 0, const char* program = ORVANDE_PROGRAM) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::umask(022);  // the program must not rely on the caller's mask
    if (noFile > 0) {
      rlimit lim{noFile, noFile};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Child{pid, out[0], err[0]};
}

inline int waitFor(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline Result run(const std::vector<std::string>& args, const char* program = ORVANDE_PROGRAM) {
  Child c = start(args, 0, program);
  Result r;
  std::thread errReader([&] { r.err = drain(c.err); });
  r.out = drain(c.out);
  errReader.join();
  r.status = waitFor(c.pid);
  return r;
}

// A connection to the socket at path; -1 when none is taken.
inline int dialSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request line on the socket; the reply line without its newline.
inline std::string ask(const std::string& socketPath, const std::string& line) {
  const int fd = dialSocket(socketPath);
  if (fd < 0) return "connect failed";
  std::string req = line + "\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  std::string reply = drain(fd);
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

// The socket file appears when the program binds, a moment before it
// listens, and a program killed earlier leaves its file behind: so the socket
// is up once a connection to it is taken, not once the file is there. The
// probe connection closes at once, without a request.
inline bool waitForSocket(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      const int fd = dialSocket(path);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A directory provisioned by `program` (the node program unless named).
struct Provisioned {
  TempDir base;
  std::string dir = base.path() + "/node";
  std::string socket = dir + "/broker.sock";
  explicit Provisioned(const std::string& device = "dev1", const std::string& network = "net1",
                       const char* program = ORVANDE_PROGRAM) {
    Result r = run({"-provision", "-directory", dir, "-device", device, "-network", network}, program);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
};

}  // namespace security::node
