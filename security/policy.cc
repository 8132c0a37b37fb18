/*
 * Decides whether a signed command may run on this device under its local policy. The policy is
 * validated first, then the grant is opened with the network's owner key, and the command with the
 * subject key that grant carries. The local grant and, for fenced actions, the current writer must
 * then agree as well. A failed requirement ends the check with its own refusal code, so the order
 * of checks decides which code a caller sees.
 */
#include "security/policy.h"

#include <array>

namespace security {
namespace {

// Under a managed writer these actions skip the writer check in verifyCommand; adding a name here
// exempts it from fencing.
constexpr std::array<std::string_view, 8> kReservedActions = {
    "security.writer.acquire", "security.writer.release", "security.writer.read",
    "security.task.resources", "security.task.prepare",   "security.result.read",
    "security.result.inspect", "agent.text.stop",
};

bool revisionOK(uint64_t r) { return r >= 1 && r <= uint64_t(kMaxSafeInteger); }

// Turns the decoder's Rejected into false, so the caller's require reports the policy's own code;
// other exceptions pass through.
bool decodesKey(const std::string& key) {
  try {
    decodePublicKey(key);
    return true;
  } catch (const Rejected&) {
    return false;
  }
}

void validateNetwork(const std::string& id, const NetworkPolicy& n) {
  bool pinsOK = n.enrollmentPins.size() <= 128;
  for (const auto& [peer, digest] : n.enrollmentPins) pinsOK = pinsOK && isID(peer) && isHashID(digest);
  require(pinsOK, "invalid_enrollment_pins");

  if (n.taskFencing) {
    require(n.managedWriter && !n.taskProviders.empty() && n.taskProviders.size() <= 16, "invalid_task_policy");
  }
  // Provider entries are checked even when task fencing is off.
  for (const auto& [provider, runtime] : n.taskProviders) {
    require(isID(provider) && isHashID(runtime), "invalid_task_policy");
  }

  require(isID(id) && n.grants.size() <= 128 && decodesKey(n.ownerKey) &&
              (n.writerActions.empty() || listOK(n.writerActions, true)),
          "invalid_local_policy");
  for (const auto& [grantID, g] : n.grants) {
    require(isID(grantID) && revisionOK(g.revision) && isID(g.subject) && listOK(g.actions, true) &&
                listOK(g.resources, false) && timeOK(g.notBefore, g.expires),
            "invalid_local_policy");
  }
}

}  // namespace

void LocalPolicy::Validate() const {
  require(version == 1 && isID(device) && revisionOK(revision) && !networks.empty() && networks.size() <= 32 &&
              decodesKey(deviceKey),
          "invalid_local_policy");
  for (const auto& [id, n] : networks) validateNetwork(id, n);
}

std::string ownerKeyOf(const LocalPolicy& p, const std::string& network) {
  auto n = p.networks.find(network);
  return n == p.networks.end() ? std::string() : n->second.ownerKey;
}

std::string policyHash(const LocalPolicy& p) { return Hash(Canonical(p)); }

bool isReservedAction(std::string_view action) {
  for (auto a : kReservedActions) {
    if (a == action) return true;
  }
  return false;
}

Verified verifyCommand(const Request& request, const LocalPolicy& p, std::string_view payload, int64_t now) {
  DecodedRequest decoded(request);
  return verifyCommand(decoded, p, payload, now);
}

// Leaves policyHash unset in the result; Verify fills it in.
Verified verifyCommand(DecodedRequest& request, const LocalPolicy& p, std::string_view payload, int64_t now,
                       const Writer* lease) {
  p.Validate();
  require(payload.size() <= kMaxPayload && now >= 1 && now <= kMaxSafeInteger, "invalid_context");

  // The command's network decides which owner key signs the grant, so read
  // the command body before any signature is checked.
  const Command& unverified = request.unverifiedCommand();
  // The network is still only a claim here. It selects a key from the local policy, and the grant
  // opened with that key must name the same network.
  auto net = p.networks.find(unverified.network);
  require(net != p.networks.end(), "network_denied");
  const NetworkPolicy& np = net->second;

  const Grant& g = request.openGrant(np.ownerKey);
  require(g.version == 1 && g.kind == "grant" && isID(g.id) && isID(g.subject) && g.network == unverified.network &&
              g.target == p.device && revisionOK(g.revision) && listOK(g.actions, true) &&
              listOK(g.resources, false) && timeOK(g.notBefore, g.expires) && g.notBefore <= now &&
              now < g.expires,
          "grant_denied");

  const Command& c = request.openCommand(g.subjectKey);
  // A command may span at most 60 seconds and its end is exclusive: issued at 990 and expiring at
  // 1050, it passes at 1049 and is refused at 1050; an expiry of 1051 is refused at any time.
  require(c.version == 1 && c.kind == "command" && isID(c.id) && c.subject == g.subject && c.target == p.device &&
              c.grantID == g.id && c.grantRevision == g.revision && isActionID(c.action) && isID(c.resource) &&
              c.epoch <= uint64_t(kMaxSafeInteger) && isHashID(c.payloadHash) && c.payloadHash == Hash(payload) &&
              timeOK(c.issued, c.expires) && c.expires - c.issued <= 60 && c.issued <= now && now < c.expires &&
              c.issued >= g.notBefore && c.expires <= g.expires,
          "command_denied");

  // The device's own entry must match the signed grant's revision, so disabling it or changing its
  // revision refuses a grant that has not yet expired.
  auto lg = np.grants.find(g.id);
  require(lg != np.grants.end(), "local_grant_denied");
  const LocalGrant& l = lg->second;
  require(l.enabled && l.revision == g.revision && l.subject == c.subject && l.notBefore <= now && now < l.expires &&
              c.issued >= l.notBefore && c.expires <= l.expires && contains(l.actions, c.action) &&
              contains(l.resources, c.resource),
          "local_grant_denied");
  require(contains(g.actions, c.action) && contains(g.resources, c.resource), "local_grant_denied");

  // With a managed writer, every action outside the reserved list is fenced; otherwise only those
  // listed in writerActions are.
  bool fenced = np.managedWriter ? !isReservedAction(c.action) : contains(np.writerActions, c.action);
  if (fenced) {
    // A lease passed by the caller replaces the policy's writer entirely. Epoch 0 is refused
    // explicitly, since a command with epoch 0 would otherwise equal a writer with epoch 0.
    const Writer& w = lease ? *lease : np.writer;
    require(w.subject == c.subject && w.epoch != 0 && w.epoch == c.epoch && now < w.expires && c.expires <= w.expires,
            "writer_denied");
  }

  Verified v;
  v.requestHash = request.hash();
  v.command = c;
  return v;
}

Verified Verify(const Request& request, const LocalPolicy& p, std::string_view payload, int64_t now) {
  Verified v = verifyCommand(request, p, payload, now);
  v.policyHash = policyHash(p);
  return v;
}

}  // namespace security
