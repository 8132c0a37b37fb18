// Reservations and signals of a wake profile on the waker of PowerNodes:
// the desk is the target, the phone and the waker itself are the allowed
// senders. Sends are counted by the wake services' stand-in send; the
// attempt store is checked on disk, and a child is killed between the
// attempt write and the send.
#include "security/broker/wake_signal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "security/broker/power_fixture.h"
#include "security/broker/connection.h"
#include "security/broker/private_file.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/wake_attempts.h"
#include "security/broker/wake_offer.h"
#include "security/broker/wake_ops.h"
#include "security/broker/wake_profiles.h"
#include "security/broker/wire.h"
#include "security/encoding.h"
#include "security/unix_time.h"
#include "security/wake/test_firmware.h"
#include "security/wake/test_netns.h"

namespace security {
namespace {

using testing::CountingWake;
using testing::PowerNodes;

using testing::kConfiguration;

// A waker node with one AMT profile for the desk already configured, plus builders for the signed
// requests the tests send. The builders read `profile`, `revision` and `clock` when called, so a
// test changes these members first and builds the request afterwards; a request built earlier
// keeps the old values.
struct SignalNodes : PowerNodes {
  // The same object is handed to the server again on every `reopen`, so `sends` keeps adding up
  // across restarts and tests compare against an earlier reading.
  std::shared_ptr<CountingWake> wake = std::make_shared<CountingWake>();
  std::string profile, revision;
  int intents = 0;

  // With `counting` false the waker sends for real.
  explicit SignalNodes(bool counting = true,
                       wake::AMTConfig amt = {"https://10.1.2.3:16993/wsman", std::string(64, 'f'), "admin",
                                              SecretBytes("pw-1")}) {
    AcceptPowerMembers(*wakerServer, "net-1", issue());
    EnableNetworkPower(*wakerServer, "net-1", "true");
    // The pointer stays null for the life of such a fixture, so tests that pass `counting` as
    // false must not touch `wake`.
    if (!counting) wake.reset();
    reopen();
    Wire w;
    w.op = "wake.amt.configure";
    w.network = "net-1";
    w.peer = "desk";
    w.amt = std::move(amt);
    w.wakePeers = List<std::string>{"phone", "waker"};
    w.wakeConfiguration = kConfiguration;
    // This matches the default generation of `reserveRequest`. An equal generation passes the
    // check in `ReserveWake` without changing the revision; 2 is refused as older and 4 gives the
    // profile a new revision.
    w.wakePolicyGeneration = 3;
    w.wakePolicyUntil = clock + 3600;
    Reply r = WakeAMT(*wakerServer, w);
    profile = r.at("profile").text;
    revision = r.at("revision").text;
  }
  // Closes the waker and opens it again on the same directory, as a
  // restarted node would.
  void reopen() {
    // The old server has to be gone before the new one opens the directory. Assignment alone would
    // run `openOn` first and destroy the old server afterwards, so both would exist at once.
    wakerServer.reset();
    wakerServer = openOn(waker, wakerPeers, wake);
  }

