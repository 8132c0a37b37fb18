// A rewrite of a private file killed before its rename leaves "<file>.new";
// the server removes such leftovers of its own files when it opens, so the
// next write of the file works again.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "security/broker/account_owner.h"
#include "security/broker/invite.h"
#include "security/broker/join.h"
#include "security/broker/policy_change.h"
#include "security/broker/private_file.h"
#include "security/broker/server_fixture.h"
#include "security/broker/vault.h"
#include "security/broker/wake_profiles.h"

namespace security {
namespace {

using testing::Node;
using testing::readFile;

const std::string kKey = "velmoren-device-v1-" + std::string(64, 'a') + ".state";

// Writes a file as an unfinished rewrite leaves it, creating missing
// folders private (0700) as the node does.
void plant(const std::string& path, const std::string& bytes) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::filesystem::path at;
  for (const auto& part : parent) {
    at /= part;
    if (!std::filesystem::exists(at)) {
      ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << at;
    }
  }
  writeNewFile(path, bytes);
}

TEST(UnfinishedWrite, OpenRemovesTheLeftoversOfItsOwnFilesOnly) {
  struct Case {
    std::string file;  // relative to the private directory
    bool removed;
  };
  const std::string memoryDir = std::string(kMemoryRoot) + "/" + std::string(64, 'b') + "/";
  const std::string memory = memoryDir + kMemoryConfigFile;
  const std::vector<Case> cases = {
      {kPolicyFile, true},
      {kPolicyChangeFile, true},
      {kDeviceVaultFile, true},
      {kAccountOwnerFile, true},
      {kWakeStateFile, true},
      {std::string(kJoinDirectory) + "/" + kPendingJoinFile, true},
      {std::string(kJoinDirectory) + "/joined-" + std::string(64, 'c') + ".json", true},
      {std::string(kInvitationsDir) + "/inv-1.json", true},
      {memory, true},
      {memoryDir + kSourceBookFile, true},
      {memoryDir + kRuntimeSourcesFile, true},
      {memoryDir + "other.enc", false},
      // Not files of the server's: left as they are.
      {kCredentialsFile, false},
      {"session-origin.json", false},
      {std::string(kLedgerDir) + "/actions.log", false},
  };
  Node node;
  for (const Case& c : cases) plant(node.file(c.file + ".new"), "{\"partial\":");
  node.open()->Close();
  for (const Case& c : cases) EXPECT_EQ(!entryExists(node.file(c.file + ".new")), c.removed) << c.file;
  // The policy itself is untouched.
  EXPECT_EQ(node.policy().device, "dev-1");
}

// The standalone broker writes the policy, the device vault, the wake state
// and the invitations through the same writer, so a kill inside one of its
// writes leaves the same leftovers: its open removes them as the node's does,
// else that file could never be written again.
TEST(UnfinishedWrite, StandaloneOpenRemovesTheLeftoversOfItsWrites) {
  Node node;
  const std::vector<std::string> removed = {kPolicyFile, kPolicyChangeFile, kDeviceVaultFile, kWakeStateFile,
                                            std::string(kInvitationsDir) + "/inv-1.json"};
  for (const std::string& file : removed) plant(node.file(file + ".new"), "{\"partial\":");
  plant(node.file(std::string(kCredentialsFile) + ".new"), "{\"partial\":");
  auto s = Server::OpenStandalone(node.dir);
  for (const std::string& file : removed) EXPECT_FALSE(entryExists(node.file(file + ".new"))) << file;
  EXPECT_TRUE(entryExists(node.file(std::string(kCredentialsFile) + ".new")));
  // The writes that met the leftovers work again.
  EXPECT_EQ(testing::errorText([&] { WriteState(*s, kKey, "v1"); }), "");
  EXPECT_EQ(ReadState(*s, kKey), "v1");
  wakeAMTState wake;
  wake.profiles.markPresent();
  wake.attempts.markPresent();
  EXPECT_EQ(testing::errorText([&] { saveWakeAMT(*s, wake); }), "");
  EXPECT_EQ(testing::errorText([&] { readWakeAMT(*s); }), "");
  s->Close();
}

TEST(UnfinishedWrite, OnlyAPlainFileOfTheUserIsRemoved) {
  Node node;
  const std::string vault = node.file(kDeviceVaultFile);
  const std::string other = node.base.file("elsewhere");
  plant(other, "keep");

  // A link at the ".new" name, and a ".new" with a second name, stay.
  ASSERT_EQ(::symlink(other.c_str(), (vault + ".new").c_str()), 0);
  plant(node.file(kAccountOwnerFile) + ".new", "x");
  ASSERT_EQ(::link((node.file(kAccountOwnerFile) + ".new").c_str(), node.base.file("second").c_str()), 0);
  // A directory at the ".new" name stays too.
  std::filesystem::create_directories(node.file(kPolicyFile) + ".new");

  node.open()->Close();
  EXPECT_TRUE(std::filesystem::is_symlink(vault + ".new"));
  EXPECT_EQ(readFile(other), "keep");
  EXPECT_TRUE(entryExists(node.file(kAccountOwnerFile) + ".new"));
  EXPECT_TRUE(std::filesystem::is_directory(node.file(kPolicyFile) + ".new"));

  // A reference to vaulted credentials still pending refuses the open and
  // loses nothing.
  Node pending;
  plant(pending.file(kCredentialsRefFile) + ".new", "{}");
  EXPECT_EQ(testing::errorText([&] { pending.open(); }), "protected_credentials_reference_pending");
  EXPECT_TRUE(entryExists(pending.file(kCredentialsRefFile) + ".new"));
}

TEST(UnfinishedWrite, DirectoryScanNeverFollowsALink) {
  Node node;
  testing::TempDir outside;
  plant(outside.file("x.json.new"), "outside");
  ASSERT_EQ(::symlink(outside.path().c_str(), node.file(kInvitationsDir).c_str()), 0);
  discardUnfinishedWritesIn(node.file(kInvitationsDir));
  EXPECT_EQ(readFile(outside.file("x.json.new")), "outside");
  // A missing directory holds nothing to remove.
  discardUnfinishedWritesIn(node.file("missing"));
  EXPECT_FALSE(discardUnfinishedWrite(node.file("missing")));
}

// Reads every 8-byte counter the child reported as acknowledged; the last
// one, or -1 when none arrived.
int64_t lastAcknowledged(int fd) {
  int64_t last = -1, v = 0;
  while (::read(fd, &v, sizeof v) == ssize_t(sizeof v)) last = v;
  return last;
}

// A child rewrites the vault without pause and is killed at a random moment,
// 100 times. After every kill the server opens, reads the last acknowledged
// value or the one after it, and writes again.
void vaultKillLoop(const Node& node, const std::function<std::unique_ptr<Server>()>& open) {
  std::mt19937 rng(12345);
  std::string known;  // the value the vault holds for certain
  int leftovers = 0;
  int64_t base = 0;
  for (int kill = 0; kill < 100; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto s = open();
      const int64_t ready = -2;
      (void)!::write(fds[1], &ready, sizeof ready);
      for (int64_t n = base;; ++n) {
        WriteState(*s, kKey, "v" + std::to_string(n));
        (void)!::write(fds[1], &n, sizeof n);
      }
    }
    ::close(fds[1]);
    int64_t first = 0;
    ASSERT_EQ(::read(fds[0], &first, sizeof first), ssize_t(sizeof first));
    ASSERT_EQ(first, -2);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const int64_t acked = lastAcknowledged(fds[0]);
    ::close(fds[0]);
    if (entryExists(node.file(kDeviceVaultFile) + ".new")) ++leftovers;

    auto s = open();
    const std::optional<std::string> got = ReadState(*s, kKey);
    const std::string old = acked >= 0 ? "v" + std::to_string(acked) : known;
    const std::string next = "v" + std::to_string(acked >= 0 ? acked + 1 : base);
    ASSERT_TRUE(got.value_or("") == old || got.value_or("") == next)
        << "kill " << kill << ": " << got.value_or("<none>") << " is neither " << old << " nor " << next;
    known = "p" + std::to_string(kill);
    ASSERT_EQ(testing::errorText([&] { WriteState(*s, kKey, known); }), "") << "kill " << kill;
    EXPECT_EQ(ReadState(*s, kKey), known);
    s->Close();
    base += 1000000;
  }
  // The loop did reach the window between create and rename.
  EXPECT_GT(leftovers, 0);
}

TEST(UnfinishedWrite, VaultKillLoop) {
  Node node;
  vaultKillLoop(node, [&] { return node.open(); });
}

// The standalone broker's vault writes, killed the same way, leave the old
// or the new value and never block the next write.
TEST(UnfinishedWrite, StandaloneVaultKillLoop) {
  Node node;
  vaultKillLoop(node, [&] { return Server::OpenStandalone(node.dir); });
}

}  // namespace
}  // namespace security
