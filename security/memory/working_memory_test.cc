/*
 * Tests how a working memory is built, checked, found again once stored, and told apart from
 * ordinary records, and how a search text becomes a recall query. The store tests append events by
 * hand under several authors, then build the record for one task and compare its notes, unresolved
 * tasks and omitted count. Those builds and lookups run with the store's mutex held, and refusals
 * are compared by their code. The table tests need no store: they change one valid record, or pair
 * payloads with event ids, and call the functions directly.
 */
#include "security/memory/working_memory.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "security/memory/reader_fixture.h"

namespace security {
namespace {

using testing::checkpoint;
using testing::chunk;
using testing::created;
using testing::decision;
using testing::message;
using testing::observed;
using testing::workingMemory;

// The same input hash goes to the builder, the check and the stored lookup, since a record is
// valid only for the exact input hash it was built with.
const std::string kInput = Hash("input");

// Every build here is by alpha in "chat-1", so the tests vary only the events, the search input,
// the selection and the task.
class WorkingMemoryTest : public testing::ReaderTest {
 public:
  std::string build(const std::vector<std::string>& search = {}, const MemoryRecallResult* selection = nullptr,
                    const std::string& task = "t1") {
    // The method called below expects its caller to hold the store's mutex. The guard ends with
    // this function, so tests append their events outside it.
    std::lock_guard<std::mutex> g(s->mutex());
    return s->workingMemoryWithSelectionLocked("chat-1", "alpha", task, kInput, selection, search);
  }
  // Builds for t1, checks the text against the same conversation, task and input, and decodes it.
  // A test that uses this therefore also shows that the record is valid.
  TaskWorkingMemory built(const std::vector<std::string>& search = {}) {
    std::string text = build(search);
    EXPECT_TRUE(workingMemoryOK(text, "chat-1", "t1", kInput));
    return Strict<TaskWorkingMemory>(text);
  }
  // Registers a task of the conversation.
  void task(const std::string& id) { add("alpha", "chat-1", "c-" + id, created(id, "goal " + id)); }
};

TEST_F(WorkingMemoryTest, EmptyConversationGivesEmptyListsNotNull) {
  // The only task is the one the record is built for, and a task never appears in its own working
  // memory, so both lists stay empty.
  task("t1");
  std::string text = build({"anything"});
  EXPECT_EQ(labelled(text), R"({"version":1,"conversation":"chat-1","task":"t1","input_hash":")" + kInput +
                                R"(","heads_hash":")" + recallHeadsHash(s->Heads()) +
                                R"(","context_only":true,"execution_authorized":false,"concurrent":false,)"
                                R"("notes":[],"unresolved":[],"omitted_messages":0})");
}

TEST_F(WorkingMemoryTest, GoldenRecordOfOtherTasks) {
  // These are the texts whose hashes the expected record shows as labels such as "T:use rail".
  text("t2 done");
  text("use rail");
  text("rail please");
  text("booked rail");
  task("t1");
  task("t2");
  task("t3");
  // The messages form one chain across both authors, m2 after m1 and m3 after m2, and the expected
  // record reads `concurrent` as false.
  add("alpha", "chat-1", "a1", message("t2", "m1", "user", "rail please"));
  add("beta", "chat-1", "b1", message("t2", "m2", "assistant", "booked rail", "m1"));
  add("beta", "chat-1", "b2", decision("t2", "use rail"));
  // The observation carries no receipt, which leaves t3 open and puts it in the expected
  // `unresolved` list. It has no other content, so it gives no note.
  add("beta", "chat-1", "b3", observed("t3", "act-1", "dev-1", Hash("r"), "running"));
  // The heads are read before this event is appended, so the cut covers what came earlier and not
  // the checkpoint itself.
  add("alpha", "chat-1", "a2", checkpoint("t2", s->Heads(), "t2 done"));
  // This message and the decision after it belong to t1 and must not enter, although "own task
  // rail" also matches the search.
  add("alpha", "chat-1", "a3", message("t1", "m3", "user", "own task rail", "m2"));
  add("alpha", "chat-1", "a4", decision("t1", "own decision"));
  // Checkpoints, decisions newest first, the recalled message, then the
  // remaining messages newest first; the recalled message is not offered
  // twice and nothing of the task itself enters.
  EXPECT_EQ(labelled(build({"RAIL"})),
            R"({"version":1,"conversation":"chat-1","task":"t1","input_hash":")" + kInput +
                R"(","heads_hash":")" + recallHeadsHash(s->Heads()) +
                R"(","context_only":true,"execution_authorized":false,"concurrent":false,"notes":[)"
                R"({"kind":"checkpoint","task":"t2","id":"a2","author":"alpha","role":"context",)"
                R"("text_hash":"T:t2 done","text":"t2 done"},)"
                R"({"kind":"decision","task":"t2","id":"b2","author":"beta","role":"context",)"
                R"("text_hash":"T:use rail","text":"use rail"},)"
                R"({"kind":"message","task":"t2","id":"m1","author":"alpha","role":"user",)"
                R"("text_hash":"T:rail please","text":"rail please"},)"
                R"({"kind":"message","task":"t2","id":"m2","author":"beta","role":"assistant",)"
                R"("text_hash":"T:booked rail","text":"booked rail"}],)"
                R"("unresolved":["t3"],"omitted_messages":0})");
}

