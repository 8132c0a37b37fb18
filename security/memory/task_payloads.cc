/*
 * Each check answers from the fields of one record alone, so nothing here tells whether the other
 * parts of a record have arrived. Effect records and the continuation and inspection carriers end
 * in the same two helpers, fragmentOK and commitOK; carriers get there through carrierOK, which
 * judges their stage first. Task runs instead follow a fixed pairing of phase and sequence.
 */
#include "security/memory/task_payloads.h"

#include "security/encoding.h"
#include "security/memory/event.h"

namespace security {
namespace {


bool effectStage(const std::string& s) { return s == "intent" || s == "result"; }

// 1 to 8000 bytes of valid UTF-8.
bool fragmentText(const std::string& s) { return !s.empty() && s.size() <= 8000 && validUTF8(s); }

// Parts count from zero: with parts 3, part may be 0, 1 or 2. The two part tests together also
// refuse parts of 0 or less.
bool fragmentOK(const EffectFragment& f, const std::string& stage) {
  return f.version == 1 && isID(f.task) && isID(f.id) && effectStage(stage) && isHashID(f.hash) && f.part >= 0 &&
         f.part < f.parts && f.parts <= 256 && fragmentText(f.text);
}

bool commitOK(const EffectCommit& c, const std::string& stage) {
  return c.version == 1 && isID(c.task) && isID(c.id) && effectStage(stage) && isHashID(c.hash);
}

// A carrier of kind `fragmentKind` or `commitKind` whose stage passes
// `stageOK`, checked as an effect record of stage "result".
template <class StageOK>
bool carrierOK(const MemoryPayload& p, const char* fragmentKind, const char* commitKind, StageOK stageOK) {
  if (p.kind == fragmentKind) {
    // The record must be present before it is dereferenced, and the other one absent. The literal
    // "result" replaces the carrier's own stage, which effectStage would refuse; stageOK has
    // already judged the real one.
    return p.effectFragment && !p.effectCommit && stageOK(p.effectFragment->stage) &&
           fragmentOK(*p.effectFragment, "result");
  }
  if (p.kind == commitKind) {
    return p.effectCommit && !p.effectFragment && stageOK(p.effectCommit->stage) &&
           commitOK(*p.effectCommit, "result");
  }
  return false;
}

}  // namespace

bool nativeAdmissionOK(const NativeTaskAdmission* a) {
  if (a == nullptr) return false;
  // The version and the hash must agree: version 1 with a hash fails, and so does version 2
  // without one.
  bool versionOK = (a->version == 1 && a->workingMemoryHash.empty()) ||
                   (a->version == 2 && isHashID(a->workingMemoryHash));
  return versionOK && isID(a->task) && isID(a->requestID) && isID(a->provider) && isID(a->thread) &&
         isID(a->goalMessage) && isHashID(a->requestHash) && isHashID(a->inputHash);
}

bool effectFragmentOK(const EffectFragment* f) { return f != nullptr && fragmentOK(*f, f->stage); }

bool effectCommitOK(const EffectCommit* c) { return c != nullptr && commitOK(*c, c->stage); }

bool invocationFragmentOK(const InvocationFragment* f) {
  return f != nullptr && f->version == 1 && isID(f->task) && isHashID(f->requestHash) && f->part >= 0 &&
         f->part < f->parts && f->parts <= 1024 && fragmentText(f->text);
}

bool taskRunOK(const TaskRun* r) {
  if (r == nullptr) return false;
  if ((r->version != 1 && r->version != 2) || !isID(r->task) || !isID(r->provider) || !isID(r->thread) ||
      !isID(r->goalMessage) || !isHashID(r->requestHash) || r->sequence < 1 ||
      r->sequence > uint64_t(kMaxSafeInteger) || !isHashID(r->previous)) {
    return false;
  }
  // The zero hash marks the start of a chain, so only "accepted" may carry it. A "bound" record
  // with sequence 3 and a zero previous hash is refused.
  bool first = r->previous == kZeroHash;
  if (r->phase == "accepted") return r->sequence == 1 && first && r->turn.empty() && r->evidenceHash.empty();
  if (r->phase == "attempting") return r->sequence == 2 && !first && r->turn.empty() && r->evidenceHash.empty();
  if (r->phase == "bound") return r->sequence == 3 && !first && isID(r->turn) && r->evidenceHash.empty();
  // The three endings share sequence 4, and each needs both a turn and an evidence hash.
  if (r->phase == "completed" || r->phase == "failed" || r->phase == "interrupted") {
    return r->sequence == 4 && !first && isID(r->turn) && isHashID(r->evidenceHash);
  }
  return false;
}

bool continuationCarrierOK(const MemoryPayload& p) {
  return carrierOK(p, "task_continuation_fragment", "task_continuation_commit", [](const std::string& s) {
    return s == "continuation_intent" || s == "continuation_result";
  });
}

bool inspectionCarrierOK(const MemoryPayload& p) {
  return carrierOK(p, "task_inspection_fragment", "task_inspection_commit",
                   [](const std::string& s) { return s == "inspection"; });
}

}  // namespace security
