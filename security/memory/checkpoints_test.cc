// Checkpoint references and chunk reads: idempotent writes, the refusals
// over an inconsistent conversation, the cut they carry, and chunk lookups.
#include <gtest/gtest.h>

#include "security/memory/reader_fixture.h"
#include "security/memory/store.h"

namespace security {
namespace {

using testing::checkpoint;
using testing::chunk;
using testing::created;
using testing::message;

// Writes checkpoints with AppendCheckpointReference and reads message chunks with
// ReadConversationChunk, both over a conversation built event by event with add. ref makes the
// request in chat-1 and refCode returns the code of its refusal. The stored packet is opened again
// with the fixture's keys where a test looks at what was written, and Conversation shows which
// checkpoint the reader then picks. Order matters within a test: each cut is taken from the heads
// at the moment of the call, and an event id once stored answers later requests.
class CheckpointsTest : public testing::ReaderTest {
 protected:
  // The signer follows the author, so a request for beta is signed by beta. The result is either a
  // newly written event or the one already stored under that author and id.
  Signed ref(const std::string& eventID, const std::string& summary, const std::string& summaryMessage = "",
             const std::vector<ArtifactReference>& artifacts = {}, const std::string& author = "alpha",
             const std::string& task = "t1") {
    return s->AppendCheckpointReference(author, "chat-1", eventID, task, summary, summaryMessage, artifacts,
                                        signer(author));
  }
  std::string refCode(const std::string& eventID, const std::string& summary, const std::string& summaryMessage = "",
                      const std::vector<ArtifactReference>& artifacts = {}, const std::string& author = "alpha",
                      const std::string& task = "t1") {
    return CodeOf([&] { ref(eventID, summary, summaryMessage, artifacts, author, task); });
  }
  // Only the version varies, so the "other artifacts" case below differs from the stored request
  // in that one field.
  ArtifactReference artifact(const std::string& version) {
    return ArtifactReference{"dev-1", "res-1", version, std::string(64, 'a')};
  }
};

TEST_F(CheckpointsTest, RepeatedRequestWritesOneEvent) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  Signed first = ref("cp1", "summary", "", {artifact("v1")});
  size_t events = s->Events().size();
  // The store moves on; the repeated request still returns the first event.
  add("beta", "chat-1", "b1", message("t1", "m1", "user", "more"));
  // The lookup by author and event id comes before the conversation is read. The cut would now
  // include beta, but it is not compared, so the stored packet comes back unchanged.
  EXPECT_EQ(ref("cp1", "summary", "", {artifact("v1")}), first);
  EXPECT_EQ(s->Events().size(), events + 1);

  // These too are settled by the lookup. That is why the unknown task t2 gives a conflict here,
  // and not the checkpoint_context_incomplete it gives under a fresh event id.
  struct {
    const char* name;
    std::function<void()> call;
  } conflicts[] = {
      {"other summary", [&] { ref("cp1", "other"); }},
      {"other artifacts", [&] { ref("cp1", "summary", "", {artifact("v2")}); }},
      {"no artifacts", [&] { ref("cp1", "summary"); }},
      {"other task", [&] { ref("cp1", "summary", "", {artifact("v1")}, "alpha", "t2"); }},
      {"an event that is no checkpoint", [&] { ref("a1", "summary"); }},
  };
  for (const auto& c : conflicts) EXPECT_EQ(CodeOf(c.call), "memory_event_conflict") << c.name;
  // The one event beyond the count is beta's message: neither the repeat nor the conflicts wrote
  // anything.
  EXPECT_EQ(s->Events().size(), events + 1);
  // Another author's request under the id is that author's own checkpoint,
  // repeated as its own.
  const Signed betas = ref("cp1", "summary", "", {artifact("v1")}, "beta");
  EXPECT_NE(betas, first);
  EXPECT_EQ(OpenMemory(betas, k.binding, k.pins, k.key).header.author, "beta");
  EXPECT_EQ(ref("cp1", "summary", "", {artifact("v1")}, "beta"), betas);
  EXPECT_EQ(ref("cp1", "summary", "", {artifact("v1")}), first);
  // beta's message and beta's own cp1 make the two.
  EXPECT_EQ(s->Events().size(), events + 2);
}

TEST_F(CheckpointsTest, EmptyArtifactListIsNoList) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  Signed first = ref("cp1", "summary");
  EXPECT_EQ(ref("cp1", "summary", "", {}), first);
  OpenedMemory o = OpenMemory(first, k.binding, k.pins, k.key);
  // An empty list is stored as null. A repeat goes through the same conversion before the
  // comparison, so null meets null and the request matches.
  EXPECT_TRUE(o.payload.transcript->checkpoint->artifacts.isNull());
}

