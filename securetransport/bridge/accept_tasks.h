// The threads that run a listener's accepted streams, at most a fixed number
// at once. Each thread is kept to be joined, not merely told to have ended:
// a thread frees what the libraries keep for it (the TLS library's error
// queue and random state among them) only as it exits, so one that is let
// go may still hold them when the process ends. The tasks hold the set, so
// an accepted stream may outlive the listener that took it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace security::bridge {

class AcceptTasks {
 public:
  explicit AcceptTasks(size_t slots) : slots_(slots) {}
  // Joins the threads whose tasks ended. Only a task can let go of the set
  // last, once the others are past their end; its own thread cannot join
  // itself and is let go.
  ~AcceptTasks();
  AcceptTasks(const AcceptTasks&) = delete;
  AcceptTasks& operator=(const AcceptTasks&) = delete;

  // Runs `task` on a thread of its own in a free slot, first joining the
  // threads of tasks that ended; false, and nothing started, with every
  // slot taken.
  static bool Start(const std::shared_ptr<AcceptTasks>& self, std::function<void()> task);

  // Waits until every task has ended and joins its thread. Called from any
  // accept task it waits for nothing, since the task would wait for itself.
  void Finish();

 private:
  static void run(std::shared_ptr<AcceptTasks> self, std::function<void()> task);
  void joinEnded();

  const size_t slots_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<std::thread> running_;  // task not yet ended
  std::list<std::thread> ended_;    // task ended, thread not yet joined
};

}  // namespace security::bridge
