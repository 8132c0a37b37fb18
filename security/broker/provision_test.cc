#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "security/broker/server_fixture.h"

namespace security {
namespace {

using testing::errorText;
using testing::modeOf;
using testing::Node;
using testing::TempDir;

constexpr const char* kExists = "security directory already exists; never rekey automatically";

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

// Whether dir is a complete installation: mode 0700, exactly the two files
// with mode 0600, and the policy and credentials decode and agree.
void expectComplete(const std::string& dir) {
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(entries(dir), (std::set<std::string>{kPolicyFile, kCredentialsFile}));
  for (const char* name : {kPolicyFile, kCredentialsFile}) EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
  LocalPolicy p;
  Credentials c;
  readPrivate(dir + "/" + kPolicyFile, p);
  readPrivate(dir + "/" + kCredentialsFile, c);
  EXPECT_NO_THROW(p.Validate());
  EXPECT_EQ(Encode(Decode(c.device, 64).substr(32)), p.deviceKey);
  EXPECT_EQ(Decode(c.journal, 32).size(), 32u);
}

TEST(Provision, NewPathGetsAPrivateDirectoryWithTwoPrivateFiles) {
  Node node;
  expectComplete(node.dir);
  // Nothing else is left beside it.
  EXPECT_EQ(entries(node.base.path()), std::set<std::string>{"node"});
}

TEST(Provision, ExistingPathIsNeverReused) {
  Node node;
  std::string before = testing::readFile(node.file(kCredentialsFile));
  EXPECT_EQ(errorText([&] { Provision(node.dir, "dev-1", "net-1"); }), kExists);
  EXPECT_EQ(testing::readFile(node.file(kCredentialsFile)), before);

  TempDir base;
  std::string empty = base.path() + "/empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  EXPECT_EQ(errorText([&] { Provision(empty, "dev-1", "net-1"); }), kExists);
  EXPECT_TRUE(entries(empty).empty());
  EXPECT_EQ(modeOf(empty), 0755u);
  std::string link = base.path() + "/link";
  ASSERT_EQ(::symlink("/nonexistent-target", link.c_str()), 0);
  EXPECT_EQ(errorText([&] { Provision(link, "dev-1", "net-1"); }), kExists);
}

TEST(Provision, FirstPolicyGrantsTheLocalOwner) {
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  Node node("dev-7", "home");
  LocalPolicy p = node.policy();
  Credentials c = node.credentials();
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.device, "dev-7");
  EXPECT_EQ(p.revision, 1u);
  ASSERT_EQ(p.networks.size(), 1u);
  const NetworkPolicy& n = p.networks.at("home");
  EXPECT_EQ(n.ownerKey, Encode(Decode(c.owner, 64).substr(32)));
  ASSERT_EQ(n.grants.size(), 1u);
  const LocalGrant& g = n.grants.at("local-owner");
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.revision, 1u);
  EXPECT_EQ(g.subject, "dev-7");
  EXPECT_EQ(std::vector<std::string>(g.actions), PermissionActions());
  EXPECT_EQ(std::vector<std::string>(g.resources), std::vector<std::string>{"ai-workspace"});
  EXPECT_GE(g.notBefore, before - 1);
  EXPECT_EQ(g.expires - g.notBefore, 31536001);
}

TEST(Provision, JoiningDrawsAnInstallationScope) {
  TempDir base;
  JoiningScope s = ProvisionJoining(base.path() + "/a", "");
  EXPECT_EQ(s.device.rfind("install-", 0), 0u);
  EXPECT_EQ(s.network.rfind("installation-", 0), 0u);
  LocalPolicy p;
  readPrivate(base.path() + "/a/" + kPolicyFile, p);
  EXPECT_EQ(p.device, s.device);
  EXPECT_EQ(p.networks.count(s.network), 1u);
  EXPECT_EQ(ProvisionJoining(base.path() + "/b", "dev-3").device, "dev-3");
}

const ProvisionStep kSteps[] = {ProvisionStep::createStaging, ProvisionStep::writePolicy,
                                ProvisionStep::writeCredentials, ProvisionStep::syncStaging,
                                ProvisionStep::rename,           ProvisionStep::syncParent};

TEST(Provision, InjectedFailureLeavesNothingOrTheWholeDirectory) {
  for (ProvisionStep step : kSteps) {
    TempDir base;
    std::string dir = base.path() + "/node";
    auto fault = [step](ProvisionStep s) {
      if (s == step) throw std::runtime_error("injected");
    };
    EXPECT_EQ(errorText([&] { provisionWithFault(dir, "dev-1", "net-1", fault); }), "injected");
    if (step == ProvisionStep::syncParent) {
      expectComplete(dir);
      EXPECT_EQ(entries(base.path()), std::set<std::string>{"node"});
    } else {
      // No directory under the final name and no staging leftover, so a
      // second run provisions normally.
      EXPECT_TRUE(entries(base.path()).empty()) << int(step);
      Provision(dir, "dev-1", "net-1");
      expectComplete(dir);
    }
  }
}

