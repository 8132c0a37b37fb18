/*
 * Drives one or two stores through writing and reading a conversation's sharing mode, then through
 * prompt recall that obeys those modes. A write names the policy hash its author last saw, and the
 * state it returns carries the hash for the next write, so the order of calls within a test
 * matters. Two stores learn of each other's rules when their events are exchanged.
 */
#include "security/memory/sharing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/memory/reader_fixture.h"

namespace security {
namespace {

using testing::created;
using testing::message;
using testing::workingMemory;

class SharingTest : public testing::ReaderTest {
 public:
  ConversationSharingState state(const std::string& conversation, MemoryStore* store = nullptr) {
    return (store ? *store : *s).ConversationSharing(conversation, {});
  }
  ConversationSharingState set(MemoryStore& store, const std::string& author, const std::string& conversation,
                               const std::string& id, const std::string& mode, const std::string& expected) {
    return store.SetConversationSharing(author, conversation, id, mode, expected, signer(author));
  }
  // Copies every event of one store into another.
  static void exchange(MemoryStore& from, MemoryStore& to) {
    // Events come in log order, so an author's chain arrives without a gap. Apply returns false
    // for an event already held, so sending a store's own events back to it changes nothing.
    for (const Signed& e : from.Events()) to.Apply(e);
  }
};

TEST_F(SharingTest, DefaultsAndRequestChecks) {
  const std::string empty = Hash("[]");
  EXPECT_EQ(Canonical(state("chat-1")),
            R"({"version":1,"conversation":"chat-1","mode":"shared","policy_hash":")" + empty +
                R"(","concurrent":false})");
  // The default depends on the conversation: on the same empty store chat-1 is shared and notes is
  // private.
  EXPECT_EQ(state("notes").mode, "private");
  EXPECT_EQ(CodeOf([&] { state("bad id"); }), "sharing_conversation");
  struct Case {
    std::string author, conversation, id, mode, expected, code;
  };
  // The first four requests are unacceptable in one part each, three of them despite a current
  // hash; the last is well formed and fails on its outdated hash alone.
  const std::vector<Case> cases = {
      {"alpha", "notes", "r1", "shared", empty, "sharing_request"},
      {"alpha", "chat-1", "bad id", "shared", empty, "sharing_request"},
      {"alpha", "chat-1", "r1", "open", empty, "sharing_request"},
      {"alpha", "chat-1", "r1", "shared", "abc", "sharing_request"},
      {"alpha", "chat-1", "r1", "shared", Hash("stale"), "sharing_policy_changed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { set(*s, c.author, c.conversation, c.id, c.mode, c.expected); }), c.code) << c.id;
  }
  EXPECT_TRUE(s->Events().empty());

  ConversationSharingState excluded = set(*s, "alpha", "chat-1", "r1", "excluded", empty);
  EXPECT_EQ(excluded.mode, "excluded");
  EXPECT_NE(excluded.policyHash, empty);
  // A repeat is answered from the log; a different rule under the id, or
  // an id the author holds with another event, is a conflict; the old hash
  // is stale. Another author's rule under the id is a new rule of its own.
  EXPECT_EQ(set(*s, "alpha", "chat-1", "r1", "excluded", empty), excluded);
  EXPECT_EQ(s->Events().size(), 1u);
  // The hash given here is outdated too, yet the conflict is reported: the id is looked up before
  // the policy hash is compared.
  EXPECT_EQ(CodeOf([&] { set(*s, "alpha", "chat-1", "r1", "private", empty); }), "sharing_request_conflict");
  EXPECT_EQ(CodeOf([&] { set(*s, "beta", "chat-1", "r1", "excluded", empty); }), "sharing_policy_changed");
  add("alpha", "notes", "n1", workingMemory("a note"));
  EXPECT_EQ(CodeOf([&] { set(*s, "alpha", "chat-1", "n1", "shared", excluded.policyHash); }),
            "sharing_request_conflict");
  EXPECT_EQ(CodeOf([&] { set(*s, "alpha", "chat-1", "r2", "shared", empty); }), "sharing_policy_changed");
  // Rules of other conversations leave this one's mode.
  EXPECT_EQ(set(*s, "alpha", "chat-2", "r2", "private", excluded.policyHash).mode, "private");
  // The rule for chat-2 was accepted with the hash returned for chat-1: one hash covers the rules
  // of both, while the mode is decided per conversation.
  EXPECT_EQ(state("chat-1").mode, "excluded");
}

TEST_F(SharingTest, ConcurrentRulesOfTwoInstallationsEndPrivateThenSettle) {
  std::unique_ptr<MemoryStore> other = open(tmp.file("other"));
  const std::string empty = Hash("[]");
  set(*s, "alpha", "chat-1", "ra", "shared", empty);
  set(*other, "beta", "chat-1", "rb", "private", empty);
  // Both rules name the empty policy, so neither saw the other. The first call brings ra to the
  // other store; the second brings rb back and skips ra, which s already holds.
  exchange(*s, *other);
  exchange(*other, *s);
  for (MemoryStore* store : {s.get(), other.get()}) {
    ConversationSharingState st = state("chat-1", store);
    EXPECT_EQ(st.mode, "private");
    EXPECT_TRUE(st.concurrent);
  }
  // One store holds ra then rb, the other rb then ra, so equal states show that arrival order
  // affects neither mode nor hash.
  EXPECT_EQ(state("chat-1"), state("chat-1", other.get()));
  // A rule written after seeing both covers them and decides alone.
  ConversationSharingState settled = set(*s, "alpha", "chat-1", "rc", "shared", state("chat-1").policyHash);
  EXPECT_EQ(settled.mode, "shared");
  EXPECT_FALSE(settled.concurrent);
  exchange(*s, *other);
  EXPECT_EQ(state("chat-1", other.get()), settled);
}

TEST_F(SharingTest, SharedPromptRecallsOnlyUserMessagesOfOtherSharedChats) {
  const std::string empty = Hash("[]");
  add("alpha", "chat-a", "a0", created("t1", "goal"));
  add("alpha", "chat-b", "b0", created("t2", "goal"));
  add("beta", "chat-b", "b1", message("t2", "m1", "user", "ferry times"));
  add("beta", "chat-b", "b2", message("t2", "m2", "assistant", "ferry answer", "m1"));
  add("alpha", "chat-c", "c0", created("t3", "goal"));
  add("alpha", "chat-c", "c1", message("t3", "m3", "user", "ferry excluded"));
  add("alpha", "plain", "p0", created("t4", "goal"));
  add("alpha", "plain", "p1", message("t4", "m4", "user", "ferry private"));
  ConversationSharingState rule = set(*s, "alpha", "chat-c", "r1", "excluded", empty);

  const std::string query = "Ferry please";
  EXPECT_EQ(CodeOf([&] { s->SharedPromptContext("chat-a", "alpha", "t1", Hash("other"), query, {}); }),
            "sharing_query_binding");
  TaskWorkingMemory m = s->SharedPromptContext("chat-a", "alpha", "t1", Hash(query), query, {});
  EXPECT_EQ(m.sharedPolicyHash, rule.policyHash);
  // All four messages contain "ferry", so words do not decide here. Only b1 passes: b2 is the
  // assistant's, chat-c is excluded by r1, and plain is private by default.
  ASSERT_EQ(m.notes.size(), 1u);
  const WorkingMemoryNote& n = m.notes[0];
  EXPECT_EQ(n.conversation, "chat-b");
  EXPECT_EQ(n.id, "m1");
  EXPECT_EQ(n.role, "user");
  ASSERT_EQ(n.sources.size(), 1u);
  EXPECT_EQ(n.sources[0].eventID, "b1");
  EXPECT_TRUE(workingMemoryOK(Canonical(m), "chat-a", "t1", Hash(query)));

  // A conversation that does not share gets only its policy hash.
  set(*s, "alpha", "chat-a", "r2", "private", rule.policyHash);
  TaskWorkingMemory alone = s->SharedPromptContext("chat-a", "alpha", "t1", Hash(query), query, {});
  EXPECT_TRUE(alone.notes.empty());
  EXPECT_EQ(alone.sharedPolicyHash, state("chat-a").policyHash);
}

TEST_F(SharingTest, InvalidRuleFailsTheProjection) {
  // The store collects the events of this conversation as sharing rules, so an ordinary note
  // placed there is read as one. Reading chat-1 then fails, though the note does not name it,
  // instead of falling back to a default mode.
  add("alpha", "shared-scopes-v1", "junk", workingMemory("not a rule"));
  EXPECT_EQ(CodeOf([&] { state("chat-1"); }), "sharing_policy_invalid");
}

}  // namespace
}  // namespace security
