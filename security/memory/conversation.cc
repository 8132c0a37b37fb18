// The conversation reader: folds every transcript record of one
// conversation into a ConversationView. Records are visited in fold order
// (author, then sequence), so every installation that holds the same events
// builds the same view whatever order they arrived in. Conflicts never stop
// the fold: the first record wins where a record could change what an
// earlier one said, and the conflict is listed as an issue. The fold tells
// those conflicts, which no later record can undo, from the issues a later
// record completes (a missing part, origin, parent or goal message), so the
// client append can refuse a record that would add one.
#include <algorithm>
#include <set>
#include <tuple>

#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {
namespace {

// The largest joined message text.
constexpr size_t kMaxMessageText = 1048576;

// What an action's observations must agree on wherever they are recorded.
std::string actionIdentity(const std::string& conversation, const ConversationEvent& t) {
  return conversation + "|" + t.taskID + "|" + t.action->target + "|" + t.action->requestHash;
}

// Takes an action observation into `identities` (action id -> its latest
// identity), marking its id in `conflicting` when it tells another identity
// than the one seen before.
void noteActionIdentity(std::unordered_map<std::string, std::string>& identities, std::set<std::string>& conflicting,
                        const std::string& conversation, const ConversationEvent& t) {
  std::string identity = actionIdentity(conversation, t);
  auto [it, fresh] = identities.try_emplace(t.action->id, identity);
  if (!fresh && it->second != identity) {
    conflicting.insert(t.action->id);
    it->second = std::move(identity);
  }
}

template <class T>
List<T> emptyList() {
  return List<T>(std::vector<T>{});
}

// One transcript record of the requested conversation.
struct FoldRecord {
  std::shared_ptr<const OpenedMemory> event;
  EventReference reference;
  const MemoryHeader& header() const { return event->header; }
  const ConversationEvent& transcript() const { return *event->payload.transcript; }
};

struct MessageState {
  ConversationMessage message;
  std::map<int64_t, std::string> held;  // part -> text
  // Set while the messages are placed: the messages that name this one as
  // their parent, and whether this one is placed.
  std::vector<MessageState*> children;
  bool placed = false;
};

struct TaskState {
  TaskContext context;
  bool created = false;
  std::map<std::string, ContextAction> actions;
  std::vector<VerifiedCheckpoint> checkpoints;
};

// The fold of one conversation; each step of the algorithm is one method.
class Fold {
 public:
  Fold(const std::string& conversation, const MemoryHeads& heads,
       const std::map<std::string, HashChain>& hashes)
      : hashes_(hashes) {
    view_.conversation = conversation;
    view_.heads.markPresent();
    view_.heads.insert(heads.begin(), heads.end());
  }

  void add(const FoldRecord& r, bool conflictingAction) {
    const ConversationEvent& t = r.transcript();
    TaskState& task = taskOf(t.taskID);
    if (t.kind == "task.created") {
      if (task.created) {
        conflict("task_identity_conflict", t.taskID, t.taskID);
      } else {
        task.created = true;
        task.context.goal = t.text;
        task.context.goalMessage = t.goalMessage;
      }
    } else if (t.kind == "task.decision") {
      task.context.decisions.push_back(t.text);
    } else if (t.kind == "message.chunk") {
      chunk(r, *t.message);
    } else if (t.kind == "action.observed") {
      if (conflictingAction) conflict("action_identity_conflict", t.action->id, t.taskID);
      const ActionObservation& a = *t.action;
      auto [it, fresh] = task.actions.try_emplace(a.id);
      if (fresh) {
        it->second.id = a.id;
        it->second.target = a.target;
        it->second.requestHash = a.requestHash;
        it->second.observations = emptyList<ActionObservation>();
      }
      it->second.observations.push_back(a);
    } else if (t.kind == "context.checkpoint") {
      switch (cutOf(r)) {
        case Cut::valid: {
          VerifiedCheckpoint v;
          static_cast<ContextCheckpoint&>(v) = *t.checkpoint;
          v.event = r.reference;
          task.checkpoints.push_back(std::move(v));
          break;
        }
        case Cut::notYet:
          issue("checkpoint_cut_missing_or_invalid", t.taskID);
          break;
        case Cut::never:
          conflict("checkpoint_cut_missing_or_invalid", r.header().eventID, t.taskID);
          break;
      }
    }
  }

