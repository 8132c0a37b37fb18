// The conversation reader: small hand-built logs folded into views compared
// byte for byte, every issue code, message order, checkpoint choice and the
// reader's refusals.
#include "security/memory/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "security/memory/embedding_payloads.h"
#include "security/memory/reader_fixture.h"

namespace security {
namespace {

using testing::checkpoint;
using testing::chunk;
using testing::created;
using testing::decision;
using testing::embeddingPayload;
using testing::message;
using testing::messagePayload;
using testing::observed;

// Request hashes for the observed actions. An action's first observation fixes its request hash in
// the fold, so an observation under kReq2 gives an id first seen with kReq a second identity.
const std::string kReq(64, 'a');
const std::string kReq2(64, 'b');
// Goes with the observations that report "completed" or "failed". Those reporting "intent" or
// "running" carry none, and the last test shows that "completed" without it is refused on entry.
const std::string kReceipt(64, 'c');

// The tests write records to the store `s` and read them back as views. Short event ids such as
// "a1" or "b2" name the author by letter, and for alpha and beta the digit usually matches the
// author's sequence number, on which message order and checkpoint cuts depend. Adding or removing
// a record in a test therefore shifts the sequences that its expectations spell out.
class ConversationTest : public testing::ReaderTest {
 protected:
  // Gives the canonical JSON with hashes swapped for readable labels, so expected strings can say
  // H:b1 for an event's hash, T:go for a text's hash and R:a for a request hash registered under
  // that label.
  std::string view(const std::string& conversation = "chat-1") {
    return labelled(Canonical(s->Conversation(conversation, {})));
  }
  // Also checks, on every call, that a view is complete exactly when it lists no issue. The fold
  // keeps codes in a set, so they come back sorted and a code raised by several records is listed
  // once; expected lists must be written in that order.
  std::vector<std::string> issues(const std::string& conversation = "chat-1") {
    ConversationView v = s->Conversation(conversation, {});
    EXPECT_EQ(v.complete, v.issues.empty());
    return v.issues;
  }
  // A fresh log `name` holding alpha's task "t1" in "chat-1": its opening,
  // an observed action and a message.
  void freshTask(const std::string& name) {
    // The old store is destroyed here along with its mutex, so a caller must not hold a lock on
    // it. The loops below take their lock after this call and release it at the end of the pass.
    s.reset();
    s = open(tmp.file(name));
    add("alpha", "chat-1", "a1", created("t1", "goal"));
    // The identity that later cases collide with: act-1 on dev-1 with kReq, in "chat-1" and by
    // alpha. A case makes a conflict by repeating the id with one of these changed.
    add("alpha", "chat-1", "a2", observed("t1", "act-1", "dev-1", kReq, "intent"));
    add("alpha", "chat-1", "a3", message("t1", "m1", "user", "hi"));
  }
};

TEST_F(ConversationTest, EmptyConversationIsCompleteWithTheStoreHeads) {
  // The heads map is marked present before it is filled, so an empty store still writes "heads":{}
  // and does not drop the field. With no issue raised, an empty conversation counts as complete.
  EXPECT_EQ(view(), R"({"concurrent_messages":false,"conversation":"chat-1","heads":{},"complete":true,)"
                    R"("issues":[],"messages":[],"tasks":[],"context_only":true,"execution_authorized":false})");
  // Heads of every author, also of other conversations.
  add("beta", "chat-2", "b1", message("t9", "m9", "user", "elsewhere"));
  // The view copies every head of the store whatever the conversation, so beta's record in
  // "chat-2" changes this text although no message or task of "chat-1" did.
  EXPECT_EQ(view(), R"({"concurrent_messages":false,"conversation":"chat-1","heads":{"beta":{"sequence":1,)"
                    R"("hash":"H:b1"}},"complete":true,"issues":[],"messages":[],"tasks":[],"context_only":true,)"
                    R"("execution_authorized":false})");
}

TEST_F(ConversationTest, FoldsMessagesTasksActionsAndCheckpoint) {
  // The whole text is registered and not its parts, because a chunk carries the hash of the joined
  // message: both chunks of m1 show T:plan the trip.
  text("plan the trip");
  text("book it");
  add("alpha", "chat-1", "a1", created("t1", "plan the trip"));
  // The second part arrives first; the parts still join in part order.
  add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 1, 2, "trip", "plan the trip"));
  // Parts are held in a map keyed by part number, so finishing joins 0 then 1, "plan the " and
  // "trip", and the hash matches. The message's events stay in fold order instead: a2 with part 1,
  // then a3 with part 0.
  add("alpha", "chat-1", "a3", chunk("t1", "m1", "user", 0, 2, "plan the ", "plan the trip"));
  // Following m1 puts m2 in a second wave. Each wave then holds one message, which is why the view
  // says concurrent_messages is false although two authors wrote.
  add("beta", "chat-1", "b1", message("t1", "m2", "assistant", "book it", "m1"));
  add("beta", "chat-1", "b2", decision("t1", "use trains"));
  add("beta", "chat-1", "b3", observed("t1", "act-2", "dev-9", kReq, "running"));
  // Observed after act-2 but listed before it, since a task's actions are kept in a map by id.
  // Within act-2 the observations keep fold order: "running" from b3, then "failed" from b5.
  add("beta", "chat-1", "b4", observed("t1", "act-1", "dev-9", kReq2, "completed", kReceipt));
  add("beta", "chat-1", "b5", observed("t1", "act-2", "dev-9", kReq, "failed", kReceipt));
  // The heads are read before the record is added, so the cut holds alpha at 3 and beta at 5. The
  // checkpoint itself becomes alpha's event 4, and a valid cut must name its author at exactly 4 -
  // 1 = 3 with that event's hash.
  add("alpha", "chat-1", "a4", checkpoint("t1", s->Heads(), "booked"));
  // Records of other conversations and other kinds stay out.
  add("alpha", "chat-2", "a5", message("t1", "m3", "user", "other chat"));
  // Adds no message to the view but still takes a sequence number, so alpha's head in the expected
  // text is 6 while its last folded record is event 4.
  add("alpha", "chat-1", "a6", testing::messagePayload("scalar message"));
  label(kReq, "R:a");
  label(kReq2, "R:b");
  label(kReceipt, "C");
  EXPECT_EQ(view(),
            R"({"concurrent_messages":false,"conversation":"chat-1",)"
            R"("heads":{"alpha":{"sequence":6,"hash":"H:a6"},"beta":{"sequence":5,"hash":"H:b5"}},)"
            R"("complete":true,"issues":[],"messages":[)"
            R"({"id":"m1","task_id":"t1","author":"alpha","role":"user","text_hash":"T:plan the trip","parts":2,)"
            R"("complete":true,"text":"plan the trip","events":[)"
            R"({"author":"alpha","event_id":"a2","sequence":2,"hash":"H:a2"},)"
            R"({"author":"alpha","event_id":"a3","sequence":3,"hash":"H:a3"}]},)"
            R"({"after":"m1","id":"m2","task_id":"t1","author":"beta","role":"assistant","text_hash":"T:book it",)"
            R"("parts":1,"complete":true,"text":"book it","events":[)"
            R"({"author":"beta","event_id":"b1","sequence":1,"hash":"H:b1"}]}],)"
            R"("tasks":[{"effect_history_complete":false,"id":"t1","goal":"plan the trip","decisions":["use trains"],)"
            R"("actions":[{"id":"act-1","target":"dev-9","request_hash":"R:b","observations":[)"
            R"({"id":"act-1","target":"dev-9","request_hash":"R:b","reported_state":"completed","receipt_hash":"C"}],)"
            R"("needs_receiver_check":true},)"
            R"({"id":"act-2","target":"dev-9","request_hash":"R:a","observations":[)"
            R"({"id":"act-2","target":"dev-9","request_hash":"R:a","reported_state":"running"},)"
            R"({"id":"act-2","target":"dev-9","request_hash":"R:a","reported_state":"failed","receipt_hash":"C"}],)"
            R"("needs_receiver_check":true}],)"
            R"("checkpoint":{"event":{"author":"alpha","event_id":"a4","sequence":4,"hash":"H:a4"},)"
            R"("heads":{"alpha":{"sequence":3,"hash":"H:a3"},"beta":{"sequence":5,"hash":"H:b5"}},"summary":"booked"},)"
            R"("checkpoint_conflict":false,"context_only":true,"execution_authorized":false}],)"
            R"("context_only":true,"execution_authorized":false})");
}

