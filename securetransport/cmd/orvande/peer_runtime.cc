/*
 * Builds the memory runtime of one network by joining a relay connector to a server, so that
 * opening sessions, storing memory and answering share and consent requests all lead back to that
 * one server.
 */
#include "securetransport/cmd/orvande/peer_runtime.h"

#include <utility>

#include "security/broker/event_sync.h"
#include "security/broker/native_memory.h"

namespace security {

std::unique_ptr<bridge::MemoryPeerRuntime> serverPeerRuntime(Server& s, std::shared_ptr<bridge::Connector> connector,
                                                             const std::string& network) {
  auto r = std::make_unique<bridge::MemoryPeerRuntime>();
  r->client.Transport = std::move(connector);
  r->client.Open = serverSessionOpener(s, network);
  r->Network = network;
  r->Store = std::make_shared<ServerNativeMemory>(s);
  const NativeSessionHandlers h = brokerSessionHandlers(s);
  r->engine = h.engine;
  r->Accept = h.acceptMemory;
  r->Consent = h.memoryConsent;
  return r;
}

}  // namespace security
