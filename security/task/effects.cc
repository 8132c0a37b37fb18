/*
 * Turns the memory log into effect views by walking it in order while the store lock is held. The
 * loop gathers fragments, follows the phase of the task runs, and decodes a record at its commit:
 * an intent opens a state, a result is verified against that state and folded into it. Settling
 * waits until the loop has ended, since a later result can still change the answer. The lookup
 * then picks the states of one task and sorts them.
 */
#include "security/task/effects.h"

#include <algorithm>
#include <mutex>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task/task_runs.h"

namespace security {
namespace {

// Inspection events use the same fragment and commit fields as effects, so they must be passed
// over by kind before those fields are looked at, or they would be judged under the effect
// framing.
bool skippedKind(const std::string& kind) {
  return kind == "task_inspection_fragment" || kind == "task_inspection_commit" ||
         kind == "task_continuation_fragment" || kind == "task_continuation_commit";
}

// Where a task's run stood at the current point of the log.
struct RunningPhase {
  std::string author;
  std::string conversation;
  std::string phase;
};

// The view is filled before the record and command are moved into the state. It starts as unknown
// and needing a check, and stays so when no result follows.
EffectState openEffect(const MemoryHeader& h, EffectRecord record, const std::string& hash, Command command) {
  EffectState s;
  s.author = h.author;
  s.conversation = h.conversation;
  s.hash = hash;
  s.view.id = record.id;
  s.view.target = command.target;
  s.view.action = command.action;
  s.view.resource = command.resource;
  s.view.epoch = command.epoch;
  s.view.requestHash = requestHash(record.intent->original);
  s.view.payloadHash = command.payloadHash;
  s.view.state = "unknown";
  s.view.needsReceiverCheck = true;
  s.intent = std::move(record);
  s.command = std::move(command);
  return s;
}

void addResult(EffectState& s, const Receipt& rc, uint64_t sequence) {
  const Outcome& o = rc.outcome;
  s.view.receiptCount += 1;
  s.view.receiptVerified = true;
  if (o.state == "unknown") {
    s.lastUnknown = sequence;
    return;
  }
  // A receipt may write an empty payload as null or as ""; both are the same
  // outcome and must not count as a disagreement.
  Outcome same = o;
  same.payload.markPresent();
  std::string h = Hash(Canonical(same));
  // The comparison is with the latest terminal outcome, but the flag is not cleared again:
  // outcomes A, B, A set it at B and keep it after the second A.
  if (!s.terminalHash.empty() && s.terminalHash != h) s.view.conflict = true;
  s.terminalHash = h;
  s.lastTerminal = sequence;
  s.view.state = o.state;
  s.view.code = o.code;
  s.view.outcomeHash = Hash(o.payload);
  s.view.payloadSize = int64_t(o.payload.size());
}

// An effect is settled by its latest terminal result unless results
// conflicted or a later result came back "unknown".
void settleEffect(EffectState& s) {
  // With completed at sequence 7 and unknown at 8, 8 > 7 unsettles the effect; the same completed
  // outcome at 9 settles it again. The numbers compare because results come from the intent's
  // author.
  if (s.view.conflict || s.terminalHash.empty() || s.lastUnknown > s.lastTerminal) {
    s.view.state = "unknown";
    s.view.code.clear();
    s.view.outcomeHash.clear();
    s.view.payloadSize = 0;
    s.view.needsReceiverCheck = true;
  } else {
    s.view.needsReceiverCheck = false;
  }
}

}  // namespace

EffectReplay effectStatesLocked(MemoryStore& store, const TaskReaders& readers, std::string_view root) {
  require(store.availableLocked(), "memory_unavailable");
  (void)Decode(root, 32);
  // These are the runs as they stand at the end of the log. They cannot tell where a run stood
  // when an intent was written, which is what the running map is for.
  const std::map<std::string, TaskRunView> finalRuns = taskRunsLocked(store, readers);
  const std::string& network = store.binding().network;

  EffectReplay out;
  std::map<std::string, RunningPhase> running;
  for (const auto& packet : store.eventsLocked()) {
    OpenedMemory e = store.openLocked(*packet);
    const MemoryHeader& h = e.header;
    const MemoryPayload& p = e.payload;
    if (skippedKind(p.kind)) continue;
    if (p.taskRun) {
      running[p.taskRun->task] = RunningPhase{h.author, h.conversation, p.taskRun->phase};
      continue;
    }
    if (p.effectFragment) {
      collectFragment(out.blobs, h, *p.effectFragment, kEffectFraming);
      continue;
    }
    if (!p.effectCommit) continue;

    EffectRecord record = decodeEffectRecord(out.blobs, h, *p.effectCommit);
    std::string key = h.author + ":" + record.id;
    if (record.stage == "intent") {
      auto run = finalRuns.find(record.task);
      auto now = running.find(record.task);
      // Both views of the run are needed: an intent written at "accepted" fails here even if the
      // run is bound by the end of the log.
      require(run != finalRuns.end() && run->second.author == h.author && run->second.conversation == h.conversation &&
                  now != running.end() && now->second.author == h.author &&
                  now->second.conversation == h.conversation && now->second.phase == "bound",
              "effect_task_binding");
      Command command = effectRecordCommand(store, record, root, h.author);
      // A repeated intent is refused even when it equals the first one; without this, emplace
      // would drop it silently.
      require(out.states.count(key) == 0, "effect_intent_conflict");
      std::string hash = p.effectCommit->hash;
      out.states.emplace(key, openEffect(h, std::move(record), hash, std::move(command)));
    } else {
      auto state = out.states.find(key);
      require(state != out.states.end() && state->second.conversation == h.conversation, "effect_intent_missing");
      // The state was found under this author's key, and its intent passed only with a pin for
      // that author, so at() finds one.
      Receipt rc = verifyEffectResult(record, state->second, root, network, store.pins().at(h.author));
      addResult(state->second, rc, h.sequence);
    }
  }
  for (auto& [key, state] : out.states) settleEffect(state);
  return out;
}

std::vector<TaskEffectView> TaskEffects(MemoryStore& store, const TaskReaders& readers,
                                        const std::string& conversation, const std::string& task,
                                        std::string_view root, const MemoryHeads& minimum) {
  std::lock_guard<std::mutex> g(store.mutex());
  require(isID(conversation) && isID(task), "invalid_effect_lookup");
  store.checkTaskAnchorsLocked(minimum);
  EffectReplay replay = effectStatesLocked(store, readers, root);
  std::vector<TaskEffectView> views;
  for (const auto& [key, state] : replay.states) {
    if (state.conversation == conversation && state.intent.task == task) views.push_back(state.view);
  }
  // The map is ordered by author before id, so the views need sorting by id; equal ids keep their
  // author order.
  std::stable_sort(views.begin(), views.end(),
                   [](const TaskEffectView& a, const TaskEffectView& b) { return a.id < b.id; });
  return views;
}

}  // namespace security
