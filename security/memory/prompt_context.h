// The prompt context: the working memory an agent gets before it answers a
// prompt, gathered within fixed byte budgets (prompt_context.cc).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "security/memory/conversation.h"

namespace security {

// Budgets of the prompt context: how many of each kind are taken, and the
// length of the whole record's canonical JSON each may grow it to.
inline constexpr size_t kPromptNotesConsidered = 32;
inline constexpr size_t kPromptNotesTaken = 3;
inline constexpr size_t kPromptNotesBytes = 1800;
inline constexpr size_t kPromptMessagesTaken = 6;
inline constexpr size_t kPromptMessagesBytes = 3500;
inline constexpr size_t kPromptCheckpointsPerAuthor = 2;
inline constexpr size_t kPromptCheckpointPasses = 2;
inline constexpr size_t kPromptCheckpointBytes = 5000;
inline constexpr size_t kPromptDecisionsTaken = 2;
inline constexpr size_t kPromptDecisionBytes = 5872;

// A checkpoint of another task offered to the prompt context.
struct CheckpointCandidate {
  const TaskContext* task = nullptr;
  const VerifiedCheckpoint* checkpoint = nullptr;
};

// One selection pass: the position of the chosen candidate among the
// maxima (candidates whose event no other candidate's cut holds), the first
// by author + "|" + event id; `concurrent` is set when there is more than
// one maximum. "prompt_checkpoint_order" when every candidate is covered.
size_t selectCheckpoint(const std::vector<CheckpointCandidate>& candidates, bool& concurrent);

}  // namespace security
