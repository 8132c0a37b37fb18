// The outgoing delivery of a network's memory to one peer: a sealed record
// "outgoing-<Hash(peer)>.enc" in the network's memory directory that keeps
// the one owner-signed share packet staged for the peer, its digest, the
// receiver's request id, the write right and the phase. The phase becomes
// "unknown" on disk before the packet is handed out, so an interrupted
// transfer sends the very same packet again, and "delivered" only once the
// peer acknowledged the packet's digest.
//
// Lower-case operations expect the server mutex held by the caller; the
// capitalised ones take it themselves.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "security/peer/memory_frames.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

class Server;

// The stored phases of a delivery.
inline constexpr const char* kDeliveryPrepared = "prepared";
inline constexpr const char* kDeliveryUnknown = "unknown";
inline constexpr const char* kDeliveryDelivered = "delivered";

struct memoryDeliveryState {
  std::string network;
  std::string peer;
  std::string peerKey;
  std::string ownerKey;
  bool allowWrite = false;
  MemoryDelivery delivery;
  Signed packet;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("network", &memoryDeliveryState::network),
                      field("peer", &memoryDeliveryState::peer),
                      field("peer_key", &memoryDeliveryState::peerKey),
                      field("owner_key", &memoryDeliveryState::ownerKey),
                      field("allow_write", &memoryDeliveryState::allowWrite),
                      field("delivery", &memoryDeliveryState::delivery),
                      field("packet", &memoryDeliveryState::packet)};
  }
};

// The record holds a packet that carries the memory's content key: it
// prints only as a fixed text.
inline constexpr std::string_view kMemoryDeliveryPrinted = "<native-memory-delivery>";
inline std::ostream& operator<<(std::ostream& os, const memoryDeliveryState&) {
  return os << kMemoryDeliveryPrinted;
}

// Hash of the packet's compact JSON {"body","signature"}: the digest the
// receiver acknowledges.
std::string deliveryDigest(const Signed& packet);

// The record's path: "broker_closed", "memory_peer_denied" for a peer that
// is not an id, and the memory directory's refusals.
std::string deliveryPath(Server& s, const std::string& network, const std::string& peer);

// Reads and checks the record. A missing record throws the file system's
// not-found error unchanged (isMissing), unless its ".new" sibling exists:
// "memory_delivery_recovery_required". A record that does not open, parse
// or hold together gives "memory_delivery_corrupt"; one staged for another
// peer key or network owner key "memory_delivery_trust_changed".
memoryDeliveryState loadDelivery(Server& s, const std::string& network, const std::string& peer);

// Seals the record for its own network and peer and writes it.
void saveDelivery(Server& s, const memoryDeliveryState& state);

// The Unix second from which the record's packet is no longer valid
// ("memory_delivery_corrupt" when its body does not read as a share).
int64_t deliveryPacketExpiry(const memoryDeliveryState& state);

// Creates the delivery of a request id, or returns the stored one of the
// same id unchanged ("memory_delivery_conflict" for the other write right).
// A record of another request id is replaced when it was delivered or when
// its packet has expired undelivered (the receiver can no longer take it);
// otherwise "memory_delivery_pending". "memory_request_id_required" for a
// request id that is not an id; prepareMemoryShare's refusals pass.
MemoryDelivery stageMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                   const std::string& requestID, bool allowWrite);

// Hands out the staged packet: "prepared" becomes "unknown" on disk first;
// "unknown" answers the same packet again; "delivered" answers an empty
// packet. "memory_delivery_conflict" for another request id; every load
// failure is thrown.
std::pair<Signed, MemoryDelivery> beginMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                                      const std::string& requestID);
std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                                      const std::string& requestID);

// Records the peer's acknowledgement of the packet's digest: "unknown"
// becomes "delivered"; "memory_delivery_ack_denied" for another request id
// or digest, or before the packet was handed out.
MemoryDelivery confirmMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                     const std::string& requestID, const std::string& digest);
MemoryDelivery ConfirmMemoryDelivery(Server& s, const std::string& network, const std::string& peer,
                                     const std::string& requestID, const std::string& digest);

}  // namespace security
