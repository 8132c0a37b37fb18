#include "security/broker/semantic_installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "security/broker/fresh_memory.h"
#include "security/broker/private_file.h"
#include "security/broker/server_fixture.h"
#include "security/kill_fixture.h"
#include "security/memory/reader_fixture.h"
#include "security/semantic/encoder_fixture.h"

namespace security::testing {
namespace {

class Profiles : public ::testing::Test {
 protected:
  Node node;
  RuntimeTree tree = makeRuntimeTree();
  std::string sealed = node.dir + "/memory-v1/" + Hash("net-1") + "/" + kSemanticInstallationFile;

  void SetUp() override { InitializeFreshInstallationMemory(node.dir, "net-1"); }
  void TearDown() override { std::filesystem::remove_all(tree.base); }

  SemanticMemoryInstallation profile(bool warm = false) {
    SemanticMemoryInstallation p;
    p.keepWarm = warm;
    p.version = 1;
    p.network = "net-1";
    p.process = tree.config;
    return p;
  }
  // The profile as a private file beside the node.
  std::string input(const SemanticMemoryInstallation& p, const std::string& name = "profile.json") {
    std::string path = node.base.path() + "/" + name;
    writeFile(path, Canonical(p), 0600);
    return path;
  }
  void install(const SemanticMemoryInstallation& p, const std::string& expected = "") {
    installSemanticMemoryProfile(node.dir, input(p), expected);
  }
  void upgrade(const SemanticMemoryInstallation& p, const std::string& expected) {
    SemanticMemoryServices().UpgradeSemanticMemoryProfile(node.dir, input(p), expected);
  }
  std::string backup(const std::string& expected) { return sealed + kSemanticBackupInfix + expected; }
  // The stored profile as the broker loads it.
  SemanticMemoryInstallation load() {
    std::unique_ptr<Server> s = Server::Offline(node.dir, node.policy(), node.credentials());
    std::lock_guard<std::mutex> lock(s->mu);
    std::shared_ptr<LocalEmbeddingEncoder> encoder;
    SemanticMemoryInstallation p = loadSemanticMemoryInstallation(*s, "net-1", encoder);
    EXPECT_TRUE(encoder);
    return p;
  }
  // Appends an event to the network's log as this device.
  void append(const std::string& conversation, const std::string& id, const MemoryPayload& p) {
    std::unique_ptr<Server> s = Server::Offline(node.dir, node.policy(), node.credentials());
    std::lock_guard<std::mutex> lock(s->mu);
    SecretBytes key = node.credentials().deviceKey();
    Ed25519Signer signer(key.view());
    std::shared_ptr<MemoryStore> store = s->openMemory("net-1").store;
    std::lock_guard<std::mutex> g(store->mutex());
    store->appendLocked("dev-1", conversation, id, p, &signer);
  }
};

TEST_F(Profiles, InstallIsIdempotentAndOnlyTheUpgradeReplaces) {
  install(profile());
  EXPECT_EQ(modeOf(sealed), 0600u);
  std::string stored = readFile(sealed);
  EXPECT_EQ(Canonical(load()), Canonical(profile()));
  // The identical profile again: nothing is written.
  install(profile());
  EXPECT_EQ(readFile(sealed), stored);
  // Another profile is refused and leaves the file as it was.
  EXPECT_EQ(CodeOf([&] { install(profile(true)); }), "semantic_installation_changed");
  EXPECT_EQ(readFile(sealed), stored);
}

TEST_F(Profiles, AWarmProfileNeedsARuntimeThatOffersTheWorkerProtocol) {
  tree.manifest.workerProtocol = 2;
  tree.writeManifest();
  EXPECT_EQ(CodeOf([&] { install(profile(true)); }), "embedding_worker_protocol");
  EXPECT_FALSE(std::filesystem::exists(sealed));
  // The per-call profile does not need it.
  install(profile(false));
  EXPECT_FALSE(load().keepWarm);
}

TEST_F(Profiles, TheProfilePrintsAsAFixedText) {
  std::ostringstream os;
  os << profile();
  EXPECT_EQ(os.str(), "<private-semantic-installation>");
  // keep_warm false is left out, so a file with and without it is the same.
  EXPECT_EQ(Canonical(profile()).find("keep_warm"), std::string::npos);
  EXPECT_NE(Canonical(profile(true)).find("\"keep_warm\":true"), std::string::npos);
}

TEST_F(Profiles, InputFileRefusals) {
  std::string good = input(profile());
  std::string link = node.base.path() + "/link.json";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  std::string shared = input(profile(), "shared.json");
  ::chmod(shared.c_str(), 0640);
  std::string extra = node.base.path() + "/extra.json";
  std::string raw = Canonical(profile());
  writeFile(extra, raw.substr(0, raw.size() - 1) + ",\"more\":1}", 0600);
  std::string trailing = node.base.path() + "//profile.json";
  struct Case {
    std::string path, code;
  } cases[] = {
      {"profile.json", "semantic_installation_input"},
      {"", "semantic_installation_input"},
      {link, "semantic_installation_input"},
      {trailing, "semantic_installation_input"},
      {shared, "semantic_installation_input"},
      {extra, "semantic_installation_input"},
      {node.base.path() + "/missing.json", "semantic_installation_input"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { installSemanticMemoryProfile(node.dir, c.path, ""); }), c.code) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(sealed));
}

TEST_F(Profiles, ProfileRefusals) {
  struct Case {
    const char* name;
    std::function<void(SemanticMemoryInstallation&)> change;
    std::string code;
  } cases[] = {
      {"version", [](SemanticMemoryInstallation& p) { p.version = 2; }, "semantic_installation_scope"},
      {"network", [](SemanticMemoryInstallation& p) { p.network = "net-2"; }, "memory_network_denied"},
      {"dimensions", [](SemanticMemoryInstallation& p) { p.process.dimensions = 0; },
       "embedding_process_configuration"},
  };
  for (const Case& c : cases) {
    SemanticMemoryInstallation p = profile();
    c.change(p);
    EXPECT_EQ(CodeOf([&] { install(p); }), c.code) << c.name;
    EXPECT_FALSE(std::filesystem::exists(sealed)) << c.name;
  }
}

TEST_F(Profiles, SealedFileRefusals) {
  install(profile());
  std::string stored = readFile(sealed);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string code;
    std::string installCode;  // a missing file is installed anew
  } cases[] = {
      {"unfinished rewrite", [&] { writeFile(sealed + ".new", "x", 0600); }, "semantic_installation_recovery_required",
       "semantic_installation_recovery_required"},
      {"missing", [&] { std::filesystem::remove(sealed); }, "semantic_installation_unavailable", ""},
      {"readable by the group", [&] { ::chmod(sealed.c_str(), 0640); }, "semantic_installation_unavailable",
       "semantic_installation_unavailable"},
      {"another seal",
       [&] {
         MemoryVault v = Strict<MemoryVault>(stored);
         v.data[5] = v.data[5] == 'A' ? 'B' : 'A';
         writeFile(sealed, Canonical(v), 0600);
       },
       "semantic_installation_corrupt", "semantic_installation_corrupt"},
      {"nonce of another length",
       [&] {
         MemoryVault v = Strict<MemoryVault>(stored);
         v.nonce = Encode(std::string(16, 'n'));
         writeFile(sealed, Canonical(v), 0600);
       },
       "semantic_installation_corrupt", "semantic_installation_corrupt"},
  };
  for (const Case& c : cases) {
    c.damage();
    EXPECT_EQ(CodeOf([&] { load(); }), c.code) << c.name;
    EXPECT_EQ(CodeOf([&] { install(profile()); }), c.installCode) << c.name;
    std::filesystem::remove(sealed + ".new");
    writeFile(sealed, stored, 0600);
    EXPECT_EQ(CodeOf([&] { load(); }), "") << c.name;
  }
}

