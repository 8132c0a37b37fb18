// Builders of transcript records and their payloads, for tests and
// benchmarks that write conversations by hand.
#pragma once

#include <map>
#include <string>

#include "security/encoding.h"
#include "security/memory/event.h"

namespace security::testing {

// Transcript records.
inline ConversationEvent created(const std::string& task, const std::string& goal,
                                 const std::string& goalMessage = "") {
  ConversationEvent e;
  // Naming a goal message is what raises the version to 2. `created("t1", "", "goal-1")` gives
  // version 2 with an empty text, and `created("t1", "goal")` gives version 1 with no goal
  // message.
  e.version = goalMessage.empty() ? 1 : 2;
  e.kind = "task.created";
  e.taskID = task;
  e.text = goal;
  e.goalMessage = goalMessage;
  return e;
}

// The record holds neither author nor id: a note drawn from it takes both from the header of the
// event it is appended under.
inline ConversationEvent decision(const std::string& task, const std::string& text) {
  ConversationEvent e;
  e.version = 1;
  e.kind = "task.decision";
  e.taskID = task;
  e.text = text;
  return e;
}

// Part `part` of a message whose whole text is `whole`.
inline ConversationEvent chunk(const std::string& task, const std::string& id, const std::string& role, int64_t part,
                               int64_t parts, const std::string& text, const std::string& whole,
                               const std::string& after = "") {
  ConversationEvent e;
  e.version = 1;
  e.kind = "message.chunk";
  e.taskID = task;
  // The hash covers the whole message and not this part, so parts "one" and "two" of "onetwo" both
  // carry `Hash("onetwo")`.
  e.message = ConversationChunk{id, role, part, parts, text, Hash(whole), after};
  return e;
}

// A message of one part.
inline ConversationEvent message(const std::string& task, const std::string& id, const std::string& role,
                                 const std::string& text, const std::string& after = "") {
  // Parts count from zero, so a message of one part is part 0 of 1, and its text is also the whole
  // that is hashed.
  return chunk(task, id, role, 0, 1, text, text, after);
}

// Without a receipt the hash stays empty, and an empty one is left out of the JSON.
inline ConversationEvent observed(const std::string& task, const std::string& id, const std::string& target,
                                  const std::string& requestHash, const std::string& state,
                                  const std::string& receipt = "") {
  ConversationEvent e;
  e.version = 1;
  e.kind = "action.observed";
  e.taskID = task;
  e.action = ActionObservation{id, target, requestHash, state, receipt};
  return e;
}

inline ConversationEvent checkpoint(const std::string& task, const std::map<std::string, MemoryHead>& cut,
                                    const std::string& summary, const std::string& summaryMessage = "") {
  ConversationEvent e;
  // As with `created`, naming a message is what makes the record version 2.
  e.version = summaryMessage.empty() ? 1 : 2;
  e.kind = "context.checkpoint";
  e.taskID = task;
  ContextCheckpoint& c = e.checkpoint.emplace();
  c.summaryMessage = summaryMessage;
  // Marked before the heads are copied in, so that an empty cut still counts as given.
  c.heads.markPresent();
  c.heads.insert(cut.begin(), cut.end());
  c.summary = summary;
  return e;
}

inline MemoryPayload transcriptPayload(const ConversationEvent& e) {
  MemoryPayload p;
  p.kind = "conversation_event";
  p.transcript = e;
  return p;
}

// The text is taken as it is, so tests can also store one that does not read as a working memory.
inline MemoryPayload workingMemory(const std::string& text) {
  MemoryPayload p;
  p.kind = "working_memory";
  p.text = text;
  return p;
}

}  // namespace security::testing
