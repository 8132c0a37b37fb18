// Account notes and their removals, and the store's projection of the live
// notes. The projection is updated by apply for every event, at replay and
// when an event is appended or received, so it never needs a walk of the
// log. Live notes are indexed by their removal key: a removal costs one
// lookup, and a removal applied before its note keeps that note out when
// it arrives.
#include <algorithm>

#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {
namespace {

bool admissionID(std::string_view id) { return id.substr(0, kAdmissionEventPrefix.size()) == kAdmissionEventPrefix; }

}  // namespace

bool isAccountNote(const MemoryHeader& h, const MemoryPayload& p) {
  return h.conversation == kNotesConversation && p.kind == "working_memory" && !p.text.empty() &&
         !admissionID(h.eventID);
}

std::string noteRemovalKey(std::string_view author, std::string_view eventID, std::string_view textHash) {
  std::string key(author);
  key += '/';
  key += eventID;
  key += '/';
  key += textHash;
  return key;
}

std::optional<NoteRemoval> noteRemoval(const MemoryHeader& h, const MemoryPayload& p) {
  if (h.conversation != kNoteDeletionsConversation || admissionID(h.eventID)) return std::nullopt;
  if (p.kind != "working_memory" || p.text.size() > kMaxNoteRemoval) return std::nullopt;
  NoteRemoval r;
  try {
    Strict(p.text, r);
  } catch (const Rejected&) {
    return std::nullopt;
  }
  if (r.version != 1 || !isID(r.author) || !isID(r.eventID) || !isHashID(r.textHash)) return std::nullopt;
  return r;
}

void MemoryStore::projectAccountNoteLocked(const MemoryHeader& h, const MemoryPayload& p, size_t position) {
  if (std::optional<NoteRemoval> r = noteRemoval(h, p)) {
    std::string key = noteRemovalKey(r->author, r->eventID, r->textHash);
    if (auto live = accountNoteKeys_.find(key); live != accountNoteKeys_.end()) {
      // Live positions are in log order, so the note is found by bisection.
      auto at = std::lower_bound(accountNotePositions_.begin(), accountNotePositions_.end(), live->second);
      if (at != accountNotePositions_.end() && *at == live->second) accountNotePositions_.erase(at);
      accountNoteKeys_.erase(live);
    }
    removedAccountNotes_.insert(std::move(key));
    ++accountNoteRevision_;
    return;
  }
  if (!isAccountNote(h, p)) return;
  ++accountNoteRevision_;
  std::string key = noteRemovalKey(h.author, h.eventID, Hash(p.text));
  if (removedAccountNotes_.count(key)) return;
  accountNotePositions_.push_back(position);
  accountNoteKeys_.emplace(std::move(key), position);
}

bool MemoryStore::accountNoteRemovedLocked(const MemoryHeader& h, const MemoryPayload& p) const {
  return isAccountNote(h, p) && removedAccountNotes_.count(noteRemovalKey(h.author, h.eventID, Hash(p.text))) > 0;
}

MemoryRecallHit MemoryStore::accountNoteLocked(size_t position) const {
  if (position >= events_.size()) throw Rejected("account_note_position");
  std::shared_ptr<const OpenedMemory> held;
  const OpenedMemory* e = &openedRefLocked(position, held);
  const MemoryHeader& h = e->header;
  if (!isAccountNote(h, e->payload)) throw Rejected("account_note_source");
  MemoryRecallHit hit;
  hit.conversation = std::string(kNotesConversation);
  hit.note.kind = "account_note";
  hit.note.task = "notes";
  hit.note.id = h.eventID;
  hit.note.author = h.author;
  hit.note.role = "context";
  hit.note.textHash = Hash(e->payload.text);
  hit.note.text = e->payload.text;
  hit.sources = List<EventReference>(
      std::vector<EventReference>{{h.author, h.eventID, h.sequence, hashes_.at(h.author).at(h.sequence)}});
  return hit;
}

std::vector<Signed> MemoryStore::AccountNoteEvents() const {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  std::vector<Signed> out;
  out.reserve(accountNotePositions_.size());
  for (size_t position : accountNotePositions_) {
    if (position >= events_.size()) throw Rejected("account_note_position");
    out.push_back(*events_[position]);
  }
  return out;
}

size_t MemoryStore::AccountNoteCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return accountNotePositions_.size();
}

uint64_t MemoryStore::AccountNoteRevision() const {
  std::lock_guard<std::mutex> g(mu_);
  return accountNoteRevision_;
}

void MemoryStore::ValidateNoteRemoval(const std::string& text) const {
  MemoryHeader h;
  h.conversation = std::string(kNoteDeletionsConversation);
  MemoryPayload p;
  p.kind = "working_memory";
  p.text = text;
  std::optional<NoteRemoval> r = noteRemoval(h, p);
  if (!r) throw Rejected("account_note_target");
  std::lock_guard<std::mutex> g(mu_);
  // A closed store holds no notes to name.
  requireOpenLocked("memory_unavailable");
  // The live notes are indexed by the very key a removal names, so naming a
  // live note is one lookup; removing a removed note again is accepted.
  std::string key = noteRemovalKey(r->author, r->eventID, r->textHash);
  if (accountNoteKeys_.count(key) || removedAccountNotes_.count(key)) return;
  throw Rejected("account_note_target");
}

}  // namespace security
