#include "security/task/admission.h"

#include <set>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task/held_back.h"
#include "security/task/invocation.h"
#include "security/task/task_runs.h"

namespace security {
namespace {


// The length of the UTF-8 character that begins with byte `c`; a byte that
// begins none counts alone.
size_t charLength(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

bool runPhase(const std::string& phase) { return phase == "bound" || phase == "interrupted"; }

}  // namespace

std::string nativeTaskID(const std::string& network, const std::string& author, const std::string& conversation,
                         const std::string& provider, const std::string& request) {
  return "native-" +
         Hash(Canonical(List<std::string>(std::vector<std::string>{network, author, conversation, provider, request})));
}

std::string goalMessageID(const std::string& task) { return "goal-" + Hash(task); }

std::vector<std::string> chunkText(const std::string& text, size_t limit) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size()) {
      size_t next = std::min(text.size(), end + charLength(static_cast<unsigned char>(text[end])));
      if (next - start > limit && end > start) break;
      end = next;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

bool isAdmissionOpening(const OpenedMemory& e) {
  return e.payload.transcript && !admissionOnlyTask(e.header, e.payload).empty();
}

std::map<std::string, std::set<std::string>> unfinishedAdmissionPiecesLocked(const MemoryStore& store) {
  // By author and task: an author's pieces wait for that author's commit
  // alone, as another author's event under a derived id is its own.
  using AuthorTask = std::pair<std::string, std::string>;
  std::set<AuthorTask> committed;
  std::map<AuthorTask, std::vector<std::string>> pieces;  // -> event ids
  // Every event under an "admit-" id is one of the store's task events.
  for (const auto& [pos, stored] : store.taskEventsLocked()) {
    const MemoryHeader& h = stored->opened.header;
    const MemoryPayload& p = stored->opened.payload;
    if (p.nativeAdmission && h.eventID == admissionEventID(p.nativeAdmission->task, "commit")) {
      committed.emplace(h.author, p.nativeAdmission->task);
    }
    if (!p.transcript || !h.eventID.starts_with("admit-")) continue;
    const ConversationEvent& t = *p.transcript;
    const std::string goal = goalMessageID(t.taskID);
    bool piece = false;
    if (t.kind == "task.created") {
      piece = t.goalMessage == goal && isAdmissionOpening(stored->opened);
    } else if (t.kind == "message.chunk" && t.message) {
      piece = t.message->id == goal && admissionOnlyTask(h, p) == t.taskID;
    }
    if (piece) pieces[{h.author, t.taskID}].push_back(h.eventID);
  }
  std::map<std::string, std::set<std::string>> unfinished;
  for (const auto& [key, ids] : pieces) {
    if (!committed.count(key)) unfinished[key.first].insert(ids.begin(), ids.end());
  }
  return unfinished;
}

const TaskConversation& ConversationViews::get(const std::string& conversation, const std::string& author,
                                               const std::string& task) {
  auto key = std::make_pair(conversation, author);
  if (!leaveOut_) {
    leaveOut_ = fold_ == withoutUnfinishedAdmissions ? unfinishedAdmissionPiecesLocked(store_)
                                                     : std::map<std::string, std::set<std::string>>{};
  }
  // The view folds the author's records alone, so it leaves out only the
  // author's own unfinished pieces.
  static const std::set<std::string> none;
  auto own = leaveOut_->find(author);
  const std::set<std::string>& leaveOut = own == leaveOut_->end() ? none : own->second;
  auto it = views_.find(key);
  if (it == views_.end()) {
    it = views_.emplace(key, authorConversationLocked(store_, readers_, conversation, author, {}, leaveOut)).first;
  }
  const TaskConversation& whole = it->second;
  if (whole.complete || whole.troubled.count(task)) return whole;
  // Every task clear of the issues reads the same view: the troubled tasks
  // passed over.
  auto passed = passedOver_.find(key);
  if (passed == passedOver_.end()) {
    passed =
        passedOver_.emplace(key, authorConversationLocked(store_, readers_, conversation, author, {}, leaveOut, task))
            .first;
  }
  return passed->second;
}

namespace {

// Replays every commit of the log. A commit that fails a check is left out
// with the code of the check, and the others stay admitted: the records a
// check reads may come from any peer, and none of them can be removed. Only
// a commit whose identity holds can be left out under its task: the task id
// binds the author, so that commit is the task's own author's, and any
// other holds nothing back (heldBack).
NativeAdmissions readNativeAdmissionsLocked(MemoryStore& store, const TaskReaders& readers) {
  NativeAdmissions out;
  std::map<std::string, nativeAdmissionView>& admitted = out.admitted;
  // The first refusal of a task whose commit is not admitted.
  std::map<std::string, std::string>& leftOut = out.leftOut;
  // Hash of each working memory text seen so far, under author "|"
  // conversation "|" event id, and the authors of the runs that name each
  // task.
  std::map<std::string, std::string> memories;
  std::map<std::string, std::set<std::string>> runAuthors;
  ConversationViews conversations(store, readers, ConversationViews::withoutUnfinishedAdmissions);
  // Whether the commit is its task's own: the task id is the native id of
  // its author, conversation and request, and the event is that task's
  // commit.
  auto identity = [&](const MemoryHeader& h, const NativeTaskAdmission& a) {
    return nativeAdmissionOK(&a) &&
           a.task == nativeTaskID(store.binding().network, h.author, h.conversation, a.provider, a.requestID) &&
           h.eventID == admissionEventID(a.task, "commit");
  };
  auto check = [&](const MemoryHeader& h, const NativeTaskAdmission& a) {
    if (!identity(h, a)) fail("native_admission_identity");
    // The task id binds its author and an author's event ids are unique in
    // the log, so a second commit of a task fails its identity first; the
    // check stays for a log that says otherwise.
    if (admitted.count(a.task)) fail("native_admission_conflict");
    invocationSnapshot s = invocationLocked(store, h.author, h.conversation, a.task, a.requestHash, h.sequence);
    if (s.parsed.provider != a.provider || s.parsed.threadId != a.thread ||
        Hash(invocationInputText(s)) != a.inputHash) {
      fail("native_admission_input");
    }
    const TaskMessage* goal = goalMessage(conversations.get(h.conversation, h.author, a.task), a.goalMessage, a.task,
                                          h.author, h.sequence);
    if (!goal || goal->textHash != a.inputHash) fail("native_admission_goal");
    if (a.version == 2) {
      auto memory = memories.find(h.author + "|" + h.conversation + "|" + admissionEventID(a.task, "memory"));
      if (memory == memories.end() || memory->second != a.workingMemoryHash) {
        fail("working_memory_missing_or_late");
      }
      if (requireReader(readers.storedWorkingMemory)(store, h.author, h.conversation, a.task, a.inputHash,
                                                     a.workingMemoryHash)
              .empty()) {
        fail("working_memory_missing");
      }
    }
  };
  // Only events of the task ledger can add to these, and the store keeps
  // every one of them in log order.
  for (const auto& [pos, stored] : store.taskEventsLocked()) {
    const MemoryHeader& h = stored->opened.header;
    const MemoryPayload& p = stored->opened.payload;
    if (p.kind == "working_memory") {
      memories[h.author + "|" + h.conversation + "|" + h.eventID] = Hash(p.text);
    }
    if (p.taskRun) runAuthors[p.taskRun->task].insert(h.author);
    if (!p.nativeAdmission) continue;
    const NativeTaskAdmission& a = *p.nativeAdmission;
    try {
      check(h, a);
    } catch (const Rejected& e) {
      // The task's own author is the one its id binds, shown only by a
      // commit whose identity holds. A left-out commit leaves an admitted
      // task as it is; the code is kept for a task that has no valid commit.
      const HeldBack held = heldBack(h.author, a.task, h.conversation, identity(h, a) ? h.author : std::string());
      if (held.holdsTask() && !admitted.count(a.task) && leftOut.emplace(a.task, e.code()).second) {
        out.leftOutBy.emplace(a.task, h.author);
      }
      continue;
    }
    leftOut.erase(a.task);
    out.leftOutBy.erase(a.task);
    admitted[a.task] = nativeAdmissionView{a, h.author, h.conversation, stored->digest};
  }
  // A task id is a task run's or a native task's, never both: a run of the
  // admitted task's own author under its id leaves it out. The id binds
  // that author, so a run of any other author under it is no run of this
  // task and holds nothing of it (heldBack).
  for (auto it = admitted.begin(); it != admitted.end();) {
    bool alias = false;
    if (auto runs = runAuthors.find(it->first); runs != runAuthors.end()) {
      for (const std::string& author : runs->second) {
        alias = alias || heldBack(author, it->first, it->second.conversation, it->second.author).holdsTask();
      }
    }
    if (!alias) {
      ++it;
      continue;
    }
    leftOut[it->first] = "native_admission_legacy_alias";
    out.leftOutBy[it->first] = it->second.author;
    it = admitted.erase(it);
  }
  return out;
}

}  // namespace

std::shared_ptr<const NativeAdmissions> keptNativeAdmissionsLocked(MemoryStore& store, const TaskReaders& readers) {
  if (!store.availableLocked()) fail("memory_unavailable");
  // Every event an admission depends on is a task source, so the kept
  // result holds until the next one.
  if (std::shared_ptr<const NativeAdmissions> kept = store.nativeAdmissionCacheLocked()) return kept;
  auto read = std::make_shared<NativeAdmissions>(readNativeAdmissionsLocked(store, readers));
  store.setNativeAdmissionCacheLocked(read);
  return read;
}

std::map<std::string, nativeAdmissionView> nativeAdmissionsLocked(MemoryStore& store, const TaskReaders& readers) {
  return keptNativeAdmissionsLocked(store, readers)->admitted;
}

bool requiresNativeTaskPathLocked(MemoryStore& store, const TaskReaders& readers, const std::string& self) {
  const std::shared_ptr<const NativeAdmissions> kept = keptNativeAdmissionsLocked(store, readers);
  if (!kept->admitted.empty() || !kept->leftOut.empty()) return true;
  // No commit of any task holds, so every piece is one without its commit.
  const auto& namedTask = requireReader(readers.workingMemoryTask);
  for (const auto& [pos, stored] : store.taskEventsLocked()) {
    const MemoryHeader& h = stored->opened.header;
    if (h.author == self && !admissionOnlyTask(h, stored->opened.payload, namedTask).empty()) return true;
  }
  return false;
}

bool RequiresNativeTaskPath(MemoryStore& store, const TaskReaders& readers, const std::string& self) {
  std::lock_guard<std::mutex> g(store.mutex());
  return requiresNativeTaskPathLocked(store, readers, self);
}

taskSource textTaskSourceLocked(MemoryStore& store, const TaskReaders& readers, const std::string& conversation,
                                const std::string& task, const std::string& anchor) {
  const std::map<std::string, LeftOutTaskRun> leftOutRuns = taskRunsLeftOutLocked(store, readers);
  const auto& runs = taskRunViewsLocked(store, readers);
  return textTaskSourceIn(store, runs, leftOutRuns, *keptNativeAdmissionsLocked(store, readers), conversation, task,
                          anchor);
}

taskSource textTaskSourceIn(MemoryStore& store, const std::map<std::string, TaskRunView>& runs,
                            const std::map<std::string, LeftOutTaskRun>& leftOutRuns,
                            const NativeAdmissions& admissions, const std::string& conversation,
                            const std::string& task, const std::string& anchor) {
  // A task whose commit the replay left out has no source, not even a run
  // that names its id.
  if (auto out = admissions.leftOut.find(task); out != admissions.leftOut.end()) throw Rejected(out->second);
  const std::map<std::string, nativeAdmissionView>& admitted = admissions.admitted;
  if (auto it = admitted.find(task); it != admitted.end()) {
    const nativeAdmissionView& v = it->second;
    if (v.conversation != conversation || (!anchor.empty() && anchor != v.eventHash)) {
      fail("native_admission_scope");
    }
    return {v.author,          v.conversation, v.admission.goalMessage, v.admission.requestHash,
            v.eventHash,       v.admission.workingMemoryHash};
  }
  auto it = runs.find(task);
  if (it == runs.end() || it->second.conversation != conversation) {
    // A run the run replay left out in this conversation answers its code.
    if (auto out = leftOutRuns.find(task); out != leftOutRuns.end() && out->second.conversation == conversation) {
      throw Rejected(out->second.code);
    }
    fail("task_text_source_not_restorable");
  }
  if (it->second.run.version != 2) fail("task_text_source_not_restorable");
  const TaskRunView& v = it->second;
  taskSource source{v.author, conversation, v.run.goalMessage, v.run.requestHash, v.eventHash, ""};
  if (anchor.empty()) {
    if (!runPhase(v.run.phase)) fail("task_text_source_not_restorable");
    return source;
  }
  // Every run event of the log is in the task-run index.
  for (size_t pos : store.taskRunPositionsLocked()) {
    const StoredTaskEvent& e = store.taskEventLocked(pos);
    const auto& run = e.opened.payload.taskRun;
    if (run && e.opened.header.author == v.author && e.opened.header.conversation == conversation &&
        run->task == task && runPhase(run->phase) && e.digest == anchor) {
      source.eventHash = anchor;
      return source;
    }
  }
  fail("continuation_source_anchor_missing");
}

}  // namespace security
