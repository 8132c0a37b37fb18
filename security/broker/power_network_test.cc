// Three installations served on their own sockets and paired through them:
// the owner's desktop "desk" (which holds the owner key of "net-o"), a phone
// and a waker that joined it. The desktop issues the power membership, the
// phone and the waker accept it, and the phone has the waker configure a
// Wake-on-LAN profile for the desktop from the desktop's signed offer and
// permission; the waker picks its LAN route inside a namespace the test
// makes.
#include <gtest/gtest.h>

#include <string>

#include "security/broker/invite.h"
#include "security/broker/pairing.h"
#include "security/broker/power_membership.h"
#include "security/broker/reply.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/wake_offer.h"
#include "security/broker/wake_profiles.h"
#include "security/broker/wire.h"
#include "security/desktop_fixture.h"
#include "security/encoding.h"
#include "security/unix_time.h"
#include "security/wake/test_netns.h"

namespace security {
namespace {

using testing::ServedNode;

using testing::at;

Wire op(const std::string& name, const std::string& network = "net-o") {
  Wire w;
  w.op = name;
  w.network = network;
  return w;
}

// A reply that must be allowed, parsed.
json::Value allowed(const std::string& line) {
  json::Value v = json::ParseStrict(line);
  const json::Value* a = at(v, {"allowed"});
  EXPECT_TRUE(a != nullptr && a->boolean) << line;
  return v;
}

template <class T>
T recordAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* p = at(v, path);
  if (p == nullptr) throw std::runtime_error("missing member");
  return Strict<T>(Canonical(*p));
}

struct ThreeNodes : ::testing::Test {
  ServedNode desk{{}, kConnectionDeadline, "desk", "net-o"};
  ServedNode phone{{}, kConnectionDeadline, "phone", "home-p"};
  ServedNode waker{{}, kConnectionDeadline, "waker", "home-w"};

  int intents = 0;

  static std::string ask(const ServedNode& n, const Wire& w) { return testing::askOnce(n.socket(), Canonical(w)); }
  static std::string keyOf(const ServedNode& n) { return n.node.policy().deviceKey; }

  // The whole pairing exchange of `joiner` into the desk's network.
  void join(const ServedNode& joiner) {
    Wire invite = op("peer.invite");
    const Invitation inv = decodePairLink(at(allowed(ask(desk, invite)), {"link"})->text);
    Wire begin = op("peer.join.begin", "");
    begin.invitation = inv;
    Wire enroll = op("peer.enroll", "");
    enroll.pair = recordAt<PairPacket>(allowed(ask(joiner, begin)), {"request"});
    Wire adopt = op("peer.join.adopt", "");
    adopt.pair = recordAt<PairPacket>(allowed(ask(desk, enroll)), {"pair"});
    allowed(ask(joiner, adopt));
    Wire finish = op("peer.join.finish", "");
    finish.key = inv.id;
    allowed(ask(joiner, finish));
  }

