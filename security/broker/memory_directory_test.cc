/*
 * Runs a server over real directories and checks what loading, initialising and opening a
 * network's memory answer while files, modes, links, keys and the policy change underneath it. The
 * tables pair a change with the code expected from the next call, so a reading kept from an
 * earlier call must not hide the change. A store opens only from an existing configuration, which
 * is why initializeMemory comes before a successful openMemory. The last tests replace the task
 * and semantic services with fakes that keep what the server passes them, to check the opening of
 * role networks and the clean-up when it fails.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "security/broker/server_fixture.h"
#include "security/memory/store.h"
#include "security/memory/table_encoder.h"

namespace security {
namespace {

using testing::errorText;
using testing::Node;
using testing::readFile;

// Spells out the layout on disk instead of calling memoryDirectory, so a changed layout makes the
// tests fail.
std::string memoryDir(const Node& node, const std::string& network) {
  return node.dir + "/memory-v1/" + Hash(network);
}

// A second network owned by a key this installation does not hold.
void addForeignNetwork(const Node& node, const std::string& network) {
  LocalPolicy p = node.policy();
  NetworkPolicy n = p.networks.at("net-1");
  // The bytes from offset 32 on are the public half of an Ed25519 key pair. The private half is
  // dropped with the temporary, so no credentials in the test match this owner.
  n.ownerKey = Encode(GenerateEd25519Key().view().substr(32));
  p.networks[network] = n;
  node.writePolicy(p);
}

TEST(MemoryDirectory, InitializeCreatesASealedConfiguration) {
  Node node;
  auto s = node.open();
  // Neither a configuration nor an events directory exists yet, hence "not initialised" and not
  // "recovery required".
  EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-1"); }), "memory_not_initialized");
  EXPECT_TRUE(s->canInitializeMemory("net-1"));
  s->initializeMemory("net-1");
  std::string dir = memoryDir(node, "net-1");
  EXPECT_EQ(testing::modeOf(node.dir + "/memory-v1"), 0700u);
  EXPECT_EQ(testing::modeOf(dir), 0700u);
  EXPECT_EQ(testing::modeOf(dir + "/config.enc"), 0600u);

  memoryConfig c = s->loadMemoryConfig("net-1");
  LocalPolicy p = node.policy();
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.network, "net-1");
  EXPECT_EQ(c.agent.size(), 6u + 32u);
  EXPECT_EQ(c.agent.rfind("agent-", 0), 0u);
  EXPECT_EQ(c.ownerKey, p.networks.at("net-1").ownerKey);
  EXPECT_EQ(c.deviceKey, p.deviceKey);
  EXPECT_EQ(Decode(c.contentKey, 32).size(), 32u);
  EXPECT_EQ(c.pins.size(), 1u);
  EXPECT_EQ(c.pins.at("dev-1"), p.deviceKey);
  EXPECT_FALSE(c.readOnly);
  // The file holds no plaintext of the record.
  EXPECT_EQ(readFile(dir + "/config.enc").find("agent-"), std::string::npos);

  // A second initialisation changes nothing.
  std::string before = readFile(dir + "/config.enc");
  // Equal bytes show that no second content key was made, which could not open a log written under
  // the first.
  s->initializeMemory("net-1");
  EXPECT_EQ(readFile(dir + "/config.enc"), before);
}

TEST(MemoryDirectory, IdentityRefusals) {
  Node node;
  auto s = node.open();
  // A network absent from the policy is refused before any file is looked at.
  ASSERT_EQ(::symlink("/nonexistent", (node.dir + "/memory-v1").c_str()), 0);
  // The dangling link would be refused if it were examined. That net-9 gets the network's code
  // instead shows the policy check comes first, while net-1 passes that check and reaches the
  // link.
  EXPECT_EQ(CodeOf([&] { s->memoryDirectory("net-9"); }), "memory_network_denied");
  EXPECT_EQ(CodeOf([&] { s->initializeMemory("net-9"); }), "memory_network_denied");
  EXPECT_EQ(CodeOf([&] { s->memoryDirectory("net-1"); }), "private_memory_directory_required");
  ASSERT_EQ(::unlink((node.dir + "/memory-v1").c_str()), 0);
  // A missing memory directory is accepted.
  EXPECT_EQ(s->memoryDirectory("net-1"), memoryDir(node, "net-1"));

  LocalPolicy p = node.policy();
  // The server keeps the identity it was opened with, and each call compares it with the policy
  // now on disk.
  p.deviceKey = Encode(GenerateEd25519Key().view().substr(32));
  node.writePolicy(p);
  EXPECT_EQ(CodeOf([&] { s->memoryDirectory("net-1"); }), "memory_device_changed");
  EXPECT_EQ(CodeOf([&] { s->openMemory("net-1"); }), "memory_device_changed");
}

TEST(MemoryDirectory, DirectoriesMustBePrivate) {
  struct Case {
    const char* name;
    std::function<void(const Node&)> spoil;
  } cases[] = {
      {"memory-v1 with mode 0750",
       [](const Node& n) {
         ASSERT_EQ(::mkdir((n.dir + "/memory-v1").c_str(), 0750), 0);
         // The umask may take bits from the mode given to mkdir, so chmod sets the group bits for
         // certain.
         ASSERT_EQ(::chmod((n.dir + "/memory-v1").c_str(), 0750), 0);
       }},
      {"network directory as a link",
       [](const Node& n) {
         ASSERT_EQ(::mkdir((n.dir + "/memory-v1").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((n.dir + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((n.dir + "/elsewhere").c_str(), memoryDir(n, "net-1").c_str()), 0);
       }},
      {"network directory as a file",
       [](const Node& n) {
         ASSERT_EQ(::mkdir((n.dir + "/memory-v1").c_str(), 0700), 0);
         testing::writeFile(memoryDir(n, "net-1"), "x");
       }},
      {"network directory of another user",
       [](const Node& n) {
         ASSERT_EQ(::mkdir((n.dir + "/memory-v1").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(memoryDir(n, "net-1").c_str(), 0700), 0);
         // Giving a directory to another user takes a privileged process, so this case has to run
         // as root.
         ASSERT_EQ(::chown(memoryDir(n, "net-1").c_str(), 12345, 12345), 0);
       }},
  };
  for (const auto& c : cases) {
    // Each case gets its own installation, as the spoiled directory would otherwise carry over
    // into the next one.
    Node node;
    auto s = node.open();
    c.spoil(node);
    EXPECT_EQ(CodeOf([&] { s->initializeMemory("net-1"); }), "private_memory_directory_required") << c.name;
    EXPECT_EQ(CodeOf([&] { s->openMemory("net-1"); }), "private_memory_directory_required") << c.name;
  }
}

TEST(MemoryDirectory, PrivateDirectoryThroughALinkCannotBeInitialised) {
  // The ledger refuses to open through a link, so the private directory is
  // moved away and replaced by a link while the server runs.
  Node node;
  auto s = node.open();
  std::string moved = node.base.path() + "/moved";
  ASSERT_EQ(::rename(node.dir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), node.dir.c_str()), 0);
  // The memory root and the network's directory are proper private directories in themselves and
  // pass their checks. Only the comparison with the resolved path in createMemoryDirectory notices
  // the link above them.
  EXPECT_EQ(CodeOf([&] { s->initializeMemory("net-1"); }), "unsafe_memory_directory");
  // The refusal came before anything was sealed, so there is no configuration whose mode could be
  // reported.
  EXPECT_EQ(testing::modeOf(moved + "/memory-v1/" + Hash("net-1") + "/config.enc"), 0u);
}

TEST(MemoryDirectory, RecoveryStates) {
  {
    // An events directory without a configuration: the log is there, but the record that holds its
    // key is not.
    Node node;
    auto s = node.open();
    ASSERT_EQ(::mkdir((node.dir + "/memory-v1").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(memoryDir(node, "net-1").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((memoryDir(node, "net-1") + "/events").c_str(), 0700), 0);
    EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-1"); }), "memory_recovery_required");
    // Initialisation never writes over a directory that needs recovery.
    EXPECT_EQ(CodeOf([&] { s->initializeMemory("net-1"); }), "memory_recovery_required");
  }
  {
    // The unfinished write is looked for before the configuration is read. It therefore decides
    // the answer both while config.enc is sound, as at first, and when that file is gone, as at
    // the end.
    Node node;
    auto s = node.open();
    s->initializeMemory("net-1");
    std::string config = memoryDir(node, "net-1") + "/config.enc";
    testing::writeFile(config + ".new", "");
    EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-1"); }), "memory_recovery_required");
    ASSERT_EQ(::rename((config + ".new").c_str(), (config + ".moved").c_str()), 0);
    // With the ".new" file out of the way the configuration's own fault shows: the group may read
    // it.
    ASSERT_EQ(::chmod(config.c_str(), 0640), 0);
    EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-1"); }), "memory_vault_unavailable");
    ASSERT_EQ(::unlink(config.c_str()), 0);
    ASSERT_EQ(::rename((config + ".moved").c_str(), (config + ".new").c_str()), 0);
    EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-1"); }), "memory_recovery_required");
  }
}

// Every load reads the disk afresh, even when the policy and the sealed
// configuration were read before: a changed, corrupted or restored file, a
// changed policy and another journal key are each seen at once.
TEST(MemoryDirectory, EveryLoadSeesTheFilesAsTheyAreNow) {
  Node node;
  auto s = node.open();
  s->initializeMemory("net-1");
  const std::string config = memoryDir(node, "net-1") + "/config.enc";
  const std::string sealed = readFile(config);
  const LocalPolicy policy = node.policy();
  // This load leaves the policy and the configuration in the server's caches, from which the steps
  // below must not be answered once the files differ.
  const memoryConfig first = s->loadMemoryConfig("net-1");
  EXPECT_FALSE(first.readOnly);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::string code;
  } steps[] = {
      {"a byte of the sealed data flipped",
       [&] {
         std::string bad = sealed;
         // The marker is 8 characters long, so adding 12 lands on the fifth character of the data.
         // Exchanging one letter there keeps the JSON and the length intact, and only the seal can
         // notice.
         const size_t at = bad.find("\"data\":\"") + 12;
         bad[at] = bad[at] == 'A' ? 'B' : 'A';
         testing::writeFile(config, bad);
       },
       "memory_vault_corrupt"},
      {"the sealed file restored", [&] { testing::writeFile(config, sealed); }, ""},
      {"the owner key of the network changed",
       [&] {
         LocalPolicy p = policy;
         p.networks.at("net-1").ownerKey = Encode(GenerateEd25519Key().view().substr(32));
         node.writePolicy(p);
       },
       "memory_trust_changed"},
      {"a policy that does not validate",
       [&] {
         LocalPolicy p = policy;
         // The policy is read before anything else in a load, so its own validation code comes
         // through and the configuration is not reached.
         p.version = 2;
         node.writePolicy(p);
       },
       "invalid_local_policy"},
      {"the policy restored", [&] { node.writePolicy(policy); }, ""},
      {"another journal key",
       [&] { s->credentials.journal = Encode(std::string(32, '\x09')); },
       "memory_vault_corrupt"},
      {"the journal key restored", [&] { s->credentials.journal = node.credentials().journal; }, ""},
  };
  // The steps run in order on one server, each starting from what the one before left. An empty
  // code stands for a load that succeeds, which shows that a refusal does not stick once its cause
  // is gone.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(errorText([&] { s->loadMemoryConfig("net-1"); }), step.code) << step.name;
  }

  // Sealed anew with another setting: the new record, not the one read
  // before.
  memoryConfig readOnly = first;
  readOnly.readOnly = true;
  // Written by the server itself; the next load has to notice this file just as it notices one
  // changed from outside.
  s->saveMemoryConfig(readOnly);
  EXPECT_NE(readFile(config), sealed);
  EXPECT_TRUE(s->loadMemoryConfig("net-1").readOnly);
}

// A load reaches the directory's entries through a descriptor kept from an
// earlier load only while the directory's path still names that directory:
// each step changes the directories after a load succeeded, and the next
// load answers as a first one would.
TEST(MemoryDirectory, EveryLoadExaminesTheDirectoriesAfresh) {
  Node node;
  auto s = node.open();
  s->initializeMemory("net-1");
  const std::string root = node.dir + "/memory-v1";
  const std::string dir = memoryDir(node, "net-1");
  // The directory is renamed within the same parent, so it keeps its inode and a descriptor held
  // from an earlier load still refers to it after the move.
  const std::string moved = node.dir + "/moved";
  const std::string config = dir + "/config.enc";
  // The agent name is made from random bytes at initialisation, so finding it again at the end
  // shows that the first configuration was read and no new one made.
  const std::string agent = s->loadMemoryConfig("net-1").agent;

  struct Step {
    const char* name;
    std::function<void()> change;
    std::string code;
  } steps[] = {
      {"the network directory opened to the group", [&] { ASSERT_EQ(::chmod(dir.c_str(), 0750), 0); },
       "private_memory_directory_required"},
      {"its mode restored", [&] { ASSERT_EQ(::chmod(dir.c_str(), 0700), 0); }, ""},
      {"the memory root opened to others", [&] { ASSERT_EQ(::chmod(root.c_str(), 0701), 0); },
       "private_memory_directory_required"},
      {"the root's mode restored", [&] { ASSERT_EQ(::chmod(root.c_str(), 0700), 0); }, ""},
      {"the directory moved away",
       [&] { ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0); }, "memory_not_initialized"},
      {"an empty private directory in its place", [&] { ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); },
       "memory_not_initialized"},
      {"with an event log in it", [&] { ASSERT_EQ(::mkdir((dir + "/events").c_str(), 0700), 0); },
       "memory_recovery_required"},
      {"a link to the moved directory in its place",
       [&] {
         // rmdir removes only empty directories, so the events directory has to go first.
         ASSERT_EQ(::rmdir((dir + "/events").c_str()), 0);
         ASSERT_EQ(::rmdir(dir.c_str()), 0);
         // The link leads to the very directory for which a descriptor may still be held. It is
         // refused all the same, since the path itself is examined without following it.
         ASSERT_EQ(::symlink(moved.c_str(), dir.c_str()), 0);
       },
       "private_memory_directory_required"},
      {"the directory moved back",
       [&] {
         ASSERT_EQ(::unlink(dir.c_str()), 0);
         ASSERT_EQ(::rename(moved.c_str(), dir.c_str()), 0);
       },
       ""},
      {"the configuration as a named pipe",
       [&] {
         ASSERT_EQ(::rename(config.c_str(), (moved + ".enc").c_str()), 0);
         // Opening a pipe for reading waits for a writer by default, so this step also shows that
         // a load does not hang on one.
         ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
       },
       "memory_vault_unavailable"},
      {"the configuration as a link to the real one",
       [&] {
         ASSERT_EQ(::unlink(config.c_str()), 0);
         // The target is the intact configuration with the right owner and mode, so the link
         // itself is what gets refused.
         ASSERT_EQ(::symlink((moved + ".enc").c_str(), config.c_str()), 0);
       },
       "memory_vault_unavailable"},
      {"the configuration with a second name",
       [&] {
         ASSERT_EQ(::unlink(config.c_str()), 0);
         // Content, owner and mode are as before, and the link count of 2 alone causes the
         // refusal. The next step removes the other name and the same file loads again.
         ASSERT_EQ(::link((moved + ".enc").c_str(), config.c_str()), 0);
       },
       "memory_vault_unavailable"},
      {"the configuration with one name again", [&] { ASSERT_EQ(::unlink((moved + ".enc").c_str()), 0); }, ""},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(errorText([&] { s->loadMemoryConfig("net-1"); }), step.code) << step.name;
  }
  EXPECT_EQ(s->loadMemoryConfig("net-1").agent, agent);
}

TEST(MemoryDirectory, OwnerKeyRequiredToInitialise) {
  Node node;
  addForeignNetwork(node, "net-2");
  auto s = node.open();
  // net-2 is in the policy with an owner key this installation does not hold, while net-9 is not
  // in the policy at all. Both are answered with false and not with an exception.
  EXPECT_FALSE(s->canInitializeMemory("net-2"));
  EXPECT_FALSE(s->canInitializeMemory("net-9"));
  EXPECT_EQ(CodeOf([&] { s->initializeMemory("net-2"); }), "memory_owner_required");
  // The refused initialisation left nothing behind that would ask for recovery.
  EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-2"); }), "memory_not_initialized");
}

TEST(MemoryDirectory, TrustChecks) {
  Node node;
  auto s = node.open();
  s->initializeMemory("net-1");
  memoryConfig c = s->loadMemoryConfig("net-1");
  std::string config = memoryDir(node, "net-1") + "/config.enc";
  // Each case changes a copy of the valid configuration and seals it in the regular way, so the
  // file opens and only the contents of the record can be refused.
  auto rewrite = [&](const std::function<void(memoryConfig&)>& change) {
    memoryConfig next = c;
    change(next);
    ASSERT_EQ(::unlink(config.c_str()), 0);
    s->saveMemoryConfig(next);
  };
  struct Case {
    const char* name;
    std::function<void(memoryConfig&)> change;
    std::string code;
  } cases[] = {
      {"read-only without own pin",
       [](memoryConfig& m) {
         // The device's own pin is replaced by one for dev-9. A read-only configuration may do
         // without it; the next case has the same pins but is writable, and is refused.
         m.readOnly = true;
         m.pins = Map<std::string>{{"dev-9", m.deviceKey}};
       },
       ""},
      {"writable without own pin", [](memoryConfig& m) { m.pins = Map<std::string>{{"dev-9", m.deviceKey}}; },
       "memory_trust_changed"},
      {"version 2", [](memoryConfig& m) { m.version = 2; }, "memory_trust_changed"},
      {"other owner key", [](memoryConfig& m) { m.ownerKey = m.deviceKey; }, "memory_trust_changed"},
      {"other device key", [](memoryConfig& m) { m.deviceKey = m.ownerKey; }, "memory_trust_changed"},
      {"short content key", [](memoryConfig& m) { m.contentKey = Encode(std::string(31, 'k')); },
       "memory_vault_corrupt"},
  };
  // The last case encodes 31 bytes where 32 are required. Its keys and pins are right, so it
  // passes the trust check and fails only when the content key is decoded, hence the other code.
  for (const auto& k : cases) {
    rewrite(k.change);
    EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-1"); }), k.code) << k.name;
  }
}

TEST(MemoryDirectory, SealedConfigurationIsBoundToNetworkAndDevice) {
  Node node;
  LocalPolicy p = node.policy();
  // Both networks have the same owner and device, which leaves the network's name to tell their
  // configurations apart.
  NetworkPolicy second = p.networks.at("net-1");
  p.networks["net-2"] = second;
  node.writePolicy(p);
  auto s = node.open();
  s->initializeMemory("net-1");
  s->initializeMemory("net-2");
  std::string one = memoryDir(node, "net-1") + "/config.enc";
  std::string two = memoryDir(node, "net-2") + "/config.enc";
  ASSERT_EQ(::unlink(two.c_str()), 0);
  // Linking and then removing the first name works like a rename. The file must end with one name,
  // since with two it would be refused as unavailable before its seal is tried.
  ASSERT_EQ(::link(one.c_str(), two.c_str()), 0);
  ASSERT_EQ(::unlink(one.c_str()), 0);
  EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-2"); }), "memory_vault_corrupt");

  // Another installation with the same journal key, network and owner, but
  // another device id, cannot open it either.
  s->initializeMemory("net-1");
  Node other("dev-2");
  Credentials oc = other.credentials(), mine = node.credentials();
  // Journal key, owner key and network are made equal in both installations, so the device id is
  // what the seal has to tell apart.
  oc.journal = mine.journal;
  oc.owner = mine.owner;
  other.writeCredentials(oc);
  LocalPolicy op = other.policy();
  // initializeMemory compares the owner key in the credentials with the one in the policy, so both
  // have to be carried over.
  op.networks["net-1"].ownerKey = node.policy().networks.at("net-1").ownerKey;
  other.writePolicy(op);
  auto t = other.open();
  // Initialising first creates the private directories in which the foreign file is then placed.
  t->initializeMemory("net-1");
  std::string theirs = memoryDir(other, "net-1") + "/config.enc";
  ASSERT_EQ(::unlink(theirs.c_str()), 0);
  testing::writeFile(theirs, readFile(one));
  // A file open to others would be refused as unavailable, and the seal would not be tried.
  ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
  EXPECT_EQ(CodeOf([&] { t->loadMemoryConfig("net-1"); }), "memory_vault_corrupt");
}

TEST(MemoryDirectory, OpenMemoryCachesTheStore) {
  Node node;
  auto s = node.open();
  // openMemory does not initialise a network by itself, and its refusal leaves the cache of stores
  // empty.
  EXPECT_EQ(CodeOf([&] { s->openMemory("net-1"); }), "memory_not_initialized");
  EXPECT_TRUE(s->memory.empty());
  s->initializeMemory("net-1");
  auto first = s->openMemory("net-1");
  auto second = s->openMemory("net-1");
  ASSERT_NE(first.store, nullptr);
  EXPECT_EQ(first.store, second.store);
  EXPECT_EQ(first.store->binding().agent, first.config.agent);
  EXPECT_EQ(s->memory.size(), 1u);

  // A changed owner key refuses the network although the store stays open.
  LocalPolicy p = node.policy();
  p.networks["net-1"].ownerKey = Encode(GenerateEd25519Key().view().substr(32));
  node.writePolicy(p);
  // The store is still in the map, but the configuration is checked before the map is looked at.
  EXPECT_EQ(CodeOf([&] { s->openMemory("net-1"); }), "memory_trust_changed");
  EXPECT_EQ(s->memory.size(), 1u);

  // Close releases the store: another server opens it.
  s->Close();
  // The first owner key is put back so that the new server's trust check passes; a log still held
  // by the old server is then what could make the opening fail.
  p.networks["net-1"].ownerKey = first.config.ownerKey;
  node.writePolicy(p);
  s.reset();
  auto again = node.open();
  EXPECT_NE(again->openMemory("net-1").store, nullptr);
}

// The server keeps what it last read of the policy, the configuration and
// the memory directories while their files' stamps stay settled: every
// change made after such a reading is seen by the very next call.
TEST(MemoryDirectory, ChangesAfterASettledReadingAreSeenByTheNextCall) {
  const auto config = [](const Node& n) { return memoryDir(n, "net-1") + "/config.enc"; };
  struct Case {
    const char* name;
    const char* code;
    std::function<void(const Node&)> change;
  } cases[] = {
      {"owner key rewritten in place, same size", "memory_trust_changed",
       [](const Node& n) {
         LocalPolicy p = n.policy();
         p.networks["net-1"].ownerKey = Encode(GenerateEd25519Key().view().substr(32));
         const std::string before = readFile(n.file(kPolicyFile));
         n.writePolicy(p);
         // With the size unchanged, the stamp has to reveal the rewrite by something else, such as
         // the file's times.
         ASSERT_EQ(readFile(n.file(kPolicyFile)).size(), before.size());
       }},
      {"device key replaced by a renamed file", "memory_device_changed",
       [](const Node& n) {
         LocalPolicy p = n.policy();
         p.deviceKey = Encode(GenerateEd25519Key().view().substr(32));
         testing::writeFile(n.file(kPolicyFile) + ".next", Canonical(p));
         // The rename puts another inode under the policy's name instead of changing the old file,
         // as an atomic replacement does.
         ASSERT_EQ(::rename((n.file(kPolicyFile) + ".next").c_str(), n.file(kPolicyFile).c_str()), 0);
       }},
      {"configuration overwritten in place, same size", "memory_vault_corrupt",
       [&](const Node& n) {
         std::string bytes = readFile(config(n));
         // The marker takes 8 characters, so adding 9 picks the second character of the data. The
         // file keeps its size and its JSON form.
         const size_t at = bytes.find("\"data\":\"") + 9;
         bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
         testing::writeFile(config(n), bytes);
       }},
      {"configuration made readable by others", "memory_vault_unavailable",
       [&](const Node& n) { ASSERT_EQ(::chmod(config(n).c_str(), 0644), 0); }},
      {"configuration given a second link", "memory_vault_unavailable",
       [&](const Node& n) { ASSERT_EQ(::link(config(n).c_str(), (n.dir + "/second").c_str()), 0); }},
      {"configuration replaced by a link", "memory_vault_unavailable",
       [&](const Node& n) {
         ASSERT_EQ(::rename(config(n).c_str(), (n.dir + "/kept").c_str()), 0);
         ASSERT_EQ(::symlink((n.dir + "/kept").c_str(), config(n).c_str()), 0);
       }},
      {"unfinished configuration write", "memory_recovery_required",
       [&](const Node& n) { testing::writeFile(config(n) + ".new", "x"); }},
      {"network directory made readable by others", "private_memory_directory_required",
       [](const Node& n) { ASSERT_EQ(::chmod(memoryDir(n, "net-1").c_str(), 0755), 0); }},
      {"network directory replaced by an empty one", "memory_not_initialized",
       [](const Node& n) {
         ASSERT_EQ(::rename(memoryDir(n, "net-1").c_str(), (n.dir + "/old-net").c_str()), 0);
         // The new directory holds neither a configuration nor events. A descriptor kept from
         // before still leads to the old directory with its valid configuration, so using it
         // unchecked would let this load succeed.
         ASSERT_EQ(::mkdir(memoryDir(n, "net-1").c_str(), 0700), 0);
       }},
      {"memory root replaced by an empty one", "memory_not_initialized",
       [](const Node& n) {
         ASSERT_EQ(::rename((n.dir + "/memory-v1").c_str(), (n.dir + "/old-root").c_str()), 0);
         // The network's directory does not exist under the new root, although the root descriptor
         // kept by the server would still find it in the old one.
         ASSERT_EQ(::mkdir((n.dir + "/memory-v1").c_str(), 0700), 0);
       }},
      {"memory root replaced by a link to itself", "private_memory_directory_required",
       [](const Node& n) {
         ASSERT_EQ(::rename((n.dir + "/memory-v1").c_str(), (n.dir + "/old-root").c_str()), 0);
         // The link leads to the original root with all its contents, and is refused because the
         // root's path is examined without following it.
         ASSERT_EQ(::symlink((n.dir + "/old-root").c_str(), (n.dir + "/memory-v1").c_str()), 0);
       }},
      {"memory root made readable by others", "private_memory_directory_required",
       [](const Node& n) { ASSERT_EQ(::chmod((n.dir + "/memory-v1").c_str(), 0755), 0); }},
  };
  for (const auto& c : cases) {
    Node node;
    auto s = node.open();
    s->initializeMemory("net-1");
    // Past the clock step of the files' times, so the next readings are
    // settled and kept; the second call is answered from what was kept.
    ::usleep(30000);
    ASSERT_NE(s->openMemory("net-1").store, nullptr) << c.name;
    ASSERT_NE(s->openMemory("net-1").store, nullptr) << c.name;
    c.change(node);
    EXPECT_EQ(CodeOf([&] { s->loadMemoryConfig("net-1"); }), c.code) << c.name;
    // A store is already cached at this point, so this second check shows that openMemory does not
    // hand it out past a refusal.
    EXPECT_EQ(CodeOf([&] { s->openMemory("net-1"); }), c.code) << c.name;
  }
}

// Role services that succeed, recording what the server hands them.
struct FakeTask : TaskServices {
  // The store handed over in the setup, kept so that a test can compare it with the one in the
  // server's map.
  std::shared_ptr<MemoryStore> memory;
  // Makes the engine's creation fail at a point where the server has already opened the store, so
  // the test can see whether it is released.
  bool failEngine = false;
  ProviderInstallation loadTaskProviderInstallation(Server&, const std::string&) override { return {}; }
  std::unique_ptr<Engine> NewResourceTaskTextEngine(TaskEngineSetup setup) override {
    memory = setup.memory;
    if (failEngine) throw Rejected("resource_readiness_unavailable");
    // Builds a real engine from the server's own setup, so the opening continues as it would with
    // the real service.
    return Engine::NewEngine(setup.dir, setup.journalKey, setup.deviceKey, setup.source, setup.clock,
                             std::move(setup.handlers));
  }
};

using FakeEncoder = testing::TableEncoder;

struct FakeSession : LocalEmbeddingSession {
  std::shared_ptr<LocalEmbeddingEncoder> encoder = std::make_shared<FakeEncoder>();
  // Counts the calls of Close: the tests expect exactly 1, even when the server itself is closed
  // twice.
  int closes = 0;
  bool Matches(const LocalEmbeddingProcess&) const override { return false; }
  LocalEmbeddingBatch Encode(const std::optional<CallContext>&, const std::string& mode,
                             const std::vector<std::string>& texts) override {
    return encoder->encode(mode, texts);
  }
  // Hands out the same object each time, so a test can tell by comparing pointers whether recall
  // uses the session's encoder.
  std::shared_ptr<LocalEmbeddingEncoder> Encoder() override { return encoder; }
  void Suspend() override {}
  void Resume(const std::optional<CallContext>&) override {}
  void Close() override { ++closes; }
};

struct FakeSemantic : SemanticServices {
  bool keepWarm = true;
  bool failRecall = false;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<LocalEmbeddingEncoder> recallEncoder;
  std::string model;
  SemanticInstallation loadSemanticMemoryInstallation(Server&, const std::string&) override {
    SemanticInstallation i;
    i.keepWarm = keepWarm;
    i.modelHash = std::string(64, 'c');
    // A different object from the session's encoder, so the comparison in the test shows which of
    // the two was handed to recall.
    i.encoder = std::make_shared<FakeEncoder>();
    return i;
  }
  void VerifyLocalEmbeddingRuntime(const std::shared_ptr<const LocalEmbeddingProcess>&) override {}
  std::shared_ptr<LocalEmbeddingSession> OpenLocalEmbeddingSession(
      const std::shared_ptr<const LocalEmbeddingProcess>&) override {
    // The test holds the same session and can still read its close count after the server is gone.
    return session;
  }
  void SetLocalSemanticRecall(MemoryStore&, const std::string& m,
                              std::shared_ptr<LocalEmbeddingEncoder> encoder) override {
    // Throws before anything is stored. The session is open by then, and the test expects the
    // failed opening to close it.
    if (failRecall) throw Rejected("semantic_setup_denied");
    model = m;
    recallEncoder = std::move(encoder);
  }
};

TEST(MemoryDirectory, RoleNetworksOpenTheirStores) {
  Node node;
  // The temporary server is destroyed at the end of this statement, so the memory is initialised
  // and released before the server with the roles opens it.
  node.open()->initializeMemory("net-1");
  auto task = std::make_shared<FakeTask>();
  auto semantic = std::make_shared<FakeSemantic>();
  Services services;
  services.task = task;
  services.semantic = semantic;
  auto s = node.open("net-1", "net-1", services);
  // The task role and the semantic role both name net-1 and share one store instead of opening the
  // log twice.
  ASSERT_EQ(s->memory.size(), 1u);
  EXPECT_EQ(task->memory, s->memory.at("net-1"));
  EXPECT_EQ(s->semanticSessionNetwork, "net-1");
  // With keepWarm set, recall gets the encoder of the open session and not the one that came with
  // the installation.
  EXPECT_EQ(semantic->recallEncoder, semantic->session->encoder);
  EXPECT_EQ(semantic->model, std::string(64, 'c'));
  s->Close();
  // The second Close must be harmless: the session's count stays at 1.
  s->Close();
  EXPECT_EQ(semantic->session->closes, 1);
}

TEST(MemoryDirectory, FailedRoleOpeningClosesWhatItOpened) {
  Node node;
  node.open()->initializeMemory("net-1");
  {
    auto task = std::make_shared<FakeTask>();
    task->failEngine = true;
    Services services;
    services.task = task;
    // The opening itself throws, so the test gets no server on which it could call Close. What was
    // opened up to then has to be released on the way out.
    EXPECT_EQ(CodeOf([&] { node.open("net-1", "", services); }), "resource_readiness_unavailable");
  }
  {
    auto semantic = std::make_shared<FakeSemantic>();
    // Here the failure comes after the session was opened, so the session must be closed as well
    // as the store.
    semantic->failRecall = true;
    Services services;
    services.semantic = semantic;
    EXPECT_EQ(CodeOf([&] { node.open("", "net-1", services); }), "semantic_setup_denied");
    EXPECT_EQ(semantic->session->closes, 1);
  }
  // Every store was closed: the next server opens the log.
  auto s = node.open();
  EXPECT_NE(s->openMemory("net-1").store, nullptr);
}

}  // namespace
}  // namespace security
