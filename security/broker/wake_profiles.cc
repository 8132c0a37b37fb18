/*
 * Keeps the wake profiles and signal attempts in one sealed file and answers configuration and
 * status requests from them. A caller loads the state with readWakeAMT and hands it to
 * configureWakeProfile, which builds a complete new profile, saves a changed copy of the state and
 * then updates the caller's. Status answers come from the loaded state, but each target's key is
 * resolved again, so a profile whose target has changed its key drops out without a write.
 * Lower-level failures are turned into a few fixed codes.
 */
#include "security/broker/wake_profiles.h"

#include <exception>

#include "security/broker/power_membership.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/sealed.h"
#include "security/broker/wake_ops.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"

namespace security {
namespace {

[[noreturn]] void unavailable() { throw Rejected("wake_state_unavailable"); }

std::string statePath(const Server& s) { return s.path(kWakeStateFile); }

// Whether two records have the same canonical JSON; the texts, which may
// hold a password, are wiped.
template <class T>
bool sameJSON(const T& a, const T& b) {
  std::string x = Canonical(a), y = Canonical(b);
  const bool same = x == y;
  Wipe(x);
  Wipe(y);
  return same;
}

// Whether a new profile carries the settings of the stored one; the end of
// the target's permission is not compared.
bool sameSettings(const wakeAMTProfile& stored, const wakeAMTProfile& next) {
  // A disabled profile never matches, so configuring it again writes a fresh, enabled one.
  // `policyUntil`, the reservation and the last signal time are left out: a request that merely
  // moves the end writes nothing, and the stored end stays. The has_value comparison must precede
  // the dereference of `next.wol`.
  return !stored.disabled && stored.targetKey == next.targetKey && stored.method == next.method &&
         stored.configuration == next.configuration && stored.policyGeneration == next.policyGeneration &&
         stored.allowed == next.allowed && stored.wol.has_value() == next.wol.has_value() &&
         (!stored.wol || sameJSON(*stored.wol, *next.wol)) && sameJSON(stored.config, next.config);
}

}  // namespace

std::string wakeProfileID(const std::string& network, const std::string& target, const std::string& method) {
  return Hash(network + "|" + target + "|" + method);
}

wakeAMTState readWakeAMT(const Server& s) {
  wakeAMTState state;
  std::string raw;
  try {
    raw = readPrivateBytes(statePath(s), kMaxWakeStateFile);
  } catch (const std::exception& e) {
    // A missing file alone counts as an empty state. Treating a damaged or unreadable one as empty
    // would let the next save replace the stored profiles.
    if (!isMissing(e)) unavailable();
    state.profiles.markPresent();
    state.attempts.markPresent();
    return state;
  }
  std::string plain;
  try {
    // The device id is bound in as associated data, so a file sealed for another device does not
    // open. The throw lands in the catch below, which wipes the text and reports the same code.
    if (!openRaw(s.stateCipher(), raw, wakeStateAAD(s.Policy.device), plain)) unavailable();
    Strict(plain, state);
  } catch (const std::exception&) {
    Wipe(plain);
    unavailable();
  }
  Wipe(plain);
  // A null or absent map is refused, whereas an empty one is a valid state.
  if (!state.profiles.present() || !state.attempts.present()) unavailable();
  return state;
}

void saveWakeAMT(const Server& s, const wakeAMTState& state) {
  std::string plain = Canonical(state);
  // Checked outside the try, so the limit keeps its own code. Being half the read limit of 262144,
  // it leaves room for what sealing adds, and a saved file can be read back.
  if (plain.size() > kMaxWakeStateJSON) {
    Wipe(plain);
    throw Rejected("wake_state_limit");
  }
  try {
    const std::string sealedBytes = sealRaw(s.stateCipher(), plain, wakeStateAAD(s.Policy.device));
    Wipe(plain);
    writePrivateBytes(statePath(s), sealedBytes);
  } catch (const std::exception&) {
    Wipe(plain);
    unavailable();
  }
}

Reply configureWakeProfile(Server& s, wakeAMTState& state, const Wire& request, const std::string& method) {
  const std::string& network = request.network;
  const std::string& target = request.peer;
  wakeAMTProfile next;
  try {
    // Inside the try so that an unknown network or target gives the same answer as bad settings.
    next.targetKey = PowerIdentity(s, network, target);
    if (method == "amt") {
      if (!request.amt) throw Rejected("wake_configuration_denied");
      request.amt->Validate();
      next.config = *request.amt;
    } else {
      if (!request.wol) throw Rejected("wake_configuration_denied");
      request.wol->Validate();
      next.wol = *request.wol;
    }
  } catch (const std::exception&) {
    throw Rejected("wake_configuration_denied");
  }

  const std::string id = wakeProfileID(network, target, method);
  auto existing = state.profiles.find(id);
  // The limit applies to new ids; with 64 profiles stored, an existing one can still be changed.
  if (existing == state.profiles.end() && state.profiles.size() >= kMaxWakeProfiles) {
    throw Rejected("wake_profile_limit");
  }

  if (request.wakePeers.empty() || request.wakePeers.size() > kMaxWakeSenders) {
    throw Rejected("wake_sender_grant_required");
  }
  next.allowed.markPresent();
  for (const std::string& sender : request.wakePeers) {
    try {
      // Duplicates count towards the 32 senders but collapse here: {"desk", "desk"} grants one
      // entry. The key is fixed at configuration time.
      next.allowed[sender] = wakePeerPublic(s, network, sender);
    } catch (const std::exception&) {
      throw Rejected("wake_sender_grant_required");
    }
  }

  try {
    // Random rather than derived from the settings, so going back to earlier settings still yields
    // a new revision.
    next.revision = Hash(RandomBytes(32));
  } catch (const std::exception&) {
    unavailable();
  }
  next.network = network;
  next.target = target;
  next.method = method;
  next.configuration = request.wakeConfiguration;
  next.policyGeneration = request.wakePolicyGeneration;
  next.policyUntil = request.wakePolicyUntil;

  Reply r;
  r["profile"] = reply::text(id);
  r["configured"] = reply::boolean(true);
  r["verified"] = reply::boolean(false);
  if (existing != state.profiles.end() && sameSettings(existing->second, next)) {
    r["revision"] = reply::text(existing->second.revision);
    return r;
  }
  // The last signal time is carried over, so a new configuration does not cut the pause between
  // signals short. The reservation is not, which drops a pending one.
  if (existing != state.profiles.end()) next.lastIssued = existing->second.lastIssued;
  // The change is made on a copy and moved into `state` after the save; if that throws, the
  // caller's state still matches the file.
  wakeAMTState updated = state;
  updated.profiles[id] = next;
  saveWakeAMT(s, updated);
  state = std::move(updated);
  r["revision"] = reply::text(next.revision);
  return r;
}

bool wakeTargetCurrent(Server& s, const wakeAMTProfile& profile) {
  try {
    return PowerIdentity(s, profile.network, profile.target) == profile.targetKey;
  } catch (const std::exception&) {
    return false;
  }
}

Reply wakeProfileStatus(Server& s, const wakeAMTState& state, const std::string& network) {
  if (s.Policy.networks.count(network) == 0) throw Rejected("network_denied");
  json::Value list;
  list.kind = json::Value::Kind::Array;
  for (const auto& [id, p] : state.profiles) {
    // Disabled profiles are not filtered out here.
    if (p.network != network || !wakeTargetCurrent(s, p)) continue;
    list.items.push_back(reply::object({{"profile", reply::text(id)},
                                        {"target", reply::text(p.target)},
                                        {"configured", reply::boolean(true)},
                                        {"verified", reply::boolean(false)},
                                        {"revision", reply::text(p.revision)},
                                        {"method", reply::text(p.method)}}));
  }
  Reply r;
  r["protocol"] = reply::integer(1);
  r["profiles"] = std::move(list);
  return r;
}

}  // namespace security