  ConversationView finish() {
    for (auto& [id, m] : messages_) assemble(m);
    for (auto& [id, task] : tasks_) finishTask(task);
    order();
    view_.messages = emptyList<ConversationMessage>();
    for (MessageState* m : placed_) view_.messages.push_back(std::move(m->message));
    view_.tasks = emptyList<TaskContext>();
    for (auto& [id, task] : tasks_) view_.tasks.push_back(std::move(task.context));
    view_.issues = List<std::string>(std::vector<std::string>(issues_.begin(), issues_.end()));
    view_.complete = issues_.empty();
    return std::move(view_);
  }

  // Message ids that the conversation holds in records not folded here (a
  // view of one author's records): a message that follows one of them
  // follows a message that exists.
  void heldElsewhere(std::set<std::string> ids) { elsewhere_ = std::move(ids); }

  // After finish: the conflicts found, each as its issue code, "|" and
  // what it names (a task, message, action or event id).
  const std::set<std::string>& conflicts() const { return conflicts_; }
  // After finish: the tasks whose records raised an issue.
  const std::set<std::string>& troubled() const { return troubled_; }

 private:
  // An issue that a later record may complete; `task` is the task whose
  // records raise it.
  void issue(const char* code, const std::string& task) {
    issues_.insert(code);
    troubled_.insert(task);
  }
  // An issue that no later record can undo: the first record won, or what
  // the records hold can never agree.
  void conflict(const char* code, const std::string& subject, const std::string& task) {
    issue(code, task);
    conflicts_.insert(std::string(code) + "|" + subject);
  }

  TaskState& taskOf(const std::string& id) {
    auto [it, fresh] = tasks_.try_emplace(id);
    if (fresh) {
      it->second.context.id = id;
      it->second.context.decisions = emptyList<std::string>();
    }
    return it->second;
  }

  void chunk(const FoldRecord& r, const ConversationChunk& c) {
    auto [it, fresh] = messages_.try_emplace(c.id);
    ConversationMessage& m = it->second.message;
    if (fresh) {
      m.after = c.after;
      m.id = c.id;
      m.taskID = r.transcript().taskID;
      m.author = r.header().author;
      m.role = c.role;
      m.textHash = c.textHash;
      m.parts = c.parts;
      m.events = emptyList<EventReference>();
    } else if (std::tie(m.taskID, m.author, m.role, m.textHash, m.parts, m.after) !=
               std::tie(r.transcript().taskID, r.header().author, c.role, c.textHash, c.parts, c.after)) {
      // Both the message's task and the record's own are at fault.
      troubled_.insert(m.taskID);
      conflict("message_identity_conflict", c.id, r.transcript().taskID);
      return;
    }
    auto [part, added] = it->second.held.try_emplace(c.part, c.text);
    if (!added && part->second != c.text) {
      conflict("message_part_conflict", c.id + "/" + std::to_string(c.part), m.taskID);
      return;
    }
    m.events.push_back(r.reference);
  }

  // A valid cut accounts for the event's own author exactly, and names only
  // stored events. A cut that names an event the store lacks may still
  // become valid when that event arrives; any other fault never mends.
  enum class Cut { valid, notYet, never };
  Cut cutOf(const FoldRecord& r) const {
    const MemoryHeader& h = r.header();
    const Map<MemoryHead>& cut = r.transcript().checkpoint->heads;
    auto own = cut.find(h.author);
    if (h.sequence == 1) {
      if (own != cut.end()) return Cut::never;
    } else if (own == cut.end() || own->second.sequence != h.sequence - 1 || own->second.hash != h.previous) {
      return Cut::never;
    }
    Cut found = Cut::valid;
    for (const auto& [author, head] : cut) {
      auto chain = hashes_.find(author);
      if (chain == hashes_.end()) {
        found = Cut::notYet;
        continue;
      }
      auto at = chain->second.find(head.sequence);
      if (at == chain->second.end()) {
        found = Cut::notYet;
      } else if (at->second != head.hash) {
        return Cut::never;
      }
    }
    return found;
  }

