// Working memory records, their check, and the admission builder and lookup
// (see working_memory.h).

#include "security/memory/working_memory.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "security/memory/account_notes.h"
#include "security/memory/recall.h"
#include "security/memory/sharing.h"
#include "security/memory/store.h"

namespace security {

namespace {

// What no two notes of one record may share: their author and id, whatever
// their kinds (a decision's event id may equal a message's id).
std::string noteKey(const WorkingMemoryNote& n) { return n.author + ":" + n.id; }

bool noteOK(const WorkingMemoryNote& n, const std::string& task, std::set<std::string>& seen) {
  if (!isID(n.task)) return false;
  if (n.task == task && n.kind != "account_note") return false;
  if (!isID(n.id) || !isID(n.author)) return false;
  if (n.kind == "message") {
    if (n.role != "user" && n.role != "assistant") return false;
  } else if (n.kind == "checkpoint" || n.kind == "decision") {
    if (n.role != "context") return false;
  } else if (n.kind == "account_note") {
    if (n.task != "notes" || n.role != "context") return false;
  } else {
    return false;
  }
  if (n.text.empty() || n.text.size() > kMaxWorkingMemoryBytes || !validUTF8(n.text)) return false;
  if (n.textHash != Hash(n.text)) return false;
  std::string key = noteKey(n);
  if (seen.count(key)) return false;
  if (!n.conversation.empty()) {
    if (!isID(n.conversation) || n.kind != "message" || n.role != "user" || n.sources.empty() ||
        n.sources.size() > kMaxRecalledSources) {
      return false;
    }
  }
  for (const EventReference& s : n.sources) {
    if (n.conversation.empty() || !isID(s.author) || !isID(s.eventID) || s.sequence < 1 || !isHashID(s.hash)) {
      return false;
    }
  }
  seen.insert(std::move(key));
  return true;
}

bool readWorkingMemory(std::string_view raw, TaskWorkingMemory& m) {
  if (raw.size() > kMaxWorkingMemoryBytes) return false;
  return CodeOf([&] { Strict(raw, m); }).empty();
}

}  // namespace

bool workingMemoryOK(std::string_view raw, const std::string& conversation, const std::string& task,
                     const std::string& inputHash) {
  TaskWorkingMemory m;
  if (!readWorkingMemory(raw, m)) return false;
  if (m.version != 1 || m.conversation != conversation || m.task != task || m.inputHash != inputHash ||
      !isHashID(m.headsHash)) {
    return false;
  }
  if (!m.contextOnly || m.executionAuthorized || m.notes.size() > kMaxWorkingMemoryNotes ||
      m.unresolved.size() > kMaxUnresolvedTasks || m.omitted < 0) {
    return false;
  }
  if (!m.sharedPolicyHash.empty() && !isHashID(m.sharedPolicyHash)) return false;
  std::set<std::string> seen;
  for (const WorkingMemoryNote& n : m.notes) {
    if (!noteOK(n, task, seen)) return false;
  }
  return std::all_of(m.unresolved.begin(), m.unresolved.end(), [](const std::string& u) { return isID(u); });
}

std::string workingMemoryTask(std::string_view raw) {
  TaskWorkingMemory m;
  return readWorkingMemory(raw, m) ? m.task : std::string();
}

std::string admissionEventID(const std::string& task, const std::string& part) {
  return std::string(kAdmissionEventPrefix) + Hash(task + "|" + part);
}

WorkingMemoryRecord readWorkingMemoryRecord(const MemoryHeader& h, const MemoryPayload& p, TaskWorkingMemory& memory) {
  if (p.kind != "working_memory" || isAccountNote(h, p) || noteRemoval(h, p) ||
      h.conversation == kSharingConversation) {
    return WorkingMemoryRecord::other;
  }
  try {
    Strict(p.text, memory);
  } catch (const Rejected&) {
    return WorkingMemoryRecord::invalid;
  }
  return WorkingMemoryRecord::task;
}

std::string admissionOnlyTask(const MemoryHeader& h, const MemoryPayload& p, const WorkingMemoryNamer& named) {
  // Only ids of the admission form are read further.
  if (!h.eventID.starts_with(kAdmissionEventPrefix)) return {};
  std::string task, part;
  if (p.kind == "working_memory") {
    task = named(p.text);
    part = "memory";
  } else if (p.transcript && p.transcript->kind == "task.created") {
    task = p.transcript->taskID;
    part = "create";
  } else if (p.transcript && p.transcript->kind == "message.chunk" && p.transcript->message) {
    task = p.transcript->taskID;
    part = "goal-" + std::to_string(p.transcript->message->part);
  }
  if (task.size() <= kNativeTaskPrefix.size() || !task.starts_with(kNativeTaskPrefix) ||
      h.eventID != admissionEventID(task, part)) {
    return {};
  }
  return task;
}

std::string recallQueryTerms(std::string_view text) {
  std::string out;
  size_t size = 0, taken = 0;
  for (const std::string& term : recallTokens(text)) {
    if (term.size() > kMaxRecallQueryBytes) continue;
    if (taken == kMaxRecallTokens || size + term.size() + 1 > kMaxRecallQueryBytes) break;
    if (taken++) out += ' ';
    out += term;
    size += term.size() + 1;
  }
  return out;
}

OwnTask ownTasksOf(const ConversationView& authorView, const std::set<std::string>& troubled) {
  std::set<std::string> ids = troubled;
  for (const TaskContext& t : authorView.tasks) ids.insert(t.id);
  return [ids = std::move(ids)](const TaskContext& t) { return ids.count(t.id) == 1; };
}

TaskWorkingMemory startWorkingMemory(const ConversationView& view, const std::string& conversation,
                                     const std::string& task, const std::string& inputHash, const OwnTask& own) {
  TaskWorkingMemory m;
  m.version = 1;
  m.conversation = conversation;
  m.task = task;
  m.inputHash = inputHash;
  m.headsHash = recallHeadsHash(view.heads);
  m.concurrent = view.concurrentMessages;
  m.notes.markPresent();
  m.unresolved.markPresent();
  // The open tasks, and whether each is the own author's: only those can
  // exceed the budget; another author's open tasks take what room is left.
  std::vector<std::pair<const TaskContext*, bool>> open;
  size_t owned = 0;
  for (const TaskContext& t : view.tasks) {
    const bool unresolved = t.checkpointConflict || std::any_of(t.actions.begin(), t.actions.end(), [](const ContextAction& a) {
                              return a.needsReceiverCheck;
                            });
    if (t.id == task || !unresolved) continue;
    const bool mine = own(t);
    owned += mine ? 1 : 0;
    open.emplace_back(&t, mine);
  }
  if (owned > kMaxUnresolvedTasks) throw Rejected("working_memory_unresolved_budget");
  size_t room = kMaxUnresolvedTasks - owned;
  for (const auto& [t, mine] : open) {
    if (!mine && room == 0) {
      ++m.omitted;
      continue;
    }
    if (!mine) --room;
    m.unresolved.push_back(t->id);
  }
  return m;
}

WorkingMemoryNote messageNote(const ConversationMessage& m) {
  WorkingMemoryNote n;
  n.kind = "message";
  n.task = m.taskID;
  n.id = m.id;
  n.author = m.author;
  n.role = m.role;
  n.textHash = m.textHash;
  n.text = m.text;
  return n;
}

WorkingMemoryNote checkpointNote(const ConversationView& view, const TaskContext& t) {
  const VerifiedCheckpoint& c = *t.checkpoint;
  WorkingMemoryNote n;
  n.kind = "checkpoint";
  n.task = t.id;
  n.id = c.event.eventID;
  n.author = c.event.author;
  n.role = "context";
  n.text = c.summary;
  if (n.text.empty() && !c.summaryMessage.empty()) {
    for (const ConversationMessage& m : view.messages) {
      if (m.id == c.summaryMessage && m.complete) {
        n.text = m.text;
        break;
      }
    }
  }
  n.textHash = Hash(n.text);
  return n;
}

bool addWithinLimit(TaskWorkingMemory& m, WorkingMemoryNote note, size_t limit) {
  for (const WorkingMemoryNote& n : m.notes) {
    if (n.author == note.author && n.id == note.id) return false;
  }
  m.notes.push_back(std::move(note));
  if (m.notes.size() > kMaxWorkingMemoryNotes || Canonical(m).size() > limit) {
    m.notes.pop_back();
    return false;
  }
  return true;
}

namespace {

// The decision note of a transcript event, when it is a decision of
// `conversation` of a task other than `task`.
std::optional<WorkingMemoryNote> decisionNote(const OpenedMemory& e, const std::string& conversation,
                                              const std::string& task) {
  const ConversationEvent* t = e.payload.transcript ? &*e.payload.transcript : nullptr;
  if (!t || e.header.conversation != conversation || t->kind != "task.decision" || t->taskID == task) {
    return std::nullopt;
  }
  WorkingMemoryNote n;
  n.kind = "decision";
  n.task = t->taskID;
  n.id = e.header.eventID;
  n.author = e.header.author;
  n.role = "context";
  n.textHash = Hash(t->text);
  n.text = t->text;
  return n;
}

}  // namespace

std::optional<WorkingMemoryNote> MemoryStore::decisionNoteLocked(size_t position, const std::string& conversation,
                                                                 const std::string& task) const {
  return decisionNote(*openedLocked(position), conversation, task);
}

std::string MemoryStore::workingMemoryWithSelectionLocked(const std::string& conversation, const std::string& author,
                                                          const std::string& task, const std::string& inputHash,
                                                          const MemoryRecallResult* selection,
                                                          const std::vector<std::string>& searchInput) {
  // The admission waits only on what its own author left incomplete there
  // for this task (the author's other tasks that leave the view incomplete
  // are passed over); the notes are drawn from the whole conversation,
  // where an incomplete message has no text to offer and is passed over.
  std::set<std::string> troubled;
  const ConversationView mine = authorViewLocked(conversation, author, {}, {}, task, &troubled);
  if (!mine.complete) throw Rejected("working_memory_incomplete");
  ConversationView view = conversationLocked(conversation, {});
  TaskWorkingMemory m = startWorkingMemory(view, conversation, task, inputHash, ownTasksOf(mine, troubled));

  std::set<std::string> seen;
  auto offer = [&](WorkingMemoryNote note) {
    // The record's check refuses two notes under one key: the first offered
    // stands.
    if (!seen.insert(noteKey(note)).second) return;
    if (m.notes.size() >= kMaxWorkingMemoryNotes) {
      ++m.omitted;
      return;
    }
    m.notes.push_back(std::move(note));
    if (Canonical(m).size() > kAdmissionNoteBudget) {
      m.notes.pop_back();
      ++m.omitted;
    }
  };

  for (const TaskContext& t : view.tasks) {
    if (t.id == task || t.checkpointConflict || !t.checkpoint) continue;
    WorkingMemoryNote n = checkpointNote(view, t);
    if (!n.text.empty()) offer(std::move(n));
  }
  // Only transcript events can carry decisions; every other event is
  // passed over without being opened.
  for (auto it = transcriptPositions_.rbegin(); it != transcriptPositions_.rend(); ++it) {
    if (auto n = decisionNoteLocked(*it, conversation, task)) offer(std::move(*n));
  }
  if (selection) {
    for (const MemoryRecallHit& hit : selection->matches) {
      if (hit.note.task != task) offer(hit.note);
    }
  } else if (!searchInput.empty()) {
    std::string terms = recallQueryTerms(searchInput.front());
    if (!terms.empty()) {
      MemoryRecallQuery q{1, List<std::string>{conversation}, terms, 4, 6000};
      std::optional<MemoryRecallResult> r;
      try {
        r = recallLocked(q, {});
      } catch (const Rejected& e) {
        // The recall reads the whole conversation: damage that another
        // author left there (the admission's own view is complete) leaves
        // the messages below to be offered without it.
        const std::string_view code = e.code();
        const bool othersDamage = recallViewRefusal(code);
        if (!othersDamage && !recallCacheBudget(code)) throw;
        if (!othersDamage) ++m.omitted;
      }
      if (r) {
        for (const MemoryRecallHit& hit : r->matches) {
          if (hit.note.kind == "message" && hit.note.task != task) offer(hit.note);
        }
      }
    }
  }
  for (auto it = view.messages.rbegin(); it != view.messages.rend(); ++it) {
    if (it->taskID == task || !it->complete) continue;
    offer(messageNote(*it));
  }
  std::string text = Canonical(m);
  if (!workingMemoryOK(text, conversation, task, inputHash)) throw Rejected("working_memory_budget");
  return text;
}

std::string MemoryStore::storedWorkingMemoryLocked(const std::string& author, const std::string& conversation,
                                                   const std::string& task, const std::string& inputHash,
                                                   const std::string& expected) const {
  // An author's event ids are unique in the log, so the author's event
  // under the id is the only one; another author's under it is no
  // admission of this task. A read snapshot holds these positions too.
  auto at = admissionMemoryPositions_.find({author, admissionEventID(task, "memory")});
  if (at == admissionMemoryPositions_.end()) return {};
  std::shared_ptr<const OpenedMemory> e = openedLocked(at->second);
  if (e->header.conversation != conversation) return {};
  if (e->payload.kind != "working_memory" || !workingMemoryOK(e->payload.text, conversation, task, inputHash) ||
      (!expected.empty() && Hash(e->payload.text) != expected)) {
    throw Rejected("working_memory_binding");
  }
  return e->payload.text;
}

}  // namespace security
