/*
 * Pins the exact text forms and limits of the encoding helpers: known digests, accepted and
 * refused base64 spellings, identifier patterns, time windows and UTF-8. Refusals that throw are
 * compared by code through CodeOf, while the helpers that return bool are checked directly. The
 * last test covers how Code finds a refusal inside nested exceptions.
 */
#include "security/encoding.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "security/rejected.h"

namespace security {
namespace {

// Standard SHA-256 test messages, so both the digest and its lowercase spelling are held to values
// computed elsewhere.
TEST(Hash, KnownVectors) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, EncodeIsPaddedStandard) {
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("f"), "Zg==");
  EXPECT_EQ(Encode("fo"), "Zm8=");
  EXPECT_EQ(Encode("foo"), "Zm9v");
  // These two bytes produce both symbols outside letters and digits, which the URL-safe test
  // expects as '-' and '_'.
  EXPECT_EQ(Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodeRoundTripsAndChecksLength) {
  EXPECT_EQ(Decode("Zm9vYg==", -1), "foob");
  // Empty text is zero bytes: it passes for any length and for exactly zero, and the first refusal
  // row shows it failing when 32 are demanded.
  EXPECT_EQ(Decode("", -1), "");
  EXPECT_EQ(Decode("", 0), "");
  EXPECT_EQ(Decode("Zm9v", 3), "foo");
}

// Rows with -1 leave the length free, so the spelling alone decides. The 262145 characters of the
// last row are not a multiple of four either, yet the code is "oversize", because Decode checks
// the size before it decodes.
TEST(Base64, DecodeRefusals) {
  struct Case {
    std::string text;
    int64_t n;
    const char* code;
  } cases[] = {
      {"", 32, "invalid_encoding"},
      {"Zm9v\nYg==", -1, "invalid_encoding"},  // line break
      {"Zm9vYg", -1, "invalid_encoding"},      // missing padding
      {"Zm9vYg===", -1, "invalid_encoding"},   // extra padding
      {"Zm9vYh==", -1, "invalid_encoding"},    // non-zero unused bits
      {"Zm9v", 4, "invalid_encoding"},         // wrong length
      {"Zm9-", -1, "invalid_encoding"},        // URL-safe alphabet
      {"Zg=a", -1, "invalid_encoding"},        // data after padding
      {"Zm9vYmF=", -1, "invalid_encoding"},    // non-zero unused bits, one pad
      {"Zm=v", -1, "invalid_encoding"},        // padding inside
      {"====", -1, "invalid_encoding"},        // padding only
      {" Zg=", -1, "invalid_encoding"},        // white space at the start
      {"Zg= ", -1, "invalid_encoding"},        // white space at the end
      {std::string(262145, 'A'), -1, "oversize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { Decode(c.text, c.n); }), c.code) << c.text.substr(0, 20);
  }
  // Exactly at the limit the text is decoded.
  EXPECT_EQ(Decode(std::string(262144, 'A'), -1).size(), 196608u);
}

TEST(Base64, LenientReadingIgnoresLineBreaksAndUnusedBits) {
  std::string out;
  EXPECT_TRUE(DecodeLenient("Zm9v\r\nYg==", out));
  EXPECT_EQ(out, "foob");
  // The strict decoder refuses this text. Here h is 33, binary 100001, and its low four bits are
  // dropped, leaving the same byte that g would give.
  EXPECT_TRUE(DecodeLenient("Zm9vYh==", out));
  EXPECT_EQ(out, "foob");
  // Leniency ends at line breaks and unused bits: missing padding and a foreign character are
  // still refused.
  EXPECT_FALSE(DecodeLenient("Zm9vYg", out));
  EXPECT_FALSE(DecodeLenient("Zm9v!g==", out));
}

TEST(Base64, UrlSafeUnpadded) {
  std::string out;
  EXPECT_EQ(EncodeURL("\xfb\xff"), "-_8");
  EXPECT_TRUE(DecodeURL("-_8", out));
  EXPECT_EQ(out, "\xfb\xff");
  EXPECT_FALSE(DecodeURL("-_8=", out));
  EXPECT_FALSE(DecodeURL("+/8", out));
  EXPECT_FALSE(DecodeURL("-_9", out));  // non-zero unused bits
}

TEST(Identifiers, Patterns) {
  EXPECT_TRUE(isID("abc"));
  EXPECT_TRUE(isID("A-z_09"));
  EXPECT_TRUE(isID(std::string(100, 'a')));
  EXPECT_FALSE(isID(""));
  EXPECT_FALSE(isID(std::string(101, 'a')));
  // A pattern matched with an end anchor can let a final newline through in some regex engines;
  // the whole text must match here.
  EXPECT_FALSE(isID("abc\n"));
  EXPECT_FALSE(isID("a.b"));

  EXPECT_TRUE(isActionID("security.writer"));
  EXPECT_TRUE(isActionID("a1.b2.c3.d4.e5.f6"));
  // One word is below the minimum of two, and the seven words of the next case are above the
  // maximum of six.
  EXPECT_FALSE(isActionID("security"));
  EXPECT_FALSE(isActionID("a.b.c.d.e.f.g"));
  EXPECT_FALSE(isActionID("security.Writer"));
  EXPECT_FALSE(isActionID("security.1writer"));
  EXPECT_FALSE(isActionID("security..writer"));
  EXPECT_FALSE(isActionID("security.writer."));
  EXPECT_FALSE(isActionID(".security.writer"));
  EXPECT_FALSE(isActionID("security.writer\n"));

  std::string h(64, 'a');
  EXPECT_TRUE(isHashID(h));
  EXPECT_FALSE(isHashID(std::string(63, 'a')));
  EXPECT_FALSE(isHashID(std::string(63, 'a') + "A"));
  EXPECT_FALSE(isHashID(std::string(63, 'a') + "g"));

  EXPECT_TRUE(isServiceToolID("abcd_123"));
  // Seven characters, one below the minimum of eight.
  EXPECT_FALSE(isServiceToolID("abc_123"));
  EXPECT_FALSE(isServiceToolID(std::string(81, 'x')));
  EXPECT_TRUE(isServiceToolHash(h));
}

TEST(Predicates, TimeOK) {
  EXPECT_FALSE(timeOK(5, 5));
  EXPECT_FALSE(timeOK(0, 5));
  EXPECT_FALSE(timeOK(6, 5));
  EXPECT_TRUE(timeOK(1, 9007199254740991));
  // This is 2^53, one above kMaxSafeInteger.
  EXPECT_FALSE(timeOK(1, 9007199254740992));
}

TEST(Predicates, Contains) {
  EXPECT_TRUE(contains({"a", "b"}, "b"));
  EXPECT_FALSE(contains({"a", "b"}, "B"));
  EXPECT_FALSE(contains({}, ""));
}

TEST(UTF8, Validation) {
  EXPECT_TRUE(validUTF8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(validUTF8("\xe2\x82"));          // truncated
  EXPECT_FALSE(validUTF8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(validUTF8("\xff"));
}

TEST(UTF8, EveryOffsetAroundWordBoundaries) {
  // ASCII runs are checked a word at a time: a fault or a valid sequence at
  // any offset, also straddling two words, must be judged like anywhere else.
  struct Piece {
    std::string bytes;
    bool valid;
  } pieces[] = {
      {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true}, {"\xff", false}, {"\xed\xa0\x80", false}, {"\xe2\x82", false},
  };
  for (const auto& p : pieces) {
    // Twenty starting offsets put each piece at every position of an eight-byte word and across
    // its edge. The first string makes the scan resume in ASCII after the piece, and the second
    // ends right at it. For "\xe2\x82" that covers both a wrong third byte and a missing one.
    for (size_t at = 0; at < 20; ++at) {
      std::string s = std::string(at, 'a') + p.bytes + std::string(19, 'b');
      EXPECT_EQ(validUTF8(s), p.valid) << at;
      EXPECT_EQ(validUTF8(std::string(at, 'a') + p.bytes), p.valid) << at;
    }
  }
}

// A plain exception and a null pointer both give internal_error, so callers need no separate case
// for them.
TEST(Code, FindsFirstRejectedInChain) {
  EXPECT_EQ(Code(std::make_exception_ptr(Rejected("bad_signature"))), "bad_signature");
  EXPECT_EQ(Code(std::make_exception_ptr(std::runtime_error("disk"))), "internal_error");
  EXPECT_EQ(Code(std::exception_ptr()), "internal_error");
  try {
    try {
      throw Rejected("journal_held");
    } catch (...) {
      // Keeps the Rejected as the nested cause. The outer runtime_error has no code of its own, so
      // Code has to look inside to find "journal_held".
      std::throw_with_nested(std::runtime_error("append failed"));
    }
  } catch (...) {
    EXPECT_EQ(Code(std::current_exception()), "journal_held");
  }
}

}  // namespace
}  // namespace security