TEST_F(ConversationTest, ConcurrentRootsAndGoalMessage) {
  text("go");
  text("also");
  text("later");
  // beta's root comes first in the log, but alpha sorts first; alpha's two
  // roots are ordered by the sequence of their first chunk, not by id.
  add("beta", "chat-1", "b1", message("t1", "m-a", "user", "later"));
  // The goal message is named before its chunk is added, which is no fault once finishing finds
  // m-z complete, in t1 and written by the user. Its text hash is then copied into goal_hash,
  // while the goal text stays empty.
  add("alpha", "chat-1", "a1", created("t1", "", "m-z"));
  add("alpha", "chat-1", "a2", message("t1", "m-z", "user", "go"));
  add("alpha", "chat-1", "a3", message("t1", "m-b", "assistant", "also"));
  // None of the three messages has a parent, so they share the first wave, and a wave of more than
  // one sets concurrent_messages. The sort key is author, sequence of the first event, then id:
  // (alpha, 2, m-z), (alpha, 3, m-b), (beta, 1, m-a).
  EXPECT_EQ(view(),
            R"({"concurrent_messages":true,"conversation":"chat-1",)"
            R"("heads":{"alpha":{"sequence":3,"hash":"H:a3"},"beta":{"sequence":1,"hash":"H:b1"}},)"
            R"("complete":true,"issues":[],"messages":[)"
            R"({"id":"m-z","task_id":"t1","author":"alpha","role":"user","text_hash":"T:go","parts":1,)"
            R"("complete":true,"text":"go","events":[{"author":"alpha","event_id":"a2","sequence":2,"hash":"H:a2"}]},)"
            R"({"id":"m-b","task_id":"t1","author":"alpha","role":"assistant","text_hash":"T:also","parts":1,)"
            R"("complete":true,"text":"also","events":[{"author":"alpha","event_id":"a3","sequence":3,"hash":"H:a3"}]},)"
            R"({"id":"m-a","task_id":"t1","author":"beta","role":"user","text_hash":"T:later","parts":1,)"
            R"("complete":true,"text":"later","events":[{"author":"beta","event_id":"b1","sequence":1,"hash":"H:b1"}]}],)"
            R"("tasks":[{"effect_history_complete":false,"goal_message":"m-z","goal_hash":"T:go","id":"t1","goal":"",)"
            R"("decisions":[],"actions":[],"checkpoint_conflict":false,"context_only":true,"execution_authorized":false}],)"
            R"("context_only":true,"execution_authorized":false})");
}

TEST_F(ConversationTest, ParentCycleListsEveryMessageInFoldOrder) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  // m-x and m-y follow each other, so neither is ready in any wave. The fold takes a message whose
  // parent is not held yet, so the cycle shows when the view is finished and not when the records
  // are added.
  add("beta", "chat-1", "b1", message("t1", "m-x", "user", "x", "m-y"));
  add("alpha", "chat-1", "a2", message("t1", "m-y", "user", "y", "m-x"));
  add("alpha", "chat-1", "a3", message("t1", "m-r", "user", "root"));
  // Leads into the cycle without being part of it. The walk starts at m-c, goes on to m-y and m-x
  // and meets m-y again; the listed cycle runs from m-y onward, so m-c gets no conflict of its
  // own, yet it must still be placed.
  add("alpha", "chat-1", "a4", message("t1", "m-c", "user", "child", "m-y"));
  ConversationView v = s->Conversation("chat-1", {});
  std::vector<std::string> order;
  for (const auto& m : v.messages) order.push_back(m.id);
  // The root alone forms the first wave; then nothing is ready, and the
  // cycle with what follows it is placed by author, sequence and id.
  EXPECT_EQ(order, (std::vector<std::string>{"m-r", "m-y", "m-c", "m-x"}));
  // Two conflicts stand behind this one code, one for m-x and one for m-y: the issue set holds
  // bare codes, while the conflict set holds code and subject.
  EXPECT_EQ(v.issues, std::vector<std::string>{"message_parent_cycle"});
  // Set by the second wave, which takes the three messages left over once m-r is placed: m-y
  // (alpha, 2), m-c (alpha, 4) and m-x (beta, 1).
  EXPECT_TRUE(v.concurrentMessages);
  EXPECT_FALSE(v.complete);
}

