/*
 * Handles wake requests, from a signed intent to a stored profile or a list of usable ones.
 * WakeAMT picks the handler by op. ConfigureWakeOffer verifies the sender, the offer and the
 * target's permission, picks a LAN route, and then calls WakeAMT again with a request it has built
 * itself. WakeRoutes answers which profiles the sender may use. Both rely on wakeIntent, which
 * ties the signed request to the sender's key and to this device as its target.
 */
#include "security/broker/wake_ops.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "security/broker/power_membership.h"
#include "security/broker/reply.h"
#include "security/broker/wake_profiles.h"
#include "security/broker/wire.h"

namespace security {
namespace {

// One IPv4 address of an interface, in dotted form with its mask.
struct LocalAddress {
  std::string address;
  std::string mask;
};

std::string dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

// The IPv4 address and mask of an entry (a mapped IPv6 address counts as
// IPv4); nothing for any other entry.
std::optional<LocalAddress> ipv4Of(const ifaddrs& e) {
  // getifaddrs may list entries without an address or mask, so both are tested before the family
  // is read.
  if (e.ifa_addr == nullptr || e.ifa_netmask == nullptr) return std::nullopt;
  if (e.ifa_addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(e.ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(e.ifa_netmask);
    return LocalAddress{dotted(a->sin_addr), dotted(m->sin_addr)};
  }
  if (e.ifa_addr->sa_family != AF_INET6) return std::nullopt;
  const auto* a = reinterpret_cast<const sockaddr_in6*>(e.ifa_addr);
  if (!IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return std::nullopt;
  const auto* m = reinterpret_cast<const sockaddr_in6*>(e.ifa_netmask);
  // The mapped prefix covers the first 96 bits; the rest is the IPv4 mask.
  for (int i = 0; i < 12; ++i) {
    // A prefix shorter than 96 bits has no IPv4 mask of its own, so the entry is skipped.
    if (m->sin6_addr.s6_addr[i] != 0xff) return std::nullopt;
  }
  // The last four bytes are copied unchanged, since inet_ntop expects network order. A mapped /120
  // prefix leaves 120 - 96 = 24 bits, which reads 255.255.255.0.
  in_addr addr{}, mask{};
  std::memcpy(&addr, a->sin6_addr.s6_addr + 12, 4);
  std::memcpy(&mask, m->sin6_addr.s6_addr + 12, 4);
  return LocalAddress{dotted(addr), dotted(mask)};
}

// Seconds from now until t, 0 when t has passed; in range for any stored t.
int64_t secondsUntil(int64_t t, int64_t now) {
  // The unsigned difference cannot overflow: t = INT64_MAX with now = -1 gives 2^63, which is then
  // capped at INT64_MAX.
  return t > now ? int64_t(std::min<uint64_t>(uint64_t(t) - uint64_t(now), INT64_MAX)) : 0;
}

bool usable(unsigned flags) { return (flags & IFF_UP) && (flags & IFF_BROADCAST) && !(flags & IFF_LOOPBACK); }

// The kind is set by hand so that a reply without any matching profile still carries an array.
json::Value emptyList() {
  json::Value v;
  v.kind = json::Value::Kind::Array;
  return v;
}

}  // namespace

// Tries each usable local IPv4 address against each offered interface and returns the first pair
// that Validate accepts. The order of the system's interface list therefore decides when several
// would do.
wake::WOLConfig chooseLANRoute(const wakeTargetOffer& offer) {
  // The destructor frees the list on every way out, including the throws below.
  struct NameIndex {
    struct if_nameindex* list;
    ~NameIndex() {
      if (list) ::if_freenameindex(list);
    }
  } names{::if_nameindex()};
  ifaddrs* raw = nullptr;
  if (names.list == nullptr || ::getifaddrs(&raw) != 0) throw Rejected("wake_interface_unavailable");
  // Takes ownership only after getifaddrs has succeeded, as raw holds no list to free before that.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> addresses(raw, ::freeifaddrs);

  // The list ends with an entry whose index is 0 and whose name is null.
  for (const struct if_nameindex* n = names.list; n->if_index != 0 && n->if_name != nullptr; ++n) {
    for (const ifaddrs* e = addresses.get(); e != nullptr; e = e->ifa_next) {
      // An address under a label ("eth0:1") belongs to its interface.
      if (e->ifa_name == nullptr || ::if_nametoindex(e->ifa_name) != n->if_index || !usable(e->ifa_flags)) continue;
      std::optional<LocalAddress> local = ipv4Of(*e);
      if (!local) continue;
      for (const wakeOfferInterface& target : offer.interfaces) {
        // The route gets the name of the interface itself, even when the address was found under a
        // label.
        wake::WOLConfig route{n->if_name, local->address, local->mask, target.address, target.mac};
        try {
          route.Validate();
          return route;
        } catch (const std::exception&) {
          // Not a route to this interface; try the next.
        }
      }
    }
  }
  throw Rejected("wake_no_lan_route");
}

std::string wakePeerPublic(Server& s, const std::string& network, const std::string& peer) {
  // This device is not looked up as a peer of its own: its key comes from the live policy,
  // provided the network is still listed there.
  if (peer == s.Policy.device) {
    const LocalPolicy live = s.livePolicy();
    if (live.networks.count(network) == 0) throw Rejected("network_denied");
    return live.deviceKey;
  }
  return PowerPeer(s, network, peer);
}

std::pair<std::string, DesktopIntent> wakeIntent(Server& s, const Wire& request, const std::string& action) {
  // An unknown peer, a missing signature, an intent that does not open and a mismatch all end in
  // the same refusal.
  try {
    std::string key = wakePeerPublic(s, request.network, request.peer);
    if (!request.signed_) throw Rejected("wake_request_denied");
    DesktopIntent intent = openDesktopAt(*request.signed_, key, s.now());
    // The signature alone is not enough. Without the action check, an intent signed for
    // "power.routes" would also pass for "power.configure", and one meant for another device would
    // pass here.
    if (intent.action != action || intent.network != request.network || intent.sender != request.peer ||
        intent.target != s.Policy.device) {
      throw Rejected("wake_request_denied");
    }
    return {std::move(key), std::move(intent)};
  } catch (const std::exception&) {
    throw Rejected("wake_request_denied");
  }
}

Reply ConfigureWakeOffer(Server& s, const Wire& request) {
  std::string senderKey;
  DesktopIntent intent;
  try {
    std::tie(senderKey, intent) = wakeIntent(s, request, "power.configure");
  } catch (const std::exception&) {
    throw Rejected("wake_offer_required");
  }
  if (!request.wakeOffer) throw Rejected("wake_offer_required");

  wakeConfigureValue value;
  try {
    Strict(intent.value, value);
  } catch (const std::exception&) {
    throw Rejected("wake_offer_mismatch");
  }
  // The offer beside the intent must equal the one the sender signed inside it; the code below
  // uses only the signed copy.
  if (!value.offer || !(*value.offer == *request.wakeOffer)) throw Rejected("wake_offer_mismatch");

  // Read once, so offer and permission are judged at the same moment.
  const int64_t now = s.now();
  std::string body;
  // The sender named in this record is only a claim at this point. It selects the key, and
  // checkWakeOffer then proves that the holder of that key signed the offer.
  const wakeOfferResult record = readWakeOffer(*value.offer, request.network, request.peer, now, body);
  const std::string targetKey = PowerIdentity(s, request.network, record.sender);
  checkWakeOffer(*value.offer, body, record, targetKey, senderKey, now);
  const wakeTargetOffer& offer = record.result;

  wakePermission permission;
  try {
    // Uses the key that verified the offer, so both must come from the same target.
    permission = verifyWakePermission(value.policy, targetKey, request.network, offer.target, now);
  } catch (const std::exception&) {
    throw Rejected("wake_permission_denied");
  }
  // verifyWakePermission leaves the enabled flag unjudged, so it is tested here. Comparing the
  // configurations keeps a permission given for one from being used with another.
  if (!permission.enabled || permission.configuration != offer.configuration) {
    throw Rejected("wake_permission_denied");
  }

  const wake::WOLConfig route = chooseLANRoute(offer);

  const wakeAMTState state = readWakeAMT(s);
  const wakeAMTProfile* existing = nullptr;
  // A stored profile counts only while the target's key is unchanged. After a key change its
  // generation and its earlier senders are ignored.
  if (auto it = state.profiles.find(wakeProfileID(request.network, offer.target, "wol"));
      it != state.profiles.end() && it->second.targetKey == targetKey) {
    existing = &it->second;
  }
  // An equal generation passes, so the same permission can be presented again: with 4 stored, 4 is
  // accepted and 3 is refused.
  if (existing && existing->policyGeneration > permission.generation) throw Rejected("wake_permission_stale");

  // The presenting sender first, then every earlier sender whose power
  // identity still has the stored key.
  List<std::string> senders{request.peer};
  if (existing) {
    for (const auto& [sender, key] : existing->allowed) {
      // Already first in the list, so adding it here would duplicate it.
      if (sender == request.peer) continue;
      try {
        if (PowerIdentity(s, request.network, sender) == key) senders.push_back(sender);
      } catch (const std::exception&) {
        // No longer a power identity of the network: left out.
      }
    }
  }

  Wire configure;
  configure.op = "wake.wol.configure";
  configure.network = request.network;
  // The peer is now the target to be woken, no longer the sender, who has moved to the front of
  // wakePeers.
  configure.peer = offer.target;
  configure.wol = route;
  configure.wakePeers = std::move(senders);
  configure.wakeConfiguration = offer.configuration;
  configure.wakePolicyGeneration = permission.generation;
  configure.wakePolicyUntil = permission.expires;
  // The op differs from "wake.configure", so WakeAMT takes the profile branch and does not come
  // back here.
  return WakeAMT(s, configure);
}

Reply WakeRoutes(Server& s, const Wire& request) {
  const std::string senderKey = wakeIntent(s, request, "power.routes").first;
  const wakeAMTState state = readWakeAMT(s);
  const int64_t now = s.now();
  json::Value list = emptyList();
  for (const auto& [id, p] : state.profiles) {
    if (p.network != request.network || p.disabled) continue;
    auto allowed = p.allowed.find(request.peer);
    // A profile the sender may not use is left out without an error. The key must match as well as
    // the name, so a sender whose key has changed no longer sees profiles that allowed the old
    // one.
    if (allowed == p.allowed.end() || allowed->second != senderKey || !wakeTargetCurrent(s, p)) continue;
    // Adding the cooldown to a very late issue time would overflow, so the sum stops at INT64_MAX.
    const int64_t readyAt = p.lastIssued > INT64_MAX - kWakeCooldown ? INT64_MAX : p.lastIssued + kWakeCooldown;
    // The longer wait wins: with 20 seconds of cooldown and 45 of reservation left, the reply says
    // 45.
    const int64_t cooldown = std::max(secondsUntil(readyAt, now), secondsUntil(p.reservation.until, now));
    list.items.push_back(reply::object({{"profile", reply::text(id)},
                                        {"revision", reply::text(p.revision)},
                                        {"target", reply::text(p.target)},
                                        {"target_key", reply::text(p.targetKey)},
                                        {"configuration", reply::text(p.configuration)},
                                        {"method", reply::text(p.method)},
                                        {"configured", reply::boolean(true)},
                                        {"verified", reply::boolean(false)},
                                        {"cooldown_seconds", reply::integer(cooldown)}}));
  }
  Reply r;
  r["profiles"] = std::move(list);
  return r;
}

Reply WakeAMT(Server& s, const Wire& request) {
  if (s.closed) throw Rejected("broker_closed");
  WakeServices& wake = *s.services().wake;
  const std::string& op = request.op;
  // These three return before the state is read below; the two handlers in this group that are
  // defined above read it themselves.
  if (op == "wake.reserve") return wake.ReserveWake(s, request);
  if (op == "wake.configure") return ConfigureWakeOffer(s, request);
  if (op == "wake.routes") return WakeRoutes(s, request);
  wakeAMTState state = readWakeAMT(s);
  if (op == "wake.amt.configure") return configureWakeProfile(s, state, request, "amt");
  if (op == "wake.wol.configure") return configureWakeProfile(s, state, request, "wol");
  if (op == "wake.amt.status") return wakeProfileStatus(s, state, request.network);
  if (op == "wake.signal" || op == "wake.amt.signal") return wake.SignalWake(s, state, request);
  throw Rejected("wake_request_denied");
}

}  // namespace security
