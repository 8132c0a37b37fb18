// The server as the broker side of the bridge transport's memory runtime:
// deliveries, approved deliveries and event sync reached through the
// bridge's interfaces, pinned sessions opened through PeerSession, and the
// consent answers, share acceptance and engine that inbound sessions use.
// Every call takes the server mutex for itself only; the runtime calls it
// with the mutex released.
#pragma once

#include <memory>
#include <string>

#include "securetransport/bridge/client.h"
#include "securetransport/bridge/memory_runtime.h"

namespace security {

class Server;

class ServerNativeMemory final : public bridge::NativeMemoryDelivery,
                                 public bridge::NativeApprovedMemory,
                                 public bridge::NativeMemoryEvents {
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
bridge::NativeOpen serverSessionOpener(Server& s, const std::string& network);

// The peer runtime of `network` over the server and `connector`: the
// server's opener, broker side, engine, consent answers and share
// acceptance. The server must outlive it.
std::unique_ptr<bridge::MemoryPeerRuntime> serverPeerRuntime(Server& s, std::shared_ptr<bridge::Connector> connector,
                                                             const std::string& network);

}  // namespace security