TEST_F(WorkingMemoryTest, ThirteenthNoteAndByteBudgetAreCountedAsOmitted) {
  task("t1");
  task("t2");
  std::string after;
  for (int i = 0; i < 14; ++i) {
    std::string id = "m" + std::to_string(i);
    // Each message follows the last, which gives the view one plain order from m0 to m13.
    add("alpha", "chat-1", "a" + std::to_string(i), message("t2", id, "user", "short " + id, after));
    after = id;
  }
  TaskWorkingMemory m = built();
  // Messages are offered newest first, so m13 down to m2 fill the 12 places, and m1 and m0 make up
  // the omitted count of 2.
  EXPECT_EQ(m.notes.size(), 12u);
  EXPECT_EQ(m.notes.front().id, "m13");
  EXPECT_EQ(m.omitted, 2);

  // A decision too large for 5872 bytes is left out and counted; smaller
  // notes after it still enter.
  add("beta", "chat-1", "b1", decision("t2", std::string(5800, 'd')));
  // Checkpoints are offered before decisions, so these 3000 bytes are already in when the decision
  // of 5800 comes up. Together they pass 5872, and the decision is taken out again.
  add("beta", "chat-1", "b2", checkpoint("t2", s->Heads(), std::string(3000, 'c')));
  TaskWorkingMemory big = built();
  EXPECT_EQ(big.notes.front().kind, "checkpoint");
  EXPECT_NE(big.notes[1].kind, "decision");
  EXPECT_LE(Canonical(big).size(), kAdmissionNoteBudget);
  // One checkpoint, one decision and 14 messages make 16 offers, all under different keys. Each
  // ends as a note or in the omitted count, so the sum holds whichever limit stops the messages.
  EXPECT_EQ(int64_t(big.notes.size()) + big.omitted, 16);
}

