/*
 * Stores, per network and peer, whether memory is shared and with write access, and gates the
 * outgoing deliveries on that setting. Loading ties a stored setting to the current peer and owner
 * keys, and approval adds that it is enabled and that this broker can still share the network. A
 * delivery is staged, begun and confirmed in separate calls that each repeat the approval, so
 * turning sharing off stops it between steps. The functions that lock s.mu call down into the ones
 * that expect it held; a call the other way would lock a non-recursive mutex twice.
 */
#include "security/broker/sharing_settings.h"

#include <algorithm>
#include <mutex>

#include "security/broker/memory_delivery.h"
#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

// The file name must match the one loadMemorySharing builds, or a saved setting would read back as
// the default.
void saveSharing(const std::string& dir, const memorySharing& setting) {
  privateJSON(dir + "/share-" + Hash(setting.peer) + ".json", setting);
}

}  // namespace

memorySharing loadMemorySharing(Server& s, const std::string& network, const std::string& peer) {
  if (s.closed) throw Rejected("broker_closed");
  const std::string dir = s.memoryDirectory(network);
  if (!isID(peer)) throw Rejected("memory_peer_denied");
  const std::string peerKey = s.services().peer->PeerPublic(s, network, peer);
  const LocalPolicy live = s.livePolicy();
  const std::string owner = ownerKeyOf(live, network);

  const std::string path = dir + "/share-" + Hash(peer) + ".json";
  memorySharing setting;
  try {
    readPrivate(path, setting);
  } catch (const std::exception& e) {
    // Only a missing file may fall through to "off"; a read or parse failure passes on, so a
    // damaged setting is not mistaken for one never made.
    if (!isMissing(e)) throw;
    if (entryExists(path + ".new")) throw Rejected("memory_sharing_recovery_required");
    // Carries the current keys, so setMemorySharing can flip the flags, save it and have the next
    // load accept it.
    return memorySharing{1, network, peer, peerKey, owner, false, false};
  }
  // The empty owner is tested separately because an empty stored key would equal an empty live
  // one.
  if (setting.version != 1 || setting.network != network || setting.peer != peer || setting.peerKey != peerKey ||
      owner.empty() || setting.ownerKey != owner) {
    throw Rejected("memory_sharing_trust_changed");
  }
  return setting;
}

bool canShareMemory(Server& s, const std::string& network) {
  // A configuration or credential read that throws counts as "cannot share", so callers get a
  // plain answer.
  try {
    const memoryConfig config = s.loadMemoryConfig(network);
    if (config.readOnly) return false;
    const std::string owner = s.credentials.ownerPublicKey();
    return !owner.empty() && owner == config.ownerKey;
  } catch (const std::exception&) {
    return false;
  }
}

void setMemorySharing(Server& s, const std::string& network, const std::string& peer, const std::string& mode) {
  if (mode != "off" && mode != "read_only" && mode != "writer") throw Rejected("memory_mode_required");
  if (!canShareMemory(s, network)) throw Rejected("memory_owner_required");
  // Starting from the loaded setting means a changed key blocks every mode, even "off".
  memorySharing setting = loadMemorySharing(s, network, peer);
  // The pin lives in the configuration, not in the setting, so going from "writer" to "off" and
  // then "read_only" is still refused.
  if (mode == "read_only" && s.loadMemoryConfig(network).pins.count(peer) != 0) {
    throw Rejected("memory_writer_change_requires_rotation");
  }
  // "off" gives false/false, "read_only" true/false and "writer" true/true for enabled/allowWrite.
  setting.enabled = mode != "off";
  setting.allowWrite = mode == "writer";
  saveSharing(s.memoryDirectory(network), setting);
}

memorySharing approvedMemory(Server& s, const std::string& network, const std::string& peer) {
  memorySharing setting = loadMemorySharing(s, network, peer);
  // Ownership is checked again because an enabled setting stays on disk after the configuration or
  // credentials change.
  if (!setting.enabled || !canShareMemory(s, network)) throw Rejected("memory_sharing_not_allowed");
  return setting;
}

