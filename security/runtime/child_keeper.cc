// The keeper of one child run, as a program of its own. The node starts it
// with a spawn (no copy of the node's memory, so neither the start nor the
// node's later writes pay for the node's size) and it starts the program,
// is the child subreaper of everything the program starts, and ends all of
// it when the program exits, the node asks, or the node goes.
//
// Started as: keeper <own group 0|1> <directory> <executable> <argv0> <args...>
// with the program's environment as its own, the program's standard input
// and output on 0 and 1, /dev/null on 2, the node's control pipe (read end)
// on 3 and its report pipe (write end) on 4.
//
// Reports on 4: 'S' once the program runs ('F' when it could not be
// started, then the keeper exits), then '0' or '1' (exited with status 0 or
// not) once the run is ended. Commands on 3: 't' sends SIGTERM to the
// program; 'k' or the end of the pipe ends the run. With own group 0 the
// exit is reported at once and the rest of the run is ended when the node
// sends 'k' or closes the pipe.
//
// It uses no library beyond the C library's system call wrappers and
// posix_spawn, and allocates nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

constexpr int kControl = 3;
constexpr int kReport = 4;

// Signals the keeper does not take from outside: it must live to end the
// run. The program gets every disposition back at default.
constexpr int kKeeperIgnores[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

// Writes one byte, retrying an interrupted write; the result is ignored (a
// node that is gone reads nothing anyway).
void sendByte(char c) {
  while (::write(kReport, &c, 1) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void failed() {
  sendByte('F');
  ::_exit(1);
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

// The program's start: in a process group of its own (with own group 1),
// every signal at its default action, an empty mask, standard error on
// /dev/null (inherited), the given directory and no descriptor above the
// standard three. False when it could not be executed.
bool spawnProgram(pid_t& program, bool ownGroup, const char* directory, const char* executable, char** argv) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (::posix_spawnattr_init(&attr) != 0) return false;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::posix_spawnattr_destroy(&attr);
    return false;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int e = ::posix_spawnattr_setflags(
      &attr, short((ownGroup ? POSIX_SPAWN_SETPGROUP : 0) | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  e = e ? e : ::posix_spawnattr_setpgroup(&attr, 0);
  e = e ? e : ::posix_spawnattr_setsigmask(&attr, &none);
  e = e ? e : ::posix_spawnattr_setsigdefault(&attr, &all);
  e = e ? e : ::posix_spawn_file_actions_addchdir_np(&actions, directory);
  e = e ? e : ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  e = e ? e : ::posix_spawn(&program, executable, &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return e == 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : kKeeperIgnores) ::sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Only the five descriptors of the protocol stay.
  if (argc < 5 || ::syscall(SYS_close_range, 5u, ~0u, 0u) != 0) failed();
  const bool ownGroup = argv[1][0] == '1';
  // A group of its own, so a terminal's signals to the node's group do not
  // reach it; the subreaper mark brings every orphan of the run back here.
  if (ownGroup) ::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) failed();

  pid_t program = -1;
  const bool spawned = spawnProgram(program, ownGroup, argv[2], argv[3], argv + 4);
  ::close(0);
  ::close(1);
  if (!spawned) failed();
  int pidfd = int(::syscall(SYS_pidfd_open, program, 0));
  if (pidfd < 0) {
    // No way to watch it.
    endRun(program, ownGroup);
    failed();
  }
  sendByte('S');

  bool zero = false, exited = false;
  for (;;) {
    pollfd fds[2] = {{kControl, POLLIN, 0}, {pidfd, POLLIN, 0}};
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
      ssize_t n = ::read(kControl, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1 && c == 't') {
        ::kill(program, SIGTERM);
        continue;
      }
      // 'k', or the node closed its end (it finished or died): end it all.
      break;
    }
  }
  if (exited && !ownGroup) {
    // Reports the exit, then leaves the rest of the run until the node
    // sends 'k' or closes its end.
    sendByte(zero ? '0' : '1');
    char c = 0;
    while (::read(kControl, &c, 1) < 0 && errno == EINTR) {
    }
    endRun(program, ownGroup);
    return 0;
  }
  endRun(program, ownGroup);
  sendByte(zero ? '0' : '1');
  return 0;
}
