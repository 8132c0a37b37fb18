// The effect views of a network: every effect record of the memory log is
// replayed in log order into one state per effect (author ":" id), each
// record verified again with its signatures, and nothing kept between calls,
// so every installation holding the same log sees the same views. One
// malformed or contradictory record fails the whole replay, and with it
// every effect and inspection view of the network.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "security/memory/store.h"
#include "security/task/effect_blob.h"
#include "security/task/effect_records.h"
#include "security/task/readers.h"

namespace security {

// The states of a replay by author ":" id, and its fragment groups.
struct EffectReplay {
  std::map<std::string, EffectState> states;
  EffectBlobs blobs;
};

// Replays the effect records of the whole log under the owner key `root`;
// store lock held. An intent is accepted from the author and conversation of
// its task's runs while the task's run stood at "bound"; a result from the
// same author and conversation, after its intent. Throws
// "memory_unavailable", the codes of Decode for the root, the task run
// replay codes, the event opening codes, the framing codes,
// "effect_task_binding", "effect_intent_conflict", "effect_intent_missing",
// and the codes of effectRecordCommand and verifyEffectResult.
EffectReplay effectStatesLocked(MemoryStore& store, const TaskReaders& readers, std::string_view root);

// The views of the effects of one task in one conversation, sorted by id,
// after the minimum anchors are checked; takes the store lock. Throws
// "invalid_effect_lookup", "memory_anchor_missing_or_forked" and the replay
// codes.
std::vector<TaskEffectView> TaskEffects(MemoryStore& store, const TaskReaders& readers,
                                        const std::string& conversation, const std::string& task,
                                        std::string_view root, const MemoryHeads& minimum);

}  // namespace security