  DesktopIntent intent(const std::string& sender, const std::string& target, const std::string& action,
                       const std::string& value = "") {
    DesktopIntent i = testing::desktopIntent(sender, target, action, value, unixNow());
    i.network = "net-o";
    i.id = "intent-" + std::to_string(++intents);
    return i;
  }
  Signed preparedBy(const ServedNode& n, const DesktopIntent& i) {
    Wire w = op("power.prepare");
    w.desktop = i;
    return recordAt<Signed>(allowed(ask(n, w)), {"signed"});
  }
  // A resource result the desk signs through "power.result".
  template <class R>
  Signed resultByDesk(const wakeResult<R>& record) {
    Wire w = op("power.result");
    w.resourceResult = Strict<Map<json::Value>>(Canonical(record));
    return recordAt<Signed>(allowed(ask(desk, w)), {"signed"});
  }
};

TEST_F(ThreeNodes, MembershipIdentitiesAndWakeProfiles) {
  join(phone);
  join(waker);
  const std::string ownerKey = desk.node.policy().networks.at("net-o").ownerKey;
  EXPECT_EQ(at(allowed(ask(waker, op("power.network.root"))), {"owner_key"})->text, ownerKey);

  // Only the holder of the owner key issues; the waker and the phone accept.
  EXPECT_EQ(ask(waker, op("power.network.members")),
            R"({"allowed":false,"code":"power_membership_root_mismatch"})");
  const json::Value members = allowed(ask(desk, op("power.network.members")));
  const Signed packet = recordAt<Signed>(members, {"signed"});
  const powerMembership m = Strict<powerMembership>(Decode(packet.body, -1));
  ASSERT_EQ(m.members.size(), 3u);
  EXPECT_EQ(m.members[1].key, keyOf(phone));
  Wire accept = op("power.network.accept");
  accept.signed_ = packet;
  allowed(ask(waker, accept));
  allowed(ask(phone, accept));

  // The waker never paired with the phone: the membership names its key,
  // and its power requests count only with the waker's consent.
  Wire peer = op("power.peer");
  peer.peer = "phone";
  EXPECT_EQ(at(allowed(ask(waker, peer)), {"public_key"})->text, keyOf(phone));
  const DesktopIntent routes = intent("phone", "waker", "power.routes");
  Wire open = op("power.open");
  open.peer = "phone";
  open.signed_ = preparedBy(phone, routes);
  EXPECT_EQ(ask(waker, open), R"({"allowed":false,"code":"power_member_not_authorized"})");
  Wire consent = op("power.network.enable");
  consent.value = "true";
  allowed(ask(waker, consent));
  EXPECT_EQ(recordAt<DesktopIntent>(allowed(ask(waker, open)), {"desktop"}), routes);

  // A direct AMT profile for the desk that the phone may use.
  Wire amt = op("wake.amt.configure");
  amt.peer = "desk";
  amt.amt = wake::AMTConfig{"https://10.1.2.3:16993/wsman", std::string(64, 'f'), "admin", SecretBytes("pw-1")};
  amt.wakePeers = List<std::string>{"phone"};
  amt.wakeConfiguration = "conf-local";
  const json::Value configured = allowed(ask(waker, amt));
  const std::string amtProfile = at(configured, {"profile"})->text;
  EXPECT_EQ(ask(waker, amt), Canonical(reply::object({{"allowed", reply::boolean(true)},
                                                      {"configured", reply::boolean(true)},
                                                      {"profile", reply::text(amtProfile)},
                                                      {"revision", *at(configured, {"revision"})},
                                                      {"verified", reply::boolean(false)}})));
  Wire list = op("wake.routes");
  list.peer = "phone";
  list.signed_ = open.signed_;
  const json::Value listed = allowed(ask(waker, list));
  ASSERT_EQ(at(listed, {"profiles"})->items.size(), 1u);
  EXPECT_EQ(at(at(listed, {"profiles"})->items[0], {"profile"})->text, amtProfile);
  EXPECT_EQ(at(at(listed, {"profiles"})->items[0], {"target_key"})->text, keyOf(desk));

  // The desk's offer to the phone and its permission for itself, signed
  // through "power.result"; the phone wraps them in a configure intent.
  std::string why;
  auto lan = wake::testing::NetnsPair::Create("pn", "10.95.0", 24, &why);
  if (!lan) GTEST_SKIP() << why;
  const int64_t now = unixNow();
  wakeOfferResult offer{1, "resource-result", "net-o", "desk", "phone", "offer-0123456789abcdef",
                        std::string(64, '0'), "completed", {}, "", now};
  offer.result = wakeTargetOffer{1, "wake-offer", "net-o", "desk", "phone", keyOf(phone), std::string(64, 'c'),
                                 now + 60, List<wakeOfferInterface>{{lan->rightAddress(), "255.255.255.0",
                                                                     "02:00:00:00:00:09"}},
                                 List<std::string>{"s5"}, false};
  wakePermissionResult permission{1, "resource-result", "net-o", "desk", "desk", "permission-0123456789",
                                  std::string(64, '1'), "completed", {}, "", now};
  permission.result = wakePermission{std::string(64, 'c'), "wake-permission", "net-o", "desk", 1, true, now + 3600};
  const wakeConfigureValue value{resultByDesk(offer), resultByDesk(permission)};
  Wire configure = op("wake.configure");
  configure.peer = "phone";
  configure.wakeOffer = value.offer;
  configure.signed_ = preparedBy(phone, intent("phone", "waker", "power.configure", Canonical(value)));
  std::string reply;
  wake::testing::RunInNetns(lan->left(), [&] { reply = testing::serveLine(*waker.server, Canonical(configure)); });
  EXPECT_EQ(at(allowed(reply), {"profile"})->text, wakeProfileID("net-o", "desk", "wol"));

  Wire status = op("wake.amt.status");
  const json::Value all = allowed(ask(waker, status));
  EXPECT_EQ(at(all, {"profiles"})->items.size(), 2u);
  const wakeAMTProfile stored = [&] {
    std::lock_guard<std::mutex> lock(waker.server->mu);
    return readWakeAMT(*waker.server).profiles.at(wakeProfileID("net-o", "desk", "wol"));
  }();
  ASSERT_TRUE(stored.wol);
  EXPECT_EQ(stored.wol->interface, lan->leftInterface());
  EXPECT_EQ(stored.wol->address, lan->leftAddress());
  EXPECT_EQ(stored.wol->target_address, lan->rightAddress());
  EXPECT_EQ(stored.allowed.at("phone"), keyOf(phone));
}

}  // namespace
}  // namespace security
