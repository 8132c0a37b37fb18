// Conversation sharing and the shared prompt context (see sharing.h).

#include "security/memory/sharing.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "security/memory/store.h"

namespace security {

namespace {

// Resolves per-conversation sharing rules stored as events in the log, and uses the result to
// widen one prompt with notes from other conversations. Rule events are folded into a projection
// of modes plus a policy hash, cached in the store until it is rebuilt. Writers must present the
// hash they last saw, so a rule is appended only on top of the policy its writer knew. Prompt
// building checks the same projection, collects the other shared conversations, ranks their user
// messages by query words and adds a few within a byte limit. Methods ending in Locked run with
// the store mutex held.
bool sharingMode(std::string_view mode) { return mode == "shared" || mode == "excluded" || mode == "private"; }

// One rule with the event that carried it.
struct SharingRecord {
  ConversationSharingRule rule;
  // Names the event by author and sequence, which is how another rule's heads show that its writer
  // had already seen this one.
  EventReference source;
};

// The rule an event's text holds, or nothing when it is not a valid rule.
std::optional<ConversationSharingRule> readRule(const std::string& text) {
  ConversationSharingRule r;
  if (!CodeOf([&] { Strict(text, r); }).empty()) return std::nullopt;
  // A rule can only name a "chat-" conversation, so no rule changes the mode of any other.
  if (r.version != 1 || !ordinarySharingConversation(r.conversation) || !sharingMode(r.mode) ||
      !isHashID(r.expected) || r.heads.isNull()) {
    return std::nullopt;
  }
  return r;
}

// The rule a record of the sharing conversation holds, read as the
// projection reads it, or nothing when the record is no rule.
std::optional<ConversationSharingRule> ruleOf(const MemoryPayload& p) {
  return p.kind == "working_memory" ? readRule(p.text) : std::nullopt;
}

}  // namespace

bool ordinarySharingConversation(std::string_view conversation) {
  return isID(conversation) && conversation.starts_with(kSharingPrefix);
}

// Without a rule, a "chat-" conversation such as "chat-1" is shared and any other is private. The
// policy hash covers the whole projection, so it is the same for each conversation asked about.
ConversationSharingState sharingState(const SharingProjection& p, const std::string& conversation) {
  ConversationSharingState s;
  s.version = 1;
  s.conversation = conversation;
  auto mode = p.modes.find(conversation);
  s.mode = mode != p.modes.end() ? mode->second : ordinarySharingConversation(conversation) ? "shared" : "private";
  s.policyHash = p.hash;
  auto c = p.concurrent.find(conversation);
  s.concurrent = c != p.concurrent.end() && c->second;
  return s;
}

// Builds the projection from scratch when none is cached. The caller holds the mutex.
std::shared_ptr<const SharingProjection> MemoryStore::sharingLocked() {
  requireOpenLocked("memory_unavailable");
  if (sharingCache_) return sharingCache_;
  std::map<std::string, std::vector<SharingRecord>> records;
  std::vector<EventReference> sources;
  for (size_t position : sharingPositions_) {
    std::shared_ptr<const OpenedMemory> e = openedLocked(position);
    const MemoryHeader& h = e->header;
    std::optional<ConversationSharingRule> rule;
    if (h.conversation == kSharingConversation) rule = ruleOf(e->payload);
    // One unreadable record refuses the whole projection instead of being skipped, so no mode is
    // computed from a partial set of rules.
    if (!rule) throw Rejected("sharing_policy_invalid");
    checkTaskAnchorsLocked(MemoryHeads(rule->heads.begin(), rule->heads.end()));
    EventReference source{h.author, h.eventID, h.sequence, memoryDigest(*events_[position])};
    sources.push_back(source);
    // The source is copied into the list before it is moved here, and the map key is taken before
    // the rule is moved from.
    records[rule->conversation].push_back({std::move(*rule), std::move(source)});
  }
  // Sorting makes the hash independent of the order in which the events stand in this log.
  std::sort(sources.begin(), sources.end(), [](const EventReference& a, const EventReference& b) {
    return a.author + "|" + a.eventID < b.author + "|" + b.eventID;
  });
  auto p = std::make_shared<SharingProjection>();
  p->hash = Hash(Canonical(List<EventReference>(sources)));
  for (const auto& [conversation, rs] : records) {
    std::vector<const SharingRecord*> maximal;
    for (const SharingRecord& r : rs) {
      // A rule is superseded when another rule for the same conversation names its author at its
      // sequence or later. If alpha wrote a rule at sequence 5, a beta rule with alpha at 5 covers
      // it; with alpha at 4 it does not, and both stay in force unless alpha's covers beta's.
      bool covered = std::any_of(rs.begin(), rs.end(), [&](const SharingRecord& o) {
        if (&o == &r) return false;
        auto at = o.rule.heads.find(r.source.author);
        return at != o.rule.heads.end() && at->second.sequence >= r.source.sequence;
      });
      if (!covered) maximal.push_back(&r);
    }
    // Empty only when each rule is covered by another, so none can be called the latest.
    if (maximal.empty()) throw Rejected("sharing_policy_cycle");
    auto says = [&](const char* mode) {
      return std::any_of(maximal.begin(), maximal.end(), [&](const SharingRecord* r) { return r->rule.mode == mode; });
    };
    // Among rules written without sight of each other the most restrictive wins: private, then
    // excluded, then shared.
    p->modes[conversation] = says("private") ? "private" : says("excluded") ? "excluded" : "shared";
    p->concurrent[conversation] = maximal.size() > 1;
  }
  sharingCache_ = p;
  return p;
}

ConversationSharingState MemoryStore::ConversationSharing(const std::string& conversation,
                                                          const MemoryHeads& minimum) {
  std::lock_guard<std::mutex> g(mu_);
  if (!isID(conversation)) throw Rejected("sharing_conversation");
  checkTaskAnchorsLocked(minimum);
  return sharingState(*sharingLocked(), conversation);
}

// Repeating a request with the same author and event id is harmless: it appends nothing and
// returns the current state, which later rules may have changed.
ConversationSharingState MemoryStore::SetConversationSharing(const std::string& author,
                                                             const std::string& conversation,
                                                             const std::string& eventID, const std::string& mode,
                                                             const std::string& expected, const Signer* signer) {
  std::lock_guard<std::mutex> g(mu_);
  if (!ordinarySharingConversation(conversation) || !isID(eventID) || !isID(author) || !sharingMode(mode) ||
      !isHashID(expected)) {
    throw Rejected("sharing_request");
  }
  // Looked up before the policy hash is compared, because the first successful call changed that
  // hash and a retry would otherwise be refused.
  auto held = positions_.find({author, eventID});
  if (held != positions_.end()) {
    if (std::find(sharingPositions_.begin(), sharingPositions_.end(), held->second) == sharingPositions_.end()) {
      throw Rejected("sharing_request_conflict");
    }
    std::shared_ptr<const OpenedMemory> e = openedLocked(held->second);
    ConversationSharingRule r;
    bool same = CodeOf([&] { Strict(e->payload.text, r); }).empty() && e->header.author == author &&
                r.conversation == conversation && r.mode == mode && r.expected == expected;
    if (!same) throw Rejected("sharing_request_conflict");
    return sharingState(*sharingLocked(), conversation);
  }
  // Compare and append happen under one lock, so two writers holding the same hash cannot both
  // succeed in this store.
  if (sharingLocked()->hash != expected) throw Rejected("sharing_policy_changed");
  // The heads are taken before the append, so they cover the rules already in the log but not this
  // one.
  ConversationSharingRule rule{1, conversation, mode, expected, Map<MemoryHead>(heads_)};
  std::string text = Canonical(rule);
  if (text.size() > kMaxSharingRule) throw Rejected("sharing_policy_budget");
  MemoryPayload p;
  p.kind = "working_memory";
  p.text = std::move(text);
  appendLocked(author, std::string(kSharingConversation), eventID, p, signer);
  return sharingState(*sharingLocked(), conversation);
}

// Checks a payload before it is stored, by the same reading the projection uses, since a bad
// record would make every later projection fail.
void MemoryStore::ValidateSharingRule(const MemoryPayload& payload) const {
  std::optional<ConversationSharingRule> rule = ruleOf(payload);
  if (!rule) throw Rejected("sharing_request");
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  // The heads the projection checks when it reads the rule back.
  if (!CodeOf([&] { checkTaskAnchorsLocked(MemoryHeads(rule->heads.begin(), rule->heads.end())); }).empty()) {
    throw Rejected("sharing_request");
  }
}

TaskWorkingMemory MemoryStore::SharedPromptContext(const std::string& conversation, const std::string& author,
                                                   const std::string& task, const std::string& inputHash,
                                                   const std::string& query, const MemoryHeads& minimum) {
  if (query.size() > kMaxSharedQuery || Hash(query) != inputHash) throw Rejected("sharing_query_binding");
  // Runs before the mutex is taken here, so the log may grow in between; the heads comparison
  // below catches that.
  TaskWorkingMemory m = promptContext(conversation, author, task, inputHash, minimum, false);
  std::lock_guard<std::mutex> g(mu_);
  std::shared_ptr<const SharingProjection> policy = sharingLocked();
  checkTaskAnchorsLocked(minimum);
  if (recallHeadsHash(heads_) != m.headsHash) throw Rejected("sharing_context_changed");
  m.sharedPolicyHash = policy->hash;
  // A conversation that is not shared gets its own context only, still stamped with the policy
  // hash.
  if (sharingState(*policy, conversation).mode != "shared") return m;

  std::set<std::string> shared;
  for (size_t position : transcriptPositions_) {
    const std::string& other = openedLocked(position)->header.conversation;
    if (other != conversation && !shared.count(other) && sharingState(*policy, other).mode == "shared") {
      shared.insert(other);
      // The 257th distinct shared conversation refuses the request rather than being dropped
      // silently.
      if (shared.size() > kMaxSharedConversations) throw Rejected("sharing_scope_budget");
    }
  }
  std::vector<std::string> tokens = recallTokens(recallQueryTerms(query));
  if (tokens.empty() || shared.empty()) return m;

  // The asking conversation is part of the key because the index leaves out its messages. One
  // index is kept at a time.
  std::string key = Hash(m.headsHash + "|" + policy->hash + "|" + conversation);
  if (!sharedRecall_ || sharedRecall_->scope != key) {
    auto index = std::make_shared<SharedRecallIndex>();
    index->heads = m.headsHash;
    index->scope = key;
    visitRecallSourcesLocked(std::vector<std::string>(shared.begin(), shared.end()), [&](MemoryRecallHit&& doc) {
      if (doc.note.kind != "message" || doc.note.role != "user") return;
      try {
        addRecallDocument(*index, std::move(doc));
      } catch (const Rejected& e) {
        if (recallCacheBudget(e.code())) throw Rejected("sharing_index_budget");
        throw;
      }
    });
    // Assigned only after the walk finishes, so a refusal midway leaves the earlier index in
    // place.
    sharedRecall_ = index;
  }
  const SharedRecallIndex& index = *sharedRecall_;
  // Breaks ties between equal scores, so the ranking does not depend on document numbers.
  auto order = [&](uint32_t n) {
    const MemoryRecallHit& d = index.documents[n];
    return d.conversation + "|" + d.note.author + "|" + d.note.id;
  };
  std::vector<std::pair<uint32_t, uint32_t>> ranked = recallScores(index, tokens);
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : order(a.first) < order(b.first);
  });
  size_t added = 0;
  for (const auto& [number, count] : ranked) {
    const MemoryRecallHit& d = index.documents[number];
    if (d.note.task == task) continue;
    WorkingMemoryNote note = d.note;
    note.conversation = d.conversation;
    note.sources = d.sources;
    if (std::any_of(m.notes.begin(), m.notes.end(),
                    [&](const WorkingMemoryNote& n) { return n.author == note.author && n.id == note.id; })) {
      continue;
    }
    // The loop goes on after the limit of four, so the omitted count includes each further match.
    if (added == kSharedRecallNotes || m.notes.size() >= kMaxWorkingMemoryNotes) {
      ++m.omitted;
      continue;
    }
    m.notes.push_back(std::move(note));
    // Measures the whole context, not the note alone. A note that does not fit is removed and the
    // loop continues, since a shorter one ranked lower may still fit.
    if (Canonical(m).size() > kSharedNoteBytes) {
      m.notes.pop_back();
      ++m.omitted;
    } else {
      ++added;
    }
  }
  if (!workingMemoryOK(Canonical(m), conversation, task, inputHash)) throw Rejected("sharing_context_invalid");
  return m;
}

}  // namespace security
