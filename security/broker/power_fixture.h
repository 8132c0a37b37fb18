// Test support for the power network: three installations in network
// "net-1" whose owner key the desktop "desk" holds. The phone and the waker
// each keep net-1 with the owner's key and a grant for the desktop, as a
// join leaves them; the desktop has enabled peer grants for both. Enrolled
// peer keys come from a table per server (KeyTable) instead of enrollment
// records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "security/broker/join_fixture.h"
#include "security/broker/pairing.h"
#include "security/broker/power_membership.h"
#include "security/broker/server_fixture.h"
#include "security/broker/services.h"
#include "security/broker/wake_profiles.h"
#include "security/broker/wire.h"
#include "security/desktop_fixture.h"
#include "security/encoding.h"

namespace security::testing {

// The configuration hash the wake tests give their profiles.
inline const std::string kConfiguration(64, 'c');

// The wake services with the send replaced: every send is counted (and
// handed to `onSend` when set), and fails with `failWith` when that is set.
class CountingWake : public WakeServices {
 public:
  int sends = 0;
  std::string failWith;
  std::function<void(const wakeAMTProfile&)> onSend;
  // The deadline the last send was given.
  std::optional<CallContext::Clock::time_point> deadline;
  void SendWake(const wakeAMTProfile& profile, const CallContext& ctx) override {
    ++sends;
    deadline = ctx.deadline;
    if (onSend) onSend(profile);
    if (!failWith.empty()) throw Rejected(failWith);
  }
};

struct PowerNodes {
  int64_t clock = 1'700'000'000;
  Node desk{"desk", "net-1"};
  Node phone{"phone", "home-phone"};
  Node waker{"waker", "home-waker"};
  std::shared_ptr<KeyTable> deskPeers = std::make_shared<KeyTable>();
  std::shared_ptr<KeyTable> phonePeers = std::make_shared<KeyTable>();
  std::shared_ptr<KeyTable> wakerPeers = std::make_shared<KeyTable>();
  std::unique_ptr<Server> deskServer, phoneServer, wakerServer;

  PowerNodes() {
    for (const Node* member : {&phone, &waker}) {
      addGrant(desk, member->policy().device);
      deskPeers->keys[{"net-1", member->policy().device}] = member->policy().deviceKey;
      LocalPolicy p = member->policy();
      p.networks["net-1"].ownerKey = desk.policy().networks.at("net-1").ownerKey;
      member->writePolicy(p);
      addGrant(*member, "desk");
    }
    phonePeers->keys[{"net-1", "desk"}] = desk.policy().deviceKey;
    wakerPeers->keys[{"net-1", "desk"}] = desk.policy().deviceKey;
    deskServer = openOn(desk, deskPeers);
    phoneServer = openOn(phone, phonePeers);
    wakerServer = openOn(waker, wakerPeers);
  }

  std::unique_ptr<Server> openOn(const Node& n, std::shared_ptr<KeyTable> peers,
                                 std::shared_ptr<WakeServices> wake = nullptr) const {
    Services services;
    services.peer = std::move(peers);
    if (wake) services.wake = std::move(wake);
    auto s = n.open("", "", std::move(services));
    s->clock = [this] { return clock; };
    return s;
  }

  // Adds (or replaces) the grant of `subject` in net-1 of the node.
  void addGrant(const Node& n, const std::string& subject, bool enabled = true) const {
    LocalPolicy p = n.policy();
    p.networks["net-1"].grants[peerGrantID(subject)] = JoinPair::syncGrant(subject, 1, enabled, clock - 5);
    p.revision += 1;
    n.writePolicy(p);
  }

  // The membership the desktop issues now.
  Signed issue() const {
    Reply r = PowerMembership(*deskServer, "net-1");
    return Strict<Signed>(Canonical(r.at("signed")));
  }

  // The desktop's owner private key (64 bytes).
  SecretBytes ownerKey() const { return SecretBytes(Decode(desk.credentials().owner, 64)); }

  // A power intent of `sender` for `target` issued now.
  DesktopIntent intent(const std::string& sender, const std::string& target, const std::string& action,
                       const std::string& value = "") const {
    return desktopIntent(sender, target, action, value, clock);
  }
};

}  // namespace security::testing
