// The conversation reader over the store's kept folds (conversation_fold.h):
// one fold per (conversation, author), kept as records arrive. A view of one
// author's records finishes that author's fold; the view of the whole
// conversation folds every author's records again, authors in byte order.
// Either visits its records in fold order (author, then sequence), so every
// installation that holds the same events builds the same view.
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {
namespace {

// What an action's observations must agree on wherever they are recorded.
std::string actionIdentity(const std::string& conversation, const ConversationEvent& t) {
  // Conversation and task are part of the identity, so an action id used again under another task
  // conflicts even when target and request hash are equal.
  return conversation + "|" + t.taskID + "|" + t.action->target + "|" + t.action->requestHash;
}

}  // namespace

// Equal cuts do not dominate each other, and two cuts that are each ahead for a different author
// do not either. For example {x:3, y:1} dominates {x:3}, but {x:3} does not dominate {x:2, y:1},
// because y counts as 0 there.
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
  // Authors that appear only in a are not seen by the first loop. Without this pass {x:3, y:1}
  // would not count as higher than {x:3}.
  for (const auto& [author, head] : a) {
    if (head.sequence > sequence(b, author)) higher = true;
  }
  return higher;
}

ConversationView MemoryStore::Conversation(const std::string& conversation, const MemoryHeads& minimum) const {
  // The Locked methods expect mu_ to be held already. It is not recursive, so they must not call
  // back into this method.
  std::lock_guard<std::mutex> g(mu_);
  return conversationLocked(conversation, minimum);
}

// Adds one arriving record to the fold of its conversation and author, and notes the identity of
// its action if it has one. The payload must hold a transcript event, which is dereferenced
// unchecked. The position is kept with the record so that refoldLocked can open it again later.
void MemoryStore::foldRecordLocked(const std::shared_ptr<const OpenedMemory>& opened, const std::string& digest,
                                   size_t position) {
  const MemoryHeader& h = opened->header;
  const ConversationEvent& t = *opened->payload.transcript;
  writableLocked(folds_[FoldKey{h.conversation, h.author}])
      .add(FoldRecord{opened, EventReference{h.author, h.eventID, h.sequence, digest}, position});
  if (!t.action) return;
  const std::string identity = actionIdentity(h.conversation, t);
  // Noted twice because the views ask different questions: an author's view looks only at that
  // author's ids, the whole view at those of the store.
  for (Shared<AuthorActions>* shared : {&actions_[h.author], &storeActions_}) {
    AuthorActions& actions = writableLocked(*shared);
    auto [it, fresh] = actions.identities.try_emplace(t.action->id, identity);
    // The newest identity replaces the old one, but the id stays in the conflicting set. An action
    // recorded as A, then B, then A again is therefore still in conflict, although its latest
    // identity equals the first.
    if (!fresh && it->second != identity) {
      actions.conflicting.insert(t.action->id);
      it->second = identity;
    }
  }
}

// The pointers lead into folds_ and hold only while the lock is kept and the folds do not change.
std::vector<std::pair<const std::string*, const ConversationFold*>> MemoryStore::foldsOfLocked(
    const std::string& conversation) const {
  std::vector<std::pair<const std::string*, const ConversationFold*>> out;
  // Keys sort by conversation and then by author, so one conversation's folds lie side by side and
  // come out in the byte order of their authors.
  for (auto it = folds_.lower_bound(FoldKey{conversation, ""}); it != folds_.end() && it->first.first == conversation;
       ++it) {
    out.emplace_back(&it->first.second, it->second.value.get());
  }
  return out;
}

const ConversationFold* MemoryStore::foldOfLocked(const std::string& conversation, const std::string& author) const {
  auto it = folds_.find(FoldKey{conversation, author});
  return it == folds_.end() ? nullptr : it->second.value.get();
}

// Collects what a fold must ask the store while it is being finished. A null author selects the
// rules of the whole view; otherwise those of that author's view apply. The context borrows
// heads_, hashes_ and the set passed as elsewhere, so it must be used under the lock and not
// outlive that set.
FoldContext MemoryStore::foldContextLocked(const std::string& conversation, const std::string* author,
                                           const std::set<std::string>* elsewhere) const {
  FoldContext c;
  c.heads = &heads_;
  c.hashes = &hashes_;
  // One author's view tests its action ids among that author's records;
  // the whole view among every record of the store.
  c.conflictingAction = [this, whole = !author](const std::string& by, const std::string& action) {
    // The store-wide index may still be empty, so its pointer is tested before use.
    if (whole) return storeActions_.value && storeActions_.value->conflicting.count(action) != 0;
    auto it = actions_.find(by);
    return it != actions_.end() && it->second.value->conflicting.count(action) != 0;
  };
  if (author) {
    // An author's view does not contain the messages of others, so it needs this test to tell a
    // parent held by another author, or passed over on purpose, from one that is really missing.
    c.heldElsewhere = [this, conversation, own = *author, elsewhere](const std::string& id) {
      if (elsewhere && elsewhere->count(id)) return true;
      for (const auto& [by, fold] : foldsOfLocked(conversation)) {
        if (*by != own && fold->holdsMessage(id)) return true;
      }
      return false;
    };
  }
  return c;
}

