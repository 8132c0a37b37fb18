/*
 * Turns bytes into lowercase hex, padded base64 and URL-safe base64, and reads base64 back at two
 * levels of strictness. Decode and isCanonicalBase64 rest on decodeCanonical, which accepts one
 * spelling for each byte string. DecodeLenient and DecodeURL rest on decodePadded, the first after
 * dropping line breaks, the second adding a re-encoding check. The predicates after them judge
 * identifiers, time windows and UTF-8 over the whole text. Apart from the digest and the
 * per-thread context in Hash, calls share no mutable state.
 */
#include "security/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "security/crypto.h"
#include "security/rejected.h"

namespace security {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Counts characters of text, not bytes: 262144 characters hold 196608 bytes. Decode applies it,
// while decodeCanonical is bounded only by the int length OpenSSL takes.
constexpr size_t kMaxBase64Text = 262144;

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// all_of is true for an empty range, so it is the lower bound that refuses an empty identifier.
bool idOfLength(std::string_view s, size_t lo, size_t hi) {
  return s.size() >= lo && s.size() <= hi && std::all_of(s.begin(), s.end(), idChar);
}

constexpr int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes padded standard base64 without line breaks; false on any grammar
// fault. The unused bits of the last quantum are ignored here.
bool decodePadded(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places,
        // and nothing but padding after it.
        if (i + 4 != text.size() || j < 2) return false;
        ++pad;
        v[j] = 0;
        continue;
      }
      // Catches data after padding: in "Zg=a" the third place sets pad and the fourth is refused
      // here.
      if (pad) return false;
      v[j] = base64Value(c);
      if (v[j] < 0) return false;
    }
    // Four 6-bit values make 24 bits. In "Zg==" Z is 25 and g is 32, giving 0x660000: the top byte
    // is 'f', and two pads suppress the other two.
    uint32_t q = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(char(q >> 16));
    if (pad < 2) out.push_back(char((q >> 8) & 0xff));
    if (pad < 1) out.push_back(char(q & 0xff));
  }
  return true;
}

}  // namespace

std::string Hash(std::string_view bytes) {
  // The digest is fetched once for the process and each thread keeps one
  // context: the implicit lookup and setup per call cost more than hashing
  // a short record.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    // A failed allocation leaves null, which the check below turns into an exception and
    // EVP_MD_CTX_free accepts.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = context.ctx;
  if (sha256 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx, md, &len) != 1 ||
      len != 32) {
    // Not a Rejected, so Code reports it as internal_error and not as a refusal of the input.
    throw std::runtime_error("sha256 failed");
  }
  return Hex(std::string_view(reinterpret_cast<const char*>(md), 32));
}

std::string Hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(2 * bytes.size());
  // The byte must be unsigned: as a negative char, 0xfb would index before the start of kHex.
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

bool isLowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string Encode(std::string_view bytes) {
  // Rounds up to whole groups, so 4 bytes take 4 * (6 / 3) = 8 characters. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
  }
  return out;
}

// On false, out may hold part of the decoded bytes, so a caller that may be reading a key has to
// wipe it, as Decode and isCanonicalBase64 do.
bool decodeCanonical(std::string_view text, int64_t n, std::string& out) {
  out.clear();
  if (text.empty()) return n <= 0;
  if (text.size() % 4 != 0 || text.size() > size_t(INT32_MAX)) return false;
  size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  // EVP_DecodeBlock writes three bytes for each group and counts padding as zero bytes, so the
  // buffer is sized for full groups and cut by pad afterwards.
  out.resize(text.size() / 4 * 3);
  int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (got < 0 || size_t(got) != out.size()) return false;
  out.resize(out.size() - pad);
  if (n >= 0 && out.size() != size_t(n)) return false;
  // The text is the one Encode writes for these bytes exactly when every
  // character before the padding is of the alphabet (no white space, no
  // padding inside) and the unused low bits of the last character are zero.
  // This refuses every spelling that re-encoding would, without a copy.
  static constexpr std::array<signed char, 256> values = [] {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = 0; c < 256; ++c) t[size_t(c)] = static_cast<signed char>(base64Value(char(c)));
    return t;
  }();
  // The text has at least four characters and pad is at most two, so body is at least 2 and
  // text[body - 1] exists. For "====" body is 2 and the loop meets '=', which has no value.
  size_t body = text.size() - pad;
  for (size_t i = 0; i < body; ++i) {
    if (values[static_cast<unsigned char>(text[i])] < 0) return false;
  }
  int last = values[static_cast<unsigned char>(text[body - 1])];
  // One pad leaves two unused bits and two pads leave four. In "Zm9vYh==" h is 33 and 33 & 0xf is
  // 1, so it is refused; g, 32, passes.
  return pad == 0 || (last & (pad == 1 ? 0x3 : 0xf)) == 0;
}

