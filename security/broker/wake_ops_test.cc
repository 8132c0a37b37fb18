// Configuration from a target's offer and permission, the route this device
// picks inside a network namespace made by the test, and the wake state file
// under a child killed while configuring.
#include "security/broker/wake_ops.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "security/broker/power_fixture.h"
#include "security/broker/wake_profiles.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/wake/test_netns.h"

namespace security {
namespace {

using testing::PowerNodes;

using testing::kConfiguration;
const std::string kMAC = "02:00:00:00:00:07";

// Adds signed offers and permissions to the fixture. The constructor has the waker accept the
// network's members and switches power on for it, which is what makes the phone a valid sender.
// The record builders return good records, so a test can spoil one field and then sign.
struct OfferNodes : PowerNodes {
  OfferNodes() {
    AcceptPowerMembers(*wakerServer, "net-1", issue());
    EnableNetworkPower(*wakerServer, "net-1", "true");
  }
  // The private key a node signs with. Passing the phone here for a record that the desk should
  // sign is how the wrong-signature cases are made.
  SecretBytes keyOf(const testing::Node& node) const { return SecretBytes(Decode(node.credentials().device, 64)); }

  // The desk's offer to the phone.
  wakeOfferResult offerRecord(const std::vector<wakeOfferInterface>& interfaces) const {
    wakeOfferResult r;
    r.version = 1;
    r.kind = "resource-result";
    r.network = "net-1";
    r.sender = "desk";
    r.target = "phone";
    r.id = "offer-0123456789abcdef";
    r.requestSHA256 = std::string(64, '0');
    r.state = "completed";
    r.issued = clock;
    wakeTargetOffer& o = r.result;
    o.protocol = 1;
    o.kind = "wake-offer";
    o.network = "net-1";
    o.target = "desk";
    o.requester = "phone";
    // Ties the offer to the phone's key as well as its name; a case below puts the desk's key here
    // and is refused.
    o.requesterKey = phone.policy().deviceKey;
    o.configuration = kConfiguration;
    // Sixty seconds ahead passes the expiry check, while the 70 s case below is refused. Like
    // `issued`, it is relative to the fixture's clock, so a case can shift either by whole
    // seconds.
    o.expires = clock + 60;
    o.interfaces = List<wakeOfferInterface>(interfaces);
    o.powerModes = List<std::string>{"s3", "s5"};
    o.coldBootReady = true;
    return r;
  }
  // The desk's permission for itself.
  wakePermissionResult permissionRecord(int64_t generation = 3) const {
    wakePermissionResult r;
    r.version = 1;
    r.kind = "resource-result";
    r.network = "net-1";
    r.sender = "desk";
    r.target = "desk";
    r.id = "permission-0123456789";
    r.requestSHA256 = std::string(64, '1');
    r.state = "completed";
    r.issued = clock;
    // Filled by position, so the values must follow the order of the struct's fields. The first
    // has to equal the offer's configuration: a permission for another one is refused with
    // "wake_permission_denied".
    r.result = wakePermission{kConfiguration, "wake-permission", "net-1", "desk", generation, true, clock + 3600};
    return r;
  }
  template <class T>
  Signed byDesk(const T& record) const {
    return Sign(record, keyOf(desk).view());
  }

