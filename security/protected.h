// Protected messages: payloads sealed with AES-256-GCM under a 32-byte key,
// bound to a clear context through the additional authenticated data. The
// cipher here is the one AES-256-GCM of the system; the action ledger and the
// other encrypted logs use it with their own keys and additional data.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/record.h"

namespace security {

// Largest payload that Protect seals and Unprotect opens.
inline constexpr size_t kMaxProtectedPayload = 131072;

// AES-256 in GCM mode with a 12-byte nonce and a 16-byte tag, over one key.
// One object serves one thread at a time; the key schedule is kept, so many
// messages under one key cost no new key setup.
class AEAD {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kNonceBytes = 12;
  static constexpr size_t kTagBytes = 16;

  // Throws Rejected "invalid_channel_key" unless the key is 32 bytes.
  explicit AEAD(std::string_view key);
  ~AEAD();
  AEAD(AEAD&&) noexcept;
  AEAD& operator=(AEAD&&) noexcept;
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // The ciphertext followed by the tag. The nonce must be 12 bytes.
  std::string seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const;
  // The plaintext, or false when the message does not authenticate (wrong
  // key, nonce, additional data or altered bytes) or is shorter than a tag.
  bool open(std::string_view nonce, std::string_view sealed, std::string_view aad, std::string& plaintext) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The cipher over `key`; "invalid_channel_key" for a key that is not 32 bytes.
AEAD gcm(std::string_view key);

// The clear context of a protected message; its canonical JSON is the
// additional data of the seal.
struct Context {
  int64_t version = 0;
  std::string kind;  // "command" or "receipt"
  std::string network;
  std::string sender;
  std::string target;
  std::string keyID;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &Context::version), field("kind", &Context::kind),
                      field("network", &Context::network), field("sender", &Context::sender),
                      field("target", &Context::target),   field("key_id", &Context::keyID)};
  }
  bool operator==(const Context&) const = default;
};

// The message that travels: the context in clear, the base64 nonce and the
// base64 ciphertext with its tag.
struct Protected {
  Context context;
  std::string nonce;
  std::string ciphertext;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("context", &Protected::context), field("nonce", &Protected::nonce),
                      field("ciphertext", &Protected::ciphertext)};
  }
  bool operator==(const Protected&) const = default;
};

// Version 1, kind "command" or "receipt", identifiers throughout, and a
// sender that is not the target.
bool validContext(const Context& c);

// Seals `raw` for context `c`. Throws Rejected "invalid_context" (bad context
// or more than 131072 bytes) or "invalid_channel_key".
Protected Protect(std::string_view raw, const Context& c, std::string_view key);

// Opens `p`, which must carry exactly the context `expected`. Throws Rejected
// "channel_context_mismatch", "invalid_channel_key", "oversize" or
// "invalid_encoding" (the nonce), "invalid_ciphertext" or
// "ciphertext_auth_failed".
std::string Unprotect(const Protected& p, const Context& expected, std::string_view key);

// The same two over a cipher kept for the key, for a sender or receiver of
// many messages under one key: the same bytes, the same fresh random nonce
// per message and the same refusals in the same order, less the key's
// ("invalid_channel_key" was settled when the cipher was made).
Protected Protect(std::string_view raw, const Context& c, const AEAD& aead);
std::string Unprotect(const Protected& p, const Context& expected, const AEAD& aead);

}  // namespace security
