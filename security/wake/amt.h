// Power-on of a machine through its Intel AMT firmware: one WS-Management
// exchange over HTTPS with a pinned leaf certificate and HTTP Digest
// authentication. Every failure, whatever its cause, is the one error ErrAMT.
#pragma once

#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/record.h"
#include "security/rejected.h"
#include "security/wake/context.h"

namespace security::json {

// A secret carried as JSON text (the AMT password of a broker request).
template <>
struct Codec<SecretBytes> {
  static bool decode(Value& v, SecretBytes& out, Failure& f) {
    if (v.kind != Value::Kind::String) return f.fail("expected a string");
    out = SecretBytes(v.text);
    Wipe(v.text);
    return true;
  }
  static void encode(Writer& w, const SecretBytes& s) { w.string(s.view()); }
  static bool empty(const SecretBytes& s) { return s.empty(); }
};

}  // namespace security::json

namespace security::wake {

inline constexpr std::string_view kErrAMTText = "amt_request_not_confirmed";

// The one error of this package's AMT half; every failure throws a copy.
extern const Rejected ErrAMT;

// The port and path every firmware endpoint must use.
inline constexpr std::string_view kAMTPort = "16993";
inline constexpr std::string_view kAMTPath = "/wsman";

struct AMTConfig {
  std::string endpoint;            // https://<private IP literal>:16993/wsman
  std::string certificate_sha256;  // hex SHA-256 of the firmware's leaf certificate (DER), either case
  std::string username;            // 1 to 64 printable ASCII bytes, no '"' or '\'
  SecretBytes password;            // 1 to 256 printable ASCII bytes, no '"' or '\'

  static constexpr auto fields() {
    return std::tuple{json::field("endpoint", &AMTConfig::endpoint),
                      json::field("certificate_sha256", &AMTConfig::certificate_sha256),
                      json::field("username", &AMTConfig::username), json::field("password", &AMTConfig::password)};
  }

  // A pure check of the settings; throws ErrAMT.
  void Validate() const;

  // Asks the firmware to power the machine on and returns only when it
  // confirmed the change; throws ErrAMT otherwise. `ctx` bounds the whole
  // exchange. A failure after the authenticated request was sent leaves the
  // machine's state uncertain.
  void PowerOn(const Context& ctx) const;
};

// The unauthenticated probe document (a WS-Management identity request).
std::string AMTIdentifySOAP();

// The RequestPowerStateChange document that asks for power state 2 (on).
std::string AMTPowerOnSOAP(std::string_view endpoint, std::string_view messageID);

// The Authorization header value that answers a Digest challenge (MD5 or
// SHA-256, with or without quality of protection "auth"); throws ErrAMT when
// the challenge cannot be used.
std::string DigestAuthorization(std::string_view challenge, std::string_view user, std::string_view password,
                                std::string_view method, std::string_view path, std::string_view clientNonce);

// Accepts only a SOAP reply that relates to `messageID` and carries one
// RequestPowerStateChange output with ReturnValue 0; throws ErrAMT.
void validatePowerResponse(std::string_view body, std::string_view messageID);

}  // namespace security::wake