// The budget of 32 unresolved ids counts the own author's tasks (here
// alpha's, the author of t1) and refuses only past them; another author's
// open tasks take the room left and the rest are counted as omitted. The
// admission's working memory and the prompt context start alike; the
// prompt context needs the whole view complete, the admission only its own
// author's.
TEST_F(WorkingMemoryTest, UnresolvedBudgetCountsTheOwnAuthor) {
  // The refusal expected as soon as alpha alone has more than 32 open tasks, however many beta
  // has.
  const std::string over = "working_memory_unresolved_budget";
  // `code` is what the admission's build gives and `promptCode` what the prompt context gives; an
  // empty code means that the record was built.
  struct Case {
    const char* name;
    int own, others;  // open tasks of alpha and of beta, under new task ids
    bool bare;        // beta's tasks are observations alone, no opening
    std::string code, promptCode;
    size_t othersListed;  // beta's tasks listed; every one of alpha's is
  } cases[] = {
      {"32 of the own author", 32, 0, false, "", "", 0},
      {"33 of the own author", 33, 0, false, over, over, 0},
      {"33 of the own author beside another's", 33, 1, false, over, over, 0},
      {"33 of another author", 0, 33, false, "", "", 32},
      {"33 bare observations of another author", 0, 33, true, "", "working_memory_incomplete", 32},
      {"32 of the own author beside another's", 32, 1, false, "", "", 0},
      {"30 of the own author beside 5 of another's", 30, 5, false, "", "", 2},
  };
  int fresh = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a store in a new file, so open tasks of an earlier case cannot count towards
    // this one's budget. The old store is let go before the next is opened.
    s.reset();
    s = open(tmp.file("case-" + std::to_string(++fresh)));
    task("t1");
    // Each open task holds one observation whose receipt is still to check.
    std::set<std::string> own, others;
    // The index runs on across both authors: 30 and 5 tasks give own-0 to own-29 and other-30 to
    // other-34.
    for (int i = 0; i < c.own + c.others; ++i) {
      const bool mine = i < c.own;
      const std::string t = (mine ? "own-" : "other-") + std::to_string(i);
      const std::string author = mine ? "alpha" : "beta";
      // An observation without its opening leaves the whole view incomplete, which the prompt
      // context refuses. Alpha's tasks are always opened, so alpha's own view stays complete and
      // the admission goes through.
      if (mine || !c.bare) add(author, "chat-1", "c-" + t, created(t, "goal " + t));
      add(author, "chat-1", "o-" + t, observed(t, "act-" + t, "dev-1", Hash("r"), "running"));
      (mine ? own : others).insert(t);
    }
    // A refused build throws before its record is added, so this holds two records, one or none.
    // The codes are compared first, so a refusal nobody expected cannot pass as an empty loop.
    std::vector<TaskWorkingMemory> starts;
    const std::string code = CodeOf([&] { starts.push_back(built()); });
    EXPECT_EQ(code, c.code);
    // The prompt context is called without taking the mutex here, unlike the admission's builder.
    const std::string promptCode =
        CodeOf([&] { starts.push_back(s->PromptContext("chat-1", "alpha", "t1", kInput, {})); });
    EXPECT_EQ(promptCode, c.promptCode);
    for (const TaskWorkingMemory& m : starts) {
      size_t mine = 0, theirs = 0;
      for (const std::string& u : m.unresolved) {
        mine += own.count(u);
        theirs += others.count(u);
      }
      EXPECT_EQ(mine, own.size());
      EXPECT_EQ(theirs, c.othersListed);
      // With both counts above matched, an equal size leaves no place for a repeated id or a
      // foreign one, such as t1 itself.
      EXPECT_EQ(m.unresolved.size(), own.size() + c.othersListed);
      // No event here gives a note, so the omitted count comes from unresolved tasks alone. With
      // 30 of alpha's, the room left is 32 - 30 = 2: two of beta's five are listed and three are
      // counted.
      EXPECT_EQ(m.omitted, int64_t(others.size() - c.othersListed));
      EXPECT_TRUE(workingMemoryOK(Canonical(m), "chat-1", "t1", kInput));
    }
  }
}

TEST_F(WorkingMemoryTest, RecallIndexBudgetAddsOneOmittedAndStillBuilds) {
  task("t1");
  task("t2");
  // One message of more than 65536 distinct words: too many terms for the
  // recall index, and too large for the record.
  std::string whole;
  // The words w0 to w69999 are all different and come to 478890 bytes with their spaces.
  for (int i = 0; i < 70000; ++i) whole += "w" + std::to_string(i) + " ";
  const size_t size = 8000;
  // Rounds up, so that the last, shorter part is counted: 478890 bytes in pieces of 8000 make 60
  // parts, the last of 6890 bytes.
  const int64_t parts = int64_t((whole.size() + size - 1) / size);
  // All parts have to be there. An incomplete message would be passed over without being counted,
  // and alpha's own view matters only for the task that is being built.
  for (int64_t i = 0; i < parts; ++i) {
    add("alpha", "chat-1", "p" + std::to_string(i),
        chunk("t2", "big", "user", i, parts, whole.substr(size_t(i) * size, size), whole));
  }
  TaskWorkingMemory without = built();
  // No recall runs without a search text; the one omission is the message itself, which does not
  // fit the record.
  EXPECT_EQ(without.omitted, 1);
  TaskWorkingMemory with = built({"w1"});
  // The refused recall adds one, and the message, still offered afterwards with the rest of the
  // view, adds the other.
  EXPECT_EQ(with.omitted, 2);
  EXPECT_TRUE(with.notes.empty());
}

