#include "security/task/task_runs.h"

#include <iterator>
#include <tuple>
#include <vector>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task/admission.h"
#include "security/task/held_back.h"
#include "security/task/invocation.h"

namespace security {
namespace {


bool finalPhase(const std::string& phase) {
  return phase == "completed" || phase == "failed" || phase == "interrupted";
}

bool stepAllowed(const std::string& from, const std::string& to) {
  return (from == "accepted" && to == "attempting") || (from == "attempting" && to == "bound") ||
         (from == "bound" && finalPhase(to));
}

// A snapshot's provider and thread must be the run's.
void matchInvocation(const invocationSnapshot& s, const TaskRun& run) {
  if (s.parsed.provider != run.provider) fail("invocation_provider_mismatch");
  if (s.parsed.threadId != run.thread) fail("invocation_thread_mismatch");
}

// The turn a run is bound to: author, provider, thread and turn.
using TurnKey = std::tuple<std::string, std::string, std::string, std::string>;

TurnKey turnOf(const TaskRunView& v) { return {v.author, v.run.provider, v.run.thread, v.run.turn}; }

MemoryPayload runPayload(const TaskRun& run) {
  MemoryPayload p;
  p.kind = "task_run";
  p.taskRun = run;
  return p;
}

}  // namespace

TaskRunView advanceTask(const TaskRunView* old, const TaskRun& run, const std::string& author,
                        const std::string& conversation, const std::string& digest) {
  if (!taskRunOK(&run)) fail("invalid_task_record");
  if (old) {
    const TaskRun& p = old->run;
    if (run.version != p.version || run.provider != p.provider || run.thread != p.thread ||
        run.goalMessage != p.goalMessage || run.requestHash != p.requestHash || author != old->author ||
        conversation != old->conversation || run.sequence != p.sequence + 1 || run.previous != old->eventHash ||
        (!p.turn.empty() && p.turn != run.turn)) {
      fail("task_record_conflict");
    }
    if (!stepAllowed(p.phase, run.phase)) fail("task_transition_denied");
  } else if (run.phase != "accepted") {
    fail("task_acceptance_missing");
  }
  TaskRunView v;
  v.run = run;
  v.author = author;
  v.conversation = conversation;
  v.eventHash = digest;
  v.reconciliationRequired = run.phase == "attempting" || run.phase == "bound";
  return v;
}

namespace {

struct RunReplay {
  std::map<std::string, TaskRunView> views;
  std::map<std::string, LeftOutTaskRun> leftOut;
};

// The revision mark that keeps a replay's left-out tasks beside the store's
// task cache.
const std::string kLeftOutMark = "task-runs-left-out";
using LeftOutRuns = std::map<std::string, LeftOutTaskRun>;

// Replays every run of the log. A step that fails a check leaves its task
// out with the code of the check, with every later step of it, and the
// other tasks stay: the records a check reads may come from any peer, and
// none of them can be removed. A task's own author is the author of its
// first step, and a failing step of any other author holds nothing of the
// task (heldBack): it is passed over, and the task goes on.
RunReplay replayRunsLocked(MemoryStore& store, const TaskReaders& readers) {
  RunReplay out;
  std::map<std::string, TaskRunView>& views = out.views;
  std::map<TurnKey, std::string> turns;
  ConversationViews conversations(store, readers, ConversationViews::withoutUnfinishedAdmissions);
  for (size_t pos : store.taskRunPositionsLocked()) {
    const StoredTaskEvent& e = store.taskEventLocked(pos);
    const MemoryHeader& h = e.opened.header;
    if (!e.opened.payload.taskRun) continue;
    const TaskRun& run = *e.opened.payload.taskRun;
    if (auto left = out.leftOut.find(run.task); left != out.leftOut.end()) {
      // The turn a later step of the author binds is the left-out task's.
      LeftOutTaskRun& l = left->second;
      if (l.turn.empty() && h.author == l.author) l.turn = run.turn;
      continue;
    }
    auto old = views.find(run.task);
    try {
      TaskRunView view =
          advanceTask(old == views.end() ? nullptr : &old->second, run, h.author, h.conversation, e.digest);
      if (old == views.end()) {
        if (run.version == 2) {
          matchInvocation(invocationLocked(store, h.author, h.conversation, run.task, run.requestHash, h.sequence),
                          run);
        }
        if (!goalMessage(conversations.get(h.conversation, h.author, run.task), run.goalMessage, run.task, h.author,
                         h.sequence)) {
          fail("task_goal_unavailable");
        }
      }
      if (!view.run.turn.empty()) {
        auto [at, added] = turns.try_emplace(turnOf(view), run.task);
        if (!added && at->second != run.task) fail("task_turn_binding_conflict");
      }
      views[run.task] = std::move(view);
    } catch (const Rejected& failed) {
      const std::string& owner = old == views.end() ? h.author : old->second.author;
      if (!heldBack(h.author, run.task, h.conversation, owner).holdsTask()) continue;
      LeftOutTaskRun left{h.author, h.conversation, run.provider, run.thread, run.turn, failed.code()};
      if (old != views.end()) {
        if (left.turn.empty()) left.turn = old->second.run.turn;
        views.erase(old);
      }
      for (auto it = turns.begin(); it != turns.end();) {
        it = it->second == run.task ? turns.erase(it) : std::next(it);
      }
      out.leftOut.emplace(run.task, std::move(left));
    }
  }
  return out;
}

}  // namespace

const std::map<std::string, TaskRunView>& taskRunViewsLocked(MemoryStore& store, const TaskReaders& readers) {
  if (!store.availableLocked()) fail("memory_unavailable");
  if (const auto* cache = store.taskCacheLocked()) return *cache;
  RunReplay replay = replayRunsLocked(store, readers);
  store.markRevisionLocked(kLeftOutMark, std::make_shared<const LeftOutRuns>(std::move(replay.leftOut)));
  store.setTaskCacheLocked(std::move(replay.views));
  return *store.taskCacheLocked();
}

std::map<std::string, LeftOutTaskRun> taskRunsLeftOutLocked(MemoryStore& store, const TaskReaders& readers) {
  (void)taskRunViewsLocked(store, readers);
  if (std::shared_ptr<const void> marked = store.revisionMarkLocked(kLeftOutMark)) {
    return *std::static_pointer_cast<const LeftOutRuns>(marked);
  }
  // A task cache kept without the mark: replay for the left-out tasks.
  auto replayed = std::make_shared<const LeftOutRuns>(replayRunsLocked(store, readers).leftOut);
  store.markRevisionLocked(kLeftOutMark, replayed);
  return *replayed;
}

std::map<std::string, TaskRunView> taskRunsLocked(MemoryStore& store, const TaskReaders& readers) {
  return taskRunViewsLocked(store, readers);
}

TaskRunView TaskRunStatus(MemoryStore& store, const TaskReaders& readers, const std::string& conversation,
                          const std::string& task, const MemoryHeads& minimum) {
  std::lock_guard<std::mutex> g(store.mutex());
  if (!isID(conversation) || !isID(task)) fail("invalid_task_lookup");
  store.checkTaskAnchorsLocked(minimum);
  const auto& views = taskRunViewsLocked(store, readers);
  auto it = views.find(task);
  if (it == views.end() || it->second.conversation != conversation) {
    const std::map<std::string, LeftOutTaskRun> leftOut = taskRunsLeftOutLocked(store, readers);
    if (auto out = leftOut.find(task); out != leftOut.end() && out->second.conversation == conversation) {
      throw Rejected(out->second.code);
    }
    fail("task_record_not_found");
  }
  return it->second;
}

RecordedTaskRun RecordTaskRun(MemoryStore& store, const TaskReaders& readers, const std::string& author,
                              const std::string& conversation, const std::string& eventID, const TaskRun& run,
                              const Signer* signer) {
  std::lock_guard<std::mutex> g(store.mutex());
  if (store.eventPacketLocked(author, eventID)) {
    return {store.appendLocked(author, conversation, eventID, runPayload(run), signer), false};
  }
  // A task the replay left out takes no more steps, nor a new start.
  {
    const std::map<std::string, LeftOutTaskRun> leftOut = taskRunsLeftOutLocked(store, readers);
    if (auto out = leftOut.find(run.task); out != leftOut.end()) throw Rejected(out->second.code);
  }
  const auto& views = taskRunViewsLocked(store, readers);
  if (!run.turn.empty()) {
    for (const auto& [task, v] : views) {
      if (task != run.task && v.author == author && v.run.provider == run.provider &&
          v.run.thread == run.thread && v.run.turn == run.turn) {
        fail("task_turn_binding_conflict");
      }
    }
  }
  auto old = views.find(run.task);
  (void)advanceTask(old == views.end() ? nullptr : &old->second, run, author, conversation, "");
  if (old == views.end()) {
    if (requiresNativeTaskPathLocked(store, readers, author)) fail("native_task_requires_native_path");
    // The admission replay leaves the task cache as it was: no event was
    // added, so `views` still refers to the current cache.
    for (const auto& [task, v] : views) {
      if (v.author == author && v.run.sequence < 4) fail("previous_task_reconciliation_required");
    }
    if (run.version == 2) {
      const MemoryHeads& heads = store.headsLocked();
      auto head = heads.find(author);
      uint64_t next = (head == heads.end() ? 0 : head->second.sequence) + 1;
      matchInvocation(invocationLocked(store, author, conversation, run.task, run.requestHash, next), run);
    }
    if (!goalMessage(authorConversationLocked(store, readers, conversation, author, {}, {}, run.task),
                     run.goalMessage, run.task, author)) {
      fail("task_goal_unavailable");
    }
  }
  return {store.appendLocked(author, conversation, eventID, runPayload(run), signer), true};
}

std::string TaskRunDigest(const Signed& packet) { return memoryDigest(packet); }

}  // namespace security
