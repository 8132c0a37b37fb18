/*
 * Carries the joining side of pairing through one recorded joinState: begin writes it, adopt
 * extends it with the response and the next policy, finish archives it, and cancel closes it while
 * no adoption has started. The steps read that record from disk again instead of keeping it in
 * memory, so a repeated request resumes from what was last written. The peer lookup reads the same
 * records back and verifies them anew before it returns one, and the dispatcher at the end maps
 * wire operations to these steps.
 */
#include "security/broker/join.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "security/broker/invite.h"
#include "security/broker/memory_share.h"
#include "security/broker/pinned_enrollment.h"
#include "security/broker/policy_change.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/server.h"
#include "security/encoding.h"
#include "security/files.h"
#include "security/rejected.h"

namespace security {
namespace {

// The grant an adopted join gives the inviter: memory sync only.
constexpr const char* kJoinedAction = "memory.sync";
constexpr const char* kJoinedResource = "memory";

std::string pendingPath(const std::string& dir) { return dir + "/" + kPendingJoinFile; }

// The join recorded in a file, or nothing when the file does not exist;
// every other failure is thrown.
std::optional<joinState> readJoin(const std::string& path) {
  joinState state;
  try {
    readPrivate(path, state);
  } catch (const std::exception& e) {
    if (isMissing(e)) return std::nullopt;
    throw;
  }
  return state;
}

// The join recorded in a file, or nothing when it cannot be read at all.
std::optional<joinState> readJoinQuietly(const std::string& path) {
  try {
    return readJoin(path);
  } catch (...) {
    return std::nullopt;
  }
}

// Whether the policy holds the network with this owner key and an enabled
// grant for the inviter.
bool adoptionInForce(const LocalPolicy& live, const joinResponse& r) {
  // Of the grant, just its presence and enabled flag count; a changed revision, action list or
  // validity time does not make the adoption lapse.
  auto n = live.networks.find(r.network);
  if (n == live.networks.end() || n->second.ownerKey != r.ownerKey) return false;
  auto g = n->second.grants.find(peerGrantID(r.target));
  return g != n->second.grants.end() && g->second.enabled;
}

// The live policy with the inviter's network and its memory sync grant. A
// new grant takes a revision above every one that an archived pair
// response of this installation holds for the inviter: the inviter's key
// lookup reads those responses before the join records, and one at the
// live revision would prove its own key for the inviter instead.
LocalPolicy adoptedPolicy(const LocalPolicy& live, const joinResponse& r, int64_t now, uint64_t archived) {
  LocalPolicy next = live;
  auto existing = live.networks.find(r.network);
  NetworkPolicy network;
  if (existing != live.networks.end()) {
    if (existing->second.ownerKey != r.ownerKey) throw Rejected("native_join_root_conflict");
    network = existing->second;
  } else {
    network.ownerKey = r.ownerKey;
  }
  const std::string id = peerGrantID(r.target);
  auto grant = network.grants.find(id);
  // An enabled grant is kept exactly as it is, while a missing or disabled one is replaced whole.
  if (grant == network.grants.end() || !grant->second.enabled) {
    LocalGrant g;
    g.enabled = true;
    // With a disabled grant at revision 3 and an archived revision of 5 this gives max(4, 6) = 6;
    // with no grant and 0 archived it gives max(1, 1) = 1.
    g.revision = std::max<uint64_t>(grant == network.grants.end() ? 1 : grant->second.revision + 1, archived + 1);
    g.subject = r.target;
    g.actions = List<std::string>{kJoinedAction};
    g.resources = List<std::string>{kJoinedResource};
    // Starting one second back puts the grant in force at `now`, whether the start is compared
    // inclusively or not.
    g.notBefore = now - 1;
    g.expires = kMaxSafeInteger;
    network.grants[id] = std::move(g);
  }
  next.networks[r.network] = std::move(network);
  next.revision = live.revision + 1;
  next.Validate();
  return next;
}

}  // namespace

std::string joinDirectory(const Server& s) {
  const std::string dir = s.path(kJoinDirectory);
  // EEXIST says just that something has this name, possibly a file or a link, so the check that
  // follows decides whether it will do.
  if (!makePrivateDirectory(dir) && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "create join directory");
  }
  if (privateDirectoryFault(dir) != PrivateFault::none) throw Rejected("private_join_directory_required");
  std::error_code ec;
  // Lexically normal, so a doubled separator is not taken for a link.
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) throw Rejected("unsafe_join_directory");
  // canonical() follows links in parent directories too, so a path below a linked parent differs
  // from its absolute form and is refused.
  const std::filesystem::path resolved = std::filesystem::canonical(absolute, ec);
  if (ec || resolved != absolute) throw Rejected("unsafe_join_directory");
  return dir;
}

