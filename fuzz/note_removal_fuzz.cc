// Feeds arbitrary bytes to the reading of a note removal record, the text
// of a "working_memory" event of the removal conversation that any author
// of the network may write. A text that reads as a removal must be one the
// projection can key: within the size bound, version 1, identifiers and a
// hash, and it must read the same from its canonical form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "security/encoding.h"
#include "security/memory/account_notes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  security::MemoryHeader h;
  h.conversation = std::string(security::kNoteDeletionsConversation);
  h.eventID = "r1";
  security::MemoryPayload p;
  p.kind = "working_memory";
  p.text.assign(reinterpret_cast<const char*>(data), size);
  std::optional<security::NoteRemoval> r = security::noteRemoval(h, p);
  if (!r) return 0;
  if (p.text.size() > security::kMaxNoteRemoval || r->version != 1 || !security::isID(r->author) ||
      !security::isID(r->eventID) || !security::isHashID(r->textHash)) {
    abort();
  }
  p.text = security::Canonical(*r);
  std::optional<security::NoteRemoval> again = security::noteRemoval(h, p);
  if (!again || !(*again == *r)) abort();
  return 0;
}