// Builds a fold again from the records behind a kept one, leaving out those that skip selects; the
// kept fold itself is not changed. The message ids of the records left out are collected only if
// the caller passes a set for them.
void MemoryStore::refoldLocked(ConversationFold& into, const ConversationFold& kept,
                               const std::function<bool(const OpenedMemory&)>& skip,
                               std::set<std::string>* skipped) const {
  for (size_t position : kept.positions()) {
    std::shared_ptr<const OpenedMemory> e = openedLocked(position);
    const MemoryHeader& h = e->header;
    if (skip(*e)) {
      if (skipped && e->payload.transcript->message) skipped->insert(e->payload.transcript->message->id);
      continue;
    }
    // The digest is looked up by author and sequence in hashes_, so each position in a fold must
    // have its hash there; at() throws if it is missing.
    EventReference reference{h.author, h.eventID, h.sequence, hashes_.at(h.author).at(h.sequence)};
    into.add(FoldRecord{std::move(e), std::move(reference), position});
  }
}

// Joins the folds of all authors into a new one, which the caller may consume with finish while
// the kept folds stay as they are.
ConversationFold MemoryStore::wholeFoldLocked(const std::string& conversation,
                                             const std::set<std::string>& leaveOut) const {
  ConversationFold whole;
  for (const auto& [author, fold] : foldsOfLocked(conversation)) {
    refoldLocked(
        whole, *fold, [&](const OpenedMemory& e) { return leaveOut.count(e.header.eventID) != 0; }, nullptr);
  }
  return whole;
}

std::vector<size_t> MemoryStore::transcriptPositionsOfLocked(const std::string& conversation) const {
  std::vector<size_t> out;
  for (const auto& [author, fold] : foldsOfLocked(conversation)) {
    out.insert(out.end(), fold->positions().begin(), fold->positions().end());
  }
  // Until here the positions are grouped by author; sorting puts them into the order of the store.
  std::sort(out.begin(), out.end());
  return out;
}

size_t MemoryStore::transcriptCountOfLocked(const std::string& conversation) const {
  size_t n = 0;
  for (const auto& [author, fold] : foldsOfLocked(conversation)) n += fold->positions().size();
  return n;
}

// Holds one conversation at a time, so reading two chats in turn finishes each of them again. The
// result is shared and constant, and a later read replaces the memo without disturbing those who
// still hold the old one.
std::shared_ptr<const KeptConversation> MemoryStore::keptConversationLocked(const std::string& conversation) const {
  // An app polling a chat reads the same conversation again and again while
  // nothing is added; finishing a long thread is the costly part.
  {
    // The memo has its own mutex, held for the lookup and again for the exchange but not during
    // the costly finish between them.
    std::lock_guard<std::mutex> g(revisionMemo_->mu);
    const std::shared_ptr<const KeptConversation>& kept = revisionMemo_->conversation;
    // All of these must match, because a view also contains the heads of the whole store: an event
    // in another conversation makes the kept view outdated as well. The comparison of the head
    // maps comes last, after the cheap ones.
    if (kept && kept->events == events_.size() && kept->revision == taskRevision_ &&
        kept->view.conversation == conversation && kept->heads == heads_) {
      return kept;
    }
  }
  auto kept = std::make_shared<KeptConversation>();
  kept->events = events_.size();
  kept->revision = taskRevision_;
  kept->heads = heads_;
  kept->view = wholeFoldLocked(conversation, {}).finish(conversation, foldContextLocked(conversation, nullptr),
                                                        &kept->conflicts);
  std::lock_guard<std::mutex> g(revisionMemo_->mu);
  revisionMemo_->conversation = kept;
  return kept;
}

ConversationView MemoryStore::conversationLocked(const std::string& conversation, const MemoryHeads& minimum,
                                                 const std::set<std::string>& leaveOut) const {
  if (!isID(conversation)) throw Rejected("conversation_unavailable");
  requireOpenLocked("conversation_unavailable");
  anchorsLocked(minimum, true);
  // Only the full view goes through the memo. A view with events left out is built anew and never
  // stored, so it cannot be handed to a reader who asked for everything.
  if (leaveOut.empty()) return keptConversationLocked(conversation)->view;
  return wholeFoldLocked(conversation, leaveOut).finish(conversation, foldContextLocked(conversation, nullptr));
}