  void assemble(MessageState& s) {
    ConversationMessage& m = s.message;
    if (int64_t(s.held.size()) != m.parts) {
      issue("message_parts_missing", m.taskID);
      return;
    }
    std::string text;
    for (const auto& [part, piece] : s.held) {
      if (text.size() + piece.size() > kMaxMessageText) {
        conflict("message_hash_or_size_mismatch", m.id, m.taskID);
        return;
      }
      text += piece;
    }
    if (Hash(text) != m.textHash) {
      conflict("message_hash_or_size_mismatch", m.id, m.taskID);
      return;
    }
    m.complete = true;
    m.text = std::move(text);
  }

  // A complete message of the task; a goal message must also be the user's.
  const ConversationMessage* taskMessage(const std::string& id, const std::string& task) const {
    auto it = messages_.find(id);
    if (it == messages_.end() || !it->second.message.complete || it->second.message.taskID != task) return nullptr;
    return &it->second.message;
  }

  // Whether the message named `id` is held with another task or role than
  // `task` and `role` (any role when empty): its first record fixed both,
  // so no later record makes it the one named.
  bool heldOtherwise(const std::string& id, const std::string& task, const std::string& role) const {
    auto it = messages_.find(id);
    if (it == messages_.end()) return false;
    const ConversationMessage& m = it->second.message;
    return m.taskID != task || (!role.empty() && m.role != role);
  }

  void finishTask(TaskState& task) {
    TaskContext& c = task.context;
    if (!c.goalMessage.empty()) {
      const ConversationMessage* goal = taskMessage(c.goalMessage, c.id);
      if (goal && goal->role == "user") {
        c.goalHash = goal->textHash;
      } else if (heldOtherwise(c.goalMessage, c.id, "user")) {
        conflict("task_goal_message_missing", c.id, c.id);
      } else {
        issue("task_goal_message_missing", c.id);
      }
    }
    if (!task.created) issue("task_origin_missing", c.id);
    c.actions = emptyList<ContextAction>();
    for (auto& [id, action] : task.actions) c.actions.push_back(std::move(action));

    std::vector<const VerifiedCheckpoint*> candidates;
    for (const VerifiedCheckpoint& v : task.checkpoints) {
      if (!v.summaryMessage.empty() && !taskMessage(v.summaryMessage, c.id)) {
        if (heldOtherwise(v.summaryMessage, c.id, "")) {
          conflict("checkpoint_summary_message_missing", v.event.eventID, c.id);
        } else {
          issue("checkpoint_summary_message_missing", c.id);
        }
        continue;
      }
      candidates.push_back(&v);
    }
    if (candidates.empty()) return;
    for (const VerifiedCheckpoint* a : candidates) {
      bool all = true;
      for (const VerifiedCheckpoint* b : candidates) {
        if (a != b && !dominatesCut(a->heads, b->heads)) {
          all = false;
          break;
        }
      }
      if (all) {
        c.checkpoint = *a;
        return;
      }
    }
    c.checkpointConflict = true;
    issue("checkpoint_concurrent", c.id);
  }