TEST_F(WorkingMemoryTest, SelectionReplacesLexicalRecall) {
  task("t1");
  MemoryRecallResult selection;
  MemoryRecallHit hit;
  // Task t9 and author gamma do not exist in the conversation: a selected note is taken from the
  // hit as it stands. Its hash still has to match its text, because the finished record goes
  // through the check.
  hit.note = WorkingMemoryNote{"", {}, "message", "t9", "m9", "gamma", "user", Hash("chosen"), "chosen"};
  selection.matches.push_back(hit);
  hit.note.task = "t1";  // of the task itself: not taken
  hit.note.id = "m8";
  // The list holds copies, so the changes made since the first push leave m9 as it was.
  selection.matches.push_back(hit);
  // The search text is passed as well, but it is read only when there is no selection.
  TaskWorkingMemory m = Strict<TaskWorkingMemory>(build({"chosen"}, &selection));
  ASSERT_EQ(m.notes.size(), 1u);
  EXPECT_EQ(m.notes[0].id, "m9");
}

// The author's own incomplete message refuses the working memory of its
// task only: another task of the same author passes it over (the author's
// node may have been stopped between its parts for good).
TEST_F(WorkingMemoryTest, IncompleteMessageRefusesOnlyItsOwnTask) {
  task("t1");
  task("t2");
  // Shows that t2 can be built while nothing is missing, so the refusal below comes from the half
  // message alone.
  ASSERT_EQ(CodeOf([&] { build({}, nullptr, "t2"); }), "");
  // Part 0 of 2 is stored and part 1 never follows, so the message stays incomplete.
  add("alpha", "chat-1", "a1", chunk("t2", "m1", "user", 0, 2, "half", "half and more"));
  EXPECT_EQ(CodeOf([&] { build({}, nullptr, "t2"); }), "working_memory_incomplete");
  EXPECT_EQ(CodeOf([&] { build(); }), "");
  // t3 was never opened in this conversation: the builder does not need the task it builds for to
  // be there already.
  EXPECT_EQ(CodeOf([&] { build({}, nullptr, "t3"); }), "");
}

// Another author's incomplete message, of its own task or of the admitted
// one, is no note and refuses nothing: only what the admission's author
// left incomplete holds it. Its complete message is still offered.
TEST_F(WorkingMemoryTest, IncompleteMessageOfAnotherAuthorIsPassedOver) {
  // The half message goes once into the admitted task and once into beta's own. The loop variable
  // hides the fixture's `task` method, hence the `this->` below.
  for (const std::string task : {"t1", "t2"}) {
    SCOPED_TRACE(task);
    s.reset();
    s = open(tmp.file("events-" + task));
    this->task("t1");
    add("beta", "chat-1", "b-open", created("t2", "goal t2"));
    add("beta", "chat-1", "b-done", message("t2", "m-done", "user", "all of it"));
    // The complete message alone gives one note, the count that must not change once the half
    // message is added.
    ASSERT_EQ(built().notes.size(), 1u);
    add("beta", "chat-1", "b-half", chunk(task, "m-half", "user", 0, 2, "half", "half and more"));
    // Makes sure that the whole conversation really is incomplete; otherwise the build below would
    // show nothing about passing over the gap.
    EXPECT_FALSE(s->Conversation("chat-1", {}).complete);
    TaskWorkingMemory m = built();
    ASSERT_EQ(m.notes.size(), 1u);
    EXPECT_EQ(m.notes[0].id, "m-done");
  }
}

// A decision whose event id is also a message's id, both of one author:
// the record's check takes no two notes under one author and id, so the
// builder keeps the first offered and the record stays valid.
TEST_F(WorkingMemoryTest, ADecisionUnderAMessagesIDLeavesTheRecordValid) {
  task("t1");
  task("t2");
  add("alpha", "chat-1", "a-said", message("t2", "m-said", "user", "the words"));
  // Both notes have the key "alpha:m-said". Decisions are offered before messages, so the decision
  // takes the key, and the later message is dropped without being counted as omitted.
  add("alpha", "chat-1", "m-said", decision("t2", "decided"));
  TaskWorkingMemory m = built();
  ASSERT_EQ(m.notes.size(), 1u);
  EXPECT_EQ(m.notes[0].kind, "decision");
  EXPECT_EQ(m.notes[0].id, "m-said");
}

