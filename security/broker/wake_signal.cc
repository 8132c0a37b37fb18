#include "security/broker/wake_signal.h"

#include <chrono>
#include <exception>

#include "security/broker/power_membership.h"
#include "security/broker/reply.h"
#include "security/broker/wake_attempts.h"
#include "security/broker/wake_offer.h"
#include "security/broker/wake_ops.h"
#include "security/broker/wire.h"
#include "security/encoding.h"

namespace security {
namespace {

bool signalIDShape(const std::string& s) {
  if (s.size() < 16 || s.size() > 100) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether t lies less than the cooldown before now, or after it.
bool recent(int64_t t, int64_t now) { return t > 0 && (t > now || now - t < kWakeCooldown); }

// The profile the request names, when it belongs to the network, has the
// quoted revision and lets the sender use it with exactly this key.
wakeAMTProfile& usableProfile(wakeAMTState& state, const std::string& id, const std::string& revision,
                              const std::string& network, const std::string& sender, const std::string& key) {
  auto it = state.profiles.find(id);
  if (it == state.profiles.end() || it->second.network != network || it->second.revision != revision) {
    throw Rejected("wake_profile_denied");
  }
  auto allowed = it->second.allowed.find(sender);
  if (allowed == it->second.allowed.end() || allowed->second != key) throw Rejected("wake_profile_denied");
  return it->second;
}

// The server's clock to the sub-second: its whole seconds, and the part of
// the current second that the system clock, which it follows, has run. A
// second that begins between the readings is taken from its start.
std::chrono::system_clock::time_point serverInstant(const Server& s) {
  using namespace std::chrono;
  const int64_t whole = s.now();
  system_clock::time_point wall = system_clock::now();
  const int64_t after = s.now();
  if (after != whole) wall = system_clock::now();
  const auto into = wall.time_since_epoch() - floor<seconds>(wall.time_since_epoch());
  return system_clock::time_point(seconds(after)) + into;
}

Reply signalAnswer(const std::string& state, bool replayed) {
  Reply r;
  r["state"] = reply::text(state);
  r["signal_confirmed"] = reply::boolean(state == "signal_accepted");
  r["ready"] = reply::boolean(false);
  if (replayed) r["replayed"] = reply::boolean(true);
  return r;
}

}  // namespace

Reply ReserveWake(Server& s, const Wire& request) {
  const auto [senderKey, intent] = wakeIntent(s, request, "power.reserve");
  wakeReserveValue value;
  try {
    Strict(intent.value, value);
  } catch (const std::exception&) {
    throw Rejected("wake_reservation_invalid");
  }
  if (!isHashID(value.profile) || !signalIDShape(value.signalID)) throw Rejected("wake_reservation_invalid");

  wakeAMTState state = readWakeAMT(s);
  wakeAMTProfile& p = usableProfile(state, value.profile, value.revision, request.network, request.peer, senderKey);
  if (!wakeTargetCurrent(s, p)) throw Rejected("wake_target_changed");

  const int64_t now = s.now();
  wakePermission permission;
  try {
    permission = verifyWakePermission(value.policy, p.targetKey, request.network, p.target, now);
  } catch (const std::exception&) {
    throw Rejected("wake_permission_denied");
  }
  if (permission.generation < p.policyGeneration ||
      (!p.configuration.empty() && permission.configuration != p.configuration)) {
    throw Rejected("wake_permission_denied");
  }
  // A newer permission drops any reservation and hands out a new revision
  // that senders learn from "wake.routes".
  if (permission.generation > p.policyGeneration && p.policyGeneration > 0) {
    p.reservation = wakeReservation{};
    p.revision = Hash(p.revision + "|" + intent.id + "|" + value.policy->body);
  }
  if (p.configuration.empty()) p.configuration = permission.configuration;
  p.policyGeneration = permission.generation;
  p.policyUntil = permission.expires;
  p.disabled = !permission.enabled;
  saveWakeAMT(s, state);
  // Refused after the save, so the permission stays applied.
  if (p.disabled) throw Rejected("wake_permission_denied");
  if (p.revision != value.revision) throw Rejected("wake_profile_changed");

  if (p.reservation.until < now) {
    if (p.lastIssued > 0 && now - p.lastIssued < kWakeCooldown) throw Rejected("wake_cooldown");
    p.reservation = wakeReservation{value.signalID, senderKey, now + kWakeReservation};
    saveWakeAMT(s, state);
  } else if (p.reservation.signal != value.signalID || p.reservation.key != senderKey) {
    throw Rejected("wake_reservation_busy");
  }
  Reply r;
  r["reserved"] = reply::boolean(true);
  r["signal_id"] = reply::text(value.signalID);
  r["expires"] = reply::integer(p.reservation.until);
  return r;
}

Reply SignalWake(Server& s, wakeAMTState& state, const Wire& request) {
  if (!request.signed_) throw Rejected("wake_request_denied");
  const std::string key = wakePeerPublic(s, request.network, request.peer);
  const int64_t opened = s.now();
  DesktopIntent intent;
  wakeSignalValue value;
  try {
    intent = openDesktopAt(*request.signed_, key, opened);
    if (intent.action != "power.signal" || intent.network != request.network || intent.sender != request.peer ||
        intent.target != s.Policy.device) {
      throw Rejected("wake_request_denied");
    }
    Strict(intent.value, value);
  } catch (const std::exception&) {
    throw Rejected("wake_request_denied");
  }
  if (!isHashID(value.profile)) throw Rejected("wake_request_denied");

  wakeAMTProfile& p = usableProfile(state, value.profile, value.revision, intent.network, intent.sender, key);
  if (!wakeTargetCurrent(s, p)) throw Rejected("wake_target_changed");

  const std::string digest = Hash(Canonical(*request.signed_));
  const std::string id = wakeAttemptID(intent.network, intent.sender, intent.id);
  std::optional<wakeAMTAttempt> earlier;
  if (auto it = state.attempts.find(id); it != state.attempts.end()) {
    earlier = it->second;
  } else {
    earlier = readWakeAttempt(s, id);
  }
  if (earlier) {
    if (earlier->digest != digest) throw Rejected("wake_request_changed");
    return signalAnswer(earlier->state, true);
  }

  const int64_t now = s.now();
  if (p.disabled || p.policyUntil < now) throw Rejected("wake_permission_denied");
  if (p.reservation.signal != intent.id || p.reservation.key != key || p.reservation.until < now) {
    throw Rejected("wake_reservation_required");
  }
  if (recent(p.lastIssued, now)) throw Rejected("wake_cooldown");
  for (const auto& [other, attempt] : state.attempts) {
    if (attempt.profile == value.profile && recent(attempt.issued, now)) throw Rejected("wake_cooldown");
  }

  // From here on the outcome is durable: the attempt is on disk before the
  // reservation is consumed and before anything is sent.
  wakeAMTAttempt attempt{digest, "unknown", value.profile, now};
  saveWakeAttempt(s, id, attempt);
  p.lastIssued = now;
  p.reservation = wakeReservation{};
  saveWakeAMT(s, state);

  // The send never runs past the instant the intent expires.
  const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(intent.expires));
  const wake::Context ctx = wake::Context::Until(expiry, serverInstant(s));
  if (ctx.ended()) return signalAnswer("unknown", false);
  if (!((p.method == "wol" && p.wol) || p.method == "amt")) throw Rejected("wake_method_denied");
  try {
    s.services().wake->SendWake(p, ctx);
  } catch (const std::exception&) {
    // The target may have woken all the same: the attempt stays "unknown".
    return signalAnswer("unknown", false);
  }
  attempt.state = "signal_accepted";
  try {
    saveWakeAttempt(s, id, attempt);
  } catch (const std::exception&) {
    throw Rejected("wake_result_unknown");
  }
  return signalAnswer("signal_accepted", false);
}

void sendWakeSignal(const wakeAMTProfile& profile, const wake::Context& ctx) {
  if (profile.method == "wol" && profile.wol) return profile.wol->SignalContext(ctx);
  if (profile.method == "amt") return profile.config.PowerOn(ctx);
  throw Rejected("wake_method_denied");
}

}  // namespace security
