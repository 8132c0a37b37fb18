// The local proof of a peer's device key, and the pinned session opened
// with a proven peer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/peer/conn.h"
#include "security/peer/session.h"
#include "security/call_context.h"
#include "security/policy.h"

namespace security {

class Server;

// More entries than this in "invitations" stop every lookup: the cap bounds
// the work of one call.
inline constexpr size_t kMaxEnrollmentArchive = 4096;

// Whether the policy enables `peer` in `network` at `now`: the network holds
// an enabled grant under the peer's grant id, for that peer as subject, with
// not_before <= now < expires. The grant is stored in `grant` when given.
bool peerEnabled(const LocalPolicy& policy, const std::string& network, const std::string& peer, int64_t now,
                 LocalGrant* grant = nullptr);

// The peer's device public key (padded standard base64), proven in this
// call by a record this installation holds: an archived pair response of
// the current grant revision, else an adopted join, else a pinned
// enrollment. Refuses "peer_not_enrolled" when the live policy does not
// enable the peer and "enrollment_archive_too_large" past the cap. Locks
// nothing; callers hold the server mutex.
std::string PeerPublic(Server& s, const std::string& network, const std::string& peer);

// Opens the pinned session of the device network with a proven peer over
// `conn`, as server or client. The server mutex is held only for the checks;
// the handshake runs without it. On any refusal the connection is closed.
std::unique_ptr<SecureSession> PeerSession(Server& s, const CallContext& ctx, std::unique_ptr<Conn> conn,
                                           const std::string& network, const std::string& peer, bool server);

}  // namespace security
