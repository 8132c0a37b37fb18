// The conversation reader: folds every transcript record of one
// conversation into a ConversationView. Records are visited in fold order
// (author, then sequence), so every installation that holds the same events
// builds the same view whatever order they arrived in. Conflicts never stop
// the fold: the first record wins where a record could change what an
// earlier one said, and the conflict is listed as an issue.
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
        issue("task_identity_conflict");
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
      if (conflictingAction) issue("action_identity_conflict");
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
      if (cutOK(r)) {
        VerifiedCheckpoint v;
        static_cast<ContextCheckpoint&>(v) = *t.checkpoint;
        v.event = r.reference;
        task.checkpoints.push_back(std::move(v));
      } else {
        issue("checkpoint_cut_missing_or_invalid");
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

 private:
  void issue(const char* code) { issues_.insert(code); }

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
      issue("message_identity_conflict");
      return;
    }
    auto [part, added] = it->second.held.try_emplace(c.part, c.text);
    if (!added && part->second != c.text) {
      issue("message_part_conflict");
      return;
    }
    m.events.push_back(r.reference);
  }

  // The cut accounts for the event's own author exactly, and names only
  // stored events.
  bool cutOK(const FoldRecord& r) const {
    const MemoryHeader& h = r.header();
    const Map<MemoryHead>& cut = r.transcript().checkpoint->heads;
    auto own = cut.find(h.author);
    if (h.sequence == 1) {
      if (own != cut.end()) return false;
    } else if (own == cut.end() || own->second.sequence != h.sequence - 1 || own->second.hash != h.previous) {
      return false;
    }
    for (const auto& [author, head] : cut) {
      auto chain = hashes_.find(author);
      if (chain == hashes_.end()) return false;
      auto at = chain->second.find(head.sequence);
      if (at == chain->second.end() || at->second != head.hash) return false;
    }
    return true;
  }

  void assemble(MessageState& s) {
    ConversationMessage& m = s.message;
    if (int64_t(s.held.size()) != m.parts) {
      issue("message_parts_missing");
      return;
    }
    std::string text;
    for (const auto& [part, piece] : s.held) {
      if (text.size() + piece.size() > kMaxMessageText) {
        issue("message_hash_or_size_mismatch");
        return;
      }
      text += piece;
    }
    if (Hash(text) != m.textHash) {
      issue("message_hash_or_size_mismatch");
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

  void finishTask(TaskState& task) {
    TaskContext& c = task.context;
    if (!c.goalMessage.empty()) {
      const ConversationMessage* goal = taskMessage(c.goalMessage, c.id);
      if (goal && goal->role == "user") {
        c.goalHash = goal->textHash;
      } else {
        issue("task_goal_message_missing");
      }
    }
    if (!task.created) issue("task_origin_missing");
    c.actions = emptyList<ContextAction>();
    for (auto& [id, action] : task.actions) c.actions.push_back(std::move(action));

    std::vector<const VerifiedCheckpoint*> candidates;
    for (const VerifiedCheckpoint& v : task.checkpoints) {
      if (!v.summaryMessage.empty() && !taskMessage(v.summaryMessage, c.id)) {
        issue("checkpoint_summary_message_missing");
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
    issue("checkpoint_concurrent");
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
        issue("message_parent_missing");
        wave.push_back(&s);
      } else {
        parent->second.children.push_back(&s);
      }
    }
    size_t done = 0;
    while (done < messages_.size()) {
      if (wave.empty()) {
        // What is left follows itself round a cycle.
        issue("message_parent_cycle");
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

  const std::map<std::string, HashChain>& hashes_;
  ConversationView view_;
  std::set<std::string> issues_;
  std::map<std::string, MessageState> messages_;
  std::map<std::string, TaskState> tasks_;
  std::vector<MessageState*> placed_;  // into messages_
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
  std::map<std::string, std::string> identities;  // action id -> latest identity
  std::shared_ptr<const OpenedMemory> held;
  for (size_t position : transcriptPositions_) {
    const OpenedMemory& e = openedRefLocked(position, held);
    const MemoryHeader& h = e.header;
    const ConversationEvent& t = *e.payload.transcript;
    if (t.action) {
      std::string identity = h.conversation + "|" + t.taskID + "|" + t.action->target + "|" + t.action->requestHash;
      auto [it, fresh] = identities.try_emplace(t.action->id, identity);
      if (!fresh && it->second != identity) {
        index->conflicting.insert(t.action->id);
        it->second = std::move(identity);
      }
    }
    index->positions[h.conversation].push_back(position);
  }
  std::lock_guard<std::mutex> g(revisionMemo_->mu);
  revisionMemo_->transcripts = index;
  return index;
}

ConversationView MemoryStore::conversationLocked(const std::string& conversation, const MemoryHeads& minimum,
                                                 const std::set<std::string>& leaveOut) const {
  if (!isID(conversation)) throw Rejected("conversation_unavailable");
  requireOpenLocked("conversation_unavailable");
  anchorsLocked(minimum, true);
  // An app polling a chat folds the same conversation again and again while
  // nothing is added; the fold of a long thread is the costly part.
  if (leaveOut.empty()) {
    std::lock_guard<std::mutex> g(revisionMemo_->mu);
    const std::shared_ptr<const KeptConversation>& kept = revisionMemo_->conversation;
    if (kept && kept->events == events_.size() && kept->revision == taskRevision_ &&
        kept->view.conversation == conversation && kept->heads == heads_) {
      return kept->view;
    }
  }
  Fold fold(conversation, heads_, hashes_);

  // Only the requested conversation's records are folded; the index holds
  // what the records of the others tell.
  std::shared_ptr<const TranscriptIndex> index = transcriptIndexLocked();
  std::vector<FoldRecord> records;
  if (auto own = index->positions.find(conversation); own != index->positions.end()) {
    records.reserve(own->second.size());
    for (size_t position : own->second) {
      std::shared_ptr<const OpenedMemory> e = openedLocked(position);
      const MemoryHeader& h = e->header;
      if (leaveOut.count(h.eventID)) continue;
      EventReference reference{h.author, h.eventID, h.sequence, hashes_.at(h.author).at(h.sequence)};
      records.push_back(FoldRecord{std::move(e), std::move(reference)});
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const FoldRecord& a, const FoldRecord& b) {
    return std::tie(a.header().author, a.header().sequence) < std::tie(b.header().author, b.header().sequence);
  });
  for (const FoldRecord& r : records) {
    const ConversationEvent& t = r.transcript();
    fold.add(r, t.action && index->conflicting.count(t.action->id));
  }
  if (!leaveOut.empty()) return fold.finish();
  auto kept =
      std::make_shared<KeptConversation>(KeptConversation{events_.size(), taskRevision_, heads_, fold.finish()});
  std::lock_guard<std::mutex> g(revisionMemo_->mu);
  revisionMemo_->conversation = kept;
  return kept->view;
}

}  // namespace security
