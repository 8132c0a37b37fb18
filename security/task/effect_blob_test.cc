// Framing of task evidence: collecting fragments into groups and joining a
// group for its commit.
#include "security/task/effect_blob.h"

#include <gtest/gtest.h>

#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

// Sets the three header fields that framing reads. Calls that keep the defaults share author and
// conversation, so their fragments can meet in one group.
MemoryHeader at(uint64_t sequence, const std::string& author = "beta", const std::string& conversation = "chat-1") {
  MemoryHeader h;
  h.author = author;
  h.conversation = conversation;
  h.sequence = sequence;
  return h;
}

// Task, id and stage match those in commitOf, so with the same header the hash alone decides which
// group a fragment joins.
EffectFragment fragment(const std::string& text, int64_t part, int64_t parts, const std::string& hash) {
  return EffectFragment{1, "task-1", "cmd-1", "intent", hash, part, parts, text};
}

EffectCommit commitOf(const std::string& hash) { return EffectCommit{1, "task-1", "cmd-1", "intent", hash}; }

TEST(EffectBlob, KeySeparatesEverySixValues) {
  std::string h = std::string(64, 'a');
  std::string base = effectBlobKey("beta", "chat-1", "task-1", "cmd-1", "intent", h);
  EXPECT_TRUE(isHashID(base));
  // Spells the array out by hand, without spaces, so a change in the order or encoding of the
  // key's values fails here.
  EXPECT_EQ(base, Hash(R"(["beta","chat-1","task-1","cmd-1","intent",")" + h + R"("])"));
  // Each comparison from here on changes one value only, so a key that dropped a field would fail
  // on the line for that field.
  EXPECT_NE(base, effectBlobKey("alpha", "chat-1", "task-1", "cmd-1", "intent", h));
  EXPECT_NE(base, effectBlobKey("beta", "chat-2", "task-1", "cmd-1", "intent", h));
  EXPECT_NE(base, effectBlobKey("beta", "chat-1", "task-2", "cmd-1", "intent", h));
  EXPECT_NE(base, effectBlobKey("beta", "chat-1", "task-1", "cmd-2", "intent", h));
  EXPECT_NE(base, effectBlobKey("beta", "chat-1", "task-1", "cmd-1", "result", h));
  EXPECT_NE(base, effectBlobKey("beta", "chat-1", "task-1", "cmd-1", "intent", std::string(64, 'b')));
}

TEST(EffectBlob, CollectsAndJoinsInPartOrder) {
  std::string text = "first-second-third";
  std::string h = Hash(text);
  EffectBlobs blobs;
  // Parts arrive as 2, 0, 1, so the joined text comes out right only if the join goes by part
  // number and not by arrival.
  collectFragment(blobs, at(3), fragment("third", 2, 3, h), kEffectFraming);
  collectFragment(blobs, at(1), fragment("first-", 0, 3, h), kEffectFraming);
  // The same fragment again under another event changes nothing.
  collectFragment(blobs, at(2), fragment("first-", 0, 3, h), kEffectFraming);
  // Three fragments have been collected but only parts 0 and 2 are held, since the repeat adds no
  // piece; two of three is incomplete.
  EXPECT_EQ(CodeOf([&] { joinEffectBlob(blobs, at(5), commitOf(h), kEffectFraming); }), "effect_evidence_incomplete");
  collectFragment(blobs, at(4), fragment("second-", 1, 3, h), kEffectFraming);
  EXPECT_EQ(joinEffectBlob(blobs, at(5), commitOf(h), kEffectFraming), text);
  ASSERT_EQ(blobs.size(), 1u);
  // Part 0 came under sequences 1 and 2, and the first one stays.
  EXPECT_EQ(blobs.begin()->second.pieces.at(0).seq, 1u);

  // The commit of another author or conversation finds no group.
  EXPECT_EQ(CodeOf([&] { joinEffectBlob(blobs, at(5, "alpha"), commitOf(h), kEffectFraming); }),
            "effect_evidence_incomplete");
  EXPECT_EQ(CodeOf([&] { joinEffectBlob(blobs, at(5, "beta", "chat-2"), commitOf(h), kEffectFraming); }),
            "effect_evidence_incomplete");
}