// Each issue code from the smallest log that shows it.
TEST_F(ConversationTest, IssueCodes) {
  using Build = std::function<void(ConversationTest&)>;
  // A build step gets the fixture as its argument and runs after the log is emptied. The expected
  // list is compared whole, so a case also proves that its log raises no second code; most
  // therefore open their task first, to keep task_origin_missing out.
  struct Case {
    const char* name;
    Build build;
    std::vector<std::string> issues;
  } cases[] = {
      {"second task.created, even identical",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // The goal is not compared: the fold asks only whether the task was created before. In
         // the whole view alpha's records come first, so b1 is the one that conflicts.
         t.add("beta", "chat-1", "b1", created("t1", "goal"));
       },
       {"task_identity_conflict"}},
      {"chunk disagrees with its message",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", message("t1", "m1", "user", "hi"));
         // The first chunk fixes a message's task, author, role, text hash, part count and parent.
         // Here the role alone differs, which is enough, and the chunk is dropped before its text
         // is looked at.
         t.add("alpha", "chat-1", "a3", message("t1", "m1", "assistant", "hi"));
       },
       {"message_identity_conflict"}},
      {"chunk of another author",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", message("t1", "m1", "user", "hi"));
         // Everything but the author equals a2. The whole view folds both authors into one fold,
         // where the author is part of a message's identity; in a view of one author's records the
         // two would not meet.
         t.add("beta", "chat-1", "b1", message("t1", "m1", "user", "hi"));
       },
       {"message_identity_conflict"}},
      {"two texts for one part",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 1, "hi", "hi"));
         // The last argument is the whole text whose hash the chunk carries, so both chunks agree
         // on the message and differ in part 0 alone. The held "hi" stays and matches the hash, so
         // the message is still complete and no hash code joins the list.
         t.add("alpha", "chat-1", "a3", chunk("t1", "m1", "user", 0, 1, "ho", "hi"));
       },
       {"message_part_conflict"}},
      {"parts 0 and 2 of 3",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 3, "a", "abc"));
         // Two parts are held where three are declared. Finishing counts parts first and stops
         // there, so the text "ac" is not hashed and no mismatch is listed beside the missing
         // part.
         t.add("alpha", "chat-1", "a3", chunk("t1", "m1", "user", 2, 3, "c", "abc"));
       },
       {"message_parts_missing"}},
      {"joined text does not match its hash",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 1, "hi", "other"));
       },
       {"message_hash_or_size_mismatch"}},
      {"goal message of the assistant",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "", "m1"));
         // The message is complete and in the right task, but a goal message must have the role
         // "user". As its first chunk fixed the role, the fold records this as a conflict, under
         // the same code that a goal message not yet held gets as a plain issue.
         t.add("alpha", "chat-1", "a2", message("t1", "m1", "assistant", "hi"));
       },
       {"task_goal_message_missing"}},
      {"goal message of another task",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "", "m1"));
         t.add("alpha", "chat-1", "a2", created("t2", "goal"));
         t.add("alpha", "chat-1", "a3", message("t2", "m1", "user", "hi"));
       },
       {"task_goal_message_missing"}},
      {"records without task.created",
       [](ConversationTest& t) { t.add("alpha", "chat-1", "a1", decision("t1", "do it")); },
       {"task_origin_missing"}},
      {"checkpoint at sequence 1 naming its own author",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // b1 is beta's first event, so there is no earlier event of beta for the cut to name, and
         // an entry for beta is wrong whatever its sequence or hash. Leaving alpha out of the cut
         // is no fault.
         t.add("beta", "chat-1", "b1", checkpoint("t1", {{"beta", {1, std::string(64, 'd')}}}, "sum"));
       },
       {"checkpoint_cut_missing_or_invalid"}},
      {"checkpoint cut without its author's previous event",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // The checkpoint is alpha's event 2, so its cut has to name alpha at sequence 1. An empty
         // cut is right only for an author's first event.
         t.add("alpha", "chat-1", "a2", checkpoint("t1", {}, "sum"));
       },
       {"checkpoint_cut_missing_or_invalid"}},
      {"checkpoint cut naming an event not stored",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         MemoryHeads cut = t.s->Heads();
         // The entry for alpha stays correct, so the one fault is that the store has no chain for
         // beta. Such a cut may still become valid, and it is raised as an issue and not as a
         // conflict; the code is the same for both.
         cut["beta"] = {4, std::string(64, 'e')};
         t.add("alpha", "chat-1", "a2", checkpoint("t1", cut, "sum"));
       },
       {"checkpoint_cut_missing_or_invalid"}},
      {"checkpoint summary message missing",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // The cut is valid, which matters because the summary is checked after it. Without m9 the
         // checkpoint is passed over as a candidate, so the task ends up with no checkpoint and no
         // concurrency issue.
         t.add("alpha", "chat-1", "a2", checkpoint("t1", t.s->Heads(), "", "m9"));
       },
       {"checkpoint_summary_message_missing"}},
      {"two checkpoints with the same cut",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // Taken once and used twice. It names alpha at 1, which fits both records: b1 is beta's
         // first event and a2 is alpha's second. Both checkpoints are valid, and since equal cuts
         // do not dominate each other, neither can be chosen.
         MemoryHeads cut = t.s->Heads();
         t.add("beta", "chat-1", "b1", checkpoint("t1", cut, "one"));
         t.add("alpha", "chat-1", "a2", checkpoint("t1", cut, "two"));
       },
       {"checkpoint_concurrent"}},
      {"parent missing",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", message("t1", "m1", "user", "hi", "m0"));
       },
       {"message_parent_missing"}},
      {"same action id in two conversations",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", observed("t1", "act-1", "dev-1", kReq, "intent"));
         // Author, task, target and request all match a2. The conversation alone differs, and that
         // is enough to give the action id a second identity.
         t.add("alpha", "chat-2", "a3", observed("t1", "act-1", "dev-1", kReq, "intent"));
       },
       {"action_identity_conflict"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse event ids such as a1 and need sequences that start at 1, so every one of
    // them begins on an empty log.
    reopenEmpty();
    c.build(*this);
    EXPECT_EQ(issues(), c.issues);
  }
}

