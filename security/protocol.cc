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
  if (publicKey.size() != 32) throw Rejected("invalid_signer");
  if (encoded == nullptr || encoded->size() > kMaxSignedBody) throw Rejected("invalid_body");
  const std::string& body = *encoded;
  std::string signature;
  try {
    signature = signer->sign(body);
  } catch (...) {
    throw Rejected("signer_failed");
  }
  if (!Ed25519Verify(publicKey, body, signature)) throw Rejected("signer_failed");
  return Signed{Encode(body), Encode(signature)};
}

std::string verifiedBody(const Signed& s, std::string_view key) {
  std::string body = Decode(s.body, -1);
  std::string signature = Decode(s.signature, 64);
  std::string publicKey = Decode(key, 32);
  if (!Ed25519Verify(publicKey, body, signature)) throw Rejected("bad_signature");
  return body;
}

std::string requestHash(const Request& r) { return Hash(Canonical(r)); }

bool listOK(const std::vector<std::string>& xs, bool actions) {
  if (xs.empty() || xs.size() > 128) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& x : xs) {
    if (!(actions ? isActionID(x) : isID(x)) || !seen.insert(x).second) return false;
  }
  return true;
}

}  // namespace security
