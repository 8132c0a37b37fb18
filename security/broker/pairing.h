// The records both halves of pairing exchange: the pair request a joiner
// sends, the pair response an inviter returns, and the MAC that binds either
// packet to the invitation's secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/protocol.h"
#include "security/record.h"

namespace security {

// The body of a pair request, built by the joiner and checked by the inviter.
struct PairRequest {
  int64_t version = 0;
  std::string kind;
  std::string invitation;
  std::string network;
  std::string target;
  std::string peer;
  std::string publicKey;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &PairRequest::version), field("kind", &PairRequest::kind),
                      field("invitation", &PairRequest::invitation), field("network", &PairRequest::network),
                      field("target", &PairRequest::target),   field("peer", &PairRequest::peer),
                      field("public_key", &PairRequest::publicKey)};
  }
};

// The body of a pair response: the inviter's identity, the joiner's and the
// owner-signed grant that enrolls the joiner. Its keys are declared in byte
// order, which is the order the inviter writes them in.
struct joinResponse {
  std::string deviceKey;
  Signed grant;
  std::string invitation;
  std::string kind;
  std::string network;
  std::string ownerKey;
  std::string peer;
  std::string publicKey;
  std::string target;
  int64_t version = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("device_key", &joinResponse::deviceKey), field("grant", &joinResponse::grant),
                      field("invitation", &joinResponse::invitation), field("kind", &joinResponse::kind),
                      field("network", &joinResponse::network),     field("owner_key", &joinResponse::ownerKey),
                      field("peer", &joinResponse::peer),           field("public_key", &joinResponse::publicKey),
                      field("target", &joinResponse::target),       field("version", &joinResponse::version)};
  }
  bool operator==(const joinResponse&) const = default;
};

// The id of a peer's grant in a network: "peer-" and the peer's device id.
std::string peerGrantID(std::string_view device);

// HMAC-SHA-256 keyed with the 32 bytes of `secret` (padded standard base64)
// over the packet body exactly as it travels, as padded standard base64.
// The only refusal is Decode's, for a secret that is not 32 bytes.
std::string pairMAC(std::string_view secret, std::string_view body);

// Whether `mac` is the MAC of `body` under `secret`, compared in constant
// time. False for an undecodable secret.
bool pairMACMatches(std::string_view secret, std::string_view body, std::string_view mac);

}  // namespace security