// What a record not yet in the log would add to its author's view of its
// conversation: the code of a conflict no later record can undo, or "" for
// a record that adds none (also one that leaves an issue a later record
// completes, one that repeats a conflict the view already holds for the
// same task, message or action, and one under an id another author uses:
// that author's task or message is its own).
TEST_F(ConversationTest, ConflictACandidateWouldAdd) {
  using Build = std::function<void(ConversationTest&)>;
  // The smallest history that several cases share: alpha holds t1 and no message, action or
  // checkpoint.
  auto task = [](ConversationTest& t) { t.add("alpha", "chat-1", "a1", created("t1", "goal")); };
  struct Case {
    const char* name;
    Build build;
    // The candidate is judged on this author's own fold. Records that a case adds for the other
    // author are there to show that they do not count, or, where the candidate is beta's, that
    // beta's own do.
    std::string author;
    ConversationEvent candidate;
    std::string conflict;
  } cases[] = {
      {"a second task.created", task, "alpha", created("t1", "another goal"), "task_identity_conflict"},
      {"a second task.created, even identical", task, "alpha", created("t1", "goal"), "task_identity_conflict"},
      {"a task.created of a task id another author created",
       [](ConversationTest& t) { t.add("beta", "chat-1", "b1", created("t1", "goal")); }, "alpha",
       created("t1", "mine"), ""},
      {"a message under another author's message id, task and role",
       [](ConversationTest& t) {
         t.add("beta", "chat-1", "b1", created("t1", "goal"));
         t.add("beta", "chat-1", "b2", message("t1", "m1", "user", "theirs"));
       },
       "alpha", message("t2", "m1", "assistant", "mine"), ""},
      {"a checkpoint of a task id another author's checkpoint holds",
       [](ConversationTest& t) {
         t.add("beta", "chat-1", "b1", created("t1", "goal"));
         // Alpha has no event here, so its candidate would be event 1, for which the empty cut is
         // the valid one. The heads beta used have no bearing on it.
         t.add("beta", "chat-1", "b2", checkpoint("t1", t.s->Heads(), "theirs"));
       },
       "alpha", checkpoint("t1", {}, "mine"), ""},
      {"a task.created of a new task", task, "alpha", created("t2", "goal"), ""},
      {"another task's second task.created where one task already conflicts",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("beta", "chat-1", "b1", created("t1", "again"));
         t.add("alpha", "chat-1", "a2", created("t2", "goal"));
       },
       "alpha", created("t2", "again"), "task_identity_conflict"},
      {"a message where a task already conflicts",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("beta", "chat-1", "b1", created("t1", "again"));
       },
       "alpha", message("t1", "m1", "user", "chat goes on"), ""},
      {"a third task.created of the task that already conflicts",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // Leaves the entry for code and subject "task_identity_conflict" and "t1" in alpha's
         // fold. The candidate would raise that same pair again, which the view already lists, so
         // the answer is empty.
         t.add("alpha", "chat-1", "a2", created("t1", "again"));
       },
       "alpha", created("t1", "once more"), ""},
      {"a part held with another text",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 2, "he", "hello"));
       },
       "alpha", chunk("t1", "m1", "user", 0, 2, "ha", "hello"), "message_part_conflict"},
      {"a part held with another text, by the second author",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("beta", "chat-1", "b1", chunk("t1", "m1", "user", 0, 1, "hi", "hi"));
       },
       "beta", chunk("t1", "m1", "user", 0, 1, "ho", "hi"), "message_part_conflict"},
      {"another part with another text where one part already conflicts",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 2, "he", "hello"));
         t.add("alpha", "chat-1", "a3", chunk("t1", "m1", "user", 0, 2, "ha", "hello"));
         // The known conflict is about part 0 of m1. The candidate brings "lp" for part 1, held
         // here as "llo", and the part number belongs to the subject, so "m1/1" is new although
         // the code is not.
         t.add("alpha", "chat-1", "a4", chunk("t1", "m1", "user", 1, 2, "llo", "hello"));
       },
       "alpha", chunk("t1", "m1", "user", 1, 2, "lp", "hello"), "message_part_conflict"},
      {"the same part again",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 2, "he", "hello"));
       },
       "alpha", chunk("t1", "m1", "user", 0, 2, "he", "hello"), ""},
      {"the first part of two", task, "alpha", chunk("t1", "m1", "user", 0, 2, "he", "hello"), ""},
      {"the part that completes a message",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // One part held plus the candidate's makes the declared two, so the check joins a copy,
         // "he" and "llo", and compares the hash of "hello". With a part still lacking after the
         // candidate, the hash would not be tried.
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 2, "he", "hello"));
       },
       "alpha", chunk("t1", "m1", "user", 1, 2, "llo", "hello"), ""},
      {"the part that completes a message whose text then fails its hash",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // Joined with the candidate's "lp" the text would be "help", not "hello". No later chunk
         // can mend that, because a held part is not replaced.
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 2, "he", "hello"));
       },
       "alpha", chunk("t1", "m1", "user", 1, 2, "lp", "hello"), "message_hash_or_size_mismatch"},
      {"a chunk of a held message with another role",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // The candidate has the right text for part 1, but identity is compared before parts, so
         // the other role decides the answer.
         t.add("alpha", "chat-1", "a2", chunk("t1", "m1", "user", 0, 2, "he", "hello"));
       },
       "alpha", chunk("t1", "m1", "assistant", 1, 2, "llo", "hello"), "message_identity_conflict"},
      {"a message closing a cycle of parents",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // m1 names a parent that is not held, which marks m2 as a message others follow. When the
         // candidate m2 arrives with parent m1, the walk up starts at m1, finds that it follows
         // m2, and the cycle is closed.
         t.add("alpha", "chat-1", "a2", message("t1", "m1", "user", "one", "m2"));
       },
       "alpha", message("t1", "m2", "user", "two", "m1"), "message_parent_cycle"},
      {"a reply to a message of a cycle already held",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", message("t1", "m1", "user", "one", "m2"));
         // The cycle exists in the whole view alone, since alpha's fold holds m1 but not beta's
         // m2. The candidate m3 closes nothing in either: no message names it as its parent, so
         // the check does not even walk the links.
         t.add("beta", "chat-1", "b1", message("t1", "m2", "user", "two", "m1"));
       },
       "alpha", message("t1", "m3", "user", "three", "m1"), ""},
      {"a message whose parent is not yet held", task, "alpha", message("t1", "m1", "user", "hi", "m0"), ""},
      {"a task whose goal message is not yet held", task, "alpha", created("t2", "", "g2"), ""},
      {"a task whose goal message is another task's",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // The first chunk ties g2 to t1 for good, so a t2 that names it as its goal could not be
         // completed later. Compare the case before, where g2 is not held and may still arrive.
         t.add("alpha", "chat-1", "a2", message("t1", "g2", "user", "mine"));
       },
       "alpha", created("t2", "", "g2"), "task_goal_message_missing"},
      {"a decision of a task not yet created", task, "alpha", decision("t9", "do it"), ""},
      {"an action id held elsewhere with another identity",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // Alpha's fold of "chat-1" holds no act-1, so its view cannot list the conflict yet. The
         // candidate would bring the id in with a second identity, and the conflict is therefore
         // new here.
         t.add("alpha", "chat-2", "a2", observed("t1", "act-1", "dev-1", kReq, "intent"));
       },
       "alpha", observed("t1", "act-1", "dev-1", kReq, "intent"), "action_identity_conflict"},
      {"an action id's next observation",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         t.add("alpha", "chat-1", "a2", observed("t1", "act-1", "dev-1", kReq, "intent"));
       },
       "alpha", observed("t1", "act-1", "dev-1", kReq, "running"), ""},
      {"an observation of another request under a held action id",
       [](ConversationTest& t) {
         t.add("alpha", "chat-1", "a1", created("t1", "goal"));
         // The id is already observed in this conversation, but under one identity so far. An
         // observation is excused only when the id was in conflict before as well, so the first
         // contradiction is reported.
         t.add("alpha", "chat-1", "a2", observed("t1", "act-1", "dev-1", kReq, "intent"));
       },
       "alpha", observed("t1", "act-1", "dev-1", kReq2, "intent"), "action_identity_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopenEmpty();
    c.build(*this);
    // Read before the lock is taken; under the lock the test uses the Locked calls alone.
    // Comparing the issues afterwards shows that judging a candidate left no trace.
    const std::vector<std::string> before = issues();
    std::lock_guard<std::mutex> g(s->mutex());
    EXPECT_EQ(s->transcriptConflictLocked(c.author, "chat-1", "candidate", testing::transcriptPayload(c.candidate)),
              c.conflict);
    // The check adds nothing to the log or the view.
    EXPECT_EQ(s->conversationLocked("chat-1", {}).issues, before);
  }
}

