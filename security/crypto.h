// Key material and the primitives every subsystem signs, verifies and draws
// randomness with. All of them go through OpenSSL 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace security {

// Bytes that hold key material; wiped with OPENSSL_cleanse when destroyed,
// reassigned or cleared.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : data_(bytes) {}
  explicit SecretBytes(const char* bytes) : data_(bytes) {}
  // Takes the bytes of a string that is going away (a decoded key, say)
  // without leaving a copy behind: a long string hands over its buffer, a
  // short one's inline storage is wiped.
  explicit SecretBytes(std::string&& bytes) noexcept;
  SecretBytes(const SecretBytes& o) : data_(o.data_) {}
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { clear(); }

  void clear() noexcept;
  std::string_view view() const { return data_; }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(data_.data()); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

 private:
  std::string data_;
};

// Wipes the bytes of a plain string that held a secret for a moment.
void Wipe(std::string& s) noexcept;

// Makes room in `s` for `more` bytes. When its buffer must move for them,
// the buffer it leaves is wiped whole before it is freed, so a string that
// grows while it holds a secret gives no part of it back.
void ReserveWiping(std::string& s, size_t more);

// `n` bytes from the system's cryptographic random source.
std::string RandomBytes(size_t n);

// HMAC-SHA-256 of `data` under `key`: the 32 raw bytes of the tag.
SecretBytes HMACSHA256(std::string_view key, std::string_view data);

// Whether two byte strings are equal, in time that depends only on their
// lengths (strings of different lengths are unequal).
bool constantTimeEqual(std::string_view a, std::string_view b);

// Plain Ed25519 verification of `signature` over `message` with a 32-byte
// public key. False for any malformed input.
// While a VerificationMemo is alive on the calling thread, a success is
// remembered there and the same bytes verify again without the curve
// arithmetic.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);
// The same, always doing the curve arithmetic.
bool ed25519VerifyUncached(std::string_view publicKey, std::string_view message, std::string_view signature);
// How many verifications did the curve arithmetic on the calling thread so
// far: what shows that one exchange verifies each signature once.
uint64_t ed25519ThreadVerifications();

// Remembers, for the current thread and while it lives, which exact (key,
// message, signature) triples verified. A success for the same bytes is
// always a success, so one operation that verifies a request twice (the
// engine does, after recording its attempt) pays for the curve arithmetic
// once, and a pass of many pages that proves the same peer record on every
// page pays for it once per pass. A memo made while another is alive on the
// thread adds to the outermost one, so a step of a larger operation that
// opens its own memo still finds what the operation verified before it;
// everything is forgotten when the outermost memo ends, and also whenever
// the remembered messages would pass kMaxBytes, so a memo that lives for a
// long pass stays small.
class VerificationMemo {
 public:
  static constexpr size_t kMaxBytes = size_t(1) << 20;
  VerificationMemo();
  ~VerificationMemo();
  VerificationMemo(const VerificationMemo&) = delete;
  VerificationMemo& operator=(const VerificationMemo&) = delete;

 private:
  friend bool Ed25519Verify(std::string_view, std::string_view, std::string_view);
  struct KeyAndMessage {
    std::string publicKey, message;
  };
  // By signature: a lookup compares the key and the message of the few
  // entries under the same signature, whatever the memo holds.
  std::unordered_multimap<std::string, KeyAndMessage> verified_;
  size_t bytes_ = 0;
  VerificationMemo* previous_;
};

// A signer gives its 32-byte public key and signs messages. Implementations
// must be safe to share between threads.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string publicKey() const = 0;
  // Signs the exact bytes; throws on failure.
  virtual std::string sign(std::string_view message) const = 0;
};

// An Ed25519 signer over a 64-byte private key (32-byte seed, then the public
// key). The key is wiped when the signer is destroyed or closed.
class Ed25519Signer : public Signer {
 public:
  // Throws Rejected("invalid_signer") unless the key is 64 bytes.
  explicit Ed25519Signer(std::string_view privateKey);
  ~Ed25519Signer() override;
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  std::string publicKey() const override;
  std::string sign(std::string_view message) const override;
  // Wipes the key; later signatures fail.
  void close() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A fresh Ed25519 private key in the 64-byte form (seed, then public key).
SecretBytes GenerateEd25519Key();

// Whether a raw Ed25519 public key may be trusted: 32 bytes and not the
// encoding of a point of small order. A small-order key verifies forged
// signatures made without any private key (the identity point verifies the
// signature R = identity, S = 0 on every message), so each one is refused,
// with either sign bit and in non-canonical form too.
bool publicKeyOK(std::string_view publicKey);

// The 32-byte encodings, sign bit cleared, that publicKeyOK refuses.
const std::vector<std::array<unsigned char, 32>>& smallOrderEncodings();

}  // namespace security
