/*
 * Fills in a joiner's pair request from an invitation, and computes and checks the MAC that ties a
 * packet to the invitation's secret. Checking recomputes the MAC through pairMAC, so both sides
 * follow one recipe.
 */
#include "security/broker/pairing.h"

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {

std::string peerGrantID(std::string_view device) { return "peer-" + std::string(device); }

PairRequest pairRequestFor(const Invitation& inv, std::string_view peer, std::string_view publicKey) {
  PairRequest r;
  r.version = 1;
  r.kind = "pair-request";
  r.invitation = inv.id;
  r.network = inv.network;
  r.target = inv.target;
  r.peer = peer;
  r.publicKey = publicKey;
  return r;
}

std::string pairMAC(std::string_view secret, std::string_view body) {
  SecretBytes key(Decode(secret, 32));
  SecretBytes mac = HMACSHA256(key.view(), body);
  return Encode(mac.view());
}

bool pairMACMatches(std::string_view secret, std::string_view body, std::string_view mac) {
  std::string expected;
  try {
    expected = pairMAC(secret, body);
  } catch (const Rejected&) {
    // Only a Rejected turns into false; any other exception reaches the caller.
    return false;
  }
  return constantTimeEqual(expected, mac);
}

}  // namespace security
