#include "security/runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  bool open() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  void release() { fd_ = -1; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec descriptor numbered 3 or above, so the child's dup2 onto 0
// and 1 can never overwrite the other pipe's end.
int aboveStandard(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
  int r = aboveStandard(p[0]);
  int w = aboveStandard(p[1]);
  if (r < 0 || w < 0) {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    fail("fcntl");
  }
  readEnd.adopt(r);
  writeEnd.adopt(w);
}

void nonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
}

// The spawn attributes and file actions of a provider child.
class SpawnSetup {
 public:
  SpawnSetup(int stdinFd, int stdoutFd, const std::string& directory, bool ownGroup = true) {
    if (::posix_spawnattr_init(&attr_) != 0) throw std::system_error(ENOMEM, std::generic_category(), "spawnattr");
    if (::posix_spawn_file_actions_init(&actions_) != 0) {
      ::posix_spawnattr_destroy(&attr_);
      throw std::system_error(ENOMEM, std::generic_category(), "file_actions");
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    int e = ::posix_spawnattr_setflags(&attr_, flags);
    e = e ? e : ::posix_spawnattr_setpgroup(&attr_, 0);
    e = e ? e : ::posix_spawnattr_setsigmask(&attr_, &none);
    e = e ? e : ::posix_spawnattr_setsigdefault(&attr_, &all);
    e = e ? e : ::posix_spawn_file_actions_adddup2(&actions_, stdinFd, 0);
    e = e ? e : ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1);
    e = e ? e : ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    e = e ? e : ::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str());
    // Every other descriptor of the node, whether or not marked
    // close-on-exec, is closed before the program runs.
    e = e ? e : ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (e != 0) {
      destroy();
      throw std::system_error(e, std::generic_category(), "spawn setup");
    }
  }
  ~SpawnSetup() { destroy(); }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  void destroy() {
    if (!alive_) return;
    alive_ = false;
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool alive_ = true;
};

std::vector<char*> pointers(const std::vector<std::string>& xs, const std::string* first) {
  std::vector<char*> out;
  out.reserve(xs.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& x : xs) out.push_back(const_cast<char*>(x.c_str()));
  out.push_back(nullptr);
  return out;
}

// Keeps SIGPIPE of a write into a closed pipe away from the node: the signal
// is blocked for this thread while the run lasts, and one that our own write
// raised is taken back before the mask is restored.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~PipeSignalGuard() {
    if (raised_ && !pendingBefore_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool pendingBefore_ = false;
  bool raised_ = false;
};

