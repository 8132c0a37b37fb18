/*
 * Drives profile configuration, status and route listing through the dispatcher and compares the
 * answers with what the sealed state file holds. The helpers build requests that are valid as they
 * stand, and a test then changes one thing and expects either a certain refusal or a new revision.
 * Several tests also edit the state directly with readWakeAMT and saveWakeAMT to set up signal
 * times, reservations and disabled profiles. File bytes and the inode are used to tell whether a
 * request wrote anything.
 */
#include "security/broker/wake_profiles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "security/broker/power_fixture.h"
#include "security/broker/reply.h"
#include "security/broker/sealed.h"
#include "security/broker/wake_ops.h"
#include "security/broker/wire.h"
#include "security/encoding.h"

namespace security {
namespace {

using testing::PowerNodes;
using testing::readFile;

constexpr const char* kPassword = "Secret pass-7";

// Passes validation as it stands; the refusal cases below show that port 623 and a public address
// do not.
wake::AMTConfig amtConfig(const std::string& endpoint = "https://10.1.2.3:16993/wsman") {
  wake::AMTConfig c;
  c.endpoint = endpoint;
  c.certificate_sha256 = std::string(64, 'A');
  c.username = "admin";
  c.password = SecretBytes(kPassword);
  return c;
}

// The generation and the end of the permission are fixed, so two calls with the same arguments
// carry the same settings and the second one writes nothing.
Wire amtRequest(const std::string& target, List<std::string> peers, const std::string& configuration = "conf-1") {
  Wire w;
  w.op = "wake.amt.configure";
  w.network = "net-1";
  w.peer = target;
  w.amt = amtConfig();
  w.wakePeers = std::move(peers);
  w.wakeConfiguration = configuration;
  w.wakePolicyGeneration = 2;
  w.wakePolicyUntil = 1'700'000'900;
  return w;
}

std::string text(const Reply& r, const std::string& key) {
  auto it = r.find(key);
  // An absent key gives an empty string, so a missing field shows up as a failed comparison rather
  // than an exception.
  return it == r.end() ? "" : it->second.text;
}

struct WakeNodes : PowerNodes {
  Server& server() { return *wakerServer; }
  std::string stateFile() const { return waker.file(kWakeStateFile); }
  Reply ask(const Wire& w) { return WakeAMT(*wakerServer, w); }
  std::string code(const Wire& w) {
    return CodeOf([&] { ask(w); });
  }
  // The phone as a membership-only sender with the waker's consent.
  void phoneJoinsPower() {
    // Without this step the phone is refused as a sender with "wake_sender_grant_required", as the
    // refusal test relies on.
    AcceptPowerMembers(*wakerServer, "net-1", issue());
    EnableNetworkPower(*wakerServer, "net-1", "true");
  }
  // A "wake.routes" request of the phone, signed with its key.
  Wire routesRequest(const std::string& sender = "phone") {
    Wire w;
    w.op = "wake.routes";
    w.network = "net-1";
    w.peer = sender;
    // Picks the phone's key for "phone" and the desk's for any other name, so `sender` should be
    // one of those two.
    SecretBytes key(Decode((sender == "phone" ? phone : desk).credentials().device, 64));
    w.signed_ = Sign(intent(sender, "waker", "power.routes"), key.view());
    return w;
  }
};

TEST(WakeProfiles, SameSettingsKeepTheRevisionAndTheFile) {
  WakeNodes n;
  const Reply first = n.ask(amtRequest("desk", {"desk"}));
  EXPECT_EQ(text(first, "profile"), wakeProfileID("net-1", "desk", "amt"));
  EXPECT_TRUE(first.at("configured").boolean);
  EXPECT_FALSE(first.at("verified").boolean);
  const std::string revision = text(first, "revision");
  EXPECT_TRUE(isHashID(revision));
  const std::string bytes = readFile(n.stateFile());
  // The password may appear neither in the file's bytes nor in the answer.
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
  EXPECT_EQ(Canonical(reply::object(first)).find(kPassword), std::string::npos);
  EXPECT_EQ(testing::modeOf(n.stateFile()), 0600u);

  // A save goes through a new temporary file, so it would change the inode. An equal inode
  // together with equal bytes shows that the repeated requests did not save at all.
  struct stat before {};
  ASSERT_EQ(::stat(n.stateFile().c_str(), &before), 0);
  EXPECT_EQ(text(n.ask(amtRequest("desk", {"desk"})), "revision"), revision);
  // Only the end of the permission changes: still the stored profile.
  Wire later = amtRequest("desk", {"desk", "desk"});
  // The end moves to 1'700'001'400, but the file must still say 1'700'000'900 below. The doubled
  // "desk" makes no difference either, since the senders are kept in a map.
  later.wakePolicyUntil += 500;
  EXPECT_EQ(text(n.ask(later), "revision"), revision);
  struct stat after {};
  ASSERT_EQ(::stat(n.stateFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(n.stateFile()), bytes);
  EXPECT_EQ(readWakeAMT(n.server()).profiles.begin()->second.policyUntil, 1'700'000'900);

  // A signal time and a reservation on record; a new configuration keeps
  // the first and drops the second.
  wakeAMTState state = readWakeAMT(n.server());
  wakeAMTProfile& p = state.profiles.begin()->second;
  p.lastIssued = n.clock - 3;
  p.reservation = wakeReservation{"sig-1", n.phone.policy().deviceKey, n.clock + 30};
  saveWakeAMT(n.server(), state);
  struct Change {
    const char* what;
    std::function<void(Wire&)> change;
  } changes[] = {
      {"configuration", [](Wire& w) { w.wakeConfiguration = "conf-2"; }},
      {"generation", [](Wire& w) { w.wakePolicyGeneration = 3; }},
      {"senders", [](Wire& w) { w.wakePeers = List<std::string>{"desk", "waker"}; }},
      {"password", [](Wire& w) { w.amt->password = SecretBytes("other"); }},
      {"endpoint", [](Wire& w) { w.amt->endpoint = "https://10.1.2.4:16993/wsman"; }},
  };
  std::string last = revision;
  // Each request starts again from the base one, so a step also undoes the change before it. The
  // "generation" step, for instance, sends conf-1 with generation 3 against a stored conf-2 with
  // generation 2. The revision must be new each time, and the signal time must survive all five
  // changes.
  for (const auto& c : changes) {
    Wire w = amtRequest("desk", {"desk"});
    c.change(w);
    const std::string next = text(n.ask(w), "revision");
    EXPECT_NE(next, last) << c.what;
    last = next;
    const wakeAMTProfile stored = readWakeAMT(n.server()).profiles.begin()->second;
    EXPECT_EQ(stored.revision, next) << c.what;
    EXPECT_EQ(stored.lastIssued, n.clock - 3) << c.what;
    EXPECT_EQ(stored.reservation.until, 0) << c.what;
  }
  const wakeAMTProfile stored = readWakeAMT(n.server()).profiles.begin()->second;
  EXPECT_EQ(stored.targetKey, n.desk.policy().deviceKey);
  EXPECT_EQ(stored.allowed.at("desk"), n.desk.policy().deviceKey);
  // The "endpoint" step came last and was built from the base request, so the password is back to
  // the first one after "other" was stored two steps earlier.
  EXPECT_EQ(stored.config.password.view(), kPassword);
}

TEST(WakeProfiles, ConfigureRefusalsWriteNothing) {
  WakeNodes n;
  n.ask(amtRequest("desk", {"desk"}));
  const std::string bytes = readFile(n.stateFile());
  // The same valid sender 33 times: each entry would be accepted, so the count is what gets
  // refused, although a map would hold just one.
  List<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back("desk");
  struct Case {
    const char* what;
    std::function<void(Wire&)> change;
    std::string code;
  } cases[] = {
      {"no AMT settings", [](Wire& w) { w.amt.reset(); }, "wake_configuration_denied"},
      {"AMT port 623", [](Wire& w) { w.amt->endpoint = "https://10.1.2.3:623/wsman"; }, "wake_configuration_denied"},
      {"public AMT address", [](Wire& w) { w.amt->endpoint = "https://8.8.8.8:16993/wsman"; },
       "wake_configuration_denied"},
      {"unknown target", [](Wire& w) { w.peer = "stranger"; }, "wake_configuration_denied"},
      {"unknown network", [](Wire& w) { w.network = "net-9"; }, "wake_configuration_denied"},
      {"no WOL route", [](Wire& w) { w.op = "wake.wol.configure"; }, "wake_configuration_denied"},
      {"WOL on no interface here",
       [](Wire& w) {
         // The AMT settings remain in the request but do not count for this operation. The route
         // names an interface the machine does not have, so its validation fails.
         w.op = "wake.wol.configure";
         w.wol = wake::WOLConfig{"nope0", "192.168.77.1", "255.255.255.0", "192.168.77.2", "02:00:00:00:00:01"};
       },
       "wake_configuration_denied"},
      {"no senders", [](Wire& w) { w.wakePeers = List<std::string>{}; }, "wake_sender_grant_required"},
      {"33 senders", [&](Wire& w) { w.wakePeers = many; }, "wake_sender_grant_required"},
      {"a sender outside enrollment and membership", [](Wire& w) { w.wakePeers = List<std::string>{"desk", "phone"}; },
       "wake_sender_grant_required"},
      {"another wake operation", [](Wire& w) { w.op = "wake.amt.delete"; }, "wake_request_denied"},
      {"not served yet", [](Wire& w) { w.op = "wake.reserve"; }, "wake_request_denied"},
  };
  for (const auto& c : cases) {
    // "conf-9" differs from the stored "conf-1", so a request that slipped through would change
    // the file and fail the byte comparison.
    Wire w = amtRequest("desk", {"desk"}, "conf-9");
    c.change(w);
    EXPECT_EQ(n.code(w), c.code) << c.what;
    EXPECT_EQ(readFile(n.stateFile()), bytes) << c.what;
  }
}

TEST(WakeProfiles, SixtyFourProfilesAtMost) {
  WakeNodes n;
  for (int i = 0; i < 64; ++i) {
    const std::string target = "target-" + std::to_string(i);
    // Makes the name resolve to a key in the waker's peers. Sharing the desk's key is no obstacle,
    // because profile ids depend on network, target and method.
    n.wakerPeers->keys[{"net-1", target}] = n.desk.policy().deviceKey;
    n.ask(amtRequest(target, {"desk"}));
  }
  // The 65th target must resolve too: the target is looked up before the limit is checked, and an
  // unknown one would answer "wake_configuration_denied".
  n.wakerPeers->keys[{"net-1", "target-64"}] = n.desk.policy().deviceKey;
  EXPECT_EQ(n.code(amtRequest("target-64", {"desk"})), "wake_profile_limit");
  // Replacing one of the 64 is still allowed, and the count below stays the same.
  const Reply again = n.ask(amtRequest("target-7", {"desk"}, "conf-2"));
  EXPECT_EQ(text(again, "profile"), wakeProfileID("net-1", "target-7", "amt"));
  EXPECT_EQ(readWakeAMT(n.server()).profiles.size(), 64u);
}

TEST(WakeProfiles, StateLimitRefusesTheSave) {
  WakeNodes n;
  // Long configuration texts (a local client may give any text) fill the
  // 131072 bytes of the state's JSON before 64 profiles exist.
  const std::string long_(4000, 'c');
  std::string code;
  int saved = 0;
  // At 4000 characters each, 32 texts take 128000 bytes and 33 take 132000, above the limit before
  // any other field is counted. The loop therefore ends well short of 64.
  for (int i = 0; i < 64 && code.empty(); ++i) {
    const std::string target = "target-" + std::to_string(i);
    n.wakerPeers->keys[{"net-1", target}] = n.desk.policy().deviceKey;
    code = CodeOf([&] { n.ask(amtRequest(target, {"desk"}, long_)); });
    if (code.empty()) ++saved;
  }
  EXPECT_EQ(code, "wake_state_limit");
  // The refused save left the file as the last accepted one wrote it.
  EXPECT_EQ(readWakeAMT(n.server()).profiles.size(), size_t(saved));
  EXPECT_LE(Canonical(readWakeAMT(n.server())).size(), kMaxWakeStateJSON);
}

TEST(WakeProfiles, DamagedStateFileIsUnavailable) {
  struct Case {
    const char* what;
    std::function<void(WakeNodes&)> damage;
  } cases[] = {
      {"group-readable", [](WakeNodes& n) { ::chmod(n.stateFile().c_str(), 0640); }},
      {"shorter than nonce and tag", [](WakeNodes& n) { testing::writeFile(n.stateFile(), std::string(27, 'x')); }},
      {"profiles null",
       [](WakeNodes& n) {
         // Sealed with the right cipher and device id, so the file opens and the null map itself
         // is what gets refused.
         testing::writeFile(n.stateFile(), sealRaw(n.server().stateCipher(), R"({"profiles":null,"attempts":{}})",
                                                   wakeStateAAD("waker")));
       }},
      {"attempts missing",
       [](WakeNodes& n) {
         testing::writeFile(n.stateFile(),
                            sealRaw(n.server().stateCipher(), R"({"profiles":{}})", wakeStateAAD("waker")));
       }},
      {"sealed for another device",
       [](WakeNodes& n) {
         // The content is a valid empty state; the device id bound into the seal is the sole
         // fault.
         testing::writeFile(n.stateFile(), sealRaw(n.server().stateCipher(), R"({"profiles":{},"attempts":{}})",
                                                   wakeStateAAD("desk")));
       }},
      {"a link", [](WakeNodes& n) {
         ::rename(n.stateFile().c_str(), (n.stateFile() + ".real").c_str());
         ::symlink((n.stateFile() + ".real").c_str(), n.stateFile().c_str());
       }},
  };
  for (const auto& c : cases) {
    WakeNodes n;
    // Lets the phone's signed routes request pass its sender checks and get as far as reading the
    // state; otherwise it would answer another code.
    n.phoneJoinsPower();
    n.ask(amtRequest("desk", {"phone"}));
    c.damage(n);
    Wire status;
    status.op = "wake.amt.status";
    status.network = "net-1";
    // Status, configuration and routes each read the file, and none of them may fall back to an
    // empty state. For the configuration that would mean overwriting the damaged file.
    EXPECT_EQ(n.code(status), "wake_state_unavailable") << c.what;
    EXPECT_EQ(n.code(amtRequest("desk", {"phone"}, "conf-2")), "wake_state_unavailable") << c.what;
    EXPECT_EQ(n.code(n.routesRequest()), "wake_state_unavailable") << c.what;
  }
  // A leftover temporary file stops every save until something removes it.
  WakeNodes n;
  n.ask(amtRequest("desk", {"desk"}));
  testing::writeFile(n.stateFile() + ".new", "partial");
  ::chmod((n.stateFile() + ".new").c_str(), 0600);
  // "conf-2" is needed to force a save: with the stored settings the request would be answered
  // without touching the temporary file.
  EXPECT_EQ(n.code(amtRequest("desk", {"desk"}, "conf-2")), "wake_state_unavailable");
  ::unlink((n.stateFile() + ".new").c_str());
  EXPECT_EQ(n.code(amtRequest("desk", {"desk"}, "conf-2")), "");
}

TEST(WakeProfiles, StatusAndRoutesListWhatEachMayUse) {
  WakeNodes n;
  n.phoneJoinsPower();
  // A second target under the phone's key. The two profiles grant different senders, the phone for
  // the desk and the desk for the nas, so each sender's list can be told apart.
  n.wakerPeers->keys[{"net-1", "nas"}] = n.phone.policy().deviceKey;
  const std::string deskProfile = text(n.ask(amtRequest("desk", {"phone"})), "profile");
  const std::string nasProfile = text(n.ask(amtRequest("nas", {"desk"})), "profile");

  Wire status;
  status.op = "wake.amt.status";
  status.network = "net-1";
  auto listed = [](const Reply& r) {
    std::vector<std::string> ids;
    for (const auto& item : r.at("profiles").items) {
      for (const auto& m : item.members) {
        if (m.key == "profile") ids.push_back(m.value.text);
      }
    }
    // Sorted because the ids are hashes, whose order does not follow that of the configuration.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<std::string> both{deskProfile, nasProfile};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed(n.ask(status)), both);
  EXPECT_EQ(n.ask(status).at("protocol").text, "1");
  Wire foreign = status;
  foreign.network = "net-9";
  EXPECT_EQ(n.code(foreign), "network_denied");

  // The phone may use the desk's profile only; the desk (a sender of the
  // other profile) only that one.
  EXPECT_EQ(listed(n.ask(n.routesRequest("phone"))), std::vector<std::string>{deskProfile});
  EXPECT_EQ(listed(n.ask(n.routesRequest("desk"))), std::vector<std::string>{nasProfile});
  const Reply routes = n.ask(n.routesRequest("phone"));
  const json::Value& route = routes.at("profiles").items.at(0);
  for (const auto& m : route.members) {
    if (m.key == "target_key") {
      EXPECT_EQ(m.value.text, n.desk.policy().deviceKey);
    }
    if (m.key == "cooldown_seconds") {
      // No signal has been sent and nothing is reserved, so there is no wait.
      EXPECT_EQ(m.value.text, "0");
    }
    // The AMT settings, password included, must not reach a sender.
    EXPECT_NE(m.key, "config");
  }

  // Cooldown: the later of the signal pause and a reservation.
  wakeAMTState state = readWakeAMT(n.server());
  state.profiles.at(deskProfile).lastIssued = n.clock - 5;
  saveWakeAMT(n.server(), state);
  auto cooldown = [&] {
    const Reply r = n.ask(n.routesRequest("phone"));
    for (const auto& m : r.at("profiles").items.at(0).members) {
      if (m.key == "cooldown_seconds") return m.value.text;
    }
    return std::string();
  };
  // A signal 5 s ago leaves 15 - 5 = 10 s of the pause.
  EXPECT_EQ(cooldown(), "10");
  state.profiles.at(deskProfile).reservation.until = n.clock + 30;
  saveWakeAMT(n.server(), state);
  // The reservation ends in 30 s and the signal pause in 10 s; the longer wait is given, not the
  // sum of 40.
  EXPECT_EQ(cooldown(), "30");

  // A disabled profile is listed by status only.
  state.profiles.at(deskProfile).disabled = true;
  saveWakeAMT(n.server(), state);
  EXPECT_TRUE(listed(n.ask(n.routesRequest("phone"))).empty());
  EXPECT_EQ(listed(n.ask(status)), both);

  // A target whose key changed is left out of both.
  n.wakerPeers->keys[{"net-1", "nas"}] = n.waker.policy().deviceKey;
  // The stored profile still holds the phone's key for the nas, while the name now resolves to the
  // waker's. The profile is hidden from the lists, not removed from the file.
  EXPECT_EQ(listed(n.ask(status)), std::vector<std::string>{deskProfile});
  EXPECT_TRUE(listed(n.ask(n.routesRequest("desk"))).empty());

  // A routes request whose intent is not for this device, or not a routes
  // intent, is refused.
  Wire wrong = n.routesRequest("phone");
  SecretBytes key(Decode(n.phone.credentials().device, 64));
  // The phone's signature is good here and in the next case; first the action is wrong, then the
  // addressed device. Both answer the same code as a request with no intent at all.
  wrong.signed_ = Sign(n.intent("phone", "waker", "power.signal"), key.view());
  EXPECT_EQ(n.code(wrong), "wake_request_denied");
  wrong.signed_ = Sign(n.intent("phone", "desk", "power.routes"), key.view());
  EXPECT_EQ(n.code(wrong), "wake_request_denied");
  wrong.signed_.reset();
  EXPECT_EQ(n.code(wrong), "wake_request_denied");
}

}  // namespace
}  // namespace security
