// The owner capability block and the protocol numbers it carries.
//
// The block is a fixed 351-byte region of the program's read-only data that
// follows 256 bytes of 0xFF; as built it holds a begin marker, a compact
// JSON map of protocol numbers and an end marker. It is read as it lies in
// the program image on every call, so patching the program file changes the
// answer without a rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace security {

inline constexpr size_t kCapabilityFill = 256;
inline constexpr size_t kCapabilityBlock = 351;
inline constexpr std::string_view kCapabilityBegin = "VMR_OWNER_CAPS_V1_BEGIN|";
inline constexpr std::string_view kCapabilityEnd = "|VMR_OWNER_CAPS_V1_END";

// The block with its markers cut (either marker may be missing).
std::string UpdateProtocolsJSON();
// The block's protocol numbers, or an empty map when it does not decode.
std::map<std::string, int64_t> UpdateProtocols();

// The same two steps over any 351-byte block.
std::string capabilityJSON(std::string_view block);
std::map<std::string, int64_t> capabilityProtocols(std::string_view block);

}  // namespace security
