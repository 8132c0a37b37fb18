/*
 * Lays the capability block into the program image at compile time and decodes the protocol
 * numbers back out of it at run time. Both public getters start from a fresh byte copy of the
 * region, which goes through marker cutting and then, for the map, through JSON parsing. No
 * decoded result is kept between calls.
 */
#include "security/broker/status.h"

#include <array>
#include <limits>

#include "security/json.h"

namespace security {
namespace {

constexpr std::string_view kBuiltMap =
    "{\"shared_memory_protocol\":1,\"question_reply_protocol\":1,\"memory_projection_protocol\":1,"
    "\"conversation_protocol\":2,\"conversation_rollover_protocol\":1,\"conversation_source_protocol\":1,"
    "\"provider_invocation_protocol\":2,\"task_journal_admission_protocol\":2,\"task_journal_protocol\":1,"
    "\"task_transcript_protocol\":1}";
// The parts are 24, 305 and 22 bytes, which add up to 351. A map edit that changes its length,
// such as 2 becoming 10, stops the build here.
static_assert(kCapabilityBegin.size() + kBuiltMap.size() + kCapabilityEnd.size() == kCapabilityBlock);

constexpr std::array<unsigned char, kCapabilityFill + kCapabilityBlock> buildRegion() {
  std::array<unsigned char, kCapabilityFill + kCapabilityBlock> r{};
  size_t at = 0;
  for (; at < kCapabilityFill; ++at) r[at] = 0xFF;
  for (std::string_view part : {kCapabilityBegin, kBuiltMap, kCapabilityEnd}) {
    for (char c : part) r[at++] = static_cast<unsigned char>(c);
  }
  return r;
}

}  // namespace

// Kept in the image even though nothing names it from outside, and read
// through a volatile pointer so the compiler never folds its content in.
extern const std::array<unsigned char, kCapabilityFill + kCapabilityBlock> kOwnerCapabilityRegion;
// With constinit the bytes are part of the image itself; if they were filled in at startup, the
// program file would not hold them.
[[gnu::used]] constinit const std::array<unsigned char, kCapabilityFill + kCapabilityBlock> kOwnerCapabilityRegion =
    buildRegion();

std::string capabilityJSON(std::string_view block) {
  if (block.substr(0, kCapabilityBegin.size()) == kCapabilityBegin) block.remove_prefix(kCapabilityBegin.size());
  // The size test comes first because the subtraction would wrap on a block shorter than 22 bytes.
  if (block.size() >= kCapabilityEnd.size() && block.substr(block.size() - kCapabilityEnd.size()) == kCapabilityEnd) {
    block.remove_suffix(kCapabilityEnd.size());
  }
  return std::string(block);
}

std::map<std::string, int64_t> capabilityProtocols(std::string_view block) {
  json::Value v;
  std::map<std::string, int64_t> out;
  // One bad member empties the whole map, so a caller never gets part of a block. An empty object
  // gives the same result as a failure.
  if (!json::ParseLoose(capabilityJSON(block), v) || v.kind != json::Value::Kind::Object) return {};
  for (const auto& m : v.members) {
    int64_t n;
    if (m.value.kind != json::Value::Kind::Number ||
        !json::ParseInteger(m.value.text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), n)) {
      return {};
    }
    out[m.key] = n;  // a repeated name keeps its last value
  }
  return out;
}

// The block as it lies in the image.
static std::string imageBlock() {
  const volatile unsigned char* p = kOwnerCapabilityRegion.data() + kCapabilityFill;
  std::string block(kCapabilityBlock, '\0');
  for (size_t i = 0; i < kCapabilityBlock; ++i) block[i] = static_cast<char>(p[i]);
  return block;
}

std::string UpdateProtocolsJSON() { return capabilityJSON(imageBlock()); }

std::map<std::string, int64_t> UpdateProtocols() { return capabilityProtocols(imageBlock()); }

}  // namespace security