  // Places the messages wave by wave: a message is ready once its parent
  // was placed in an earlier wave. Each wave is the children of the one
  // before, so the waves are found in one pass over the parent links.
  void order() {
    auto before = [](const MessageState* x, const MessageState* y) {
      const ConversationMessage& a = x->message;
      const ConversationMessage& b = y->message;
      return std::tie(a.author, a.events.front().sequence, a.id) < std::tie(b.author, b.events.front().sequence, b.id);
    };
    std::vector<MessageState*> wave;
    for (auto& [id, s] : messages_) {
      const std::string& after = s.message.after;
      if (after.empty()) {
        wave.push_back(&s);
      } else if (auto parent = messages_.find(after); parent == messages_.end()) {
        if (!elsewhere_.count(after)) issue("message_parent_missing", s.message.taskID);
        wave.push_back(&s);
      } else {
        parent->second.children.push_back(&s);
      }
    }
    size_t done = 0;
    while (done < messages_.size()) {
      if (wave.empty()) {
        // What is left follows itself round a cycle.
        cycles();
        for (auto& [id, s] : messages_) {
          if (!s.placed) wave.push_back(&s);
        }
      }
      if (wave.size() > 1) view_.concurrentMessages = true;
      std::sort(wave.begin(), wave.end(), before);
      std::vector<MessageState*> next;
      for (MessageState* m : wave) {
        if (!m->placed) ++done;
        m->placed = true;
        placed_.push_back(m);
      }
      for (MessageState* m : wave) {
        for (MessageState* child : m->children) {
          if (!child->placed) next.push_back(child);
        }
      }
      wave = std::move(next);
    }
  }

  // Lists each message on a cycle of parent links among the messages not
  // placed yet: every one of them leads up its parent links into a cycle
  // (one whose parent is missing was placed in the first wave), and a
  // message that only leads into one is a child of the cycle, not part of
  // it. Each message is walked once.
  void cycles() {
    std::map<const MessageState*, size_t> walkOf;  // message -> the walk that met it
    size_t walks = 0;
    for (auto& [id, s] : messages_) {
      if (s.placed || walkOf.count(&s)) continue;
      ++walks;
      std::vector<const MessageState*> path;
      const MessageState* m = &s;
      while (m && !m->placed && !walkOf.count(m)) {
        walkOf.emplace(m, walks);
        path.push_back(m);
        auto parent = messages_.find(m->message.after);
        m = parent == messages_.end() ? nullptr : &parent->second;
      }
      if (!m || m->placed || walkOf.at(m) != walks) continue;
      // This walk closed its own cycle at `m`.
      for (auto on = std::find(path.begin(), path.end(), m); on != path.end(); ++on) {
        conflict("message_parent_cycle", (*on)->message.id, (*on)->message.taskID);
      }
    }
  }

  const std::map<std::string, HashChain>& hashes_;
  ConversationView view_;
  std::set<std::string> issues_;
  std::set<std::string> conflicts_;
  std::set<std::string> troubled_;
  std::map<std::string, MessageState> messages_;
  std::map<std::string, TaskState> tasks_;
  std::vector<MessageState*> placed_;  // into messages_
  std::set<std::string> elsewhere_;
};

}  // namespace

bool dominatesCut(const Map<MemoryHead>& a, const Map<MemoryHead>& b) {
  auto sequence = [](const Map<MemoryHead>& cut, const std::string& author) -> uint64_t {
    auto it = cut.find(author);
    return it == cut.end() ? 0 : it->second.sequence;
  };
  bool higher = false;
  for (const auto& [author, head] : b) {
    uint64_t mine = sequence(a, author);
    if (mine < head.sequence) return false;
    if (mine > head.sequence) higher = true;
  }
  for (const auto& [author, head] : a) {
    if (head.sequence > sequence(b, author)) higher = true;
  }
  return higher;
}

ConversationView MemoryStore::Conversation(const std::string& conversation, const MemoryHeads& minimum) const {
  std::lock_guard<std::mutex> g(mu_);
  return conversationLocked(conversation, minimum);
}

