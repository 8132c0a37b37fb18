/*
 * Keeps one outgoing share per network and peer in a sealed record and moves it through the phases
 * prepared, unknown and delivered. Staging builds the packet and stores it as prepared, beginning
 * a delivery hands the packet out, and confirming it needs the digest of that same packet. Each
 * step loads the record afresh and checks it against the current keys before acting on it. The
 * capitalised functions take the server's mutex around the lower-case ones, which do not lock by
 * themselves.
 */
#include "security/broker/memory_delivery.h"

#include <mutex>

#include "security/broker/memory_share.h"
#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/broker/server.h"
#include "security/broker/share_acceptance.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

bool knownDeliveryPhase(const std::string& phase) {
  return phase == kDeliveryPrepared || phase == kDeliveryUnknown || phase == kDeliveryDelivered;
}

}  // namespace

std::string deliveryDigest(const Signed& packet) { return memoryDigest(packet); }

// The name depends only on network and peer, so a newly staged delivery replaces the previous one.
// The peer id is hashed, which keeps its own characters out of the file name.
std::string deliveryPath(Server& s, const std::string& network, const std::string& peer) {
  if (s.closed) throw Rejected("broker_closed");
  if (!isID(peer)) throw Rejected("memory_peer_denied");
  return s.memoryDirectory(network) + "/outgoing-" + Hash(peer) + ".enc";
}

memoryDeliveryState loadDelivery(Server& s, const std::string& network, const std::string& peer) {
  const std::string path = deliveryPath(s, network, peer);
  MemoryVault vault;
  try {
    readPrivate(path, vault);
  } catch (const std::exception& e) {
    // A missing file with a ".new" beside it is an unfinished rewrite. A file that is simply
    // missing passes on as the original exception, which stageMemoryDelivery reads as no earlier
    // delivery.
    if (isMissing(e) && entryExists(path + ".new")) throw Rejected("memory_delivery_recovery_required");
    throw;
  }
  AEAD cipher = s.stateCipher();
  memoryDeliveryState state;
  std::string plain;
  try {
    // The device, network and peer are bound into the seal, so a record copied from another peer's
    // file does not open here.
    if (!openVault(cipher, vault, deliveryAAD(s.Policy.device, network, peer), plain)) {
      throw Rejected("memory_delivery_corrupt");
    }
    Strict(plain, state);
  } catch (const Rejected&) {
    Wipe(plain);
    throw Rejected("memory_delivery_corrupt");
  }
  Wipe(plain);
  const MemoryDelivery& d = state.delivery;
  // The opened record must also agree with itself: the names are compared with those asked for,
  // and the digest is computed again from the stored packet.
  if (state.network != network || state.peer != peer || !isID(d.requestID) ||
      d.digest != deliveryDigest(state.packet) || !knownDeliveryPhase(d.phase)) {
    throw Rejected("memory_delivery_corrupt");
  }

  // The keys stored at staging must still be the current ones. If the peer's key was replaced, or
  // can no longer be found, the old packet is not used.
  const LocalPolicy live = s.livePolicy();
  std::string peerKey;
  try {
    peerKey = s.services().peer->PeerPublic(s, network, peer);
  } catch (const std::exception&) {
    throw Rejected("memory_delivery_trust_changed");
  }
  if (peerKey != state.peerKey || ownerKeyOf(live, network) != state.ownerKey) {
    throw Rejected("memory_delivery_trust_changed");
  }
  return state;
}

void saveDelivery(Server& s, const memoryDeliveryState& state) {
  const std::string path = deliveryPath(s, state.network, state.peer);
  s.sealRecord(path, deliveryAAD(s.Policy.device, state.network, state.peer), state);
}

// Reads the expiry out of the share inside the packet. The decoded body is wiped whether or not it
// parses.
int64_t deliveryPacketExpiry(const memoryDeliveryState& state) {
  MemoryShare share;
  try {
    std::string body = Decode(state.packet.body, -1);
    try {
      Strict(body, share);
    } catch (...) {
      Wipe(body);
      throw;
    }
    Wipe(body);
  } catch (const Rejected&) {
    throw Rejected("memory_delivery_corrupt");
  }
  return share.expires;
}

