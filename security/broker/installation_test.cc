// The sealed provider and task installations: what the test installer
// writes loads, and every damaged, misplaced or out-of-scope record is
// refused with its code; the provider role builds the resource-bound text
// engine from the sealed record; the task runtime installs once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "security/broker/installation_test_fixture.h"
#include "security/rejected.h"

namespace security {
namespace {

using namespace testing;
using Installation = InstallationTest;

// The expected record is the fixture's `provider`, so this is the good path that the refusal cases
// below depart from. The lock is held over the direct loader call, as the installer's write
// helpers also ask of their callers.
TEST_F(Installation, TheInstalledProviderLoadsAndBuildsTheLocalProvider) {
  std::lock_guard<std::mutex> lock(s->mu);
  LoadedProviderInstallation loaded = loadTaskProviderInstallation(*s, "net-1");
  // Comparing canonical JSON covers the nested process and its pins in one check and shows the
  // first differing text when it fails.
  EXPECT_EQ(Canonical(loaded.record), Canonical(provider));
  ASSERT_NE(loaded.built.provider, nullptr);
  EXPECT_EQ(loaded.built.provider->provider, "codex");
  EXPECT_EQ(loaded.built.provider->runtimeHash, process.runtimeHash);
  EXPECT_TRUE(loaded.built.resources);
  // Streaming a record must give a fixed placeholder, so that one printed into a log or a test
  // failure does not reveal its paths, arguments or hashes.
  std::ostringstream printed;
  printed << loaded.record;
  EXPECT_EQ(printed.str(), "<private-provider-installation>");
}

// Table test: each case makes its change to a good installation, loads it and compares the code,
// where an empty code means that the load succeeds. The loop then puts the sealed file, the policy
// and the pinned script back, so the cases do not build on each other.
TEST_F(Installation, ProviderRecordsOutOfPlaceOrScopeAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Installation&)> change;
    std::string code;
  };
  // Edits a copy of the good record and seals it correctly, so opening it succeeds and the refusal
  // has to come from a check of its contents.
  auto reseal = [](const std::function<void(TaskProviderInstallation&)>& edit) {
    return [edit](Installation& t) {
      TaskProviderInstallation r = t.provider;
      edit(r);
      // The loop calls `change` without the lock, so this helper takes it for the write itself.
      std::lock_guard<std::mutex> lock(t.s->mu);
      // The network is given explicitly because the record may name another one: with `r.network`
      // set to "net-2" the file must still land where the load for "net-1" looks.
      writeProviderInstallation(*t.s, r, "net-1");
    };
  };
  // Keeps the contents good and varies just the additional data. An empty argument stands for the
  // installed value, so `sealedFor("dev-9", "", "", "")` binds the record to device "dev-9" with
  // the configuration's own network, owner key and agent.
  auto sealedFor = [](std::string device, std::string network, std::string owner, std::string agent) {
    return [=](Installation& t) {
      memoryConfig c = t.config();
      sealPlain(*t.s, t.providerPath(),
                providerInstallationAAD(device.empty() ? "dev-1" : device, network.empty() ? c.network : network,
                                        owner.empty() ? c.ownerKey : owner, agent.empty() ? c.agent : agent),
                Canonical(t.provider));
    };
  };
  // The first case changes nothing and expects a successful load, which shows that the loop itself
  // does not cause the refusals that follow.
  const std::vector<Case> cases = {
      {"as installed", [](Installation&) {}, ""},
      {"sealed for another device", sealedFor("dev-9", "", "", ""), "provider_installation_corrupt"},
      {"sealed for another network", sealedFor("", "net-9", "", ""), "provider_installation_corrupt"},
      {"sealed for another owner key", sealedFor("", "", Encode(std::string(32, 'k')), ""),
       "provider_installation_corrupt"},
      {"sealed for another agent", sealedFor("", "", "", "agent-9"), "provider_installation_corrupt"},
      {"extra key in the process",
       [](Installation& t) {
         // Puts `"extra":1,` just before the "executable" key, which leaves valid JSON. It is then
         // sealed with the right additional data, so the unknown key is what remains to be
         // refused.
         std::string plain = Canonical(t.provider);
         plain.replace(plain.find("\"executable\""), 0, "\"extra\":1,");
         memoryConfig c = t.config();
         sealPlain(*t.s, t.providerPath(), providerInstallationAAD("dev-1", c.network, c.ownerKey, c.agent), plain);
       },
       "provider_installation_corrupt"},
      {"nonce of 11 bytes",
       [](Installation& t) {
         // The wrapper still parses and the nonce is still properly encoded; its decoded length of
         // 11 bytes is what is wrong.
         MemoryVault v = Strict<MemoryVault>(readFile(t.providerPath()));
         v.nonce = Encode(std::string(11, 'n'));
         privateJSON(t.providerPath(), v);
       },
       "provider_installation_corrupt"},
      {"data not base64",
       [](Installation& t) {
         // The wrapper stays well-formed JSON with its nonce intact. The space and the "!" in
         // `data` lie outside the base64 alphabet, so decoding fails before there is anything to
         // open.
         MemoryVault v = Strict<MemoryVault>(readFile(t.providerPath()));
         v.data = "not base64!";
         privateJSON(t.providerPath(), v);
       },
       "provider_installation_corrupt"},
      {"stale .new beside a good record", [](Installation& t) { writeFile(t.providerPath() + ".new", "{}"); },
       "provider_installation_recovery_required"},
      {"missing", [](Installation& t) { std::filesystem::remove(t.providerPath()); },
       "provider_installation_unavailable"},
      {"readable by others", [](Installation& t) { ::chmod(t.providerPath().c_str(), 0644); },
       "provider_installation_unavailable"},
      {"not a wrapper", [](Installation& t) { privateJSON(t.providerPath(), t.provider); },
       "provider_installation_unavailable"},
      {"version 2", reseal([](TaskProviderInstallation& r) { r.version = 2; }), "provider_installation_scope"},
      {"another network named", reseal([](TaskProviderInstallation& r) { r.network = "net-2"; }),
       "provider_installation_scope"},
      {"policy pins another runtime",
       [](Installation& t) { t.editPolicy([](NetworkPolicy& n) { n.taskProviders["codex"] = Hash("other"); }); },
       "provider_installation_scope"},
      {"policy lacks the provider",
       [](Installation& t) {
         // Replaces the whole map, so "codex" has no entry at all, whereas the case before keeps
         // the entry with a different hash. Both must end in the same scope code.
         t.editPolicy([](NetworkPolicy& n) { n.taskProviders = Map<std::string>{{"other", Hash("other")}}; });
       },
       "provider_installation_scope"},
      {"no managed writer and no fencing",
       [](Installation& t) {
         // Both flags are cleared together, so this case tells nothing about clearing just one of
         // them.
         t.editPolicy([](NetworkPolicy& n) {
           n.taskFencing = false;
           n.managedWriter = false;
         });
       },
       "provider_installation_scope"},
      {"uppercase workspace version",
       reseal([](TaskProviderInstallation& r) {
         // Digits stay as they are and the letters change case, so the value differs in spelling
         // alone. The code expected here is the local provider's configuration code, not one of
         // the installation's own.
         for (char& c : r.workspaceVersion) c = char(std::toupper(c));
       }),
       "local_provider_configuration"},
      {"pinned script changed", [](Installation& t) { writeFile(t.process.args[1], "another script\n"); },
       "local_readiness_pin_changed"},
  };
  // The sealed file is kept as raw text, so restoring it brings back the very same sealed record
  // instead of sealing a new one.
  const std::string record = readFile(providerPath());
  const LocalPolicy policy = s->livePolicy();
  for (const Case& c : cases) {
    c.change(*this);
    // A wrong code is reported with the case's name and the loop goes on, so one run shows every
    // failing case.
    EXPECT_EQ(loadProvider(), c.code) << c.name;
    // Restore the installed state for the next case.
    std::filesystem::remove(providerPath() + ".new");
    // Removing first gives a fresh file whatever the case left behind: a replaced record, a 0644
    // mode or no file. Removing a file that is already gone is not an error.
    std::filesystem::remove(providerPath());
    writeFile(providerPath(), record);
    ::chmod(providerPath().c_str(), 0600);
    privateJSON(s->path(kPolicyFile), policy);
    // This text must match what `pinnedProviderProcess` wrote byte for byte, because the pin is
    // the hash of that content. Change the two together.
    writeFile(process.args[1], "stand-in provider script\n");
    // Stops the test if the restore did not work, since later cases would then be judged from a
    // broken starting point.
    ASSERT_EQ(loadProvider(), "") << "after " << c.name;
  }
}

