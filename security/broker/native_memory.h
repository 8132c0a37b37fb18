// The server as the broker side of the memory runtime between
// installations: deliveries, approved deliveries and event sync behind the
// interfaces of security/peer/native_broker.h, and pinned sessions opened
// through PeerSession. Every call takes the server mutex for itself only;
// the runtime calls it with the mutex released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/peer/native_broker.h"

namespace security {

class Server;

class ServerNativeMemory final : public NativeMemoryDelivery,
                                 public NativeApprovedMemory,
                                 public NativeMemoryEvents {
 public:
  explicit ServerNativeMemory(Server& s) : s_(s) {}

  std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(const std::string& network, const std::string& peer,
                                                        const std::string& requestID) override;
  MemoryDelivery ConfirmMemoryDelivery(const std::string& network, const std::string& peer,
                                       const std::string& requestID, const std::string& digest) override;

  std::optional<MemoryDelivery> ApprovedMemoryDelivery(const std::string& network, const std::string& peer) override;
  std::vector<std::string> ApprovedMemoryPeers(const std::string& network) override;
  std::pair<Signed, MemoryDelivery> BeginApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                                                const std::string& requestID) override;
  MemoryDelivery ConfirmApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                               const std::string& requestID, const std::string& digest) override;
  MemoryDelivery StageApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                             const MemoryConsentInfo& consent) override;

  void ApplyMemoryEvents(const ChannelBinding& binding, int64_t offset, const MemoryEventPage& page) override;
  MemoryEventPage MemoryEventsFor(const ChannelBinding& binding, int64_t offset) override;
  int64_t MemorySyncOffset(const std::string& network, const std::string& peer) override;
  std::vector<std::string> MemorySyncSources(const std::string& network) override;

 private:
  Server& s_;
};

// Opens pinned sessions of `network` with proven peers through the server.
NativeOpen serverSessionOpener(Server& s, const std::string& network);

}  // namespace security
