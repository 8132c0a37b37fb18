// The joiner's half of pairing. An installation that received an invitation
// records it as the pending join with a pair request for the inviter, adopts
// the inviter's pair response into its local policy in two recorded steps,
// and archives the finished join. The archive proves the inviter's device
// key for every later peer operation.
//
// Files, in "peer-join-v1" of the private directory (a private directory
// that resolves to itself): "pending.json", the one open join, and one
// archive "joined-<Hash(network|inviter)>.json" per joined inviter, each a
// joinState written with privateJSON. Each step is one atomic replacement,
// so a step that a crash interrupted is completed by repeating the request.
// Everything here runs under the server mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/broker/pairing.h"
#include "security/broker/services.h"
#include "security/broker/wire.h"
#include "security/policy.h"
#include "security/record.h"

namespace security {

class Server;

inline constexpr const char* kJoinDirectory = "peer-join-v1";
inline constexpr const char* kPendingJoinFile = "pending.json";
// The longest an invitation may still be valid when it is begun, in seconds.
inline constexpr int64_t kJoinInvitationWindow = 600;

// One join: the invitation as received, the pair request sent for it and,
// once adoption began, the response with the policy before (its hash) and
// after.
struct joinState {
  Invitation invitation;
  PairPacket request;
  std::optional<PairPacket> response;
  std::string baseHash;
  std::optional<LocalPolicy> next;
  bool adopted = false;
  bool finished = false;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("invitation", &joinState::invitation), field("request", &joinState::request),
                      field("response", &joinState::response, omitEmpty),
                      field("base_hash", &joinState::baseHash, omitEmpty),
                      field("next", &joinState::next, omitEmpty),  field("adopted", &joinState::adopted),
                      field("finished", &joinState::finished)};
  }
};

// The join directory, created with mode 0700 when missing:
// "private_join_directory_required" unless it is a directory (not a link)
// without group or other bits, "unsafe_join_directory" unless its path
// resolves to its absolute form. A failure to create it passes unchanged.
std::string joinDirectory(const Server& s);

// The archive file name of a join with inviter `peer` in `network`.
std::string joinArchiveName(std::string_view network, std::string_view peer);

// Whether an invitation is well formed and unused (its expiry aside).
bool validJoinInvitation(const Invitation& invitation);

// Records the invitation as the pending join with its pair request.
void beginJoin(Server& s, const Invitation& invitation);

// The response of a join after its MAC, its binding to the join's
// invitation and to this device (`device`, `key`) and its owner-signed
// grant (valid at `now`) were checked.
joinResponse verifyJoinResponse(const joinState& state, const PairPacket& packet, std::string_view device,
                                std::string_view key, int64_t now);

// Adopts the inviter's response: first records it with the policy before
// and after ("pending.json"), then writes "policy.json", then records the
// adoption. Repeating it completes an interrupted adoption.
void adoptJoin(Server& s, const PairPacket& packet);

// The points of adoptJoin where tests stop the process.
enum class AdoptStep {
  recorded,       // "pending.json" holds the response and the next policy
  policyWritten,  // "policy.json" holds the next policy
};
using AdoptFault = std::function<void(AdoptStep)>;
void adoptJoinWithFault(Server& s, const PairPacket& packet, const AdoptFault& fault);

// Closes a join that was not adopted; no pending join is a success.
void cancelJoin(Server& s);

// Archives the adopted join of invitation `id` and closes it.
void finishJoin(Server& s, const std::string& id);

// {"pending": {...}, "request": {...}} for an open join, else
// {"active": false}.
Reply pendingJoinView(Server& s);

// The verified pair response that proves inviter `peer` in `network`: from
// the pending join, then the archive, else (the node only, not the
// standalone broker) the pinned account enrollment.
joinResponse joinedPeerRecord(Server& s, const std::string& network, const std::string& peer);

// The five "peer.join.*" operations; any other op is refused with
// "unsupported_join_operation".
Reply joinOperation(Server& s, const Wire& request);

}  // namespace security
