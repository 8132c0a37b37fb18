/*
 * Lets the device that holds a network's owner key sign a list of member keys, and lets other
 * devices act on that list. PowerMembership builds the packet, and AcceptPowerMembers checks it
 * through verifyPowerMembers and stores it beside the consent set by EnableNetworkPower.
 * PowerIdentity finds a peer's key from the grants, the enrollment and then the stored packet, and
 * PowerPeer asks for consent before it uses a packet. PreparePower and OpenPower rest on these two
 * lookups when they sign and open intents. Accept and consent rewrite the same stored map, so each
 * reads it first and changes one entry.
 */
#include "security/broker/power_membership.h"

#include <algorithm>
#include <array>

#include "security/broker/pairing.h"
#include "security/broker/reply.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"

namespace security {
namespace {

// The array size must match the list: with a larger size the spare entries would be empty views,
// and an empty action would pass isPowerAction.
constexpr std::array<std::string_view, 8> kPowerActions = {
    "power.offer",   "power.probe",   "power.routes",   "power.signal",
    "power.inspect", "power.reserve", "power.shutdown", "power.configure"};

// The reference points into `live`, so a caller that uses the result keeps its policy in a local
// for that long.
const NetworkPolicy& networkOf(const LocalPolicy& live, const std::string& network) {
  auto it = live.networks.find(network);
  if (it == live.networks.end()) throw Rejected("network_denied");
  return it->second;
}

// The owner private key of the credentials when it decodes to 64 bytes;
// empty otherwise.
SecretBytes ownerCredential(const Server& s) {
  std::string raw;
  if (!decodeCanonical(s.credentials.owner, 64, raw)) {
    // Wiped on this path too, because a failed decode may have left part of the key in the buffer.
    Wipe(raw);
    return SecretBytes();
  }
  return SecretBytes(std::move(raw));
}

// Whether this device holds the network's owner key.
bool holdsOwnerKey(const Server& s, const NetworkPolicy& network) {
  // An Ed25519 private key of 64 bytes is a 32-byte seed followed by the public key, so the second
  // half is what the policy's owner key is compared with.
  SecretBytes owner = ownerCredential(s);
  return !owner.empty() && Encode(owner.view().substr(32)) == network.ownerKey;
}

// The verified bytes of a signed body under a base64 key: false for any
// decoding or signature failure, or a body above `maxBody` bytes.
bool verifiedBytes(const Signed& packet, std::string_view key, size_t maxBody, std::string& body) {
  std::string rawKey, signature;
  // The limit counts decoded bytes, not base64 text. `body` is filled before the signature is
  // checked, so a caller may use it only after a true result.
  if (!decodeCanonical(packet.body, -1, body) || body.size() > maxBody) return false;
  if (!decodeCanonical(key, 32, rawKey) || !decodeCanonical(packet.signature, 64, signature)) return false;
  return Ed25519Verify(rawKey, body, signature);
}

// b - a for a < b without overflow.
uint64_t span(int64_t a, int64_t b) { return uint64_t(b) - uint64_t(a); }

// The peer's enrolled key, or nothing when it is not proven.
std::optional<std::string> enrolledKey(Server& s, const std::string& network, const std::string& peer) {
  // Any failure of the lookup counts as not enrolled, and the callers go on to their other
  // sources. PowerMembership calls PeerPublic directly instead, so that there the failure stops
  // the issue.
  try {
    return s.services().peer->PeerPublic(s, network, peer);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// One fixed name holds the states of all networks. Under another name powerStates would find
// nothing, and stored packets and consents would be lost to this device.
std::string powerStateKey() { return "velmoren-device-v1-" + Hash("native-power-networks-v1") + ".state"; }

bool isPowerAction(std::string_view action) {
  return std::find(kPowerActions.begin(), kPowerActions.end(), action) != kPowerActions.end();
}

Reply PowerMembership(Server& s, const std::string& network) {
  const LocalPolicy live = s.livePolicy();
  const NetworkPolicy& net = networkOf(live, network);
  SecretBytes owner = ownerCredential(s);
  if (owner.empty()) throw Rejected("power_membership_issuer_unavailable");
  if (Encode(owner.view().substr(32)) != net.ownerKey) throw Rejected("power_membership_root_mismatch");

  // One reading of the clock serves the issue time, the expiry and the grant checks, so they
  // cannot disagree within a packet.
  const int64_t now = s.now();
  powerMembership m;
  m.version = 1;
  m.kind = "network-power-members";
  m.network = network;
  m.issuer = live.device;
  m.revision = live.revision;
  m.issued = now;
  m.expires = now + kPowerMembershipLifetime;
  // The issuer lists itself because verifyPowerMembers refuses a packet whose issuer is not a
  // member.
  m.members.push_back(powerMember{live.device, live.deviceKey, m.expires});
  for (const auto& [name, grant] : net.grants) {
    // A grant that ends exactly now is left out: its member would expire at the issue time, which
    // the verifier refuses.
    if (name != peerGrantID(grant.subject) || !grant.enabled || grant.notBefore > now || now >= grant.expires) {
      continue;
    }
    const bool known = std::any_of(m.members.begin(), m.members.end(),
                                   [&](const powerMember& x) { return x.device == grant.subject; });
    if (known) continue;
    std::string key = s.services().peer->PeerPublic(s, network, grant.subject);
    // A member ends with its grant or with the packet, whichever is first. Issued at 1700000000
    // the packet ends at 1700604800; a grant ending at 1700100000 gives its member that earlier
    // time.
    m.members.push_back(powerMember{grant.subject, std::move(key), std::min(m.expires, grant.expires)});
  }
  if (m.members.size() > kMaxPowerMembers) throw Rejected("power_membership_limit");
  // The verifier takes device ids in strictly rising order only, while the grants are walked in
  // the order of their names.
  std::sort(m.members.begin(), m.members.end(),
            [](const powerMember& a, const powerMember& b) { return a.device < b.device; });
  // The key lookups ran since the first read. Comparing the whole canonical policy catches a
  // change in any field, so no list is signed from replaced grants.
  if (Hash(Canonical(s.livePolicy())) != Hash(Canonical(live))) throw Rejected("power_membership_changed");

  Reply r;
  r["owner_key"] = reply::text(net.ownerKey);
  r["signed"] = reply::record(Sign(m, owner.view()));
  return r;
}

powerMembership verifyPowerMembers(Server& s, const std::string& network, const std::optional<Signed>& packet) {
  const LocalPolicy live = s.livePolicy();
  auto net = live.networks.find(network);
  if (net == live.networks.end() || !packet) throw Rejected("power_membership_missing");

  std::string body;
  powerMembership m;
  // The key comes from this device's own policy, not from the packet. The signature is checked
  // before the body is parsed, so bytes the owner did not sign never reach the parser.
  if (!verifiedBytes(*packet, net->second.ownerKey, kMaxPowerMembershipBody, body)) {
    throw Rejected("power_membership_invalid");
  }
  try {
    Strict(body, m);
  } catch (const std::exception&) {
    throw Rejected("power_membership_invalid");
  }

  const int64_t now = s.now();
  // The order matters: `issued < expires` is settled before span, which subtracts unsigned. A
  // validity of 604800 seconds passes and 604801 does not.
  if (m.version != 1 || m.kind != "network-power-members" || m.network != network || m.revision == 0 ||
      m.issued > now + kDesktopSkew || m.expires < now || m.issued >= m.expires ||
      span(m.issued, m.expires) > uint64_t(kPowerMembershipLifetime) || m.members.empty() ||
      m.members.size() > kMaxPowerMembers) {
    throw Rejected("power_membership_expired");
  }
  for (size_t i = 0; i < m.members.size(); ++i) {
    const powerMember& x = m.members[i];
    std::string raw;
    // Comparing neighbours is enough to rule out duplicates, since the ids must rise strictly.
    if (!isID(x.device) || (i > 0 && !(m.members[i - 1].device < x.device)) || !decodeCanonical(x.key, 32, raw) ||
        x.expires <= m.issued || x.expires > m.expires) {
      throw Rejected("power_membership_invalid");
    }
  }
  // This device's entry may end before the packet does, so its own expiry is tested as well.
  const bool local = std::any_of(m.members.begin(), m.members.end(), [&](const powerMember& x) {
    return x.device == live.device && x.key == live.deviceKey && x.expires >= now;
  });
  const bool issuer =
      std::any_of(m.members.begin(), m.members.end(), [&](const powerMember& x) { return x.device == m.issuer; });
  if (!local || !issuer) throw Rejected("power_membership_local_key_missing");
  return m;
}

void AcceptPowerMembers(Server& s, const std::string& network, const std::optional<Signed>& packet) {
  const powerMembership m = verifyPowerMembers(s, network, packet);
  powerStateMap states = powerStates(s);
  powerNetworkState state;
  if (auto it = states.find(network); it != states.end()) state = it->second;
  // Revision and issue time may each stay or rise, but neither may fall. With revision 5 issued at
  // 100 stored, (5, 110) passes while (6, 99) and (4, 120) are refused; (5, 100) passes only with
  // the same body.
  const bool sameVersion = m.revision == state.revision && m.issued == state.issued;
  if (m.revision < state.revision || m.issued < state.issued ||
      (sameVersion && state.packet && state.packet->body != packet->body)) {
    throw Rejected("power_membership_rollback");
  }
  state.packet = *packet;
  state.revision = m.revision;
  state.issued = m.issued;
  states[network] = state;
  savePowerStates(s, states);
}

void EnableNetworkPower(Server& s, const std::string& network, const std::string& value) {
  networkOf(s.livePolicy(), network);
  if (value != "true" && value != "false") throw Rejected("invalid_power_consent");
  powerStateMap states = powerStates(s);
  // Creates the entry when there is none, so consent can be given before the first packet arrives;
  // a stored packet stays.
  states[network].enabled = value == "true";
  savePowerStates(s, states);
}

powerStateMap powerStates(Server& s) {
  std::optional<std::string> raw = s.services().device->ReadState(s, powerStateKey());
  powerStateMap states;
  if (!raw) return states;
  try {
    Strict(*raw, states);
  } catch (const std::exception&) {
    // Damaged state is refused rather than read as empty, since the next save would then erase the
    // revision and issue time that stop a rollback.
    throw Rejected("power_network_state_invalid");
  }
  return states;
}

void savePowerStates(Server& s, const powerStateMap& states) {
  powerStateMap out = states;
  out.markPresent();
  s.services().device->WriteState(s, powerStateKey(), Canonical(out));
}

std::string PowerIdentity(Server& s, const std::string& network, const std::string& peer) {
  const LocalPolicy live = s.livePolicy();
  const NetworkPolicy& net = networkOf(live, network);
  const int64_t now = s.now();
  // A grant that is disabled or outside its time ends the lookup, even for a peer the membership
  // lists. Having no grant is not a refusal.
  if (auto g = net.grants.find(peerGrantID(peer)); g != net.grants.end()) {
    if (!g->second.enabled || g->second.expires < now || now < g->second.notBefore) {
      throw Rejected("power_member_revoked");
    }
  }
  if (std::optional<std::string> key = enrolledKey(s, network, peer)) return *key;
  // Memberships are built from the owner device's own enrollments, so a peer missing there is
  // refused without looking at a stored packet.
  if (holdsOwnerKey(s, net)) throw Rejected("power_member_not_enrolled");

  powerStateMap states = powerStates(s);
  auto it = states.find(network);
  const powerMembership m =
      verifyPowerMembers(s, network, it == states.end() ? std::nullopt : it->second.packet);
  for (const powerMember& x : m.members) {
    if (x.device == peer && x.expires >= now) return x.key;
  }
  throw Rejected("power_member_not_authorized");
}

std::string PowerPeer(Server& s, const std::string& network, const std::string& peer) {
  if (std::optional<std::string> key = enrolledKey(s, network, peer)) return *key;
  powerStateMap states = powerStates(s);
  auto it = states.find(network);
  // A network without a stored entry counts as one without consent.
  if (it == states.end() || !it->second.enabled) throw Rejected("network_power_not_enabled");
  return PowerIdentity(s, network, peer);
}

Signed PreparePower(Server& s, const DesktopIntent& intent) {
  if (!isPowerAction(intent.action) || intent.sender != s.Policy.device) throw Rejected("power_action_denied");
  intent.Validate(s.now());
  // Called for its refusal only: nothing is signed for a target whose key this device cannot
  // resolve.
  PowerIdentity(s, intent.network, intent.target);
  SecretBytes key = s.credentials.deviceKey();
  return Sign(intent, key.view());
}

DesktopIntent OpenPower(Server& s, const Wire& request) {
  std::string key;
  try {
    key = PowerPeer(s, request.network, request.peer);
  } catch (const std::exception&) {
    // Missing consent, a revoked grant and an expired membership all give the requester this one
    // code.
    throw Rejected("power_member_not_authorized");
  }
  if (!request.signed_) throw Rejected("power_member_not_authorized");
  DesktopIntent intent;
  try {
    intent = openDesktopAt(*request.signed_, key, s.now());
  } catch (const std::exception&) {
    throw Rejected("power_context_denied");
  }
  // The signature shows who signed, not what for. These comparisons tie the intent to this request
  // and this device, so one meant for another device is refused.
  if (!isPowerAction(intent.action) || intent.network != request.network || intent.sender != request.peer ||
      intent.target != s.Policy.device) {
    throw Rejected("power_context_denied");
  }
  return intent;
}

}  // namespace security
