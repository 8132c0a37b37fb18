#include "security/broker/invite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "security/broker/intent.h"
#include "security/broker/policy_change.h"
#include "security/broker/private_file.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/json.h"
#include "security/rejected.h"

namespace security {
namespace {

// The eight keys an invitation is issued with, in its declared order.
constexpr std::string_view kIssueKeys[] = {"version", "id",        "secret",     "network",
                                           "target",  "owner_key", "device_key", "expires"};

constexpr int64_t kPeerGrantLead = 5;
// Far above the size of any invitation that was never used: eight fields of
// a few hundred bytes together.
constexpr size_t kMaxUnusedInvitation = 4096;

bool used(const Invitation& inv) {
  return !inv.requestHash.empty() || inv.response || !inv.oldPolicyHash.empty() || inv.newPolicy;
}

// Removes the invitation files that expired before `now` without ever being
// used: nothing can use them any more, and they would only grow the
// directory that every peer lookup walks. A file is removed only when it is
// private, reads as an invitation and is named after its own id; anything
// else (used invitations above all) stays. Failures leave the file in place:
// the new invitation does not depend on the clean-up.
void removeExpiredUnused(const std::string& dir, int64_t now) {
  if (privateDirectoryFault(dir) != PrivateFault::none) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  bool removed = false;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // An unused invitation holds only its eight short issue fields; a
    // larger file is kept without being read.
    Invitation inv;
    std::string raw;
    try {
      raw = readPrivateBytes(it->path().string(), kMaxUnusedInvitation);
      Strict(raw, inv);
    } catch (...) {
      Wipe(raw);
      continue;
    }
    Wipe(raw);
    if (used(inv) || now < inv.expires || name != inv.id + ".json") continue;
    if (::unlink(it->path().c_str()) == 0) removed = true;
  }
  if (!removed) return;
  try {
    syncDirectory(dir);
  } catch (...) {
    // An unflushed removal only means the file may come back after a crash,
    // to be removed by a later invitation.
  }
}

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

// The issue fields of an invitation alone.
Invitation issueFields(const Invitation& inv) {
  Invitation out = inv;
  out.requestHash.clear();
  out.response.reset();
  out.oldPolicyHash.clear();
  out.newPolicy.reset();
  return out;
}

// The owner-signed grant that enrolls `request`'s peer, at `revision`.
Grant peerGrant(const Invitation& inv, const PairRequest& request, uint64_t revision, int64_t now) {
  Grant g;
  g.version = 1;
  g.kind = "grant";
  g.network = inv.network;
  g.id = peerGrantID(request.peer);
  g.revision = revision;
  g.subject = request.peer;
  g.subjectKey = request.publicKey;
  g.target = inv.target;
  g.actions = PermissionActions();
  g.resources = List<std::string>{std::string(kOwnerResource)};
  g.notBefore = now - kPeerGrantLead;
  g.expires = kMaxSafeInteger;
  return g;
}

LocalGrant localGrantOf(const Grant& g) {
  LocalGrant l;
  l.enabled = true;
  l.revision = g.revision;
  l.subject = g.subject;
  l.actions = g.actions;
  l.resources = g.resources;
  l.notBefore = g.notBefore;
  l.expires = g.expires;
  return l;
}

// A used invitation and the same request again: completes the enrollment
// that stopped between its two writes, or returns the stored response.
PairPacket retryEnrollment(Server& s, const Invitation& inv, const LocalPolicy& live) {
  if (s.completePolicyChange(live, inv.oldPolicyHash, *inv.newPolicy, "pairing_policy_changed_requires_review")) {
    s.Policy = *inv.newPolicy;
  }
  return *inv.response;
}

}  // namespace

std::optional<ArchivedPeerGrant> archivedPeerGrant(const std::string& path, const std::string& network,
                                                  const std::string& peer) {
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
  ArchivedPeerGrant a;
  if (!decodeCanonical(*grantBody, -1, a.grantBytes) || !decodeCanonical(*grantSignature, 64, a.signature)) {
    return std::nullopt;
  }
  try {
    Strict(a.grantBytes, a.grant);
  } catch (const Rejected&) {
    return std::nullopt;
  }
  a.publicKey = *publicKey;
  return a;
}

