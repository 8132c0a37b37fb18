// The conversation catalog: which events count, previews cut by code
// points, and account notes coming and going.
#include "security/memory/catalog.h"

#include <gtest/gtest.h>

#include "security/memory/embedding_payloads.h"
#include "security/memory/reader_fixture.h"
#include "security/memory/store.h"

namespace security {
namespace {

using testing::created;
using testing::message;
using testing::removalText;
using testing::workingMemory;

// Drives ConversationCatalog through the fixture: add writes signed events into the store s, and
// catalog() turns the listings into text, one canonical JSON line each. Ids, previews, counts and
// order are thus compared in a single string. The listings come from a map keyed by conversation,
// so the expected lines are sorted by id, not by time of writing. previewText is tested apart from
// any store.
class CatalogTest : public testing::ReaderTest {
 protected:
  std::string catalog() {
    std::string out;
    for (const ConversationListing& l : s->ConversationCatalog({})) out += Canonical(l) + "\n";
    return out;
  }
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PreviewTextTest, CutsAtCodePoints) {
  // `most` counts code points, not bytes. In "mixed widths" one unit is four code points in ten
  // bytes, so a limit of 6 takes a whole unit and two more characters. The surrogate has a lead
  // byte that announces three bytes, but the sequence fails validation, so its first byte alone
  // uses up the limit of 1.
  struct {
    const char* name;
    std::string text;
    size_t most;
    std::string preview;
  } cases[] = {
      {"short", "hello", 120, "hello"},
      {"ascii", repeat("a", 300), 120, repeat("a", 120)},
      {"two-byte", repeat("\xC3\xA9", 300), 120, repeat("\xC3\xA9", 120)},
      {"mixed widths", repeat("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 40), 6,
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "a\xC3\xA9"},
      {"cut right after a four-byte character", repeat("\xF0\x9F\x98\x80", 3), 2, repeat("\xF0\x9F\x98\x80", 2)},
      {"stray continuation byte", "a\x80z", 3, "a\xEF\xBF\xBDz"},
      {"truncated sequence counts each byte", "\xE2\x82", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xAFx", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", 1, "\xEF\xBF\xBD"},
      {"empty", "", 120, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(previewText(c.text, c.most), c.preview) << c.name;
}

TEST_F(CatalogTest, CountsTranscriptsAndLiveNotes) {
  EXPECT_EQ(catalog(), "");
  std::string longText = repeat("\xC3\xA9t\xC3\xA9 ", 100);  // 300 code points
  add("alpha", "chat-b", "a1", created("t1", "goal"));
  add("alpha", "chat-b", "a2", message("t1", "m1", "assistant", "the assistant first"));
  // The first user message part 0 in log order, so it gives the preview. The creation event and
  // the assistant's message before it are counted but offer no text.
  add("beta", "chat-b", "b1", message("t1", "m2", "user", longText, "m1"));
  add("beta", "chat-b", "b2", message("t1", "m3", "user", "second user message", "m2"));
  add("alpha", "chat-a", "a3", message("t1", "m4", "assistant", "only the assistant"));
  // Scalar kinds and task runs never enter the catalog, nor do removals
  // and sharing rules.
  add("alpha", "chat-c", "a4", testing::messagePayload("scalar message"));
  MemoryPayload title;
  title.kind = "conversation_title";
  title.text = "a title";
  add("alpha", "chat-c", "a5", title);
  add("alpha", "shared-scopes-v1", "a6", workingMemory("{}"));
  add("alpha", "notes", "admit-1", workingMemory("admission"));
  // One unit of longText is 4 code points in 6 bytes, so 120 code points are 30 units. chat-a is
  // listed with an empty preview because it has no user message, while chat-c and notes are absent
  // altogether.
  EXPECT_EQ(catalog(), R"({"id":"chat-a","preview":"","events":1})"
                       "\n"
                       R"({"id":"chat-b","preview":")" +
                           repeat("\xC3\xA9t\xC3\xA9 ", 30) + R"(","events":4})"
                                                              "\n");
  std::vector<ConversationListing> listings = s->ConversationCatalog({});
  // Index 1 is chat-b, second by id. size() counts bytes: 30 units of 6 bytes make 180 for the 120
  // code points.
  EXPECT_EQ(listings[1].preview.size(), 30 * 6u);
}

TEST_F(CatalogTest, NotesComeAndGo) {
  add("alpha", "notes", "n1", workingMemory("first note"));
  add("beta", "notes", "n2", workingMemory("second note"));
  add("alpha", "chat-1", "a1", message("t1", "m1", "user", "hello"));
  EXPECT_EQ(catalog(), R"({"id":"chat-1","preview":"hello","events":1})"
                       "\n"
                       R"({"id":"notes","preview":"first note","events":2})"
                       "\n");
  // The removal names the note by author, event id and text, and one author may remove another's
  // note. It is written to a conversation of its own, which gets no listing.
  add("beta", "note-deletions-v1", "r1", workingMemory(removalText("alpha", "n1", "first note")));
  // The preview is chosen anew from the notes still live, so it passes to the second note once the
  // first is gone.
  EXPECT_EQ(catalog(), R"({"id":"chat-1","preview":"hello","events":1})"
                       "\n"
                       R"({"id":"notes","preview":"second note","events":1})"
                       "\n");
  add("beta", "note-deletions-v1", "r2", workingMemory(removalText("beta", "n2", "second note")));
  // With its last note removed the conversation loses its line, rather than staying with a count
  // of 0.
  EXPECT_EQ(catalog(), R"({"id":"chat-1","preview":"hello","events":1})"
                       "\n");
}

// The listings a store keeps between reads are those of the log: an
// embedding leaves them as they are, every other counted event moves them,
// and a store opened afresh on the same log lists the same.
TEST_F(CatalogTest, KeptListingsFollowTheLog) {
  add("alpha", "chat-1", "a1", message("t1", "m1", "user", "hello"));
  const std::string one = R"({"id":"chat-1","preview":"hello","events":1})"
                          "\n";
  // This first read also fills the kept listings, which the reads below either reuse or replace.
  EXPECT_EQ(catalog(), one);
  MemoryPayload embedding;
  embedding.kind = "memory_embedding";
  // One component of 1 and the rest 0 give a vector of length 1.
  std::vector<float> unit(384, 0.0f);
  unit[0] = 1.0f;
  embedding.embedding = MemoryEmbedding{1, Hash("model"), Hash("document"), List<float>(unit)};
  // The event id is built from the same author, conversation and hashes that the event and its
  // payload carry.
  add("alpha", "chat-1", embeddingEvent("alpha", "chat-1", Hash("model"), Hash("document")), embedding);
  EXPECT_EQ(catalog(), one);
  add("beta", "chat-1", "b1", message("t1", "m2", "assistant", "hi"));
  add("beta", "notes", "n1", workingMemory("a note"));
  const std::string three = R"({"id":"chat-1","preview":"hello","events":2})"
                            "\n"
                            R"({"id":"notes","preview":"a note","events":1})"
                            "\n";
  // No read came between the two adds, so a single rebuild has to take in both. The assistant's
  // message raises the count of chat-1 and leaves its preview alone.
  EXPECT_EQ(catalog(), three);
  add("alpha", "chat-0", "a2", message("t2", "m3", "user", "earlier"));
  std::string four = R"({"id":"chat-0","preview":"earlier","events":1})"
                     "\n" +
                     three;
  // Written last but listed first, because the order is by id.
  EXPECT_EQ(catalog(), four);
  s->Close();
  // The reopened store has to build its listings from the log, which must give the same text as
  // the kept ones.
  s = open();
  EXPECT_EQ(catalog(), four);
}

TEST_F(CatalogTest, Refusals) {
  Signed a1 = add("alpha", "chat-1", "a1", message("t1", "m1", "user", "hello"));
  EXPECT_EQ(s->ConversationCatalog({{"alpha", {1, memoryDigest(a1)}}}).size(), 1u);
  // alpha has one event, so a minimum at 2 cannot be met. The call before has already filled the
  // kept listings, which shows that the minimum is tested before they are returned.
  EXPECT_EQ(CodeOf([&] { s->ConversationCatalog({{"alpha", {2, memoryDigest(a1)}}}); }),
            "memory_anchor_missing_or_forked");
  s->Close();
  // The open check comes first too, so a closed store refuses even with listings kept at the
  // current revision.
  EXPECT_EQ(CodeOf([&] { s->ConversationCatalog({}); }), "conversation_unavailable");
}

}  // namespace
}  // namespace security
