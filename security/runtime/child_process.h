// One run of an outside program as a child process with a deadline: its
// standard input given in full, its standard output collected up to a limit,
// its standard error discarded.
//
// Each run has a keeper: a small program the library carries (in a sealed
// memory file) and spawns, so no run copies or shares the node's memory. It
// starts the program and is the child subreaper of everything the program
// starts, so a descendant that leaves the program's group or session
// (setsid, setpgid, a double fork) still comes back to it. The program starts in a process
// group of its own, with the default action of every signal, an empty
// signal mask, the working directory and environment the caller gives and
// no descriptor of the node but the three standard ones. When the program
// exits, is killed, or the node stops watching (it returned, threw or died),
// the keeper kills the program's group and then every process left below
// it until none is, and only then exits: before the run returns, neither the
// program nor anything it started is left, and a process it started that
// holds standard output open cannot make the call hang.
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
  // After the run's processes were ended, how long standard output is still
  // waited for (only a process outside the run that was handed the
  // descriptor can still hold it).
  std::chrono::steady_clock::duration outputDrain = std::chrono::milliseconds(500);
  // False keeps the program (and its keeper) in the node's process group,
  // and what the program started is ended only when the run returns: a
  // process it left holding standard output is waited for `outputDrain`
  // after the program's exit, then reported (the result's `outputHeld`) and
  // ended.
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

class ChildKeeper;

// A child that stays running for an exchange of many messages: its standard
// input and output are pipes the caller serves (both non-blocking), its
// standard error is discarded. It is started like a `runChild` program, with
// a keeper, from the executable, arguments, directory, environment and
// `ownGroup` of a `ChildRun`; the other fields are not used. When it is
// killed, reaped or this object is destroyed, the keeper ends every process
// it started.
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
  int exitFd() const;
  // One non-blocking write to standard input with SIGPIPE kept away from
  // the node: the bytes written, or -1 with errno (EPIPE once the child
  // closed its end).
  ssize_t write(const char* data, size_t n);
  void closeInput();
  void closeOutput();
  // SIGKILL to the child and everything it started; safe from any thread
  // while the object lives, also after the child was reaped.
  void kill() const;
  // Waits for the child's exit, ends what it started and reaps it; whether
  // it exited by itself with status 0. Called once, by one thread.
  bool wait();

 private:
  RunningChild(std::unique_ptr<ChildKeeper> keeper, int input, int output);
  std::unique_ptr<ChildKeeper> keeper_;
  int input_;
  int output_;
  std::atomic<bool> reaped_{false};
};

}  // namespace security
