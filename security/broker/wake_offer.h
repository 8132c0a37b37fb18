// The records a wake target signs with its device key: the wake offer it
// makes to one sender (its LAN interfaces and the configuration it offers)
// and the wake permission it issues for itself. Both travel as signed
// resource results; this file holds their records and their checks, which
// need no server state beyond the keys and the time given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "security/protocol.h"
#include "security/record.h"

namespace security {

// Largest decoded body of an offer or a permission.
inline constexpr size_t kMaxWakeRecordBody = 12000;
// How old an offer may be, how far its expiry may lie ahead, most
// interfaces.
inline constexpr int64_t kWakeOfferAge = 65;
inline constexpr int64_t kWakeOfferLifetime = 65;
inline constexpr size_t kMaxWakeOfferInterfaces = 16;
// Longest life of a permission.
inline constexpr int64_t kWakePermissionLifetime = 604800;

struct wakeOfferInterface {
  std::string address;
  std::string mask;
  std::string mac;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("address", &wakeOfferInterface::address), field("mask", &wakeOfferInterface::mask),
                      field("mac", &wakeOfferInterface::mac)};
  }
};

// What a target offers one sender.
struct wakeTargetOffer {
  int64_t protocol = 0;
  std::string kind;
  std::string network;
  std::string target;
  std::string requester;
  std::string requesterKey;
  std::string configuration;
  int64_t expires = 0;
  List<wakeOfferInterface> interfaces;
  List<std::string> powerModes;
  bool coldBootReady = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("protocol", &wakeTargetOffer::protocol),
                      field("kind", &wakeTargetOffer::kind),
                      field("network", &wakeTargetOffer::network),
                      field("target", &wakeTargetOffer::target),
                      field("requester", &wakeTargetOffer::requester),
                      field("requester_key", &wakeTargetOffer::requesterKey),
                      field("configuration", &wakeTargetOffer::configuration),
                      field("expires", &wakeTargetOffer::expires),
                      field("interfaces", &wakeTargetOffer::interfaces),
                      field("power_modes", &wakeTargetOffer::powerModes),
                      field("cold_boot_ready", &wakeTargetOffer::coldBootReady)};
  }
};

// A target's permission to wake it under one configuration.
struct wakePermission {
  std::string configuration;
  std::string kind;
  std::string network;
  std::string target;
  int64_t generation = 0;
  bool enabled = false;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("configuration", &wakePermission::configuration), field("kind", &wakePermission::kind),
                      field("network", &wakePermission::network),             field("target", &wakePermission::target),
                      field("generation", &wakePermission::generation),       field("enabled", &wakePermission::enabled),
                      field("expires", &wakePermission::expires)};
  }
};

// The resource result that carries an offer or a permission.
template <class R>
struct wakeResult {
  int64_t version = 0;
  std::string kind;
  std::string network;
  std::string sender;
  std::string target;
  std::string id;
  std::string requestSHA256;
  std::string state;
  R result;
  std::string error;
  int64_t issued = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &wakeResult::version),   field("kind", &wakeResult::kind),
                      field("network", &wakeResult::network),   field("sender", &wakeResult::sender),
                      field("target", &wakeResult::target),     field("id", &wakeResult::id),
                      field("request_sha256", &wakeResult::requestSHA256),
                      field("state", &wakeResult::state),       field("result", &wakeResult::result),
                      field("error", &wakeResult::error),       field("issued", &wakeResult::issued)};
  }
};
using wakeOfferResult = wakeResult<wakeTargetOffer>;
using wakePermissionResult = wakeResult<wakePermission>;

// The value of a sender's "power.configure" intent.
struct wakeConfigureValue {
  std::optional<Signed> offer;
  std::optional<Signed> policy;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("offer", &wakeConfigureValue::offer, json::omitEmpty),
                      field("policy", &wakeConfigureValue::policy, json::omitEmpty)};
  }
};

// Reads an offer record from its packet without checking the signature:
// the body must decode to at most 12000 bytes of a resource result of
// `network` addressed to `requester`, completed without error and issued
// within [now - 65, now + 5]; else "wake_offer_invalid". The decoded body is
// stored in `body` for the signature check.
wakeOfferResult readWakeOffer(const Signed& packet, const std::string& network, const std::string& requester,
                              int64_t now, std::string& body);

// Checks the offer's signature over `body` under the target key
// ("wake_offer_signature"), then the offer itself: protocol 1, kind
// "wake-offer", the network, the record's sender as target, the requester
// and its key, an expiry within [now, now + 65], a 64-character
// configuration and at most 16 interfaces ("wake_offer_expired").
void checkWakeOffer(const Signed& packet, const std::string& body, const wakeOfferResult& record,
                    const std::string& targetKey, const std::string& requesterKey, int64_t now);

// The target's permission for itself in `network`, signed with `key`:
// "wake_permission_required" without a packet, "wake_permission_invalid"
// when it does not decode or verify, "wake_permission_expired" when it is
// not a current permission of that target. Whether it is enabled is left to
// the caller.
wakePermission verifyWakePermission(const std::optional<Signed>& packet, const std::string& key,
                                    const std::string& network, const std::string& target, int64_t now);

}  // namespace security
