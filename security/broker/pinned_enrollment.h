// A pinned account enrollment: the file an installer places in the private
// directory to prove a peer that this installation neither enrolled nor
// joined. The local policy pins its digest per peer; the node only reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/broker/pairing.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

class Server;

inline constexpr const char* kPinnedEnrollmentFile = "account-enrollment.json";

// The content of "account-enrollment.json": the network, the pinned peer
// with its device key, the network's owner key and the owner-signed grant
// that enrolls this device for that peer.
struct PinnedEnrollment {
  int64_t version = 0;
  std::string network;
  std::string peer;
  std::string ownerKey;
  std::string peerKey;
  Signed grant;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &PinnedEnrollment::version),    field("network", &PinnedEnrollment::network),
                      field("peer", &PinnedEnrollment::peer),          field("owner_key", &PinnedEnrollment::ownerKey),
                      field("peer_key", &PinnedEnrollment::peerKey),   field("grant", &PinnedEnrollment::grant)};
  }

  // Checks the enrollment for this device id and key at `now`:
  // "pinned_enrollment_scope" for a malformed version, network or peer or a
  // peer that is this device, "pinned_enrollment_key" for a key that is not
  // 32 bytes of base64, then the enrollment check of the grant (its refusals
  // pass through).
  void Validate(std::string_view device, std::string_view key, int64_t now) const;

  // Hash of the record's compact JSON: what a network's enrollment pin holds.
  std::string Digest() const;
};

// The pair response record rebuilt from the pinned enrollment for `peer` in
// `network`: "peer_key_not_locally_proven" without a readable file,
// "pinned_enrollment_binding" unless the file names that network and peer,
// the live policy holds the network with the file's owner key, pins the
// file's digest for the peer and enables the peer's grant for it; then
// Validate's refusals. Reads files only; the caller holds the server mutex.
joinResponse restoredPeerRecord(Server& s, const std::string& network, const std::string& peer);

}  // namespace security
