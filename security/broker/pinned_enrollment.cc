/*
 * Turns an enrollment file into a pair response, but only when the file and the live policy agree.
 * restoredPeerRecord reads the file, compares it with one copy of the live policy, then passes
 * that copy's device id and key to Validate before filling in the response. Each refusal is a
 * thrown Rejected, so a returned record has passed all the checks.
 */
#include "security/broker/pinned_enrollment.h"

#include "security/broker/memory_share.h"
#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {

void PinnedEnrollment::Validate(std::string_view device, std::string_view key, int64_t now) const {
  if (version != 1 || !isID(network) || !isID(peer) || peer == device) throw Rejected("pinned_enrollment_scope");
  for (std::string_view k : {std::string_view(ownerKey), std::string_view(peerKey), key}) {
    if (!isCanonicalBase64(k, 32)) throw Rejected("pinned_enrollment_key");
  }
  VerifyMemoryEnrollment(grant, ownerKey, network, peer, device, key, now);
}

std::string PinnedEnrollment::Digest() const { return Hash(Canonical(*this)); }

joinResponse restoredPeerRecord(Server& s, const std::string& network, const std::string& peer) {
  PinnedEnrollment e;
  try {
    readPrivate(s.path(kPinnedEnrollmentFile), e);
  } catch (...) {
    throw Rejected("peer_key_not_locally_proven");
  }
  const LocalPolicy live = s.livePolicy();
  auto n = live.networks.find(network);
  // The end() test must come before n->second is read; the && chain stops there for an unknown
  // network.
  bool bound = e.network == network && e.peer == peer && n != live.networks.end() && n->second.ownerKey == e.ownerKey;
  if (bound) {
    auto pin = n->second.enrollmentPins.find(peer);
    auto grant = n->second.grants.find(peerGrantID(peer));
    bound = pin != n->second.enrollmentPins.end() && pin->second == e.Digest() &&
            grant != n->second.grants.end() && grant->second.enabled && grant->second.subject == peer;
  }
  if (!bound) throw Rejected("pinned_enrollment_binding");
  e.Validate(live.device, live.deviceKey, s.now());

  joinResponse r;
  r.version = 1;
  r.kind = "pair-response";
  r.network = network;
  // Here target and deviceKey describe the pinned peer, while peer and publicKey describe this
  // device.
  r.target = peer;
  r.peer = live.device;
  r.publicKey = live.deviceKey;
  r.ownerKey = e.ownerKey;
  r.deviceKey = e.peerKey;
  r.grant = e.grant;
  return r;
}

}  // namespace security