std::vector<std::string> ApprovedMemoryPeers(Server& s, const std::string& network) {
  std::lock_guard<std::mutex> lock(s.mu);
  const LocalPolicy live = s.livePolicy();
  auto n = live.networks.find(network);
  if (n == live.networks.end()) throw Rejected("memory_network_denied");
  std::vector<std::string> peers;
  for (const auto& [name, grant] : n->second.grants) {
    // Takes a grant only when its name is the one derived from its subject, as "peer-dev-b" is for
    // "dev-b".
    if (name != peerGrantID(grant.subject)) continue;
    try {
      approvedMemory(s, network, grant.subject);
    } catch (const std::exception&) {
      // One peer that fails must not hide the others.
      continue;
    }
    peers.push_back(grant.subject);
  }
  std::sort(peers.begin(), peers.end());
  return peers;
}

std::optional<MemoryDelivery> ApprovedMemoryDelivery(Server& s, const std::string& network, const std::string& peer) {
  std::lock_guard<std::mutex> lock(s.mu);
  approvedMemory(s, network, peer);
  memoryDeliveryState state;
  try {
    state = loadDelivery(s, network, peer);
  } catch (const Rejected&) {
    throw;
  } catch (const std::exception& e) {
    if (isMissing(e)) return std::nullopt;
    throw;
  }
  // A packet the receiver can no longer take is not resumed: the worker
  // asks for the receiver's consent, which either names the packet (it was
  // taken and only the acknowledgement was lost) or starts a new delivery.
  if (state.delivery.phase != kDeliveryDelivered && s.now() >= deliveryPacketExpiry(state)) return std::nullopt;
  return state.delivery;
}

MemoryDelivery StageApprovedMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                           const MemoryConsentInfo& consent) {
  std::lock_guard<std::mutex> lock(s.mu);
  const memorySharing setting = approvedMemory(s, network, peer);
  // Write access needs both sides, while a read-only consent passes against a writer setting.
  if (!consent.available || !isID(consent.requestID) || (consent.allowWrite && !setting.allowWrite)) {
    throw Rejected("memory_bilateral_consent_required");
  }
  if (consent.acceptedDigest.empty()) {
    // Passes the consent's access, not the setting's, so the share is never wider than the
    // receiver agreed to.
    return stageMemoryDelivery(s, network, peer, consent.requestID, consent.allowWrite);
  }
  memoryDeliveryState stored;
  try {
    stored = loadDelivery(s, network, peer);
  } catch (const Rejected&) {
    throw;
  } catch (const std::exception& e) {
    // The receiver claims a packet this side has no record of, so staging a new one would
    // contradict it.
    if (isMissing(e)) throw Rejected("memory_delivery_recovery_required");
    throw;
  }
  if (stored.delivery.requestID != consent.requestID || stored.delivery.digest != consent.acceptedDigest ||
      stored.allowWrite != consent.allowWrite) {
    throw Rejected("memory_delivery_recovery_required");
  }
  // The receiver names the packet it took: that is its acknowledgement.
  if (stored.delivery.phase == kDeliveryUnknown) {
    return confirmMemoryDelivery(s, network, peer, stored.delivery.requestID, stored.delivery.digest);
  }
  // Other phases come back unchanged, so repeating the call is harmless.
  return stored.delivery;
}

std::pair<Signed, MemoryDelivery> BeginApprovedMemoryDelivery(Server& s, const std::string& network,
                                                              const std::string& peer, const std::string& requestID) {
  std::lock_guard<std::mutex> lock(s.mu);
  const memorySharing setting = approvedMemory(s, network, peer);
  const memoryDeliveryState stored = loadDelivery(s, network, peer);
  // The setting may have been narrowed since staging; a read-only delivery still passes under a
  // writer setting.
  if (stored.allowWrite && !setting.allowWrite) throw Rejected("memory_sharing_mode_denied");
  return beginMemoryDelivery(s, network, peer, requestID);
}

MemoryDelivery ConfirmApprovedMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                             const std::string& requestID, const std::string& digest) {
  std::lock_guard<std::mutex> lock(s.mu);
  approvedMemory(s, network, peer);
  return confirmMemoryDelivery(s, network, peer, requestID, digest);
}

}  // namespace security
