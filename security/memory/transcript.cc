/*
 * Judges the shape of a single transcript event and keeps no state. conversationEventOK applies
 * the rules common to all kinds, then hands the event to the matching row of kTranscriptKinds,
 * whose check also refuses parts that belong to other kinds. conversationEventKinds reads the same
 * table, so a new row is accepted and listed together.
 */
#include "security/memory/transcript.h"

#include "security/encoding.h"

namespace security {
namespace {

// 1 to `most` bytes of valid UTF-8.
bool textOK(const std::string& s, size_t most) { return !s.empty() && s.size() <= most && validUTF8(s); }

// The optional after must name another message: an ID equal to the chunk's own is refused.
bool chunkOK(const ConversationChunk& m) {
  return isID(m.id) && (m.role == "user" || m.role == "assistant") && m.part >= 0 && m.part < m.parts &&
         m.parts <= 1024 && textOK(m.text, 8000) && isHashID(m.textHash) &&
         (m.after.empty() || (isID(m.after) && m.after != m.id));
}

// The state decides the receipt: "running" with a receipt hash fails, and "completed" without one
// fails too.
bool observationOK(const ActionObservation& a) {
  if (!isID(a.id) || !isID(a.target) || !isHashID(a.requestHash)) return false;
  const std::string& s = a.reportedState;
  if (s == "intent" || s == "accepted" || s == "running" || s == "unknown") return a.receiptHash.empty();
  if (s == "completed" || s == "failed" || s == "interrupted") return isHashID(a.receiptHash);
  return false;
}

// Exactly one of summary and summaryMessage must be set. Heads may be empty but not null, and hold
// at most 128 authors.
bool checkpointOK(const ContextCheckpoint& c) {
  bool summaryOK = (textOK(c.summary, 8000) && c.summaryMessage.empty()) ||
                   (c.summary.empty() && isID(c.summaryMessage));
  if (!summaryOK || c.heads.isNull() || c.heads.size() > 128 || c.artifacts.size() > 32) return false;
  for (const auto& [author, head] : c.heads) {
    if (!isID(author) || head.sequence < 1 || head.sequence > uint64_t(kMaxSafeInteger) || !isHashID(head.hash)) {
      return false;
    }
  }
  for (const auto& a : c.artifacts) {
    if (!isID(a.device) || !isID(a.resource) || !textOK(a.version, 128) || !isHashID(a.hash)) return false;
  }
  return true;
}

// Each kind of transcript record with the check of its own fields.
struct TranscriptKind {
  const char* kind;
  bool (*check)(const ConversationEvent&);
};

constexpr TranscriptKind kTranscriptKinds[] = {
    {"task.created",
     [](const ConversationEvent& e) {
       // Testing goalMessage for presence is enough here, because conversationEventOK checks its
       // ID form before any row runs.
       bool goalOK = (textOK(e.text, 8000) && e.goalMessage.empty()) || (e.text.empty() && !e.goalMessage.empty());
       return goalOK && !e.message && !e.action && !e.checkpoint;
     }},
    {"message.chunk",
     [](const ConversationEvent& e) {
       return e.text.empty() && !e.action && !e.checkpoint && e.message && chunkOK(*e.message);
     }},
    {"task.decision",
     [](const ConversationEvent& e) {
       return textOK(e.text, 8000) && e.goalMessage.empty() && !e.message && !e.action && !e.checkpoint;
     }},
    {"action.observed",
     [](const ConversationEvent& e) {
       return e.text.empty() && !e.message && !e.checkpoint && e.action && observationOK(*e.action);
     }},
    {"context.checkpoint",
     [](const ConversationEvent& e) {
       return e.text.empty() && !e.message && !e.action && e.checkpoint && checkpointOK(*e.checkpoint);
     }},
};

}  // namespace

bool conversationEventOK(const ConversationEvent* e) {
  if (e == nullptr || (e->version != 1 && e->version != 2) || !isID(e->taskID)) return false;
  // This must run before the table lookup: the chunk, action and checkpoint rows do not test
  // goalMessage themselves.
  if (!e->goalMessage.empty() && (e->version != 2 || e->kind != "task.created" || !isID(e->goalMessage))) {
    return false;
  }
  if (e->checkpoint && !e->checkpoint->summaryMessage.empty() && e->version != 2) return false;
  for (const TranscriptKind& k : kTranscriptKinds) {
    if (e->kind == k.kind) return k.check(*e);
  }
  return false;
}

// The views point at the table's string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> conversationEventKinds() {
  std::vector<std::string_view> out;
  for (const TranscriptKind& k : kTranscriptKinds) out.push_back(k.kind);
  return out;
}

}  // namespace security
