/*
 * Gathers fragments into groups held in a map the caller owns, and turns a group back into one
 * text. Collecting and joining build the same key from event header and payload, so a commit finds
 * the group its fragments opened. Joining leaves the map unchanged, and both report faults by
 * throwing Rejected.
 */
#include "security/task/effect_blob.h"

#include "security/encoding.h"
#include "security/record.h"
#include "security/rejected.h"

namespace security {

std::string effectBlobKey(const std::string& author, const std::string& conversation, const std::string& task,
                          const std::string& id, const std::string& stage, const std::string& hash) {
  return Hash(Canonical(List<std::string>(std::vector<std::string>{author, conversation, task, id, stage, hash})));
}

void collectFragment(EffectBlobs& blobs, const MemoryHeader& h, const EffectFragment& f, const FramingCodes& codes) {
  std::string key = effectBlobKey(h.author, h.conversation, f.task, f.id, f.stage, f.hash);
  auto [it, opened] = blobs.try_emplace(key);
  EffectBlob& blob = it->second;
  if (opened) {
    blob.author = h.author;
    blob.conversation = h.conversation;
    blob.parts = f.parts;
  }
  if (f.parts != blob.parts) throw Rejected(codes.conflict);
  // try_emplace keeps a piece already held, so a repeated fragment leaves the first event's
  // sequence in place for the join to compare.
  auto [piece, added] = blob.pieces.try_emplace(f.part, EffectPiece{f, h.sequence});
  if (!added && !(piece->second.fragment == f)) throw Rejected(codes.conflict);
}

std::string joinEffectBlob(const EffectBlobs& blobs, const MemoryHeader& h, const EffectCommit& c,
                           const FramingCodes& codes) {
  auto it = blobs.find(effectBlobKey(h.author, h.conversation, c.task, c.id, c.stage, c.hash));
  // The count alone doesn't prove that parts 0 to parts - 1 are held: with parts 2, pieces 0 and 5
  // pass here, and the loop throws codes.order at part 1.
  if (it == blobs.end() || int64_t(it->second.pieces.size()) < it->second.parts) throw Rejected(codes.incomplete);
  const EffectBlob& blob = it->second;
  std::string joined;
  for (int64_t part = 0; part < blob.parts; ++part) {
    auto piece = blob.pieces.find(part);
    if (piece == blob.pieces.end() || piece->second.seq >= h.sequence) throw Rejected(codes.order);
    joined += piece->second.fragment.text;
    if (joined.size() > kMaxFramedRecord) throw Rejected(codes.oversize);
  }
  if (Hash(joined) != c.hash) throw Rejected(codes.context);
  return joined;
}

}  // namespace security
