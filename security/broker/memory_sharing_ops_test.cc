// Sharing rules and shared prompt context over the socket: accepted fields,
// the compare-and-set of a conversation's mode, read-only networks, and the
// shared context of a chat source resolved without binding it.
#include <gtest/gtest.h>

#include "security/broker/memory_sharing.h"
#include "security/broker/source_fixture.h"
#include "security/memory/sharing.h"

namespace security {
namespace {

using testing::chatSource;
using testing::MemoryNode;
using testing::ReplyView;

// Every test starts on a node whose memory is initialized; without that the sharing requests would
// have no store to work on.
struct Sharing : ::testing::Test {
  MemoryNode m;
  void SetUp() override { ASSERT_TRUE(m.ask("memory.initialize").allowed()); }
  // Sets the conversation before calling fill, so a case can still clear or replace it.
  ReplyView sharing(const std::string& op, const std::function<void(Wire&)>& fill) {
    return m.ask(op, [&](Wire& w) {
      w.conversation = "chat-1";
      fill(w);
    });
  }
};

TEST_F(Sharing, FieldsEachOperationAccepts) {
  struct Case {
    const char* op;
    std::function<void(Wire&)> fill;
    const char* code;
  };
  // Each case breaks one field rule of its operation. The socket reply must carry that operation's
  // own code, which is why the source variant expects "sharing_source_fields" where the others
  // expect "sharing_fields".
  const std::vector<Case> cases = {
      {"memory.sharing.get", [](Wire& w) { w.key = "shared"; }, "sharing_fields"},
      {"memory.sharing.get", [](Wire& w) { w.eventID = "e1"; }, "sharing_fields"},
      {"memory.sharing.get", [](Wire& w) { w.query = "q"; }, "sharing_fields"},
      {"memory.prompt.shared", [](Wire& w) { w.eventID = "e1"; }, "sharing_fields"},
      {"memory.sharing.set", [](Wire& w) { w.query = "q"; }, "sharing_fields"},
      {"memory.sharing.get", [](Wire& w) { w.source = chatSource("t"); }, "sharing_fields"},
      {"memory.prompt.shared", [](Wire& w) { w.offset = 1; }, "sharing_fields"},
      {"memory.sharing.set", [](Wire& w) { w.offset = 1; }, "sharing_fields"},
      {"memory.prompt.shared.source",
       [](Wire& w) { w.source = chatSource("t"); },  // carries "conversation"
       "sharing_source_fields"},
      {"memory.prompt.shared.source",
       [](Wire& w) {
         // Without clearing the conversation, the request would be refused for that field already,
         // and the invalid source would go untested.
         w.conversation.clear();
         w.source = chatSource("t", "");
       },
       "sharing_source_fields"},
      {"memory.prompt.shared.source", [](Wire& w) { w.conversation.clear(); }, "sharing_source_fields"},
  };
  for (const Case& c : cases) EXPECT_EQ(sharing(c.op, c.fill).code(), c.code) << c.op;
  // An operation that is not one of the three.
  std::lock_guard<std::mutex> lock(m.server().mu);
  // sharingMemory is called directly here, so the test itself takes the server mutex that its
  // callers must hold, and opens the configuration and store to pass in.
  Server::OpenedMemory opened = m.server().openMemory("net-1");
  Wire w;
  w.op = "memory.sharing.other";
  w.network = "net-1";
  EXPECT_EQ(CodeOf([&] { sharingMemory(m.server(), w, opened.config, *opened.store); }), "sharing_operation");
}

TEST_F(Sharing, SetIsACompareAndSetOnThePolicyHash) {
  ReplyView got = sharing("memory.sharing.get", [](Wire&) {});
  ASSERT_TRUE(got.allowed()) << got.line;
  // Keeps the policy hash that the first change has to quote.
  const ConversationSharingState before = got.record<ConversationSharingState>("sharing");
  EXPECT_EQ(before.conversation, "chat-1");
  EXPECT_EQ(got.text("agent"), m.config().agent);
  EXPECT_EQ(got.text("device"), "dev-1");
  EXPECT_FALSE(got.flag("read_only"));
  EXPECT_TRUE(got.flag("context_only"));

  // Sends one change: the mode to set, the policy hash it expects to find and the event id that
  // names it.
  auto set = [&](const std::string& mode, const std::string& expected, const std::string& event) {
    return sharing("memory.sharing.set", [&](Wire& w) {
      w.key = mode;
      w.value = expected;
      w.eventID = event;
    });
  };
  // The hash has a well-formed length but is not the current one. The refusal must leave the state
  // alone, as the next set still succeeds with before.policyHash and the same event id.
  EXPECT_EQ(set("private", std::string(64, 'f'), "rule-1").code(), "sharing_policy_changed");
  ReplyView changed = set("private", before.policyHash, "rule-1");
  ASSERT_TRUE(changed.allowed()) << changed.line;
  const ConversationSharingState after = changed.record<ConversationSharingState>("sharing");
  EXPECT_EQ(after.mode, "private");
  EXPECT_NE(after.policyHash, before.policyHash);
  // Reading back must give exactly the state that the set answered with.
  EXPECT_EQ(sharing("memory.sharing.get", [](Wire&) {}).record<ConversationSharingState>("sharing"), after);
  // The same rule again answers the current state; the old hash is stale.
  EXPECT_EQ(set("private", before.policyHash, "rule-1").record<ConversationSharingState>("sharing"), after);
  // "rule-2" is a new event id, so it does not count as a repeat of "rule-1" and the stale hash is
  // refused.
  EXPECT_EQ(set("shared", before.policyHash, "rule-2").code(), "sharing_policy_changed");

  m.configure([](memoryConfig& c) { c.readOnly = true; });
  // The quoted hash is current, so only the read-only setting can refuse this change.
  EXPECT_EQ(set("shared", after.policyHash, "rule-2").code(), "memory_read_only");
  // Fields are checked before the read-only setting, so a malformed set gets the same code on
  // either kind of network.
  EXPECT_EQ(sharing("memory.sharing.set", [](Wire& w) { w.query = "q"; }).code(), "sharing_fields");
  // Reading stays possible on a read-only network, and the reply tells the caller about the
  // setting.
  ReplyView readOnly = sharing("memory.sharing.get", [](Wire&) {});
  EXPECT_TRUE(readOnly.flag("read_only"));
}

TEST_F(Sharing, SharedContextOfASourceBindsNothing) {
  const ConversationSource source = chatSource("thread-1");
  // The expected conversation is worked out without asking the server, so the task event can be
  // stored there while the source is still unbound.
  const std::string conversation = testing::expectedConversation(m.config().agent, source);
  m.append(conversation, "t1", testing::created("t1", "goal"));
  const std::string query = "how do we build";
  // Key names the task, and value must be the hash of the query sent along with it.
  auto ask = [&](const ConversationSource& s, const std::string& value) {
    return m.ask("memory.prompt.shared.source", [&](Wire& w) {
      w.source = s;
      w.key = "t1";
      w.value = value;
      w.query = query;
    });
  };
  ReplyView unbound = ask(source, Hash(query));
  ASSERT_TRUE(unbound.allowed()) << unbound.line;
  EXPECT_FALSE(unbound.flag("source_bound"));
  EXPECT_EQ(unbound.text("conversation"), conversation);
  EXPECT_EQ(unbound.record<ConversationSource>("source"), source);
  EXPECT_EQ(unbound.text("retrieval"), "shared-originals-v1");
  EXPECT_EQ(unbound.text("device"), "dev-1");
  EXPECT_NE(unbound.find("snapshot"), nullptr);
  // An unbound source has no runtime, so the field must be absent rather than zero.
  EXPECT_EQ(unbound.find("runtime_epoch"), nullptr);
  // The lookup must not leave a binding behind: the source book has not even been created.
  EXPECT_FALSE(entryExists(m.memoryDir() + "/" + kSourceBookFile));
  // The same as "memory.prompt.shared" on that conversation.
  ReplyView direct = m.ask("memory.prompt.shared", [&](Wire& w) {
    w.conversation = conversation;
    w.key = "t1";
    w.value = Hash(query);
    w.query = query;
  });
  ASSERT_TRUE(direct.allowed()) << direct.line;
  EXPECT_EQ(Canonical(direct.at("snapshot")), Canonical(unbound.at("snapshot")));
  // The hash belongs to another text than the query, which the request must not get away with.
  EXPECT_EQ(ask(source, Hash("other")).code(), "sharing_query_binding");

  ASSERT_TRUE(m.ask("memory.source.ensure", [&](Wire& w) { w.source = source; }).allowed());
  // Binding the source changes only the flag. The conversation is the one derived before, so
  // context fetched earlier still belongs to it.
  ReplyView bound = ask(source, Hash(query));
  EXPECT_TRUE(bound.flag("source_bound"));
  EXPECT_EQ(bound.text("conversation"), conversation);
}

TEST_F(Sharing, SharedContextOfAMovedSourceFollowsTheChain) {
  const ConversationSource root = chatSource("thread-0");
  // Binding comes first, since the later steps need the conversation that this reply names.
  ReplyView r = m.ask("memory.source.ensure", [&](Wire& w) { w.source = root; });
  const std::string conversation = r.text("conversation");
  m.append(conversation, "t1", testing::created("t1", "goal"));
  // The rotation below names checkpoint "cp1", so it has to exist before the source is moved.
  ASSERT_TRUE(m.ask("memory.checkpoint", [&](Wire& w) {
                 w.conversation = conversation;
                 w.eventID = "cp1";
                 w.key = "t1";
                 w.value = "summary";
               }).allowed());
  const ConversationSource next = chatSource("thread-1");
  ASSERT_TRUE(m.ask("memory.source.rotate", [&](Wire& w) {
                 w.rotation = testing::rotation("r1", conversation, 0, root, next, "cp1");
               }).allowed());
  struct Case {
    ConversationSource source;
    bool current;
  };
  // After the move from root to next, both sources lead to the same conversation and report epoch
  // 1. Only next is current, which lets a caller on the old thread see that it has been replaced.
  for (const Case& c : {Case{root, false}, Case{next, true}}) {
    ReplyView shared = m.ask("memory.prompt.shared.source", [&](Wire& w) {
      w.source = c.source;
      w.key = "t1";
      w.value = Hash("q");
      w.query = "q";
    });
    ASSERT_TRUE(shared.allowed()) << shared.line;
    EXPECT_TRUE(shared.flag("source_bound"));
    EXPECT_EQ(shared.text("conversation"), conversation);
    EXPECT_EQ(shared.number("runtime_epoch"), 1);
    EXPECT_EQ(shared.flag("runtime_current"), c.current);
  }
}

}  // namespace
}  // namespace security