TEST_F(WorkingMemoryTest, StoredAdmissionLookup) {
  task("t1");
  std::string text = build();
  auto lookup = [&](const std::string& author, const std::string& expected) {
    std::lock_guard<std::mutex> g(s->mutex());
    return s->storedWorkingMemoryLocked(author, "chat-1", "t1", kInput, expected);
  };
  // No stored admission gives an empty text and no refusal; the refusal is kept for a record that
  // is there but does not fit.
  EXPECT_EQ(lookup("alpha", ""), "");
  add("alpha", "chat-1", admissionEventID("t1", "memory"), workingMemory(text));
  EXPECT_EQ(lookup("alpha", ""), text);
  EXPECT_EQ(lookup("alpha", Hash(text)), text);
  // The lookup key holds the author together with the event id, so alpha's record is not found for
  // beta.
  EXPECT_EQ(lookup("beta", ""), "");
  // The record is found and valid, but its text does not hash to the expected value, and that is
  // refused where a missing record would only be empty.
  EXPECT_EQ(CodeOf([&] { lookup("alpha", Hash("other")); }), "working_memory_binding");
  EXPECT_EQ(workingMemoryTask(text), "t1");
  EXPECT_EQ(workingMemoryTask("{}"), "");
}

TEST(WorkingMemoryOK, Table) {
  // A record that passes as it stands. Each row below makes one change to a copy, so a refusal can
  // be traced to that change.
  TaskWorkingMemory base;
  base.version = 1;
  base.conversation = "chat-1";
  base.task = "t1";
  base.inputHash = kInput;
  base.headsHash = Hash("{}");
  base.notes.markPresent();
  base.unresolved.markPresent();
  // Valid as it stands: it belongs to t2 and not to the record's own t1, and its hash fits its
  // text.
  WorkingMemoryNote note{"", {}, "message", "t2", "m1", "alpha", "user", Hash("hi"), "hi"};
  // Sequence 1 is the lowest that the check accepts for a source.
  EventReference src{"alpha", "e1", 1, Hash("e")};
  struct Case {
    const char* name;
    std::function<void(TaskWorkingMemory&)> change;
    bool ok;
  };
  auto withNote = [&](std::function<void(WorkingMemoryNote&)> f) {
    // Captures by value because the returned function is called only after `withNote` has ended,
    // when its parameter `f` no longer exists.
    return [=](TaskWorkingMemory& m) {
      WorkingMemoryNote n = note;
      f(n);
      m.notes.push_back(n);
    };
  };
  // Rows that change a text also hash it again, so that the hash rule is not what refuses them.
  // Recalled notes need both a conversation and sources, and only a user message may have them;
  // the rows around "recalled user message" each break one part of that.
  const std::vector<Case> cases = {
      {"plain", [](TaskWorkingMemory&) {}, true},
      {"a note", withNote([](WorkingMemoryNote&) {}), true},
      {"too long", withNote([](WorkingMemoryNote& n) { n.text = std::string(6001, 'x'); n.textHash = Hash(n.text); }),
       false},
      {"sources without conversation", withNote([&](WorkingMemoryNote& n) { n.sources = {src}; }), false},
      {"recalled user message", withNote([&](WorkingMemoryNote& n) { n.conversation = "chat-2"; n.sources = {src}; }),
       true},
      {"recalled assistant message",
       withNote([&](WorkingMemoryNote& n) { n.conversation = "chat-2"; n.sources = {src}; n.role = "assistant"; }),
       false},
      {"recalled without sources", withNote([&](WorkingMemoryNote& n) { n.conversation = "chat-2"; }), false},
      {"own task message", withNote([](WorkingMemoryNote& n) { n.task = "t1"; }), false},
      {"account note of another task",
       withNote([](WorkingMemoryNote& n) { n.kind = "account_note"; n.role = "context"; }), false},
      {"account note", withNote([](WorkingMemoryNote& n) { n.kind = "account_note"; n.role = "context"; n.task = "notes"; }),
       true},
      {"bad hash", withNote([](WorkingMemoryNote& n) { n.textHash = Hash("other"); }), false},
      {"empty text", withNote([](WorkingMemoryNote& n) { n.text = ""; n.textHash = Hash(""); }), false},
      {"decision of role user", withNote([](WorkingMemoryNote& n) { n.kind = "decision"; }), false},
      {"other kind", withNote([](WorkingMemoryNote& n) { n.kind = "memo"; }), false},
      {"authorised", [](TaskWorkingMemory& m) { m.executionAuthorized = true; }, false},
      {"negative omitted", [](TaskWorkingMemory& m) { m.omitted = -1; }, false},
      {"bad policy hash", [](TaskWorkingMemory& m) { m.sharedPolicyHash = "x"; }, false},
      {"bad unresolved", [](TaskWorkingMemory& m) { m.unresolved.push_back("bad id"); }, false},
      {"version 2", [](TaskWorkingMemory& m) { m.version = 2; }, false},
      {"same key twice",
       [&](TaskWorkingMemory& m) {
         m.notes.push_back(note);
         WorkingMemoryNote d = note;
         // Kind and role change together because a decision must have the role "context". Both
         // notes are then valid alone, and only their shared key "alpha:m1" is refused.
         d.kind = "decision";
         d.role = "context";
         m.notes.push_back(d);
       },
       false},
  };
  for (const Case& c : cases) {
    TaskWorkingMemory m = base;
    c.change(m);
    EXPECT_EQ(workingMemoryOK(Canonical(m), "chat-1", "t1", kInput), c.ok) << c.name;
  }
  // The unchanged record is valid for t1, so naming t2 is the only thing that can refuse it here.
  EXPECT_FALSE(workingMemoryOK(Canonical(base), "chat-1", "t2", kInput));
  // 6000 bytes pass, 6001 bytes are refused by size alone.
  for (size_t total : {size_t(6000), size_t(6001)}) {
    TaskWorkingMemory m = base;
    WorkingMemoryNote n = note;
    m.notes.push_back(n);
    // Works out the text length that brings the record to exactly `total` bytes. If the record
    // measured 402 bytes with "hi", the rest would be 400, and 6000 - 402 + 2 leaves 5600 for the
    // text. Each x takes one byte in the JSON, and the assertion below confirms the sum.
    size_t room = total - Canonical(m).size() + n.text.size();
    m.notes[0].text = std::string(room, 'x');
    m.notes[0].textHash = Hash(m.notes[0].text);
    ASSERT_EQ(Canonical(m).size(), total);
    EXPECT_EQ(workingMemoryOK(Canonical(m), "chat-1", "t1", kInput), total == 6000) << total;
  }
}