TEST_F(Installation, TheProviderRoleBuildsTheTextEngineFromTheSealedRecord) {
  // The fixture's server lets go of the directory first, because `node.open` is about to serve the
  // same one.
  s->Close();
  auto served = node.open("net-1", "", services());
  EXPECT_NE(served->engine, nullptr);
  EXPECT_EQ(tasks->engineProvider, "codex");
  EXPECT_TRUE(tasks->engineHadResources);
  served->Close();

  // A bad record stops the open, and the memory store it opened is closed
  // again: a new open of the same directory succeeds once it is mended.
  const std::string path = providerPath();
  const std::string record = readFile(path);
  writeFile(path + ".new", "{}");
  EXPECT_EQ(CodeOf([&] { node.open("net-1", "", services()); }), "provider_installation_recovery_required");
  std::filesystem::remove(path + ".new");
  EXPECT_NE(node.open("net-1", "", services()), nullptr);
}

// A rewrite of the network's configuration killed before its rename (a
// share that adds a writer's pin rewrites it) leaves "config.enc.new",
// which was never acknowledged: the provider role's open removes it like
// every other unfinished rewrite instead of refusing to start for good.
TEST_F(Installation, TheProviderRoleOpensOverAnUnfinishedConfigurationRewrite) {
  const std::string pending = memoryDir() + "/" + kMemoryConfigFile + ".new";
  // Read before the server closes, as the state that the later open has to leave untouched.
  const memoryConfig before = config();
  s->Close();
  // The text breaks off inside a JSON string, as a write cut short would, so it cannot be parsed
  // as a configuration.
  writeNewFile(pending, "{\"nonce\":\"");
  // Declared outside the lambda because the server has to outlive the `CodeOf` call for the checks
  // below.
  std::unique_ptr<Server> served;
  EXPECT_EQ(CodeOf([&] { served = node.open("net-1", "", services()); }), "");
  ASSERT_NE(served, nullptr);
  EXPECT_NE(served->engine, nullptr);
  EXPECT_FALSE(entryExists(pending));
  // Locks the new server's own mutex, not that of `s`. Declared after `served`, it is released
  // before the server that owns the mutex is destroyed.
  std::lock_guard<std::mutex> lock(served->mu);
  // The removed file must have had no effect: the configuration in force is still the one from
  // before the interrupted rewrite.
  EXPECT_EQ(Canonical(served->loadMemoryConfig("net-1")), Canonical(before));
}

