/*
 * Tests the switch from an installation policy to an account policy against a real ledger and a
 * policy file in a temporary directory. The fixture builds the policy before and after the switch,
 * and the engine reads its live policy from the file, so a test changes what the engine sees by
 * rewriting that file. The tests cover a plain commit, retries after a failure or a killed
 * process, refused policies and names, a used installation and a busy engine. A last test checks
 * how scopes are drawn.
 */
#include "security/account_policy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "security/engine.h"
#include "security/ledger_fixture.h"

namespace security {
namespace {

using testing::Keys;
using testing::kNow;
using testing::TempDir;

// An unused joining installation whose live policy is a file that the
// commit's persist step rewrites, as the account owner binding does.
class AccountSwitch : public ::testing::Test {
 protected:
  TempDir dir;
  Keys keys;
  std::string journalKey = RandomBytes(32);
  JoiningScope scope = NewJoiningScope("");
  LocalPolicy before;
  LocalPolicy next;
  std::string beforeHash, nextHash;
  // Counts runs of the callback from persist(), so a test can tell a resumed commit from one that
  // wrote the file.
  int persists = 0;

  // Builds two policies that differ only in the revision and in network-42, which copies the
  // installation network's grants. InstallationNetworkNames calls this again after changing
  // scope.network.
  void SetUp() override {
    LocalPolicy p = testing::samplePolicy(keys);
    before.version = 1;
    before.device = scope.device;
    before.deviceKey = p.deviceKey;
    before.revision = 1;
    before.networks[scope.network] = p.networks["net-1"];
    next = before;
    next.revision = 2;
    next.networks["network-42"] = before.networks[scope.network];
    beforeHash = Hash(Canonical(before));
    nextHash = Hash(Canonical(next));
    writeLive(before);
  }

  std::string policyFile() const { return dir.file("policy.json"); }
  void writeLive(const LocalPolicy& p) { testing::writeFile(policyFile(), Canonical(p)); }

  std::unique_ptr<Engine> open(std::map<std::string, Handler> handlers = {}) {
    // The path is copied into the source below, which reads the file anew on each call, so a later
    // writeLive is seen by an engine that is already open.
    std::string path = policyFile();
    return Engine::NewEngine(
        dir.file("ledger"), journalKey, keys.device.view(),
        [path] { return Strict<LocalPolicy>(testing::readFile(path)); }, [] { return kNow; }, std::move(handlers));
  }

  // A "files.write" request in the installation network, payload "p".
  Request writeRequest() {
    // Grant and command are moved to the installation's network and device before signing, so the
    // signatures cover the final values.
    Grant g = testing::sampleGrant(keys);
    g.network = scope.network;
    g.target = scope.device;
    Command c = testing::sampleCommand("p");
    c.network = scope.network;
    c.target = scope.device;
    return testing::signRequest(keys, g, c);
  }

  std::function<void()> persist() {
    return [this] {
      ++persists;
      writeLive(next);
    };
  }

  // A child process runs the commit and is killed at `stage`: 1 inside
  // persist after the file was written, 2 after the whole commit and before
  // any close. The parent reopens and retries; the switch completes exactly
  // once.
  void killedThenRetried(int stage) {
    // The child gets its own copy of the fixture, so only the files it leaves behind reach the
    // parent; its changes to members do not.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto e = open();
      e->CommitUnusedAccountPolicy(beforeHash, next, [&] {
        writeLive(next);
        if (stage == 1) _exit(9);
      });
      // _exit runs no destructors, so the engine is never closed, as after a kill. The unusual
      // status 9 lets the parent tell this planned end from a normal exit.
      _exit(9);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);

