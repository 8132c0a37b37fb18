// A task's working memory: a small, context-only digest of what else
// happened in its conversation (checkpoints, decisions and messages of other
// tasks, account notes, recalled messages). It never authorises anything.
// The admission builder and the stored-admission lookup are MemoryStore
// methods (working_memory.cc); the prompt context builds the same record
// under its own budgets (prompt_context.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "security/memory/conversation.h"
#include "security/memory/event.h"
#include "security/memory/recall_hit.h"
#include "security/record.h"

namespace security {

// Limits of every working memory.
inline constexpr size_t kMaxWorkingMemoryBytes = 6000;
inline constexpr size_t kMaxWorkingMemoryNotes = 12;
inline constexpr size_t kMaxUnresolvedTasks = 32;
inline constexpr size_t kMaxRecalledSources = 1024;
// The admission builder keeps the record within this many bytes as notes
// are added.
inline constexpr size_t kAdmissionNoteBudget = 5872;

struct TaskWorkingMemory {
  std::string sharedPolicyHash;
  int64_t version = 0;
  std::string conversation;
  std::string task;
  std::string inputHash;
  std::string headsHash;
  bool contextOnly = true;
  bool executionAuthorized = false;
  bool concurrent = false;
  List<WorkingMemoryNote> notes;
  List<std::string> unresolved;
  int64_t omitted = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("shared_policy_hash", &TaskWorkingMemory::sharedPolicyHash, json::omitEmpty),
                      field("version", &TaskWorkingMemory::version),
                      field("conversation", &TaskWorkingMemory::conversation),
                      field("task", &TaskWorkingMemory::task),
                      field("input_hash", &TaskWorkingMemory::inputHash),
                      field("heads_hash", &TaskWorkingMemory::headsHash),
                      field("context_only", &TaskWorkingMemory::contextOnly),
                      field("execution_authorized", &TaskWorkingMemory::executionAuthorized),
                      field("concurrent", &TaskWorkingMemory::concurrent),
                      field("notes", &TaskWorkingMemory::notes),
                      field("unresolved", &TaskWorkingMemory::unresolved),
                      field("omitted_messages", &TaskWorkingMemory::omitted)};
  }
  bool operator==(const TaskWorkingMemory&) const = default;
};

// Whether `raw` is a valid working memory of that conversation, task and
// input hash. Reports no reason.
bool workingMemoryOK(std::string_view raw, const std::string& conversation, const std::string& task,
                     const std::string& inputHash);

// The task a text names when it reads strictly as a working memory; empty
// otherwise.
std::string workingMemoryTask(std::string_view raw);

// "admit-" and Hash of task "|" part: the event ids of a native admission,
// for the parts "memory" (its working memory), "create", "goal-N",
// "input-N" and "commit".
std::string admissionEventID(const std::string& task, const std::string& part);

// What a record of kind "working_memory" holds as the index maintenance
// gate reads it: an account note, a note removal or a record of the sharing
// conversation is no task working memory (`other`, as is a payload of
// another kind); any other must read strictly as a TaskWorkingMemory
// (`task`, decoded into `memory`) and is `invalid` otherwise. The log never
// drops a record, so memory.append refuses one this reads as invalid.
enum class WorkingMemoryRecord { other, task, invalid };
WorkingMemoryRecord readWorkingMemoryRecord(const MemoryHeader& h, const MemoryPayload& p, TaskWorkingMemory& memory);

// Every native task id begins with this, and only a native task is
// admitted.
inline constexpr std::string_view kNativeTaskPrefix = "native-";

// Reads the task a working memory text names (workingMemoryTask on the
// node; the task ledger reads through the reader it is given).
using WorkingMemoryNamer = std::function<std::string(std::string_view text)>;

// The one rule of what only a native admission writes: the task whose
// admission a record is a piece of, else empty. A piece is a "working_memory"
// record naming a native task (as `named` reads its text) under that task's
// "memory" admission event id, the "task.created" transcript of a native
// task under its "create" admission event id, or a "message.chunk" of a
// native task under the "goal-N" admission event id of its part N; a native
// task id is kNativeTaskPrefix and at least one more character. Any other record under
// such an id, a task without the prefix among them, is an ordinary record.
// The index maintenance gate holds back while a piece's task has no
// admission, the task ledger takes a piece as the start of an admission
// (the network then requires the native path, and the author must finish it
// first), and the client append refuses them all: only the admission itself
// writes them.
std::string admissionOnlyTask(const MemoryHeader& h, const MemoryPayload& p,
                              const WorkingMemoryNamer& named = workingMemoryTask);

// The lexical query of a search text: its recall tokens, each at most 2048
// bytes, at most 32, joined by spaces within 2048 bytes (each counted with
// one extra byte).
std::string recallQueryTerms(std::string_view text);

// Whether a task of a conversation view is one of the working memory's
// own author's (the author of the task it is built for).
using OwnTask = std::function<bool(const TaskContext& t)>;

// The own author's tasks as that author's view of the conversation shows
// them: the view's tasks and the author's tasks it passed over as troubled
// (authorViewLocked's `troubled`).
OwnTask ownTasksOf(const ConversationView& authorView, const std::set<std::string>& troubled);

// The start of every working memory: version 1, the binding of the task,
// the view's heads hash and concurrency, no notes and the view's unresolved
// tasks other than `task`, in the view's order. Every unresolved task of
// the own author is listed ("working_memory_unresolved_budget" when they
// are more than 32); other authors' fill the room left, and those beyond it
// are counted in `omitted`.
TaskWorkingMemory startWorkingMemory(const ConversationView& view, const std::string& conversation,
                                     const std::string& task, const std::string& inputHash, const OwnTask& own);

// Notes of the view's records.
WorkingMemoryNote messageNote(const ConversationMessage& m);
// A checkpoint's note; its text is empty when the summary is empty and no
// complete summary message is found.
WorkingMemoryNote checkpointNote(const ConversationView& view, const TaskContext& t);

// Appends a note while the record keeps at most 12 notes and its canonical
// JSON at most `limit` bytes; false (and the record unchanged) otherwise.
bool addWithinLimit(TaskWorkingMemory& m, WorkingMemoryNote note, size_t limit);

}  // namespace security