TEST_F(Installation, TheInstalledTaskRecordLoads) {
  TaskRuntimeInstallation r = installTasks();
  std::lock_guard<std::mutex> lock(s->mu);
  // The signed grants and the peer pins are part of the canonical text, so they are compared too.
  EXPECT_EQ(Canonical(loadTaskInstallation(*s, "net-1")), Canonical(r));
  std::ostringstream printed;
  printed << r;
  EXPECT_EQ(printed.str(), "<private-task-installation>");
}

// Works like the provider table, but a case may change the record, its surroundings (policy,
// memory configuration, key table) or both. The record is sealed correctly after the change, so
// these refusals come from checks on the contents and not from a failed opening.
TEST_F(Installation, TaskRecordsOutOfPlaceOrScopeAreRefused) {
  const TaskRuntimeInstallation good = installTasks();
  struct Case {
    std::string name;
    std::function<void(Installation&, TaskRuntimeInstallation&)> change;
    std::string code;
  };
  // Wraps a list of any length despite its name: `two({"dev-9"})` holds a single entry.
  auto two = [](std::vector<std::string> xs) { return List<std::string>(xs); };
  // The two expiry cases mark the limit from both sides: `t.now + 60` is refused and `t.now + 61`
  // loads, so a grant needs more than 60 seconds left.
  const std::vector<Case> cases = {
      {"as installed", [](Installation&, TaskRuntimeInstallation&) {}, ""},
      {"grant expires 60 s from now",
       [](Installation& t, TaskRuntimeInstallation& r) { t.regrant(r, 0, [&](Grant& g) { g.expires = t.now + 60; }); },
       "task_installation_grant"},
      {"grant expires 61 s from now",
       [](Installation& t, TaskRuntimeInstallation& r) { t.regrant(r, 0, [&](Grant& g) { g.expires = t.now + 61; }); },
       ""},
      {"grant not yet valid",
       [](Installation& t, TaskRuntimeInstallation& r) {
         // Changes the second requirement, index 1, which shows that the check does not stop at
         // the first grant.
         t.regrant(r, 1, [&](Grant& g) { g.notBefore = t.now + 5; });
       },
       "task_installation_grant"},
      {"grant for another subject",
       [](Installation& t, TaskRuntimeInstallation& r) { t.regrant(r, 0, [](Grant& g) { g.subject = "dev-9"; }); },
       "task_installation_grant"},
      {"grant signed by the device",
       [](Installation& t, TaskRuntimeInstallation& r) {
         // Signs the same grant body again with the device key. The contents stay valid, so the
         // signer alone is wrong: the grant must carry the network owner's signature.
         SecretBytes device = t.s->credentials.deviceKey();
         r.requirements[0].grant = Sign(Strict<Grant>(Decode(r.requirements[0].grant.body, -1)), device.view());
       },
       "task_installation_grant"},
      {"grant lacks security.result.read",
       [](Installation& t, TaskRuntimeInstallation& r) {
         // Keeps four of the seven actions in `installedGrantActions`. "agent.text.generate", the
         // one the requirement asks for, is still granted, so the refusal concerns actions needed
         // beyond the requirement.
         t.regrant(r, 0, [](Grant& g) {
           g.actions = List<std::string>{"agent.text.generate", "security.task.prepare", "security.task.resources",
                                         "security.writer.acquire"};
         });
       },
       "task_installation_actions"},
      {"requirement action not granted",
       [&](Installation&, TaskRuntimeInstallation& r) {
         // The list is in ascending order, so it passes the order check and fails because the
         // grant does not contain "files.write".
         r.requirements[0].actions = two({"agent.text.generate", "files.write"});
       },
       "task_installation_actions"},
      {"requirement resource not granted",
       [&](Installation&, TaskRuntimeInstallation& r) { r.requirements[0].resources = two({"other", "workspace"}); },
       "task_installation_resources"},
      {"actions descending",
       [&](Installation&, TaskRuntimeInstallation& r) {
         // Both actions are granted and just their order is wrong, which separates this code from
         // the one for actions that are not granted.
         r.requirements[0].actions = two({"security.result.read", "agent.text.generate"});
       },
       "task_installation_requirements"},
      {"action repeated",
       [&](Installation&, TaskRuntimeInstallation& r) {
         // Equal neighbours are refused like descending ones, so the order has to be strictly
         // ascending.
         r.requirements[0].actions = two({"agent.text.generate", "agent.text.generate"});
       },
       "task_installation_requirements"},
      {"target repeated",
       [](Installation&, TaskRuntimeInstallation& r) { r.requirements[1].target = r.requirements[0].target; },
       "task_installation_requirements"},
      {"two targets pinned to one key",
       [](Installation& t, TaskRuntimeInstallation& r) {
         // The key table, the record's pins and the memory configuration are all changed to agree.
         // Otherwise a plain mismatch would give the same code and hide that two targets share one
         // key.
         t.keys->keys[{"net-1", t.t2.id}] = t.t1.publicKey();
         r.peerPins[t.t2.id] = t.t1.publicKey();
         memoryConfig c = t.config();
         c.pins[t.t2.id] = t.t1.publicKey();
         t.s->saveMemoryConfig(c);
       },
       "task_installation_peer_changed"},
      {"target's key changed", [](Installation& t, TaskRuntimeInstallation&) {
         // Changes the key table alone; the record and the memory configuration still pin the old
         // key.
         t.keys->keys[{"net-1", t.t2.id}] = Encode(std::string(32, 'z'));
       },
       "task_installation_peer_changed"},
      {"target not enrolled", [](Installation& t, TaskRuntimeInstallation&) { t.keys->keys.erase({"net-1", "dev-3"}); },
       "task_installation_peer_changed"},
      {"membership grant disabled",
       [](Installation& t, TaskRuntimeInstallation&) {
         // The pins and the key table still match here. Switching off the membership grant that
         // `enrollTargets` writes is enough to make the target count as changed.
         t.editPolicy([](NetworkPolicy& n) { n.grants.at(peerGrantID("dev-2")).enabled = false; });
       },
       "task_installation_peer_changed"},
      {"preferred target not a participant",
       [&](Installation&, TaskRuntimeInstallation& r) { r.preferredTargets = two({"dev-9"}); },
       "task_installation_preference"},
      {"preferred target repeated",
       [&](Installation&, TaskRuntimeInstallation& r) { r.preferredTargets = two({"dev-2", "dev-2"}); },
       "task_installation_preference"},
      {"17 requirements",
       [](Installation&, TaskRuntimeInstallation& r) {
         while (r.requirements.size() < 17) r.requirements.push_back(r.requirements[0]);
       },
       "task_installation_scope"},
      {"one pin more than requirements",
       [](Installation&, TaskRuntimeInstallation& r) { r.peerPins["dev-9"] = r.peerPins.begin()->second; },
       "task_installation_scope"},
      {"runtime hash uppercase", [](Installation&, TaskRuntimeInstallation& r) { r.runtimeHash = "ABC"; },
       "task_installation_scope"},
      {"read-only memory",
       [](Installation& t, TaskRuntimeInstallation&) {
         memoryConfig c = t.config();
         c.readOnly = true;
         t.s->saveMemoryConfig(c);
       },
       "task_installation_scope"},
  };
  // These three are what a case can alter besides the record. The sealed record needs no copy,
  // because each round seals a new one made from `good`.
  const LocalPolicy policy = s->livePolicy();
  const memoryConfig config = this->config();
  const auto table = keys->keys;
  for (const Case& c : cases) {
    TaskRuntimeInstallation r = good;
    {
      // Held over both the change and the write, so a case must not lock `s->mu` again:
      // `std::mutex` is not recursive. It is released before `loadTasks` runs.
      std::lock_guard<std::mutex> lock(s->mu);
      c.change(*this, r);
      writeTaskInstallation(*s, r);
    }
    EXPECT_EQ(loadTasks(), c.code) << c.name;
    std::lock_guard<std::mutex> lock(s->mu);
    privateJSON(s->path(kPolicyFile), policy);
    s->saveMemoryConfig(config);
    keys->keys = table;
  }
  // An owner key the policy changed is met first by the memory
  // configuration's own trust check, whose code passes unchanged.
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Only the policy gets the new owner key; the memory configuration keeps the old one, and that
    // disagreement is what the load reports.
    editPolicy([](NetworkPolicy& n) { n.ownerKey = Encode(std::string(32, 'o')); });
  }
  EXPECT_EQ(loadTasks(), "memory_trust_changed");
  privateJSON(s->path(kPolicyFile), policy);
  // Relies on the record sealed by the last case in the table, which changes the memory
  // configuration and leaves the record itself good. A new last case that alters `r` would make
  // this fail.
  ASSERT_EQ(loadTasks(), "");
  // The file cases share the provider record's codes.
  writeFile(taskPath() + ".new", "{}");
  EXPECT_EQ(loadTasks(), "task_installation_recovery_required");
  std::filesystem::remove(taskPath() + ".new");
  {
    std::lock_guard<std::mutex> lock(s->mu);
    memoryConfig c = this->config();
    // The contents are good and the additional data differs in the agent alone, so the record
    // cannot be opened.
    sealPlain(*s, taskPath(), taskInstallationAAD("dev-1", c.network, c.ownerKey, "agent-9"), Canonical(good));
  }
  EXPECT_EQ(loadTasks(), "task_installation_corrupt");
  std::filesystem::remove(taskPath());
  EXPECT_EQ(loadTasks(), "task_installation_unavailable");
}