std::string joinArchiveName(std::string_view network, std::string_view peer) {
  // The separator keeps pairs apart whose joined text would be equal, such as "a" with "bc" and
  // "ab" with "c". Joining the same inviter again in the same network replaces its archive.
  return "joined-" + Hash(std::string(network) + "|" + std::string(peer)) + ".json";
}

bool validJoinInvitation(const Invitation& inv) {
  return inv.version == 1 && inv.id.size() == 32 && isID(inv.id) && isID(inv.network) && isID(inv.target) &&
         inv.requestHash.empty() && !inv.response && inv.oldPolicyHash.empty() && !inv.newPolicy &&
         isCanonicalBase64(inv.secret, 32) && isCanonicalBase64(inv.ownerKey, 32) && isCanonicalBase64(inv.deviceKey, 32);
}

void beginJoin(Server& s, const Invitation& inv) {
  if (!validJoinInvitation(inv) || inv.target == s.Policy.device) throw Rejected("invalid_join_invitation");
  const std::string dir = joinDirectory(s);
  std::optional<joinState> pending;
  try {
    pending = readJoin(pendingPath(dir));
  } catch (...) {
    // A record that exists but cannot be read may hold a half-done adoption, so it is not
    // overwritten with a new join.
    throw Rejected("native_join_recovery_required");
  }
  if (pending) {
    // This comes before the expiry check, so repeating a begin succeeds even after the invitation
    // ran out, and the recorded request stays unchanged.
    if (Canonical(pending->invitation) == Canonical(inv)) return;
    if (!pending->finished) throw Rejected("native_join_pending");
  }
  const int64_t now = s.now();
  // At now = 1000, expiries from 1001 to 1600 pass, while 1000 and 1601 are refused.
  if (!(now < inv.expires && inv.expires - now <= kJoinInvitationWindow)) throw Rejected("join_invitation_expired");
  const LocalPolicy live = s.livePolicy();
  auto n = live.networks.find(inv.network);
  if (n != live.networks.end() && n->second.ownerKey != inv.ownerKey) throw Rejected("native_join_root_conflict");

  joinState state;
  state.invitation = inv;
  state.request = pairPacketOf(pairRequestFor(inv, live.device, live.deviceKey), inv.secret);
  privateJSON(pendingPath(dir), state);
}

joinResponse verifyJoinResponse(const joinState& state, const PairPacket& packet, std::string_view device,
                                std::string_view key, int64_t now) {
  const Invitation& inv = state.invitation;
  // The MAC covers the encoded body and is checked before decoding, so unauthenticated text does
  // not reach the parser.
  if (!pairMACMatches(inv.secret, packet.body, packet.mac)) throw Rejected("join_response_authentication_failed");
  joinResponse r;
  try {
    Strict(Decode(packet.body, -1), r);
  } catch (const Rejected&) {
    throw Rejected("invalid_join_response");
  }
  // The MAC proves knowledge of the secret but not whom the response is for. Here target and
  // deviceKey are the inviter's, peer and publicKey this device's.
  const bool bound = r.version == 1 && r.kind == "pair-response" && r.invitation == inv.id &&
                     r.network == inv.network && r.target == inv.target && r.ownerKey == inv.ownerKey &&
                     r.deviceKey == inv.deviceKey && r.peer == device && r.publicKey == key;
  if (!bound) throw Rejected("join_response_binding_denied");
  VerifyMemoryEnrollment(r.grant, inv.ownerKey, inv.network, inv.target, device, key, now);
  return r;
}

void adoptJoin(Server& s, const PairPacket& packet) { adoptJoinWithFault(s, packet, nullptr); }

void adoptJoinWithFault(Server& s, const PairPacket& packet, const AdoptFault& fault) {
  const std::string dir = joinDirectory(s);
  std::optional<joinState> read;
  try {
    read = readJoin(pendingPath(dir));
  } catch (...) {
  }
  if (!read) throw Rejected("native_join_missing");
  joinState& state = *read;
  // Finished without adopted marks a canceled join; one that is both may still be repeated and is
  // answered below.
  if (state.finished && !state.adopted) throw Rejected("native_join_canceled");

  const LocalPolicy live = s.livePolicy();
  const joinResponse r = verifyJoinResponse(state, packet, live.device, live.deviceKey, s.now());
  // The recorded next policy was derived from the first response, so a different one is refused
  // even if it verifies.
  if (state.response && !(*state.response == packet)) throw Rejected("native_join_result_conflict");
  if (state.adopted) {
    // A repeat does not restore a grant that was removed or disabled since; it is refused instead.
    if (!adoptionInForce(live, r)) throw Rejected("native_join_review_required");
    recordLivePolicy(s);
    return;
  }

  // Computed once and then reused. If the first attempt took revision 7 to 8 and stopped after
  // writing the policy, computing again would produce 9 and hash the wrong base.
  if (!state.next) {
    const uint64_t archived = highestArchivedRevision(s.path(kInvitationsDir), r.network, r.target);
    state.next = adoptedPolicy(live, r, s.now(), archived);
    state.baseHash = policyHash(live);
    state.response = packet;
    privateJSON(pendingPath(dir), state);
    if (fault) fault(AdoptStep::recorded);
  }
  // The base hash and next policy come from the record, so a resumed attempt is still measured
  // against the policy the first one saw.
  if (s.completePolicyChange(live, state.baseHash, *state.next, "native_join_policy_changed") && fault) {
    fault(AdoptStep::policyWritten);
  }
  state.adopted = true;
  privateJSON(pendingPath(dir), state);
  s.Policy = *state.next;
}