// An enrollment stopped between its two writes leaves an archived response
// although the policy never took it; the next grant of the peer, through an
// enrollment or an adopted join, must not reuse its revision. Every entry
// the key lookup could read is counted.
uint64_t highestArchivedRevision(const std::string& dir, const std::string& network, const std::string& peer) {
  uint64_t highest = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::optional<ArchivedPeerGrant> a = archivedPeerGrant(it->path().string(), network, peer);
    if (a && a->grant.subject == peer) highest = std::max<uint64_t>(highest, a->grant.revision);
  }
  return highest;
}

std::string invitationPath(const Server& s, std::string_view id) {
  return s.path(kInvitationsDir) + "/" + std::string(id) + ".json";
}

Invitation Invite(Server& s, const std::string& network) {
  LocalPolicy live = s.livePolicy();
  auto n = live.networks.find(network);
  if (n == live.networks.end()) throw Rejected("network_denied");
  const std::string owner = s.credentials.ownerPublicKey();
  if (owner.empty() || owner != n->second.ownerKey) throw Rejected("native_owner_invite_required");

  Invitation inv;
  inv.version = 1;
  inv.id = Hex(RandomBytes(32).substr(0, 16));
  {
    SecretBytes secret(RandomBytes(32));
    inv.secret = Encode(secret.view());
  }
  inv.network = network;
  inv.target = live.device;
  inv.ownerKey = n->second.ownerKey;
  inv.deviceKey = live.deviceKey;
  const int64_t now = s.now();
  inv.expires = now + kInvitationLifetime;

  const std::string dir = s.path(kInvitationsDir);
  if (!makePrivateDirectory(dir) && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "create invitations");
  }
  removeExpiredUnused(dir, now);
  privateJSON(invitationPath(s, inv.id), inv);
  return inv;
}

std::string pairLink(const Invitation& invitation) {
  return std::string(kPairLinkPrefix) + EncodeURL(Canonical(issueFields(invitation)));
}

Invitation decodePairLink(std::string_view link) {
  const Rejected invalid("invalid_pairing_link");
  if (link.substr(0, kPairLinkPrefix.size()) != kPairLinkPrefix) throw invalid;
  std::string raw;
  json::Value v;
  bool parsed = DecodeURL(link.substr(kPairLinkPrefix.size()), raw);
  if (parsed) {
    try {
      v = json::ParseStrict(raw);
    } catch (const Rejected&) {
      parsed = false;
    }
  }
  Wipe(raw);
  if (!parsed) throw invalid;
  if (v.kind != json::Value::Kind::Object || v.members.size() != std::size(kIssueKeys)) throw invalid;
  for (const json::Member& m : v.members) {
    if (std::find(std::begin(kIssueKeys), std::end(kIssueKeys), m.key) == std::end(kIssueKeys)) throw invalid;
  }
  // The strict reader refused repeated keys, so the eight members are the
  // eight issue keys, each once.
  Invitation inv;
  json::Failure f;
  if (!json::decodeValue(v, inv, f)) throw invalid;
  return inv;
}

PairRequest readPairRequest(std::string_view body, std::string* raw) {
  const Rejected invalid("pair_request_invalid");
  // Longer text cannot decode to at most kMaxPairRequest bytes.
  if (body.size() > (kMaxPairRequest + 2) / 3 * 4) throw invalid;
  std::string bytes;
  if (!decodeCanonical(body, -1, bytes) || bytes.size() > kMaxPairRequest) throw invalid;
  PairRequest r;
  try {
    Strict(bytes, r);
  } catch (const Rejected&) {
    throw invalid;
  }
  if (r.version != 1 || r.kind != "pair-request" || r.invitation.size() != 32 || !isID(r.invitation) ||
      !isID(r.peer)) {
    throw invalid;
  }
  if (raw) *raw = std::move(bytes);
  return r;
}