TEST_F(CheckpointsTest, CutIsEveryCurrentHead) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("alpha", "chat-2", "a2", message("t9", "m9", "user", "elsewhere"));
  // Taken before the write, because the checkpoint itself moves beta's head. alpha's head stands
  // at the event in chat-2, so the comparison below also shows that the cut is not limited to
  // chat-1.
  MemoryHeads before = s->Heads();
  // beta has no events yet: its cut names no entry for beta.
  Signed cp = ref("cp1", "summary", "", {}, "beta");
  OpenedMemory o = OpenMemory(cp, k.binding, k.pins, k.key);
  // Version 1 is the form without a summary message; naming one makes it version 2.
  EXPECT_EQ(o.payload.transcript->version, 1);
  const Map<MemoryHead>& cut = o.payload.transcript->checkpoint->heads;
  EXPECT_EQ(MemoryHeads(cut.begin(), cut.end()), before);
  ConversationView v = s->Conversation("chat-1", {});
  EXPECT_TRUE(v.complete);
  ASSERT_TRUE(v.tasks[0].checkpoint);
  EXPECT_EQ(v.tasks[0].checkpoint->event.eventID, "cp1");

  // A second checkpoint names the writer at its head and supersedes.
  ref("cp2", "later");
  v = s->Conversation("chat-1", {});
  EXPECT_TRUE(v.complete);
  // The cut of cp2 includes beta's head, which is cp1 itself, so the reader takes cp2 as the later
  // of the two and not as concurrent.
  EXPECT_EQ(v.tasks[0].checkpoint->event.eventID, "cp2");
}

TEST_F(CheckpointsTest, RefusedOverAnInconsistentConversation) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  EXPECT_EQ(refCode("cp1", "summary", "", {}, "alpha", "t2"), "checkpoint_context_incomplete");
  // A malformed task id gets no refusal of its own: it is simply not among the conversation's
  // tasks.
  EXPECT_EQ(refCode("cp1", "summary", "", {}, "alpha", "bad id"), "checkpoint_context_incomplete");
  add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 2, "half", "half and half"));
  // The task is found this time, but part 1 of 2 is missing from m1, and an issue other than
  // checkpoint_concurrent stops the write.
  EXPECT_EQ(refCode("cp1", "summary"), "checkpoint_context_incomplete");
}

TEST_F(CheckpointsTest, WrittenToEndACheckpointConflict) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  MemoryHeads cut = s->Heads();
  add("alpha", "chat-1", "a2", checkpoint("t1", cut, "one"));
  // Both checkpoints carry the same cut, taken before either was written, so neither covers the
  // other.
  add("beta", "chat-1", "b1", checkpoint("t1", cut, "two"));
  ASSERT_EQ(s->Conversation("chat-1", {}).issues, std::vector<std::string>{"checkpoint_concurrent"});
  // checkpoint_concurrent is the one issue the write tolerates; otherwise this conflict could not
  // be ended by a new checkpoint. The new cut covers a2 and b1, so cp1 supersedes both.
  ref("cp1", "resolved");
  ConversationView v = s->Conversation("chat-1", {});
  EXPECT_TRUE(v.complete);
  EXPECT_EQ(v.tasks[0].checkpoint->summary, "resolved");
}