void cancelJoin(Server& s) {
  const std::string dir = joinDirectory(s);
  std::optional<joinState> state = readJoin(pendingPath(dir));
  if (!state) return;
  // A recorded next policy is enough to refuse, because "policy.json" may already hold it although
  // adopted is not yet set.
  if (state->adopted || state->next) throw Rejected("native_join_already_adopted");
  state->finished = true;
  privateJSON(pendingPath(dir), *state);
}

void finishJoin(Server& s, const std::string& id) {
  const std::string dir = joinDirectory(s);
  joinState state;
  readPrivate(pendingPath(dir), state);
  if (state.invitation.id != id || !state.adopted || !state.response) throw Rejected("native_join_not_adopted");
  // Archiving precedes closing: a stop in between is repaired by finishing again, whereas a closed
  // join without an archive could be overwritten by the next begin and its proof lost.
  privateJSON(dir + "/" + joinArchiveName(state.invitation.network, state.invitation.target), state);
  state.finished = true;
  privateJSON(pendingPath(dir), state);
}

Reply pendingJoinView(Server& s) {
  std::optional<joinState> state = readJoin(pendingPath(joinDirectory(s)));
  Reply r;
  if (!state || state->finished) {
    r["active"] = reply::boolean(false);
    return r;
  }
  const Invitation& inv = state->invitation;
  r["pending"] = reply::object({{"expires", reply::integer(inv.expires)},
                                {"id", reply::text(inv.id)},
                                {"network", reply::text(inv.network)},
                                {"peer", reply::text(s.Policy.device)},
                                {"target", reply::text(inv.target)}});
  r["request"] = reply::record(state->request);
  return r;
}

joinResponse joinedPeerRecord(Server& s, const std::string& network, const std::string& peer) {
  const std::string dir = joinDirectory(s);
  const LocalPolicy live = s.livePolicy();
  auto n = live.networks.find(network);
  // The pending record serves an adopted join that has no archive yet; once a new join takes its
  // place, the archive answers.
  for (const std::string& file : {pendingPath(dir), dir + "/" + joinArchiveName(network, peer)}) {
    std::optional<joinState> state = readJoinQuietly(file);
    if (!state || !state->adopted || !state->response || state->invitation.network != network ||
        state->invitation.target != peer) {
      continue;
    }
    joinResponse r;
    try {
      // Stored responses are verified against the present device key and time, so one that no
      // longer holds is passed over and the next file is tried.
      r = verifyJoinResponse(*state, *state->response, live.device, live.deviceKey, s.now());
    } catch (...) {
      continue;
    }
    // The live policy must still hold the network under the same owner key; dropping the network
    // there makes the record stop counting.
    if (n != live.networks.end() && n->second.ownerKey == r.ownerKey) return r;
  }
  // The standalone broker keeps no account enrollment of its own: only an
  // adopted join proves the peer there.
  if (s.standalone) throw Rejected("peer_key_not_locally_proven");
  return restoredPeerRecord(s, network, peer);
}

Reply joinOperation(Server& s, const Wire& w) {
  if (w.op == "peer.join.begin") {
    if (!w.invitation) throw Rejected("join_invitation_required");
    beginJoin(s, *w.invitation);
    return pendingJoinView(s);
  }
  if (w.op == "peer.join.adopt") {
    if (!w.pair) throw Rejected("join_response_required");
    adoptJoin(s, *w.pair);
    Reply r;
    r["adopted"] = reply::boolean(true);
    return r;
  }
  if (w.op == "peer.join.cancel") {
    cancelJoin(s);
    return {};
  }
  if (w.op == "peer.join.finish") {
    // For this operation the request's key field carries the invitation id.
    finishJoin(s, w.key);
    return {};
  }
  if (w.op == "peer.join.pending") return pendingJoinView(s);
  throw Rejected("unsupported_join_operation");
}

}  // namespace security