// What holds only some conversations' index leaves the installation to go
// on: a record such as a working memory of free text, and an unfinished
// task, here a task run before its last record, whoever wrote it. The
// worker holds those conversations and indexes the rest.
TEST_F(Profiles, WhatHoldsSomeConversationsLeavesTheInstallation) {
  const struct Case {
    const char* name;
    std::function<void()> write;
  } cases[] = {
      {"a working memory of free text", [&] { append("chat-1", "free", workingMemory("a free text from a client")); }},
      {"a task run before its last record",
       [&] {
         append("chat-2", "c", transcriptPayload(created("task-1", "goal")));
         append("chat-2", "g", transcriptPayload(message("task-1", "goal-task-1", "user", "do task-1")));
         MemoryPayload run;
         run.kind = "task_run";
         run.taskRun = TaskRun{1, "task-1", "codex", "thread-1", "goal-task-1", std::string(64, 'e'), 1, kZeros,
                               "accepted", "", ""};
         append("chat-2", "run-1", run);
       }},
  };
  for (const Case& c : cases) {
    c.write();
    EXPECT_EQ(CodeOf([&] { install(profile()); }), "") << c.name;
    EXPECT_TRUE(std::filesystem::exists(sealed)) << c.name;
    // The next row installs anew over the records of this one.
    std::filesystem::remove(sealed);
  }
}

