// The conversation operations over the socket: the catalog and conversation
// pages, message parts, checkpoints written once, and the task context with
// its re-check of the heads.
#include <gtest/gtest.h>

#include "security/broker/memory_fixture.h"
#include "security/broker/memory_ops.h"

namespace security {
namespace {

using testing::MemoryNode;
using testing::ReplyView;

// Pads to two digits, so 3 gives "m03" and 12 gives "m12" for the prefix "m".
std::string label(const std::string& prefix, size_t i) {
  return prefix + (i < 10 ? "0" : "") + std::to_string(i);
}

// Fills a request's conversation, offset and key. The arguments are captured by value, because the
// returned function outlives the temporaries passed in.
std::function<void(Wire&)> pageAt(const std::string& conversation, int64_t offset, const std::string& key = "") {
  return [=](Wire& w) {
    w.conversation = conversation;
    w.offset = offset;
    w.key = key;
  };
}

// A conversation of two tasks and 25 messages.
struct Conversation : ::testing::Test {
  MemoryNode m;
  // Appends 2 task events and 25 messages, 27 events in all, which is the head sequence the paging
  // test expects of dev-1. Each message names the one before it as its predecessor.
  void SetUp() override {
    ASSERT_TRUE(m.ask("memory.initialize").allowed());
    m.append("chat-1", "t1", testing::created("t1", "first goal"));
    m.append("chat-1", "t2", testing::created("t2", "second goal"));
    std::string after;
    for (size_t i = 0; i < 25; ++i) {
      const std::string id = label("m", i);
      // Messages m00 to m19 belong to t1 and m20 to m24 to t2. The event id is the message id with
      // an "e" in front, such as "em07".
      m.append("chat-1", "e" + id, testing::message(i < 20 ? "t1" : "t2", id, "user", "text of " + id, after));
      after = id;
    }
  }
};

// Follows next_offset from page to page: offsets 0, 10 and 20 give 10, 10 and 5 references, and
// only the last page is done.
TEST_F(Conversation, PagesOfTenReferences) {
  const size_t sizes[] = {10, 10, 5};
  int64_t offset = 0;
  for (size_t p = 0; p < 3; ++p) {
    ReplyView page = m.ask("memory.conversation", pageAt("chat-1", offset));
    ASSERT_TRUE(page.allowed()) << page.line;
    const auto& refs = page.items("messages");
    ASSERT_EQ(refs.size(), sizes[p]);
    for (size_t i = 0; i < refs.size(); ++i) {
      ReplyView ref{refs[i], ""};
      EXPECT_EQ(ref.text("id"), label("m", size_t(offset) + i));
      // A reference has no text member and a null events member, yet its hash still matches the
      // full text.
      EXPECT_EQ(ref.find("text"), nullptr);
      EXPECT_EQ(ref.at("events").kind, json::Value::Kind::Null);
      EXPECT_EQ(ref.text("text_hash"), Hash("text of " + label("m", size_t(offset) + i)));
    }
    EXPECT_EQ(page.record<List<std::string>>("task_ids"), (List<std::string>{"t1", "t2"}));
    EXPECT_EQ(page.number("message_count"), 25);
    EXPECT_EQ(page.number("next_offset"), offset + int64_t(sizes[p]));
    EXPECT_EQ(page.flag("done"), p == 2);
    EXPECT_TRUE(page.flag("complete"));
    EXPECT_TRUE(page.items("issues").empty());
    EXPECT_EQ(page.text("conversation"), "chat-1");
    // The heads cover the whole log, so each page shows the same sequence whatever its offset.
    EXPECT_EQ(page.record<Map<MemoryHead>>("heads").at("dev-1").sequence, 27u);
    EXPECT_TRUE(page.flag("context_only"));
    EXPECT_FALSE(page.flag("execution_authorized"));
    offset = page.number("next_offset");
  }
  // Offset 25 is just past the last message: an empty page that is done, not an error. The loop
  // below shows that 26 and -1 are refused.
  ReplyView end = m.ask("memory.conversation", pageAt("chat-1", 25));
  EXPECT_TRUE(end.items("messages").empty());
  EXPECT_EQ(end.number("next_offset"), 25);
  EXPECT_TRUE(end.flag("done"));
  for (int64_t bad : {int64_t(26), int64_t(-1)}) {
    EXPECT_EQ(m.ask("memory.conversation", pageAt("chat-1", bad)).code(), "invalid_conversation_offset") << bad;
  }
  EXPECT_EQ(m.ask("memory.conversation", pageAt("not an id", 0)).code(), "conversation_unavailable");
}

// Reads a single message part, then pages through the catalog of conversations.
TEST_F(Conversation, MessagePartsAndTheCatalog) {
  ReplyView part = m.ask("memory.message", pageAt("chat-1", 0, "m03"));
  ASSERT_TRUE(part.allowed()) << part.line;
  EXPECT_EQ(part.text("task_id"), "t1");
  ConversationChunk chunk = part.record<ConversationChunk>("message");
  EXPECT_EQ(chunk.text, "text of m03");
  EXPECT_EQ(chunk.after, "m02");
  EXPECT_TRUE(part.flag("context_only"));
  // The short text fits in part 0, so part 1 does not exist. An unknown message id gets the same
  // refusal as a missing part.
  EXPECT_EQ(m.ask("memory.message", pageAt("chat-1", 1, "m03")).code(), "conversation_message_part_missing");
  EXPECT_EQ(m.ask("memory.message", pageAt("chat-1", 0, "m99")).code(), "conversation_message_part_missing");

  // 27 conversations in all: pages of 25 and 2.
  for (size_t i = 0; i < 26; ++i) {
    // Adds side-00 to side-25 beside chat-1.
    m.append(label("side-", i), "s" + label("", i), testing::message("s1", label("s", i), "user", "side"));
  }
  ReplyView first = m.ask("memory.conversations");
  ASSERT_TRUE(first.allowed()) << first.line;
  EXPECT_EQ(first.items().size(), 25u);
  EXPECT_EQ(first.number("next_offset"), 25);
  EXPECT_FALSE(first.flag("done"));
  EXPECT_EQ(first.text("network"), "net-1");
  ReplyView second = m.ask("memory.conversations", [](Wire& w) { w.offset = 25; });
  ASSERT_EQ(second.items().size(), 2u);
  EXPECT_TRUE(second.flag("done"));
  EXPECT_EQ(m.ask("memory.conversations", [](Wire& w) { w.offset = 28; }).code(), "invalid_conversation_offset");
}

// A checkpoint is identified by its event id: repeating it with the same content returns the first
// packet, while other content under that id is a conflict.
TEST_F(Conversation, CheckpointIsWrittenOnce) {
  // Returns a filler with everything fixed but the summary, so two requests with the same summary
  // are identical.
  auto checkpoint = [](const std::string& summary) {
    return [summary](Wire& w) {
      w.conversation = "chat-1";
      w.eventID = "cp1";
      w.key = "t1";
      w.value = summary;
      w.artifacts = List<ArtifactReference>{ArtifactReference{"dev-1", "res-1", "v1", std::string(64, 'a')}};
    };
  };
  ReplyView first = m.ask("memory.checkpoint", checkpoint("done so far"));
  ASSERT_TRUE(first.allowed()) << first.line;
  // Taken after the first checkpoint; the comparisons below show that neither the repeat nor the
  // refused requests added an event.
  const int64_t count = m.ask("memory.status").number("count");
  ReplyView again = m.ask("memory.checkpoint", checkpoint("done so far"));
  EXPECT_EQ(again.record<Signed>("packet"), first.record<Signed>("packet"));
  EXPECT_EQ(m.ask("memory.status").number("count"), count);
  EXPECT_EQ(m.ask("memory.checkpoint", checkpoint("other summary")).code(), "memory_event_conflict");

  ReplyView context = m.ask("memory.context", pageAt("chat-1", 0, "t1"));
  ASSERT_TRUE(context.allowed()) << context.line;
  TaskContext task = context.record<TaskContext>("context");
  ASSERT_TRUE(task.checkpoint);
  EXPECT_EQ(task.checkpoint->summary, "done so far");
  // The context shows the summary that was stored first, not the one refused as a conflict.
  EXPECT_EQ(task.checkpoint->event.eventID, "cp1");

  struct {
    const char* name;
    std::function<void(Wire&)> fill;
    const char* code;
  } refusals[] = {
      {"task of no conversation",
       [&](Wire& w) {
         // Starts from the valid request and changes single members. The fresh id cp2 keeps the
         // refusal from being a mere conflict with cp1.
         checkpoint("x")(w);
         w.eventID = "cp2";
         w.key = "t9";
       },
       "checkpoint_context_incomplete"},
      {"summary message missing",
       [&](Wire& w) {
         // Leaves the summary empty and points to message m99, which the conversation does not
         // have.
         checkpoint("")(w);
         w.eventID = "cp2";
         w.messageRef = "m99";
       },
       "checkpoint_summary_message_missing"},
  };
  for (const auto& r : refusals) EXPECT_EQ(m.ask("memory.checkpoint", r.fill).code(), r.code) << r.name;
  EXPECT_EQ(m.ask("memory.status").number("count"), count);
}

// The context carries the goal and state of the one task asked for, and no message list beside it.
TEST_F(Conversation, ContextOfOneTask) {
  ReplyView context = m.ask("memory.context", pageAt("chat-1", 0, "t2"));
  ASSERT_TRUE(context.allowed()) << context.line;
  TaskContext task = context.record<TaskContext>("context");
  EXPECT_EQ(task.id, "t2");
  EXPECT_EQ(task.goal, "second goal");
  EXPECT_EQ(context.find("context")->members[0].key, "effect_history_complete");  // no effects, no observations
  EXPECT_EQ(context.text("effect_coverage"), "registered_native_outbox_only");
  EXPECT_FALSE(context.flag("effect_history_complete"));
  EXPECT_TRUE(context.flag("complete"));
  EXPECT_EQ(context.find("messages"), nullptr);

  // A task of another conversation is not found in this one.
  m.append("chat-2", "t3", testing::created("t3", "elsewhere"));
  // The same task id is refused under chat-1 and found under chat-2, so the lookup is bound to the
  // conversation named in the request.
  EXPECT_EQ(m.ask("memory.context", pageAt("chat-1", 0, "t3")).code(), "context_task_not_found");
  EXPECT_TRUE(m.ask("memory.context", pageAt("chat-2", 0, "t3")).allowed());
}

// Calls memoryContext directly, since the hook between its reads cannot be reached through a
// request.
TEST_F(Conversation, ContextChangedBetweenItsReads) {
  Wire w;
  w.op = "memory.context";
  w.network = "net-1";
  w.conversation = "chat-1";
  w.key = "t1";
  std::string code;
  {
    // The server's mutex is held while the store is used directly, and released at the end of the
    // block before m.ask goes through the server again.
    std::lock_guard<std::mutex> lock(m.server().mu);
    Server::OpenedMemory opened = m.server().openMemory("net-1");
    SecretBytes key(m.server().credentials.deviceKey());
    Ed25519Signer device(key.view());
    int moved = 0;
    code = CodeOf([&] {
      memoryContext(*opened.store, w, opened.config, [&] {
        // The append goes to chat-9, not to the chat-1 being read. It still moves the head of
        // dev-1, and that alone is enough for a refusal.
        opened.store->Append("dev-1", "chat-9", "late-" + std::to_string(++moved), testing::messagePayload("late"),
                             &device);
      });
    });
    // A quiet log gives the context.
    EXPECT_EQ(CodeOf([&] { memoryContext(*opened.store, w, opened.config, [] {}); }), "");
  }
  EXPECT_EQ(code, "context_changed_retry");
  // The refusal is not lasting: the same request succeeds once the log is quiet.
  EXPECT_TRUE(m.ask(w).allowed());
}

}  // namespace
}  // namespace security
