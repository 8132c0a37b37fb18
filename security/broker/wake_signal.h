// Reservations and signals of a wake profile: "wake.reserve" binds a
// 40-second reservation to one signal id and sender after applying the
// target's current permission; "wake.signal" (and its synonym
// "wake.amt.signal") records an "unknown" attempt durably, then sends the
// Wake-on-LAN packet or the Intel AMT power-on within the intent's expiry.
//
// Both run under the server mutex, the network exchange of a signal
// included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "security/broker/server.h"
#include "security/broker/wake_profiles.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/wake/context.h"

namespace security {

// How long a reservation holds a profile.
inline constexpr int64_t kWakeReservation = 40;

// The value of a "power.reserve" intent.
struct wakeReserveValue {
  std::string profile;
  std::string revision;
  std::string signalID;
  std::optional<Signed> policy;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("profile", &wakeReserveValue::profile), field("revision", &wakeReserveValue::revision),
                      field("signal_id", &wakeReserveValue::signalID),
                      field("policy", &wakeReserveValue::policy, json::omitEmpty)};
  }
};

// The value of a "power.signal" intent.
struct wakeSignalValue {
  std::string profile;
  std::string revision;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("profile", &wakeSignalValue::profile), field("revision", &wakeSignalValue::revision)};
  }
};

// "wake.reserve": answers {"reserved", "signal_id", "expires"}.
Reply ReserveWake(Server& s, const Wire& request);

// "wake.signal" with the state WakeAMT read: answers {"state",
// "signal_confirmed", "ready"} and "replayed" for a repeated request.
Reply SignalWake(Server& s, wakeAMTState& state, const Wire& request);

// The send of a profile's signal: the Wake-on-LAN packet of a "wol" profile
// or the AMT power-on of an "amt" one, bounded by `ctx`. Throws on any
// failure.
void sendWakeSignal(const wakeAMTProfile& profile, const wake::Context& ctx);

}  // namespace security
