/*
 * Builds isolated networks for tests and runs child processes in them. Creating a pair runs the
 * `ip` tool to make two namespaces and a veth link, then polls until both ends are running; its
 * destructor deletes the namespaces that were made. Work inside a namespace happens on a temporary
 * thread or in a forked child, so the calling thread stays where it was. Child processes are
 * started with fork and exec, and their result comes back as an exit status, or -1 when there is
 * none.
 */
#include "security/wake/test_netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace security::wake::testing {
namespace {

// The pointers refer to the strings in `args`, which must outlive the result and stay unchanged.
// The final null marks the end of the list for exec.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Retries when a signal interrupts the wait. A child that exits with 3 gives 3; one killed by a
// signal gives -1.
int waitStatus(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Tells apart pairs made by one process, while the process id tells apart test processes running
// at once.
std::atomic<int> counter{0};

}  // namespace

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw = argvOf(args);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(raw[0], raw.data());
    // Reached just when exec fails. _exit skips the exit handlers and buffered output copied from
    // the parent, which would otherwise run or appear twice.
    _exit(127);
  }
  return waitStatus(pid);
}

bool EnterNetns(const std::string& ns) {
  std::string path = "/run/netns/" + ns;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Moves the calling thread alone. The flag makes the call fail if the file is some other kind of
  // namespace.
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

void RunInNetns(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  // An exception leaving a thread would end the process, so it is stored and rethrown in the
  // caller. The join makes `failure` visible without a lock.
  std::thread t([&] {
    try {
      if (!EnterNetns(ns)) throw std::runtime_error("cannot enter network namespace " + ns);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

bool NetnsPair::ip(const std::string& ns, std::vector<std::string> args) const {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv) == 0;
}

std::unique_ptr<NetnsPair> NetnsPair::Create(const std::string& tag, const std::string& subnet, int prefix,
                                             std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return nullptr;
  }
  std::unique_ptr<NetnsPair> p(new NetnsPair);
  // With tag "wk", process 4321 and a counter of 0, the id is "4321x0", the left namespace
  // "wk4321x0a" and its interface "wka4321x0".
  std::string id = std::to_string(getpid()) + "x" + std::to_string(counter++);
  p->left_ = tag + id + "a";
  p->right_ = tag + id + "b";
  p->leftIf_ = tag + "a" + id;
  p->rightIf_ = tag + "b" + id;
  // Linux allows 15 characters and a terminating zero. Both names have the same length, so
  // checking one is enough.
  if (p->leftIf_.size() > 15) {
    *why = "interface names too long";
    return nullptr;
  }
  p->leftAddr_ = subnet + ".1";
  p->rightAddr_ = subnet + ".2";
  std::string plen = "/" + std::to_string(prefix);
  for (const auto& ns : {p->left_, p->right_}) {
    if (RunCommand({"ip", "netns", "add", ns}) != 0) {
      *why = "cannot create network namespace " + ns + " (ip netns add failed)";
      return nullptr;  // the destructor removes what was made
    }
    // Added after success, so the destructor deletes no namespace that this object failed to
    // create.
    p->made_.push_back(ns);
  }
  // The order matters: the link must exist before it gets addresses, and its peer is created
  // directly in the right namespace. The chain stops at the first failure.
  bool ok =
      p->ip(p->left_, {"link", "add", p->leftIf_, "type", "veth", "peer", "name", p->rightIf_, "netns", p->right_}) &&
      p->ip(p->left_, {"link", "set", "lo", "up"}) && p->ip(p->right_, {"link", "set", "lo", "up"}) &&
      p->ip(p->left_, {"addr", "add", p->leftAddr_ + plen, "brd", "+", "dev", p->leftIf_}) &&
      p->ip(p->right_, {"addr", "add", p->rightAddr_ + plen, "brd", "+", "dev", p->rightIf_}) &&
      p->ip(p->left_, {"link", "set", p->leftIf_, "up"}) && p->ip(p->right_, {"link", "set", p->rightIf_, "up"});
  // A veth end set up is not yet carrying traffic: the kernel turns it on
  // a moment later, and drops what is sent before. Wait for both ends.
  if (!ok || !p->running(p->left_, p->leftIf_) || !p->running(p->right_, p->rightIf_)) {
    *why = "cannot set up the veth pair between the test namespaces";
    return nullptr;
  }
  return p;
}

bool NetnsPair::running(const std::string& ns, const std::string& interface) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool up = false;
    RunInNetns(ns, [&] {
      // Created on the thread inside the namespace, because the flags are looked up among the
      // interfaces of the socket's own namespace.
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      ifreq req{};
      std::strncpy(req.ifr_name, interface.c_str(), IFNAMSIZ - 1);
      up = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING) != 0;
      close(fd);
    });
    if (up) return true;
    // Checked after the look at the flags, so an interface that is already up succeeds at once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace also removes its veth end, and the peer goes with it.
  for (const auto& ns : made_) RunCommand({"ip", "netns", "del", ns});
}

ProgramResult RunProgram(const ProgramRun& run) {
  // An ignored signal stays ignored across exec, so the child also gets a write error instead of
  // being killed when its reader is gone.
  signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test with our write
  std::vector<std::string> args = {run.path};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> raw = argvOf(args);
  std::string nsPath = run.netns.empty() ? "" : "/run/netns/" + run.netns;

  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends, while the dup2 copies below survive.
  // Otherwise the child would hold the write end of its own input and not see it end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  // Closed before the fork, so neither process holds a reader when the child first writes.
  if (run.output == ProgramRun::Output::ReaderGone) {
    close(out[0]);
    out[0] = -1;
  }
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    if (!nsPath.empty()) {
      int fd = open(nsPath.c_str(), O_RDONLY);
      // 126 here, 125 for the stack limit and 127 for exec come back as the status, which shows
      // the step that failed.
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
    }
    dup2(run.inputFd >= 0 ? run.inputFd : in[0], 0);
    if (run.stackBytes != 0) {
      rlimit limit{run.stackBytes, run.stackBytes};
      if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(125);
    }
    if (run.output == ProgramRun::Output::Closed) {
      close(1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    execv(raw[0], raw.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or the reads below would not reach end of
  // file after the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t sent = 0;
  while (run.inputFd < 0 && sent < run.input.size()) {
    ssize_t n = write(in[1], run.input.data() + sent, run.input.size() - sent);
    if (n <= 0) break;  // the child stopped reading
    sent += size_t(n);
  }
  // Signals end of input to the child, also when nothing was written.
  close(in[1]);

  ProgramResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the pipes still to be read: 2 normally, 1 when the output reader is gone. poll skips an
  // entry whose descriptor is negative.
  int open = (out[0] >= 0 ? 1 : 0) + 1;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well, because the pipe may still hold data; the end is reached when
      // read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Waits after draining both pipes, since a child blocked on a full pipe would not exit.
  result.status = waitStatus(pid);
  return result;
}

}  // namespace security::wake::testing
