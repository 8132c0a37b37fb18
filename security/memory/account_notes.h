// Account notes: free-text notes of a network's account, kept in the
// reserved conversation "notes" and withdrawn by removal records in
// "note-deletions-v1". The store keeps the projection of which notes are
// live up to date as each event is applied (account_notes.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/memory/event.h"
#include "security/record.h"

namespace security {

// The reserved conversations of notes and of their removals.
inline constexpr std::string_view kNotesConversation = "notes";
inline constexpr std::string_view kNoteDeletionsConversation = "note-deletions-v1";
// Event ids of admission working memories, which are never notes.
inline constexpr std::string_view kAdmissionEventPrefix = "admit-";
// Longest removal record text.
inline constexpr size_t kMaxNoteRemoval = 1024;

// A removal record: names the note to remove by its own author, event id
// and text hash.
struct NoteRemoval {
  int64_t version = 0;
  std::string author;
  std::string eventID;
  std::string textHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &NoteRemoval::version), field("author", &NoteRemoval::author),
                      field("event_id", &NoteRemoval::eventID), field("text_hash", &NoteRemoval::textHash)};
  }
  bool operator==(const NoteRemoval&) const = default;
};

// An event of "notes" of kind "working_memory" with a text, whose id does
// not begin with "admit-".
bool isAccountNote(const MemoryHeader& h, const MemoryPayload& p);

// author "/" event id "/" text hash: the key by which a removal names a
// note.
std::string noteRemovalKey(std::string_view author, std::string_view eventID, std::string_view textHash);

// The removal record an event carries, or nothing when it is not a removal
// event: conversation "note-deletions-v1", an id not beginning with
// "admit-", kind "working_memory" and a text of at most 1024 bytes that
// reads strictly as a version 1 record with identifiers and a hash.
std::optional<NoteRemoval> noteRemoval(const MemoryHeader& h, const MemoryPayload& p);

}  // namespace security