// A checkpoint's cut that names an event the store lacks may still become
// valid; one that contradicts its own author's chain or a held event never
// does.
TEST_F(ConversationTest, ConflictACheckpointCandidateWouldAdd) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  // Gives beta a stored event at sequence 1, which the cases can name with its true hash or with
  // another one.
  add("beta", "chat-1", "b1", decision("t1", "held"));
  const MemoryHeads heads = s->Heads();
  // Edits a copy of the true heads, so a case departs from a valid cut in exactly what its edit
  // changes. The candidate would be alpha's event 2, which is why the untouched entry for alpha at
  // 1 is correct.
  auto with = [&](std::function<void(MemoryHeads&)> edit) {
    MemoryHeads cut = heads;
    edit(cut);
    return cut;
  };
  const std::string other(64, 'e');
  const struct {
    const char* name;
    MemoryHeads cut;
    std::string conflict;
  } cases[] = {
      {"every head", heads, ""},
      {"an event not yet held", with([&](MemoryHeads& c) { c["beta"] = {4, other}; }), ""},
      {"an author not yet held", with([&](MemoryHeads& c) { c["gamma"] = {1, other}; }), ""},
      {"without its author's previous event", with([](MemoryHeads& c) { c.erase("alpha"); }),
       "checkpoint_cut_missing_or_invalid"},
      {"a held event under another hash", with([&](MemoryHeads& c) { c["beta"].hash = other; }),
       "checkpoint_cut_missing_or_invalid"},
      {"an author not yet held before a held event under another hash", with([&](MemoryHeads& c) {
         // Sorts before "beta", so the check meets the unknown author first. It must go on and not
         // settle for "may still become valid": the wrong hash for beta's held event comes later
         // and can never mend.
         c["aaron"] = {1, other};
         c["beta"].hash = other;
       }),
       "checkpoint_cut_missing_or_invalid"},
  };
  for (const auto& c : cases) {
    std::lock_guard<std::mutex> g(s->mutex());
    EXPECT_EQ(s->transcriptConflictLocked("alpha", "chat-1", "candidate",
                                          testing::transcriptPayload(checkpoint("t1", c.cut, "sum"))),
              c.conflict)
        << c.name;
  }
}

// The client append refuses a record that would add a conflict and writes
// nothing; the same record under its stored id answers as before, and a
// record of another kind is not folded.
TEST_F(ConversationTest, ClientAppendRefusesAConflictAndWritesNothing) {
  Signed first = s->Append("alpha", "chat-1", "a1", testing::transcriptPayload(created("t1", "goal")), &k.alpha);
  const MemoryHeads heads = s->Heads();
  EXPECT_EQ(CodeOf([&] {
              s->Append("alpha", "chat-1", "a2", testing::transcriptPayload(created("t1", "other")), &k.alpha);
            }),
            "task_identity_conflict");
  EXPECT_EQ(s->Heads(), heads);
  EXPECT_EQ(s->Events().size(), 1u);
  EXPECT_TRUE(s->Conversation("chat-1", {}).complete);
  // Sending the stored id again with the same payload returns the record already held and not a
  // new one, so a client may repeat an append.
  EXPECT_EQ(s->Append("alpha", "chat-1", "a1", testing::transcriptPayload(created("t1", "goal")), &k.alpha), first);
  // The same payload under the new id a2 was refused as a task conflict. Under the stored id a1
  // the event conflict is what the caller gets.
  EXPECT_EQ(CodeOf([&] {
              s->Append("alpha", "chat-1", "a1", testing::transcriptPayload(created("t1", "other")), &k.alpha);
            }),
            "memory_event_conflict");
  EXPECT_NO_THROW(s->Append("alpha", "chat-1", "a3", messagePayload("free"), &k.alpha));
  EXPECT_NO_THROW(s->Append("alpha", "chat-1", "a4", testing::transcriptPayload(message("t1", "m1", "user", "hi")),
                            &k.alpha));
  // a1, a3 and a4. The refused a2 took no place in the log, and neither repeat of a1 added one.
  EXPECT_EQ(s->Events().size(), 3u);

  // A peer's record under the same task id conflicts in the whole view but
  // not with alpha's own records: alpha's second task.created of t1 is
  // still refused, for its own first one.
  add("beta", "chat-1", "b1", created("t1", "from a peer"));
  ASSERT_EQ(issues(), std::vector<std::string>{"task_identity_conflict"});
  EXPECT_EQ(CodeOf([&] {
              s->Append("alpha", "chat-1", "a5", testing::transcriptPayload(created("t1", "once more")), &k.alpha);
            }),
            "task_identity_conflict");
  // A record of alpha's own that its view already holds a conflict for:
  // later records are judged against the view with it, those that add no
  // other conflict are taken, one that adds another is refused.
  add("alpha", "chat-1", "a5", created("t1", "from another of alpha's nodes"));
  // Alpha's view is incomplete by now because of a5, yet opening t2 is accepted: an append is
  // refused for a conflict it would add and not for those already there.
  EXPECT_NO_THROW(s->Append("alpha", "chat-1", "a6", testing::transcriptPayload(created("t2", "goal")), &k.alpha));
  EXPECT_NO_THROW(s->Append("alpha", "chat-1", "a7", testing::transcriptPayload(message("t2", "m2", "user", "go")),
                            &k.alpha));
  // The chunk agrees with m2 on role, part count and the hash of "go", so it passes the identity
  // check. Its text for part 0 is "gone" where "go" is held, and that is a conflict on a message
  // that had none.
  EXPECT_EQ(CodeOf([&] {
              s->Append("alpha", "chat-1", "a8",
                        testing::transcriptPayload(chunk("t2", "m2", "user", 0, 1, "gone", "go")), &k.alpha);
            }),
            "message_part_conflict");
  EXPECT_EQ(CodeOf([&] {
              s->Append("alpha", "chat-1", "a8", testing::transcriptPayload(created("t2", "again")), &k.alpha);
            }),
            "task_identity_conflict");
  // a1, a3, a4, b1, a5, a6 and a7. Both attempts with a8 were refused and left nothing behind.
  EXPECT_EQ(s->Events().size(), 7u);
}

TEST_F(ConversationTest, FirstRecordInFoldOrderWins) {
  // beta's created comes first in the log; alpha's wins.
  add("beta", "chat-1", "b1", created("t1", "from beta"));
  add("alpha", "chat-1", "a1", created("t1", "from alpha"));
  ConversationView v = s->Conversation("chat-1", {});
  // Both records share one task entry, since the fold keys tasks by id and not by author. The
  // second one adds a conflict but does not touch the goal.
  ASSERT_EQ(v.tasks.size(), 1u);
  EXPECT_EQ(v.tasks[0].goal, "from alpha");
  EXPECT_EQ(v.issues, std::vector<std::string>{"task_identity_conflict"});
}

