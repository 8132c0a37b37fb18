/*
 * Runs the setup on nodes made on disk and checks what it creates, how a repeated run is refused
 * and which code each unsuitable starting state gives. The refusals are a table: a row's function
 * spoils a new node and answers the directory to pass, and one loop runs the setup and compares
 * the code. As the setup stops at its first failing check, a row must satisfy the checks that come
 * before the one it aims at.
 */
#include "security/broker/fresh_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "security/broker/listen.h"
#include "security/broker/server_fixture.h"

namespace security::testing {
namespace {

// Uses lstat, so a link counts as existing even when its target is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(FreshMemory, CreatesTheLedgerAndTheSealedConfiguration) {
  Node node;
  InitializeFreshInstallationMemory(node.dir, "net-1");
  std::string memory = node.file(kMemoryRoot);
  std::string network = memory + "/" + Hash("net-1");
  EXPECT_EQ(modeOf(memory), 0700u);
  EXPECT_EQ(modeOf(network), 0700u);
  EXPECT_EQ(modeOf(network + "/" + kMemoryConfigFile), 0600u);
  // The ledger holds exactly the identity and policy records.
  LedgerAudit audit = AuditLedger(node.file(kLedgerDir), Decode(node.credentials().journal, 32), node.policy());
  EXPECT_EQ(audit.sequence, 2u);
  EXPECT_EQ(audit.unresolved, 0);
  // The served network's memory is initialized.
  std::unique_ptr<Server> s = node.open();
  // Held to the end of the test, as the configuration is loaded under the server's mutex.
  std::lock_guard<std::mutex> lock(s->mu);
  memoryConfig config = s->loadMemoryConfig("net-1");
  EXPECT_EQ(config.network, "net-1");
  // One pin, the installation's own device: no peer has been paired yet.
  EXPECT_EQ(config.pins.size(), 1u);
  EXPECT_EQ(config.pins.count("dev-1"), 1u);
  EXPECT_EQ(config.ownerKey, node.policy().networks.at("net-1").ownerKey);
}

TEST(FreshMemory, ASecondRunIsRefused) {
  Node node;
  InitializeFreshInstallationMemory(node.dir, "net-1");
  // Both the ledger and the memory directory exist now; the memory code wins because that check
  // comes before the ledger is touched.
  EXPECT_EQ(CodeOf([&] { InitializeFreshInstallationMemory(node.dir, "net-1"); }), "fresh_memory_existing");
  // Without the memory directory the ledger refuses.
  std::filesystem::remove_all(node.file(kMemoryRoot));
  EXPECT_EQ(CodeOf([&] { InitializeFreshInstallationMemory(node.dir, "net-1"); }), "fresh_ledger_existing");
}

TEST(FreshMemory, Refusals) {
  // A row names its network apart from the directory, so it can ask for a network the policy lacks
  // without changing the node.
  struct Case {
    const char* name;
    std::function<std::string(Node&)> prepare;  // answers the directory to pass
    std::string network;
    std::string code;
  } cases[] = {
      {"relative directory", [](Node&) { return std::string("node"); }, "net-1", "fresh_memory_context"},
      {"empty directory", [](Node&) { return std::string(); }, "net-1", "fresh_memory_context"},
      {"network not an id", [](Node& n) { return n.dir; }, "net 1", "fresh_memory_context"},
      {"trailing slash", [](Node& n) { return n.dir + "/"; }, "net-1", "fresh_memory_directory"},
      {"doubled slash", [](Node& n) { return n.base.path() + "//node"; }, "net-1", "fresh_memory_directory"},
      {"dot part", [](Node& n) { return n.base.path() + "/./node"; }, "net-1", "fresh_memory_directory"},
      {"through a link",
       [](Node& n) {
         // The link leads to a directory that would pass, so only the difference between given and
         // resolved path refuses it.
         std::string link = n.base.path() + "/link";
         EXPECT_EQ(::symlink(n.dir.c_str(), link.c_str()), 0);
         return link;
       },
       "net-1", "fresh_memory_directory"},
      {"group bits",
       [](Node& n) {
         ::chmod(n.dir.c_str(), 0750);
         // 0750 & 077 leaves 050, which is not zero.
         return n.dir;
       },
       "net-1", "fresh_memory_directory"},
      {"another network", [](Node& n) { return n.dir; }, "net-2", "fresh_memory_owner"},
      {"second network",
       [](Node& n) {
         LocalPolicy p = n.policy();
         // A copy of the valid network: net-1 is still found, and the refusal comes from the count
         // being two.
         p.networks["net-2"] = p.networks.at("net-1");
         n.writePolicy(p);
         return n.dir;
       },
       "net-1", "fresh_memory_owner"},
      {"second grant",
       [](Node& n) {
         LocalPolicy p = n.policy();
         NetworkPolicy& net = p.networks.at("net-1");
         // The local-owner grant stays in place and enabled; the extra entry alone brings the
         // refusal.
         net.grants["other"] = net.grants.at("local-owner");
         n.writePolicy(p);
         return n.dir;
       },
       "net-1", "fresh_memory_owner"},
      {"revision 2",
       [](Node& n) {
         LocalPolicy p = n.policy();
         p.revision = 2;
         n.writePolicy(p);
         return n.dir;
       },
       "net-1", "fresh_memory_owner"},
      {"disabled grant",
       [](Node& n) {
         LocalPolicy p = n.policy();
         p.networks.at("net-1").grants.at("local-owner").enabled = false;
         n.writePolicy(p);
         return n.dir;
       },
       "net-1", "fresh_memory_owner"},
      {"owner key that does not decode",
       [](Node& n) {
         Credentials c = n.credentials();
         // Fails in decoding, before any comparison with the policy, hence the owner code and not
         // the signer code.
         c.owner = "not base64";
         n.writeCredentials(c);
         return n.dir;
       },
       "net-1", "fresh_memory_owner"},
      {"another owner",
       [](Node& n) {
         Credentials c = n.credentials();
         // A well-formed key that decodes, so the setup gets as far as comparing its public half
         // with the policy's owner key.
         SecretBytes other = GenerateEd25519Key();
         c.owner = Encode(other.view());
         n.writeCredentials(c);
         return n.dir;
       },
       "net-1", "fresh_memory_signer"},
      {"another device key",
       [](Node& n) {
         Credentials c = n.credentials();
         SecretBytes other = GenerateEd25519Key();
         // The owner key still matches here; the device key's half of the same condition refuses.
         c.device = Encode(other.view());
         n.writeCredentials(c);
         return n.dir;
       },
       "net-1", "fresh_memory_signer"},
      {"a broker socket",
       [](Node& n) {
         // An empty ordinary file is enough, since the setup looks only for an entry at that path
         // and not for a live socket.
         writeFile(n.file(kSocketFile), "");
         return n.dir;
       },
       "net-1", "fresh_memory_existing"},
      {"a memory directory",
       [](Node& n) {
         std::filesystem::create_directory(n.file(kMemoryRoot));
         return n.dir;
       },
       "net-1", "fresh_memory_existing"},
      {"a dangling link as memory directory",
       [](Node& n) {
         // A check that followed the link would find nothing there and let the setup go on.
         EXPECT_EQ(::symlink("/nonexistent", n.file(kMemoryRoot).c_str()), 0);
         return n.dir;
       },
       "net-1", "fresh_memory_existing"},
  };
  for (const Case& c : cases) {
    // A new node for each row keeps one row's damage out of the next.
    Node node;
    std::string dir = c.prepare(node);
    EXPECT_EQ(CodeOf([&] { InitializeFreshInstallationMemory(dir, c.network); }), c.code) << c.name;
    // Nothing was created.
    EXPECT_FALSE(exists(node.file(kLedgerDir))) << c.name;
  }
}

}  // namespace
}  // namespace security::testing
