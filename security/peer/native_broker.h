// What the memory runtime between installations needs of the broker, as
// interfaces the broker implements and the bridge's runtime calls: the
// deliveries of memory to a peer, the approved deliveries, the broker's side
// of event sync, and the opener of pinned sessions over relayed streams.
// Declared here, below both, so that neither reaches into the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/call_context.h"
#include "security/peer/channel.h"
#include "security/peer/conn.h"
#include "security/peer/memory_frames.h"
#include "security/peer/session.h"
#include "security/protocol.h"

namespace security {

// Opens the pinned session of the device network over a stream, as server
// (true) or client (false), for `peer`. It takes the stream and closes it on
// every failure.
using NativeOpen = std::function<std::unique_ptr<SecureSession>(const CallContext& ctx, std::unique_ptr<Conn> stream,
                                                                const std::string& peer, bool server)>;

// The broker's deliveries of memory to a peer.
class NativeMemoryDelivery {
 public:
  virtual ~NativeMemoryDelivery() = default;
  virtual std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(const std::string& network, const std::string& peer,
                                                                const std::string& requestID) = 0;
  virtual MemoryDelivery ConfirmMemoryDelivery(const std::string& network, const std::string& peer,
                                               const std::string& requestID, const std::string& digest) = 0;
};

// The broker's approved deliveries: those the sharing settings ask for.
class NativeApprovedMemory {
 public:
  virtual ~NativeApprovedMemory() = default;
  // Empty when the peer has no approved delivery.
  virtual std::optional<MemoryDelivery> ApprovedMemoryDelivery(const std::string& network,
                                                               const std::string& peer) = 0;
  virtual std::vector<std::string> ApprovedMemoryPeers(const std::string& network) = 0;
  virtual std::pair<Signed, MemoryDelivery> BeginApprovedMemoryDelivery(const std::string& network,
                                                                        const std::string& peer,
                                                                        const std::string& requestID) = 0;
  virtual MemoryDelivery ConfirmApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                                       const std::string& requestID, const std::string& digest) = 0;
  virtual MemoryDelivery StageApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                                     const MemoryConsentInfo& consent) = 0;
};

// The broker's side of event sync between installations.
class NativeMemoryEvents {
 public:
  virtual ~NativeMemoryEvents() = default;
  virtual void ApplyMemoryEvents(const ChannelBinding& binding, int64_t offset, const MemoryEventPage& page) = 0;
  virtual MemoryEventPage MemoryEventsFor(const ChannelBinding& binding, int64_t offset) = 0;
  virtual int64_t MemorySyncOffset(const std::string& network, const std::string& peer) = 0;
  virtual std::vector<std::string> MemorySyncSources(const std::string& network) = 0;
};

}  // namespace security