TEST_F(ConversationTest, SameChunkTwiceKeepsTheMessageComplete) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("alpha", "chat-1", "a2", message("t1", "m1", "user", "hi"));
  add("alpha", "chat-1", "a3", message("t1", "m1", "user", "hi"));
  ConversationView v = s->Conversation("chat-1", {});
  EXPECT_TRUE(v.complete);
  ASSERT_EQ(v.messages.size(), 1u);
  // The repeated chunk is recorded as an event of the message, but the part is held once, so the
  // text below is "hi" and not "hihi".
  EXPECT_EQ(v.messages[0].events.size(), 2u);
  EXPECT_EQ(v.messages[0].text, "hi");
}

// A view folded without chosen events leaves them out entirely, and is not
// kept in place of the whole one.
TEST_F(ConversationTest, ALockedReadCanLeaveEventsOut) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("alpha", "chat-1", "a2", message("t1", "m1", "user", "hi"));
  add("beta", "chat-1", "b1", chunk("t2", "m2", "user", 0, 2, "half", "half and half"));
  add("beta", "chat-1", "b2", created("t1", "again"));
  // Kept from before the partial read, to show afterwards that the partial view did not take the
  // place of the whole one.
  const std::string whole = Canonical(s->Conversation("chat-1", {}));
  ConversationView partial;
  {
    std::lock_guard<std::mutex> g(s->mutex());
    // The last argument names the events to leave out. Both of beta's are dropped, so neither the
    // half message nor the second opening of t1 reaches the fold, and t2 does not appear at all.
    partial = s->conversationLocked("chat-1", {}, {"b1", "b2"});
  }
  EXPECT_TRUE(partial.complete);
  EXPECT_EQ(partial.issues, std::vector<std::string>{});
  ASSERT_EQ(partial.messages.size(), 1u);
  EXPECT_EQ(partial.messages[0].id, "m1");
  ASSERT_EQ(partial.tasks.size(), 1u);
  EXPECT_EQ(partial.tasks[0].goal, "goal");
  // The whole view still lists what the left-out events cause.
  ConversationView again = s->Conversation("chat-1", {});
  EXPECT_EQ(Canonical(again), whole);
  // In code order, not in the order of the faults: m2 has one part of two, t1 is opened twice, and
  // t2 has a chunk but no opening.
  EXPECT_EQ(again.issues, (std::vector<std::string>{"message_parts_missing", "task_identity_conflict",
                                                    "task_origin_missing"}));
}

