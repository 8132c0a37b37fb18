// The records both halves of pairing exchange: the pair request a joiner
// sends, the pair response an inviter returns, and the MAC that binds either
// packet to the invitation's secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/policy.h"
#include "security/protocol.h"
#include "security/encoding.h"
#include "security/record.h"

namespace security {

// A pair request or response with its MAC under the invitation's secret.
struct PairPacket {
  std::string body;
  std::string mac;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("body", &PairPacket::body), field("mac", &PairPacket::mac)};
  }
  bool operator==(const PairPacket&) const = default;
};

// An invitation into a network; the last four fields are set only once it
// has been used.
struct Invitation {
  int64_t version = 0;
  std::string id;
  std::string secret;
  std::string network;
  std::string target;
  std::string ownerKey;
  std::string deviceKey;
  int64_t expires = 0;
  std::string requestHash;
  std::optional<PairPacket> response;
  std::string oldPolicyHash;
  std::optional<LocalPolicy> newPolicy;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("version", &Invitation::version),
                      field("id", &Invitation::id),
                      field("secret", &Invitation::secret),
                      field("network", &Invitation::network),
                      field("target", &Invitation::target),
                      field("owner_key", &Invitation::ownerKey),
                      field("device_key", &Invitation::deviceKey),
                      field("expires", &Invitation::expires),
                      field("request_hash", &Invitation::requestHash, omitEmpty),
                      field("response", &Invitation::response, omitEmpty),
                      field("old_policy_hash", &Invitation::oldPolicyHash, omitEmpty),
                      field("new_policy", &Invitation::newPolicy, omitEmpty)};
  }
};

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

// The pair request of device `peer` with public key `publicKey` for an
// invitation.
PairRequest pairRequestFor(const Invitation& inv, std::string_view peer, std::string_view publicKey);

// HMAC-SHA-256 keyed with the 32 bytes of `secret` (padded standard base64)
// over the packet body exactly as it travels, as padded standard base64.
// The only refusal is Decode's, for a secret that is not 32 bytes.
std::string pairMAC(std::string_view secret, std::string_view body);

// Whether `mac` is the MAC of `body` under `secret`, compared in constant
// time. False for an undecodable secret.
bool pairMACMatches(std::string_view secret, std::string_view body, std::string_view mac);

// A pair request or response as it travels: the padded standard base64 of
// the body's canonical JSON and its MAC under the invitation's secret.
template <class T>
PairPacket pairPacketOf(const T& body, std::string_view secret) {
  PairPacket p;
  p.body = Encode(Canonical(body));
  p.mac = pairMAC(secret, p.body);
  return p;
}

}  // namespace security