// The one rule of what only a native admission writes, read by the index
// maintenance gate, the client append and the task ledger alike.
TEST(AdmissionOnlyTask, Table) {
  const std::string native = "native-" + std::string(64, 'a');
  // A second native task, used to put one task's record under an id made for another.
  const std::string other = "native-" + std::string(64, 'b');
  // This need only read strictly and name a task: the rule takes the task from the text and does
  // not run the full check of a working memory.
  auto memoryOf = [](const std::string& task) {
    TaskWorkingMemory m;
    m.version = 1;
    m.conversation = "chat-1";
    m.task = task;
    m.inputHash = kInput;
    m.headsHash = Hash("{}");
    return workingMemory(Canonical(m));
  };
  auto opening = [](const std::string& task) { return testing::transcriptPayload(created(task, "a goal")); };
  // `task` is the expected answer, empty for an ordinary record. The rule derives the part from
  // the payload, makes the id again and compares: a chunk of part 1 fits only the "goal-1" id, and
  // an opening fits only "create". The bare prefix fails by length, 7 characters where at least 8
  // are needed.
  struct Case {
    const char* name;
    std::string conversation;
    std::string id;
    MemoryPayload payload;
    std::string task;
  } cases[] = {
      {"a native task's working memory under its memory id", "chat-1", admissionEventID(native, "memory"),
       memoryOf(native), native},
      {"a native task's opening under its create id", "chat-1", admissionEventID(native, "create"), opening(native),
       native},
      {"a native task's opening naming its goal message", "chat-1", admissionEventID(native, "create"),
       testing::transcriptPayload(created(native, "", "goal-1")), native},
      {"a task without the prefix: working memory under its memory id", "chat-1", admissionEventID("t9", "memory"),
       memoryOf("t9"), ""},
      {"a task without the prefix: opening under its create id", "chat-1", admissionEventID("t9", "create"),
       opening("t9"), ""},
      {"the bare prefix", "chat-1", admissionEventID("native-", "create"), opening("native-"), ""},
      {"a native working memory under its create id", "chat-1", admissionEventID(native, "create"),
       memoryOf(native), ""},
      {"a native opening under its memory id", "chat-1", admissionEventID(native, "memory"), opening(native), ""},
      {"a native opening under its commit id", "chat-1", admissionEventID(native, "commit"), opening(native), ""},
      {"a native opening under a goal chunk's id", "chat-1", admissionEventID(native, "goal-0"), opening(native),
       ""},
      {"a native opening under another task's create id", "chat-1", admissionEventID(other, "create"),
       opening(native), ""},
      {"a native working memory under another task's memory id", "chat-1", admissionEventID(other, "memory"),
       memoryOf(native), ""},
      {"a native opening under an ordinary id", "chat-1", "create-1", opening(native), ""},
      {"a native task's goal chunk under its part's id", "chat-1", admissionEventID(native, "goal-1"),
       testing::transcriptPayload(chunk(native, "goal-x", "user", 1, 2, "two", "onetwo")), native},
      {"a native task's goal chunk under another part's id", "chat-1", admissionEventID(native, "goal-0"),
       testing::transcriptPayload(chunk(native, "goal-x", "user", 1, 2, "two", "onetwo")), ""},
      {"a goal chunk of a task without the prefix under its part's id", "chat-1", admissionEventID("t9", "goal-0"),
       testing::transcriptPayload(message("t9", "goal-x", "user", "one")), ""},
      {"a decision under a native create id", "chat-1", admissionEventID(native, "create"),
       testing::transcriptPayload(decision(native, "do it")), ""},
      {"a text that is no working memory under a native memory id", "chat-1", admissionEventID(native, "memory"),
       workingMemory("remember " + native), ""},
      {"an account note", "notes", "n1", workingMemory("a note"), ""},
      {"a note naming a native task under an ordinary id", "notes", "n2", memoryOf(native), ""},
  };
  for (const Case& c : cases) {
    MemoryHeader h;
    h.conversation = c.conversation;
    // Of the header, the rule reads only the event id; the conversation does not change its
    // answer.
    h.eventID = c.id;
    EXPECT_EQ(admissionOnlyTask(h, c.payload), c.task) << c.name;
  }
  // The task ledger reads working memory texts through its own reader.
  MemoryHeader h;
  h.conversation = "chat-1";
  h.eventID = admissionEventID(native, "memory");
  // "any text" is no working memory, so only the reader passed in can have named the task.
  EXPECT_EQ(admissionOnlyTask(h, workingMemory("any text"), [&](std::string_view) { return native; }), native);
  // A task named by another reader must still begin with the native prefix.
  EXPECT_EQ(admissionOnlyTask(h, workingMemory("any text"), [](std::string_view) { return std::string("t9"); }),
            "");
}

TEST(RecallQueryTerms, BoundsTermsAndBytes) {
  // The tokens come in lower case and without repeats, so the second hello adds nothing.
  EXPECT_EQ(recallQueryTerms("Hello, WORLD hello"), "hello world");
  std::string many;
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  // Forty different words go in, and the query stops after the 32nd.
  EXPECT_EQ(recallTokens(recallQueryTerms(many)).size(), 32u);
  std::string huge(3000, 'h');
  // A term over 2048 bytes is skipped and does not end the query, so the word after it still
  // enters.
  EXPECT_EQ(recallQueryTerms(huge + " small"), "small");
  std::string wide = std::string(1500, 'a') + " " + std::string(600, 'b') + " c";
  // The first term counts 1500 + 1 = 1501 bytes. The second would bring that to 2102, past 2048,
  // and ends the query there, so "c" is left out although it would have fitted.
  EXPECT_EQ(recallQueryTerms(wide), std::string(1500, 'a'));
}

}  // namespace
}  // namespace security