// Staging can be repeated: the same request id returns the stored delivery in whatever phase it
// has reached, without building a new packet.
MemoryDelivery stageMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                   const std::string& requestID, bool allowWrite) {
  if (!isID(requestID)) throw Rejected("memory_request_id_required");
  try {
    memoryDeliveryState stored = loadDelivery(s, network, peer);
    if (stored.delivery.requestID == requestID) {
      // One request id stands for one grant, so it cannot be used again with a different write
      // permission.
      if (stored.allowWrite != allowWrite) throw Rejected("memory_delivery_conflict");
      return stored.delivery;
    }
    // An undelivered packet is kept until the receiver can no longer take
    // it; after its window only a new delivery can complete the share.
    if (stored.delivery.phase != kDeliveryDelivered && s.now() < deliveryPacketExpiry(stored)) {
      // With an expiry of 1000, another request id is refused at 999 and replaces the packet at
      // 1000.
      throw Rejected("memory_delivery_pending");
    }
  } catch (const Rejected&) {
    // Refusals leave here, before the handler below, which lets a missing file through to a first
    // staging.
    throw;
  } catch (const std::exception& e) {
    if (!isMissing(e)) throw;
  }

  Signed packet = prepareMemoryShare(s, network, peer, requestID, allowWrite);
  const LocalPolicy live = s.livePolicy();
  memoryDeliveryState next;
  next.peerKey = s.services().peer->PeerPublic(s, network, peer);
  next.network = network;
  next.peer = peer;
  next.ownerKey = ownerKeyOf(live, network);
  next.allowWrite = allowWrite;
  next.delivery = MemoryDelivery{requestID, deliveryDigest(packet), kDeliveryPrepared};
  // The digest above has to be taken before this move empties the packet.
  next.packet = std::move(packet);
  saveDelivery(s, next);
  return next.delivery;
}

std::pair<Signed, MemoryDelivery> beginMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                                      const std::string& requestID) {
  memoryDeliveryState state = loadDelivery(s, network, peer);
  if (state.delivery.requestID != requestID) throw Rejected("memory_delivery_conflict");
  // Nothing is left to send after an acknowledgement, so the packet comes back empty and callers
  // must look at the phase.
  if (state.delivery.phase == kDeliveryDelivered) return {Signed{}, state.delivery};
  if (state.delivery.phase == kDeliveryPrepared) {
    // The phase is saved before the packet is handed out. A crash after sending then leaves
    // "unknown" on disk, never a "prepared" that claims nothing went out.
    state.delivery.phase = kDeliveryUnknown;
    saveDelivery(s, state);
  }
  // In the unknown phase the same stored packet is returned again, so a resend keeps its digest.
  return {state.packet, state.delivery};
}

std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                                      const std::string& requestID) {
  std::lock_guard<std::mutex> lock(s.mu);
  return beginMemoryDelivery(s, network, peer, requestID);
}

MemoryDelivery confirmMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                     const std::string& requestID, const std::string& digest) {
  memoryDeliveryState state = loadDelivery(s, network, peer);
  // A prepared packet has not been handed out yet, so an acknowledgement for it is refused even if
  // the digest matches.
  if (state.delivery.requestID != requestID || state.delivery.digest != digest ||
      state.delivery.phase == kDeliveryPrepared) {
    throw Rejected("memory_delivery_ack_denied");
  }
  // A repeated acknowledgement finds the phase already delivered and returns it without rewriting
  // the file.
  if (state.delivery.phase == kDeliveryUnknown) {
    state.delivery.phase = kDeliveryDelivered;
    saveDelivery(s, state);
  }
  return state.delivery;
}

MemoryDelivery ConfirmMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                     const std::string& requestID, const std::string& digest) {
  std::lock_guard<std::mutex> lock(s.mu);
  return confirmMemoryDelivery(s, network, peer, requestID, digest);
}

}  // namespace security
