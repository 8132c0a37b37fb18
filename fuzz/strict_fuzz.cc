// Feeds arbitrary bytes to the strict reader as a request and as a local
// policy, and to envelope opening. Any refusal must be a Rejected code; a
// document that is accepted must re-encode to a canonical form that decodes
// to itself. The bytes are also written as a JSON string and as map keys:
// the canonical writer must always give valid UTF-8 that the strict reader
// takes back, and never two keys that read alike. Last, the bytes are signed
// with a fixed key and opened as a command, a grant and a receipt, so the
// reading after the signature check is reached; there every refusal must be
// one of the strict reader's codes.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "security/policy.h"
#include "security/protocol.h"

namespace {

// The fixed signing key: a constant seed, then its public key.
const security::SecretBytes& fixedKey() {
  static const security::SecretBytes key = [] {
    std::string k(32, '\x2a');
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(k.data()), 32),
        EVP_PKEY_free);
    k.resize(64);
    size_t len = 32;
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(k.data()) + 32, &len) != 1) {
      abort();
    }
    return security::SecretBytes(k);
  }();
  return key;
}

bool strictCode(const std::string& code) {
  return code == "invalid_json" || code == "json_limits" || code == "duplicate_or_invalid_key" ||
         code == "trailing_json" || code == "invalid_schema";
}

// Opens a correctly signed envelope of the raw bytes as T. The signature
// always verifies, so only the strict reader may refuse.
template <class T>
void openSignedBody(const security::Signed& s, const std::string& publicKey) {
  T out;
  try {
    security::openSigned(s, publicKey, out);
  } catch (const security::Rejected& e) {
    if (!strictCode(e.code())) abort();
  }
}

template <class T>
void strictRoundTrip(std::string_view raw) {
  T out;
  try {
    security::Strict(raw, out);
  } catch (const security::Rejected&) {
    return;
  }
  std::string canonical = security::Canonical(out);
  T again;
  try {
    security::Strict(canonical, again);
  } catch (const security::Rejected&) {
    // A record decoded from a document that fits the limits re-encodes into
    // one that may exceed them only through escaping; anything else is a bug.
    if (canonical.size() <= raw.size()) abort();
    return;
  }
  if (security::Canonical(again) != canonical) abort();
}

struct Keys {
  security::Map<int64_t> m;
  static constexpr auto fields() { return std::tuple{security::json::field("m", &Keys::m)}; }
};

void writtenText(std::string_view raw) {
  std::string text(raw);
  std::string written = security::Canonical(text);
  if (!security::validUTF8(written)) abort();
  std::string back;
  try {
    security::Strict(written, back);
  } catch (const security::Rejected&) {
    if (written.size() <= security::json::kDefaultMaxBytes) abort();
    return;
  }
  if (security::validUTF8(text) && back != text) abort();

  Keys k;
  k.m[std::string(raw.substr(0, raw.size() / 2))] = 1;
  k.m[std::string(raw.substr(raw.size() / 2))] = 2;
  std::string map;
  try {
    map = security::Canonical(k);
  } catch (const security::Rejected&) {
    return;
  }
  try {
    security::Strict<Keys>(map);
  } catch (const security::Rejected& r) {
    if (r.code() == "duplicate_or_invalid_key") abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  strictRoundTrip<security::Request>(raw);
  strictRoundTrip<security::LocalPolicy>(raw);
  writtenText(raw);

  // Envelope opening: the first 44 bytes as the key text, the rest split in
  // half into body and signature texts.
  std::string_view key = raw.substr(0, std::min<size_t>(44, raw.size()));
  std::string_view rest = raw.substr(key.size());
  security::Signed s{std::string(rest.substr(0, rest.size() / 2)), std::string(rest.substr(rest.size() / 2))};
  security::Command c;
  try {
    security::openSigned(s, key, c);
  } catch (const security::Rejected&) {
  }

  if (raw.size() <= security::kMaxSignedBody) {
    static const security::Ed25519Signer signer(fixedKey().view());
    static const std::string publicKey = security::Encode(std::string(fixedKey().view().substr(32)));
    security::Signed body = security::signBytes(std::string(raw), &signer);
    openSignedBody<security::Command>(body, publicKey);
    openSignedBody<security::Grant>(body, publicKey);
    openSignedBody<security::Receipt>(body, publicKey);
  }
  return 0;
}
