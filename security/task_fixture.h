// Test support for task fences: a valid fence of one task.
#pragma once

#include <string>

#include "security/encoding.h"
#include "security/task_hooks.h"

namespace security::testing {

// A copy of `x` after `edit` changed it.
template <class T, class F>
T edited(T x, const F& edit) {
  edit(x);
  return x;
}

// A valid fence of task "task-1" over files.read and files.write on "repo",
// pinned to provider "prov" with the runtime hash of "runtime".
inline TaskFence sampleFence(const std::string& attempt = "attempt-1") {
  TaskFence f;
  f.version = 1;
  f.task = "task-1";
  f.conversation = "conv-1";
  f.goalHash = Hash("goal");
  f.attempt = attempt;
  f.provider = "prov";
  f.runtimeHash = Hash("runtime");
  f.checkpointHash = Hash("checkpoint");
  f.actions = {"files.read", "files.write"};
  f.resources = {"repo"};
  return f;
}

}  // namespace security::testing
