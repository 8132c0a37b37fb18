// Pieces of the AMT power-on that its own sources and tests share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace security::wake {

// Namespaces and resource URIs of the WS-Management documents.
inline constexpr std::string_view kSOAPEnvelopeNS = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kAddressingNS = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
inline constexpr std::string_view kWSManNS = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd";
inline constexpr std::string_view kIdentityNS = "http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd";
inline constexpr std::string_view kPowerServiceURI =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService";
inline constexpr std::string_view kComputerSystemURI =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ComputerSystem";

// The parts of a valid firmware endpoint that a connection needs.
struct AMTEndpoint {
  std::string address;    // IP literal without brackets (an IPv4-mapped IPv6 address unmapped)
  std::string authority;  // host and port as written in the URL
};

// Checks the endpoint URL (scheme, user information, query, fragment, path,
// port, private address literal); empty when it is not acceptable.
std::optional<AMTEndpoint> ParseAMTEndpoint(std::string_view url);

// Lowercase hexadecimal of the bytes.
std::string LowerHex(std::string_view bytes);

// Lowercase hex digest of `data` with "MD5" or "SHA-256"; empty for another name.
std::string HexDigest(std::string_view algorithm, std::string_view data);

}  // namespace security::wake