TEST_F(Profiles, UpgradeReplacesAfterTheBackupAndIsIdempotent) {
  install(profile());
  std::string old = readFile(sealed);
  std::string h = Hash(old);
  upgrade(profile(true), h);
  EXPECT_EQ(readFile(backup(h)), old);
  EXPECT_EQ(modeOf(backup(h)), 0600u);
  EXPECT_EQ(Canonical(load()), Canonical(profile(true)));
  std::string now = readFile(sealed);
  // The same upgrade again changes nothing.
  upgrade(profile(true), h);
  EXPECT_EQ(readFile(sealed), now);
  EXPECT_EQ(readFile(backup(h)), old);
  // Another target under the used hash is refused.
  EXPECT_EQ(CodeOf([&] { upgrade(profile(), h); }), "semantic_upgrade_changed");
}

TEST_F(Profiles, UpgradeRefusals) {
  install(profile());
  std::string old = readFile(sealed);
  std::string h = Hash(old);
  struct Case {
    const char* name;
    std::string expected;
    std::function<void()> before;
    std::string code;
  } cases[] = {
      {"uppercase", Hash(old).substr(0, 63) + "A", [] {}, "semantic_upgrade_expected"},
      {"short", h.substr(1), [] {}, "semantic_upgrade_expected"},
      {"long", h + "0", [] {}, "semantic_upgrade_expected"},
      {"not hex", h.substr(1) + "g", [] {}, "semantic_upgrade_expected"},
      {"another file's hash", Hash("other"), [] {}, "semantic_upgrade_changed"},
      {"a different backup", h, [&] { writeFile(backup(h), "other bytes", 0600); }, "semantic_upgrade_backup_changed"},
      {"a directory at the backup", h, [&] { std::filesystem::create_directory(backup(h)); },
       "semantic_upgrade_backup_changed"},
  };
  for (const Case& c : cases) {
    c.before();
    EXPECT_EQ(CodeOf([&] { upgrade(profile(true), c.expected); }), c.code) << c.name;
    EXPECT_EQ(readFile(sealed), old) << c.name;
    std::filesystem::remove_all(backup(h));
  }
  // Upgrading to the installed profile writes no backup.
  upgrade(profile(), h);
  EXPECT_FALSE(std::filesystem::exists(backup(h)));
  EXPECT_EQ(readFile(sealed), old);
  // A backup left by an interrupted run that matches is taken as made.
  writeFile(backup(h), old, 0600);
  upgrade(profile(true), h);
  EXPECT_EQ(Canonical(load()), Canonical(profile(true)));
}

TEST_F(Profiles, UpgradeNeedsAnInstalledProfile) {
  EXPECT_EQ(CodeOf([&] { upgrade(profile(), std::string(64, 'a')); }), "semantic_installation_unavailable");
}

// The upgrade in a child killed at random points: the sealed file is the
// old profile or the new one, a backup is the old file's exact copy, and a
// new run completes the upgrade.
TEST_F(Profiles, UpgradeKilledAtRandomPoints) {
  install(profile());
  const std::string old = readFile(sealed);
  const std::string expected = Hash(old);
  const std::string target = input(profile(true), "warm.json");
  auto reset = [&] {
    writeFile(sealed, old, 0600);
    std::filesystem::remove(backup(expected));
  };
  auto work = [&] { installSemanticMemoryProfile(node.dir, target, expected); };

  KillDelays delays(KilledRun::Undisturbed([] {}, work));
  ASSERT_TRUE(load().keepWarm);
  int replaced = 0, backedUp = 0;
  for (int kill = 0; kill < 100; ++kill) {
    reset();
    KilledRun::Run([] {}, work, delays.next());

    // A kill inside the private writer leaves its ".new", never
    // acknowledged, which blocks every later load until it is removed, as
    // an operator does here.
    discardUnfinishedWrite(sealed);
    bool isOld = readFile(sealed) == old;
    if (!isOld) {
      ASSERT_EQ(CodeOf([&] { EXPECT_TRUE(load().keepWarm); }), "") << kill;
      ++replaced;
    }
    if (std::filesystem::exists(backup(expected))) {
      ASSERT_EQ(readFile(backup(expected)), old) << kill;
      ++backedUp;
    } else {
      ASSERT_TRUE(isOld) << kill;  // never replaced before the backup
    }
    if (kill % 10 == 0) {
      ASSERT_EQ(CodeOf([&] { upgrade(profile(true), expected); }), "") << kill;
      ASSERT_TRUE(load().keepWarm);
      ASSERT_EQ(readFile(backup(expected)), old);
    }
  }
  RecordProperty("replaced", replaced);
  RecordProperty("backed_up", backedUp);
}

}  // namespace
}  // namespace security::testing
