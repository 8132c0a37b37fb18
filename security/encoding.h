// Hashes, strict base64, identifier patterns and the small predicates that
// every record check uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace security {

// Largest value of every time, revision, sequence and epoch (2^53-1).
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

// Lowercase hex SHA-256 of the bytes, 64 characters.
std::string Hash(std::string_view bytes);

// Lowercase hex of the bytes.
std::string Hex(std::string_view bytes);

// Whether s is exactly n lowercase hex digits.
bool isLowerHex(std::string_view s, size_t n);

// Padded standard base64 (RFC 4648 section 4).
std::string Encode(std::string_view bytes);

// Strict canonical padded standard base64 decoding. `n` is the exact byte
// length demanded, or negative for any length. Throws Rejected "oversize"
// (more than 262144 characters) or "invalid_encoding".
std::string Decode(std::string_view text, int64_t n);

// The same check without exceptions: false where Decode refuses (the
// length limit aside).
bool decodeCanonical(std::string_view text, int64_t n, std::string& out);

// Whether decodeCanonical accepts the text as exactly `n` bytes; the decoded
// bytes are wiped, since the text may hold a key.
bool isCanonicalBase64(std::string_view text, int64_t n);

// Lenient base64 reading used for byte-string fields of JSON records: line
// breaks are ignored and the unused bits need not be zero, but the alphabet
// and the padding must be right. Returns false when the text is not base64.
bool DecodeLenient(std::string_view text, std::string& out);

// Unpadded URL-safe base64 (RFC 4648 section 5) and its strict inverse.
std::string EncodeURL(std::string_view bytes);
bool DecodeURL(std::string_view text, std::string& out);

// Identifier patterns; each must match the whole text.
bool isID(std::string_view s);               // [A-Za-z0-9_-]{1,100}
bool isActionID(std::string_view s);         // 2 to 6 dot-joined [a-z][a-z0-9]* words
bool isHashID(std::string_view s);           // [a-f0-9]{64}
bool isServiceToolID(std::string_view s);    // [a-zA-Z0-9_-]{8,80}
bool isServiceToolHash(std::string_view s);  // [a-f0-9]{64}

// A validity window in whole Unix seconds: 0 < a < b <= 2^53-1.
bool timeOK(int64_t a, int64_t b);

// Whether xs holds an element equal to s (exact byte comparison).
bool contains(const std::vector<std::string>& xs, std::string_view s);

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool validUTF8(std::string_view s);

}  // namespace security
