// Session proofs for the owner's web front end. The front end, served from
// one pinned web origin, asks the node to vouch for a login session: the node
// signs a short-lived context with its device key that binds the session's
// request id, nonce, generation and result key to this device, one of its
// networks and that origin. Nothing is stored; the checks below decide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

// A login session context (purposes "bind" and "restore").
struct SessionContext {
  int64_t version = 0;
  std::string kind;
  std::string purpose;
  std::string audience;
  std::string network;
  std::string device;
  std::string loginDevice;
  std::string requestID;
  std::string nonce;
  uint64_t generation = 0;
  std::string resultKeyHash;
  int64_t issued = 0;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &SessionContext::version),
                      field("kind", &SessionContext::kind),
                      field("purpose", &SessionContext::purpose),
                      field("audience", &SessionContext::audience),
                      field("network", &SessionContext::network),
                      field("device", &SessionContext::device),
                      field("login_device", &SessionContext::loginDevice),
                      field("request_id", &SessionContext::requestID),
                      field("nonce", &SessionContext::nonce),
                      field("generation", &SessionContext::generation),
                      field("result_key_hash", &SessionContext::resultKeyHash),
                      field("issued", &SessionContext::issued),
                      field("expires", &SessionContext::expires)};
  }
};

// A remembered-session context (purposes "login", "bind", "refresh" and
// "bridge").
struct RememberedContext {
  int64_t version = 0;
  std::string kind;
  std::string purpose;
  std::string audience;
  std::string network;
  std::string device;
  std::string requestID;
  std::string publicKey;
  std::string nonce;
  uint64_t generation = 0;
  std::string resultKeyHash;
  int64_t issued = 0;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &RememberedContext::version),
                      field("kind", &RememberedContext::kind),
                      field("purpose", &RememberedContext::purpose),
                      field("audience", &RememberedContext::audience),
                      field("network", &RememberedContext::network),
                      field("device", &RememberedContext::device),
                      field("request_id", &RememberedContext::requestID),
                      field("public_key", &RememberedContext::publicKey),
                      field("nonce", &RememberedContext::nonce),
                      field("generation", &RememberedContext::generation),
                      field("result_key_hash", &RememberedContext::resultKeyHash),
                      field("issued", &RememberedContext::issued),
                      field("expires", &RememberedContext::expires)};
  }
};

// The pinned web origin as it lies in "session-origin.json".
struct SessionOrigin {
  std::string audience;
  static constexpr auto fields() { return std::tuple{json::field("audience", &SessionOrigin::audience)}; }
};

// Longest context lifetime and the clock skew a remembered context allows,
// in seconds.
inline constexpr int64_t kProofLifetime = 60;
inline constexpr int64_t kRememberedSkew = 120;
// Longest session audience in bytes.
inline constexpr size_t kMaxSessionAudience = 2048;

// Whether an audience is an "https" URL with a non-empty host name, no user
// information, no query and no fragment, ending with "/".
bool audienceOK(std::string_view audience);

// Checks the policy, the signer against the policy's device key, the
// audience and every rule of the context at `now` (Unix seconds), then signs
// the context's exact JSON with the signer. Refusals: the policy's codes,
// "invalid_signer", "device_signer_mismatch", "invalid_session_audience",
// "session_context_denied", "session_binding_identity_mismatch".
Signed SignSession(const SessionContext& c, const LocalPolicy& policy, std::string_view audience, const Signer* signer,
                   int64_t now);

// The same for a remembered context, which allows two minutes of clock skew
// either way. Refusals: the policy's codes, "invalid_signer",
// "device_signer_mismatch", "invalid_audience", "remembered_context_denied".
Signed SignRemembered(const RememberedContext& c, const LocalPolicy& policy, std::string_view audience,
                      const Signer* signer, int64_t now);

}  // namespace security
