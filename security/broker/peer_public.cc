/*
 * Proves a peer's device key from records kept on this installation and opens a session pinned to
 * that key. PeerPublic asks peerEnabled for the live grant, tries the archived invitations against
 * it, and falls back to the joined peer record. PeerSession gathers keys and names under the
 * server mutex, then hands them with the connection to the handshake.
 */
#include "security/broker/peer_public.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "security/broker/invite.h"
#include "security/broker/join.h"
#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

// The names in the archive directory in byte order; nothing when it cannot
// be listed. More entries than the cap is a refusal.
std::optional<std::vector<std::string>> archiveEntries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing directory ends here without an exception, and PeerPublic goes on to the join record.
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
    // Entry 4097 throws. Unlike an empty optional, this leaves PeerPublic without trying the join
    // record.
    if (names.size() > kMaxEnrollmentArchive) throw Rejected("enrollment_archive_too_large");
  }
  // A failed increment turns the iterator into the end iterator and stops the loop, so without
  // this check a partial list would pass as complete.
  if (ec) return std::nullopt;
  // Directory order is unspecified; sorting makes the search order repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The peer's key from one archived invitation, when the entry proves it:
// a used invitation of the network whose response names the peer and
// carries the owner-signed grant of the current revision for that key.
std::optional<std::string> provenByInvitation(const std::string& path, const std::string& network,
                                              const std::string& peer, const LocalGrant& local,
                                              const std::string& ownerRaw) {
  std::optional<ArchivedPeerGrant> a = archivedPeerGrant(path, network, peer);
  if (!a) return std::nullopt;
  const Grant& g = a->grant;
  // After a peer is enrolled again, say at revision 3, its archived grant of revision 1 still has
  // a valid owner signature; the revision comparison is what passes over the old key.
  if (g.revision != local.revision || g.subject != peer || g.subjectKey != a->publicKey) return std::nullopt;
  // The fields compared above come from the archived file itself, so only this signature ties the
  // key to the network's owner.
  if (!Ed25519Verify(ownerRaw, a->grantBytes, a->signature)) return std::nullopt;
  return a->publicKey;
}

}  // namespace

bool peerEnabled(const LocalPolicy& policy, const std::string& network, const std::string& peer, int64_t now,
                 LocalGrant* grant) {
  auto n = policy.networks.find(network);
  if (n == policy.networks.end()) return false;
  auto g = n->second.grants.find(peerGrantID(peer));
  if (g == n->second.grants.end()) return false;
  const LocalGrant& local = g->second;
  if (!local.enabled || local.subject != peer || !(local.notBefore <= now && now < local.expires)) return false;
  // Written only on success; on false the caller's value is untouched.
  if (grant != nullptr) *grant = local;
  return true;
}

std::string PeerPublic(Server& s, const std::string& network, const std::string& peer) {
  // One policy value serves both the enablement check and the owner key, so the two cannot come
  // from different states.
  const LocalPolicy live = s.livePolicy();
  LocalGrant local;
  if (!peerEnabled(live, network, peer, s.now(), &local)) throw Rejected("peer_not_enrolled");

  const std::string dir = s.path(kInvitationsDir);
  if (auto names = archiveEntries(dir)) {
    std::string ownerRaw;
    // peerEnabled already found this network in the same policy, so the iterator is valid. An
    // owner key that does not decode skips the archive.
    if (decodeCanonical(live.networks.find(network)->second.ownerKey, 32, ownerRaw)) {
      for (const auto& name : *names) {
        if (auto key = provenByInvitation(dir + "/" + name, network, peer, local, ownerRaw)) return *key;
      }
    }
  }
  return joinedPeerRecord(s, network, peer).deviceKey;
}

std::unique_ptr<SecureSession> PeerSession(Server& s, const CallContext& ctx, std::unique_ptr<Conn> conn,
                                           const std::string& network, const std::string& peer, bool server) {
  if (!conn) throw Rejected("tunnel_unavailable");
  ChannelBinding binding;
  SecretBytes deviceKey;
  {
    // Released before the handshake, where a slow peer would otherwise block other users of the
    // mutex.
    std::lock_guard lock(s.mu);
    try {
      if (s.closed) throw Rejected("broker_closed");
      const LocalPolicy live = s.livePolicy();
      if (!peerEnabled(live, network, peer, s.now())) throw Rejected("peer_not_enrolled");
      const std::string peerKey = s.services().peer->PeerPublic(s, network, peer);
      deviceKey = s.credentials.deviceKey();
      binding.network = network;
      binding.local = live.device;
      binding.localSigningKey = live.deviceKey;
      binding.peer = peer;
      binding.peerSigningKey = peerKey;
    } catch (...) {
      // The connection is moved away only after this block, so it is still owned here and can be
      // closed on any exception.
      conn->close();
      throw;
    }
  }
  const Conn::Deadline deadline = ctx.deadline ? *ctx.deadline : Conn::kNoDeadline;
  return OpenPinnedSession(std::move(conn), binding, deviceKey.view(), server, deadline);
}

}  // namespace security
