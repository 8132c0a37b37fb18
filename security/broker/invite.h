// The inviter's half of pairing: issuing an invitation and its pairing link,
// enrolling the joiner whose pair request answers it, and revoking an
// enrolled peer.
//
// Invitations live as private JSON files "<id>.json" in the directory
// "invitations" of the private directory. A used invitation is the archive
// of its enrollment (the pair response and the write-ahead of the policy
// change) and is kept for good; an invitation that expired unused can never
// be used and is removed by the next Invite.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/broker/pairing.h"
#include "security/broker/server.h"
#include "security/broker/wire.h"

namespace security {

// The directory of invitation files in the private directory.
inline constexpr const char* kInvitationsDir = "invitations";
// The text every pairing link starts with.
inline constexpr std::string_view kPairLinkPrefix = "velmoren://pair?data=";
// Seconds an invitation can be used after it was issued.
inline constexpr int64_t kInvitationLifetime = 600;
// Largest decoded pair request body.
inline constexpr size_t kMaxPairRequest = 4096;

// The path of the invitation file with the given id.
std::string invitationPath(const Server& s, std::string_view id);

// The grant an archived pair response carries for `peer` in `network`: the
// used invitation at `path`, its response naming the peer, read loosely (a
// repeated key makes the entry unreadable), with the grant's signed bytes,
// its signature and the response's public key. Nothing when the entry is
// unreadable or holds no such response; the signature is not checked here.
struct ArchivedPeerGrant {
  Grant grant;
  std::string grantBytes;
  std::string signature;
  std::string publicKey;
};
std::optional<ArchivedPeerGrant> archivedPeerGrant(const std::string& path, const std::string& network,
                                                  const std::string& peer);

// The highest grant revision that an archived pair response in the
// invitations directory `dir` carries for `peer` in `network`, 0 for none
// (or no directory). A grant that enables the peer must take a higher one:
// the peer's key lookup takes an archived response of the live revision as
// the proof of its key.
uint64_t highestArchivedRevision(const std::string& dir, const std::string& network, const std::string& peer);

// Issues an invitation into `network` and stores it. Only the installation
// whose owner key is the network's may invite ("native_owner_invite_required");
// "network_denied" for a network outside the live policy. Expired invitations
// that were never used are removed first. Callers hold the server mutex.
Invitation Invite(Server& s, const std::string& network);

// The pairing link of an invitation: the prefix, then the unpadded URL-safe
// base64 of the compact JSON of its eight issue fields.
std::string pairLink(const Invitation& invitation);

// What a client does with a pairing link: the prefix, unpadded URL-safe
// base64, strict JSON holding exactly the eight issue keys. Throws Rejected
// "invalid_pairing_link".
Invitation decodePairLink(std::string_view link);

// Step one of Enroll: the pair request carried in a packet body (padded
// standard base64 of at most 4096 decoded bytes, strict JSON, version 1,
// kind "pair-request", an invitation id of 32 id characters, a peer id).
// Throws Rejected "pair_request_invalid". The decoded bytes are stored in
// `raw` when given.
PairRequest readPairRequest(std::string_view body, std::string* raw = nullptr);

// The points of Enroll at which a test may stop the process.
enum class EnrollStep {
  wroteInvitation,  // the write-ahead is on disk, "policy.json" is not yet
};
using EnrollFault = std::function<void(EnrollStep)>;

// Checks a pair request against its invitation and enrolls the joiner:
// the owner-signed peer grant goes into the pair response, the local grant
// into "policy.json". The same request again returns the same response
// (completing an enrollment a crash interrupted); any other request for a
// used invitation gets "invitation_already_used". Callers hold the server
// mutex.
PairPacket Enroll(Server& s, const PairPacket& packet, const EnrollFault& fault = {});

// Disables an enrolled peer's grant, raising its revision; a disabled one is
// left as it is. Callers hold the server mutex.
void RevokePeer(Server& s, const std::string& network, const std::string& peer);

}  // namespace security
