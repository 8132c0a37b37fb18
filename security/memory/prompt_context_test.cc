/*
 * Checks what a prompt is given from the memory log: which account notes, messages, checkpoints
 * and decisions are offered, in what order, how many are counted as omitted, and which codes
 * refuse a query. The log tests append events to a store, ask for the context of a prompt in
 * chat-1 and compare the notes in order. The order of appends is part of each setup, because newer
 * items come first and a checkpoint's cut is taken from the log as it stands at that moment.
 * Checkpoint choice is also tested without a store, on hand-built cuts.
 */
#include "security/memory/prompt_context.h"

#include <gtest/gtest.h>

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
using testing::workingMemory;

const std::string kPromptInput = Hash("prompt");

// Each test gets its own store in a temporary directory from ReaderTest, so event ids such as c-t1
// can be reused between tests.
class PromptContextTest : public testing::ReaderTest {
 public:
  TaskWorkingMemory prompt(bool notesOnly = false, const std::string& task = "t1") {
    return s->promptContext("chat-1", "alpha", task, kPromptInput, {}, notesOnly);
  }
  void task(const std::string& id) { add("alpha", "chat-1", "c-" + id, created(id, "goal " + id)); }
  // Keeps the order of the notes, so comparing the result checks both the selection and its
  // ranking.
  std::vector<std::string> ids(const TaskWorkingMemory& m) {
    std::vector<std::string> out;
    for (const WorkingMemoryNote& n : m.notes) out.push_back(n.kind + ":" + n.id);
    return out;
  }
};

TEST_F(PromptContextTest, NotesOnlyOnEmptyLog) {
  // Compared as exact text, so field order and the presence of empty lists are fixed too. The
  // heads hash is that of an empty map, as nothing has been appended.
  EXPECT_EQ(Canonical(prompt(true)),
            R"({"version":1,"conversation":"chat-1","task":"t1","input_hash":")" + kPromptInput + R"(","heads_hash":")" +
                Hash("{}") +
                R"(","context_only":true,"execution_authorized":false,"concurrent":false,"notes":[],)"
                R"("unresolved":[],"omitted_messages":0})");
}

TEST_F(PromptContextTest, QueryChecks) {
  struct Case {
    std::string conversation, author, task, input, code;
  };
  // The first row is valid and must give no code; each later row spoils one argument of it.
  const std::vector<Case> cases = {
      {"chat-1", "alpha", "t1", kPromptInput, ""},
      {"bad id", "alpha", "t1", kPromptInput, "prompt_context_query"},
      {"chat-1", "bad id", "t1", kPromptInput, "prompt_context_query"},
      {"chat-1", "alpha", "", kPromptInput, "prompt_context_query"},
      {"chat-1", "alpha", "t1", "ABC", "prompt_context_query"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { s->PromptContext(c.conversation, c.author, c.task, c.input, {}); }), c.code) << c.conversation;
  }
  // The log is empty, so a required head at sequence 1 for alpha cannot be met.
  MemoryHeads missing{{"alpha", MemoryHead{1, std::string(64, 'a')}}};
  EXPECT_EQ(CodeOf([&] { s->PromptContext("chat-1", "alpha", "t1", kPromptInput, missing); }), "memory_anchor_missing_or_forked");
  // After closing, a well-formed query gets the same code as a malformed one.
  s->Close();
  EXPECT_EQ(CodeOf([&] { s->PromptContext("chat-1", "alpha", "t1", kPromptInput, {}); }), "prompt_context_query");
}

TEST_F(PromptContextTest, AccountNotesNewestThreeWithinTheirBudget) {
  for (int i = 0; i < 40; ++i) add("alpha", "notes", "n" + std::to_string(i), workingMemory("note " + std::to_string(i)));
  TaskWorkingMemory m = prompt(true);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"account_note:n39", "account_note:n38", "account_note:n37"}));
  // Of 40 notes three are offered, which leaves 37.
  EXPECT_EQ(m.omitted, 37);
  // A note that would pass 1800 bytes is refused and counted; older ones
  // are still offered.
  add("alpha", "notes", "n40", workingMemory(std::string(1500, 'x')));
  m = prompt(true);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"account_note:n39", "account_note:n38", "account_note:n37"}));
  EXPECT_EQ(m.omitted, 38);
  EXPECT_LE(Canonical(m).size(), kPromptNotesBytes);
}

TEST_F(PromptContextTest, MessagesSixNewestOfOtherTasks) {
  task("t1");
  task("t2");
  std::string after;
  for (int i = 0; i < 8; ++i) {
    std::string id = "m" + std::to_string(i);
    // Event am3 carries message m3, and the expected notes use the message id, not the event id.
    add("alpha", "chat-1", "a" + id, message(i == 7 ? "t1" : "t2", id, "user", "text " + id, after));
    after = id;
  }
  TaskWorkingMemory m = prompt();
  // m7 is of the prompt's own task: neither offered nor counted; m0 comes
  // after the sixth.
  EXPECT_EQ(ids(m), (std::vector<std::string>{"message:m6", "message:m5", "message:m4", "message:m3", "message:m2",
                                               "message:m1"}));
  EXPECT_EQ(m.omitted, 1);
  // A message passing 3500 bytes is refused and counted; the six after it
  // still enter, so m0 is again the one after the sixth.
  add("alpha", "chat-1", "big", message("t2", "m8", "user", std::string(3400, 'y'), after));
  m = prompt();
  // The refused m8 is the newest, yet it takes none of the six places.
  EXPECT_EQ(m.notes.front().id, "m6");
  EXPECT_EQ(m.notes.size(), 6u);
  EXPECT_EQ(m.omitted, 2);
}

