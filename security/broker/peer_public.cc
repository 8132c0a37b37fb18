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
#include "security/json.h"
#include "security/rejected.h"

namespace security {
namespace {

// The one member of an object named `key`; null when it is missing or
// repeated (a repeated key makes the entry unreadable rather than letting a
// reader pick one).
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key != key) continue;
    if (found != nullptr) return nullptr;
    found = &m.value;
  }
  return found;
}

const std::string* textMember(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v != nullptr && v->kind == json::Value::Kind::String ? &v->text : nullptr;
}

// The names in the archive directory in byte order; nothing when it cannot
// be listed. More entries than the cap is a refusal.
std::optional<std::vector<std::string>> archiveEntries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
    if (names.size() > kMaxEnrollmentArchive) throw Rejected("enrollment_archive_too_large");
  }
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// The peer's key from one archived invitation, when the entry proves it:
// a used invitation of the network whose response names the peer and
// carries the owner-signed grant of the current revision for that key.
std::optional<std::string> provenByInvitation(const std::string& path, const std::string& network,
                                              const std::string& peer, const LocalGrant& local,
                                              const std::string& ownerRaw) {
  Invitation inv;
  try {
    readPrivate(path, inv);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (inv.network != network || !inv.response) return std::nullopt;
  std::string body;
  if (!decodeCanonical(inv.response->body, -1, body)) return std::nullopt;
  json::Value response;
  if (!json::ParseLoose(body, response) || response.kind != json::Value::Kind::Object) return std::nullopt;
  const std::string* responsePeer = textMember(response, "peer");
  const std::string* publicKey = textMember(response, "public_key");
  const json::Value* grant = member(response, "grant");
  if (responsePeer == nullptr || publicKey == nullptr || grant == nullptr || *responsePeer != peer) {
    return std::nullopt;
  }
  if (grant->kind != json::Value::Kind::Object) return std::nullopt;
  const std::string* grantBody = textMember(*grant, "body");
  const std::string* grantSignature = textMember(*grant, "signature");
  if (grantBody == nullptr || grantSignature == nullptr) return std::nullopt;
  std::string grantBytes, signature;
  if (!decodeCanonical(*grantBody, -1, grantBytes) || !decodeCanonical(*grantSignature, 64, signature)) {
    return std::nullopt;
  }
  Grant g;
  try {
    Strict(grantBytes, g);
  } catch (const Rejected&) {
    return std::nullopt;
  }
  if (g.revision != local.revision || g.subject != peer || g.subjectKey != *publicKey) return std::nullopt;
  if (!Ed25519Verify(ownerRaw, grantBytes, signature)) return std::nullopt;
  return *publicKey;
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
  if (grant != nullptr) *grant = local;
  return true;
}

std::string PeerPublic(Server& s, const std::string& network, const std::string& peer) {
  const LocalPolicy live = s.livePolicy();
  LocalGrant local;
  if (!peerEnabled(live, network, peer, s.now(), &local)) throw Rejected("peer_not_enrolled");

  const std::string dir = s.path(kInvitationsDir);
  if (auto names = archiveEntries(dir)) {
    std::string ownerRaw;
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
      conn->close();
      throw;
    }
  }
  const Conn::Deadline deadline = ctx.deadline ? *ctx.deadline : Conn::kNoDeadline;
  return OpenPinnedSession(std::move(conn), binding, deviceKey.view(), server, deadline);
}

}  // namespace security
