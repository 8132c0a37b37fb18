// Context checkpoints written over the current state of the whole memory,
// and reads of one chunk of one message. Both sit on the conversation
// reader and run under the store lock.
#include <algorithm>

#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {
namespace {

// The artifact list as the checkpoint carries it: an empty list is no list.
List<ArtifactReference> artifactList(const std::vector<ArtifactReference>& artifacts) {
  if (artifacts.empty()) return {};
  return List<ArtifactReference>(artifacts);
}

}  // namespace

Signed MemoryStore::AppendCheckpointReference(const std::string& author, const std::string& conversation,
                                              const std::string& eventID, const std::string& taskID,
                                              const std::string& summary, const std::string& summaryMessage,
                                              const std::vector<ArtifactReference>& artifacts,
                                              const Signer* signer) {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  List<ArtifactReference> list = artifactList(artifacts);

  // A repeated request returns the stored event, even when the store has
  // moved on since: the cut is not compared.
  if (std::optional<Signed> stored = eventPacketLocked(author, eventID)) {
    OpenedMemory old = openLocked(*stored);
    if (old.header.eventID != eventID) throw Rejected("memory_recovery_required");
    const std::optional<ConversationEvent>& t = old.payload.transcript;
    if (old.header.author == author && old.header.conversation == conversation && t &&
        t->kind == "context.checkpoint" && t->taskID == taskID && t->checkpoint &&
        t->checkpoint->summary == summary && t->checkpoint->summaryMessage == summaryMessage &&
        Canonical(t->checkpoint->artifacts) == Canonical(list)) {
      return *stored;
    }
    throw Rejected("memory_event_conflict");
  }

  ConversationView view = conversationLocked(conversation, {});
  auto task = std::find_if(view.tasks.begin(), view.tasks.end(), [&](const TaskContext& c) { return c.id == taskID; });
  bool onlyConcurrent = std::all_of(view.issues.begin(), view.issues.end(),
                                    [](const std::string& code) { return code == "checkpoint_concurrent"; });
  if (task == view.tasks.end() || !onlyConcurrent) throw Rejected("checkpoint_context_incomplete");

  ConversationEvent e;
  e.version = 1;
  if (!summaryMessage.empty()) {
    auto m = std::find_if(view.messages.begin(), view.messages.end(), [&](const ConversationMessage& m) {
      return m.id == summaryMessage && m.complete && m.taskID == taskID;
    });
    if (m == view.messages.end()) throw Rejected("checkpoint_summary_message_missing");
    e.version = 2;
  }
  e.kind = "context.checkpoint";
  e.taskID = taskID;
  ContextCheckpoint& c = e.checkpoint.emplace();
  c.summaryMessage = summaryMessage;
  // The cut names every author at its current head, the writer included,
  // so the new event, written after the writer's head, passes the reader's
  // cut test.
  c.heads.markPresent();
  c.heads.insert(heads_.begin(), heads_.end());
  c.summary = summary;
  c.artifacts = std::move(list);
  MemoryPayload p;
  p.kind = "conversation_event";
  p.transcript = std::move(e);
  return appendLocked(author, conversation, eventID, p, signer);
}

ConversationChunkRead MemoryStore::ReadConversationChunk(const std::string& conversation,
                                                         const std::string& messageID, int64_t part,
                                                         const MemoryHeads& minimum) const {
  std::lock_guard<std::mutex> g(mu_);
  ConversationView view = conversationLocked(conversation, minimum);
  if (!view.complete) throw Rejected("conversation_context_incomplete");
  auto m = std::find_if(view.messages.begin(), view.messages.end(),
                        [&](const ConversationMessage& m) { return m.id == messageID; });
  if (m != view.messages.end() && part >= 0 && part < m->parts) {
    for (size_t position : transcriptPositions_) {
      std::shared_ptr<const OpenedMemory> e = openedLocked(position);
      const ConversationEvent& t = *e->payload.transcript;
      if (e->header.conversation == conversation && t.message && t.message->id == messageID &&
          t.message->part == part) {
        return {*t.message, t.taskID};
      }
    }
  }
  throw Rejected("conversation_message_part_missing");
}

}  // namespace security
