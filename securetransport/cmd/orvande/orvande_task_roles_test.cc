// The node program started with a provider network builds its engine from
// the sealed provider installation that the test installer placed, and a
// bad installation stops the start-up with its one code.
#include <signal.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "security/broker/installation_fixture.h"
#include "security/cmd/startup/program_fixture.h"

namespace security::node {
namespace {

// Members are built in the order they are declared, and the order matters: the process needs the
// path of files, the installation needs the directory of p and the process, and record names the
// file that the bad cases damage. Each test body therefore starts with a complete installation for
// net1.
struct TaskRoles : ::testing::Test {
  Provisioned p{"dev1", "net1"};
  TempDir files;
  LocalResourceProcess process = testing::pinnedProviderProcess(files.path());
  TaskProviderInstallation installed = testing::installProvider(p.dir, "net1", process);
  std::string record = p.dir + "/memory-v1/" + Hash("net1") + "/" + kProviderInstallationFile;
};

TEST_F(TaskRoles, AProviderNetworkServesFromTheSealedInstallation) {
  Child server = start({"-directory", p.dir, "-native-provider-network", "net1"});
  ASSERT_TRUE(waitForSocket(p.socket)) << drain(server.err);
  const std::string status = ask(p.socket, "{\"op\":\"status\"}");
  EXPECT_NE(status.find("\"device\":\"dev1\""), std::string::npos) << status;
  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  EXPECT_EQ(waitFor(server.pid), 0);
  EXPECT_EQ(drain(server.err), "");
  ::close(server.out);
}

TEST_F(TaskRoles, ABadProviderInstallationStopsTheStartUp) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string cause;
  };
  // Read before any damage, so that each case can put the record back as it was.
  const std::string good = testing::readFile(record);
  const std::vector<Case> cases = {
      {"stale .new", [&] { testing::writeFile(record + ".new", "{}"); }, "provider_installation_recovery_required"},
      {"missing", [&] { std::filesystem::remove(record); }, "provider_installation_unavailable"},
      {"pinned script changed", [&] { testing::writeFile(process.args[1], "changed\n"); },
       "local_readiness_pin_changed"},
  };
  // The cases share one installation. Each relies on the repairs at the end of the loop, or its
  // cause would be mixed with the damage of the case before.
  for (const Case& c : cases) {
    c.damage();
    Result r = run({"-directory", p.dir, "-native-provider-network", "net1"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "broker_state_unavailable\n" + c.cause + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(p.socket)) << c.name;
    // Removing a name that is not there is no error, so this also runs after the cases that made
    // no .new file.
    std::filesystem::remove(record + ".new");
    // In the missing case this creates the file anew, so its mode is set again below.
    testing::writeFile(record, good);
    ::chmod(record.c_str(), 0600);
    testing::writeFile(process.args[1], "stand-in provider script\n");
  }
}

// The fixture's provider installation does not serve the task role. Start-up gets past the memory
// check, which would report memory_not_initialized, and stops at the task installation.
TEST_F(TaskRoles, ATaskNetworkWithoutAnInstallationStopsTheStartUp) {
  Result r = run({"-directory", p.dir, "-native-task-network", "net1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "task_installation_setup_failed\ntask_installation_unavailable\n");
}

}  // namespace
}  // namespace security::node
