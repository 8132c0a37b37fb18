/*
 * Carries out the owner's memory sharing and receiving requests and answers each with a freshly
 * built status. A request first makes its change, if it has one, and then reads everything again
 * from the policy, the sharing settings, the delivery records and the consent file, so the answer
 * shows what is stored and not what was asked for. Failures are handled at different levels: some
 * drop a peer from the list, some only alter one of its fields, and others refuse the whole
 * status.
 */
#include "security/broker/memory_access.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "security/broker/join.h"
#include "security/broker/memory_delivery.h"
#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/receive_consent.h"
#include "security/broker/reply.h"
#include "security/broker/server.h"
#include "security/broker/sharing_settings.h"
#include "security/broker/wire.h"
#include "security/rejected.h"

namespace security {
namespace {

// The mode, the peer's key and the join record are all obtained before the consent is prepared, so
// a failure in any of them leaves the stored consent as it was.
void prepareReceive(Server& s, const Wire& w) {
  if (w.value != "read_only" && w.value != "writer") throw Rejected("memory_mode_required");
  const std::string key = s.services().peer->PeerPublic(s, w.network, w.peer);
  const joinResponse joined = joinedPeerRecord(s, w.network, w.peer);
  prepareMemoryConsent(s, w.network, w.peer, key, joined.grant, w.value == "writer");
}

void cancelReceive(Server& s, const Wire& w) {
  const std::string dir = s.memoryDirectory(w.network);
  std::optional<MemoryConsent> consent = readReceiveConsent(dir);
  if (!consent) return;
  if (!consent->acceptedDigest.empty()) throw Rejected("memory_already_received");
  // A consent made for another network, device or device key is refused before anything is
  // rewritten.
  if (consent->network != w.network || consent->target != s.Policy.device ||
      consent->targetKey != s.Policy.deviceKey) {
    throw Rejected("memory_consent_binding_denied");
  }
  // The record is kept with a zero expiry instead of being deleted, so the status can still name
  // its peer and request.
  consent->expires = 0;
  privateJSON(dir + "/" + kReceiveConsentFile, *consent);
}

std::string deliveryState(Server& s, const std::string& network, const std::string& peer) {
  try {
    return loadDelivery(s, network, peer).delivery.phase;
  } catch (const Rejected&) {
    return "recovery";
  } catch (const std::exception& e) {
    // Only a missing record means "none". A Rejected goes to "recovery" without this test, as does
    // any other failure to load.
    return isMissing(e) ? "none" : "recovery";
  }
}

json::Value receiveStatus(Server& s, const std::string& dir, const std::string& network, const LocalPolicy& live) {
  std::optional<MemoryConsent> consent;
  try {
    consent = readReceiveConsent(dir);
  } catch (const std::exception&) {
    throw Rejected("memory_receive_recovery_required");
  }
  if (!consent) return reply::object({{"state", reply::text("none")}});
  const MemoryConsent& c = *consent;
  // An empty owner key is refused on its own; otherwise it would match a consent whose owner key
  // is also empty.
  const std::string owner = ownerKeyOf(live, network);
  if (c.network != network || c.target != live.device || c.targetKey != live.deviceKey || owner.empty() ||
      c.ownerKey != owner) {
    throw Rejected("memory_consent_binding_denied");
  }
  std::string state;
  switch (consentState(c, s.now())) {
    case ConsentState::received:
      state = "received";
      break;
    case ConsentState::cancelled:
      state = "cancelled";
      break;
    case ConsentState::pending:
      state = "pending";
      break;
    default:
      state = "expired";
      break;
  }
  // Runs after the state is chosen and overrides it, even "received": a source whose key has
  // changed or cannot be looked up is "revoked".
  try {
    if (s.services().peer->PeerPublic(s, network, c.source) != c.sourceKey) state = "revoked";
  } catch (const std::exception&) {
    state = "revoked";
  }
  return reply::object({{"state", reply::text(state)},
                        {"peer", reply::text(c.source)},
                        {"request_id", reply::text(c.requestID)},
                        {"allow_write", reply::boolean(c.allowWrite)},
                        {"expires", reply::integer(c.expires)}});
}

}  // namespace

Reply MemoryAccess(Server& s, const Wire& w) {
  if (s.closed) throw Rejected("broker_closed");
  if (w.op == "memory.share.set") {
    setMemorySharing(s, w.network, w.peer, w.value);
  } else if (w.op == "memory.receive.prepare") {
    prepareReceive(s, w);
  } else if (w.op == "memory.receive.cancel") {
    cancelReceive(s, w);
  } else if (w.op != "memory.access.status") {
    throw Rejected("memory_access_operation_denied");
  }
  return memoryAccessStatus(s, w.network);
}

Reply memoryAccessStatus(Server& s, const std::string& network) {
  const std::string dir = s.memoryDirectory(network);
  // The peer list and the receive part both use this one copy of the policy, so they cannot
  // disagree about it.
  const LocalPolicy live = s.livePolicy();
  std::vector<memoryAccessPeer> peers;
  std::optional<bool> canShare;
  auto n = live.networks.find(network);
  if (n != live.networks.end()) {
    for (const auto& [name, grant] : n->second.grants) {
      // Skips this device itself and grants not stored under the name derived from their subject,
      // so a subject appears at most once.
      if (grant.subject == live.device || name != peerGrantID(grant.subject)) continue;
      memoryAccessPeer entry;
      entry.peer = grant.subject;
      try {
        entry.publicKey = s.services().peer->PeerPublic(s, network, grant.subject);
      } catch (const std::exception&) {
        // Without a key the peer is left out altogether, whereas a missing join record below only
        // leaves canReceive false.
        continue;
      }
      try {
        joinedPeerRecord(s, network, grant.subject);
        entry.canReceive = true;
      } catch (const std::exception&) {
      }
      const memorySharing sharing = loadMemorySharing(s, network, grant.subject);
      // The answer depends on the network and not on the peer, so it is worked out once, for the
      // first peer that gets this far.
      if (!canShare) canShare = canShareMemory(s, network);
      entry.canShare = *canShare;
      entry.shareMode = !sharing.enabled ? "off" : sharing.allowWrite ? "writer" : "read_only";
      entry.deliveryState = deliveryState(s, network, grant.subject);
      peers.push_back(std::move(entry));
    }
  }
  std::sort(peers.begin(), peers.end(), [](const auto& x, const auto& y) { return x.peer < y.peer; });

  json::Value list;
  // Set explicitly so that a list without peers is still an array.
  list.kind = json::Value::Kind::Array;
  for (const memoryAccessPeer& p : peers) list.items.push_back(reply::record(p));
  return Reply{{"network", reply::text(network)},
               {"peers", std::move(list)},
               {"receive", receiveStatus(s, dir, network, live)}};
}

}  // namespace security
