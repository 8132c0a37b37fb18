/*
 * Seals and opens messages with AES-256-GCM and binds each to a context that travels in clear.
 * Protect checks context and size, draws a nonce and passes the context's canonical JSON to seal
 * as additional data. Unprotect compares the contexts, decodes both texts and gives the same JSON
 * to open, so an edited context fails authentication. The overloads that take a key build a cipher
 * for one call and hand on to those that take a kept one.
 */
#include "security/protected.h"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

// The cipher implementation is fetched once for the process: an explicit
// fetch avoids the implicit provider lookup on every initialisation.
const EVP_CIPHER* aes256gcm() {
  // The static is set once and keeps even a null result, so after a failed fetch each later call
  // throws too.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw std::runtime_error("AES-256-GCM unavailable");
  return cipher;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

struct AEAD::State {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  ~State() {
    // Freeing a context cleanses its key schedule.
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

AEAD::AEAD(std::string_view key) {
  if (key.size() != kKeyBytes) throw Rejected("invalid_channel_key");
  // Held locally until setup is complete: if a step throws, ~State frees what was allocated, and
  // freeing a null context does nothing.
  auto s = std::make_unique<State>();
  s->encrypt = EVP_CIPHER_CTX_new();
  s->decrypt = EVP_CIPHER_CTX_new();
  if (s->encrypt == nullptr || s->decrypt == nullptr ||
      EVP_EncryptInit_ex2(s->encrypt, aes256gcm(), bytes(key), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(s->decrypt, aes256gcm(), bytes(key), nullptr, nullptr) != 1) {
    throw std::runtime_error("AES-256-GCM setup failed");
  }
  state_ = std::move(s);
}

// These are defined here because unique_ptr needs the complete State to delete it. A moved-from
// object holds no state and must not seal or open.
AEAD::~AEAD() = default;
AEAD::AEAD(AEAD&&) noexcept = default;
AEAD& AEAD::operator=(AEAD&&) noexcept = default;

std::string AEAD::seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const {
  // OpenSSL takes lengths as int, so the bounds keep the casts below in range. Room for the tag
  // keeps the result within what open accepts.
  if (nonce.size() != kNonceBytes || plaintext.size() > size_t(INT_MAX) - kTagBytes || aad.size() > size_t(INT_MAX)) {
    throw std::invalid_argument("AES-256-GCM seal: bad nonce or size");
  }
  EVP_CIPHER_CTX* ctx = state_->encrypt;
  std::string out(plaintext.size() + kTagBytes, '\0');
  // An update with a null output takes its input as additional data, which must precede the
  // plaintext. The plaintext update then overwrites `len`, so len + tail counts ciphertext alone.
  int len = 0, tail = 0;
  // The default GCM nonce length is 12 bytes, so only the nonce changes here.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, bytes(nonce), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, bytes(out), &len, bytes(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, bytes(out) + len, &tail) != 1 || size_t(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagBytes), bytes(out) + plaintext.size()) != 1) {
    throw std::runtime_error("AES-256-GCM seal failed");
  }
  return out;
}

bool AEAD::open(std::string_view nonce, std::string_view sealed, std::string_view aad, std::string& plaintext) const {
  plaintext.clear();
  if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes || sealed.size() > size_t(INT_MAX) ||
      aad.size() > size_t(INT_MAX)) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = state_->decrypt;
  size_t n = sealed.size() - kTagBytes;
  std::string out(n, '\0');
  // A copy, because the control call that sets the tag takes a pointer to non-const data.
  std::string tag(sealed.substr(n));
  int len = 0, tail = 0;
  // The final call compares the tag, so it must be set before that. Until then the decrypted bytes
  // are unverified and stay in `out`.
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes(nonce), nullptr) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) == 1) &&
            EVP_DecryptUpdate(ctx, bytes(out), &len, bytes(sealed), int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagBytes), bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx, bytes(out) + len, &tail) == 1 && size_t(len + tail) == n;
  if (!ok) {
    // Nothing of an unauthenticated message leaves this function.
    Wipe(out);
    return false;
  }
  plaintext = std::move(out);
  return true;
}

AEAD gcm(std::string_view key) { return AEAD(key); }

bool validContext(const Context& c) {
  return c.version == 1 && (c.kind == "command" || c.kind == "receipt") && isID(c.network) && isID(c.sender) &&
         isID(c.target) && isID(c.keyID) && c.sender != c.target;
}

Protected Protect(std::string_view raw, const Context& c, std::string_view key) {
  // Checked before the cipher is made, so a bad context is reported ahead of a bad key. The other
  // overload repeats the check because it can be called directly.
  if (!validContext(c) || raw.size() > kMaxProtectedPayload) throw Rejected("invalid_context");
  return Protect(raw, c, gcm(key));
}

Protected Protect(std::string_view raw, const Context& c, const AEAD& aead) {
  if (!validContext(c) || raw.size() > kMaxProtectedPayload) throw Rejected("invalid_context");
  // A nonce must not repeat under one key: GCM would lose both secrecy and authentication.
  std::string nonce = RandomBytes(AEAD::kNonceBytes);
  std::string sealed = aead.seal(nonce, raw, Canonical(c));
  return Protected{c, Encode(nonce), Encode(sealed)};
}

std::string Unprotect(const Protected& p, const Context& expected, std::string_view key) {
  if (!validContext(expected) || !(p.context == expected)) throw Rejected("channel_context_mismatch");
  return Unprotect(p, expected, gcm(key));
}

std::string Unprotect(const Protected& p, const Context& expected, const AEAD& aead) {
  if (!validContext(expected) || !(p.context == expected)) throw Rejected("channel_context_mismatch");
  std::string nonce = Decode(p.nonce, AEAD::kNonceBytes);
  // Refuse an oversize ciphertext by its text length before decoding it.
  constexpr size_t kMaxSealed = kMaxProtectedPayload + AEAD::kTagBytes;
  // The limit is 131088 bytes, so the text may have 131090 / 3 * 4 = 174784 characters.
  if (p.ciphertext.size() > (kMaxSealed + 2) / 3 * 4) throw Rejected("invalid_ciphertext");
  std::string sealed;
  // Any decoding refusal becomes the one ciphertext code, while those of the nonce above pass
  // through unchanged.
  try {
    sealed = Decode(p.ciphertext, -1);
  } catch (const Rejected&) {
    throw Rejected("invalid_ciphertext");
  }
  if (sealed.size() > kMaxSealed) throw Rejected("invalid_ciphertext");
  std::string plaintext;
  if (!aead.open(nonce, sealed, Canonical(expected), plaintext)) throw Rejected("ciphertext_auth_failed");
  return plaintext;
}

}  // namespace security
