// The owner's choice, per network and enrolled peer, of whether this
// installation shares the network's memory with that peer, read-only or as
// a writer: "share-<Hash(peer)>.json" in the network's memory directory.
// A stored setting is trusted only while the peer keeps the key and the
// network the owner key it was made under. The approved deliveries re-check
// the setting at every step and stage a share only on the receiver's
// consent, through the outgoing delivery record (memory_delivery.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/peer/memory_frames.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

class Server;

struct memorySharing {
  int64_t version = 0;
  std::string network;
  std::string peer;
  std::string peerKey;
  std::string ownerKey;
  bool enabled = false;
  bool allowWrite = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &memorySharing::version),   field("network", &memorySharing::network),
                      field("peer", &memorySharing::peer),         field("peer_key", &memorySharing::peerKey),
                      field("owner_key", &memorySharing::ownerKey), field("enabled", &memorySharing::enabled),
                      field("allow_write", &memorySharing::allowWrite)};
  }
};

// ---- Under the server mutex held by the caller ----

// The stored setting, or the default (off) one when the peer has none.
// "broker_closed", the memory directory's refusals, "memory_peer_denied"
// for a peer that is not an id, the refusals of the peer key and policy
// reads, "memory_sharing_recovery_required" when only the ".new" sibling
// exists, "memory_sharing_trust_changed" for a setting made under another
// peer key or owner key (or another version, network or peer).
memorySharing loadMemorySharing(Server& s, const std::string& network, const std::string& peer);

// This installation may share the network: its configuration loads, is
// writable, and the credentials hold the network owner's key.
bool canShareMemory(Server& s, const std::string& network);

// The effect of "memory.share.set": mode "off", "read_only" or "writer"
// ("memory_mode_required"); "memory_owner_required" unless canShareMemory;
// "memory_writer_change_requires_rotation" for "read_only" toward a peer
// pinned as a writer.
void setMemorySharing(Server& s, const std::string& network, const std::string& peer, const std::string& mode);

// The setting when sharing with the peer is on and possible, else
// "memory_sharing_not_allowed"; the load's refusals pass.
memorySharing approvedMemory(Server& s, const std::string& network, const std::string& peer);

// ---- The approved deliveries: each takes the server mutex ----

// The approved peers of the network's "peer-"<subject> grants, sorted;
// "memory_network_denied" when the policy lacks the network.
std::vector<std::string> ApprovedMemoryPeers(Server& s, const std::string& network);

// The stored delivery to an approved peer that the worker resumes under its
// request id; nothing when there is none, or when it was never delivered and
// its packet has expired: the worker then asks the peer's consent again.
std::optional<MemoryDelivery> ApprovedMemoryDelivery(Server& s, const std::string& network, const std::string& peer);

// Stages a delivery on the receiver's consent: "memory_bilateral_consent_
// required" for an unavailable consent, a request id that is not an id, or a
// writer consent without a writer setting. A consent that already took the
// stored packet confirms the stored delivery instead (its acknowledgement
// was lost); any other accepted digest gives "memory_delivery_recovery_
// required".
MemoryDelivery StageApprovedMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                           const MemoryConsentInfo& consent);

// Begins the stored delivery ("memory_sharing_mode_denied" for a writer
// delivery once the setting no longer allows write).
std::pair<Signed, MemoryDelivery> BeginApprovedMemoryDelivery(Server& s, const std::string& network,
                                                              const std::string& peer, const std::string& requestID);

MemoryDelivery ConfirmApprovedMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                             const std::string& requestID, const std::string& digest);

}  // namespace security
