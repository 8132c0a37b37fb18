#include "security/runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string_view>
#include <system_error>

#include "security/runtime/child_keeper_image.h"
#include "security/rejected.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;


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

// The descriptors the keeper's spawn sets up are 0 to 4; the node's ends
// are numbered above them.
constexpr int kKeeperFirstFree = 5;

// A close-on-exec descriptor numbered above the keeper's five, so the
// spawn's dup2 onto 0 to 4 can never overwrite another pipe's end.
int aboveStandard(int fd) {
  if (fd >= kKeeperFirstFree) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kKeeperFirstFree);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) failErrno("pipe2");
  int r = aboveStandard(p[0]);
  int w = aboveStandard(p[1]);
  if (r < 0 || w < 0) {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    failErrno("fcntl");
  }
  readEnd.adopt(r);
  writeEnd.adopt(w);
}

void nonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) failErrno("fcntl");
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

// The keeper program (child_keeper.cc), built with the library and held
// in a sealed memory file for the life of the process, so a run never
// depends on a file outside the node. Its path through /proc names the
// node's descriptor, which the spawned process still holds when it executes.
const std::string& keeperPath() {
  static const std::string path = [] {
    const std::string_view image = childKeeperImage();
    int made = int(::syscall(SYS_memfd_create, "child-keeper", unsigned(MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (made < 0) failErrno("memfd_create");
    // Above the descriptors the keeper's spawn sets up.
    Fd fd(::fcntl(made, F_DUPFD_CLOEXEC, kKeeperFirstFree));
    ::close(made);
    if (!fd.open()) failErrno("fcntl");
    for (size_t done = 0; done < image.size();) {
      ssize_t w = ::write(fd.get(), image.data() + done, image.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failErrno("write");
      done += size_t(w);
    }
    if (::fchmod(fd.get(), 0500) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      failErrno("seal");
    }
    std::string p = "/proc/self/fd/" + std::to_string(fd.get());
    fd.release();
    return p;
  }();
  return path;
}

// The keeper's spawn: the program's standard input and output on 0 and 1,
// /dev/null on 2, the control and report pipes on 3 and 4, every signal at
// its default action and an empty mask; with `ownGroup`, a process group of
// its own. Every other descriptor of the node is close-on-exec or closed by
// the keeper at once.
class KeeperSpawn {
 public:
  KeeperSpawn(int input, int output, int control, int report, bool ownGroup) {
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
    // The sources are all numbered from kKeeperFirstFree, so no dup2 here
    // overwrites another's source.
    e = e ? e : ::posix_spawn_file_actions_adddup2(&actions_, input, 0);
    e = e ? e : ::posix_spawn_file_actions_adddup2(&actions_, output, 1);
    e = e ? e : ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_RDWR, 0);
    e = e ? e : ::posix_spawn_file_actions_adddup2(&actions_, control, 3);
    e = e ? e : ::posix_spawn_file_actions_adddup2(&actions_, report, 4);
    if (e != 0) {
      destroy();
      throw std::system_error(e, std::generic_category(), "spawn setup");
    }
  }
  ~KeeperSpawn() { destroy(); }
  KeeperSpawn(const KeeperSpawn&) = delete;
  KeeperSpawn& operator=(const KeeperSpawn&) = delete;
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
      if (errno != EINTR) failErrno("waitid");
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
  const std::string& keeper = keeperPath();
  const std::string ownGroup = run.ownGroup ? "1" : "0";
  std::vector<std::string> keeperArgs{ownGroup, run.directory, run.executable, run.executable};
  keeperArgs.insert(keeperArgs.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv = pointers(keeperArgs, &keeper);
  std::vector<char*> envp = pointers(run.environment, nullptr);
  const KeeperSpawn spawn(inRead.get(), outWrite.get(), controlRead.get(), reportWrite.get(), run.ownGroup);
  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, keeper.c_str(), spawn.actions(), spawn.attr(), argv.data(), envp.data())) {
    throw std::system_error(e, std::generic_category(), "spawn keeper");
  }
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
      failErrno("poll");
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
