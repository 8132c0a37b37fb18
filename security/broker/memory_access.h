// The owner's view and control of who exchanges a network's memory with
// this installation: "memory.share.set" (the sharing setting toward one
// enrolled peer), "memory.receive.prepare" and "memory.receive.cancel" (the
// consent to take one share from a peer this installation joined) and
// "memory.access.status". All four answer the same access status record.
//
// Everything here runs with the server mutex held by the caller.
#pragma once

#include <string>

#include "security/broker/services.h"
#include "security/record.h"

namespace security {

// One enrolled peer of the access status.
struct memoryAccessPeer {
  std::string peer;
  std::string publicKey;
  bool canReceive = false;
  bool canShare = false;
  std::string shareMode;
  std::string deliveryState;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("peer", &memoryAccessPeer::peer),
                      field("public_key", &memoryAccessPeer::publicKey),
                      field("can_receive", &memoryAccessPeer::canReceive),
                      field("can_share", &memoryAccessPeer::canShare),
                      field("share_mode", &memoryAccessPeer::shareMode),
                      field("delivery_state", &memoryAccessPeer::deliveryState)};
  }
};

// The four operations: "broker_closed" when closed, "memory_access_
// operation_denied" for any other op; the change's refusal, else the
// status's. A change that succeeded stays made when the status then fails.
Reply MemoryAccess(Server& s, const Wire& request);

// {"network", "peers" (sorted by peer id, [] when none), "receive"}:
// "memory_receive_recovery_required" when "receive.json" exists but does
// not read, "memory_consent_binding_denied" when it belongs to another
// network, device, device key or owner key; a failing sharing load fails
// the whole status.
Reply memoryAccessStatus(Server& s, const std::string& network);

}  // namespace security
