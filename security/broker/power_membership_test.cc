/*
 * Runs issue, accept, consent, lookup and signed intents between the three servers of PowerNodes,
 * and compares the refusal code of each step, where an empty code means success. The servers share
 * the fixture's clock, so moving `net.clock` ages packets and intents on all of them at once.
 * Policy edits go to a node's file while its server is open and take effect through the live
 * policy. Several tests also compare the vault file's bytes before and after, to show that a
 * refused call stored nothing.
 */
#include "security/broker/power_membership.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "security/broker/power_fixture.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"

namespace security {
namespace {

using testing::KeyTable;
using testing::PowerNodes;
using testing::readFile;

// Reads the body without checking the signature, so that tests can inspect a packet or alter its
// content and sign it again.
powerMembership bodyOf(const Signed& packet) { return Strict<powerMembership>(Decode(packet.body, -1)); }

// The vault file's bytes, or "" when there is none.
std::string vaultBytes(const testing::Node& n) {
  return entryExists(n.file(kDeviceVaultFile)) ? readFile(n.file(kDeviceVaultFile)) : "";
}

// Follows one packet from issue to expiry. The phone and the waker are not enrolled with each
// other, so the packet is their only source for each other's key.
TEST(PowerMembership, IssueAcceptAndResolveMembershipOnlyDevices) {
  PowerNodes net;
  const Signed packet = net.issue();
  const powerMembership m = bodyOf(packet);
  EXPECT_EQ(m.issuer, "desk");
  EXPECT_EQ(m.revision, net.desk.policy().revision);
  EXPECT_EQ(m.expires - m.issued, kPowerMembershipLifetime);
  // The issuer and its two granted peers, in rising order of device id.
  ASSERT_EQ(m.members.size(), 3u);
  EXPECT_EQ(m.members[0].device, "desk");
  EXPECT_EQ(m.members[1].device, "phone");
  EXPECT_EQ(m.members[2].device, "waker");
  EXPECT_EQ(m.members[1].key, net.phone.policy().deviceKey);
  EXPECT_EQ(m.members[2].key, net.waker.policy().deviceKey);
  // Both grants outlast the packet, so the smaller of the two expiries is the packet's for every
  // member.
  for (const powerMember& x : m.members) EXPECT_EQ(x.expires, m.expires);

  Server& waker = *net.wakerServer;
  // Before an accepted packet the phone is unknown to the waker.
  EXPECT_EQ(CodeOf([&] { PowerIdentity(waker, "net-1", "phone"); }), "power_membership_missing");
  AcceptPowerMembers(waker, "net-1", packet);
  EXPECT_EQ(PowerIdentity(waker, "net-1", "phone"), net.phone.policy().deviceKey);
  // The enrolled desktop resolves through its enrollment, membership or not.
  EXPECT_EQ(PowerIdentity(waker, "net-1", "desk"), net.desk.policy().deviceKey);
  // The packet itself is valid here; the peer is just not listed in it, hence a different code
  // than before the accept.
  EXPECT_EQ(CodeOf([&] { PowerIdentity(waker, "net-1", "stranger"); }), "power_member_not_authorized");

  // Consent decides PowerPeer only.
  EXPECT_EQ(CodeOf([&] { PowerPeer(waker, "net-1", "phone"); }), "network_power_not_enabled");
  // Works before any consent is given, because an enrolled peer returns before the consent is
  // read.
  EXPECT_EQ(PowerPeer(waker, "net-1", "desk"), net.desk.policy().deviceKey);
  EnableNetworkPower(waker, "net-1", "true");
  EXPECT_EQ(PowerPeer(waker, "net-1", "phone"), net.phone.policy().deviceKey);
  EnableNetworkPower(waker, "net-1", "false");
  EXPECT_EQ(CodeOf([&] { PowerPeer(waker, "net-1", "phone"); }), "network_power_not_enabled");
  // Consent and packet are kept apart: the packet is still stored.
  EXPECT_EQ(PowerIdentity(waker, "net-1", "phone"), net.phone.policy().deviceKey);

  // The packet stops counting once it has expired.
  net.clock = m.expires + 1;
  // One second past the end is needed, as a packet still verifies in the second it expires.
  EXPECT_EQ(CodeOf([&] { PowerIdentity(waker, "net-1", "phone"); }), "power_membership_expired");
}

TEST(PowerMembership, IssueRefusals) {
  PowerNodes net;
  EXPECT_EQ(CodeOf([&] { PowerMembership(*net.deskServer, "net-9"); }), "network_denied");
  // The waker holds the owner key of its own network only.
  EXPECT_EQ(CodeOf([&] { PowerMembership(*net.wakerServer, "net-1"); }), "power_membership_root_mismatch");
  // Without a 64-byte owner credential the issue stops before it compares keys, so the code
  // changes from a mismatch to an unavailable issuer.
  net.wakerServer->credentials.owner = "";
  EXPECT_EQ(CodeOf([&] { PowerMembership(*net.wakerServer, "net-1"); }), "power_membership_issuer_unavailable");

  // A grant whose peer key cannot be proven stops the issue with its code.
  net.addGrant(net.desk, "tablet");
  // The grant is enabled but the desktop's key table has no entry for the tablet.
  EXPECT_EQ(CodeOf([&] { net.issue(); }), "peer_not_enrolled");
  // Disabled and not yet valid grants are left out.
  net.addGrant(net.desk, "tablet", false);
  // The disabled grant replaced the enabled one under the same name and is skipped before the key
  // lookup, so the missing key no longer matters.
  EXPECT_EQ(bodyOf(net.issue()).members.size(), 3u);

  // 64 peer grants plus the issuer: one member too many.
  for (int i = 0; i < 61; ++i) {
    const std::string peer = "peer" + std::to_string(i);
    net.addGrant(net.desk, peer);
    // The peers can share one key, since a membership requires distinct device ids and not
    // distinct keys.
    net.deskPeers->keys[{"net-1", peer}] = net.phone.policy().deviceKey;
  }
  // The desktop, the phone, the waker and 61 peers make exactly 64 members; the next grant makes
  // 65.
  EXPECT_EQ(bodyOf(net.issue()).members.size(), 64u);
  net.addGrant(net.desk, "peer61");
  net.deskPeers->keys[{"net-1", "peer61"}] = net.phone.policy().deviceKey;
  EXPECT_EQ(CodeOf([&] { net.issue(); }), "power_membership_limit");
}

// A policy change between the two reads is refused.
TEST(PowerMembership, PolicyChangedDuringTheIssue) {
  // PowerMembership looks up peer keys between its two policy reads, so a hook in the lookup
  // changes the policy at just that moment.
  struct Moving : KeyTable {
    std::function<void()> during;
    std::string PeerPublic(Server& s, const std::string& network, const std::string& peer) override {
      if (during) during();
      return KeyTable::PeerPublic(s, network, peer);
    }
  };
  PowerNodes net;
  auto moving = std::make_shared<Moving>();
  moving->keys = net.deskPeers->keys;
  net.deskServer.reset();
  auto desk = net.openOn(net.desk, moving);
  // Set after the server is open, so that only lookups made from here on change the policy.
  // Raising the revision alone is enough to alter the canonical policy.
  moving->during = [&] {
    LocalPolicy p = net.desk.policy();
    p.revision += 1;
    net.desk.writePolicy(p);
  };
  EXPECT_EQ(CodeOf([&] { PowerMembership(*desk, "net-1"); }), "power_membership_changed");
}

// Packets made by the owner key with one change each.
TEST(PowerMembership, VerifyRefusals) {
  PowerNodes net;
  const powerMembership good = bodyOf(net.issue());
  // Changes a copy of the good body and signs it with the real owner key. The signature therefore
  // holds, and a refusal comes from the changed field.
  auto signedWith = [&](const std::function<void(powerMembership&)>& change) {
    powerMembership m = good;
    change(m);
    return Sign(m, net.ownerKey().view());
  };
  // A well-formed key of 32 bytes, so the case that uses it passes the member checks and fails
  // only because it is not the waker's current key.
  const std::string oldKey = Encode(GenerateEd25519Key().view().substr(32));
  struct Case {
    const char* what;
    std::function<std::optional<Signed>()> packet;
    std::string code;
  } cases[] = {
      {"as issued", [&] { return signedWith([](powerMembership&) {}); }, ""},
      {"no packet", [&] { return std::nullopt; }, "power_membership_missing"},
      {"another signer",
       [&] { return std::optional<Signed>(Sign(good, GenerateEd25519Key().view())); }, "power_membership_invalid"},
      {"body not base64", [&] { return std::optional<Signed>(Signed{"%%", signedWith([](powerMembership&) {}).signature}); },
       "power_membership_invalid"},
      {"version 2", [&] { return signedWith([](powerMembership& m) { m.version = 2; }); }, "power_membership_expired"},
      {"other kind", [&] { return signedWith([](powerMembership& m) { m.kind = "members"; }); }, "power_membership_expired"},
      {"other network", [&] { return signedWith([](powerMembership& m) { m.network = "net-2"; }); },
       "power_membership_expired"},
      {"revision 0", [&] { return signedWith([](powerMembership& m) { m.revision = 0; }); }, "power_membership_expired"},
      {"issued ahead", [&] { return signedWith([](powerMembership& m) { m.issued += 6; }); },
       "power_membership_expired"},
      {"a second past a week",
       [&] { return signedWith([](powerMembership& m) { m.expires = m.issued + kPowerMembershipLifetime + 1; }); },
       "power_membership_expired"},
      {"no members", [&] { return signedWith([](powerMembership& m) { m.members.clear(); }); },
       "power_membership_expired"},
      {"descending", [&] { return signedWith([](powerMembership& m) { std::swap(m.members[0], m.members[2]); }); },
       "power_membership_invalid"},
      {"twice", [&] { return signedWith([](powerMembership& m) { m.members[2] = m.members[1]; }); },
       "power_membership_invalid"},
      {"bad device id", [&] { return signedWith([](powerMembership& m) { m.members[2].device = "waker!"; }); },
       "power_membership_invalid"},
      {"short key", [&] { return signedWith([](powerMembership& m) { m.members[1].key = Encode("short"); }); },
       "power_membership_invalid"},
      {"member outlives the packet",
       [&] { return signedWith([](powerMembership& m) { m.members[1].expires = m.expires + 1; }); },
       "power_membership_invalid"},
      {"member expires at issue", [&] { return signedWith([](powerMembership& m) { m.members[1].expires = m.issued; }); },
       "power_membership_invalid"},
      {"waker missing", [&] { return signedWith([](powerMembership& m) { m.members.pop_back(); }); },
       "power_membership_local_key_missing"},
      {"waker's old key", [&] { return signedWith([&](powerMembership& m) { m.members[2].key = oldKey; }); },
       "power_membership_local_key_missing"},
      {"issuer not listed", [&] { return signedWith([](powerMembership& m) { m.issuer = "tablet"; }); },
       "power_membership_local_key_missing"},
  };
  // The first case is accepted and stored, so the later ones must leave that packet in place. They
  // reuse its revision and issue time, yet are refused by verification before the rollback rule is
  // reached.
  for (const auto& c : cases) {
    const std::string before = vaultBytes(net.waker);
    EXPECT_EQ(CodeOf([&] { AcceptPowerMembers(*net.wakerServer, "net-1", c.packet()); }), c.code) << c.what;
    if (!c.code.empty()) {
      EXPECT_EQ(vaultBytes(net.waker), before) << c.what;
    }
  }
  // The decoded body may hold 30000 bytes, not one more: JSON white space
  // pads a packet the owner key signs.
  SecretBytes owner = net.ownerKey();
  Ed25519Signer signer(owner.view());
  const std::string canonical = Canonical(good);
  // Tries 30000 and 30001 bytes, the last size accepted and the first refused.
  for (size_t size : {kMaxPowerMembershipBody, kMaxPowerMembershipBody + 1}) {
    std::string body = canonical;
    // The spaces go in before the closing brace, where JSON allows them, and their number brings
    // the body to exactly `size` bytes.
    body.insert(body.size() - 1, std::string(size - canonical.size(), ' '));
    // Signs the padded bytes as they are; Sign takes a record, which could not carry the padding.
    const Signed padded = signBytes(body, &signer);
    EXPECT_EQ(CodeOf([&] { verifyPowerMembers(*net.wakerServer, "net-1", padded); }),
              size == kMaxPowerMembershipBody ? "" : "power_membership_invalid")
        << size;
  }
}

// With the first packet at revision R and time T, the second has R+1 and T+10. Each refused packet
// below passes verification, so the refusal comes from comparing it with the stored one.
TEST(PowerMembership, AcceptRefusesRollback) {
  PowerNodes net;
  Server& waker = *net.wakerServer;
  const Signed first = net.issue();
  net.clock += 10;
  net.addGrant(net.desk, "phone");  // a new policy revision
  const Signed second = net.issue();
  ASSERT_GT(bodyOf(second).revision, bodyOf(first).revision);

  AcceptPowerMembers(waker, "net-1", second);
  // Accepting the stored packet again is allowed, because its body is the same.
  AcceptPowerMembers(waker, "net-1", second);
  const std::string stored = vaultBytes(net.waker);
  EXPECT_EQ(CodeOf([&] { AcceptPowerMembers(waker, "net-1", first); }), "power_membership_rollback");
  // The same revision and issue time with other members.
  powerMembership other = bodyOf(second);
  // Removes the phone. The desktop, as issuer, and the waker, as the local device, must stay or
  // verification would refuse the packet first.
  other.members.erase(other.members.begin() + 1);
  EXPECT_EQ(CodeOf([&] { AcceptPowerMembers(waker, "net-1", Sign(other, net.ownerKey().view())); }),
            "power_membership_rollback");
  // A newer revision issued earlier than the stored one.
  powerMembership older = bodyOf(second);
  older.revision += 1;
  older.issued -= 1;
  // Moved together with the issue time, since the validity would otherwise be 604801 seconds. The
  // members' expiries follow because none may outlast the packet.
  older.expires -= 1;
  for (powerMember& x : older.members) x.expires = older.expires;
  EXPECT_EQ(CodeOf([&] { AcceptPowerMembers(waker, "net-1", Sign(older, net.ownerKey().view())); }),
            "power_membership_rollback");
  EXPECT_EQ(vaultBytes(net.waker), stored);

  // Consent survives an accept, and an accept survives a consent change.
  EnableNetworkPower(waker, "net-1", "true");
  // The policy revision has not changed, so the later issue time is what makes the next packet
  // newer.
  net.clock += 10;
  AcceptPowerMembers(waker, "net-1", net.issue());
  EXPECT_TRUE(powerStates(waker).at("net-1").enabled);
}

TEST(PowerMembership, ConsentValuesAndStateDamage) {
  PowerNodes net;
  Server& waker = *net.wakerServer;
  // The consent value is matched exactly, including its case; other spellings are refused rather
  // than read as false.
  for (const char* bad : {"TRUE", "yes", "", "1"}) {
    EXPECT_EQ(CodeOf([&] { EnableNetworkPower(waker, "net-1", bad); }), "invalid_power_consent") << bad;
  }
  EXPECT_EQ(CodeOf([&] { EnableNetworkPower(waker, "net-9", "true"); }), "network_denied");
  // The refusals came before any write, so not even an empty vault file was created.
  EXPECT_EQ(vaultBytes(net.waker), "");
  // Puts a string where the record has a bool, so the strict parse fails.
  WriteState(waker, powerStateKey(), R"({"net-1":{"enabled":"yes"}})");
  EXPECT_EQ(CodeOf([&] { powerStates(waker); }), "power_network_state_invalid");
  // The phone is not enrolled on the waker, so PowerPeer has to read the damaged state and passes
  // its code on.
  EXPECT_EQ(CodeOf([&] { PowerPeer(waker, "net-1", "phone"); }), "power_network_state_invalid");
}

TEST(PowerMembership, GrantsDecideBeforeTheMembership) {
  PowerNodes net;
  Server& waker = *net.wakerServer;
  // Accepted first, so that the phone is a listed member and the refusals below can only come from
  // its grant.
  AcceptPowerMembers(waker, "net-1", net.issue());
  // A disabled, expired or future grant of a listed peer revokes it.
  struct Case {
    const char* what;
    std::function<void(LocalGrant&)> change;
  } cases[] = {
      {"disabled", [](LocalGrant& g) { g.enabled = false; }},
      {"expired", [&](LocalGrant& g) { g.expires = net.clock - 1; }},
      {"not yet valid", [&](LocalGrant& g) { g.notBefore = net.clock + 1; }},
  };
  for (const auto& c : cases) {
    LocalPolicy p = net.waker.policy();
    LocalGrant g = testing::JoinPair::syncGrant("phone", 1, true, net.clock - 5);
    c.change(g);
    // The name under which PowerIdentity looks for the phone's grant. Each round overwrites the
    // grant of the round before, so one change is tested at a time.
    p.networks["net-1"].grants["peer-phone"] = g;
    net.waker.writePolicy(p);
    EXPECT_EQ(CodeOf([&] { PowerIdentity(waker, "net-1", "phone"); }), "power_member_revoked") << c.what;
  }
  // The owner's device knows every enrolled device.
  EXPECT_EQ(CodeOf([&] { PowerIdentity(*net.deskServer, "net-1", "tablet"); }), "power_member_not_enrolled");
  // The network is looked up before the peer, so the phone's enrollment in net-1 does not help
  // here.
  EXPECT_EQ(CodeOf([&] { PowerIdentity(*net.deskServer, "net-9", "phone"); }), "network_denied");
}

TEST(PowerIntents, PrepareAndOpenRoundTrip) {
  PowerNodes net;
  const Signed packet = net.issue();
  // The phone needs the packet as well: PreparePower refuses a target it has no key for, and the
  // waker is not enrolled there.
  AcceptPowerMembers(*net.phoneServer, "net-1", packet);
  AcceptPowerMembers(*net.wakerServer, "net-1", packet);

  const DesktopIntent intent = net.intent("phone", "waker", "power.routes");
  const Signed signedIntent = PreparePower(*net.phoneServer, intent);
  Wire open;
  open.network = "net-1";
  open.peer = "phone";
  open.signed_ = signedIntent;
  // PowerPeer refuses for want of consent, and OpenPower reports that under its own code.
  EXPECT_EQ(CodeOf([&] { OpenPower(*net.wakerServer, open); }), "power_member_not_authorized");
  EnableNetworkPower(*net.wakerServer, "net-1", "true");
  EXPECT_EQ(OpenPower(*net.wakerServer, open), intent);

  struct Case {
    const char* what;
    std::function<void(Wire&)> change;
    std::string code;
  } cases[] = {
      {"no signed intent", [](Wire& w) { w.signed_.reset(); }, "power_member_not_authorized"},
      {"unknown sender", [](Wire& w) { w.peer = "tablet"; }, "power_member_not_authorized"},
      {"sender other than the signer", [](Wire& w) { w.peer = "desk"; }, "power_context_denied"},
      {"other network", [](Wire& w) { w.network = "home-waker"; }, "power_member_not_authorized"},
      {"flipped signature",
       [](Wire& w) { w.signed_->signature[3] = w.signed_->signature[3] == 'A' ? 'B' : 'A'; }, "power_context_denied"},
  };
  // A request that yields no key is not authorized; one that yields a key but does not fit it is
  // out of context. Naming the desktop gives the second code, because its enrolled key is found
  // but the phone made the signature.
  for (const auto& c : cases) {
    Wire w = open;
    c.change(w);
    EXPECT_EQ(CodeOf([&] { OpenPower(*net.wakerServer, w); }), c.code) << c.what;
  }
  // An intent for another device is not opened here.
  Wire elsewhere = open;
  // Rightly signed by the phone, whose key the waker resolves; the target is the one thing that
  // does not fit.
  elsewhere.signed_ = PreparePower(*net.phoneServer, net.intent("phone", "desk", "power.signal"));
  EXPECT_EQ(CodeOf([&] { OpenPower(*net.wakerServer, elsewhere); }), "power_context_denied");
  // Too late.
  net.clock += 60;
  // The membership has days left, so the sender's key is still found and it is the intent's own
  // age that is refused.
  EXPECT_EQ(CodeOf([&] { OpenPower(*net.wakerServer, open); }), "power_context_denied");
}

TEST(PowerIntents, PrepareRefusals) {
  PowerNodes net;
  Server& phone = *net.phoneServer;
  // The cases follow the order of the checks: sender and action come first, then the intent's own
  // validation, then the target's key. "power.prepare" shows that the prefix alone does not make a
  // power action. The phone has accepted no packet, so the waker is unknown to it.
  struct Case {
    DesktopIntent intent;
    std::string code;
  } cases[] = {
      {net.intent("waker", "desk", "power.routes"), "power_action_denied"},
      {net.intent("phone", "desk", "power.prepare"), "power_action_denied"},
      {net.intent("phone", "desk", "files.read"), "power_action_denied"},
      {net.intent("phone", "waker", "power.routes"), "power_membership_missing"},
      {net.intent("phone", "desk", "power.routes", std::string(kMaxDesktopValue + 1, 'v')), "desktop_request_denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { PreparePower(phone, c.intent); }), c.code) << c.intent.action << " " << c.intent.sender;
  }
  // The enrolled desktop is a power identity without any membership.
  const Signed s = PreparePower(phone, net.intent("phone", "desk", "power.offer"));
  // Opening it with the phone's device key shows which key made the signature.
  EXPECT_EQ(openDesktopAt(s, net.phone.policy().deviceKey, net.clock).target, "desk");
}

}  // namespace
}  // namespace security
