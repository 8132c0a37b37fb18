/*
 * Accepts connections until a stop or a lasting failure, and turns SIGTERM and SIGINT into that
 * stop. The signal handler writes a byte to a pipe; a thread blocked on the other end then sets
 * the stopping flag and runs the caller's callback. The loop looks at the flag only after a failed
 * accept, so the callback has to make accept fail. The handler finds the pipe through one
 * process-wide atomic, so the latest install receives the signals.
 */
#include "security/cmd/startup/accept_loop.h"
#include "security/rejected.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace security::node {
namespace {

std::atomic<int> stopPipeWrite{-1};

void onSignal(int) {
  // The handler may interrupt code that is about to read errno, such as the accept loop.
  const int saved = errno;
  const char byte = 's';
  const int fd = stopPipeWrite.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}


}  // namespace

bool transientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

int runAcceptLoop(const AcceptLoop& loop) {
  while (true) {
    const int fd = loop.accept();
    if (fd >= 0) {
      loop.serve(fd);
      continue;
    }
    const int err = errno;
    if (loop.stopping != nullptr && loop.stopping->load()) return 0;
    if (!transientAcceptError(err)) return 1;
    // Out of descriptors or memory: give connections in flight time to end
    // before trying again. The other transient failures retry at once.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) std::this_thread::sleep_for(loop.backoff);
  }
}

void StopSignal::install(std::function<void()> onStop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) failErrno("pipe");
  // A full pipe must not block the signal handler.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) failErrno("pipe");
  pipe_[0] = fds[0];
  pipe_[1] = fds[1];
  stopPipeWrite.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) failErrno("sigaction");
  const int readEnd = fds[0];
  task_ = std::thread([this, readEnd, onStop = std::move(onStop)] {
    char byte;
    while (::read(readEnd, &byte, 1) < 0 && errno == EINTR) {
    }
    // The byte from disarm() wakes this read too; the flag, not the byte's value, tells the cases
    // apart.
    if (disarmed_.load()) return;
    stopping_.store(true);
    onStop();
  });
}

void StopSignal::trigger() {
  const char byte = 's';
  if (pipe_[1] >= 0) (void)!::write(pipe_[1], &byte, 1);
}

void StopSignal::disarm() {
  if (disarmed_.exchange(true)) return;
  stopPipeWrite.store(-1);
  if (pipe_[1] >= 0) {
    const char byte = 'q';
    (void)!::write(pipe_[1], &byte, 1);
  }
  if (task_.joinable()) task_.join();
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

StopSignal::~StopSignal() { disarm(); }

}  // namespace security::node