    auto e = open();
    e->CommitUnusedAccountPolicy(beforeHash, next, persist());
    // In both stages the file already holds the new policy, so the retry must not persist. After
    // stage 1 the retry adds the third record; after stage 2 it finds that record in place.
    EXPECT_EQ(persists, 0);
    EXPECT_EQ(e->journal().sequence(), 3u);
    EXPECT_EQ(e->journal().policyHash(), nextHash);
  }
};

TEST_F(AccountSwitch, CommitPersistsThenRecordsOnce) {
  auto e = open();
  e->UnusedInstallationPolicy(beforeHash);
  e->CommitUnusedAccountPolicy(beforeHash, next, persist());
  EXPECT_EQ(persists, 1);
  // Identity, policy revision 1 and policy revision 2 make three records.
  EXPECT_EQ(e->journal().sequence(), 3u);
  EXPECT_EQ(e->journal().revision(), 2u);
  EXPECT_EQ(e->journal().policyHash(), nextHash);

  // Repeating the commit succeeds and writes nothing.
  e->CommitUnusedAccountPolicy(beforeHash, next, persist());
  EXPECT_EQ(persists, 1);
  EXPECT_EQ(e->journal().sequence(), 3u);
}

TEST_F(AccountSwitch, FailedPersistAfterWritingResumesWithoutPersistingAgain) {
  auto e = open();
  // The failure comes after the write, so the file is at revision 2 while the ledger stays at
  // sequence 2. The second commit must start from that state.
  auto crashing = [this] {
    writeLive(next);
    throw std::runtime_error("crashed after the file was written");
  };
  EXPECT_EQ(CodeOf([&] { e->CommitUnusedAccountPolicy(beforeHash, next, crashing); }), "internal_error");
  EXPECT_EQ(e->journal().sequence(), 2u);
  e->CommitUnusedAccountPolicy(beforeHash, next, persist());
  EXPECT_EQ(persists, 0);
  EXPECT_EQ(e->journal().revision(), 2u);
}

TEST_F(AccountSwitch, KilledInsidePersistRetriesToCompletion) { killedThenRetried(1); }
TEST_F(AccountSwitch, KilledAfterRecordRetriesToCompletion) { killedThenRetried(2); }

TEST_F(AccountSwitch, InstallationNetworkNames) {
  // An empty code means the commit succeeds. The last two names lack the hyphen that ends the
  // prefix, so no installation network is found.
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {
      {"installation-", ""},
      {"installation-x", ""},
      {"installation", "account_owner_scope"},
      {"installations", "account_owner_scope"},
  };
  for (const auto& tc : cases) {
    // The ledger is tied to the previous case's policy and has to go. The engine of that case was
    // destroyed at the end of its loop turn.
    std::filesystem::remove_all(dir.file("ledger"));
    scope.network = tc.name;
    // SetUp only adds a network to before, so without this reset the previous name would stay in
    // the policy.
    before = LocalPolicy{};
    SetUp();
    auto e = open();
    EXPECT_EQ(CodeOf([&] { e->CommitUnusedAccountPolicy(beforeHash, next, persist()); }), tc.code) << tc.name;
  }
}

TEST_F(AccountSwitch, LivePolicyStates) {
  auto e = open();
  e->CommitUnusedAccountPolicy(beforeHash, next, persist());
  // The file restored to the before policy while the ledger holds revision 2.
  writeLive(before);
  EXPECT_EQ(CodeOf([&] { e->CommitUnusedAccountPolicy(beforeHash, next, persist()); }),
            "account_owner_policy_rollback");
  // Revision 3 matches neither the old nor the new hash, so persist is not tried and the commit
  // reports a changed policy rather than a rollback.
  LocalPolicy other = next;
  other.revision = 3;
  writeLive(other);
  EXPECT_EQ(CodeOf([&] { e->CommitUnusedAccountPolicy(beforeHash, next, persist()); }),
            "account_owner_policy_changed");
}

TEST_F(AccountSwitch, RefusedShapes) {
  // One engine serves the whole table, because each refusal comes before persist and leaves file
  // and ledger as they were.
  auto e = open();
  // Builds an otherwise correct next policy whose second network has the given name.
  auto renamed = [&](const std::string& name) {
    LocalPolicy p = before;
    p.revision = 2;
    p.networks[name] = before.networks[scope.network];
    return p;
  };
  LocalPolicy changedGrant = next;
  // One unit less in the expiry makes the account's grants differ from the installation's.
  changedGrant.networks["network-42"].grants["grant-1"].expires -= 1;
  LocalPolicy threeNetworks = next;
  threeNetworks.networks["network-43"] = next.networks["network-42"];
  LocalPolicy revision3 = next;
  revision3.revision = 3;
  LocalPolicy otherDevice = next;
  otherDevice.device = "someone-else";
  LocalPolicy otherBefore = before;
  otherBefore.device = "someone-else";
  // Old and new policy name the same foreign device, so the hash binding holds and the refusal has
  // to come from the journal's own identity.
  std::string otherBeforeHash = Hash(Canonical(otherBefore));

  struct Case {
    const char* name;
    std::string beforeHash;
    LocalPolicy next;
    const char* code;
  } cases[] = {
      {"malformed before hash", "abc", next, "account_owner_engine"},
      {"revision 3", beforeHash, revision3, "account_owner_policy"},
      {"three networks", beforeHash, threeNetworks, "account_owner_policy"},
      {"network-0", beforeHash, renamed("network-0"), "account_owner_scope"},
      {"network-007", beforeHash, renamed("network-007"), "account_owner_scope"},
      {"network-2^53", beforeHash, renamed("network-9007199254740992"), "account_owner_scope"},
      {"grant changed", beforeHash, changedGrant, "account_owner_grant_change"},
      {"other before", Hash("x"), next, "account_owner_policy_binding"},
      {"other device", otherBeforeHash, otherDevice, "account_owner_identity"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { e->CommitUnusedAccountPolicy(c.beforeHash, c.next, persist()); }), c.code) << c.name;
  }
  EXPECT_EQ(CodeOf([&] { e->CommitUnusedAccountPolicy(beforeHash, next, nullptr); }), "account_owner_engine");
  EXPECT_EQ(persists, 0);

