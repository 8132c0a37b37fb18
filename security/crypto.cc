#include "security/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

#include "security/rejected.h"

namespace security {
// The key object's owner has external linkage because Ed25519Signer::State
// holds one.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

SecretBytes::SecretBytes(std::string&& bytes) noexcept : data_(std::move(bytes)) {
  // After the move `bytes` is empty, but a short string's characters were
  // copied out of its own storage and are still there.
  if (bytes.capacity() >= data_.size()) {
    bytes.resize(data_.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  bytes.clear();
}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept : data_(o.data_) { o.clear(); }

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    clear();
    data_ = o.data_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    data_ = o.data_;
    o.clear();
  }
  return *this;
}

void SecretBytes::clear() noexcept { Wipe(data_); }

void Wipe(std::string& s) noexcept {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void ReserveWiping(std::string& s, size_t more) {
  if (s.capacity() - s.size() >= more) return;
  std::string bigger;
  bigger.reserve(std::max(s.capacity() * 2, s.size() + more));
  bigger.append(s);
  s.swap(bigger);
  // `bigger` holds the old buffer now; bytes past its end (taken out of the
  // string earlier) are wiped too.
  bigger.resize(bigger.capacity());
  Wipe(bigger);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

SecretBytes HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           mac, &len) == nullptr ||
      len != 32) {
    OPENSSL_cleanse(mac, sizeof mac);
    throw std::runtime_error("hmac failed");
  }
  SecretBytes out(std::string_view(reinterpret_cast<const char*>(mac), len));
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
thread_local VerificationMemo* activeMemo = nullptr;
}  // namespace

VerificationMemo::VerificationMemo() : previous_(activeMemo) { activeMemo = this; }

VerificationMemo::~VerificationMemo() { activeMemo = previous_; }

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  VerificationMemo* memo = activeMemo;
  if (!memo) return ed25519VerifyUncached(publicKey, message, signature);
  while (memo->previous_ != nullptr) memo = memo->previous_;
  // The exact bytes are kept and compared: copying a message costs less
  // than hashing it, and a hit needs all three equal.
  const std::string bySignature(signature);
  auto [first, last] = memo->verified_.equal_range(bySignature);
  for (auto it = first; it != last; ++it) {
    if (it->second.publicKey == publicKey && it->second.message == message) return true;
  }
  if (!ed25519VerifyUncached(publicKey, message, signature)) return false;
  const size_t bytes = message.size() + publicKey.size() + signature.size();
  if (bytes > VerificationMemo::kMaxBytes) return true;
  if (memo->bytes_ + bytes > VerificationMemo::kMaxBytes) {
    memo->verified_.clear();
    memo->bytes_ = 0;
  }
  memo->verified_.emplace(bySignature, VerificationMemo::KeyAndMessage{std::string(publicKey), std::string(message)});
  memo->bytes_ += bytes;
  return true;
}

namespace {

// The OpenSSL key object of a raw Ed25519 public key, built once per key and
// shared by all threads: a process verifies with few keys (owner, subject
// and device keys), and building the object costs about as much as the
// verification's own setup. The cache forgets everything when it is full.
std::shared_ptr<EVP_PKEY> publicKeyObject(std::string_view raw) {
  static constexpr size_t kMaxKeys = 256;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<EVP_PKEY>, std::less<>> keys;
  {
    std::lock_guard lock(mu);
    auto it = keys.find(raw);
    if (it != keys.end()) return it->second;
  }
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), 32), PkeyDeleter());
  if (!key) return nullptr;
  std::lock_guard lock(mu);
  if (keys.size() >= kMaxKeys) keys.clear();
  keys.emplace(std::string(raw), key);
  return key;
}

}  // namespace

namespace {
thread_local uint64_t threadVerifications = 0;
}  // namespace

uint64_t ed25519ThreadVerifications() { return threadVerifications; }

bool ed25519VerifyUncached(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  ++threadVerifications;
  std::shared_ptr<EVP_PKEY> key = publicKeyObject(publicKey);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes(signature), 64, bytes(message), message.size()) == 1;
}

struct Ed25519Signer::State {
  std::mutex mu;
  SecretBytes key;
  Pkey pkey;
};

Ed25519Signer::Ed25519Signer(std::string_view privateKey) : state_(std::make_unique<State>()) {
  if (privateKey.size() != 64) throw Rejected("invalid_signer");
  state_->key = SecretBytes(privateKey);
  state_->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, state_->key.data(), 32));
  if (!state_->pkey) throw Rejected("invalid_signer");
}

Ed25519Signer::~Ed25519Signer() { close(); }

void Ed25519Signer::close() noexcept {
  std::lock_guard lock(state_->mu);
  state_->key.clear();
  state_->pkey.reset();
}

std::string Ed25519Signer::publicKey() const {
  std::lock_guard lock(state_->mu);
  if (state_->key.size() != 64) return {};
  return std::string(state_->key.view().substr(32));
}

std::string Ed25519Signer::sign(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  if (!state_->pkey) throw std::runtime_error("signer closed");
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != 64) {
    throw std::runtime_error("ed25519 signing failed");
  }
  return sig;
}

