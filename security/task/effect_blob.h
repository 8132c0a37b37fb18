// Framed task evidence: a record too large for one memory event travels as
// numbered fragments, each in its own event, closed by a commit that names
// the hash of the joined text. Effect, inspection and continuation evidence
// all use this framing; a replay collects the fragments of each record into
// a group and joins the group when its commit arrives. Each kind of evidence
// reports framing faults under codes of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "security/memory/event.h"
#include "security/memory/task_payloads.h"
#include "security/record.h"
#include "security/rejected.h"

namespace security {

// Longest joined record text.
inline constexpr size_t kMaxFramedRecord = 262144;

// The refusals of one kind of framed evidence.
struct FramingCodes {
  const char* incomplete;  // the commit's group is missing or lacks parts
  const char* order;       // a part is missing or not earlier than the commit
  const char* oversize;    // the joined text exceeds kMaxFramedRecord
  const char* context;     // hash, decoding or identity of the joined record
  const char* conflict;    // two fragments of one group disagree
};

inline constexpr FramingCodes kEffectFraming{"effect_evidence_incomplete", "effect_evidence_order",
                                             "effect_evidence_oversize", "effect_evidence_context",
                                             "effect_fragment_conflict"};
inline constexpr FramingCodes kInspectionFraming{"inspection_evidence_incomplete", "inspection_evidence_order",
                                                 "inspection_evidence_oversize", "inspection_evidence_context",
                                                 "inspection_fragment_conflict"};

// One collected fragment and the author sequence of the event that carried
// it.
struct EffectPiece {
  EffectFragment fragment;
  uint64_t seq = 0;
};

// The fragments of one record as one replay saw them.
struct EffectBlob {
  std::string author;        // of the event that opened the group
  std::string conversation;  // of the event that opened the group
  int64_t parts = 0;         // of the group's first fragment
  std::map<int64_t, EffectPiece> pieces;
};

// Groups by effectBlobKey.
using EffectBlobs = std::map<std::string, EffectBlob>;

// Hash of the compact JSON array [author, conversation, task, id, stage,
// hash]: fragments belong together exactly when all six are equal, so the
// fragments of two different texts never mix.
std::string effectBlobKey(const std::string& author, const std::string& conversation, const std::string& task,
                          const std::string& id, const std::string& stage, const std::string& hash);

// Adds the fragment of the event with header `h` to its group, opening the
// group when absent. A fragment equal to the one held for its part changes
// nothing; a different parts value, or a different fragment for a held part,
// throws codes.conflict.
void collectFragment(EffectBlobs& blobs, const MemoryHeader& h, const EffectFragment& f, const FramingCodes& codes);

// The joined text of the group that the commit of the event with header `h`
// closes. Every part must be held and come from an event of the author
// earlier than the commit. Throws codes.incomplete, codes.order,
// codes.oversize, or codes.context when the text does not hash to the
// commit's hash.
std::string joinEffectBlob(const EffectBlobs& blobs, const MemoryHeader& h, const EffectCommit& c,
                           const FramingCodes& codes);

// The joined text decoded strictly (262144 bytes, 4096 values) as a record
// of type T; a text that is none throws codes.context.
template <class T>
T decodeFramed(const EffectBlobs& blobs, const MemoryHeader& h, const EffectCommit& c, const FramingCodes& codes) {
  std::string joined = joinEffectBlob(blobs, h, c, codes);
  T out;
  try {
    Strict(joined, out);
  } catch (const Rejected&) {
    throw Rejected(codes.context);
  }
  return out;
}

}  // namespace security