TEST_F(Installation, TheTaskRuntimeInstallsOncePerProcess) {
  installTasks();
  // This transport throws whenever it is called, so seeing its code later proves that the builder
  // got as far as asking it.
  TaskTransport transport = [](const std::string&) -> TaskTransportLink {
    throw Rejected("task_transport_unavailable");
  };
  EXPECT_EQ(CodeOf([&] { tasks->InstallTaskRuntime(*s, "net-1", nullptr); }), "task_installation_setup_denied");
  EXPECT_FALSE(s->taskDraftBuilder);
  // A runtime handle kept before the installation denies it as well.
  s->taskControllers["net-1:task-0"] = nullptr;
  EXPECT_EQ(CodeOf([&] { tasks->InstallTaskRuntime(*s, "net-1", transport); }), "task_installation_setup_denied");
  EXPECT_FALSE(s->taskDraftBuilder);
  EXPECT_FALSE(s->nativeTaskAdmissionEnabled);
  s->taskControllers.clear();
  // The two denied attempts used nothing up: the same server accepts the installation once the map
  // is empty.
  EXPECT_EQ(CodeOf([&] { tasks->InstallTaskRuntime(*s, "net-1", transport); }), "");
  EXPECT_TRUE(s->taskDraftBuilder);
  EXPECT_TRUE(s->taskBootstrapFactory);
  EXPECT_EQ(s->taskInstallationNetwork, "net-1");
  EXPECT_TRUE(s->nativeTaskAdmissionEnabled);
  // The same arguments that just succeeded are now denied, so repeating an installation is an
  // error and not a silent no-op.
  EXPECT_EQ(CodeOf([&] { tasks->InstallTaskRuntime(*s, "net-1", transport); }), "task_installation_setup_denied");

  // Without a live app memory run the builder passes the transport's
  // refusal; another network is refused before the transport is asked.
  CallContext ctx;
  EXPECT_EQ(CodeOf([&] { s->taskDraftBuilder(ctx, "net-1", "conv-1", "task-1"); }), "task_transport_unavailable");
  EXPECT_EQ(CodeOf([&] { s->taskDraftBuilder(ctx, "net-2", "conv-1", "task-1"); }), "task_installation_scope");
  s->Close();
  // The builder stays callable after the close, but the closed state is reported ahead of the
  // transport's refusal.
  EXPECT_EQ(CodeOf([&] { s->taskDraftBuilder(ctx, "net-1", "conv-1", "task-1"); }), "broker_closed");
}