TEST_F(PromptContextTest, CheckpointSelectionAndDecisions) {
  task("t1");
  task("t2");
  task("t3");
  task("t4");
  add("alpha", "chat-1", "d1", decision("t2", "older decision"));
  add("alpha", "chat-1", "d2", decision("t2", std::string(5900, 'q')));
  add("alpha", "chat-1", "d3", decision("t1", "own decision"));
  add("alpha", "chat-1", "d4", decision("t3", "newer decision"));
  // Each checkpoint's cut holds every earlier event.
  add("alpha", "chat-1", "k1", checkpoint("t2", s->Heads(), "first"));
  // Heads is read before the append, so k2's cut holds k1 and k3's holds k2, which makes a chain
  // across two authors.
  add("beta", "chat-1", "k2", checkpoint("t3", s->Heads(), "beta cut"));
  add("alpha", "chat-1", "k3", checkpoint("t4", s->Heads(), "third"));
  TaskWorkingMemory m = prompt();
  // Pass one: k3 holds both others. Pass two: k2 holds k1. Decisions:
  // newest first, the own task's skipped, the one passing 5872 bytes
  // skipped uncounted.
  EXPECT_EQ(ids(m), (std::vector<std::string>{"checkpoint:k3", "checkpoint:k2", "decision:d4", "decision:d1"}));
  EXPECT_FALSE(m.concurrent);
  // The checkpoint k1 and the skipped decisions were left out, but do not count here.
  EXPECT_EQ(m.omitted, 0);
}

TEST_F(PromptContextTest, LatestCheckpointsOfOneAuthorComeNewestFirst) {
  task("t1");
  task("t2");
  task("t3");
  task("t4");
  // A verified cut holds its author's previous event, so each later
  // checkpoint of an author covers the earlier ones.
  add("beta", "chat-1", "k1", checkpoint("t2", s->Heads(), "one"));
  add("beta", "chat-1", "k2", checkpoint("t3", s->Heads(), "two"));
  add("beta", "chat-1", "k3", checkpoint("t4", s->Heads(), "three"));
  TaskWorkingMemory m = prompt();
  EXPECT_EQ(ids(m), (std::vector<std::string>{"checkpoint:k3", "checkpoint:k2"}));
  EXPECT_FALSE(m.concurrent);
}

TEST_F(PromptContextTest, UncoveredCheckpointsOfTwoAuthorsAreConcurrent) {
  task("t1");
  task("t2");
  task("t3");
  // Taken once and used for both checkpoints, so neither cut holds the other. It still holds c-t3,
  // the event of alpha just before ka.
  MemoryHeads before = s->Heads();
  add("beta", "chat-1", "kb", checkpoint("t2", before, "by beta"));
  add("alpha", "chat-1", "ka", checkpoint("t3", before, "by alpha"));
  TaskWorkingMemory m = prompt();
  EXPECT_EQ(ids(m), (std::vector<std::string>{"checkpoint:ka", "checkpoint:kb"}));
  EXPECT_TRUE(m.concurrent);
}

TEST(SelectCheckpoint, OrderRefusedWhenEveryCandidateIsCovered) {
  auto make = [](const std::string& author, uint64_t sequence, MemoryHeads heads) {
    VerifiedCheckpoint c;
    c.event = EventReference{author, author + std::to_string(sequence), sequence, Hash("e")};
    c.heads = Map<MemoryHead>(heads);
    return c;
  };
  // The heads carry a different hash from the events they cover, so the cases below rest on author
  // and sequence alone.
  MemoryHead h{0, Hash("h")};
  auto at = [&](uint64_t n) { return MemoryHead{n, h.hash}; };
  // alpha at 5 holds beta at 3 and the reverse, a cycle that appending cannot produce because a
  // cut names only earlier events. With no uncovered candidate there is nothing to pick.
  std::vector<VerifiedCheckpoint> cycle = {make("alpha", 5, {{"beta", at(3)}}), make("beta", 3, {{"alpha", at(5)}})};
  // Candidates point into the vector, which must therefore outlive them and not grow.
  std::vector<CheckpointCandidate> cs = {{nullptr, &cycle[0]}, {nullptr, &cycle[1]}};
  bool concurrent = false;
  EXPECT_EQ(CodeOf([&] { selectCheckpoint(cs, concurrent); }), "prompt_checkpoint_order");

  std::vector<VerifiedCheckpoint> apart = {make("beta", 3, {}), make("alpha", 5, {})};
  cs = {{nullptr, &apart[0]}, {nullptr, &apart[1]}};
  EXPECT_EQ(selectCheckpoint(cs, concurrent), 1u);
  EXPECT_TRUE(concurrent);

  std::vector<VerifiedCheckpoint> chain = {make("alpha", 2, {}), make("alpha", 5, {{"alpha", at(2)}})};
  cs = {{nullptr, &chain[0]}, {nullptr, &chain[1]}};
  // Cleared because the case before left it true; otherwise the last check would depend on
  // selectCheckpoint resetting it.
  concurrent = false;
  EXPECT_EQ(selectCheckpoint(cs, concurrent), 1u);
  EXPECT_FALSE(concurrent);
}

TEST_F(PromptContextTest, IncompleteMessageOfAnotherTaskFails) {
  task("t1");
  task("t2");
  // Only the first of two parts is appended, so m1 stays incomplete.
  add("alpha", "chat-1", "a1", chunk("t2", "m1", "user", 0, 2, "half", "half and more"));
  EXPECT_EQ(CodeOf([&] { prompt(); }), "working_memory_incomplete");
  // With notes only, the unfinished message does not stop the answer.
  EXPECT_EQ(CodeOf([&] { prompt(true); }), "");
}

}  // namespace
}  // namespace security