  // The largest account number is accepted.
  LocalPolicy largest = renamed("network-9007199254740991");
  // persist() would write next, whose hash is not that of this policy, so the callback here writes
  // the matching one.
  e->CommitUnusedAccountPolicy(beforeHash, largest, [&] { writeLive(largest); });
  EXPECT_EQ(e->journal().revision(), 2u);
}

TEST_F(AccountSwitch, UsedInstallationIsRefused) {
  // Let the installation execute one command.
  auto e = open({{"files.write", [](const Command&, std::string_view) { return Outcome{"completed", "ok", {}}; }}});

  // One executed command leaves an action state in the journal, which is enough to make the
  // installation count as used.
  e->Execute(writeRequest(), "p");

  EXPECT_EQ(CodeOf([&] { e->UnusedInstallationPolicy(beforeHash); }), "account_owner_installation_used");
  EXPECT_EQ(CodeOf([&] { e->CommitUnusedAccountPolicy(beforeHash, next, persist()); }),
            "account_owner_installation_used");
}

TEST_F(AccountSwitch, BusyEngineAnswersAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The handler blocks until it is released, which keeps Execute running inside the engine while
  // the main thread makes its calls.
  auto e = open({{"files.write", [&](const Command&, std::string_view) {
                    std::unique_lock l(m);
                    entered = true;
                    cv.notify_all();
                    cv.wait(l, [&] { return release; });
                    return Outcome{"completed", "ok", {}};
                  }}});
  Request r = writeRequest();
  std::thread running([&] { e->Execute(r, "p"); });
  {
    std::unique_lock l(m);
    // Waiting for the handler to start makes sure the engine is busy before the calls below.
    cv.wait(l, [&] { return entered; });
  }
  // Both calls must return without waiting: release is set only after them, so a blocking lock
  // here would hang the test.
  EXPECT_EQ(CodeOf([&] { e->UnusedInstallationPolicy(beforeHash); }), "account_owner_busy");
  EXPECT_EQ(CodeOf([&] { e->CommitUnusedAccountPolicy(beforeHash, next, persist()); }), "account_owner_busy");
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  running.join();
}

TEST(JoiningScope, DrawsFromOneRandomRead) {
  JoiningScope a = NewJoiningScope("");
  // "install-" has 8 characters and "installation-" has 13; with 32 hex digits each that gives 40
  // and 45.
  EXPECT_EQ(a.device.size(), 40u);
  EXPECT_EQ(a.network.size(), 45u);
  EXPECT_EQ(a.device.substr(0, 8), "install-");
  EXPECT_EQ(a.network.substr(0, 13), "installation-");
  // The two names come from different halves of the random read, so their digits differ.
  EXPECT_NE(a.device.substr(8), a.network.substr(13));
  EXPECT_NE(NewJoiningScope("").network, a.network);
  EXPECT_EQ(NewJoiningScope("laptop").device, "laptop");
  EXPECT_EQ(CodeOf([] { NewJoiningScope("bad device"); }), "invalid_installation_device");
}

}  // namespace
}  // namespace security
