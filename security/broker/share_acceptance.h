// Handing a network's memory to another installation of the same owner: the
// sender builds an owner-signed share for one peer from its own memory
// configuration; the receiver checks a received share against its consent
// ("receive.json") and installs the memory configuration it carries,
// read-only or as a writer replica.
#pragma once

#include <string>

#include "security/broker/memory_config.h"
#include "security/protocol.h"
#include "security/peer/channel.h"

namespace security {

class Server;

// Accepts a share received on session `b`, in this order: the peer is
// still enrolled with the session's key ("memory_peer_revoked"); a readable
// consent exists ("memory_local_consent_required") and is bound to the
// session and the live policy ("memory_consent_binding_denied"); a consent
// that already took this very packet succeeds without change, one that
// took another refuses "memory_consent_already_used"; an expired or
// cancelled one refuses "memory_consent_expired"; the packet verifies
// against the consent (VerifyMemoryShare); an installed configuration keeps
// its agent, content key and owner key ("memory_replacement_denied") and
// every writer pin ("memory_pin_replacement_denied"). Then the new
// configuration is installed and the consent marked received. A crash
// between the two writes is completed by the same packet sent again.
// Takes the server mutex; "broker_closed" when closed.
void AcceptMemoryShare(Server& s, const Signed& packet, const ChannelBinding& b);

// The owner-signed share of `network` for `peer`, under the receiver's
// request id and write right, valid 300 s. Needs this installation's owner
// key and a writable configuration ("memory_owner_required"); a peer that
// is already pinned takes only a writer share under its pinned key
// ("memory_writer_change_requires_rotation"). A writer share pins the peer
// in this installation's own configuration before the packet is returned.
// The caller holds the server mutex.
Signed prepareMemoryShare(Server& s, const std::string& network, const std::string& peer,
                          const std::string& requestID, bool allowWrite);

// Replaces a network's memory configuration: closes and drops the cached
// store of the network (holders keep a valid, closed store), then seals and
// writes the configuration. The next memory operation opens the store again.
// The caller holds the server mutex.
void saveShareConfig(Server& s, const memoryConfig& cfg);

}  // namespace security