// The started child: kills and reaps it on every way out.
class Child {
 public:
  Child(pid_t pid, int pidfd, bool ownGroup = true) : pid_(pid), pidfd_(pidfd), ownGroup_(ownGroup) {}
  ~Child() {
    if (reaped_) return;
    killAll();
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pidfd() const { return pidfd_.get(); }
  void terminate() const { ::kill(pid_, SIGTERM); }
  // SIGKILL to the child and to its whole group. Only called while the child
  // is not reaped, so its pid (the group's id) cannot have been reused.
  void killAll() const {
    ::kill(pid_, SIGKILL);
    if (ownGroup_) ::killpg(pid_, SIGKILL);
  }
  // Called once the pidfd reported the exit: kills what is left of the group
  // while the exited child still holds its id, then reaps the child. Returns
  // whether it exited by itself with status 0.
  bool reap() {
    siginfo_t info{};
    while (::waitid(P_PIDFD, id_t(pidfd_.get()), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) fail("waitid");
    }
    if (ownGroup_) ::killpg(pid_, SIGKILL);
    siginfo_t done{};
    while (::waitid(P_PIDFD, id_t(pidfd_.get()), &done, WEXITED) < 0) {
      if (errno != EINTR) fail("waitid");
    }
    reaped_ = true;
    return info.si_code == CLD_EXITED && info.si_status == 0;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool ownGroup_;
  bool reaped_ = false;
};

int pollTimeout(std::optional<Clock::time_point> next, Clock::time_point now) {
  if (!next) return -1;
  if (*next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return int(std::min<int64_t>(ms, 60000));
}

void earliest(std::optional<Clock::time_point>& next, Clock::time_point t) {
  if (!next || t < *next) next = t;
}

// Starts the run's program with its standard input and output on new
// pipes; the node's ends (`inWrite`, `outRead`) are left non-blocking, and
// `pidfd` is a descriptor that poll reports readable once the child exited.
// False when the program could not be executed. Failures of the node's own
// calls throw, with no child left behind.
bool spawn(const ChildRun& run, Fd& inWrite, Fd& outRead, pid_t& pid, int& pidfd) {
  Fd inRead, outWrite;
  makePipe(inRead, inWrite);
  makePipe(outRead, outWrite);
  // Only the node's ends, which are open files of their own.
  nonBlocking(inWrite.get());
  nonBlocking(outRead.get());
  SpawnSetup setup(inRead.get(), outWrite.get(), run.directory, run.ownGroup);
  std::vector<char*> argv = pointers(run.args, &run.executable);
  std::vector<char*> envp = pointers(run.environment, nullptr);
  if (::posix_spawn(&pid, run.executable.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data()) != 0) {
    return false;
  }
  pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int saved = errno;
    ::kill(pid, SIGKILL);
    if (run.ownGroup) ::killpg(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(saved, std::generic_category(), "pidfd_open");
  }
  return true;
}

}  // namespace

ChildResult runChild(const ChildRun& run) {
  ChildResult r;
  Fd inWrite, outRead;
  PipeSignalGuard pipeSignal;
  pid_t pid = -1;
  int pidfd = -1;
  if (!spawn(run, inWrite, outRead, pid, pidfd)) return r;
  r.started = true;
  Child child(pid, pidfd, run.ownGroup);

  const Clock::time_point deadline = Clock::now() + run.deadline;
  size_t written = 0;
  if (run.input.empty()) inWrite.reset();
  bool exited = false, ending = false;
  std::optional<Clock::time_point> killAt, drainUntil;

  auto killNow = [&] {
    child.killAll();
    r.killed = true;
    // A killed child's output is no longer waited for.
    outRead.reset();
  };
  auto end = [&](Clock::time_point now) {
    ending = true;
    if (run.stopGrace) {
      child.terminate();
      killAt = now + *run.stopGrace;
    } else {
      killNow();
    }
  };

  char buf[16384];
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!exited) {
      if (!ending && now >= deadline) {
        r.deadlineReached = true;
        end(now);
      }
      if (killAt && !r.killed && now >= *killAt) killNow();
    } else if (!outRead.open() || now >= *drainUntil) {
      r.outputHeld = outRead.open();
      break;
    }

    std::optional<Clock::time_point> next;
    if (!exited && !ending) earliest(next, deadline);
    if (!exited && killAt && !r.killed) earliest(next, *killAt);
    if (exited) earliest(next, *drainUntil);

    pollfd fds[4];
    int n = 0, iChild = -1, iOut = -1, iIn = -1, iCancel = -1;
    if (!exited) fds[iChild = n++] = {child.pidfd(), POLLIN, 0};
    if (outRead.open()) fds[iOut = n++] = {outRead.get(), POLLIN, 0};
    if (inWrite.open()) fds[iIn = n++] = {inWrite.get(), POLLOUT, 0};
    if (run.cancel && !ending && !exited) fds[iCancel = n++] = {run.cancel->fd(), POLLIN, 0};
    int ready = ::poll(fds, nfds_t(n), pollTimeout(next, now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (ready == 0) continue;

    if (iIn >= 0 && fds[iIn].revents) {
      size_t chunk = std::min<size_t>(run.input.size() - written, 65536);
      ssize_t w = ::write(inWrite.get(), run.input.data() + written, chunk);
      if (w > 0) {
        written += size_t(w);
        if (written == run.input.size()) inWrite.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child closed its standard input (EPIPE) or it failed: the
        // rest of the input is not delivered.
        if (errno == EPIPE) pipeSignal.raised();
        inWrite.reset();
      }
    }
    if (iOut >= 0 && fds[iOut].revents) {
      ssize_t got = ::read(outRead.get(), buf, sizeof buf);
      if (got > 0) {
        if (r.output.size() + size_t(got) > run.outputLimit) {
          r.overflow = true;
          if (!exited) {
            killNow();
          } else {
            outRead.reset();
          }
        } else {
          r.output.append(buf, size_t(got));
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        outRead.reset();
      }
    }
    if (iCancel >= 0 && fds[iCancel].revents && !ending) {
      r.cancelled = true;
      end(Clock::now());
    }
    if (iChild >= 0 && fds[iChild].revents) {
      bool zero = child.reap();
      exited = true;
      r.exitedZero = zero && !r.killed;
      inWrite.reset();
      drainUntil = Clock::now() + run.outputDrain;
    }
  }
  return r;
}

std::unique_ptr<RunningChild> RunningChild::start(const ChildRun& run) {
  Fd inWrite, outRead;
  pid_t pid = -1;
  int pidfd = -1;
  if (!spawn(run, inWrite, outRead, pid, pidfd)) return nullptr;
  std::unique_ptr<RunningChild> child(new RunningChild(pid, pidfd, inWrite.get(), outRead.get(), run.ownGroup));
  inWrite.release();
  outRead.release();
  return child;
}

RunningChild::~RunningChild() {
  closeInput();
  closeOutput();
  if (!reaped_) {
    kill();
    wait();
  }
  ::close(pidfd_);
}

ssize_t RunningChild::write(const char* data, size_t n) {
  ssize_t w;
  int saved;
  {
    PipeSignalGuard pipeSignal;
    w = ::write(input_, data, n);
    saved = errno;
    if (w < 0 && saved == EPIPE) pipeSignal.raised();
  }
  errno = saved;
  return w;
}

void RunningChild::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void RunningChild::closeOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

void RunningChild::kill() const {
  // Through the pidfd, which names this child even after it was reaped and
  // its pid reused; the group only while the child is not reaped.
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  if (ownGroup_ && !reaped_) ::killpg(pid_, SIGKILL);
}

bool RunningChild::wait() {
  siginfo_t info{};
  while (::waitid(P_PIDFD, id_t(pidfd_), &info, WEXITED) < 0) {
    if (errno != EINTR) {
      reaped_ = true;
      return false;
    }
  }
  reaped_ = true;
  return info.si_code == CLD_EXITED && info.si_status == 0;
}

}  // namespace security
