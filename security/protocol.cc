/*
 * Turns bytes into base64 envelopes and back, stopping at the first failed check with a Rejected
 * code. For a DecodedRequest, decode fills an Envelope once, and open reads the codes kept there
 * before it verifies a signature. The openers, unverifiedCommand and hash each fill what they need
 * on first use, so callers may call them in any order.
 */
#include "security/protocol.h"

#include <unordered_set>

namespace security {

Signed signBytes(const std::string& body, const Signer* signer) { return signBytes(&body, signer); }

Signed signBytes(const std::string* encoded, const Signer* signer) {
  if (signer == nullptr) throw Rejected("invalid_signer");
  std::string publicKey;
  try {
    publicKey = signer->publicKey();
  } catch (...) {
    throw Rejected("invalid_signer");
  }
  // The signer is judged before the body, so a call with both wrong reports invalid_signer.
  if (publicKey.size() != 32) throw Rejected("invalid_signer");
  if (encoded == nullptr || encoded->size() > kMaxSignedBody) throw Rejected("invalid_body");
  const std::string& body = *encoded;
  std::string signature;
  try {
    signature = signer->sign(body);
  } catch (...) {
    throw Rejected("signer_failed");
  }
  // Checking the fresh signature against the signer's own public key keeps an envelope that no
  // verifier could open from leaving here.
  if (!Ed25519Verify(publicKey, body, signature)) throw Rejected("signer_failed");
  return Signed{Encode(body), Encode(signature)};
}

std::string verifiedBody(const Signed& s, std::string_view key) {
  std::string body = Decode(s.body, -1);
  std::string signature = Decode(s.signature, 64);
  std::string publicKey = decodePublicKey(key);
  if (!Ed25519Verify(publicKey, body, signature)) throw Rejected("bad_signature");
  return body;
}

std::string decodePublicKey(std::string_view key) {
  std::string raw = Decode(key, 32);
  if (!publicKeyOK(raw)) throw Rejected("invalid_encoding");
  return raw;
}

std::string requestHash(const Request& r) { return Hash(Canonical(r)); }

template <class T>
void DecodedRequest::decode(const Signed& s, Envelope<T>& e) {
  if (e.decoded) return;
  // Only Rejected becomes a kept code. Any other exception passes through with decoded still
  // false, so the next call decodes again.
  auto attempt = [](std::string& code, auto&& f) {
    try {
      f();
    } catch (const Rejected& r) {
      code = r.code();
    }
  };
  attempt(e.bodyCode, [&] { e.body = Decode(s.body, -1); });
  attempt(e.signatureCode, [&] { e.signature = Decode(s.signature, 64); });
  // With an undecodable body the record is not read and recordCode stays empty, so callers must
  // test bodyCode first.
  if (e.bodyCode.empty()) attempt(e.recordCode, [&] { Strict(e.body, e.record); });
  e.decoded = true;
}

template <class T>
const T& DecodedRequest::open(const Signed& s, Envelope<T>& e, std::string_view key) {
  decode(s, e);
  if (!e.bodyCode.empty()) throw Rejected(e.bodyCode);
  if (!e.signatureCode.empty()) throw Rejected(e.signatureCode);
  std::string publicKey = decodePublicKey(key);
  // Only the last key that verified is remembered. After key A passes and key B fails, A is still
  // kept and skips the signature check when it returns.
  if (e.verifiedKey != key) {
    if (!Ed25519Verify(publicKey, e.body, e.signature)) throw Rejected("bad_signature");
    e.verifiedKey = std::string(key);
  }
  // The record was parsed before the signature check, but its fault is reported only after it, in
  // the order openSigned uses.
  if (!e.recordCode.empty()) throw Rejected(e.recordCode);
  return e.record;
}

const Command& DecodedRequest::unverifiedCommand() {
  decode(request_.command, command_);
  if (!command_.bodyCode.empty()) throw Rejected(command_.bodyCode);
  if (!command_.recordCode.empty()) throw Rejected(command_.recordCode);
  return command_.record;
}

const Grant& DecodedRequest::openGrant(std::string_view key) { return open(request_.grant, grant_, key); }

const Command& DecodedRequest::openCommand(std::string_view key) { return open(request_.command, command_, key); }

const std::string& DecodedRequest::hash() {
  // An empty string marks the hash as not yet computed.
  if (hash_.empty()) hash_ = requestHash(request_);
  return hash_;
}

bool listOK(const std::vector<std::string>& xs, bool actions) {
  if (xs.empty() || xs.size() > 128) return false;
  for (const auto& x : xs) {
    if (!(actions ? isActionID(x) : isID(x))) return false;
  }
  // Grants and policies name a handful of actions and resources: comparing
  // each pair costs less than building a set, which a longer list still gets.
  constexpr size_t kPairwise = 16;
  // At the limit of 16 entries this makes at most 16 * 15 / 2 = 120 comparisons.
  if (xs.size() <= kPairwise) {
    for (size_t i = 1; i < xs.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (xs[i] == xs[j]) return false;
      }
    }
    return true;
  }
  // The views point into xs, which stays unchanged while the set lives.
  std::unordered_set<std::string_view> seen;
  for (const auto& x : xs) {
    if (!seen.insert(x).second) return false;
  }
  return true;
}

std::string memoryDigest(const Signed& p) { return Hash(Canonical(p)); }

}  // namespace security
