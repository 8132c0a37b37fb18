// Conversation sources over the socket: binding a thread to its derived
// conversation, the project replaced in place, read-only networks, the
// binding quota, invalid sources and the refusals of damaged books.
#include <gtest/gtest.h>

#include "security/broker/source_fixture.h"

namespace security {
namespace {

using testing::chatSource;
using testing::MemoryNode;
using testing::ReplyView;

struct Sources : ::testing::Test {
  MemoryNode m;
  std::string agent;
  void SetUp() override {
    // Runs before the configuration is read, since the agent taken from it goes into the expected
    // conversation names.
    ASSERT_TRUE(m.ask("memory.initialize").allowed());
    agent = m.config().agent;
  }
  std::string bookFile() { return m.memoryDir() + "/" + kSourceBookFile; }
  // Sends the source alone; the request's conversation must stay empty or it would be refused.
  ReplyView ask(const std::string& op, const ConversationSource& s) {
    return m.ask(op, [&](Wire& w) { w.source = s; });
  }
};

TEST_F(Sources, EnsureBindsAThreadAndGetFindsIt) {
  const ConversationSource s = chatSource("thread-1");
  ReplyView before = ask("memory.source.get", s);
  ASSERT_TRUE(before.allowed()) << before.line;
  EXPECT_FALSE(before.flag("bound"));
  EXPECT_EQ(before.find("conversation"), nullptr);
  EXPECT_EQ(before.record<ConversationSource>("source"), s);
  // A get on an unbound thread must not create the book.
  EXPECT_FALSE(entryExists(bookFile()));

  ReplyView bound = ask("memory.source.ensure", s);
  ASSERT_TRUE(bound.allowed()) << bound.line;
  EXPECT_TRUE(bound.flag("bound"));
  const std::string conversation = bound.text("conversation");
  // "chat-" and 40 hex digits.
  EXPECT_EQ(conversation.size(), 45u);
  EXPECT_EQ(conversation, testing::expectedConversation(agent, s));
  // The literal JSON pins the identity format: provider and thread, without the project.
  EXPECT_EQ(bound.text("source_id"), Hash(R"({"provider":"codex","thread":"thread-1"})"));
  EXPECT_EQ(bound.text("network"), "net-1");
  EXPECT_EQ(bound.text("device"), "dev-1");
  EXPECT_TRUE(bound.flag("context_only"));
  EXPECT_FALSE(bound.flag("execution_authorized"));
  // The thread was never moved, so the answer comes from the book and carries no rotation members.
  EXPECT_EQ(bound.find("runtime_epoch"), nullptr);
  EXPECT_EQ(testing::modeOf(bookFile()), 0600u);

  // A second ensure writes nothing; get answers the same binding.
  const std::string bytes = testing::readFile(bookFile());
  EXPECT_EQ(ask("memory.source.ensure", s).text("conversation"), conversation);
  // Comparing the sealed bytes shows that the file was left alone, not merely that the answer
  // stayed the same.
  EXPECT_EQ(testing::readFile(bookFile()), bytes);
  ReplyView got = ask("memory.source.get", s);
  EXPECT_TRUE(got.flag("bound"));
  EXPECT_EQ(got.text("conversation"), conversation);

  // Another thread gets another conversation.
  EXPECT_NE(ask("memory.source.ensure", chatSource("thread-2")).text("conversation"), conversation);
}

TEST_F(Sources, AnotherProjectReplacesOnlyTheProject) {
  const ConversationSource first = chatSource("thread-1", "proj-a");
  const ConversationSource moved = chatSource("thread-1", "proj-b");
  ReplyView a = ask("memory.source.ensure", first);
  ReplyView b = ask("memory.source.ensure", moved);
  ASSERT_TRUE(b.allowed()) << b.line;
  // The project is outside both derivations, so the conversation and the id must survive the
  // change.
  EXPECT_EQ(b.text("conversation"), a.text("conversation"));
  EXPECT_EQ(b.text("source_id"), a.text("source_id"));
  EXPECT_EQ(b.record<ConversationSource>("source"), moved);
  // A get with the old project answers the stored (new) one.
  ReplyView old = ask("memory.source.get", first);
  EXPECT_TRUE(old.flag("bound"));
  EXPECT_EQ(old.record<ConversationSource>("source"), moved);
  // Taken only after the last request, because the server needs this mutex to answer one.
  // loadSourceBook expects its caller to hold it.
  std::lock_guard<std::mutex> lock(m.server().mu);
  const sourceBook book = loadSourceBook(m.server(), m.server().loadMemoryConfig("net-1"));
  // Both ensures share one id, so the second replaced the entry instead of adding one.
  ASSERT_EQ(book.sources.size(), 1u);
  EXPECT_EQ(book.sources.begin()->second.source.project, "proj-b");
}

TEST_F(Sources, ReadOnlyNetworkAnswersWithoutWriting) {
  // Bound while the network is still writable, so that the read-only part has an existing binding
  // to ask for.
  ASSERT_TRUE(ask("memory.source.ensure", chatSource("thread-1")).allowed());
  m.configure([](memoryConfig& c) { c.readOnly = true; });
  const std::string bytes = testing::readFile(bookFile());
  // Nothing would change, so this ensure is answered. The next two would write, one a new binding
  // and one a new project, and are refused.
  EXPECT_TRUE(ask("memory.source.ensure", chatSource("thread-1")).flag("bound"));
  EXPECT_EQ(ask("memory.source.ensure", chatSource("thread-2")).code(), "memory_read_only");
  EXPECT_EQ(ask("memory.source.ensure", chatSource("thread-1", "proj-2")).code(), "memory_read_only");
  EXPECT_FALSE(ask("memory.source.get", chatSource("thread-2")).flag("bound"));
  EXPECT_EQ(testing::readFile(bookFile()), bytes);
}

// A book of `count` bindings with projects of `projectBytes` bytes.
sourceBook filledBook(MemoryNode& m, size_t count, size_t projectBytes) {
  // Released on return, so the caller can send requests again.
  std::lock_guard<std::mutex> lock(m.server().mu);
  const memoryConfig config = m.server().loadMemoryConfig("net-1");
  sourceBook book = emptySourceBook(m.server(), config);
  for (size_t i = 0; i < count; ++i) {
    const ConversationSource s = chatSource("filled-" + std::to_string(i), std::string(projectBytes, 'p'));
    // Uses the same derivations that verifySourceBook checks; any other key or conversation would
    // make the next load refuse the book as corrupt.
    book.sources[sourceID(s)] = sourceBinding{s, sourceConversation(config.agent, "dev-1", sourceID(s))};
  }
  // Replaces whatever book is there. It bypasses the count check, which sits in
  // conversationSource, but not the size check.
  writeSourceBook(m.server(), config, book);
  return book;
}

TEST_F(Sources, QuotaOfBindingsAndBytes) {
  struct Case {
    size_t count;
    size_t projectBytes;
  };
  // 256 bindings; 30 bindings whose JSON is just below 131072 bytes until
  // one more is added.
  for (const Case& c : {Case{256, 10}, Case{30, 4096}}) {
    filledBook(m, c.count, c.projectBytes);
    EXPECT_EQ(ask("memory.source.ensure", chatSource("new-thread", std::string(c.projectBytes, 'p'))).code(),
              "source_binding_quota")
        << c.count;
    // The refused ensure must not have left a binding behind.
    EXPECT_FALSE(ask("memory.source.get", chatSource("new-thread")).flag("bound"));
  }
  // With 256 bindings an existing one still takes another project.
  filledBook(m, 256, 10);
  // "filled-7" is already bound, so the count check does not apply and only the project changes.
  ReplyView again = ask("memory.source.ensure", chatSource("filled-7", "other"));
  ASSERT_TRUE(again.allowed()) << again.line;
  EXPECT_EQ(again.record<ConversationSource>("source").project, "other");
}

TEST_F(Sources, InvalidSourcesAreRefused) {
  struct Case {
    const char* name;
    std::optional<ConversationSource> source;
    std::string conversation;
  };
  // Each case breaks one rule. The 4097-byte project is one byte over the limit, the byte 0xff
  // never occurs in UTF-8, and the last source is valid but comes with a conversation.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"101-byte thread", chatSource(std::string(101, 't')), ""},
      {"thread with a dot", chatSource("thread.1"), ""},
      {"empty project", chatSource("thread-1", ""), ""},
      {"4097-byte project", chatSource("thread-1", std::string(4097, 'p')), ""},
      {"project of invalid UTF-8", chatSource("thread-1", "bad \xff"), ""},
      {"empty provider", chatSource("thread-1", "proj-1", ""), ""},
      {"conversation given", chatSource("thread-1"), "chat-1"},
  };
  // The calls below go straight to conversationSource instead of through the socket, so the test
  // itself has to hold the mutex.
  std::lock_guard<std::mutex> lock(m.server().mu);
  const memoryConfig config = m.server().loadMemoryConfig("net-1");
  for (const Case& c : cases) {
    // Both operations share the validation, so a get must refuse the same input as an ensure.
    for (const char* op : {"memory.source.get", "memory.source.ensure"}) {
      Wire w;
      w.op = op;
      w.network = "net-1";
      w.source = c.source;
      w.conversation = c.conversation;
      EXPECT_EQ(CodeOf([&] { conversationSource(m.server(), w, config); }), "invalid_conversation_source")
          << c.name << " " << op;
    }
  }
  // Validation comes before the book is loaded or written, so not even the ensures created a file.
  EXPECT_FALSE(entryExists(bookFile()));
  // A 4096-byte project of multibyte characters is valid.
  Wire w;
  w.op = "memory.source.ensure";
  w.network = "net-1";
  // The appended character takes 2 bytes, so the loop ends after 2048 rounds at exactly 4096
  // bytes, the largest size allowed.
  std::string project;
  while (project.size() < 4096) project += "\xc3\xa9";
  w.source = chatSource("thread-1", project);
  // The lock from above is still held for this call.
  EXPECT_TRUE(conversationSource(m.server(), w, config).at("bound").boolean);
}

}  // namespace
}  // namespace security
