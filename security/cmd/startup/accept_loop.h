// The accept loop of the serving node and the signal task that stops it.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace security::node {

// Accept failures that say nothing about the listener itself: the process
// or the system is out of descriptors or memory for a moment, or one client
// gave up before its connection was taken. They are retried.
bool transientAcceptError(int err);

struct AcceptLoop {
  // One accepted descriptor, or -1 with errno set.
  std::function<int()> accept;
  // Takes over an accepted descriptor (normally on a task of its own).
  std::function<void(int)> serve;
  // True once a stop signal has closed the listener.
  const std::atomic<bool>* stopping = nullptr;
  // Pause before retrying after a shortage of descriptors or memory.
  std::chrono::milliseconds backoff{100};
};

// Accepts until accepting fails for good. Returns 0 when the failure
// followed a stop signal, 1 for any other failure that is not transient.
int runAcceptLoop(const AcceptLoop& loop);

// The first SIGTERM or SIGINT after install() runs `onStop` on a task of its
// own; later ones have no further effect. The handler only writes one byte
// to a pipe, so it is safe whichever thread the signal reaches.
class StopSignal {
 public:
  StopSignal() = default;
  // Disarms.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // Installs the handlers and starts the waiting task. Throws
  // std::system_error when the pipe, the handlers or the task cannot be set
  // up.
  void install(std::function<void()> onStop);
  // Acts as a stop signal does, for a program run inside another process;
  // call it only between install() and disarm().
  void trigger();
  // Whether a stop signal has arrived (set before onStop runs).
  const std::atomic<bool>& stopping() const { return stopping_; }
  // From here on a signal has no effect; an onStop already running has
  // returned when this returns, so what it acts on may then be closed.
  // Harmless twice.
  void disarm();

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> disarmed_{false};
  int pipe_[2] = {-1, -1};
  std::thread task_;
};

}  // namespace security::node
