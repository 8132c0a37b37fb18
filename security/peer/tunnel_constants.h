// The fixed values of the pinned peer tunnel. Every device must use exactly
// these: the protocol-id prefix and the exporter label enter the ALPN
// negotiation and the key export, so a device with other values can never
// complete a session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace security::tunnel {

// The versioned ASCII prefix of the protocol id (15 bytes).
inline constexpr std::string_view kProtocolPrefix = "orvande-pair/1/";
// The label of the TLS exporter that yields the channel keys (28 bytes).
inline constexpr std::string_view kExporterLabel = "EXPORTER-orvande-channel-v01";
static_assert(kProtocolPrefix.size() == 15);
static_assert(kExporterLabel.size() == 28);

// Hex digits of the pair hash that follow the prefix; the protocol id is 55
// bytes long.
inline constexpr size_t kProtocolHashDigits = 40;
// Bytes of keying material exported after the handshake: two directional
// keys and the key id source.
inline constexpr size_t kExportBytes = 96;

// Frame bodies are 1 to 262144 bytes long, after a 4-byte big-endian length.
inline constexpr size_t kMaxFrame = 262144;
inline constexpr size_t kFrameHeader = 4;

// A session serves at most this many exchanges and this long.
inline constexpr uint64_t kMaxExchanges = 65536;
inline constexpr std::chrono::seconds kMaxSessionAge{900};
// The handshake's and one exchange's time bound.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};
inline constexpr std::chrono::seconds kExchangeTimeout{30};

// The certificate of one side is valid from 60 seconds before its creation
// to 3600 seconds after.
inline constexpr int64_t kCertificateBackdate = 60;
inline constexpr int64_t kCertificateLifetime = 3600;

}  // namespace security::tunnel
