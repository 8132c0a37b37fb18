/*
 * Decides whether a session context or a remembered context may be signed with the device's key,
 * and signs it once every check has passed. Both signers go the same way: policy and signer, then
 * the audience, then the context's fields against policy, audience and clock. The first failing
 * stage throws Rejected with its own code, while the helper predicates report through their return
 * value. No state is kept between calls, and the caller supplies the time.
 */
#include "security/session_proof.h"

#include "security/encoding.h"
#include "security/url.h"

namespace security {
namespace {

bool requestIDOK(std::string_view id) { return isID(id) && id.size() >= 16 && id.size() <= 80; }

bool nonceOK(std::string_view nonce) {
  std::string raw;
  return DecodeURL(nonce, raw) && raw.size() == 32;
}

// Steps shared by both signers: the policy, then the signer against the
// policy's device key.
void checkPolicyAndSigner(const LocalPolicy& policy, const Signer* signer) {
  // Runs before deviceKey is used below, so the signer is compared with a validated policy.
  policy.Validate();
  if (signer == nullptr) throw Rejected("invalid_signer");
  const std::string pub = signer->publicKey();
  if (pub.size() != 32 || Encode(pub) != policy.deviceKey) throw Rejected("device_signer_mismatch");
}

bool windowOK(int64_t issued, int64_t expires) {
  // The outer bounds are tested before the subtraction, which therefore cannot overflow. An empty
  // window, such as 100 to 100, is refused, and a window of exactly kProofLifetime is accepted.
  return issued >= 1 && issued < expires && expires <= kMaxSafeInteger && expires - issued <= kProofLifetime;
}

// Allows no clock skew: a window from 100 to 130 accepts now from 100 to 129.
bool sessionOK(const SessionContext& c, const LocalPolicy& p, std::string_view audience, int64_t now) {
  return c.version == 1 && c.kind == "session" && (c.purpose == "bind" || c.purpose == "restore") &&
         c.audience == audience && p.networks.count(c.network) != 0 && c.device == p.device &&
         isID(c.loginDevice) && requestIDOK(c.requestID) && nonceOK(c.nonce) && c.generation >= 1 &&
         c.generation <= uint64_t(kMaxSafeInteger) && isLowerHex(c.resultKeyHash, 64) &&
         windowOK(c.issued, c.expires) && c.issued <= now && now < c.expires;
}

// Unlike a session context, this accepts generation 0 and tolerates kRememberedSkew on both ends
// of the window. The range of now is tested before the skew is added or subtracted.
bool rememberedOK(const RememberedContext& c, const LocalPolicy& p, std::string_view audience, int64_t now) {
  return c.version == 1 && c.kind == "remembered-session" &&
         (c.purpose == "login" || c.purpose == "bind" || c.purpose == "refresh" || c.purpose == "bridge") &&
         c.audience == audience && p.networks.count(c.network) != 0 && c.device == p.device &&
         requestIDOK(c.requestID) && c.publicKey == p.deviceKey && nonceOK(c.nonce) &&
         c.generation <= uint64_t(kMaxSafeInteger) && isLowerHex(c.resultKeyHash, 64) &&
         windowOK(c.issued, c.expires) && now >= 1 && now <= kMaxSafeInteger && c.issued <= now + kRememberedSkew &&
         c.expires > now - kRememberedSkew;
}

}  // namespace

bool audienceOK(std::string_view audience) {
  constexpr std::string_view scheme = "https://";
  // An empty audience already fails the scheme comparison, so back() is not called on an empty
  // view.
  if (audience.substr(0, scheme.size()) != scheme || audience.back() != '/') return false;
  for (char c : audience) {
    // No query, no fragment, and nothing a URL would have to escape.
    if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
  }
  std::string_view rest = audience.substr(scheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return false;
  return urlAuthorityOK(authority);
}

Signed SignSession(const SessionContext& c, const LocalPolicy& policy, std::string_view audience, const Signer* signer,
                   int64_t now) {
  checkPolicyAndSigner(policy, signer);
  if (audience.size() > kMaxSessionAudience || !audienceOK(audience)) throw Rejected("invalid_session_audience");
  if (!sessionOK(c, policy, audience, now)) throw Rejected("session_context_denied");
  // A bind has to name the signing device as its login device; a restore may name another one.
  if (c.purpose == "bind" && c.loginDevice != c.device) throw Rejected("session_binding_identity_mismatch");
  return SignWith(c, signer);
}

Signed SignRemembered(const RememberedContext& c, const LocalPolicy& policy, std::string_view audience,
                      const Signer* signer, int64_t now) {
  checkPolicyAndSigner(policy, signer);
  if (!audienceOK(audience)) throw Rejected("invalid_audience");
  if (!rememberedOK(c, policy, audience, now)) throw Rejected("remembered_context_denied");
  return SignWith(c, signer);
}

}  // namespace security