std::shared_ptr<const TranscriptIndex> MemoryStore::transcriptIndexLocked() const {
  {
    std::lock_guard<std::mutex> g(revisionMemo_->mu);
    const std::shared_ptr<const TranscriptIndex>& kept = revisionMemo_->transcripts;
    if (kept && kept->revision == taskRevision_ && kept->records == transcriptPositions_.size()) return kept;
  }
  auto index = std::make_shared<TranscriptIndex>();
  index->revision = taskRevision_;
  index->records = transcriptPositions_.size();
  // Every transcript record of the store, whatever its conversation, takes
  // part in the action identity test.
  std::shared_ptr<const OpenedMemory> held;
  for (size_t position : transcriptPositions_) {
    const OpenedMemory& e = openedRefLocked(position, held);
    const MemoryHeader& h = e.header;
    const ConversationEvent& t = *e.payload.transcript;
    if (t.action) noteActionIdentity(index->identities, index->conflicting, h.conversation, t);
    index->positions[h.conversation].push_back(position);
  }
  std::lock_guard<std::mutex> g(revisionMemo_->mu);
  revisionMemo_->transcripts = index;
  return index;
}

ConversationView MemoryStore::foldConversationLocked(const std::string& conversation,
                                                     const std::set<std::string>& leaveOut,
                                                     const OpenedMemory* candidate, std::set<std::string>& conflicts,
                                                     const AuthorFold* of) const {
  Fold fold(conversation, heads_, hashes_);
  const std::string* author = of ? &of->author : nullptr;

  // Only the requested conversation's records are folded; the index holds
  // what the records of the others tell.
  std::shared_ptr<const TranscriptIndex> index = transcriptIndexLocked();
  std::vector<FoldRecord> records;
  // A view of one author's records tests its action identities among those
  // records alone, in log order, and knows the other authors' message ids
  // only as parents that exist.
  std::set<std::string> ownConflicting;
  std::unordered_map<std::string, std::string> ownIdentities;
  std::set<std::string> elsewhere;
  if (auto own = index->positions.find(conversation); own != index->positions.end()) {
    records.reserve(own->second.size() + 1);
    for (size_t position : own->second) {
      std::shared_ptr<const OpenedMemory> e = openedLocked(position);
      const MemoryHeader& h = e->header;
      if (author && (h.author != *author || (of->passedOver && of->passedOver->count(e->payload.transcript->taskID)))) {
        const ConversationEvent& t = *e->payload.transcript;
        if (t.message) elsewhere.insert(t.message->id);
        continue;
      }
      if (leaveOut.count(h.eventID)) continue;
      if (author && e->payload.transcript->action) {
        noteActionIdentity(ownIdentities, ownConflicting, h.conversation, *e->payload.transcript);
      }
      EventReference reference{h.author, h.eventID, h.sequence, hashes_.at(h.author).at(h.sequence)};
      records.push_back(FoldRecord{std::move(e), std::move(reference)});
    }
  }
  if (author) fold.heldElsewhere(std::move(elsewhere));
  const std::set<std::string>& conflicting = author ? ownConflicting : index->conflicting;
  // The candidate, not yet sealed, has no hash; it is the last record of
  // the log, so an action id whose identity it changes conflicts too.
  std::string changed;
  if (candidate) {
    const MemoryHeader& h = candidate->header;
    const ConversationEvent& t = *candidate->payload.transcript;
    if (t.action) {
      auto latest = index->identities.find(t.action->id);
      if (latest != index->identities.end() && latest->second != actionIdentity(h.conversation, t)) {
        changed = t.action->id;
      }
    }
    records.push_back(FoldRecord{std::shared_ptr<const OpenedMemory>(std::shared_ptr<const OpenedMemory>(), candidate),
                                 EventReference{h.author, h.eventID, h.sequence, ""}});
  }
  std::stable_sort(records.begin(), records.end(), [](const FoldRecord& a, const FoldRecord& b) {
    return std::tie(a.header().author, a.header().sequence) < std::tie(b.header().author, b.header().sequence);
  });
  for (const FoldRecord& r : records) {
    const ConversationEvent& t = r.transcript();
    fold.add(r, t.action && (conflicting.count(t.action->id) || t.action->id == changed));
  }
  ConversationView view = fold.finish();
  conflicts = fold.conflicts();
  if (of && of->troubled) *of->troubled = fold.troubled();
  return view;
}