TEST_F(Installation, AFailedRecordInstallsNothing) {
  // No task record has been written yet, and the transport is not null, so the attempt gets past
  // the setup checks and fails on the absent record.
  EXPECT_EQ(CodeOf([&] { tasks->InstallTaskRuntime(*s, "net-1", [](const std::string&) { return TaskTransportLink{}; }); }),
            "task_installation_unavailable");
  EXPECT_FALSE(s->taskDraftBuilder);
  EXPECT_FALSE(s->nativeTaskAdmissionEnabled);
  s->Close();
  installTasks();
  // The record now exists, yet the code is the setup one and not "unavailable": the server's state
  // is checked before the record is read.
  EXPECT_EQ(CodeOf([&] { tasks->InstallTaskRuntime(*s, "net-1", [](const std::string&) { return TaskTransportLink{}; }); }),
            "task_installation_setup_denied");
}

// The id must depend on its inputs alone, so that the same task and runtime give the same id
// again.
TEST(InitialAttempt, TheIDHashesTheTaskAndRuntime) {
  const std::string id = initialAttemptID("net-1", "conv-1", "task-1", "codex", Hash("r"));
  // The hashed text is spelled out by hand as a JSON array without spaces, which fixes the order
  // and encoding of the five values. The id is "initial-" and the first 32 characters of the hash,
  // 40 characters in all.
  EXPECT_EQ(id, "initial-" + Hash("[\"net-1\",\"conv-1\",\"task-1\",\"codex\",\"" + Hash("r") + "\"]").substr(0, 32));
  EXPECT_NE(id, initialAttemptID("net-1", "conv-1", "task-2", "codex", Hash("r")));
}

}  // namespace
}  // namespace security
