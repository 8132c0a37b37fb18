// Checkpoint references and chunk reads on top of the conversation reader
// (checkpoints.cc): writing a context checkpoint whose cut is the whole
// memory's current heads, and reading back one chunk of one message.
#pragma once

#include <string>

#include "security/memory/transcript.h"

namespace security {

// One chunk of a message and the task of the event that carried it.
struct ConversationChunkRead {
  ConversationChunk chunk;
  std::string taskID;
};

}  // namespace security
