// The prompt context builder (see prompt_context.h).

#include "security/memory/prompt_context.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "security/memory/store.h"

namespace security {

namespace {

// Whether `by`'s cut holds the event of `c`.
bool covers(const CheckpointCandidate& by, const CheckpointCandidate& c) {
  // An author missing from the cut counts as held up to 0. A cut with alpha at 5 holds alpha's
  // events 1 to 5, but not alpha's 6 nor beta's 1.
  auto at = by.checkpoint->heads.find(c.checkpoint->event.author);
  uint64_t held = at == by.checkpoint->heads.end() ? 0 : at->second.sequence;
  return held >= c.checkpoint->event.sequence;
}

// Breaks ties by names and not by position, so the choice doesn't depend on the order in which
// candidates were gathered.
std::string orderKey(const CheckpointCandidate& c) {
  return c.checkpoint->event.author + "|" + c.checkpoint->event.eventID;
}

}  // namespace

// Compares every pair, which suits the short lists the caller passes. If A's cut holds B and
// neither A nor B is related to C, the maxima are A and C, and the order key decides between them.
size_t selectCheckpoint(const std::vector<CheckpointCandidate>& candidates, bool& concurrent) {
  std::vector<size_t> maxima;
  for (size_t i = 0; i < candidates.size(); ++i) {
    bool covered = false;
    // A candidate is not compared with itself, since a cut that holds its own event would
    // otherwise rule it out.
    for (size_t j = 0; j < candidates.size() && !covered; ++j) covered = j != i && covers(candidates[j], candidates[i]);
    if (!covered) maxima.push_back(i);
  }
  // Reached when the cuts cover each other in a circle, and also for an empty list, so callers
  // test for that first.
  if (maxima.empty()) throw Rejected("prompt_checkpoint_order");
  // Set but never cleared, so the flag keeps its value over several passes.
  if (maxima.size() > 1) concurrent = true;
  return *std::min_element(maxima.begin(), maxima.end(), [&](size_t a, size_t b) {
    return orderKey(candidates[a]) < orderKey(candidates[b]);
  });
}

// Takes mu_ itself, so it must not be called with the lock held: std::mutex is not recursive.
TaskWorkingMemory MemoryStore::promptContext(const std::string& conversation, const std::string& author,
                                             const std::string& task, const std::string& inputHash,
                                             const MemoryHeads& minimum, bool notesOnly) {
  std::lock_guard<std::mutex> g(mu_);
  return promptContextLocked(conversation, author, task, inputHash, minimum, notesOnly);
}

TaskWorkingMemory MemoryStore::PromptContext(const std::string& conversation, const std::string& author,
                                             const std::string& task, const std::string& inputHash,
                                             const MemoryHeads& minimum) {
  return promptContext(conversation, author, task, inputHash, minimum, false);
}

// The caller must hold mu_. The byte limits apply to the whole record and rise from step to step,
// so the order of the steps matters and unused room passes on. If the notes end at 1000 bytes, the
// messages may use 2500 more to reach 3500.
TaskWorkingMemory MemoryStore::promptContextLocked(const std::string& conversation, const std::string& author,
                                                   const std::string& task, const std::string& inputHash,
                                                   const MemoryHeads& minimum, bool notesOnly) const {
  if (!availableLocked() || !isID(conversation) || !isID(author) || !isID(task) || !isHashID(inputHash)) {
    throw Rejected("prompt_context_query");
  }
  checkTaskAnchorsLocked(minimum);
  ConversationView view;
  OwnTask own = [](const TaskContext&) { return false; };
  if (notesOnly) {
    view.conversation = conversation;
    // Notes alone need no conversation view, so an incomplete conversation doesn't stop this mode.
    view.heads = Map<MemoryHead>(heads_);
  } else {
    view = conversationLocked(conversation, {});
    if (!view.complete) throw Rejected("working_memory_incomplete");
    std::set<std::string> troubled;
    own = ownTasksOf(authorViewLocked(conversation, author, {}, {}, task, &troubled), troubled);
  }
  TaskWorkingMemory m = startWorkingMemory(view, conversation, task, inputHash, own);

  // Account notes, newest first among the newest 32.
  const size_t notes = accountNotePositions_.size();
  // The test avoids unsigned wraparound. With 40 notes this is 8, so positions 39 down to 8 are
  // considered; with 10 notes it is 0.
  const size_t oldest = notes > kPromptNotesConsidered ? notes - kPromptNotesConsidered : 0;
  m.omitted += int64_t(oldest);
  size_t taken = 0;
  for (size_t i = notes; i > oldest; --i) {
    if (taken == kPromptNotesTaken) {
      // Counts the note at i - 1 and the older ones down to `oldest`. If the newest three of 40
      // fit, i is 37 and 29 are added to the earlier 8, which with the 3 taken makes 40.
      m.omitted += int64_t(i - oldest);
      break;
    }
    if (addWithinLimit(m, accountNoteLocked(accountNotePositions_[i - 1]).note, kPromptNotesBytes)) {
      ++taken;
    } else {
      // A note that doesn't fit doesn't end the loop, as a shorter, older one may still fit.
      ++m.omitted;
    }
  }
  if (notesOnly) return m;

  // Messages of other tasks, newest first.
  taken = 0;
  for (auto it = view.messages.rbegin(); it != view.messages.rend(); ++it) {
    if (it->taskID == task) continue;
    if (!it->complete) throw Rejected("working_memory_incomplete");
    // After six messages the loop goes on only to count omissions and to refuse incomplete
    // messages.
    if (taken < kPromptMessagesTaken && addWithinLimit(m, messageNote(*it), kPromptMessagesBytes)) {
      ++taken;
    } else {
      ++m.omitted;
    }
  }

  // Checkpoints of other tasks: per author the two latest, then passes
  // that each take the first checkpoint no other one covers.
  std::map<std::string, std::vector<CheckpointCandidate>> byAuthor;
  for (const TaskContext& t : view.tasks) {
    if (t.id == task || t.checkpointConflict || !t.checkpoint) continue;
    // These pointers refer into view.tasks, which must stay unchanged until the passes are done.
    byAuthor[t.checkpoint->event.author].push_back({&t, &*t.checkpoint});
  }
  std::vector<CheckpointCandidate> candidates;
  for (auto& [author, group] : byAuthor) {
    std::stable_sort(group.begin(), group.end(), [](const CheckpointCandidate& a, const CheckpointCandidate& b) {
      return a.checkpoint->event.sequence > b.checkpoint->event.sequence;
    });
    if (group.size() > kPromptCheckpointsPerAuthor) group.resize(kPromptCheckpointsPerAuthor);
    candidates.insert(candidates.end(), group.begin(), group.end());
  }
  for (size_t pass = 0; pass < kPromptCheckpointPasses && !candidates.empty(); ++pass) {
    size_t chosen = selectCheckpoint(candidates, m.concurrent);
    WorkingMemoryNote note = checkpointNote(view, *candidates[chosen].task);
    if (!note.text.empty()) addWithinLimit(m, std::move(note), kPromptCheckpointBytes);
    // Removed even if its note was empty or too long, so the next pass can choose a checkpoint
    // that only this one covered.
    candidates.erase(candidates.begin() + ptrdiff_t(chosen));
  }

  // Decisions of other tasks, newest first. Only transcript events can
  // carry them.
  taken = 0;
  for (auto it = transcriptPositions_.rbegin(); it != transcriptPositions_.rend() && taken < kPromptDecisionsTaken;
       ++it) {
    if (auto note = decisionNoteLocked(*it, conversation, task)) {
      // A decision that doesn't fit uses up no place, so the search continues with older ones.
      if (addWithinLimit(m, std::move(*note), kPromptDecisionBytes)) ++taken;
    }
  }
  if (!workingMemoryOK(Canonical(m), conversation, task, inputHash)) throw Rejected("prompt_context_invalid");
  return m;
}

}  // namespace security
