// The offline memory modes of the built program: first-owner memory setup,
// semantic profile installation and its guarded upgrade.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "security/broker/private_file.h"
#include "security/broker/semantic_installation.h"
#include "security/broker/server.h"
#include "security/broker/wire.h"
#include "security/cmd/startup/program_fixture.h"
#include "security/memory/reader_fixture.h"
#include "security/semantic/encoder_fixture.h"

namespace security::node {
namespace {

const std::string kInitialized =
    "{\"execution_authorized\":false,\"memory_initialized\":true,\"services_restarted\":false}\n";
const std::string kInstalled =
    "{\"execution_authorized\":false,\"semantic_profile_installed\":true,\"services_restarted\":false}\n";
const std::string kUpgraded =
    "{\"execution_authorized\":false,\"semantic_profile_upgraded\":true,\"services_restarted\":false}\n";

std::string contents(const std::string& path) {
  try {
    return readWholeFile(path);
  } catch (...) {
    return "<none>";
  }
}

class Profiles : public ::testing::Test {
 protected:
  Provisioned node;
  testing::RuntimeTree tree = testing::makeRuntimeTree();
  std::string sealed = node.dir + "/memory-v1/" + Hash("net1") + "/" + kSemanticInstallationFile;

  void TearDown() override { std::filesystem::remove_all(tree.base); }

  // A profile file beside the node.
  std::string input(bool warm, const std::string& name) {
    SemanticMemoryInstallation p;
    p.keepWarm = warm;
    p.version = 1;
    p.network = "net1";
    p.process = tree.config;
    std::string path = node.base.path() + "/" + name;
    testing::writeFile(path, Canonical(p), 0600);
    return path;
  }
  Result initialize() { return run({"-directory", node.dir, "-initialize-fresh-memory-network", "net1"}); }
  Result install(const std::string& path) { return run({"-directory", node.dir, "-install-memory-profile", path}); }
  std::vector<std::string> upgradeArgs(const std::string& path, const std::string& expected) {
    return {"-directory", node.dir, "-upgrade-memory-profile", path, "-expected-memory-profile-sha", expected};
  }
  // Whether the stored profile loads as the one of `warm`.
  bool stored(bool warm) {
    std::unique_ptr<Server> s = Server::Offline(node.dir, Strict<LocalPolicy>(readWholeFile(node.dir + "/policy.json")),
                                                Strict<Credentials>(readWholeFile(node.dir + "/credentials.json")));
    std::lock_guard<std::mutex> lock(s->mu);
    std::shared_ptr<LocalEmbeddingEncoder> encoder;
    return loadSemanticMemoryInstallation(*s, "net1", encoder).keepWarm == warm;
  }
};

TEST_F(Profiles, FreshSetupThenInstallThenUpgrade) {
  // The fresh setup refuses a directory given in another form.
  EXPECT_EQ(run({"-directory", node.dir + "/", "-initialize-fresh-memory-network", "net1"}).err,
            "fresh_memory_setup_failed\nfresh_memory_directory\n");
  Result first = initialize();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, kInitialized);
  EXPECT_EQ(first.err, "");
  Result second = initialize();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "fresh_memory_setup_failed\nfresh_memory_existing\n");

  std::string cold = input(false, "cold.json");
  std::string warm = input(true, "warm.json");
  Result installed = install(cold);
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, kInstalled);
  std::string old = contents(sealed);
  // Idempotent; another profile is refused.
  EXPECT_EQ(install(cold).out, kInstalled);
  EXPECT_EQ(contents(sealed), old);
  Result other = install(warm);
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "semantic_installation_failed\nsemantic_installation_changed\n");
  EXPECT_EQ(contents(sealed), old);

  // The upgrade under the sealed file's hash keeps the old bytes first.
  Result bad = run(upgradeArgs(warm, Hash("x")));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "semantic_upgrade_failed\nsemantic_upgrade_changed\n");
  Result upgraded = run(upgradeArgs(warm, Hash(old)));
  EXPECT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_EQ(upgraded.out, kUpgraded);
  EXPECT_EQ(contents(sealed + kSemanticBackupInfix + Hash(old)), old);
  EXPECT_TRUE(stored(true));
  std::string now = contents(sealed);
  EXPECT_EQ(run(upgradeArgs(warm, Hash(old))).out, kUpgraded);
  EXPECT_EQ(contents(sealed), now);

  // The node serves the network's initialized memory.
  Child served = start({"-directory", node.dir});
  ASSERT_TRUE(waitForSocket(node.socket));
  std::string reply = ask(node.socket, R"({"op":"memory.status","network":"net1"})");
  EXPECT_NE(reply.find("\"initialized\":true"), std::string::npos) << reply;
  ::kill(served.pid, SIGTERM);
  EXPECT_EQ(waitFor(served.pid), 0);
  ::close(served.out);
  ::close(served.err);
}

// Served with the network as its semantic memory network, the node indexes
// the network's conversations in the background, one document per tick, and
// stops cleanly.
TEST_F(Profiles, ServingIndexesTheSemanticMemoryNetwork) {
  ASSERT_EQ(initialize().status, 0);
  ASSERT_EQ(install(input(true, "warm.json")).status, 0);
  Child node = start({"-directory", this->node.dir, "-native-memory-network", "net1"});
  ASSERT_TRUE(waitForSocket(this->node.socket));
  auto append = [&](const std::string& id, const ConversationEvent& e) {
    Wire w;
    w.op = "memory.append";
    w.network = "net1";
    w.conversation = "chat-1";
    w.eventID = id;
    w.memoryPayload = testing::transcriptPayload(e);
    return ask(this->node.socket, Canonical(w));
  };
  EXPECT_NE(append("c1", testing::created("t1", "ship the release")).find("\"allowed\":true"), std::string::npos);
  EXPECT_NE(append("m1", testing::message("t1", "m1", "user", "write the notes")).find("\"allowed\":true"),
            std::string::npos);
  // The first tick comes after 5 s; each commits one document. A loaded
  // machine may take much longer to start the encoder, so the wait ends on
  // the commit, within a minute.
  std::string line;
  for (int i = 0; i < 600 && line.find("embedding_batch_committed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line = ask(this->node.socket, "{\"op\":\"memory.index.status\",\"network\":\"net1\"}");
  }
  EXPECT_NE(line.find("\"phase\":\"waiting\",\"code\":\"embedding_batch_committed\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"indexed\":1,\"written\":1"), std::string::npos) << line;
  EXPECT_NE(line.find("\"attempts\":1,"), std::string::npos) << line;
  ::kill(node.pid, SIGTERM);
  EXPECT_EQ(waitFor(node.pid), 0);
  drain(node.out);
  drain(node.err);
}

}  // namespace
}  // namespace security::node