  // A name other than "phone" or "waker" yields the desk's key.
  SecretBytes keyOf(const std::string& device) const {
    const testing::Node& n = device == "phone" ? phone : device == "waker" ? waker : desk;
    return SecretBytes(Decode(n.credentials().device, 64));
  }
  // The permission is signed with the desk's key because the desk is the target of the profile,
  // and `ReserveWake` verifies it against the target's key and not the sender's. It ends an hour
  // after the clock at the time of the call.
  Signed permission(int64_t generation, bool enabled = true, const std::string& configuration = kConfiguration) const {
    wakePermissionResult r{1, "resource-result", "net-1", "desk", "desk", "permission-0123456789",
                           std::string(64, '1'), "completed", {}, "", clock};
    r.result = wakePermission{configuration, "wake-permission", "net-1", "desk", generation, enabled, clock + 3600};
    return Sign(r, keyOf("desk").view());
  }
  // Each call takes a fresh intent id, "reserve-1", "reserve-2" and so on, while the reservation
  // is bound to `signalID` inside the value. That is how a test can ask twice for the same
  // reservation with two different intents.
  Wire reserveRequest(const std::string& sender, const std::string& signalID, int64_t generation = 3) {
    wakeReserveValue v{profile, revision, signalID, permission(generation)};
    DesktopIntent i = intent(sender, "waker", "power.reserve", Canonical(v));
    i.id = "reserve-" + std::to_string(++intents);
    Wire w;
    w.op = "wake.reserve";
    w.network = "net-1";
    w.peer = sender;
    w.signed_ = Sign(i, keyOf(sender).view());
    return w;
  }
  // The intent id is the signal id itself: `SignalWake` compares it with the reserved signal and
  // derives the attempt id from it together with network and sender. The lifetime is part of the
  // signed body, so the same id with another lifetime has another digest and counts as a changed
  // request, not as a replay.
  Wire signalRequest(const std::string& sender, const std::string& signalID, int64_t lifetime = 30) {
    DesktopIntent i = intent(sender, "waker", "power.signal", Canonical(wakeSignalValue{profile, revision}));
    i.id = signalID;
    // An intent that ends now was issued a while ago.
    if (lifetime <= 0) i.issued = clock - 10;
    i.expires = clock + lifetime;
    Wire w;
    w.op = "wake.signal";
    w.network = "net-1";
    w.peer = sender;
    w.signed_ = Sign(i, keyOf(sender).view());
    return w;
  }
  Reply ask(const Wire& w) { return WakeAMT(*wakerServer, w); }
  // Runs the request for real and returns its refusal code, or an empty string when it was
  // accepted. A call that succeeds therefore leaves its reservation or attempt behind.
  std::string code(const Wire& w) {
    return CodeOf([&] { ask(w); });
  }
  wakeAMTProfile stored() { return readWakeAMT(*wakerServer).profiles.at(profile); }
  // Mirrors the layout of the attempt store: the first two characters of the attempt id name a
  // subdirectory, and the sealed file inside carries the whole id. It has to change together with
  // the store.
  std::string attemptFile(const std::string& sender, const std::string& signalID) {
    const std::string id = wakeAttemptID("net-1", sender, signalID);
    return waker.dir + "/wake-attempts/" + id.substr(0, 2) + "/" + id + ".enc";
  }
};

// The encoded keys come out in alphabetical order, whatever order the reply was filled in, so
// expected strings must list them that way.
std::string answerOf(const Reply& r) { return encodeReply(r); }

using testing::at;

TEST(WakeReserve, HoldsOneSignalForFortySeconds) {
  SignalNodes n;
  const Reply first = n.ask(n.reserveRequest("phone", "signal-0000000001"));
  EXPECT_EQ(answerOf(first), R"({"expires":)" + std::to_string(n.clock + 40) +
                                 R"(,"reserved":true,"signal_id":"signal-0000000001"})");
  n.clock += 10;
  EXPECT_EQ(answerOf(n.ask(n.reserveRequest("phone", "signal-0000000001"))), answerOf(first))
      << "the same reservation again is not extended";
  struct Case {
    const char* what;
    std::string sender, signal;
    int64_t advance;
    std::string code;
  } cases[] = {
      {"another signal id", "phone", "signal-0000000002", 0, "wake_reservation_busy"},
      {"another sender", "waker", "signal-0000000001", 0, "wake_reservation_busy"},
      {"the last second", "phone", "signal-0000000002", 30, "wake_reservation_busy"},
      {"after it ran out", "phone", "signal-0000000002", 1, ""},
  };
  // The advances add up. The reservation made at T runs until T+40; the first two cases ask at
  // T+10, the third at T+40, where `until < now` is still false, and the last at T+41, where it
  // has run out. No signal was sent, so no cooldown stands in the way.
  for (const Case& c : cases) {
    n.clock += c.advance;
    EXPECT_EQ(n.code(n.reserveRequest(c.sender, c.signal)), c.code) << c.what;
  }
}

TEST(WakeReserve, Refusals) {
  SignalNodes n;
  // Requests are built by functions and not stored as values, because some cases alter the
  // fixture's profile or revision before building, and that must not happen until their turn.
  struct Case {
    const char* what;
    std::function<Wire()> request;
    std::string code;
  } cases[] = {
      {"a signal id of 15 characters", [&] { return n.reserveRequest("phone", "signal-00000001"); },
       "wake_reservation_invalid"},
      {"a signal id with a dot", [&] { return n.reserveRequest("phone", "signal.0000000001"); },
       "wake_reservation_invalid"},
      {"an unknown profile",
       [&] {
         n.profile = std::string(64, 'a');
         return n.reserveRequest("phone", "signal-0000000001");
       },
       "wake_profile_denied"},
      {"an old revision",
       [&] {
         n.revision = std::string(64, 'b');
         return n.reserveRequest("phone", "signal-0000000001");
       },
       "wake_profile_denied"},
      {"a member not allowed", [&] { return n.reserveRequest("desk", "signal-0000000001"); }, "wake_profile_denied"},
      {"a sender outside the membership",
       [&] {
         // Signed as the desk and then renamed, so the peer named in the request is not a member
         // of the network. The refusal comes from the request check, before a profile is looked
         // up, hence a different code than for a member who is not allowed.
         Wire w = n.reserveRequest("desk", "signal-0000000001");
         w.peer = "tablet";
         return w;
       },
       "wake_request_denied"},
      {"an older permission", [&] { return n.reserveRequest("phone", "signal-0000000001", 2); },
       "wake_permission_denied"},
      {"a signal intent",
       [&] {
         Wire w = n.signalRequest("phone", "signal-0000000001");
         w.op = "wake.reserve";
         return w;
       },
       "wake_request_denied"},
  };
  const std::string profile = n.profile, revision = n.revision;
  for (const Case& c : cases) {
    // Undoes what an earlier case did to the fixture; otherwise every case after the unknown
    // profile would be refused for that reason alone.
    n.profile = profile;
    n.revision = revision;
    EXPECT_EQ(n.code(c.request()), c.code) << c.what;
  }
  // A permission for another configuration, or a disabled one.
  Wire other = n.reserveRequest("phone", "signal-0000000001");
  // The generation is current and the permission is enabled, so the configuration is the one thing
  // that differs from the stored profile.
  wakeReserveValue v{n.profile, n.revision, "signal-0000000001", n.permission(3, true, std::string(64, 'd'))};
  DesktopIntent i = n.intent("phone", "waker", "power.reserve", Canonical(v));
  other.signed_ = Sign(i, n.keyOf("phone").view());
  EXPECT_EQ(n.code(other), "wake_permission_denied");
  // Generation 3 again, so it is not older and passes the generation check. `ReserveWake` then
  // stores the disabled flag and throws after the save, which is why the flag can be read back
  // below although the request failed.
  v.policy = n.permission(3, false);
  i.value = Canonical(v);
  other.signed_ = Sign(i, n.keyOf("phone").view());
  EXPECT_EQ(n.code(other), "wake_permission_denied");
  EXPECT_TRUE(n.stored().disabled) << "the disabled permission is applied before the refusal";
  EXPECT_EQ(n.wake->sends, 0);
}

TEST(WakeReserve, NewerPermissionChangesTheRevisionOnce) {
  SignalNodes n;
  ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001")), "");
  // Generation 4 exceeds the stored 3, so the reservation is dropped and the revision rehashed and
  // saved. The request still quotes the old revision and is refused after that save.
  EXPECT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001", 4)), "wake_profile_changed");
  const wakeAMTProfile p = n.stored();
  EXPECT_EQ(p.policyGeneration, 4);
  EXPECT_NE(p.revision, n.revision);
  EXPECT_EQ(p.reservation.until, 0) << "the reservation was dropped";
  // The new revision, as "wake.routes" shows it, works.
  Wire routes;
  routes.op = "wake.routes";
  routes.network = "net-1";
  routes.peer = "phone";
  routes.signed_ = Sign(n.intent("phone", "waker", "power.routes"), n.keyOf("phone").view());
  const Reply listed = n.ask(routes);
  ASSERT_EQ(listed.at("profiles").items.size(), 1u);
  n.revision = at(listed.at("profiles").items[0], {"revision"})->text;
  EXPECT_EQ(n.revision, p.revision);
  // Generation 4 now equals the stored one, so the revision stays as it is and the request goes
  // through.
  EXPECT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001", 4)), "");
}

TEST(WakeSignal, SendsOnceAndReplaysTheOutcome) {
  SignalNodes n;
  // The reservation is checked before an attempt is written, so this refusal leaves no record and
  // the same signal id can still be used below.
  EXPECT_EQ(n.code(n.signalRequest("phone", "signal-0000000001")), "wake_reservation_required");
  ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001")), "");
  // The attempt id includes the sender, so this is no replay of the phone's signal; it fails
  // because the reservation holds the phone's key.
  EXPECT_EQ(n.code(n.signalRequest("waker", "signal-0000000001")), "wake_reservation_required")
      << "signed by another sender";
  const Wire signal = n.signalRequest("phone", "signal-0000000001");
  EXPECT_EQ(answerOf(n.ask(signal)), R"({"ready":false,"signal_confirmed":true,"state":"signal_accepted"})");
  EXPECT_EQ(n.wake->sends, 1);
  EXPECT_EQ(answerOf(n.ask(signal)),
            R"({"ready":false,"replayed":true,"signal_confirmed":true,"state":"signal_accepted"})");
  EXPECT_EQ(n.wake->sends, 1) << "a replay never sends";
  // An earlier attempt is looked up before the reservation is checked, so the differing digest
  // decides the answer even though the reservation is already consumed.
  EXPECT_EQ(n.code(n.signalRequest("phone", "signal-0000000001", 20)), "wake_request_changed");

  // The attempt file and its directories are private.
  struct stat st {};
  const std::string file = n.attemptFile("phone", "signal-0000000001");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((n.waker.dir + "/wake-attempts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.substr(0, file.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The reservation was consumed and the cooldown holds for 15 s; routes
  // show what is left of it.
  EXPECT_EQ(n.stored().reservation.until, 0);
  // At 10 seconds after the signal, 5 of the 15 remain. After the next step of 5 the difference is
  // exactly 15, which is no longer less than the cooldown, so a new reservation is granted.
  n.clock += 10;
  EXPECT_EQ(n.code(n.reserveRequest("phone", "signal-0000000002")), "wake_cooldown");
  Wire routes;
  routes.op = "wake.routes";
  routes.network = "net-1";
  routes.peer = "phone";
  routes.signed_ = Sign(n.intent("phone", "waker", "power.routes"), n.keyOf("phone").view());
  EXPECT_EQ(at(n.ask(routes).at("profiles").items[0], {"cooldown_seconds"})->text, "5");
  n.clock += 5;
  EXPECT_EQ(n.code(n.reserveRequest("phone", "signal-0000000002")), "");
  // The replay still answers after the reservation moved on.
  EXPECT_EQ(n.ask(signal).count("replayed"), 1u);
}

// Both cases write the attempt and consume the reservation before the outcome is known. The first
// reaches the send, which throws; the second finds its time already over and returns before
// sending, hence the expected counts of 1 and 0.
TEST(WakeSignal, UnconfirmedOutcomes) {
  struct Case {
    const char* what;
    std::function<void(SignalNodes&)> setup;
    int64_t lifetime;
    int sends;
  } cases[] = {
      {"a failed send", [](SignalNodes& n) { n.wake->failWith = "amt_request_not_confirmed"; }, 30, 1},
      {"an intent that expires now", [](SignalNodes&) {}, 0, 0},
  };
  for (const Case& c : cases) {
    SignalNodes n;
    ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001")), "") << c.what;
    c.setup(n);
    const Wire signal = n.signalRequest("phone", "signal-0000000001", c.lifetime);
    EXPECT_EQ(answerOf(n.ask(signal)), R"({"ready":false,"signal_confirmed":false,"state":"unknown"})") << c.what;
    EXPECT_EQ(n.wake->sends, c.sends) << c.what;
    // With the failure removed, a second send would succeed, so the "unknown" of the replay can
    // only come from the stored attempt.
    n.wake->failWith.clear();
    EXPECT_EQ(answerOf(n.ask(signal)), R"({"ready":false,"replayed":true,"signal_confirmed":false,"state":"unknown"})")
        << c.what;
    EXPECT_EQ(n.wake->sends, c.sends) << c.what << ": an unknown attempt never sends again";
    EXPECT_EQ(n.stored().reservation.until, 0) << c.what << ": the reservation was consumed";
  }
}

// The send is bounded by the instant of the intent's expiry, to the
// millisecond: the server's clock runs with the wall clock and the signal is
// asked in the middle of a second, where a bound of whole seconds left would
// end about half a second past the expiry.
TEST(WakeSignal, TheSendEndsAtTheInstantTheIntentExpires) {
  using namespace std::chrono;
  for (const int64_t lifetime : {1, 2}) {
    SignalNodes n;
    // Waits until the wall clock is 400 to 600 ms into a second, so that a bound counted in whole
    // seconds would be clearly off.
    for (;;) {
      const auto into = duration_cast<milliseconds>(system_clock::now().time_since_epoch()) % 1000;
      if (into >= 400ms && into < 600ms) break;
      std::this_thread::sleep_for(5ms);
    }
    const int64_t start = unixNow();
    // The fixture's clock stands still by itself. This adds the seconds passed since `start`, so
    // both clocks tick over together and `n.clock + lifetime` falls on wall second `start +
    // lifetime`. Asked at half a second past `start` with a lifetime of 1, the send gets about 500
    // ms.
    n.wakerServer->clock = [&n, start] { return n.clock + (unixNow() - start); };
    ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001")), "") << lifetime;
    const Wire signal = n.signalRequest("phone", "signal-0000000001", lifetime);
    EXPECT_EQ(answerOf(n.ask(signal)), R"({"ready":false,"signal_confirmed":true,"state":"signal_accepted"})")
        << lifetime;
    ASSERT_TRUE(n.wake->deadline.has_value()) << lifetime;
    // The expiry on the wall clock, carried over to the monotonic clock.
    const auto expiry = system_clock::time_point(seconds(start + lifetime));
    // Taking both clocks now, after the send, gives the same instant as before it, since they
    // advance together. The cast below drops fractions of a millisecond, so a difference of just
    // under 2 ms still passes.
    const auto expected = steady_clock::now() + (expiry - system_clock::now());
    const auto off = duration_cast<milliseconds>(*n.wake->deadline - expected).count();
    EXPECT_LE(off, 1) << lifetime << ": the send may run past the expiry";
    EXPECT_GE(off, -1) << lifetime << ": the send is cut short of the expiry";
  }
}

TEST(WakeSignal, AttemptStoreRefusals) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> damage;
  } cases[] = {
      {"group-readable", [](const std::string& f) { ::chmod(f.c_str(), 0640); }},
      {"larger than 4096 bytes",
       [](const std::string& f) {
         // The appended part alone exceeds the limit, whatever size the sealed attempt had.
         std::ofstream(f, std::ios::app) << std::string(4097, 'x');
       }},
      {"sealed for another attempt",
       [](const std::string& f) {
         std::ifstream in(f);
         // Copied from the attempt of another intent id below.
         (void)in;
       }},
      {"a link", [](const std::string& f) {
         ::rename(f.c_str(), (f + ".moved").c_str());
         ::symlink((f + ".moved").c_str(), f.c_str());
       }},
  };
  for (const Case& c : cases) {
    SignalNodes n;
    ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001")), "");
    const Wire signal = n.signalRequest("phone", "signal-0000000001");
    ASSERT_EQ(n.code(signal), "");
    const std::string file = n.attemptFile("phone", "signal-0000000001");
    // This case is picked out by its label, because it needs a second attempt that a function
    // taking just the file path cannot make. A new label must be changed here as well.
    if (std::string(c.what) == "sealed for another attempt") {
      // Longer than the 15-second cooldown, so the second reservation is granted, yet within the
      // 30-second lifetime of `signal`, which is asked again below.
      n.clock += 20;
      ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000002")), "");
      ASSERT_EQ(n.code(n.signalRequest("phone", "signal-0000000002")), "");
      const std::string other = readPrivateBytes(n.attemptFile("phone", "signal-0000000002"), 4096);
      writePrivateBytes(file, other);
    } else {
      c.damage(file);
    }
    // A damaged record must not pass for a missing one. If it did, the request would go on to the
    // reservation check and answer "wake_reservation_required", since the first signal consumed
    // the reservation.
    EXPECT_EQ(n.code(signal), "wake_attempt_store_unavailable") << c.what;
  }
  // A group-readable attempts directory refuses every signal.
  SignalNodes n;
  ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001")), "");
  // Created before the first signal of this node; success also shows that the store had not made
  // the directory yet. The umask may strip bits from the mode given here, so the mode is set once
  // more afterwards.
  ASSERT_EQ(::mkdir((n.waker.dir + "/wake-attempts").c_str(), 0750), 0);
  ::chmod((n.waker.dir + "/wake-attempts").c_str(), 0750);
  EXPECT_EQ(n.code(n.signalRequest("phone", "signal-0000000001")), "wake_attempt_store_unavailable");
  EXPECT_EQ(n.wake->sends, 0);
}

TEST(WakeSignal, AttemptsOfTheStateFileAreConsulted) {
  SignalNodes n;
  ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000001")), "");
  // An attempt kept in the state file: a replay of it, and a cooldown for
  // the profile.
  const Wire signal = n.signalRequest("phone", "signal-0000000001");
  wakeAMTState state = readWakeAMT(*n.wakerServer);
  // The digest has to be that of the very request asked below, so `signal` is signed first. No
  // attempt file exists for it, which leaves this entry as the one source of the replay.
  state.attempts[wakeAttemptID("net-1", "phone", "signal-0000000001")] =
      wakeAMTAttempt{Hash(Canonical(*signal.signed_)), "signal_accepted", n.profile, n.clock - 100};
  // Its id belongs to no request here. It matters through its profile and its issue time, which
  // `SignalWake` checks for the cooldown.
  state.attempts[std::string(64, 'e')] = wakeAMTAttempt{std::string(64, '0'), "unknown", n.profile, n.clock - 3};
  saveWakeAMT(*n.wakerServer, state);
  EXPECT_EQ(answerOf(n.ask(signal)),
            R"({"ready":false,"replayed":true,"signal_confirmed":true,"state":"signal_accepted"})");
  EXPECT_EQ(n.code(n.signalRequest("phone", "signal-0000000002")), "wake_reservation_required");
  // Call the time so far T. The first reservation runs until T+40, so the next is made at T+41.
  // Going back 40 then gives T+1, where the other attempt, issued at T-3, is 4 seconds old and
  // within the cooldown; at T+41 it would be 44 seconds old and no longer count. The new
  // reservation, until T+81, holds at both times.
  n.clock += 41;
  ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-0000000003")), "");
  n.clock -= 40;  // the other attempt was issued 2 s ago
  EXPECT_EQ(n.code(n.signalRequest("phone", "signal-0000000003")), "wake_cooldown");
  EXPECT_EQ(readWakeAMT(*n.wakerServer).attempts.size(), 2u) << "the map is never extended";
  EXPECT_EQ(n.wake->sends, 0);
}

// A child signals and is killed: half the rounds right after its send began
// (the attempt is on disk), half at a random moment. The reopened node's
// replay of the same request never sends a second time.
TEST(WakeAttemptCrash, KilledSignalIsNeverSentTwice) {
  SignalNodes n;
  std::mt19937 rng(std::random_device{}());
  // The child's `sends` counter dies with the child, so its sends are noted in a file that the
  // parent can read after the kill.
  const std::string sends = n.waker.base.path() + "/sends";
  int between = 0, replayed = 0;
  // A round killed between its attempt write and the consumption of its
  // reservation, or whose replay an unfinished attempt write blocked, leaves
  // the reservation behind; the next round then starts past its end.
  bool reservationLeft = false;
  for (int round = 0; round < 100; ++round) {
    // 20 seconds get past the 15-second cooldown of a finished signal. A leftover reservation was
    // made at the previous round's time and runs for 40, so 41 seconds are needed to get past its
    // end.
    n.clock += reservationLeft ? kWakeReservation + 1 : 20;
    reservationLeft = false;
    const std::string id = "signal-round-" + std::to_string(1000 + round);
    ASSERT_EQ(n.code(n.reserveRequest("phone", id)), "") << "round " << round;
    const Wire signal = n.signalRequest("phone", id);
    const bool inWindow = round % 2 == 0;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Set after the fork, so the parent's copy has no hook: the file holds the child's sends and
      // the parent's counter holds those of the replay. The id is flushed before the byte goes
      // into the pipe, so once the parent has read the byte, the line is in the file and survives
      // the kill.
      n.wake->onSend = [&](const wakeAMTProfile&) {
        std::ofstream(sends, std::ios::app) << id << "\n" << std::flush;
        const char b = 1;
        if (::write(ready[1], &b, 1) != 1) ::_exit(4);
        if (inWindow) ::pause();
      };
      (void)CodeOf([&] { n.ask(signal); });
      ::_exit(0);
    }
    ::close(ready[1]);
    if (inWindow) {
      char b;
      // Blocks until the child is inside the send, by which time `SignalWake` has written the
      // attempt. The parent has closed its own writing end, so a child that exits without sending
      // gives end of file and a failed check, not a hang.
      ASSERT_EQ(::read(ready[0], &b, 1), 1) << "round " << round;
      ++between;
    } else {
      // Up to 20 ms, so the kill may fall before, during or after the attempt write, or after the
      // whole signal has finished.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that it no longer works on the directory when the
    // node is reopened.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);

    // The restarted node: its open removes an unfinished state rewrite.
    n.reopen();
    // Must be read before the replay, since a request that is accepted now writes the file itself.
    const bool recorded = entryExists(n.attemptFile("phone", id));
    const int before = n.wake->sends;
    Reply r;
    const std::string code = CodeOf([&] { r = n.ask(signal); });
    if (recorded) {
      ASSERT_EQ(code, "") << "round " << round;
      EXPECT_EQ(r.count("replayed"), 1u) << "round " << round;
      EXPECT_EQ(n.wake->sends, before) << "round " << round << ": a recorded attempt was sent again";
      ++replayed;
    } else {
      // Never recorded, so never sent: the request may still run once, or
      // an unfinished attempt write blocks it.
      EXPECT_TRUE(code == "" || code == "wake_attempt_store_unavailable") << "round " << round << ": " << code;
    }
    reservationLeft = n.stored().reservation.signal == id;
    std::ifstream in(sends);
    int seen = 0;
    for (std::string line; std::getline(in, line);) seen += line == id;
    // Adds the child's sends of this id to those of the parent's replay; one in total is allowed,
    // whichever process made it.
    EXPECT_LE(seen + (n.wake->sends - before), 1) << "round " << round << ": sent twice";
  }
  EXPECT_EQ(between, 50);
  RecordProperty("replayed", replayed);
}

}  // namespace
}  // namespace security

