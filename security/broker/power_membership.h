// The power membership of a network: the list of the network's devices and
// their signing keys that the holder of the network owner key signs, so that
// devices that never paired with each other can verify each other's power
// and wake requests. Each device keeps, per network, the accepted packet and
// the local owner's consent in one device-vault entry; the packet is
// verified again at every use, so it stops counting once it expires or no
// longer lists this device's current key.
//
// Every routine runs under the server mutex and locks nothing itself. Peer
// keys are proven through the server's PeerServices and the vault is reached
// through its DeviceServices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/broker/server.h"
#include "security/desktop.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

// Longest validity of a membership, most members, largest decoded body.
inline constexpr int64_t kPowerMembershipLifetime = 604800;
inline constexpr size_t kMaxPowerMembers = 64;
inline constexpr size_t kMaxPowerMembershipBody = 30000;

struct powerMember {
  std::string device;
  std::string key;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("device", &powerMember::device), field("key", &powerMember::key),
                      field("expires", &powerMember::expires)};
  }
};

// The signed body of a membership packet.
struct powerMembership {
  int64_t version = 0;
  std::string kind;
  std::string network;
  std::string issuer;
  uint64_t revision = 0;
  int64_t issued = 0;
  int64_t expires = 0;
  List<powerMember> members;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &powerMembership::version), field("kind", &powerMembership::kind),
                      field("network", &powerMembership::network), field("issuer", &powerMembership::issuer),
                      field("revision", &powerMembership::revision), field("issued", &powerMembership::issued),
                      field("expires", &powerMembership::expires),  field("members", &powerMembership::members)};
  }
};

// What this device keeps for one network.
struct powerNetworkState {
  bool enabled = false;
  std::optional<Signed> packet;
  uint64_t revision = 0;
  int64_t issued = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("enabled", &powerNetworkState::enabled),
                      field("packet", &powerNetworkState::packet, json::omitEmpty),
                      field("revision", &powerNetworkState::revision), field("issued", &powerNetworkState::issued)};
  }
};

using powerStateMap = Map<powerNetworkState>;

// The device-vault key of the power states.
std::string powerStateKey();

// Whether an action is one of the eight power actions this device signs and
// opens.
bool isPowerAction(std::string_view action);

// Issues a membership of the network signed with the owner key held here:
// {"owner_key", "signed"}. The live policy is read twice and must not change
// in between ("power_membership_changed").
Reply PowerMembership(Server& s, const std::string& network);

// Verifies a packet for the network against the live policy at s.now().
powerMembership verifyPowerMembers(Server& s, const std::string& network, const std::optional<Signed>& packet);

// Stores a verified packet unless it rolls back the stored one.
void AcceptPowerMembers(Server& s, const std::string& network, const std::optional<Signed>& packet);

// Sets the local owner's consent ("true" or "false") for the network.
void EnableNetworkPower(Server& s, const std::string& network, const std::string& value);

// The power states from the device vault (empty when none are stored), and
// their rewrite.
powerStateMap powerStates(Server& s);
void savePowerStates(Server& s, const powerStateMap& states);

// The key under which this device accepts a peer's power requests: an
// enrolled peer's key, else (on a device without the owner key) the key the
// stored membership lists, consent or not.
std::string PowerIdentity(Server& s, const std::string& network, const std::string& peer);

// The enrolled peer's key, else the membership's key when the local owner
// consented to power requests of the network.
std::string PowerPeer(Server& s, const std::string& network, const std::string& peer);

// Signs a power intent of this device for a power identity.
Signed PreparePower(Server& s, const DesktopIntent& intent);

// Opens a power intent that the request's "peer" signed for this device in
// the request's "network".
DesktopIntent OpenPower(Server& s, const Wire& request);

}  // namespace security
