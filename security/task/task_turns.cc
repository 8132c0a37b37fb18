/*
 * Answers two questions from the replayed task runs: what one part of an invocation snapshot
 * holds, and which run a given turn belongs to. Both start from taskRunViewsLocked and need the
 * store's mutex: ReadTaskInvocation takes it itself, while resolveTaskTurnLocked relies on its
 * caller. A turn is matched to a run first, then checked against the author's view of the
 * conversation, which supplies the goal's hashes.
 */
#include "security/task/task_turns.h"

#include <set>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task/held_back.h"
#include "security/task/invocation.h"
#include "security/task/task_runs.h"

namespace security {
namespace {


}  // namespace

InvocationFragment ReadTaskInvocation(MemoryStore& store, const TaskReaders& readers,
                                      const std::string& conversation, const std::string& task, int64_t part,
                                      const MemoryHeads& minimum) {
  std::lock_guard<std::mutex> g(store.mutex());
  store.checkTaskAnchorsLocked(minimum);
  const auto& views = taskRunViewsLocked(store, readers);
  auto it = views.find(task);
  // An unknown task, a wrong conversation and a run without a snapshot share one code, so the
  // answer doesn't tell them apart.
  if (it == views.end() || it->second.conversation != conversation || it->second.run.version != 2) {
    fail("invocation_snapshot_unavailable");
  }
  invocationSnapshot s =
      invocationLocked(store, it->second.author, conversation, task, it->second.run.requestHash, 0);
  // With three parts, 0 to 2 pass; 3 and -1 are refused before the index is used.
  if (part < 0 || uint64_t(part) >= s.parts.size()) fail("invalid_invocation_part");
  return s.parts[size_t(part)];
}

TaskTurnResult resolveTaskTurnLocked(MemoryStore& store, const TaskReaders& readers, const TaskTurnQuery& q) {
  const auto& views = taskRunViewsLocked(store, readers);
  const TaskRunView* bound = nullptr;
  // The scan goes on after a match, because a second run with the same author, provider, thread
  // and turn must be refused, not hidden by the first.
  for (const auto& [task, v] : views) {
    if (v.author != q.author || v.run.provider != q.provider || v.run.thread != q.thread || v.run.turn != q.turn) {
      continue;
    }
    // The conversation is not part of the match above: a turn bound in chat-1 but asked for in
    // chat-2 is a conflict, not "not found".
    if (bound || v.conversation != q.conversation) fail("task_turn_binding_conflict");
    bound = &v;
  }
  if (!bound) {
    // A turn of a task the replay left out answers with its code.
    for (const auto& [task, l] : taskRunsLeftOutLocked(store, readers)) {
      if (!l.turn.empty() && l.author == q.author && l.provider == q.provider && l.thread == q.thread &&
          l.turn == q.turn) {
        throw Rejected(l.code);
      }
    }
    return {};
  }
  TaskTurnResult out;
  static_cast<TaskRunView&>(out.binding) = *bound;
  const TaskRun& run = bound->run;
  // The conversation as the run's own author's records show it.
  TaskConversation view = authorConversationLocked(store, readers, q.conversation, q.author, q.minimum, {}, run.task);
  if (!view.complete) fail("task_context_incomplete");
  std::set<std::string> imported(q.messageIDs.begin(), q.messageIDs.end());
  bool goal = false;
  for (const TaskMessage& m : view.messages) {
    // A message the caller already holds may only be one of this run's own; ids that the view
    // doesn't contain pass unnoticed.
    if (imported.count(m.id) && (m.taskID != run.task || m.author != q.author)) {
      fail("task_transcript_already_imported");
    }
    if (m.id == run.goalMessage && m.taskID == run.task && m.author == q.author && m.role == "user" && m.complete) {
      goal = true;
      out.binding.goalHash = m.textHash;
      out.binding.goalAfter = m.after;
    }
  }
  if (!goal) fail("task_goal_unavailable");
  // The goal text is the input unless the run has version 2, where the snapshot's input text
  // replaces it.
  out.binding.inputHash = out.binding.goalHash;
  if (run.version == 2) {
    invocationSnapshot s = invocationLocked(store, q.author, q.conversation, run.task, run.requestHash, 0);
    out.binding.invocationAvailable = true;
    out.binding.inputHash = Hash(invocationInputText(s));
  }
  out.found = true;
  return out;
}

void installTaskTurns(MemoryStore& store, TaskReaders readers) {
  // The readers move into the closure, so the resolver doesn't depend on the caller's copy.
  store.setTaskTurnResolver([readers = std::move(readers)](MemoryStore& s, const TaskTurnQuery& q) {
    return resolveTaskTurnLocked(s, readers, q);
  });
}

}  // namespace security
