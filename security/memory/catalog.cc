// The conversation catalog. It counts the transcript records and the live
// account notes of each conversation, found through the store's transcript
// and live-note indexes (both in log order), and previews each
// conversation by its first user message part or its first live note.
// An event that is not an embedding raises the store's task revision, and
// every event the catalog counts is such an event, so the listings built
// at one revision are answered again until it moves.
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t sequenceLength(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  size_t len = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  return len && len <= s.size() && validUTF8(s.substr(0, len)) ? len : 0;
}

}  // namespace

std::string previewText(std::string_view text, size_t most) {
  std::string out;
  size_t at = 0;
  for (size_t n = 0; n < most && at < text.size(); ++n) {
    size_t len = sequenceLength(text.substr(at));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      at += 1;
    } else {
      out.append(text.substr(at, len));
      at += len;
    }
  }
  return out;
}

std::vector<ConversationListing> MemoryStore::ConversationCatalog(const MemoryHeads& minimum) const {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("conversation_unavailable");
  anchorsLocked(minimum, true);
  if (catalogCache_ && catalogCacheRevision_ == taskRevision_) return *catalogCache_;
  std::map<std::string, ConversationListing> listings;
  auto count = [&](const OpenedMemory& e, const std::string* preview) {
    ConversationListing& l = listings[e.header.conversation];
    l.id = e.header.conversation;
    ++l.events;
    if (l.preview.empty() && preview) l.preview = previewText(*preview);
  };
  // Merge the two ascending position lists, so events are counted in log
  // order and the first qualifying text gives the preview.
  const std::vector<size_t>& transcripts = transcriptPositions_;
  const std::vector<size_t>& notes = accountNotePositions_;
  size_t t = 0, n = 0;
  while (t < transcripts.size() || n < notes.size()) {
    bool note = t == transcripts.size() || (n < notes.size() && notes[n] < transcripts[t]);
    size_t position = note ? notes[n++] : transcripts[t++];
    std::shared_ptr<const OpenedMemory> held;
    const OpenedMemory& e = openedRefLocked(position, held);
    if (note) {
      count(e, &e.payload.text);
      continue;
    }
    const ConversationEvent& tr = *e.payload.transcript;
    bool userStart = tr.message && tr.message->part == 0 && tr.message->role == "user";
    count(e, userStart ? &tr.message->text : nullptr);
  }
  std::vector<ConversationListing> out;
  out.reserve(listings.size());
  for (auto& [id, l] : listings) out.push_back(std::move(l));
  catalogCache_ = std::make_shared<const std::vector<ConversationListing>>(out);
  catalogCacheRevision_ = taskRevision_;
  return out;
}

}  // namespace security
