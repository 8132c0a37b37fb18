#include "securetransport/bridge/accept_tasks.h"

#include <algorithm>
#include <utility>

namespace security::bridge {
namespace {

// Set on the threads that run accepted streams.
thread_local bool onAcceptTask = false;

}  // namespace

AcceptTasks::~AcceptTasks() {
  for (auto& t : ended_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool AcceptTasks::Start(const std::shared_ptr<AcceptTasks>& self, std::function<void()> task) {
  self->joinEnded();
  // Under the lock, so that the task's end finds its thread recorded.
  std::lock_guard lock(self->mu_);
  if (self->running_.size() >= self->slots_) return false;
  auto& thread = self->running_.emplace_back();
  try {
    thread = std::thread(run, self, std::move(task));
  } catch (...) {
    self->running_.pop_back();
    throw;
  }
  return true;
}

void AcceptTasks::run(std::shared_ptr<AcceptTasks> self, std::function<void()> task) {
  onAcceptTask = true;
  try {
    task();
  } catch (...) {
    // A task's failure is its own; it only frees its slot.
  }
  // What the task held goes before its slot is given back.
  task = nullptr;
  std::lock_guard lock(self->mu_);
  auto me = std::find_if(self->running_.begin(), self->running_.end(),
                         [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  self->ended_.splice(self->ended_.end(), self->running_, me);
  self->changed_.notify_all();
}

void AcceptTasks::joinEnded() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(ended_);
  }
  for (auto& t : done) t.join();
}

void AcceptTasks::Finish() {
  if (onAcceptTask) return;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_.empty(); });
  }
  joinEnded();
}

}  // namespace security::bridge