SecretBytes GenerateEd25519Key() {
  // Room for seed and public key from the start, so the buffer never moves
  // and no freed copy of the seed is left behind.
  std::string key;
  key.reserve(64);
  {
    std::string seed = RandomBytes(32);
    key.append(seed);
    Wipe(seed);
  }
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(key), 32));
  key.resize(64);
  size_t len = 32;
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(key.data()) + 32, &len) != 1 ||
      len != 32) {
    Wipe(key);
    throw std::runtime_error("ed25519 key generation failed");
  }
  SecretBytes out(key);
  Wipe(key);
  return out;
}

namespace {

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// The encodings, sign bit cleared, of the y coordinates of every Ed25519
// point of small order (order 1, 2, 4 or 8), canonical and not. On the curve
// -x^2 + y^2 = 1 + d x^2 y^2 over p = 2^255 - 19 they are: y = 1 (the
// identity), y = p - 1 (order 2), y = 0 (order 4), and the two y of order 8,
// whose double has y = 0: from x^2 = -y^2 follows d y^4 + 2 y^2 - 1 = 0, so
// y^2 = (-1 +- sqrt(1 + d)) / d. The y below 19 also have the non-canonical
// encodings y + p (p and p + 1 fit in 255 bits).
std::vector<std::array<unsigned char, 32>> computeSmallOrderEncodings() {
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  auto num = [] { return Bn(BN_new()); };
  Bn p = num(), d = num(), t = num(), one = num();
  bool ok = ctx && p && d && t && one && BN_set_word(one.get(), 1) && BN_lshift(p.get(), one.get(), 255) &&
            BN_sub_word(p.get(), 19);
  // d = -121665 / 121666 mod p.
  Bn den = num(), inv = num();
  ok = ok && den && inv && BN_set_word(den.get(), 121666) && BN_mod_inverse(inv.get(), den.get(), p.get(), ctx.get()) &&
       BN_set_word(d.get(), 121665) && BN_mod_mul(d.get(), d.get(), inv.get(), p.get(), ctx.get()) &&
       BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  Bn root = num(), dInv = num();
  ok = ok && root && dInv && BN_mod_add(t.get(), one.get(), d.get(), p.get(), ctx.get()) &&
       BN_mod_sqrt(root.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_inverse(dInv.get(), d.get(), p.get(), ctx.get());
  if (!ok) throw std::runtime_error("small order table failed");

  std::vector<Bn> ys;
  auto add = [&](unsigned long w) {
    Bn y = num();
    if (!y || !BN_set_word(y.get(), w)) throw std::runtime_error("small order table failed");
    ys.push_back(std::move(y));
  };
  add(0);
  add(1);
  {
    Bn y = num();
    if (!y || !BN_sub(y.get(), p.get(), one.get())) throw std::runtime_error("small order table failed");
    ys.push_back(std::move(y));
  }
  for (int sign : {1, -1}) {
    Bn y2 = num(), y = num();
    if (!y2 || !y) throw std::runtime_error("small order table failed");
    bool step = sign > 0 ? BN_mod_sub(y2.get(), root.get(), one.get(), p.get(), ctx.get())
                         : BN_mod_sub(y2.get(), p.get(), root.get(), p.get(), ctx.get()) &&
                               BN_mod_sub(y2.get(), y2.get(), one.get(), p.get(), ctx.get());
    if (!step || !BN_mod_mul(y2.get(), y2.get(), dInv.get(), p.get(), ctx.get())) {
      throw std::runtime_error("small order table failed");
    }
    // Only one of the two is a square; BN_mod_sqrt fails on the other.
    ERR_set_mark();
    bool square = BN_mod_sqrt(y.get(), y2.get(), p.get(), ctx.get()) != nullptr;
    ERR_pop_to_mark();
    if (!square) continue;
    Bn negated = num();
    if (!negated || !BN_sub(negated.get(), p.get(), y.get())) throw std::runtime_error("small order table failed");
    ys.push_back(std::move(y));
    ys.push_back(std::move(negated));
  }
  if (ys.size() != 5) throw std::runtime_error("small order table failed");
  for (unsigned long w : {0ul, 1ul}) {
    Bn y = num();
    if (!y || !BN_copy(y.get(), p.get()) || !BN_add_word(y.get(), w)) throw std::runtime_error("small order table failed");
    ys.push_back(std::move(y));
  }

  std::vector<std::array<unsigned char, 32>> out;
  for (const Bn& y : ys) {
    std::array<unsigned char, 32> e{};
    if (BN_bn2lebinpad(y.get(), e.data(), 32) != 32) throw std::runtime_error("small order table failed");
    out.push_back(e);
  }
  return out;
}

}  // namespace

const std::vector<std::array<unsigned char, 32>>& smallOrderEncodings() {
  static const std::vector<std::array<unsigned char, 32>> table = computeSmallOrderEncodings();
  return table;
}

bool publicKeyOK(std::string_view publicKey) {
  if (publicKey.size() != 32) return false;
  std::array<unsigned char, 32> e;
  std::copy(publicKey.begin(), publicKey.end(), e.begin());
  e[31] &= 0x7f;  // the sign of x: both points of each y have the same order
  for (const auto& bad : smallOrderEncodings()) {
    if (e == bad) return false;
  }
  return true;
}

}  // namespace security