std::shared_ptr<const KeptConversation> MemoryStore::keptConversationLocked(const std::string& conversation) const {
  // An app polling a chat folds the same conversation again and again while
  // nothing is added; the fold of a long thread is the costly part.
  {
    std::lock_guard<std::mutex> g(revisionMemo_->mu);
    const std::shared_ptr<const KeptConversation>& kept = revisionMemo_->conversation;
    if (kept && kept->events == events_.size() && kept->revision == taskRevision_ &&
        kept->view.conversation == conversation && kept->heads == heads_) {
      return kept;
    }
  }
  auto kept = std::make_shared<KeptConversation>();
  kept->events = events_.size();
  kept->revision = taskRevision_;
  kept->heads = heads_;
  kept->view = foldConversationLocked(conversation, {}, nullptr, kept->conflicts);
  std::lock_guard<std::mutex> g(revisionMemo_->mu);
  revisionMemo_->conversation = kept;
  return kept;
}

ConversationView MemoryStore::conversationLocked(const std::string& conversation, const MemoryHeads& minimum,
                                                 const std::set<std::string>& leaveOut) const {
  if (!isID(conversation)) throw Rejected("conversation_unavailable");
  requireOpenLocked("conversation_unavailable");
  anchorsLocked(minimum, true);
  if (leaveOut.empty()) return keptConversationLocked(conversation)->view;
  std::set<std::string> conflicts;
  return foldConversationLocked(conversation, leaveOut, nullptr, conflicts);
}

ConversationView MemoryStore::authorViewLocked(const std::string& conversation, const std::string& author,
                                               const MemoryHeads& minimum, const std::set<std::string>& leaveOut,
                                               const std::string& task, std::set<std::string>* troubled) const {
  if (!isID(conversation)) throw Rejected("conversation_unavailable");
  requireOpenLocked("conversation_unavailable");
  anchorsLocked(minimum, true);
  std::set<std::string> conflicts;
  std::set<std::string> faulty;
  AuthorFold of{author, nullptr, &faulty};
  ConversationView view = foldConversationLocked(conversation, leaveOut, nullptr, conflicts, &of);
  if (troubled) *troubled = faulty;
  if (view.complete || task.empty() || faulty.count(task)) return view;
  // The author's other tasks that raised the issues are passed over: their
  // messages count only as parents that exist.
  of.passedOver = &faulty;
  of.troubled = nullptr;
  return foldConversationLocked(conversation, leaveOut, nullptr, conflicts, &of);
}

std::string MemoryStore::transcriptConflictLocked(const std::string& author, const std::string& conversation,
                                                  const std::string& eventID, const MemoryPayload& payload,
                                                  std::set<std::string>* withRecord) const {
  if (!payload.transcript || !isID(conversation) || !availableLocked()) return {};
  // What the view holds now: as the last client append left it when nothing
  // was added since, else from the kept (or a new) fold.
  std::shared_ptr<const KeptConversation> kept;
  const std::set<std::string>* before = nullptr;
  const std::optional<AppendedConflicts>& appended = appendedConflicts_;
  if (appended && appended->events == events_.size() && appended->revision == taskRevision_ &&
      appended->conversation == conversation && appended->heads == heads_) {
    before = &appended->conflicts;
  } else {
    kept = keptConversationLocked(conversation);
    before = &kept->conflicts;
  }
  // The record as it would enter: the author's next event.
  OpenedMemory candidate;
  candidate.header.conversation = conversation;
  candidate.header.author = author;
  candidate.header.eventID = eventID;
  auto head = heads_.find(author);
  candidate.header.sequence = head == heads_.end() ? 1 : head->second.sequence + 1;
  candidate.header.previous = head == heads_.end() ? std::string(kZeroHash) : head->second.hash;
  candidate.payload = payload;
  std::set<std::string> after;
  foldConversationLocked(conversation, {}, &candidate, after);
  std::string added;
  for (const std::string& c : after) {
    if (!before->count(c)) {
      added = c.substr(0, c.find('|'));
      break;
    }
  }
  if (withRecord) *withRecord = std::move(after);
  return added;
}

}  // namespace security
