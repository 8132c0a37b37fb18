// The fold of a conversation's transcript records, kept as they arrive. The
// store keeps one fold per (conversation, author): each record is added to
// its author's fold as it enters the log, in its author's sequence order, and
// a view is the fold finished on a copy. A message, a task and a conflict
// belong to one author: the readers that judge a task, a document or a new
// record read the author's own fold, so another author's record under the
// same id is that author's own message or task and never changes these.
// The view of the whole conversation folds every author's records into one
// fold, in fold order (author, then sequence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "security/memory/conversation.h"
#include "security/memory/event.h"
#include "security/memory/hash_chain.h"

namespace security {

// One transcript record as the fold takes it, with its log position.
struct FoldRecord {
  std::shared_ptr<const OpenedMemory> event;
  EventReference reference;
  size_t position = 0;
  const MemoryHeader& header() const { return event->header; }
  const ConversationEvent& transcript() const { return *event->payload.transcript; }
};

// What a fold reads of the store when it finishes or judges a record.
struct FoldContext {
  // Every chain head of the store: the view's "heads".
  const std::map<std::string, MemoryHead>* heads = nullptr;
  // Each author's chain hashes: a checkpoint's cut is checked against them.
  const std::map<std::string, HashChain>* hashes = nullptr;
  // Whether an author's action id is observed with two identities among
  // that author's records; none conflict when empty.
  std::function<bool(const std::string& author, const std::string& action)> conflictingAction;
  // Whether a message id is held in the conversation by records not folded
  // here (a view of one author's records): a message that follows one of
  // them follows a message that exists.
  std::function<bool(const std::string& id)> heldElsewhere;
  // Whether a task id is created by records not folded here: a task
  // without its own "task.created" then misses no origin.
  std::function<bool(const std::string& task)> createdElsewhere;
};

// A fold's place in the store: conversation and author.
using FoldKey = std::pair<std::string, std::string>;

class ConversationFold {
 public:
  // Adds a record; a fold's records of one author come in sequence order.
  void add(const FoldRecord& r);

  // The view of the records added so far, finished on a copy. `conflicts`
  // gets the issues no later record can undo, each as its code, "|" and
  // what it names (a task, message, action or event id); `troubled` the
  // ids of the tasks whose records raise the view's issues.
  ConversationView view(const std::string& conversation, const FoldContext& context,
                        std::set<std::string>* conflicts = nullptr, std::set<std::string>* troubled = nullptr) const;
  // The same on this fold itself, which it uses up.
  ConversationView finish(const std::string& conversation, const FoldContext& context,
                          std::set<std::string>* conflicts = nullptr, std::set<std::string>* troubled = nullptr) &&;

  // The code of the first issue that `candidate`, a transcript record of
  // this fold's author not in the log yet and its author's next event,
  // would add to the view that no later record can undo and that the view
  // lacks now, for the same task, message, action or event; "" when none.
  // `actionChanged` tells that the candidate's action id would then be
  // observed with two identities among the author's records.
  std::string conflictOf(const OpenedMemory& candidate, bool actionChanged, const FoldContext& context) const;

  // The log positions of the records added, in the order added.
  const std::vector<size_t>& positions() const { return positions_; }
  // Whether the fold holds a message of that id.
  bool holdsMessage(const std::string& id) const { return messages_.count(id) != 0; }
  // Whether the fold holds the "task.created" of a task.
  bool createsTask(const std::string& id) const {
    auto it = tasks_.find(id);
    return it != tasks_.end() && it->second.created;
  }

 private:
  struct MessageState {
    ConversationMessage message;
    std::map<int64_t, std::string> held;  // part -> text
  };
  // A checkpoint record and what its cut is judged on.
  struct HeldCheckpoint {
    VerifiedCheckpoint checkpoint;
    uint64_t sequence = 0;
    std::string previous;
  };
  struct TaskState {
    TaskContext context;
    bool created = false;
    std::map<std::string, ContextAction> actions;
    std::vector<HeldCheckpoint> checkpoints;
  };
  class Finish;

  TaskState& taskOf(const std::string& author, const std::string& id);  // author: of the record
  void chunk(const FoldRecord& r, const ConversationChunk& c);
  void conflict(const std::string& code, const std::string& subject, const std::string& task);

  // A valid cut accounts for the event's own author exactly, and names only
  // stored events. A cut that names an event the store lacks may still
  // become valid when that event arrives; any other fault never mends.
  enum class Cut { valid, notYet, never };
  static Cut cutOf(const Map<MemoryHead>& cut, const std::string& author, uint64_t sequence,
                   const std::string& previous, const std::map<std::string, HashChain>& hashes);
  // Whether the message `key` is held with another task or role than
  // `task` and `role` (any role when empty): its first record fixed both,
  // so no later record makes it the one named.
  bool heldOtherwise(const std::string& id, const std::string& task, const std::string& role) const;
  // Whether the text of a message with every part held misses its hash or
  // the size bound.
  static bool textMismatch(const std::map<int64_t, std::string>& held, const std::string& textHash);

  std::map<std::string, MessageState> messages_;
  std::map<std::string, TaskState> tasks_;
  // What the records raised as they were added: the issue codes, the
  // conflicts ("code|subject") and the tasks at fault.
  std::set<std::string> issues_;
  std::set<std::string> conflicts_;
  std::set<std::string> troubled_;
  // For judging a new record: the tasks naming a goal message, the
  // checkpoints naming a summary message (task and place in its list), and
  // the parents that messages name.
  std::map<std::string, std::vector<std::string>> goalNamers_;
  std::map<std::string, std::vector<std::pair<std::string, size_t>>> summaryNamers_;
  std::set<std::string> parents_;
  std::vector<size_t> positions_;
};

}  // namespace security