PairPacket Enroll(Server& s, const PairPacket& packet, const EnrollFault& fault) {
  std::string raw;
  const PairRequest request = readPairRequest(packet.body, &raw);

  // The id holds only letters, digits, "_" and "-", so it names a file
  // inside the directory.
  Invitation inv;
  try {
    readPrivate(invitationPath(s, request.invitation), inv);
  } catch (...) {
    throw Rejected("invitation_unavailable");
  }
  if (inv.id != request.invitation) throw Rejected("invitation_unavailable");

  if (!pairMACMatches(inv.secret, packet.body, packet.mac)) throw Rejected("pair_mac_denied");
  if (request.target != inv.target || request.network != inv.network || request.peer == inv.target) {
    throw Rejected("pair_binding_denied");
  }
  // A key of small order would verify signatures nobody made, so it is
  // refused like a malformed one.
  decodePublicKey(request.publicKey);

  const std::string requestHash = Hash(raw);
  LocalPolicy live = s.livePolicy();

  if (used(inv)) {
    if (inv.requestHash == requestHash && inv.response && inv.newPolicy) return retryEnrollment(s, inv, live);
    throw Rejected("invitation_already_used");
  }

  const int64_t now = s.now();
  if (now >= inv.expires) throw Rejected("invitation_expired");
  auto n = live.networks.find(inv.network);
  if (n == live.networks.end() || n->second.ownerKey != inv.ownerKey || live.device != inv.target ||
      live.deviceKey != inv.deviceKey) {
    throw Rejected("owner_policy_changed");
  }
  const std::string grantID = peerGrantID(request.peer);
  uint64_t revision = 1;
  if (auto g = n->second.grants.find(grantID); g != n->second.grants.end()) {
    if (g->second.enabled) throw Rejected("peer_already_enrolled_requires_review");
    revision = g->second.revision + 1;
  }
  revision = std::max(revision, highestArchivedRevision(s.path(kInvitationsDir), inv.network, request.peer) + 1);
  const std::string oldPolicyHash = policyHash(live);

  const Grant grant = peerGrant(inv, request, revision, now);
  Signed signedGrant;
  {
    SecretBytes owner = s.credentials.ownerKey();
    signedGrant = Sign(grant, owner.view());
  }

  joinResponse body;
  body.deviceKey = inv.deviceKey;
  body.grant = signedGrant;
  body.invitation = inv.id;
  body.kind = "pair-response";
  body.network = inv.network;
  body.ownerKey = inv.ownerKey;
  body.peer = request.peer;
  body.publicKey = request.publicKey;
  body.target = inv.target;
  body.version = 1;
  const PairPacket response = pairPacketOf(body, inv.secret);

  n->second.grants[grantID] = localGrantOf(grant);
  live.revision += 1;
  live.Validate();

  // Write-ahead: the invitation holds everything a retry of this request
  // needs to finish the enrollment, before the policy changes.
  inv.requestHash = requestHash;
  inv.response = response;
  inv.oldPolicyHash = oldPolicyHash;
  inv.newPolicy = live;
  privateJSON(invitationPath(s, inv.id), inv);
  if (fault) fault(EnrollStep::wroteInvitation);

  commitPolicyChange(s, oldPolicyHash, live);
  return response;
}

void RevokePeer(Server& s, const std::string& network, const std::string& peer) {
  if (!isID(peer)) throw Rejected("invalid_peer");
  LocalPolicy live = s.livePolicy();
  auto n = live.networks.find(network);
  if (n == live.networks.end()) throw Rejected("network_denied");
  auto g = n->second.grants.find(peerGrantID(peer));
  if (g == n->second.grants.end()) throw Rejected("peer_not_enrolled");
  if (!g->second.enabled) {
    // Disabled already, maybe by a revocation that stopped before the
    // ledger recorded it.
    recordLivePolicy(s);
    return;
  }
  const std::string before = policyHash(live);
  g->second.enabled = false;
  g->second.revision += 1;
  live.revision += 1;
  commitPolicyChange(s, before, live);
}

}  // namespace security
