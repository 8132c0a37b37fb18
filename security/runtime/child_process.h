// One run of an outside program as a child process with a deadline: its
// standard input given in full, its standard output collected up to a limit,
// its standard error discarded.
//
// The child starts in a process group of its own, with the default action of
// every signal, an empty signal mask, the working directory and environment
// the caller gives and no descriptor of the node but the three standard ones.
// Before the run returns, the whole group is killed, so neither the child nor
// anything it started outlives the call, and a process it started that holds
// standard output open cannot make the call hang.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security/cancel.h"

namespace security {

struct ChildRun {
  std::string executable;         // absolute path, run as given (no search)
  std::vector<std::string> args;  // the argument vector after the executable
  std::string directory;          // the child's working directory
  std::vector<std::string> environment;  // "NAME=value" entries, exactly these
  std::string input;              // written to standard input, then closed
  size_t outputLimit = 0;         // most bytes of standard output kept
  // Time from the start after which the child is ended.
  std::chrono::steady_clock::duration deadline{};
  // How a child is ended at its deadline or when `cancel` is cancelled:
  // without a grace, the group is killed (SIGKILL) at once; with one, the
  // child is sent SIGTERM and its group killed when it has not exited a
  // grace later, and then its output is no longer waited for.
  std::optional<std::chrono::steady_clock::duration> stopGrace;
  // Optional context whose cancellation ends the child as its deadline does.
  const CancelContext* cancel = nullptr;
  // After the child exited and its group was killed, how long a descriptor
  // of standard output held by a process outside the group is waited for.
  std::chrono::steady_clock::duration outputDrain = std::chrono::milliseconds(500);
  // False keeps the child in the node's process group: only the child itself
  // is killed, and a process it started that still holds standard output is
  // cut off when `outputDrain` has passed (the result's `outputHeld`).
  bool ownGroup = true;
};

struct ChildResult {
  bool started = false;          // the program was executed
  bool exitedZero = false;       // it exited by itself with status 0
  bool deadlineReached = false;  // its deadline passed before it exited
  bool cancelled = false;        // the context was cancelled before it exited
  bool killed = false;           // it was sent SIGKILL before it exited
  bool overflow = false;         // it wrote more than the output limit
  std::string output;            // standard output up to the limit
  bool outputHeld = false;       // standard output was still open when the drain ended
};

// Runs the child to its end (or kill) and returns what happened. Failures to
// start are reported in the result; only failures of the node's own calls
// (pipes, poll) throw std::system_error, after the child has been killed and
// reaped.
ChildResult runChild(const ChildRun& run);

// A child that stays running for an exchange of many messages: its standard
// input and output are pipes the caller serves (both non-blocking), its
// standard error is discarded. It is started like a `runChild` child from
// the executable, arguments, directory, environment and `ownGroup` of a
// `ChildRun`; the other fields are not used.
class RunningChild {
 public:
  // Starts the child; nullptr when the program cannot be executed. Failures
  // of the node's own calls throw std::system_error.
  static std::unique_ptr<RunningChild> start(const ChildRun& run);
  // Kills the child if it was not reaped, then reaps it.
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  int input() const { return input_; }    // -1 once closed
  int output() const { return output_; }  // -1 once closed
  // Readable (for poll) once the child has exited.
  int exitFd() const { return pidfd_; }
  // One non-blocking write to standard input with SIGPIPE kept away from
  // the node: the bytes written, or -1 with errno (EPIPE once the child
  // closed its end).
  ssize_t write(const char* data, size_t n);
  void closeInput();
  void closeOutput();
  // SIGKILL at once (to the group too with `ownGroup`); safe from any thread
  // while the object lives, also after the child was reaped.
  void kill() const;
  // Waits for the child's exit and reaps it; whether it exited by itself
  // with status 0. Called once, by one thread.
  bool wait();

 private:
  RunningChild(pid_t pid, int pidfd, int input, int output, bool ownGroup)
      : pid_(pid), pidfd_(pidfd), input_(input), output_(output), ownGroup_(ownGroup) {}
  pid_t pid_;
  int pidfd_;
  int input_;
  int output_;
  bool ownGroup_;
  std::atomic<bool> reaped_{false};
};

}  // namespace security