// A provisioning that fails once its key file is written (here at the
// rename, as when another provisioning took the name first) overwrites that
// file before removing it, like an abandoned staging folder's: the fresh
// keys never stay behind in the removed file's blocks.
TEST(Provision, FailedProvisioningWipesItsKeyFile) {
  for (ProvisionStep step : {ProvisionStep::syncStaging, ProvisionStep::rename}) {
    TempDir base;
    const std::string dir = base.path() + "/node";
    int held = -1;
    auto fault = [&](ProvisionStep s) {
      if (s != step) return;
      for (const std::string& name : entries(base.path())) {
        held = ::open((base.path() + "/" + name + "/" + kCredentialsFile).c_str(), O_RDONLY | O_CLOEXEC);
      }
      throw std::runtime_error("injected");
    };
    EXPECT_EQ(errorText([&] { provisionWithFault(dir, "dev-1", "net-1", fault); }), "injected");
    ASSERT_GE(held, 0) << int(step);
    EXPECT_TRUE(entries(base.path()).empty()) << int(step);
    std::string left(4096, 'x');
    const ssize_t n = ::pread(held, left.data(), left.size(), 0);
    ::close(held);
    ASSERT_GT(n, 0) << int(step);
    left.resize(size_t(n));
    EXPECT_EQ(left, std::string(size_t(n), '\0')) << int(step);
  }
}

// Provisions dir in a child killed at `step`; whether it died of the kill.
bool killedAt(const std::string& dir, ProvisionStep step) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    provisionWithFault(dir, "dev-1", "net-1", [step](ProvisionStep s) {
      if (s == step) ::raise(SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(Provision, CrashAtAnyStepLeavesNothingOrTheWholeDirectory) {
  for (ProvisionStep step : kSteps) {
    TempDir base;
    std::string dir = base.path() + "/node";
    ASSERT_TRUE(killedAt(dir, step)) << int(step);
    if (step == ProvisionStep::syncParent) {
      expectComplete(dir);
      EXPECT_EQ(errorText([&] { Provision(dir, "dev-1", "net-1"); }), kExists);
    } else {
      // The final name is free; a staging leftover never blocks a new run.
      EXPECT_EQ(entries(base.path()).count("node"), 0u) << int(step);
      Provision(dir, "dev-1", "net-1");
      expectComplete(dir);
    }
  }
}

// Provisionings killed at every step before the rename, 100 times over, leave
// staging siblings (many with keys); the next successful provisioning
// removes every one of them.
TEST(Provision, AbandonedStagingIsRemovedByTheNextProvisioning) {
  const ProvisionStep killed[] = {ProvisionStep::writePolicy, ProvisionStep::writeCredentials,
                                  ProvisionStep::syncStaging, ProvisionStep::rename};
  TempDir base;
  const std::string dir = base.path() + "/node";
  // The siblings of an unrelated name are not this directory's.
  ASSERT_EQ(::mkdir((base.path() + "/other.provision-abcdef").c_str(), 0700), 0);
  for (int kill = 0; kill < 100; ++kill) {
    const ProvisionStep step = killed[kill % 4];
    ASSERT_TRUE(killedAt(dir, step)) << kill;
    if (kill > 0 && kill < 4) {
      EXPECT_GE(entries(base.path()).size(), 2u) << kill;  // something was left behind
    }
  }
  Provision(dir, "dev-1", "net-1");
  expectComplete(dir);
  EXPECT_EQ(entries(base.path()), (std::set<std::string>{"node", "other.provision-abcdef"}));
}

// A staging folder of a provisioning still running is not abandoned.
TEST(Provision, RunningStagingIsLeftAlone) {
  TempDir base;
  const std::string dir = base.path() + "/node";
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      provisionWithFault(dir, "dev-1", "net-1", [&](ProvisionStep s) {
        if (s != ProvisionStep::rename) return;
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
      });
    } catch (const std::exception& e) {
      ::_exit(std::string(e.what()) == kExists ? 3 : 4);
    }
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Provision(dir, "dev-1", "net-1");
  EXPECT_EQ(entries(base.path()).size(), 2u);  // the final name and the running staging
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  expectComplete(dir);
  EXPECT_EQ(entries(base.path()), std::set<std::string>{"node"});
}

}  // namespace
}  // namespace security
