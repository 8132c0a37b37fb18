#include "security/runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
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
  // Gives up ownership without closing.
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

// The spawn attributes and file actions of the program, made in the node
// before the keeper is forked: in a process group of its own, every signal
// at its default action, an empty mask, standard error on /dev/null, the
// caller's directory, and no descriptor above the standard three (the
// keeper's own pipes included).
class SpawnSetup {
 public:
  SpawnSetup(const std::string& directory, bool ownGroup) {
    if (::posix_spawnattr_init(&attr_) != 0) throw std::system_error(ENOMEM, std::generic_category(), "spawnattr");
    if (::posix_spawn_file_actions_init(&actions_) != 0) {
      ::posix_spawnattr_destroy(&attr_);
      throw std::system_error(ENOMEM, std::generic_category(), "file_actions");
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int e = ::posix_spawnattr_setflags(
        &attr_, short((ownGroup ? POSIX_SPAWN_SETPGROUP : 0) | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    e = e ? e : ::posix_spawnattr_setpgroup(&attr_, 0);
    e = e ? e : ::posix_spawnattr_setsigmask(&attr_, &none);
    e = e ? e : ::posix_spawnattr_setsigdefault(&attr_, &all);
    e = e ? e : ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    e = e ? e : ::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str());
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

// ---- The keeper: runs in a process forked from the node, so only
// async-signal-safe calls from here to the end of keep().

// Writes one byte, retrying an interrupted write; the result is ignored (a
// node that is gone reads nothing anyway).
void sendByte(int fd, char c) {
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// The parent pid of `pid` from /proc/<pid>/stat, or -1.
pid_t parentOf(const char* pid) {
  char path[64] = "/proc/";
  size_t n = 6;
  for (const char* p = pid; *p && n < sizeof path - 6; ++p) path[n++] = *p;
  for (const char* p = "/stat"; *p; ++p) path[n++] = *p;
  path[n] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return -1;
  // "pid (name) state ppid ...": the name may hold anything, so the fields
  // are read after its last ')'.
  ssize_t close = got - 1;
  while (close >= 0 && buf[close] != ')') --close;
  if (close < 0 || close + 4 >= got) return -1;
  pid_t ppid = 0;
  for (ssize_t i = close + 4; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i) ppid = ppid * 10 + (buf[i] - '0');
  return ppid;
}

// SIGKILL to every process whose parent is this one. Returns how many.
int killChildren() {
  const pid_t self = ::getpid();
  int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int found = 0;
  alignas(8) char buf[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length;
      __builtin_memcpy(&length, buf + at + 16, sizeof length);
      const char* name = buf + at + 19;
      at += length;
      if (name[0] < '1' || name[0] > '9') continue;
      if (parentOf(name) != self) continue;
      pid_t pid = 0;
      for (const char* p = name; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
      ::kill(pid, SIGKILL);
      ++found;
    }
  }
  ::close(fd);
  return found;
}

// Ends the program's group and every process the run started, wherever it
// went: orphans come back to the keeper (their subreaper), so killing its
// children until none is left ends the whole run. The program's group is
// killed first, while the program (alive or a zombie) still holds its id.
void endRun(pid_t program, bool ownGroup) {
  ::kill(program, SIGKILL);
  if (ownGroup) ::kill(-program, SIGKILL);
  for (;;) {
    // Reap whatever has ended; with no child left, nothing of the run is
    // (every live descendant has an ancestor that is a child of the keeper).
    for (;;) {
      pid_t p = ::waitpid(-1, nullptr, WNOHANG);
      if (p > 0) continue;
      if (p < 0 && errno == EINTR) continue;
      if (p < 0 && errno == ECHILD) return;
      break;
    }
    killChildren();
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

// What the keeper needs, all of it prepared before the fork.
struct KeeperSetup {
  int input, output, control, report;  // the keeper's ends, all above 2
  const char* executable;
  char* const* argv;
  char* const* envp;
  const posix_spawnattr_t* attr;
  const posix_spawn_file_actions_t* actions;
  // False: the keeper and the program stay in the node's process group, and
  // the program's exit is reported at once while what it started is ended
  // only when the node asks (it may still be waiting for standard output).
  bool ownGroup;
};

// Signals the keeper does not take from outside: it must live to end the
// run. The program gets every disposition back at default.
constexpr int kKeeperIgnores[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

[[noreturn]] void keep(const KeeperSetup& k) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : kKeeperIgnores) ::sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A group of its own, so a terminal's signals to the node's group do not
  // reach it; the subreaper mark brings every orphan of the run back here.
  if (k.ownGroup) ::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    sendByte(k.report, 'F');
    ::_exit(1);
  }
  // Standard input and output for the program; 3 and 4 the keeper's own
  // pipes; every other descriptor of the node is closed.
  int in = ::fcntl(k.input, F_DUPFD, 10), out = ::fcntl(k.output, F_DUPFD, 10);
  int control = ::fcntl(k.control, F_DUPFD, 10), report = ::fcntl(k.report, F_DUPFD, 10);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0 && null < 10) null = ::fcntl(null, F_DUPFD, 10);
  if (in < 0 || out < 0 || control < 0 || report < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
      ::dup2(null, 2) < 0 || ::dup2(control, 3) < 0 || ::dup2(report, 4) < 0 ||
      ::syscall(SYS_close_range, 5u, ~0u, 0u) != 0) {
    sendByte(report >= 0 ? report : k.report, 'F');
    ::_exit(1);
  }
  control = 3;
  report = 4;
  // The program's own start is a spawn from the keeper (no copy of its
  // memory), with the attributes the node prepared.
  pid_t program = -1;
  const bool spawned = ::posix_spawn(&program, k.executable, k.actions, k.attr, k.argv, k.envp) == 0;
  ::close(0);
  ::close(1);
  if (!spawned) {
    sendByte(report, 'F');
    ::_exit(1);
  }
  int pidfd = int(::syscall(SYS_pidfd_open, program, 0));
  if (pidfd < 0) {
    // No way to watch it.
    endRun(program, k.ownGroup);
    sendByte(report, 'F');
    ::_exit(1);
  }
  sendByte(report, 'S');

  bool zero = false, exited = false;
  for (;;) {
    pollfd fds[2] = {{control, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // only EINTR: the keeper takes no handled signal
    if (fds[1].revents) {
      siginfo_t info{};
      if (::waitid(P_PID, id_t(program), &info, WEXITED | WNOWAIT) == 0) {
        zero = info.si_code == CLD_EXITED && info.si_status == 0;
        exited = true;
        break;
      }
      continue;
    }
    if (fds[0].revents) {
      char c = 0;
      ssize_t n = ::read(control, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1 && c == 't') {
        ::kill(program, SIGTERM);
        continue;
      }
      // 'k', or the node closed its end (it finished or died): end it all.
      break;
    }
  }
  if (exited && !k.ownGroup) {
    // Reports the exit, then leaves the rest of the run until the node
    // sends 'k' or closes its end.
    sendByte(report, zero ? '0' : '1');
    char c = 0;
    while (::read(control, &c, 1) < 0 && errno == EINTR) {
    }
    endRun(program, k.ownGroup);
    ::_exit(0);
  }
  endRun(program, k.ownGroup);
  sendByte(report, zero ? '0' : '1');
  ::_exit(0);
}

// ---- Back in the node.

}  // namespace

// The run's keeper process as the node sees it: a control pipe to ask it to
// stop or end the run, and a report pipe it answers on. Every way out ends
// the run and reaps the keeper.
class ChildKeeper {
 public:
  ChildKeeper(pid_t pid, Fd& control, Fd& report) : pid_(pid), control_(control.get()), report_(report.get()) {
    control.release();
    report.release();
  }
  ~ChildKeeper() {
    if (!reaped_) {
      // The end of the control stream ends the run; the keeper exits once
      // every process of it is gone.
      closeControl();
      siginfo_t info{};
      while (::waitid(P_PID, id_t(pid_), &info, WEXITED) < 0 && errno == EINTR) {
      }
    }
    closeControl();
    ::close(report_);
  }
  ChildKeeper(const ChildKeeper&) = delete;
  ChildKeeper& operator=(const ChildKeeper&) = delete;

  // Waits for the keeper's first report: whether the program was executed.
  // A keeper that could not start it has exited and is reaped here.
  bool started() {
    char c = 0;
    ssize_t n;
    while ((n = ::read(report_, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 && c == 'S') return true;
    reap(true);
    return false;
  }
  // Readable once the program exited (its status is then waiting) or the
  // keeper is gone.
  int exitFd() const { return report_; }
  // SIGTERM to the program.
  bool terminate() const { return command('t'); }
  // SIGKILL to the program and every process it started.
  bool killAll() const { return command('k'); }
  // Called once exitFd is readable: whether the program exited by itself
  // with status 0.
  bool exitStatus() {
    char c = 0;
    ssize_t n;
    while ((n = ::read(report_, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 && c == '0';
  }
  // Has the keeper end what is left of the run, then reaps it. With
  // `endByClose` false the control pipe stays open, so a later command from
  // another thread is a write into a pipe without reader, never into a
  // reused descriptor.
  void reap(bool endByClose) {
    if (endByClose) {
      closeControl();
    } else {
      PipeSignalGuard pipeSignal;
      if (!killAll()) pipeSignal.raised();
    }
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED) < 0) {
      if (errno != EINTR) fail("waitid");
    }
    reaped_ = true;
  }

 private:
  // False when the keeper is gone (EPIPE, whose SIGPIPE the caller takes back).
  bool command(char c) const {
    if (control_ < 0) return true;
    ssize_t n;
    while ((n = ::write(control_, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 || errno != EPIPE;
  }
  void closeControl() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
  }
  pid_t pid_;
  int control_, report_;
  bool reaped_ = false;
};

namespace {

// Forks the run's keeper, which starts the program with its standard input
// and output on new pipes; the node's ends (`inWrite`, `outRead`) are left
// non-blocking. Null when the program could not be executed. Failures of the
// node's own calls throw, with nothing of the run left behind.
std::unique_ptr<ChildKeeper> startKeeper(const ChildRun& run, Fd& inWrite, Fd& outRead) {
  Fd inRead, outWrite, controlRead, controlWrite, reportRead, reportWrite;
  makePipe(inRead, inWrite);
  makePipe(outRead, outWrite);
  makePipe(controlRead, controlWrite);
  makePipe(reportRead, reportWrite);
  std::vector<char*> argv = pointers(run.args, &run.executable);
  std::vector<char*> envp = pointers(run.environment, nullptr);
  const SpawnSetup spawn(run.directory, run.ownGroup);
  const KeeperSetup setup{inRead.get(),           outWrite.get(), controlRead.get(), reportWrite.get(),
                          run.executable.c_str(), argv.data(),    envp.data(),       spawn.attr(),
                          spawn.actions(),        run.ownGroup};
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) keep(setup);
  inRead.reset();
  outWrite.reset();
  controlRead.reset();
  reportWrite.reset();
  auto child = std::make_unique<ChildKeeper>(pid, controlWrite, reportRead);
  if (!child->started()) return nullptr;
  nonBlocking(inWrite.get());
  nonBlocking(outRead.get());
  return child;
}

int pollTimeout(std::optional<Clock::time_point> next, Clock::time_point now) {
  if (!next) return -1;
  if (*next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return int(std::min<int64_t>(ms, 60000));
}

void earliest(std::optional<Clock::time_point>& next, Clock::time_point t) {
  if (!next || t < *next) next = t;
}

}  // namespace

ChildResult runChild(const ChildRun& run) {
  ChildResult r;
  Fd inWrite, outRead;
  PipeSignalGuard pipeSignal;
  std::unique_ptr<ChildKeeper> keeper = startKeeper(run, inWrite, outRead);
  if (!keeper) return r;
  r.started = true;
  ChildKeeper& child = *keeper;

  const Clock::time_point deadline = Clock::now() + run.deadline;
  size_t written = 0;
  if (run.input.empty()) inWrite.reset();
  bool exited = false, ending = false;
  std::optional<Clock::time_point> killAt, drainUntil;

  auto killNow = [&] {
    if (!child.killAll()) pipeSignal.raised();
    r.killed = true;
    // A killed child's output is no longer waited for.
    outRead.reset();
  };
  auto end = [&](Clock::time_point now) {
    ending = true;
    if (run.stopGrace) {
      if (!child.terminate()) pipeSignal.raised();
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
    } else if (!outRead.open()) {
      break;
    } else if (now >= *drainUntil) {
      r.outputHeld = true;
      break;
    }

    std::optional<Clock::time_point> next;
    if (!exited && !ending) earliest(next, deadline);
    if (!exited && killAt && !r.killed) earliest(next, *killAt);
    if (exited) earliest(next, *drainUntil);

    pollfd fds[4];
    int n = 0, iChild = -1, iOut = -1, iIn = -1, iCancel = -1;
    if (!exited) fds[iChild = n++] = {child.exitFd(), POLLIN, 0};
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
      bool zero = child.exitStatus();
      // With a group of its own the keeper ended the run before it
      // reported; else what the program started is ended when the drain is
      // over (the keeper's end, when this returns).
      if (run.ownGroup) child.reap(true);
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
  std::unique_ptr<ChildKeeper> keeper = startKeeper(run, inWrite, outRead);
  if (!keeper) return nullptr;
  std::unique_ptr<RunningChild> child(new RunningChild(std::move(keeper), inWrite.get(), outRead.get()));
  inWrite.release();
  outRead.release();
  return child;
}

RunningChild::RunningChild(std::unique_ptr<ChildKeeper> keeper, int input, int output)
    : keeper_(std::move(keeper)), input_(input), output_(output) {}

RunningChild::~RunningChild() {
  closeInput();
  closeOutput();
  if (!reaped_) {
    kill();
    wait();
  }
}

int RunningChild::exitFd() const { return keeper_->exitFd(); }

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
  // A command to the keeper, whose control pipe stays open while this
  // object lives; once the keeper is gone it is a write without reader.
  PipeSignalGuard pipeSignal;
  if (!keeper_->killAll()) pipeSignal.raised();
}

bool RunningChild::wait() {
  bool zero = false;
  try {
    pollfd fd{keeper_->exitFd(), POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    zero = keeper_->exitStatus();
    keeper_->reap(false);
  } catch (const std::system_error&) {
    zero = false;
  }
  reaped_ = true;
  return zero;
}

}  // namespace security