namespace security {
namespace {

// One datagram to port 9 inside a namespace, or nothing within `wait`.
std::future<std::string> receivePort9(const std::string& ns, std::promise<void>& ready, int waitSeconds) {
  // Listens on a thread of its own, so the caller can send meanwhile. `ready` is held by reference
  // and has to outlive the returned future.
  return std::async(std::launch::async, [ns, &ready, waitSeconds] {
    std::string got;
    wake::testing::RunInNetns(ns, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{waitSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(9);
      // `ready` is set even when the bind fails, so the caller does not wait forever; the result
      // is then empty, as it is after a timeout.
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
      ready.set_value();
      char buf[512];
      const ssize_t n = bound ? ::recv(fd, buf, sizeof buf, 0) : -1;
      if (n > 0) got.assign(buf, size_t(n));
      ::close(fd);
    });
    return got;
  });
}

TEST(WakeSignalLAN, WakeOnLANReachesTheTargetOnce) {
  std::string why;
  auto lan = wake::testing::NetnsPair::Create("wsw", "10.96.0", 24, &why);
  if (!lan) GTEST_SKIP() << why;
  SignalNodes n(false);
  Wire configure;
  configure.op = "wake.wol.configure";
  configure.network = "net-1";
  configure.peer = "desk";
  configure.wol = wake::WOLConfig{lan->leftInterface(), lan->leftAddress(), "255.255.255.0", lan->rightAddress(),
                                  "02:00:00:00:00:0a"};
  configure.wakePeers = List<std::string>{"phone"};
  configure.wakeConfiguration = kConfiguration;
  configure.wakePolicyGeneration = 3;
  configure.wakePolicyUntil = n.clock + 3600;
  Reply r;
  wake::testing::RunInNetns(lan->left(), [&] { r = n.ask(configure); });
  // The builders must now name the Wake-on-LAN profile; until here they hold the AMT profile that
  // the constructor configured.
  n.profile = r.at("profile").text;
  n.revision = r.at("revision").text;
  ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-lan-000001")), "");
  const Wire signal = n.signalRequest("phone", "signal-lan-000001");

  std::promise<void> ready;
  auto packet = receivePort9(lan->right(), ready, 3);
  // A datagram that arrives before the socket is bound is lost, so the signal waits for the
  // receiver.
  ready.get_future().wait();
  wake::testing::RunInNetns(lan->left(), [&] { r = n.ask(signal); });
  EXPECT_EQ(answerOf(r), R"({"ready":false,"signal_confirmed":true,"state":"signal_accepted"})");
  EXPECT_EQ(packet.get(), wake::Packet("02:00:00:00:00:0a"));

  // The replay answers from the attempt and sends nothing.
  std::promise<void> again;
  auto none = receivePort9(lan->right(), again, 1);
  again.get_future().wait();
  wake::testing::RunInNetns(lan->left(), [&] { r = n.ask(signal); });
  EXPECT_EQ(r.count("replayed"), 1u);
  EXPECT_EQ(none.get(), "") << "a replay sent a second packet";
}

// Creates the pair of network namespaces for each test. A skip in `SetUp` keeps the test body from
// running, so tests may use `lan` without checking it.
struct AMTLab : ::testing::Test {
  void SetUp() override {
    std::string why;
    lan = wake::testing::NetnsPair::Create("wsa", "10.97.0", 24, &why);
    if (!lan) GTEST_SKIP() << why;
  }
  // Takes the pin from a running firmware, so the firmware has to be created before the node. The
  // port must be the one the tests start it on.
  wake::AMTConfig config(const wake::testing::TestFirmware& fw) const {
    return {"https://" + lan->rightAddress() + ":16993/wsman", fw.pin(), "admin", SecretBytes("P@ss word-1")};
  }
  std::unique_ptr<wake::testing::NetnsPair> lan;
};

TEST_F(AMTLab, PowerOnIsConfirmedOnce) {
  wake::testing::TestFirmware fw({}, lan->rightAddress(), 16993, lan->right());
  SignalNodes n(false, config(fw));
  ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-amt-000001")), "");
  const Wire signal = n.signalRequest("phone", "signal-amt-000001");
  // The same signed intent under the other operation name. The digest covers the signed part and
  // not `op`, so asking with "wake.signal" afterwards is a replay of this request.
  Wire amtSignal = signal;
  amtSignal.op = "wake.amt.signal";
  Reply r;
  wake::testing::RunInNetns(lan->left(), [&] { r = n.ask(amtSignal); });
  EXPECT_EQ(answerOf(r), R"({"ready":false,"signal_confirmed":true,"state":"signal_accepted"})");
  ASSERT_EQ(fw.requests().size(), 2u);
  EXPECT_TRUE(fw.requests()[1].digestAccepted);
  wake::testing::RunInNetns(lan->left(), [&] { r = n.ask(signal); });
  EXPECT_EQ(answerOf(r), R"({"ready":false,"replayed":true,"signal_confirmed":true,"state":"signal_accepted"})");
  EXPECT_EQ(fw.requests().size(), 2u) << "a replay reached the firmware";
}

// A firmware that never answers the power-on: the signal, which holds the
// server mutex for its whole run, ends with the intent's expiry and answers
// "unknown". The time it held the mutex is recorded.
TEST_F(AMTLab, StalledFirmwareHoldsTheServerOnlyUntilTheIntentExpires) {
  wake::testing::FirmwareOptions stalled;
  // Far beyond both the intent's 6 seconds and the 8 seconds allowed below, so a send that was not
  // cut off at the expiry would show.
  stalled.actionDelay = std::chrono::seconds(30);
  wake::testing::TestFirmware fw(stalled, lan->rightAddress(), 16993, lan->right());
  SignalNodes n(false, config(fw));
  // The server's clock moves with the wall clock from here, so the intent's
  // expiry is a real moment.
  n.wakerServer->clock = [&n, start = unixNow()] { return n.clock + (unixNow() - start); };
  ASSERT_EQ(n.code(n.reserveRequest("phone", "signal-amt-000002")), "");
  const Wire signal = n.signalRequest("phone", "signal-amt-000002", 6);
  Reply r;
  std::chrono::steady_clock::duration held{};
  wake::testing::RunInNetns(lan->left(), [&] {
    // `ask` calls `WakeAMT` directly, so the test takes the mutex itself to measure how long a
    // real request would hold it.
    std::lock_guard<std::mutex> lock(n.wakerServer->mu);
    const auto start = std::chrono::steady_clock::now();
    r = n.ask(signal);
    held = std::chrono::steady_clock::now() - start;
  });
  EXPECT_EQ(answerOf(r), R"({"ready":false,"signal_confirmed":false,"state":"unknown"})");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
  // 6 seconds of lifetime plus 2 for winding up the exchange and storing results.
  EXPECT_LE(ms, 8000) << "the exchange outlived the intent";
  RecordProperty("server_mutex_held_ms", std::to_string(ms));
  std::printf("server mutex held across the stalled AMT exchange: %lld ms\n", static_cast<long long>(ms));
}

}  // namespace
}  // namespace security