bool isCanonicalBase64(std::string_view text, int64_t n) {
  std::string raw;
  const bool ok = decodeCanonical(text, n, raw);
  Wipe(raw);
  return ok;
}

std::string Decode(std::string_view text, int64_t n) {
  if (text.size() > kMaxBase64Text) throw Rejected("oversize");
  std::string out;
  if (!decodeCanonical(text, n, out)) {
    // What was decoded before the refusal may be part of a key.
    Wipe(out);
    throw Rejected("invalid_encoding");
  }
  return out;
}

bool DecodeLenient(std::string_view text, std::string& out) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  return decodePadded(compact, out);
}

std::string EncodeURL(std::string_view bytes) {
  std::string s = Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

bool DecodeURL(std::string_view text, std::string& out) {
  // A single leftover character carries six bits, too few for a byte, so no encoding has this
  // length.
  if (text.size() % 4 == 1) return false;
  std::string s(text);
  for (char& c : s) {
    // Refuses the standard symbols before the mapping below, which would otherwise make '+' and
    // '-' read alike.
    if (c == '+' || c == '/' || c == '=') return false;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  s.append((4 - s.size() % 4) % 4, '=');
  // decodePadded ignores unused bits, so "-_9" yields the same bytes as "-_8"; encoding them again
  // gives "-_8" and exposes the difference.
  return decodePadded(s, out) && EncodeURL(out) == text;
}

bool isID(std::string_view s) { return idOfLength(s, 1, 100); }

bool isServiceToolID(std::string_view s) { return idOfLength(s, 8, 80); }

bool isHashID(std::string_view s) { return isLowerHex(s, 64); }

bool isServiceToolHash(std::string_view s) { return isLowerHex(s, 64); }

bool isActionID(std::string_view s) {
  int words = 0;
  size_t i = 0;
  while (true) {
    // Runs at the start of each word, so a leading dot, a double dot, a trailing dot and a leading
    // digit all fail here.
    if (i >= s.size() || s[i] < 'a' || s[i] > 'z') return false;
    ++i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9'))) ++i;
    ++words;
    if (i == s.size()) break;
    if (s[i] != '.') return false;
    ++i;
  }
  return words >= 2 && words <= 6;
}

bool timeOK(int64_t a, int64_t b) { return 0 < a && a < b && b <= kMaxSafeInteger; }

bool contains(const std::vector<std::string>& xs, std::string_view s) {
  return std::find(xs.begin(), xs.end(), s) != xs.end();
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set top bit anywhere in the word means a non-ASCII byte. Which byte it is does not
      // matter, so the machine's byte order has no effect; the code below then goes one character
      // at a time.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 could only begin overlong forms and 0x80 to 0xbf are continuation bytes, so
    // they fall through to the refusal.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      // Below 0x90 the value would fit in three bytes, and above 0x8f after 0xf4 it would pass
      // U+10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // Must come before the reads of p[i + 1] and beyond, which would otherwise run past the end of
    // a truncated sequence.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace security