TEST(EffectBlob, JoinRefusals) {
  std::string h = Hash("ab");
  struct Case {
    const char* name;
    // Each fragment is paired with the sequence of the event that carries it.
    std::vector<std::pair<EffectFragment, uint64_t>> pieces;
    uint64_t commitAt;
    std::string hash;
    std::string code;
  };
  // In both order rows the two parts are held, so the count check passes and the sequence
  // comparison decides: 3 against a commit at 3 is refused just as 4 is, because a part must be
  // strictly earlier.
  const std::vector<Case> cases = {
      {"whole", {{fragment("a", 0, 2, h), 1}, {fragment("b", 1, 2, h), 2}}, 3, h, ""},
      {"part carried by the commit's own sequence", {{fragment("a", 0, 2, h), 1}, {fragment("b", 1, 2, h), 3}}, 3, h,
       "effect_evidence_order"},
      {"part carried after the commit", {{fragment("a", 0, 2, h), 4}, {fragment("b", 1, 2, h), 2}}, 3, h,
       "effect_evidence_order"},
      {"one part missing", {{fragment("a", 0, 2, h), 1}}, 3, h, "effect_evidence_incomplete"},
      {"no group", {}, 3, h, "effect_evidence_incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectBlobs blobs;
    for (const auto& [f, seq] : c.pieces) collectFragment(blobs, at(seq), f, kEffectFraming);
    EXPECT_EQ(CodeOf([&] { joinEffectBlob(blobs, at(c.commitAt), commitOf(c.hash), kEffectFraming); }), c.code);
  }

  // Text that does not hash to the commit's hash: its own group, joined,
  // refused as out of context.
  std::string wrong = Hash("ba");
  // Fragments and commit name the same wrong hash, so the group is found and complete, and only
  // the final hash comparison can refuse "ab". The group is collected under one set of codes and
  // joined under another, which shows that the code comes from the failing call and isn't stored
  // in the group.
  EffectBlobs blobs;
  collectFragment(blobs, at(1), fragment("a", 0, 2, wrong), kEffectFraming);
  collectFragment(blobs, at(2), fragment("b", 1, 2, wrong), kEffectFraming);
  EXPECT_EQ(CodeOf([&] { joinEffectBlob(blobs, at(3), commitOf(wrong), kInspectionFraming); }),
            "inspection_evidence_context");
}

TEST(EffectBlob, OversizeAtTheLimit) {
  for (size_t total : {kMaxFramedRecord, kMaxFramedRecord + 1}) {
    SCOPED_TRACE(total);
    std::string text(total, ' ');
    std::string h = Hash(text);
    // Rounds up to whole parts of 8000 characters: 262144 gives 270143 / 8000 = 33, with 6144
    // characters in the last part. One character more still gives 33 parts, the last holding 6145.
    int64_t parts = int64_t((total + 7999) / 8000);
    EffectBlobs blobs;
    for (int64_t i = 0; i < parts; ++i) {
      collectFragment(blobs, at(uint64_t(i) + 1), fragment(text.substr(size_t(i) * 8000, 8000), i, parts, h),
                      kEffectFraming);
    }
    // The parts took sequences 1 to 33, so a commit at 34 is later than all of them and order
    // can't be the reason for a refusal.
    std::string code = CodeOf([&] { joinEffectBlob(blobs, at(uint64_t(parts) + 1), commitOf(h), kEffectFraming); });
    // The limit itself is allowed. One character over is refused when the last part is appended,
    // before the hash is compared.
    EXPECT_EQ(code, total == kMaxFramedRecord ? "" : "effect_evidence_oversize");
  }
}

TEST(EffectBlob, ConflictingFragments) {
  std::string h = Hash("ab");
  struct Case {
    const char* name;
    EffectFragment second;
  };
  // The first row reaches the comparison with the held piece. The other two stop earlier, where
  // parts 3 meets the group's 2, whether or not the part is held.
  const std::vector<Case> cases = {
      {"another text for a held part", fragment("x", 0, 2, h)},
      {"another parts value", fragment("b", 1, 3, h)},
      {"another parts value for a held part", fragment("a", 0, 3, h)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectBlobs blobs;
    collectFragment(blobs, at(1), fragment("a", 0, 2, h), kEffectFraming);
    EXPECT_EQ(CodeOf([&] { collectFragment(blobs, at(2), c.second, kEffectFraming); }), "effect_fragment_conflict");
    // The refused call before this one left the group as it was, so the same fragment conflicts
    // again and only the reported code differs.
    EXPECT_EQ(CodeOf([&] { collectFragment(blobs, at(2), c.second, kInspectionFraming); }),
              "inspection_fragment_conflict");
  }
}

}  // namespace
}  // namespace security
