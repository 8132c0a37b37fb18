// The bridge's memory runtime of one network over the server: the server as
// its broker side and session opener, beside a connector to the relay.
#pragma once

#include <memory>
#include <string>

#include "securetransport/bridge/connector.h"
#include "securetransport/bridge/memory_runtime.h"

namespace security {

class Server;

// The peer runtime of `network` over the server and `connector`: the
// server's opener, broker side, engine, consent answers and share
// acceptance. The server must outlive it.
std::unique_ptr<bridge::MemoryPeerRuntime> serverPeerRuntime(Server& s, std::shared_ptr<bridge::Connector> connector,
                                                             const std::string& network);

}  // namespace security