TEST_F(CheckpointsTest, SummaryMessages) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("alpha", "chat-1", "a2", message("t1", "m1", "assistant", "the summary"));
  add("alpha", "chat-1", "a3", created("t2", "other"));
  add("alpha", "chat-1", "a4", message("t2", "m2", "assistant", "of another task"));
  EXPECT_EQ(refCode("cp1", "", "m9"), "checkpoint_summary_message_missing");
  // m2 exists and is complete but belongs to t2, and a summary message must be of the checkpoint's
  // own task.
  EXPECT_EQ(refCode("cp1", "", "m2"), "checkpoint_summary_message_missing");
  // A version 2 checkpoint carries no summary text of its own.
  EXPECT_EQ(refCode("cp1", "text too", "m1"), "invalid_memory_event");
  // With neither a text nor a message the checkpoint has no summary at all, which is refused as
  // well.
  EXPECT_EQ(refCode("cp1", ""), "invalid_memory_event");
  std::vector<ArtifactReference> many(33, artifact("v1"));
  EXPECT_EQ(refCode("cp1", "summary", "", many), "invalid_memory_event");
  // The refusals above stored nothing, so the id cp1 is still free.
  Signed cp = ref("cp1", "", "m1");
  EXPECT_EQ(OpenMemory(cp, k.binding, k.pins, k.key).payload.transcript->version, 2);
  ConversationView v = s->Conversation("chat-1", {});
  EXPECT_TRUE(v.complete);
  EXPECT_EQ(v.tasks[0].checkpoint->summaryMessage, "m1");
}

TEST_F(CheckpointsTest, Unavailable) {
  // An empty store is open but has no task t1, so the refusal is about the context, not about
  // availability.
  EXPECT_EQ(refCode("cp1", "summary"), "checkpoint_context_incomplete");
  // Called directly because ref always uses chat-1. The conversation id with a space is refused by
  // the conversation reader.
  EXPECT_EQ(CodeOf([&] { s->AppendCheckpointReference("alpha", "chat 1", "cp1", "t1", "s", "", {}, &k.alpha); }),
            "conversation_unavailable");
  s->Close();
  EXPECT_EQ(refCode("cp1", "summary"), "memory_unavailable");
}

TEST_F(CheckpointsTest, ReadConversationChunk) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  // Part 1 is written before part 0: chunks are found by conversation, message id and part number,
  // not by their place in the log.
  add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 1, 3, "b", "abc"));
  add("alpha", "chat-1", "a3", chunk("t1", "m1", "user", 0, 3, "a", "abc"));
  add("alpha", "chat-2", "a4", chunk("t1", "m1", "user", 2, 3, "x", "abc"));
  // Part 2 exists only in chat-2, so m1 is incomplete in chat-1. Even part 0, which is there,
  // cannot be read until the whole conversation is complete.
  EXPECT_EQ(CodeOf([&] { s->ReadConversationChunk("chat-1", "m1", 0, {}); }), "conversation_context_incomplete");
  // The part of another conversation is never read.
  add("alpha", "chat-1", "a5", chunk("t1", "m1", "user", 2, 3, "c", "abc"));
  // The same part once more with equal content leaves the conversation complete. The read returns
  // the first match in log order.
  add("alpha", "chat-1", "a6", chunk("t1", "m1", "user", 2, 3, "c", "abc"));
  ConversationChunkRead r = s->ReadConversationChunk("chat-1", "m1", 2, {});
  // The hash is that of the whole message "abc", not of this chunk's "c".
  EXPECT_EQ(r.chunk, (ConversationChunk{"m1", "user", 2, 3, "c", Hash("abc"), ""}));
  EXPECT_EQ(r.taskID, "t1");
  EXPECT_EQ(s->ReadConversationChunk("chat-1", "m1", 0, {}).chunk.text, "a");
  // Parts run from 0 to 2, so these are the nearest values outside at either end. They get the
  // same refusal as an unknown message.
  for (int64_t part : {-1, 3}) {
    EXPECT_EQ(CodeOf([&] { s->ReadConversationChunk("chat-1", "m1", part, {}); }),
              "conversation_message_part_missing");
  }
  EXPECT_EQ(CodeOf([&] { s->ReadConversationChunk("chat-1", "m2", 0, {}); }), "conversation_message_part_missing");
  // gamma has no events, so the minimum fails before the message is looked for.
  EXPECT_EQ(CodeOf([&] { s->ReadConversationChunk("chat-1", "m1", 0, {{"gamma", {1, std::string(64, 'a')}}}); }),
            "memory_anchor_missing_or_forked");
  s->Close();
  // The read has no open check of its own. The code comes from the conversation reader and so
  // differs from the memory_unavailable of a checkpoint write.
  EXPECT_EQ(CodeOf([&] { s->ReadConversationChunk("chat-1", "m1", 0, {}); }), "conversation_unavailable");
}

}  // namespace
}  // namespace security