  // The phone's "wake.configure" request for an offer and a permission.
  Wire configure(const std::optional<Signed>& offer, const std::optional<Signed>& policy,
                 const std::string& action = "power.configure") const {
    Wire w;
    w.op = "wake.configure";
    w.network = "net-1";
    w.peer = "phone";
    w.wakeOffer = offer;
    wakeConfigureValue v{offer, policy};
    // The signature covers the canonical JSON of offer and permission together, while
    // `w.wakeOffer` is a second copy outside it. A case that swaps the outer copy after this step
    // gets "wake_offer_mismatch", because the intent still carries the first offer.
    w.signed_ = Sign(intent("phone", "waker", action, Canonical(v)), keyOf(phone).view());
    return w;
  }
  Wire configure(const wakeOfferResult& offer, const wakePermissionResult& permission) const {
    // Both records are signed by the desk, as a good request needs; cases with an absent or
    // wrongly signed record call the other overload.
    return configure(byDesk(offer), byDesk(permission));
  }
  std::string code(const Wire& w) {
    // Goes through the dispatcher rather than straight to the configure routine; an empty result
    // means the request was accepted.
    return CodeOf([&] { WakeAMT(*wakerServer, w); });
  }
};

// An interface on a network the waker has no address in. A request that is right in all else then
// ends in "wake_no_lan_route", as the namespace test shows.
std::vector<wakeOfferInterface> farAway() { return {{"10.250.250.7", "255.255.255.0", kMAC}}; }

// The offered interface is unreachable, so a request that passed the record checks would answer
// "wake_no_lan_route". Getting another code proves that the check under test came before the route
// choice.
TEST(WakeOffer, RefusalsBeforeAnyRoute) {
  OfferNodes n;
  const wakeOfferResult offer = n.offerRecord(farAway());
  const wakePermissionResult permission = n.permissionRecord();
  struct Case {
    const char* what;
    std::function<Wire()> request;
    std::string code;
  } cases[] = {
      {"no offer beside the intent",
       [&] {
         Wire w = n.configure(offer, permission);
         w.wakeOffer.reset();
         return w;
       },
       "wake_offer_required"},
      {"a routes intent", [&] { return n.configure(n.byDesk(offer), n.byDesk(permission), "power.routes"); },
       "wake_offer_required"},
      {"a sender outside the membership",
       [&] {
         Wire w = n.configure(offer, permission);
         w.peer = "tablet";
         return w;
       },
       "wake_offer_required"},
      {"another offer beside the intent",
       [&] {
         // The intent is already signed over the first offer here; replacing the outer copy leaves
         // two genuine desk offers that differ in their id.
         Wire w = n.configure(offer, permission);
         wakeOfferResult other = offer;
         other.id = "offer-other-0123456789";
         w.wakeOffer = n.byDesk(other);
         return w;
       },
       "wake_offer_mismatch"},
      {"issued 66 s ago",
       [&] {
         // The age of the outer record counts as "wake_offer_invalid", together with its target
         // and state; "wake_offer_expired" is kept for the inner offer's fields.
         wakeOfferResult o = offer;
         o.issued = n.clock - 66;
         return n.configure(o, permission);
       },
       "wake_offer_invalid"},
      {"addressed to the desk",
       [&] {
         wakeOfferResult o = offer;
         o.target = "desk";
         return n.configure(o, permission);
       },
       "wake_offer_invalid"},
      {"failed state",
       [&] {
         wakeOfferResult o = offer;
         o.state = "failed";
         return n.configure(o, permission);
       },
       "wake_offer_invalid"},
      {"signed by the phone",
       [&] { return n.configure(Sign(offer, n.keyOf(n.phone).view()), n.byDesk(permission)); },
       "wake_offer_signature"},
      {"expires 70 s ahead",
       [&] {
         // From this case on the outer record is good and a field of the inner offer is wrong.
         // Time, requester key, interface count and configuration length share one code, so the
         // code alone does not tell which one failed.
         wakeOfferResult o = offer;
         o.result.expires = n.clock + 70;
         return n.configure(o, permission);
       },
       "wake_offer_expired"},
      {"made for another requester key",
       [&] {
         wakeOfferResult o = offer;
         o.result.requesterKey = n.desk.policy().deviceKey;
         return n.configure(o, permission);
       },
       "wake_offer_expired"},
      {"17 interfaces",
       [&] {
         wakeOfferResult o = offer;
         // Seventeen copies of an entry that passes when it stands alone, so the count is what
         // gets refused.
         o.result.interfaces = List<wakeOfferInterface>(std::vector<wakeOfferInterface>(17, farAway()[0]));
         return n.configure(o, permission);
       },
       "wake_offer_expired"},
      {"short configuration",
       [&] {
         wakeOfferResult o = offer;
         o.result.configuration = "c";
         return n.configure(o, permission);
       },
       "wake_offer_expired"},
      {"no permission", [&] { return n.configure(n.byDesk(offer), std::nullopt); }, "wake_permission_denied"},
      {"disabled permission",
       [&] {
         // Through "wake.configure" a bad permission answers "wake_permission_denied", even where
         // verifyWakePermission itself has a finer code: a wrong signer is
         // "wake_permission_invalid" there.
         wakePermissionResult p = permission;
         p.result.enabled = false;
         return n.configure(offer, p);
       },
       "wake_permission_denied"},
      {"permission for another configuration",
       [&] {
         wakePermissionResult p = permission;
         // Signature and times still hold; the permission merely names a configuration other than
         // the offer's.
         p.result.configuration = std::string(64, 'd');
         return n.configure(offer, p);
       },
       "wake_permission_denied"},
      {"permission signed by the phone",
       [&] { return n.configure(n.byDesk(offer), Sign(permission, n.keyOf(n.phone).view())); },
       "wake_permission_denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(n.code(c.request()), c.code) << c.what;
  // No state file exists at the start, so its absence after the loop shows that no refused request
  // saved anything.
  EXPECT_FALSE(entryExists(n.waker.file(kWakeStateFile)));
}

// Calls the verifier directly to see its own codes. "required" means no packet, "invalid" a packet
// that does not open as a permission record under the desk's key, and "expired" a record that
// opens but has a field out of bounds, including a wrong sender or kind.
TEST(WakePermission, Codes) {
  OfferNodes n;
  const std::string key = n.desk.policy().deviceKey;
  const wakePermissionResult good = n.permissionRecord();
  struct Case {
    const char* what;
    std::function<std::optional<Signed>()> packet;
    std::string code;
  } cases[] = {
      {"valid", [&] { return n.byDesk(good); }, ""},
      {"none", [&] { return std::nullopt; }, "wake_permission_required"},
      {"another signer", [&] { return std::optional<Signed>(Sign(good, n.keyOf(n.phone).view())); },
       "wake_permission_invalid"},
      {"not a record", [&] { return std::optional<Signed>(Sign(n.offerRecord(farAway()).result, n.keyOf(n.desk).view())); },
       "wake_permission_invalid"},
      {"issued a week and a second ago",
       [&] {
         wakePermissionResult p = good;
         // A week is 7 * 86400 = 604800 s, so this is one second too old.
         p.issued = n.clock - 604801;
         return n.byDesk(p);
       },
       "wake_permission_expired"},
      {"expired",
       [&] {
         wakePermissionResult p = good;
         p.result.expires = n.clock - 1;
         return n.byDesk(p);
       },
       "wake_permission_expired"},
      {"longer than a week",
       [&] {
         wakePermissionResult p = good;
         // `issued` is the clock itself, so the end lies in the future and the age is zero; the
         // length of 604801 s is what fails.
         p.result.expires = p.issued + 604801;
         return n.byDesk(p);
       },
       "wake_permission_expired"},
      {"generation 0",
       [&] {
         wakePermissionResult p = good;
         p.result.generation = 0;
         return n.byDesk(p);
       },
       "wake_permission_expired"},
      {"signed for another target",
       [&] {
         wakePermissionResult p = good;
         p.sender = "waker";
         return n.byDesk(p);
       },
       "wake_permission_expired"},
      {"offer kind",
       [&] {
         wakePermissionResult p = good;
         // The record still parses, since no field is missing or of another type. The content
         // check refuses it, hence "expired" and not "invalid".
         p.result.kind = "wake-offer";
         return n.byDesk(p);
       },
       "wake_permission_expired"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { verifyWakePermission(c.packet(), key, "net-1", "desk", n.clock); }), c.code) << c.what;
  }
}

TEST(WakeOffer, ChoosesItsOwnLANRouteInsideANamespace) {
  std::string why;
  // Making the namespaces can fail on a machine without the needed rights; the test is then
  // skipped with the reason instead of failing.
  auto lan = wake::testing::NetnsPair::Create("pw", "10.93.0", 24, &why);
  if (!lan) GTEST_SKIP() << why;
  OfferNodes n;
  const std::string target = lan->rightAddress();
  // Asked inside the waker's namespace, where its LAN lives.
  auto inLAN = [&](const Wire& w) {
    std::string code;
    Reply r;
    // CodeOf sits inside the function handed to RunInNetns, so a refusal comes out as text in
    // `code` and no exception has to pass through the namespace helper.
    wake::testing::RunInNetns(lan->left(), [&] { code = CodeOf([&] { r = WakeAMT(*n.wakerServer, w); }); });
    EXPECT_EQ(code, "") << w.op;
    return r;
  };
  auto codeInLAN = [&](const Wire& w) {
    std::string code;
    wake::testing::RunInNetns(lan->left(), [&] { code = n.code(w); });
    return code;
  };

  EXPECT_EQ(codeInLAN(n.configure(n.offerRecord(farAway()), n.permissionRecord())), "wake_no_lan_route");

  // An earlier direct configuration for the desk as sender.
  Wire direct;
  // Creates the "wol" profile of the desk that the offer later replaces: both ways lead to the id
  // of net-1, desk and "wol". Generation 2 and the desk as sender give the later checks something
  // to supersede and something to keep.
  direct.op = "wake.wol.configure";
  direct.network = "net-1";
  direct.peer = "desk";
  direct.wol = wake::WOLConfig{lan->leftInterface(), lan->leftAddress(), "255.255.255.0", target, kMAC};
  direct.wakePeers = List<std::string>{"desk"};
  direct.wakePolicyGeneration = 2;
  const std::string old = inLAN(direct).at("revision").text;
  EXPECT_EQ(n.code(direct), "wake_configuration_denied");  // outside the namespace

  // The first offered interface is on no LAN of the waker; the second is.
  std::vector<wakeOfferInterface> offered = farAway();
  offered.push_back({target, "255.0.0.0", kMAC});
  const Reply r = inLAN(n.configure(n.offerRecord(offered), n.permissionRecord(3)));
  EXPECT_EQ(r.at("profile").text, wakeProfileID("net-1", "desk", "wol"));
  // Configuration, generation and senders differ from the direct request, so the profile is
  // replaced under a new revision.
  EXPECT_NE(r.at("revision").text, old);
  const wakeAMTProfile p = readWakeAMT(*n.wakerServer).profiles.at(wakeProfileID("net-1", "desk", "wol"));
  ASSERT_TRUE(p.wol);
  EXPECT_EQ(Canonical(*p.wol),
            Canonical(wake::WOLConfig{lan->leftInterface(), lan->leftAddress(), "255.255.255.0", target, kMAC}));
  EXPECT_EQ(p.method, "wol");
  EXPECT_EQ(p.configuration, kConfiguration);
  EXPECT_EQ(p.policyGeneration, 3);
  // The end comes from the permission (3600 s ahead), not from the offer, which runs out after 60
  // s.
  EXPECT_EQ(p.policyUntil, n.clock + 3600);
  EXPECT_EQ(p.targetKey, n.desk.policy().deviceKey);
  // The presenting sender first; the earlier sender is kept.
  EXPECT_EQ(p.allowed.size(), 2u);
  EXPECT_EQ(p.allowed.at("phone"), n.phone.policy().deviceKey);
  EXPECT_EQ(p.allowed.at("desk"), n.desk.policy().deviceKey);

  // The same offer again keeps the revision; an older generation is stale.
  EXPECT_EQ(inLAN(n.configure(n.offerRecord(offered), n.permissionRecord(3))).at("revision").text,
            r.at("revision").text);
  EXPECT_EQ(codeInLAN(n.configure(n.offerRecord(offered), n.permissionRecord(2))), "wake_permission_stale");
}

// A child configures profiles in a loop and reports each answered change;
// it is killed at random moments. Every reopen finds the last answered
// configuration or the one after it, never a damaged file.
TEST(WakeStateCrash, KilledConfigureLeavesTheOldOrTheNewProfiles) {
  PowerNodes net;
  // The child works on the parent's open server (a copy made by fork), so
  // neither opens the installation anew.
  Server& s = *net.wakerServer;
  // Seeded anew in each run, so the kill points differ between runs; the messages carry the round
  // to help place a failure.
  std::mt19937 rng(std::random_device{}());
  int64_t next = 0;  // the configuration the next child writes first
  // Index of the last configuration known to be on disk, -1 while there is none.
  int64_t acknowledged = -1;
  int torn = 0;
  const std::string file = net.waker.file(kWakeStateFile);
  for (int round = 0; round < 100; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(acks[0]);
      // The child leaves this loop by _exit or by the kill. Returning would run the rest of the
      // test and the fixture's destructors a second time, in the copy.
      for (int64_t i = next;; ++i) {
        Wire w;
        w.op = "wake.amt.configure";
        w.network = "net-1";
        w.peer = "desk";
        w.amt = wake::AMTConfig{"https://10.1.2.3:16993/wsman", std::string(64, 'a'), "admin", SecretBytes("pw")};
        w.wakePeers = List<std::string>{"desk"};
        // The text must differ each time: equal settings would answer the stored revision without
        // a write, and the kill would have nothing to interrupt. Target and method stay the same,
        // so one profile is rewritten again and again.
        w.wakeConfiguration = "conf-" + std::to_string(i);
        if (!CodeOf([&] { WakeAMT(s, w); }).empty()) ::_exit(3);
        // Reported after WakeAMT has returned, so an index in the pipe means its save was
        // finished. Eight bytes are written to a pipe in one piece, so the parent cannot see half
        // an index.
        if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(acks[1]);
    // Waits for zero to two answers so that kills also land after some saves. With the parent's
    // own write end closed, a child that ended early shows up as end of file instead of a hang.
    for (int wait = int(rng() % 3); wait > 0; --wait) {
      int64_t i;
      if (::read(acks[0], &i, sizeof i) != sizeof i) break;
      acknowledged = i;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit status 3 means a refused configuration and 4 a failed report; either fails the test
    // here, since the child should still be running when killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    // Answers sent before the kill remain in the pipe. They are drained after waitpid, when no
    // writer is left, so the loop ends at end of file with the last answer in `acknowledged`.
    int64_t i;
    while (::read(acks[0], &i, sizeof i) == sizeof i) acknowledged = i;
    ::close(acks[0]);

    wakeAMTState state;
    ASSERT_EQ(CodeOf([&] { state = readWakeAMT(s); }), "") << "round " << round;
    // An empty state is right just as long as no save has ever been answered, for instance when
    // the first child dies before its first write.
    if (state.profiles.empty()) {
      EXPECT_EQ(acknowledged, -1) << "round " << round;
    } else {
      ASSERT_EQ(state.profiles.size(), 1u);
      const std::string got = state.profiles.begin()->second.configuration;
      // "conf-" has five characters, so "conf-12" gives 12.
      const int64_t n = std::stoll(got.substr(5));
      // With 6 as the last answer the file may hold conf-6, or conf-7 if the kill fell between the
      // save and the report. An older one would mean a lost save.
      EXPECT_TRUE(n == acknowledged || n == acknowledged + 1) << "round " << round << ": " << got << " after "
                                                              << acknowledged;
      // What the file holds becomes the new base, answered or not: after finding conf-7 the next
      // child starts with conf-8, which again differs from the stored text.
      acknowledged = n;
    }
    next = acknowledged + 1;
    // A write cut short leaves its temporary file, which blocks later saves
    // until the node removes it at open.
    if (entryExists(file + ".new")) {
      ++torn;
      ::unlink((file + ".new").c_str());
    }
  }
  // Recorded for information and not asserted, as whether a kill hits an unfinished write is a
  // matter of chance.
  RecordProperty("torn_writes", torn);
}

}  // namespace
}  // namespace security
