/*
 * Derives a cipher from the journal text and uses it to seal and open records in two forms. The
 * vault pair keeps nonce and ciphertext as separate base64 strings; the raw pair joins them as
 * bytes. Opening needs the key and additional data used for sealing.
 */
#include "security/broker/sealed.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "security/crypto.h"
#include "security/encoding.h"

namespace security {

std::string sealed::aad(std::string_view label, std::initializer_list<std::string_view> identities) {
  std::string out(label);
  bool first = true;
  for (auto id : identities) {
    // An empty identity still gets its bar, so positions hold: {"a", "", "b"} gives "a||b" after
    // the label.
    if (!first) out += '|';
    first = false;
    out += id;
  }
  return out;
}

SecretBytes stateKeyFor(std::string_view journal) {
  SecretBytes key(Decode(journal, 32));
  return HMACSHA256(key.view(), sealed::kStateKeyLabel);
}

AEAD stateCipherFor(std::string_view journal) {
  SecretBytes derived = stateKeyFor(journal);
  return AEAD(derived.view());
}

MemoryVault sealVault(const AEAD& cipher, std::string_view plaintext, std::string_view aad) {
  std::string nonce = RandomBytes(AEAD::kNonceBytes);
  return MemoryVault{Encode(nonce), Encode(cipher.seal(nonce, plaintext, aad))};
}

bool openVault(const AEAD& cipher, const MemoryVault& vault, std::string_view aad, std::string& plaintext) {
  std::string nonce, data;
  if (!decodeCanonical(vault.nonce, AEAD::kNonceBytes, nonce) || !decodeCanonical(vault.data, -1, data)) return false;
  return cipher.open(nonce, data, aad, plaintext);
}

std::string sealRaw(const AEAD& cipher, std::string_view plaintext, std::string_view aad) {
  std::string nonce = RandomBytes(AEAD::kNonceBytes);
  return nonce + cipher.seal(nonce, plaintext, aad);
}

bool openRaw(const AEAD& cipher, std::string_view raw, std::string_view aad, std::string& plaintext) {
  // The least is 12 + 16 = 28 bytes, an empty plaintext. Below 12 the second substr would throw
  // instead of returning false.
  if (raw.size() < AEAD::kNonceBytes + AEAD::kTagBytes) return false;
  return cipher.open(raw.substr(0, AEAD::kNonceBytes), raw.substr(AEAD::kNonceBytes), aad, plaintext);
}

}  // namespace security
