/*
 * Checks the capability block as the getters report it, as raw bytes in the running program's own
 * file, and through the decoder on hand-made blocks. The block helper gives those the real length,
 * so padding and missing markers are tested at full size.
 */
#include "security/broker/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace security {
namespace {

// A block of exactly 351 bytes: the markers around `json`, filled with
// `fill` before the end marker.
std::string block(const std::string& json, char fill = ' ', bool begin = true, bool end = true) {
  std::string b = begin ? std::string(kCapabilityBegin) : "";
  b += json;
  size_t tail = end ? kCapabilityEnd.size() : 0;
  // With both markers, json may take up to 351 - 24 - 22 = 305 characters; a longer one would wrap
  // this unsigned count.
  b += std::string(kCapabilityBlock - b.size() - tail, fill);
  if (end) b += kCapabilityEnd;
  return b;
}

TEST(Capabilities, BuiltBlockCarriesTheTenProtocols) {
  std::map<std::string, int64_t> want = {
      {"shared_memory_protocol", 1},         {"question_reply_protocol", 1},
      {"memory_projection_protocol", 1},     {"conversation_protocol", 2},
      {"conversation_rollover_protocol", 1}, {"conversation_source_protocol", 1},
      {"provider_invocation_protocol", 2},   {"task_journal_admission_protocol", 2},
      {"task_journal_protocol", 1},          {"task_transcript_protocol", 1},
  };
  EXPECT_EQ(UpdateProtocols(), want);
  EXPECT_EQ(UpdateProtocolsJSON().size(), 305u);
  EXPECT_EQ(UpdateProtocolsJSON().front(), '{');
}

TEST(Capabilities, BlockLiesInTheProgramFileAfterTheFill) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fill is part of the search so that a copy of the begin marker elsewhere in the file does
  // not match.
  std::string needle = std::string(kCapabilityFill, '\xff') + std::string(kCapabilityBegin);
  size_t at = image.find(needle);
  ASSERT_NE(at, std::string::npos);
  std::string found = image.substr(at + kCapabilityFill, kCapabilityBlock);
  EXPECT_EQ(capabilityProtocols(found), UpdateProtocols());
  // The end marker takes the last 22 bytes, from offset 329, which ties the region's layout to
  // kCapabilityBlock.
  EXPECT_EQ(found.substr(kCapabilityBlock - kCapabilityEnd.size()), kCapabilityEnd);
}

// An empty want means the whole block is refused, even where another member is fine.
// 9223372036854775808 is one above the largest int64_t.
TEST(Capabilities, DecodingTable) {
  struct Case {
    const char* name;
    std::string block;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {"short map padded with spaces", block(R"({"wake_protocol":3})"), {{"wake_protocol", 3}}},
      {"padded with zero bytes", block(R"({"wake_protocol":3})", '\0'), {}},
      {"fraction spoils the whole map", block(R"({"wake_protocol":3,"conversation_protocol":2.5})"), {}},
      {"exponent", block(R"({"wake_protocol":1e2})"), {}},
      {"beyond 64 bits", block(R"({"wake_protocol":9223372036854775808})"), {}},
      {"negative kept", block(R"({"wake_protocol":-4})"), {{"wake_protocol", -4}}},
      {"repeated name keeps the last", block(R"({"a":1,"a":2})"), {{"a", 2}}},
      {"leading white space", block(R"(  {"a":1})"), {{"a", 1}}},
      {"no begin marker", block(R"({"a":1})", ' ', false), {{"a", 1}}},
      {"no end marker, white-space fill", block(R"({"a":1})", ' ', true, false), {{"a", 1}}},
      {"not an object", block(R"([1])"), {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.block.size(), kCapabilityBlock) << c.name;
    EXPECT_EQ(capabilityProtocols(c.block), c.want) << c.name;
  }
  // Without the end marker but with trailing marker-like text, decoding fails.
  std::string b = block(R"({"a":1})", ' ', true, false);
  // Overwriting the last four spaces keeps the length at 351. The text is not the full end marker,
  // so it is not cut and still follows the closing brace when the block is parsed.
  b.replace(b.size() - 4, 4, "|END");
  EXPECT_TRUE(capabilityProtocols(b).empty());
}

}  // namespace
}  // namespace security
