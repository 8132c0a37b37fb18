// The wake profiles of this device: one per network, target and method
// (Intel AMT or Wake-on-LAN), kept with the signal attempts in the raw
// sealed file "wake-amt.enc" of the private directory. The file is read
// whole and rewritten whole through the private-file writer; the AMT
// password exists only inside it.
//
// Every routine runs under the server mutex, which serialises all reads and
// writes of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "security/broker/server.h"
#include "security/record.h"
#include "security/wake/amt.h"
#include "security/wake/wol.h"

namespace security {

inline constexpr const char* kWakeStateFile = "wake-amt.enc";
// Largest file read, largest plaintext written, most profiles.
inline constexpr size_t kMaxWakeStateFile = 262144;
inline constexpr size_t kMaxWakeStateJSON = 131072;
inline constexpr size_t kMaxWakeProfiles = 64;
// Most senders of one profile.
inline constexpr size_t kMaxWakeSenders = 32;
// Seconds between two signals of one profile.
inline constexpr int64_t kWakeCooldown = 15;

// The reservation of a profile by one sender for one signal.
struct wakeReservation {
  std::string signal;
  std::string key;
  int64_t until = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("signal", &wakeReservation::signal), field("key", &wakeReservation::key),
                      field("until", &wakeReservation::until)};
  }
};

struct wakeAMTProfile {
  int64_t policyGeneration = 0;
  int64_t policyUntil = 0;
  bool disabled = false;
  wakeReservation reservation;
  int64_t lastIssued = 0;
  std::string configuration;
  std::string method;  // "amt" or "wol"
  std::optional<wake::WOLConfig> wol;
  std::string network;
  std::string target;
  std::string targetKey;
  std::string revision;
  Map<std::string> allowed;  // sender device id -> sender key
  wake::AMTConfig config;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("policy_generation", &wakeAMTProfile::policyGeneration),
                      field("policy_until", &wakeAMTProfile::policyUntil),
                      field("disabled", &wakeAMTProfile::disabled),
                      field("reservation", &wakeAMTProfile::reservation),
                      field("last_issued", &wakeAMTProfile::lastIssued),
                      field("configuration", &wakeAMTProfile::configuration),
                      field("method", &wakeAMTProfile::method),
                      field("wol", &wakeAMTProfile::wol, json::omitEmpty),
                      field("network", &wakeAMTProfile::network),
                      field("target", &wakeAMTProfile::target),
                      field("target_key", &wakeAMTProfile::targetKey),
                      field("revision", &wakeAMTProfile::revision),
                      field("allowed", &wakeAMTProfile::allowed),
                      field("config", &wakeAMTProfile::config)};
  }
};

// One recorded signal attempt.
struct wakeAMTAttempt {
  std::string digest;
  std::string state;
  std::string profile;
  int64_t issued = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("digest", &wakeAMTAttempt::digest), field("state", &wakeAMTAttempt::state),
                      field("profile", &wakeAMTAttempt::profile), field("issued", &wakeAMTAttempt::issued)};
  }
};

struct wakeAMTState {
  Map<wakeAMTProfile> profiles;
  Map<wakeAMTAttempt> attempts;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("profiles", &wakeAMTState::profiles), field("attempts", &wakeAMTState::attempts)};
  }
};

// Hash(network "|" target "|" method).
std::string wakeProfileID(const std::string& network, const std::string& target, const std::string& method);

// The stored state; an empty one (both maps present) when the file does not
// exist. Any other failure: "wake_state_unavailable".
wakeAMTState readWakeAMT(const Server& s);

// Seals and writes the whole state: "wake_state_limit" above 131072 bytes of
// JSON, "wake_state_unavailable" for any failure of the write.
void saveWakeAMT(const Server& s, const wakeAMTState& state);

// Creates or replaces the profile of the request's network, "peer" (the
// target) and `method` from the request's settings ("amt" or "wol",
// "wake_peers", "wake_configuration", "wake_policy_generation",
// "wake_policy_until"). The same settings again write nothing and answer the
// stored revision. Answers {"profile", "configured", "verified", "revision"}.
Reply configureWakeProfile(Server& s, wakeAMTState& state, const Wire& request, const std::string& method);

// "wake.amt.status": the profiles of a network of the loaded policy whose
// target still resolves to the stored key.
Reply wakeProfileStatus(Server& s, const wakeAMTState& state, const std::string& network);

// Whether the target of a stored profile still has the stored key.
bool wakeTargetCurrent(Server& s, const wakeAMTProfile& profile);

}  // namespace security
