// The kept conversation fold: records are added as they arrive (in each
// author's sequence order, so every installation that holds the same events
// builds the same view whatever order they arrived in), and a view finishes
// a copy. Conflicts never stop the fold: the first record wins where a
// record could change what an earlier one said, and the conflict is listed
// as an issue. The fold tells those conflicts, which no later record can
// undo, from the issues a later record completes (a missing part, origin,
// parent or goal message), so the client append can refuse a record that
// would add one; it judges that record on the fold's own state, without
// finishing it, so the check costs the record and not the conversation.
#include "security/memory/conversation_fold.h"

#include <algorithm>
#include <tuple>

#include "security/encoding.h"

namespace security {
namespace {

// The largest joined message text.
constexpr size_t kMaxMessageText = 1048576;

template <class T>
List<T> emptyList() {
  return List<T>(std::vector<T>{});
}

}  // namespace

ConversationFold::TaskState& ConversationFold::taskOf(const std::string& author, const std::string& id) {
  auto [it, fresh] = tasks_.try_emplace(id);
  if (fresh) {
    it->second.context.id = id;
    it->second.context.author = author;
    it->second.context.decisions = emptyList<std::string>();
  }
  return it->second;
}

void ConversationFold::conflict(const std::string& code, const std::string& subject, const std::string& task) {
  issues_.insert(code);
  troubled_.insert(task);
  conflicts_.insert(code + "|" + subject);
}

void ConversationFold::add(const FoldRecord& r) {
  positions_.push_back(r.position);
  const ConversationEvent& t = r.transcript();
  const std::string& author = r.header().author;
  TaskState& task = taskOf(author, t.taskID);
  if (t.kind == "task.created") {
    if (task.created) {
      conflict("task_identity_conflict", t.taskID, t.taskID);
    } else {
      task.created = true;
      task.context.goal = t.text;
      task.context.goalMessage = t.goalMessage;
      if (!t.goalMessage.empty()) goalNamers_[t.goalMessage].push_back(t.taskID);
    }
  } else if (t.kind == "task.decision") {
    task.context.decisions.push_back(t.text);
  } else if (t.kind == "message.chunk") {
    chunk(r, *t.message);
  } else if (t.kind == "action.observed") {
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
    HeldCheckpoint held;
    static_cast<ContextCheckpoint&>(held.checkpoint) = *t.checkpoint;
    held.checkpoint.event = r.reference;
    held.sequence = r.header().sequence;
    held.previous = r.header().previous;
    if (!t.checkpoint->summaryMessage.empty()) {
      summaryNamers_[t.checkpoint->summaryMessage].emplace_back(t.taskID, task.checkpoints.size());
    }
    task.checkpoints.push_back(std::move(held));
  }
}

void ConversationFold::chunk(const FoldRecord& r, const ConversationChunk& c) {
  const std::string& author = r.header().author;
  auto [it, fresh] = messages_.try_emplace(c.id);
  ConversationMessage& m = it->second.message;
  if (fresh) {
    m.after = c.after;
    m.id = c.id;
    m.taskID = r.transcript().taskID;
    m.author = author;
    m.role = c.role;
    m.textHash = c.textHash;
    m.parts = c.parts;
    m.events = emptyList<EventReference>();
    if (!c.after.empty()) parents_.insert(c.after);
  } else if (std::tie(m.taskID, m.author, m.role, m.textHash, m.parts, m.after) !=
             std::tie(r.transcript().taskID, author, c.role, c.textHash, c.parts, c.after)) {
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

ConversationFold::Cut ConversationFold::cutOf(const Map<MemoryHead>& cut, const std::string& author, uint64_t sequence,
                                              const std::string& previous,
                                              const std::map<std::string, HashChain>& hashes) {
  auto own = cut.find(author);
  if (sequence == 1) {
    if (own != cut.end()) return Cut::never;
  } else if (own == cut.end() || own->second.sequence != sequence - 1 || own->second.hash != previous) {
    return Cut::never;
  }
  Cut found = Cut::valid;
  for (const auto& [named, head] : cut) {
    auto chain = hashes.find(named);
    if (chain == hashes.end()) {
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

bool ConversationFold::heldOtherwise(const std::string& key, const std::string& task, const std::string& role) const {
  auto it = messages_.find(key);
  if (it == messages_.end()) return false;
  const ConversationMessage& m = it->second.message;
  return m.taskID != task || (!role.empty() && m.role != role);
}

bool ConversationFold::textMismatch(const std::map<int64_t, std::string>& held, const std::string& textHash) {
  std::string text;
  for (const auto& [part, piece] : held) {
    if (text.size() + piece.size() > kMaxMessageText) return true;
    text += piece;
  }
  return Hash(text) != textHash;
}

// The finishing steps, run once on a copy of the fold: assemble the
// messages, finish the tasks, place the messages in order.
class ConversationFold::Finish {
 public:
  Finish(ConversationFold& f, const FoldContext& context) : f_(f), context_(context) {}

  ConversationView run(const std::string& conversation) {
    ConversationView view;
    view.conversation = conversation;
    view.heads.markPresent();
    if (context_.heads) view.heads.insert(context_.heads->begin(), context_.heads->end());
    for (auto& [key, m] : f_.messages_) assemble(m);
    for (auto& [key, task] : f_.tasks_) finishTask(task);
    std::vector<MessageState*> placed = order(view);
    view.messages = emptyList<ConversationMessage>();
    for (MessageState* m : placed) view.messages.push_back(std::move(m->message));
    view.tasks = emptyList<TaskContext>();
    for (auto& [id, task] : f_.tasks_) view.tasks.push_back(std::move(task.context));
    view.issues = List<std::string>(std::vector<std::string>(f_.issues_.begin(), f_.issues_.end()));
    view.complete = f_.issues_.empty();
    return view;
  }

 private:
  void issue(const char* code, const std::string& task) {
    f_.issues_.insert(code);
    f_.troubled_.insert(task);
  }
  void conflict(const char* code, const std::string& subject, const std::string& task) {
    f_.conflict(code, subject, task);
  }

  void assemble(MessageState& s) {
    ConversationMessage& m = s.message;
    if (int64_t(s.held.size()) != m.parts) {
      issue("message_parts_missing", m.taskID);
      return;
    }
    if (textMismatch(s.held, m.textHash)) {
      conflict("message_hash_or_size_mismatch", m.id, m.taskID);
      return;
    }
    std::string text;
    for (auto& [part, piece] : s.held) text += piece;
    m.complete = true;
    m.text = std::move(text);
  }

  // A complete message of the task; a goal message must also be the user's.
  const ConversationMessage* taskMessage(const std::string& key, const std::string& task) const {
    auto it = f_.messages_.find(key);
    if (it == f_.messages_.end() || !it->second.message.complete || it->second.message.taskID != task) return nullptr;
    return &it->second.message;
  }

  void finishTask(TaskState& task) {
    TaskContext& c = task.context;
    if (!c.goalMessage.empty()) {
      const std::string& goalKey = c.goalMessage;
      const ConversationMessage* goal = taskMessage(goalKey, c.id);
      if (goal && goal->role == "user") {
        c.goalHash = goal->textHash;
      } else if (f_.heldOtherwise(goalKey, c.id, "user")) {
        conflict("task_goal_message_missing", c.id, c.id);
      } else {
        issue("task_goal_message_missing", c.id);
      }
    }
    if (!task.created && !(context_.createdElsewhere && context_.createdElsewhere(c.id))) {
      issue("task_origin_missing", c.id);
    }
    c.actions = emptyList<ContextAction>();
    for (auto& [id, action] : task.actions) {
      if (context_.conflictingAction && context_.conflictingAction(c.author, id)) {
        conflict("action_identity_conflict", id, c.id);
      }
      c.actions.push_back(std::move(action));
    }

    std::vector<const VerifiedCheckpoint*> candidates;
    for (const HeldCheckpoint& held : task.checkpoints) {
      const VerifiedCheckpoint& v = held.checkpoint;
      switch (cutOf(v.heads, v.event.author, held.sequence, held.previous, *context_.hashes)) {
        case Cut::valid:
          break;
        case Cut::notYet:
          issue("checkpoint_cut_missing_or_invalid", c.id);
          continue;
        case Cut::never:
          conflict("checkpoint_cut_missing_or_invalid", v.event.eventID, c.id);
          continue;
      }
      if (!v.summaryMessage.empty()) {
        const std::string& summaryKey = v.summaryMessage;
        if (!taskMessage(summaryKey, c.id)) {
          if (f_.heldOtherwise(summaryKey, c.id, "")) {
            conflict("checkpoint_summary_message_missing", v.event.eventID, c.id);
          } else {
            issue("checkpoint_summary_message_missing", c.id);
          }
          continue;
        }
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

  // The message a message follows, or null when the fold holds none.
  MessageState* parentOf(const ConversationMessage& m) {
    auto it = m.after.empty() ? f_.messages_.end() : f_.messages_.find(m.after);
    return it == f_.messages_.end() ? nullptr : &it->second;
  }

  // Places the messages wave by wave: a message is ready once its parent
  // was placed in an earlier wave. Each wave is the children of the one
  // before, so the waves are found in one pass over the parent links.
  std::vector<MessageState*> order(ConversationView& view) {
    auto before = [](const MessageState* x, const MessageState* y) {
      const ConversationMessage& a = x->message;
      const ConversationMessage& b = y->message;
      return std::tie(a.author, a.events.front().sequence, a.id) < std::tie(b.author, b.events.front().sequence, b.id);
    };
    std::map<const MessageState*, std::vector<MessageState*>> children;
    std::set<const MessageState*> placedSet;
    std::vector<MessageState*> placed;
    std::vector<MessageState*> wave;
    for (auto& [key, s] : f_.messages_) {
      const std::string& after = s.message.after;
      if (after.empty()) {
        wave.push_back(&s);
      } else if (MessageState* parent = parentOf(s.message)) {
        children[parent].push_back(&s);
      } else {
        if (!context_.heldElsewhere || !context_.heldElsewhere(after)) {
          issue("message_parent_missing", s.message.taskID);
        }
        wave.push_back(&s);
      }
    }
    size_t done = 0;
    while (done < f_.messages_.size()) {
      if (wave.empty()) {
        // What is left follows itself round a cycle.
        cycles(placedSet);
        for (auto& [key, s] : f_.messages_) {
          if (!placedSet.count(&s)) wave.push_back(&s);
        }
      }
      if (wave.size() > 1) view.concurrentMessages = true;
      std::sort(wave.begin(), wave.end(), before);
      std::vector<MessageState*> next;
      for (MessageState* m : wave) {
        if (placedSet.insert(m).second) ++done;
        placed.push_back(m);
      }
      for (MessageState* m : wave) {
        auto kids = children.find(m);
        if (kids == children.end()) continue;
        for (MessageState* child : kids->second) {
          if (!placedSet.count(child)) next.push_back(child);
        }
      }
      wave = std::move(next);
    }
    return placed;
  }

  // Lists each message on a cycle of parent links among the messages not
  // placed yet: every one of them leads up its parent links into a cycle
  // (one whose parent is missing was placed in the first wave), and a
  // message that only leads into one is a child of the cycle, not part of
  // it. Each message is walked once.
  void cycles(const std::set<const MessageState*>& placed) {
    std::map<const MessageState*, size_t> walkOf;  // message -> the walk that met it
    size_t walks = 0;
    for (auto& [key, s] : f_.messages_) {
      if (placed.count(&s) || walkOf.count(&s)) continue;
      ++walks;
      std::vector<const MessageState*> path;
      const MessageState* m = &s;
      while (m && !placed.count(m) && !walkOf.count(m)) {
        walkOf.emplace(m, walks);
        path.push_back(m);
        m = parentOf(m->message);
      }
      if (!m || placed.count(m) || walkOf.at(m) != walks) continue;
      // This walk closed its own cycle at `m`.
      for (auto on = std::find(path.begin(), path.end(), m); on != path.end(); ++on) {
        conflict("message_parent_cycle", (*on)->message.id, (*on)->message.taskID);
      }
    }
  }

  ConversationFold& f_;
  const FoldContext& context_;
};

ConversationView ConversationFold::view(const std::string& conversation, const FoldContext& context,
                                        std::set<std::string>* conflicts, std::set<std::string>* troubled) const {
  return ConversationFold(*this).finish(conversation, context, conflicts, troubled);
}

ConversationView ConversationFold::finish(const std::string& conversation, const FoldContext& context,
                                          std::set<std::string>* conflicts, std::set<std::string>* troubled) && {
  ConversationView out = Finish(*this, context).run(conversation);
  if (conflicts) *conflicts = std::move(conflicts_);
  if (troubled) *troubled = std::move(troubled_);
  return out;
}

std::string ConversationFold::conflictOf(const OpenedMemory& candidate, bool actionChanged,
                                         const FoldContext& context) const {
  const MemoryHeader& h = candidate.header;
  const ConversationEvent& t = *candidate.payload.transcript;
  const std::string& author = h.author;
  // A conflict counts only when the view lacks it now.
  auto fresh = [&](const std::string& code, const std::string& subject) {
    return !conflicts_.count(code + "|" + subject);
  };
  auto task = tasks_.find(t.taskID);
  auto messageOf = [&](const std::string& id) -> const MessageState* {
    auto it = messages_.find(id);
    return it == messages_.end() ? nullptr : &it->second;
  };
  auto cutValid = [&](const HeldCheckpoint& held) {
    const VerifiedCheckpoint& v = held.checkpoint;
    return cutOf(v.heads, v.event.author, held.sequence, held.previous, *context.hashes) == Cut::valid;
  };

  if (t.kind == "task.created") {
    if (task != tasks_.end() && task->second.created) {
      return fresh("task_identity_conflict", t.taskID) ? "task_identity_conflict" : "";
    }
    if (!t.goalMessage.empty() && heldOtherwise(t.goalMessage, t.taskID, "user")) {
      return "task_goal_message_missing";
    }
    return {};
  }
  if (t.kind == "action.observed") {
    if (!actionChanged) return {};
    // The view lists the conflict already when the id was conflicting and
    // is observed in this conversation.
    bool observedHere = false;
    for (const auto& [key, state] : tasks_) {
      if (state.actions.count(t.action->id)) {
        observedHere = true;
        break;
      }
    }
    bool listed = observedHere && context.conflictingAction && context.conflictingAction(author, t.action->id);
    return listed ? "" : "action_identity_conflict";
  }
  if (t.kind == "context.checkpoint") {
    const Cut cut = cutOf(t.checkpoint->heads, author, h.sequence, h.previous, *context.hashes);
    if (cut == Cut::never) return "checkpoint_cut_missing_or_invalid";
    const std::string& summary = t.checkpoint->summaryMessage;
    if (cut == Cut::valid && !summary.empty() && heldOtherwise(summary, t.taskID, "")) {
      return "checkpoint_summary_message_missing";
    }
    return {};
  }
  if (t.kind != "message.chunk") return {};

  const ConversationChunk& c = *t.message;
  if (const MessageState* m = messageOf(c.id)) {
    const ConversationMessage& held = m->message;
    if (std::tie(held.taskID, held.author, held.role, held.textHash, held.parts, held.after) !=
        std::tie(t.taskID, author, c.role, c.textHash, c.parts, c.after)) {
      return fresh("message_identity_conflict", c.id) ? "message_identity_conflict" : "";
    }
    auto part = m->held.find(c.part);
    if (part != m->held.end()) {
      if (part->second == c.text) return {};
      return fresh("message_part_conflict", c.id + "/" + std::to_string(c.part)) ? "message_part_conflict" : "";
    }
    // The part that completes the message: its joined text must match.
    if (int64_t(m->held.size()) + 1 == held.parts) {
      std::map<int64_t, std::string> joined = m->held;
      joined.emplace(c.part, c.text);
      if (textMismatch(joined, held.textHash)) return "message_hash_or_size_mismatch";
    }
    return {};
  }

  // A new message: its first chunk fixes its task and role, which the tasks
  // naming it as their goal and the checkpoints naming it as their summary
  // must agree with.
  const std::string& key = c.id;
  if (auto named = goalNamers_.find(key); named != goalNamers_.end()) {
    for (const std::string& namer : named->second) {
      if (namer != t.taskID || c.role != "user") return "task_goal_message_missing";
    }
  }
  if (auto named = summaryNamers_.find(key); named != summaryNamers_.end()) {
    for (const auto& [namer, place] : named->second) {
      if (namer == t.taskID) continue;
      const HeldCheckpoint& held = tasks_.at(namer).checkpoints.at(place);
      if (cutValid(held)) return "checkpoint_summary_message_missing";
    }
  }
  if (c.parts == 1 && textMismatch({{c.part, c.text}}, c.textHash)) return "message_hash_or_size_mismatch";
  // A cycle of parent links closes only through a message some message
  // already follows: walk up from the new message's parent.
  if (!c.after.empty() && parents_.count(key)) {
    std::set<const MessageState*> seen;
    for (const MessageState* up = messageOf(c.after); up && seen.insert(up).second; up = messageOf(up->message.after)) {
      if (up->message.after == c.id) return "message_parent_cycle";
    }
  }
  return {};
}

}  // namespace security
