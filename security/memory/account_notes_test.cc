// Account notes: what is a note and what is a removal, the projection in
// both arrival orders, the revision count, the recall document, removal
// validation and a large log of notes and removals opening quickly.
#include "security/memory/account_notes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "security/memory/reader_fixture.h"
#include "security/memory/store.h"

namespace security {
namespace {

using testing::removalText;
using testing::workingMemory;

class AccountNotesTest : public testing::ReaderTest {
 protected:
  // The live notes' event ids, in order.
  std::vector<std::string> live(MemoryStore& store) {
    std::vector<std::string> ids;
    for (const Signed& e : store.AccountNoteEvents()) ids.push_back(OpenMemory(e, k.binding, k.pins, k.key).header.eventID);
    return ids;
  }
  std::string projection(MemoryStore& store) {
    std::string out;
    for (const std::string& id : live(store)) out += id + ",";
    return out + " revision " + std::to_string(store.AccountNoteRevision()) + " count " +
           std::to_string(store.AccountNoteCount());
  }
};

TEST_F(AccountNotesTest, WhatIsANote) {
  add("alpha", "notes", "n1", workingMemory("remember the milk"));
  add("alpha", "notes", "admit-1", workingMemory("admission memory"));
  add("alpha", "notes", "n2", testing::messagePayload("a message, not a note"));
  add("alpha", "chat-1", "n3", workingMemory("working memory elsewhere"));
  EXPECT_EQ(projection(*s), "n1, revision 1 count 1");

  MemoryHeader h;
  h.conversation = "notes";
  h.eventID = "n1";
  EXPECT_TRUE(isAccountNote(h, workingMemory("x")));
  EXPECT_FALSE(isAccountNote(h, workingMemory("")));
}

TEST_F(AccountNotesTest, WhatIsARemoval) {
  MemoryHeader h;
  h.conversation = "note-deletions-v1";
  h.eventID = "r1";
  std::string good = removalText("alpha", "n1", "note");
  ASSERT_TRUE(noteRemoval(h, workingMemory(good)));
  EXPECT_EQ(*noteRemoval(h, workingMemory(good)), (NoteRemoval{1, "alpha", "n1", Hash("note")}));

  std::string padded = R"({"version":1,"author":"alpha","event_id":"n1","text_hash":")" + Hash("note") + R"("})";
  std::string spaces(kMaxNoteRemoval - padded.size(), ' ');
  struct {
    const char* name;
    std::string conversation, eventID, kind, text;
    bool removal;
  } cases[] = {
      {"record", "note-deletions-v1", "r1", "working_memory", good, true},
      {"1024 bytes", "note-deletions-v1", "r1", "working_memory", spaces + padded, true},
      {"1025 bytes", "note-deletions-v1", "r1", "working_memory", spaces + " " + padded, false},
      {"other conversation", "notes", "r1", "working_memory", good, false},
      {"admission id", "note-deletions-v1", "admit-r1", "working_memory", good, false},
      {"other kind", "note-deletions-v1", "r1", "conversation_title", good, false},
      {"version 2", "note-deletions-v1", "r1", "working_memory",
       Canonical(NoteRemoval{2, "alpha", "n1", Hash("note")}), false},
      {"author not an id", "note-deletions-v1", "r1", "working_memory",
       Canonical(NoteRemoval{1, "al pha", "n1", Hash("note")}), false},
      {"hash not hex", "note-deletions-v1", "r1", "working_memory", Canonical(NoteRemoval{1, "alpha", "n1", "x"}),
       false},
      {"unknown key", "note-deletions-v1", "r1", "working_memory", R"({"version":1,"extra":1})", false},
      {"not JSON", "note-deletions-v1", "r1", "working_memory", "remove n1", false},
  };
  for (const auto& c : cases) {
    MemoryHeader ch;
    ch.conversation = c.conversation;
    ch.eventID = c.eventID;
    MemoryPayload p = workingMemory(c.text);
    p.kind = c.kind;
    EXPECT_EQ(noteRemoval(ch, p).has_value(), c.removal) << c.name;
  }
}

TEST_F(AccountNotesTest, BothArrivalOrdersGiveTheSameProjection) {
  // alpha writes two notes; beta removes the first.
  Signed n1 = add("alpha", "notes", "n1", workingMemory("first"));
  Signed n2 = add("alpha", "notes", "n2", workingMemory("second"));
  Signed r1 = add("beta", "note-deletions-v1", "r1", workingMemory(removalText("alpha", "n1", "first")));
  EXPECT_EQ(projection(*s), "n2, revision 3 count 1");

  // The removal arrives before the note it names: the note stays out for
  // good, and its arrival still raises the revision.
  auto other = open(tmp.file("other"));
  ASSERT_TRUE(other->Apply(r1));
  EXPECT_EQ(projection(*other), " revision 1 count 0");
  ASSERT_TRUE(other->Apply(n1));
  ASSERT_TRUE(other->Apply(n2));
  EXPECT_EQ(projection(*other), projection(*s));
  EXPECT_FALSE(other->Apply(n1));
  EXPECT_EQ(projection(*other), projection(*s));

  // Replay gives the same projection again: notes plus removals.
  s->Close();
  s = open();
  EXPECT_EQ(projection(*s), "n2, revision 3 count 1");
  other->Close();
  other = open(tmp.file("other"));
  EXPECT_EQ(projection(*other), "n2, revision 3 count 1");
}

TEST_F(AccountNotesTest, RemovalsThatNameNoLiveNote) {
  add("alpha", "notes", "n1", workingMemory("first"));
  add("alpha", "notes", "n2", workingMemory("second"));
  add("alpha", "notes", "n3", workingMemory("third"));
  // The wrong text hash removes nothing, yet counts and is remembered.
  std::string wrong = removalText("alpha", "n1", "not the text");
  EXPECT_EQ(CodeOf([&] { s->ValidateNoteRemoval(wrong); }), "account_note_target");
  add("beta", "note-deletions-v1", "r1", workingMemory(wrong));
  EXPECT_EQ(projection(*s), "n1,n2,n3, revision 4 count 3");
  EXPECT_NO_THROW(s->ValidateNoteRemoval(wrong));

  // Removing the same note twice: the second is valid and counts, and the
  // live list keeps log order.
  std::string second = removalText("alpha", "n2", "second");
  EXPECT_NO_THROW(s->ValidateNoteRemoval(second));
  add("beta", "note-deletions-v1", "r2", workingMemory(second));
  EXPECT_NO_THROW(s->ValidateNoteRemoval(second));
  add("alpha", "note-deletions-v1", "r3", workingMemory(second));
  EXPECT_EQ(projection(*s), "n1,n3, revision 6 count 2");

  // A record of 1025 bytes is no removal: nothing changes.
  std::string big = removalText("alpha", "n3", "third");
  big.insert(0, kMaxNoteRemoval + 1 - big.size(), ' ');
  EXPECT_EQ(CodeOf([&] { s->ValidateNoteRemoval(big); }), "account_note_target");
  add("beta", "note-deletions-v1", "r4", workingMemory(big));
  EXPECT_EQ(projection(*s), "n1,n3, revision 6 count 2");

  for (const std::string& text : {std::string("not a record"), removalText("alpha", "n9", "nothing"),
                                  removalText("beta", "n1", "first")}) {
    EXPECT_EQ(CodeOf([&] { s->ValidateNoteRemoval(text); }), "account_note_target") << text;
  }
  s->Close();
  EXPECT_EQ(CodeOf([&] { s->AccountNoteEvents(); }), "memory_unavailable");
}

TEST_F(AccountNotesTest, RecallDocument) {
  add("beta", "chat-1", "b1", testing::messagePayload("first event"));
  Signed n1 = add("beta", "notes", "n1", workingMemory("the note"));
  std::unique_lock<std::mutex> g(s->mutex());
  ASSERT_EQ(s->accountNotePositionsLocked(), std::vector<size_t>{1});
  MemoryRecallHit hit = s->accountNoteLocked(1);
  EXPECT_EQ(CodeOf([&] { s->accountNoteLocked(0); }), "account_note_source");
  EXPECT_EQ(CodeOf([&] { s->accountNoteLocked(2); }), "account_note_position");
  g.unlock();
  label(memoryDigest(n1), "H:n1");
  text("the note");
  EXPECT_EQ(labelled(Canonical(hit)),
            R"({"conversation":"notes","note":{"kind":"account_note","task":"notes","id":"n1","author":"beta",)"
            R"("role":"context","text_hash":"T:the note","text":"the note"},)"
            R"("sources":[{"author":"beta","event_id":"n1","sequence":2,"hash":"H:n1"}],"matched_terms":0})");
}

// A log of `notes` notes by alpha followed by as many events by beta:
// removals of each note, or (the control) notes of beta's own.
void writeNotesLog(const testing::ReaderTest& t, size_t notes, bool removals) {
  std::ofstream out(t.dir + "/" + kMemoryLog, std::ios::binary | std::ios::trunc);
  std::string previous[2] = {testing::kZeros, testing::kZeros};
  uint64_t sequence[2] = {0, 0};
  auto write = [&](int who, const std::string& conversation, const std::string& id, const std::string& text) {
    const std::string author = who == 0 ? "alpha" : "beta";
    MemoryHeader h = t.k.header(author, ++sequence[who], previous[who], id);
    h.conversation = conversation;
    Signed e = SealMemory(h, workingMemory(text), t.k.key, t.signer(author));
    previous[who] = memoryDigest(e);
    out << Canonical(e) << '\n';
  };
  for (size_t i = 0; i < notes; ++i) write(0, "notes", "n" + std::to_string(i), "note " + std::to_string(i));
  for (size_t i = 0; i < notes; ++i) {
    std::string text = "note " + std::to_string(i);
    if (removals) {
      write(1, "note-deletions-v1", "r" + std::to_string(i), removalText("alpha", "n" + std::to_string(i), text));
    } else {
      write(1, "notes", "m" + std::to_string(i), text);
    }
  }
}

// Every removal names a live note: opening must not re-open the live notes
// for each removal. The same number of events without removals is the
// control; re-opening the live notes would cost about a thousand times
// more than it.
TEST_F(AccountNotesTest, ManyNotesAndRemovalsOpenQuickly) {
  constexpr size_t kNotes = 2000;
  s->Close();
  s.reset();
  auto timedOpen = [&] {
    auto t0 = std::chrono::steady_clock::now();
    s = open();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  writeNotesLog(*this, kNotes, false);
  double control = timedOpen();
  EXPECT_EQ(s->AccountNoteCount(), 2 * kNotes);
  s.reset();
  writeNotesLog(*this, kNotes, true);
  double removals = timedOpen();
  EXPECT_EQ(s->AccountNoteCount(), 0u);
  EXPECT_EQ(s->AccountNoteRevision(), 2 * kNotes);
  // Re-opening the live notes for each removal took over two thousand
  // times the control (179 s against 0.085 s in a release build): twenty
  // times it still fails that fault a hundredfold, and leaves a loaded
  // machine or a sanitizer room to slow one open more than the other.
  EXPECT_LT(removals, 20 * control + 0.05) << "removals " << removals << " s, control " << control << " s";
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(removals, 1.0);
#endif
  std::cout << "open with removals " << removals << " s, control " << control << " s\n";
}

}  // namespace
}  // namespace security
