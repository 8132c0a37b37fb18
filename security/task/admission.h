// Native admission records: the identifiers of a native task and its
// admission series, the replay that defines a valid admission, the native
// path test and the lookup of the record that anchors a task's text.
//
// An admission is a fixed series of events of one author in one
// conversation, each under the event id of its part, closed by a commit of
// kind "native_task_admission". A task is admitted once its commit is in the
// log and the whole series passes the replay; pieces without a commit are
// ignored until it arrives. A commit whose identity fails (its task id is
// not the native id of its own author, conversation and request, or it is
// not under that task's commit id) is no admission and holds nothing back
// (held_back.h). A commit of its own task that fails a later check is left
// out with the code of that check, and every other admission stays
// admitted.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "security/memory/store.h"
#include "security/memory/working_memory.h"
#include "security/task/readers.h"
#include "security/task/task_runs.h"

namespace security {

// Longest piece of a chunked goal message or invocation text.
inline constexpr size_t kAdmissionChunkBytes = 2000;

// "native-" and Hash of the JSON array [network, author, conversation,
// provider, request id].
std::string nativeTaskID(const std::string& network, const std::string& author, const std::string& conversation,
                         const std::string& provider, const std::string& request);
// "goal-" and Hash of the task id.
std::string goalMessageID(const std::string& task);
// admissionEventID (security/memory/working_memory.h) names the events of
// one admission.

// Cuts a text into pieces of at most `limit` bytes without splitting a UTF-8
// character; a non-empty text gives at least one piece.
std::vector<std::string> chunkText(const std::string& text, size_t limit = kAdmissionChunkBytes);

// Whether an event is the opening an admission writes for its task: a
// transcript record that admissionOnlyTask (security/memory/working_memory.h)
// reads as a piece of a native task's admission.
bool isAdmissionOpening(const OpenedMemory& e);

// The ids of the transcript events an admission writes before its commit
// (the opening and the goal chunks) of every task whose commit the log does
// not hold from the pieces' own author, by that author, store lock held.
// Another author's events under the same ids are that author's own: they
// neither finish nor leave out the author's pieces. A call stopped mid-admission leaves them, and
// the goal message they start is incomplete until the same request is
// admitted again; the replays check committed records against conversation
// views folded without them, so that they do not refuse the very request
// that would complete them. A piece counts only when it is exactly what an
// admission writes: a record admissionOnlyTask reads as a piece of its
// task's admission, an opening of that task's goal message or a chunk of
// that message.
std::map<std::string, std::set<std::string>> unfinishedAdmissionPiecesLocked(const MemoryStore& store);

// The conversation views of one replay, each as one author's records show
// it (authorConversationLocked, security/task/held_back.h): a task is
// checked against the view of its own author, judged for the task, and
// each conversation is read at most twice per author (as a whole, and with
// the author's tasks that leave it incomplete passed over), with no minimum
// heads, however many tasks of that author it holds. A replay that checks
// committed records against
// whole views folds them without the unfinished admission pieces too, read
// once at the first view.
class ConversationViews {
 public:
  enum Fold { everyEvent, withoutUnfinishedAdmissions };
  ConversationViews(MemoryStore& store, const TaskReaders& readers, Fold fold = everyEvent)
      : store_(store), readers_(readers), fold_(fold) {}
  const TaskConversation& get(const std::string& conversation, const std::string& author, const std::string& task);

 private:
  MemoryStore& store_;
  const TaskReaders& readers_;
  Fold fold_;
  std::optional<std::map<std::string, std::set<std::string>>> leaveOut_;  // by author
  // By conversation and author: the view as a whole, and the one judged
  // for any task whose own records raise none of its issues.
  std::map<std::pair<std::string, std::string>, TaskConversation> views_;
  std::map<std::pair<std::string, std::string>, TaskConversation> passedOver_;
};

// An admitted task: its record, the author and conversation of its commit
// event and that event's hash.
struct nativeAdmissionView {
  NativeTaskAdmission admission;
  std::string author;
  std::string conversation;
  std::string eventHash;
  bool operator==(const nativeAdmissionView&) const = default;
};

// The admissions of the log as the store keeps them between task sources:
// the admitted tasks, and the tasks whose commit the replay left out with
// the code of the check it failed, with the author of that commit (the
// author the task's id binds). A task is in admitted or leftOut at most.
struct NativeAdmissions {
  std::map<std::string, nativeAdmissionView> admitted;
  std::map<std::string, std::string> leftOut;
  std::map<std::string, std::string> leftOutBy;
};

// Replays every admission of the log, store lock held: task id -> view.
// The result is kept in the store until the next task source is added.
// Refusal: "memory_unavailable". A commit whose identity holds and that
// fails a later check is left out (NativeAdmissions::leftOut) with the
// check's code, in the order checked: "native_admission_conflict", the
// snapshot codes, "native_admission_input", "native_admission_goal",
// "working_memory_missing_or_late", the working memory lookup's codes,
// "working_memory_missing", and "native_admission_legacy_alias" for an
// admitted task that a task run of its own author names (a run of another
// author under the id holds nothing of it). The goal is read in the
// conversation as the commit's author's records show it
// (authorConversationLocked, held_back.h). A commit whose identity fails is
// ignored: it leaves no task out, and a task that has a valid commit
// admitted.
std::map<std::string, nativeAdmissionView> nativeAdmissionsLocked(MemoryStore& store, const TaskReaders& readers);
// The same replay as the kept record itself, for readers that only look:
// a chat polled while its thread grows would otherwise copy every
// admission of the log on each read.
std::shared_ptr<const NativeAdmissions> keptNativeAdmissionsLocked(MemoryStore& store, const TaskReaders& readers);

// Whether the log requires the native path, store lock held, as the node
// whose author is `self` sees it: any admission commit of a native task
// (admitted or left out; a commit whose identity fails is none), or a piece
// of one that `self` itself wrote without its commit (an admission working
// memory, opening or goal chunk, as admissionOnlyTask reads them with the
// readers' working memory namer), which that node completes by admitting the
// same request again. Another author's pieces without their commit switch
// nothing, as the admission replays fold without them: a peer can write
// them and never their commit. The one answer for every reader that asks,
// a new client task run among them.
bool requiresNativeTaskPathLocked(MemoryStore& store, const TaskReaders& readers, const std::string& self);
// The same, taking the store lock.
bool RequiresNativeTaskPath(MemoryStore& store, const TaskReaders& readers, const std::string& self);

// The record that anchors a task's text.
struct taskSource {
  std::string author;
  std::string conversation;
  std::string goalMessage;
  std::string requestHash;
  std::string eventHash;
  std::string workingMemoryHash;
  bool operator==(const taskSource&) const = default;
};

// The text source of a task in a conversation, store lock held: its
// admission, or else a client run of version 2 that is bound or interrupted
// (the latest one, or the one whose event hash is `anchor`). Refusals: the
// task run and admission replay codes, the code a left-out admission of the
// task was left out with, "native_admission_scope", the code the run replay
// left the task's run out with in that conversation,
// "task_text_source_not_restorable", "continuation_source_anchor_missing".
taskSource textTaskSourceLocked(MemoryStore& store, const TaskReaders& readers, const std::string& conversation,
                                const std::string& task, const std::string& anchor);

// The same over task runs, left-out runs and admissions the caller already
// read.
taskSource textTaskSourceIn(MemoryStore& store, const std::map<std::string, TaskRunView>& runs,
                            const std::map<std::string, LeftOutTaskRun>& leftOutRuns,
                            const NativeAdmissions& admissions, const std::string& conversation,
                            const std::string& task, const std::string& anchor);

}  // namespace security