// The view of one author's records: its own conflicts and gaps show, and
// nothing another author writes, here or in another conversation, changes
// it; a message of another author is a parent that exists.
TEST_F(ConversationTest, AnAuthorsViewIsJudgedOnItsOwnRecordsAlone) {
  const struct Case {
    const char* name;
    // Added after the opening, action and message that freshTask writes, so a case needs to list
    // just what sets it apart.
    std::vector<std::tuple<std::string, std::string, ConversationEvent>> records;  // author, conversation, record
    std::vector<std::string> alpha;  // the issues of alpha's view of "chat-1"
    // The two lists differ where the fault is beta's or lies between the authors. In the whole
    // view act-1 conflicts even when beta observed it in another conversation, while alpha's view
    // counts alpha's identities alone.
    std::vector<std::string> whole;  // the issues of the whole view
  } cases[] = {
      {"its own action id under two identities",
       {{"alpha", "chat-1", observed("t1", "act-1", "dev-2", kReq2, "intent")}},
       {"action_identity_conflict"},
       {"action_identity_conflict"}},
      {"another author's observation of its action id here",
       {{"beta", "chat-1", observed("t1", "act-1", "dev-2", kReq2, "intent")}},
       {},
       {"action_identity_conflict"}},
      {"another author's observation of its action id elsewhere",
       {{"beta", "chat-2", created("t9", "goal")}, {"beta", "chat-2", observed("t9", "act-1", "dev-1", kReq, "intent")}},
       {},
       {"action_identity_conflict"}},
      {"another author's half message and second task.created",
       {{"beta", "chat-1", created("t2", "goal")},
        {"beta", "chat-1", created("t2", "again")},
        {"beta", "chat-1", chunk("t2", "m2", "user", 0, 2, "half", "half and half")}},
       {},
       {"message_parts_missing", "task_identity_conflict"}},
      {"its own message after another author's message",
       {{"beta", "chat-1", created("t2", "goal")},
        {"beta", "chat-1", message("t2", "m2", "user", "there")},
        {"alpha", "chat-1", message("t1", "m3", "user", "on it", "m2")}},
       {},
       {}},
      {"its own message after one nobody wrote",
       {{"alpha", "chat-1", message("t1", "m3", "user", "on it", "m-none")}},
       {"message_parent_missing"},
       {"message_parent_missing"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file name per case keeps the logs apart, and the counter goes into the event ids as
    // well.
    freshTask("author-" + std::to_string(n));
    int i = 0;
    for (const auto& [author, conversation, record] : c.records) {
      add(author, conversation, "r" + std::to_string(n) + "-" + std::to_string(i++), record);
    }
    ++n;
    std::lock_guard<std::mutex> g(s->mutex());
    const ConversationView mine = s->authorViewLocked("chat-1", "alpha", {});
    EXPECT_EQ(mine.issues, c.alpha);
    EXPECT_EQ(mine.complete, c.alpha.empty());
    // Alpha's m3 may follow beta's m2 without a missing parent, but m2 itself must not show up
    // among alpha's messages.
    for (const ConversationMessage& m : mine.messages) EXPECT_EQ(m.author, "alpha");
    EXPECT_EQ(s->conversationLocked("chat-1", {}).issues, c.whole);
  }
}

// A view judged for one task: the author's other tasks whose records leave
// the view incomplete are passed over, their messages still parents that
// exist; the task's own fault, or one it shares, is never passed over.
TEST_F(ConversationTest, AViewJudgedForATaskPassesOverTheAuthorsOtherTasksAtFault) {
  const struct Case {
    const char* name;
    std::vector<ConversationEvent> records;  // alpha's, in "chat-1", after t1's opening and message
    // The tasks at fault when the view is judged for no task in particular. In the last case both
    // are named, because t1 and t2 each hold an observation of act-1 and finishing marks every
    // task that holds a conflicting action.
    std::set<std::string> troubled;
    bool t1Complete;  // judged for t1
    // Compared only when t1 is judged complete, so the incomplete cases leave it empty. Where m3
    // follows the torn m2, m3 is listed and m2 is not.
    std::vector<std::string> t1Messages;
  } cases[] = {
      {"another task's torn message",
       {created("t2", "goal"), chunk("t2", "m2", "user", 0, 2, "half", "half and half")},
       {"t2"},
       true,
       {"m1"}},
      {"another task opened twice", {created("t2", "goal"), created("t2", "again")}, {"t2"}, true, {"m1"}},
      {"another task's message unlike its hash",
       {created("t2", "goal"), chunk("t2", "m2", "user", 0, 1, "said", "not said")},
       {"t2"},
       true,
       {"m1"}},
      {"another task's message before its opening", {message("t2", "m2", "user", "early")}, {"t2"}, true, {"m1"}},
      {"its own message after another task's torn one",
       {created("t2", "goal"), chunk("t2", "m2", "user", 0, 2, "half", "half and half"),
        message("t1", "m3", "user", "on it", "m2")},
       {"t2"},
       true,
       {"m1", "m3"}},
      {"its own torn message", {chunk("t1", "m3", "user", 0, 2, "half", "half and half")}, {"t1"}, false, {}},
      {"its action id under another task's identity",
       {created("t2", "goal"), observed("t2", "act-1", "dev-1", kReq, "intent")},
       {"t1", "t2"},
       false,
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshTask("judged-" + std::to_string(n));
    // Guards the starting point: the view is whole before the case's records are added, so any
    // fault found below comes from them.
    ASSERT_TRUE(s->Conversation("chat-1", {}).complete);
    int i = 0;
    for (const ConversationEvent& record : c.records) {
      add("alpha", "chat-1", "r" + std::to_string(n) + "-" + std::to_string(i++), record);
    }
    ++n;
    std::lock_guard<std::mutex> g(s->mutex());
    std::set<std::string> troubled;
    EXPECT_FALSE(s->authorViewLocked("chat-1", "alpha", {}, {}, {}, &troubled).complete);
    EXPECT_EQ(troubled, c.troubled);
    // Naming t1 passes over t2 when the fault is t2's alone. Where t1 is at fault itself, as with
    // its own half message or the shared action id, the view stays incomplete.
    const ConversationView t1 = s->authorViewLocked("chat-1", "alpha", {}, {}, "t1");
    EXPECT_EQ(t1.complete, c.t1Complete) << ::testing::PrintToString(t1.issues);
    if (c.t1Complete) {
      std::vector<std::string> ids;
      for (const ConversationMessage& m : t1.messages) ids.push_back(m.id);
      EXPECT_EQ(ids, c.t1Messages);
    }
    // A task with no records yet passes over every task at fault.
    EXPECT_TRUE(s->authorViewLocked("chat-1", "alpha", {}, {}, "t-new").complete);
    // The whole view still shows the fault.
    EXPECT_FALSE(s->conversationLocked("chat-1", {}).complete);
  }
}

TEST_F(ConversationTest, ActionConflictMarksBothConversations) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("alpha", "chat-1", "a2", observed("t1", "act-1", "dev-1", kReq, "intent"));
  add("alpha", "chat-2", "a3", created("t1", "goal"));
  // The reported state differs from a2 as well, but a new state is the normal course of an action
  // and no conflict. It is the second conversation that makes one, and it marks both views.
  add("alpha", "chat-2", "a4", observed("t1", "act-1", "dev-1", kReq, "running"));
  for (const char* c : {"chat-1", "chat-2"}) {
    EXPECT_EQ(issues(c), std::vector<std::string>{"action_identity_conflict"}) << c;
  }
  // The observation is still listed.
  EXPECT_EQ(s->Conversation("chat-2", {}).tasks[0].actions[0].observations.size(), 1u);
}

TEST_F(ConversationTest, LaterCheckpointOverTheFirstSupersedesIt) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  // Names alpha at 1 and nothing of beta, which makes it valid both for a2, alpha's second event,
  // and for b1, beta's first.
  MemoryHeads cut = s->Heads();
  add("alpha", "chat-1", "a2", checkpoint("t1", cut, "first"));
  add("beta", "chat-1", "b1", checkpoint("t1", cut, "same cut"));
  ConversationView v = s->Conversation("chat-1", {});
  EXPECT_TRUE(v.tasks[0].checkpointConflict);
  // With no candidate that dominates the other, the task carries the conflict flag and no
  // checkpoint, so a reader does not get an arbitrary one of the two.
  EXPECT_FALSE(v.tasks[0].checkpoint);
  EXPECT_EQ(v.issues, std::vector<std::string>{"checkpoint_concurrent"});

  // A cut that holds both earlier checkpoints dominates them.
  add("alpha", "chat-1", "a3", checkpoint("t1", s->Heads(), "third"));
  v = s->Conversation("chat-1", {});
  // A concurrent checkpoint is an issue that a later record can settle. The new cut names alpha at
  // 2 and beta at 1, against alpha at 1 in both earlier cuts, so it dominates them and the issue
  // is gone.
  EXPECT_TRUE(v.complete);
  ASSERT_TRUE(v.tasks[0].checkpoint);
  EXPECT_EQ(v.tasks[0].checkpoint->summary, "third");
  EXPECT_EQ(v.tasks[0].checkpoint->event.eventID, "a3");
  EXPECT_FALSE(v.tasks[0].checkpointConflict);
}

TEST_F(ConversationTest, DominatesCut) {
  auto cut = [](std::map<std::string, uint64_t> seqs) {
    Map<MemoryHead> m;
    m.markPresent();
    // Every head gets the same hash, so the cases turn on authors and sequences alone.
    for (auto [a, q] : seqs) m[a] = MemoryHead{q, std::string(64, 'f')};
    return m;
  };
  struct {
    Map<MemoryHead> a, b;
    bool dominates;
  } cases[] = {
      {cut({{"x", 2}}), cut({{"x", 1}}), true},
      {cut({{"x", 1}}), cut({{"x", 1}}), false},
      {cut({{"x", 1}, {"y", 1}}), cut({{"x", 1}}), true},
      {cut({{"x", 1}}), cut({{"x", 1}, {"y", 1}}), false},
      {cut({{"x", 2}}), cut({{"y", 1}}), false},
      {cut({}), cut({}), false},
      {cut({{"x", 1}}), cut({}), true},
  };
  // Dominating is strict: equal cuts, even two empty ones, give false, and so does lacking an
  // author that the other cut names. Two checkpoints on one cut are concurrent for that reason.
  for (const auto& c : cases) EXPECT_EQ(dominatesCut(c.a, c.b), c.dominates);
}

TEST_F(ConversationTest, SameEventsInAnotherArrivalOrderGiveTheSameView) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("beta", "chat-1", "b1", message("t1", "m1", "user", "one"));
  add("alpha", "chat-1", "a2", message("t1", "m2", "assistant", "two", "m1"));
  add("beta", "chat-1", "b2", decision("t1", "second"));
  add("alpha", "chat-1", "a3", decision("t1", "first"));
  // In the order added these are a1, b1, a2, b2, a3, so the indices below apply b1, b2, a1, a2,
  // a3. An author's own events must stay in sequence; the order between authors is free.
  std::vector<Signed> events = s->Events();
  auto other = open(tmp.file("other"));
  // Each author's chain in order, beta's first.
  for (size_t i : {1, 3, 0, 2, 4}) ASSERT_TRUE(other->Apply(events[i]));
  EXPECT_EQ(Canonical(other->Conversation("chat-1", {})), Canonical(s->Conversation("chat-1", {})));
  // Beta's "second" was added before alpha's "first", yet the decisions follow fold order, which
  // takes alpha's records before beta's.
  EXPECT_EQ(other->Conversation("chat-1", {}).tasks[0].decisions, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ConversationTest, ReadsWithoutKeptEventsGiveTheSameView) {
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("beta", "chat-1", "b1", message("t1", "m1", "user", "one"));
  // The checkpoint makes the reopened store do more than replay text: its cut is valid only
  // against the authors' chain hashes, so these must be there again for the view to come out the
  // same.
  add("alpha", "chat-1", "a2", checkpoint("t1", s->Heads(), "sum"));
  std::string kept = Canonical(s->Conversation("chat-1", {}));
  s->Close();
  MemoryStoreOptions reopen;
  // Read once this way and once, below, with the default options. Both must give the view that was
  // read before the store was closed.
  reopen.keepOpened = false;
  s = open("", reopen);
  EXPECT_EQ(Canonical(s->Conversation("chat-1", {})), kept);
  s->Close();
  s = open();
  EXPECT_EQ(Canonical(s->Conversation("chat-1", {})), kept);
}

TEST_F(ConversationTest, RepeatedReadsFollowEveryAddedEventInEveryStore) {
  // What a fold of the same events from scratch gives.
  int others = 0;
  // The yardstick for the reads below: a new store takes the same events in log order and is read
  // once, so nothing it kept from an earlier read can affect the answer. The counter gives every
  // such store a file of its own.
  auto fresh = [&](MemoryStore& from, const std::string& conversation) {
    auto other = open(tmp.file("fresh-" + std::to_string(++others)));
    for (const Signed& e : from.Events()) other->Apply(e);
    return Canonical(other->Conversation(conversation, {}));
  };
  auto read = [&](MemoryStore& from, const std::string& conversation) {
    return Canonical(from.Conversation(conversation, {}));
  };
  add("alpha", "chat-1", "a1", created("t1", "goal"));
  add("beta", "chat-1", "b1", message("t1", "m1", "user", "one"));
  const std::string first = read(*s, "chat-1");
  EXPECT_EQ(read(*s, "chat-1"), first);
  EXPECT_EQ(first, fresh(*s, "chat-1"));
  // Reading another conversation in between must not disturb what is kept for "chat-1", which the
  // next line reads again.
  EXPECT_EQ(read(*s, "chat-2"), fresh(*s, "chat-2"));
  EXPECT_EQ(read(*s, "chat-1"), first);

  // A message of the thread, an event of another conversation and one that
  // is no transcript at all each give a new view.
  add("alpha", "chat-1", "a2", message("t1", "m2", "assistant", "two", "m1"));
  const std::string second = read(*s, "chat-1");
  EXPECT_NE(second, first);
  EXPECT_EQ(second, fresh(*s, "chat-1"));
  add("beta", "chat-2", "b2", message("t9", "m9", "user", "elsewhere"));
  EXPECT_EQ(read(*s, "chat-1"), fresh(*s, "chat-1"));
  add("alpha", "chat-3", "a3", messagePayload("not a transcript"));
  // The record belongs to another conversation and is no transcript, but it moves alpha's head,
  // and heads are part of the view. A kept view that followed this conversation's records alone
  // would be out of date here.
  const std::string afterPlain = read(*s, "chat-1");
  EXPECT_NE(afterPlain, second);
  EXPECT_EQ(afterPlain, fresh(*s, "chat-1"));
  // An embedding leaves the task revision as it is but moves a head.
  const MemoryPayload embedding = embeddingPayload();
  add("beta", "chat-1",
      embeddingEvent("beta", "chat-1", embedding.embedding->modelHash, embedding.embedding->documentHash), embedding);
  const std::string third = read(*s, "chat-1");
  EXPECT_NE(third, afterPlain);
  EXPECT_EQ(third, fresh(*s, "chat-1"));

  // A read snapshot shares what the store keeps, yet each reads its own
  // events: the store's next event does not reach the snapshot's view.
  std::unique_ptr<MemoryStore> snapshot = s->readSnapshot();
  EXPECT_EQ(read(*snapshot, "chat-1"), third);
  add("beta", "chat-1", "b3", decision("t1", "later"));
  const std::string fourth = read(*s, "chat-1");
  EXPECT_EQ(fourth, fresh(*s, "chat-1"));
  // The snapshot still gives the view from before b3, and the read of the store after it still
  // includes b3, so neither read replaces what the other one sees.
  EXPECT_EQ(read(*snapshot, "chat-1"), third);
  EXPECT_EQ(read(*s, "chat-1"), fourth);
}

TEST_F(ConversationTest, Refusals) {
  Signed a1 = add("alpha", "chat-1", "a1", created("t1", "goal"));
  // The second argument sets a minimum: the store must hold alpha's event 1 with this digest. It
  // passes here, so the refusals below come from what each case changes.
  EXPECT_NO_THROW(s->Conversation("chat-1", {{"alpha", {1, memoryDigest(a1)}}}));
  struct {
    const char* conversation;
    // The anchors that fail name, in turn, an event beyond the end of alpha's chain, a held event
    // under another hash, sequence 0, and an author the store does not hold. All four give the
    // same code.
    MemoryHeads minimum;
    const char* code;
  } cases[] = {
      {"chat 1", {}, "conversation_unavailable"},
      {"", {}, "conversation_unavailable"},
      {"chat-1", {{"alpha", {2, memoryDigest(a1)}}}, "memory_anchor_missing_or_forked"},
      {"chat-1", {{"alpha", {1, std::string(64, '0')}}}, "memory_anchor_missing_or_forked"},
      {"chat-1", {{"alpha", {0, memoryDigest(a1)}}}, "memory_anchor_missing_or_forked"},
      {"chat-1", {{"gamma", {1, memoryDigest(a1)}}}, "memory_anchor_missing_or_forked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { s->Conversation(c.conversation, c.minimum); }), c.code) << c.conversation;
  }
  s->Close();
  // A closed store answers with the same code as a malformed conversation name, so a caller cannot
  // tell the two apart by the code.
  EXPECT_EQ(CodeOf([&] { s->Conversation("chat-1", {}); }), "conversation_unavailable");
}

TEST_F(ConversationTest, ObservationWithoutItsReceiptIsRefusedOnEntry) {
  // Refused when the record is added, so the fold does not meet such an observation and has no
  // issue code for it.
  EXPECT_EQ(CodeOf([&] { add("alpha", "chat-1", "a1", observed("t1", "act-1", "dev-1", kReq, "completed")); }),
            "invalid_memory_event");
}

}  // namespace
}  // namespace security