// Gives the view of one author's records. If it has issues but the named task did not cause them,
// the view is built again without the faulty tasks. With t1 sound and t2 lacking a part, asking
// for t1 gives a view without t2, while asking for t2 gives the first view with its issues.
ConversationView MemoryStore::authorViewLocked(const std::string& conversation, const std::string& author,
                                               const MemoryHeads& minimum, const std::set<std::string>& leaveOut,
                                               const std::string& task, std::set<std::string>* troubled) const {
  if (!isID(conversation)) throw Rejected("conversation_unavailable");
  requireOpenLocked("conversation_unavailable");
  anchorsLocked(minimum, true);
  static const ConversationFold kEmpty;
  const ConversationFold* kept = foldOfLocked(conversation, author);
  // An author without records takes the same path through an empty fold, so no separate case is
  // needed below.
  if (!kept) kept = &kEmpty;
  std::set<std::string> faulty;
  ConversationView view;
  std::optional<ConversationFold> without;
  if (leaveOut.empty()) {
    view = kept->view(conversation, foldContextLocked(conversation, &author), nullptr, &faulty);
  } else {
    // A message of the records left out is missing from this view.
    refoldLocked(
        without.emplace(), *kept, [&](const OpenedMemory& e) { return leaveOut.count(e.header.eventID) != 0; },
        nullptr);
    view = without->view(conversation, foldContextLocked(conversation, &author), nullptr, &faulty);
    // A second pass must start from the reduced fold, or the events left out would come back. The
    // optional is declared outside the branch so that this pointer stays valid.
    kept = &*without;
  }
  // Reports the faulty tasks of the first pass, even when the view returned in the end no longer
  // contains them.
  if (troubled) *troubled = faulty;
  if (view.complete || task.empty() || faulty.count(task)) return view;
  // The author's other tasks that raised the issues are passed over: their
  // messages count only as parents that exist.
  std::set<std::string> passedOver;
  ConversationFold fold;
  refoldLocked(
      fold, *kept, [&](const OpenedMemory& e) { return faulty.count(e.payload.transcript->taskID) != 0; },
      &passedOver);
  return std::move(fold).finish(conversation, foldContextLocked(conversation, &author, &passedOver));
}

// Builds one view for each author of the conversation, in byte order of the authors. The id, the
// open state and anchors are not checked here, so that is left to the caller.
std::vector<ConversationView> MemoryStore::authorWalkViewsLocked(const std::string& conversation) const {
  std::vector<ConversationView> views;
  const auto folds = foldsOfLocked(conversation);
  for (const auto& [author, fold] : folds) {
    FoldContext context = foldContextLocked(conversation, author);
    // Lets an author's view find out that another author created a task which its own records do
    // not create. The closure refers to the local list of folds and must not be used after this
    // method returns.
    context.createdElsewhere = [&folds, author = author](const std::string& task) {
      for (const auto& [by, other] : folds) {
        if (*by != *author && other->createsTask(task)) return true;
      }
      return false;
    };
    views.push_back(fold->view(conversation, context));
  }
  return views;
}

// Tests a record against the folds before it is stored, without changing anything. An empty result
// means that no conflict was found, but also that the check did not apply: no transcript event, a
// malformed conversation id or an unavailable store.
std::string MemoryStore::transcriptConflictLocked(const std::string& author, const std::string& conversation,
                                                  const std::string& eventID, const MemoryPayload& payload) const {
  if (!payload.transcript || !isID(conversation) || !availableLocked()) return {};
  // The record as it would enter: the author's next event.
  OpenedMemory candidate;
  candidate.header.conversation = conversation;
  candidate.header.author = author;
  candidate.header.eventID = eventID;
  auto head = heads_.find(author);
  // With the author's head at sequence 7 the candidate becomes 8 and names the head's hash as its
  // previous one; an author without a head starts at 1.
  candidate.header.sequence = head == heads_.end() ? 1 : head->second.sequence + 1;
  candidate.header.previous = head == heads_.end() ? std::string(kZeroHash) : head->second.hash;
  candidate.payload = payload;
  const ConversationEvent& t = *payload.transcript;
  bool actionChanged = false;
  if (t.action) {
    auto actions = actions_.find(author);
    if (actions != actions_.end()) {
      auto latest = actions->second.value->identities.find(t.action->id);
      actionChanged = latest != actions->second.value->identities.end() && latest->second != actionIdentity(conversation, t);
      // Comparing with the latest identity is not enough: after A and then B, another B equals the
      // latest one, yet the id is already in conflict.
      actionChanged = actionChanged || actions->second.value->conflicting.count(t.action->id);
    }
  }
  static const ConversationFold kEmpty;
  const ConversationFold* fold = foldOfLocked(conversation, author);
  // The candidate is tested against its author's own fold, but with the context of the whole view,
  // so an action id that conflicts anywhere in the store counts here too.
  return (fold ? *fold : kEmpty).conflictOf(candidate, actionChanged, foldContextLocked(conversation, nullptr));
}

}  // namespace security
