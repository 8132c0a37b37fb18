/*
 * Checks the sealing and opening of chained log lines and the splitting of a file into lines. The
 * chain tests seal with one chain and open the result with the same chain or another, calling
 * advance by hand because neither seal nor open moves the chain. The fault table alters a valid
 * second line one way at a time and expects one fault for each. The reader tests write bytes to a
 * temporary file and compare the whole run of results, ending with the one that stops the reading.
 */
#include "security/ledger_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "security/encoding.h"
#include "security/ledger_fixture.h"

namespace security {
namespace {

using Fault = LineChain::Fault;
using testing::TempDir;

const std::string kKey(32, '\x11');

// Both inputs go into the text, so a seal made for one position in the chain does not open at
// another.
std::string testAAD(uint64_t sequence, const std::string& previous) {
  return "test|" + std::to_string(sequence) + "|" + previous;
}

TEST(LineChain, SealsChainedCanonicalLines) {
  LineChain writer(kKey, testAAD);
  LineChain reader(kKey, testAAD);
  std::string previous;
  for (int i = 1; i <= 3; ++i) {
    std::string line = writer.seal("record " + std::to_string(i));
    // One canonical JSON object, members in order, one newline at the end.
    static const std::regex shape(
        R"(\{"sequence":[1-9][0-9]*,"previous":"([0-9a-f]{64})?","nonce":"[A-Za-z0-9+/]{16}","data":"[A-Za-z0-9+/=]+"\}\n)");
    // Twelve nonce bytes are four groups of three, hence exactly 16 base64 characters and no
    // padding. The hash is optional in the pattern because the first line has an empty previous.
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    diskRow row = Strict<diskRow>(line);
    EXPECT_EQ(row.sequence, uint64_t(i));
    EXPECT_EQ(row.previous, previous);
    // GCM keeps the plaintext length, so the data is 8 bytes plus the tag. The fixed "record 1"
    // serves all three rounds because the numbers have one digit.
    EXPECT_EQ(Decode(row.data, -1).size(), std::string("record 1").size() + AEAD::kTagBytes);

    std::string plain;
    ASSERT_EQ(reader.open(line, plain), Fault::none);
    EXPECT_EQ(plain, "record " + std::to_string(i));
    // Both chains must pass the same line, newline included, or the next round's sequence and
    // previous hash would not match.
    writer.advance(line);
    reader.advance(line);
    previous = Hash(line);
    EXPECT_EQ(reader.previous(), previous);
    EXPECT_EQ(reader.sequence(), uint64_t(i));
  }
}

TEST(LineChain, Faults) {
  LineChain chain(kKey, testAAD);
  std::string first = chain.seal("one");
  // From here the chain expects sequence 2 and the hash of this line, which is what the cases
  // below vary.
  chain.advance(first);
  std::string second = chain.seal("two");
  diskRow row = Strict<diskRow>(second);

  auto lineOf = [](diskRow r) { return Canonical(r) + "\n"; };
  diskRow seqSkip = row, seqBack = row, prevWrong = row, shortNonce = row, badData = row, flipped = row;
  diskRow looseBits = row, lonePad = row, emptyData = row;
  // R is 17, binary 010001. One data byte uses only the top two of those bits, so the last 1 is
  // left over.
  looseBits.data = "QR==";  // "QQ==" with a non-zero unused bit
  lonePad.data = "Q===";
  emptyData.data = "";
  // The same row spelled as strict but non-canonical JSON.
  std::string spaced = "{ \"sequence\": 2, \"previous\": \"" + row.previous + "\", \"nonce\": \"" + row.nonce +
                       "\", \"data\": \"" + row.data + "\" }\n";
  std::string reordered = "{\"data\":\"" + row.data + "\",\"nonce\":\"" + row.nonce + "\",\"previous\":\"" +
                          row.previous + "\",\"sequence\":2}\n";
  seqSkip.sequence = 3;
  seqBack.sequence = 1;
  // A real hash keeps the row well formed, so only the comparison with the chain can refuse it.
  prevWrong.previous = Hash("another line\n");
  shortNonce.nonce = Encode(std::string(11, 'n'));
  badData.data = "not base64!";
  std::string sealed = Decode(row.data, -1);
  // "two" gives three ciphertext bytes, so index 2 is the last one before the tag. The base64
  // stays canonical and only the seal can fail.
  sealed[2] ^= 0x04;
  flipped.data = Encode(sealed);

  LineChain otherKey(std::string(32, '\x12'), testAAD);
  // Without this step the second line would already fail as a chain fault, and the key would never
  // be tried.
  otherKey.advance(first);
  LineChain otherAAD(kKey, [](uint64_t s, const std::string& p) { return "other|" + std::to_string(s) + "|" + p; });
  otherAAD.advance(first);

  struct Case {
    const char* name;
    const LineChain* chain;
    std::string line;
    Fault fault;
  } cases[] = {
      {"good", &chain, second, Fault::none},
      {"not json", &chain, "garbage\n", Fault::row},
      {"unknown member", &chain, second.substr(0, second.size() - 2) + ",\"x\":1}\n", Fault::row},
      {"trailing bytes", &chain, second.substr(0, second.size() - 1) + "x\n", Fault::row},
      {"sequence skips", &chain, lineOf(seqSkip), Fault::chain},
      {"sequence repeats", &chain, lineOf(seqBack), Fault::chain},
      {"previous wrong", &chain, lineOf(prevWrong), Fault::chain},
      {"first line replayed", &chain, first, Fault::chain},
      {"strict but spaced", &chain, spaced, Fault::none},
      {"strict but reordered", &chain, reordered, Fault::none},
      {"sequence with a leading zero", &chain, std::regex_replace(second, std::regex("\"sequence\":2"), "\"sequence\":02"),
       Fault::row},
      {"sequence as text", &chain, std::regex_replace(second, std::regex("\"sequence\":2"), "\"sequence\":\"2\""),
       Fault::row},
      {"nonce of 11 bytes", &chain, lineOf(shortNonce), Fault::encoding},
      {"data with loose bits", &chain, lineOf(looseBits), Fault::encoding},
      {"data with lone padding", &chain, lineOf(lonePad), Fault::encoding},
      {"data empty", &chain, lineOf(emptyData), Fault::auth},
      {"data not base64", &chain, lineOf(badData), Fault::encoding},
      {"data flipped", &chain, lineOf(flipped), Fault::auth},
      {"other key", &otherKey, second, Fault::auth},
      {"other additional data", &otherAAD, second, Fault::auth},
  };
  // open is const, so no case moves a chain and their order does not matter.
  for (const auto& tc : cases) {
    std::string plain;
    EXPECT_EQ(tc.chain->open(tc.line, plain), tc.fault) << tc.name;
    if (tc.fault != Fault::none) {
      // A refused line must leave no plaintext with the caller, not even in part.
      EXPECT_TRUE(plain.empty()) << tc.name;
    }
  }
}

TEST(LineChain, RefusesKeyOfWrongLength) {
  // 16 bytes is a valid AES key length, but the chain takes 32 only.
  EXPECT_EQ(CodeOf([] { LineChain(std::string(16, 'k'), testAAD); }), "invalid_channel_key");
}

std::vector<std::pair<LineReader::Result, std::string>> readAll(const std::string& bytes) {
  TempDir dir;
  std::string path = dir.file("log");
  testing::writeFile(path, bytes);
  int fd = ::open(path.c_str(), O_RDONLY);
  LineReader reader(fd);
  std::vector<std::pair<LineReader::Result, std::string>> out;
  for (;;) {
    std::string_view line;
    LineReader::Result r = reader.next(line);
    // The view lasts only until the next call, so the line is copied.
    out.emplace_back(r, r == LineReader::Result::line ? std::string(line) : "");
    if (r != LineReader::Result::line) break;
  }
  ::close(fd);
  return out;
}

TEST(LineReader, SplitsCompleteLines) {
  using R = LineReader::Result;
  // With its newline this line is 524288 bytes, exactly the buffer; the next one is a byte longer.
  std::string exact(kLineBufferBytes - 1, 'a');
  std::string over(kLineBufferBytes, 'b');
  std::string nearEdge(kLineBufferBytes - 10, 'c');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<R, std::string>> want;
  } cases[] = {
      {"empty file", "", {{R::end, ""}}},
      {"one line", "a\n", {{R::line, "a\n"}, {R::end, ""}}},
      {"two lines", "a\nbc\n", {{R::line, "a\n"}, {R::line, "bc\n"}, {R::end, ""}}},
      {"empty line", "\n", {{R::line, "\n"}, {R::end, ""}}},
      {"torn last line", "a\nbc", {{R::line, "a\n"}, {R::torn, ""}}},
      {"only torn", "abc", {{R::torn, ""}}},
      {"line fills the buffer", exact + "\n", {{R::line, exact + "\n"}, {R::end, ""}}},
      {"line over the buffer", over + "\n", {{R::tooLong, ""}}},
      // A short line followed by one that crosses the first buffer fill.
      {"line across refills", "x\n" + nearEdge + "\nyz\n",
       {{R::line, "x\n"}, {R::line, nearEdge + "\n"}, {R::line, "yz\n"}, {R::end, ""}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(readAll(tc.bytes), tc.want) << tc.name;
  }
}

TEST(LineReader, ReadErrorIsReported) {
  TempDir dir;
  // A directory descriptor cannot be read: read(2) fails with EISDIR.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  LineReader reader(fd);
  std::string_view line;
  // A failed read must not pass for the end of the file, or a log would seem complete when it was
  // not read.
  EXPECT_EQ(reader.next(line), LineReader::Result::error);
  ::close(fd);
}

}  // namespace
}  // namespace security
