// Runtime bootstraps: written once, refused out of place or scope, turned
// into a task runtime whose outboxes exist on disk and are closed again on
// every failure, with recovery commands bound to their target.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "security/broker/installation_test_fixture.h"
#include "security/broker/runtime_bootstrap.h"
#include "security/process_counts.h"
#include "security/recovery.h"

namespace security {
namespace {

using namespace testing;

// The helpers turn a refusal into its code through CodeOf, with an empty string for success. The
// ones that call functions requiring the server mutex take s->mu themselves, so a test must not
// call them while it holds that lock: std::mutex is not recursive.
struct Bootstrap : InstallationTest {
  TaskRuntimeInstallation record = installTasks();
  // Members are initialised in the order they are declared, so this must stay below record, which
  // it reads.
  ResourcePlan draft = draftFrom(record, "task-1");
  ControllerMaker controllers;

  std::string path(const std::string& task = "task-1") { return runtimeBootstrapPath(*s, "net-1", task); }

  // Takes no lock, unlike load and stored, because SaveTaskRuntimeBootstrap locks the server mutex
  // itself.
  std::string save(const ResourcePlan& d, const List<std::string>& preferred) {
    return CodeOf([&] { SaveTaskRuntimeBootstrap(*s, d, preferred); });
  }
  std::string load(const std::string& task = "task-1") {
    std::lock_guard<std::mutex> lock(s->mu);
    return CodeOf([&] { loadTaskRuntimeBootstrap(*s, "net-1", task); });
  }
  RuntimeBootstrap stored(const std::string& task = "task-1") {
    std::lock_guard<std::mutex> lock(s->mu);
    return loadTaskRuntimeBootstrap(*s, "net-1", task);
  }
  // Seals a bootstrap as the node would, for any task.
  void seal(const RuntimeBootstrap& b, const std::string& task = "task-1") {
    std::lock_guard<std::mutex> lock(s->mu);
    // The record is sealed without being validated first, so a test can put a well-sealed but
    // wrong bootstrap on disk and see what loading makes of it. The path and the additional data
    // both follow the task argument, not the task named in the draft.
    sealPlain(*s, path(task), runtimeBootstrapSealAAD("dev-1", config(), task), Canonical(b));
  }
  std::shared_ptr<TaskRuntimeHandle> build(const RuntimeBootstrap& b) {
    std::lock_guard<std::mutex> lock(s->mu);
    // The connector and the exchange are null, which the recording factory accepts. The node's own
    // factory refuses such a configuration, as the failed-open test shows.
    return newBootstrappedRuntime(*s, b, nullptr, nullptr, controllers.factory());
  }
};

TEST_F(Bootstrap, ASecondIdenticalSaveLeavesTheFileUntouched) {
  ASSERT_EQ(save(draft, record.preferredTargets), "");
  // The bytes on disk are compared, not the decoded record: outbox keys are random, so a save that
  // rebuilt the record would change the file even for the same draft.
  const std::string first = readFile(path());
  RuntimeBootstrap b = stored();
  EXPECT_EQ(Canonical(b.draft), Canonical(draft));
  EXPECT_EQ(b.peerPins.at("dev-2"), t1.publicKey());
  EXPECT_EQ(Decode(b.outboxes.at("dev-3").lease, 32).size(), 32u);
  EXPECT_NE(b.outboxes.at("dev-3").lease, b.outboxes.at("dev-3").effect);
  // The stream operator must give a fixed text, since a test failure or a log line that prints the
  // record would otherwise reveal the outbox keys.
  std::ostringstream printed;
  printed << b;
  EXPECT_EQ(printed.str(), "<private-runtime-bootstrap>");

  EXPECT_EQ(save(draft, record.preferredTargets), "");
  EXPECT_EQ(readFile(path()), first);

  // The changed draft keeps the task id and so leads to the same file. The stored record wins, and
  // a different goal or different preferences are refused instead of replacing it.
  ResourcePlan other = draft;
  other.goalHash = Hash("another goal");
  EXPECT_EQ(save(other, record.preferredTargets), "runtime_bootstrap_attempt_changed");
  EXPECT_EQ(save(draft, List<std::string>{"dev-3"}), "runtime_bootstrap_attempt_changed");
  EXPECT_EQ(readFile(path()), first);
}

TEST_F(Bootstrap, BadTaskIDsAreRefusedBeforeAnyFileIsTouched) {
  // The three ids are one with a slash, one of 101 characters and the empty one. Saving and
  // loading must refuse each with the same code, so neither can reach a path the other would
  // reject.
  for (const std::string& task : std::vector<std::string>{"a/b", std::string(101, 't'), ""}) {
    ResourcePlan d = draftFrom(record, task);
    EXPECT_EQ(save(d, record.preferredTargets), "runtime_bootstrap_task") << task;
    EXPECT_EQ(load(task), "runtime_bootstrap_task") << task;
  }
  EXPECT_FALSE(std::filesystem::exists(memoryDir() + "/" + kTaskRuntimeOutboxesDir));
}

TEST_F(Bootstrap, StoredBootstrapsOutOfPlaceOrScopeAreRefused) {
  ASSERT_EQ(save(draft, record.preferredTargets), "");
  const RuntimeBootstrap good = stored();
  // One way to spoil a good bootstrap: change edits the record or the live state it is checked
  // against, and code is what loading must then answer, empty when it is accepted.
  struct Case {
    std::string name;
    std::function<void(Bootstrap&, RuntimeBootstrap&)> change;
    std::string code;
  };
  // The first case changes nothing and proves that a record sealed by the fixture loads, so later
  // refusals come from the edit. The codes also show which check speaks: erasing a pin leaves one
  // pin for two participants and is a scope error, while repeating a target keeps both counts at
  // two and is caught as a target error.
  const std::vector<Case> cases = {
      {"as saved", [](Bootstrap&, RuntimeBootstrap&) {}, ""},
      {"version 2", [](Bootstrap&, RuntimeBootstrap& b) { b.version = 2; }, "runtime_bootstrap_scope"},
      {"another device", [](Bootstrap&, RuntimeBootstrap& b) { b.device = "dev-9"; }, "runtime_bootstrap_scope"},
      {"another agent", [](Bootstrap&, RuntimeBootstrap& b) { b.agent = "agent-9"; }, "runtime_bootstrap_scope"},
      {"another actor", [](Bootstrap&, RuntimeBootstrap& b) { b.draft.actor = "dev-2"; }, "runtime_bootstrap_scope"},
      {"no preferred target", [](Bootstrap&, RuntimeBootstrap& b) { b.preferredTargets = List<std::string>(); },
       "runtime_bootstrap_scope"},
      {"a pin missing", [](Bootstrap&, RuntimeBootstrap& b) { b.peerPins.erase("dev-3"); },
       "runtime_bootstrap_scope"},
      {"a repeated target",
       [](Bootstrap&, RuntimeBootstrap& b) { b.draft.participants[1].target = b.draft.participants[0].target; },
       "runtime_bootstrap_target"},
      {"a fence for another task",
       [](Bootstrap&, RuntimeBootstrap& b) { b.draft.participants[1].fence.task = "task-2"; },
       "runtime_bootstrap_target"},
      {"a pin that is not the enrolled key",
       [](Bootstrap& t, RuntimeBootstrap& b) { b.peerPins["dev-3"] = t.t1.publicKey(); },
       "runtime_bootstrap_peer_changed"},
      {"the target's key changed since",
       [](Bootstrap& t, RuntimeBootstrap&) { t.keys->keys[{"net-1", "dev-3"}] = Encode(std::string(32, 'z')); },
       "runtime_bootstrap_peer_changed"},
      {"membership grant expired",
       [](Bootstrap& t, RuntimeBootstrap&) {
         // The expiry is set to exactly the current time, which pins down the boundary: a grant
         // whose expiry equals now no longer counts as live.
         t.editPolicy([&](NetworkPolicy& n) { n.grants.at(peerGrantID("dev-2")).expires = t.now; });
       },
       "runtime_bootstrap_peer_changed"},
      {"an outbox key of 31 bytes",
       [](Bootstrap&, RuntimeBootstrap& b) { b.outboxes["dev-2"].effect = Encode(std::string(31, 'k')); },
       "runtime_bootstrap_key"},
      {"a preferred target twice",
       [](Bootstrap&, RuntimeBootstrap& b) { b.preferredTargets = List<std::string>{"dev-2", "dev-2"}; },
       "runtime_bootstrap_preference"},
      {"a preferred target that takes no part",
       [](Bootstrap&, RuntimeBootstrap& b) { b.preferredTargets = List<std::string>{"dev-9"}; },
       "runtime_bootstrap_preference"},
  };
  // Some cases change the policy file or the enrolled keys instead of the record, so both are
  // copied here and put back after each case. Without that, one such case would make the following
  // ones fail for the wrong reason.
  const LocalPolicy policy = s->livePolicy();
  const auto table = keys->keys;
  for (const Case& c : cases) {
    RuntimeBootstrap b = good;
    c.change(*this, b);
    seal(b);
    EXPECT_EQ(load(), c.code) << c.name;
    privateJSON(s->path(kPolicyFile), policy);
    keys->keys = table;
  }

  // Another task's file name: the task id is part of the additional data.
  seal(good);
  // copy_file throws if the destination exists, so this must run before anything is sealed for
  // task-2.
  std::filesystem::copy_file(path(), path("task-2"));
  EXPECT_EQ(load("task-2"), "runtime_bootstrap_corrupt");
  // The right seal of another task's bootstrap.
  seal(good, "task-2");
  // This time the seal opens, because it was made for task-2, but the draft inside still names
  // task-1. The scope check has to catch what the seal cannot.
  EXPECT_EQ(load("task-2"), "runtime_bootstrap_scope");
  EXPECT_EQ(load("task-3"), "runtime_bootstrap_unavailable");
  // The stored record is intact and the content of the extra file does not matter: its presence
  // alone blocks loading. Even a save of the identical draft is refused then, although it would
  // otherwise succeed without writing.
  writeFile(path() + ".new", "{}");
  EXPECT_EQ(load(), "runtime_bootstrap_recovery_required");
  EXPECT_EQ(save(draft, record.preferredTargets), "runtime_bootstrap_recovery_required");
}

TEST_F(Bootstrap, AReopenedServerDropsAnUnfinishedSave) {
  writeFile(path() + ".new", "{}");
  writeFile(memoryDir() + "/" + kProviderInstallationFile + ".new", "{}");
  // The old server has to close first, because the leftover is removed only once the new server's
  // engine holds the ledger's lock.
  s->Close();
  s = node.open("", "", services());
  EXPECT_FALSE(std::filesystem::exists(path() + ".new"));
  // An installer's pending record is not the node's to remove.
  EXPECT_TRUE(std::filesystem::exists(memoryDir() + "/" + kProviderInstallationFile + ".new"));
  // This save would answer runtime_bootstrap_recovery_required if the unfinished file were still
  // there.
  EXPECT_EQ(save(draft, record.preferredTargets), "");
}

TEST_F(Bootstrap, TheRuntimeOpensOneLeaseAndOneEffectOutboxPerTarget) {
  ASSERT_EQ(save(draft, record.preferredTargets), "");
  const RuntimeBootstrap b = stored();
  std::shared_ptr<TaskRuntimeHandle> handle = build(b);
  ASSERT_NE(controllers.last, nullptr);
  const TaskRuntimeConfig& c = controllers.last->config;
  EXPECT_EQ(c.leaseOutboxes.size(), 2u);
  EXPECT_EQ(c.effectOutboxes.size(), 2u);
  // The two kinds must be separate outbox objects, not one shared under both maps.
  EXPECT_NE(c.leaseOutboxes.at("dev-2"), c.effectOutboxes.at("dev-2"));
  EXPECT_EQ(c.root, config().ownerKey);
  EXPECT_EQ(Canonical(c.preferredTargets), Canonical(record.preferredTargets));
  EXPECT_EQ(c.signer->view(), s->credentials.deviceKey().view());
  EXPECT_TRUE(c.readers.conversation && c.readers.workingMemoryOK);
  // Two targets with two kinds each give four directories, and each must already hold its log once
  // the build returns.
  for (const char* target : {"dev-2", "dev-3"}) {
    for (const char* kind : {"lease", "effect"}) {
      const std::string dir = runtimeOutboxDirectory(memoryDir(), "task-1", target, kind);
      EXPECT_TRUE(std::filesystem::exists(dir + "/outbox.log")) << target << " " << kind;
    }
  }
  EXPECT_EQ(handle->Binding().task, "task-1");
  EXPECT_EQ(handle->Start("effect-1").phase, "started");
  EXPECT_EQ(handle->Status("effect-1").id, "effect-1");
  // The handle was built without a stop, so the base class's refusal answers.
  EXPECT_EQ(CodeOf([&] { handle->Stop("effect-1"); }), "task_runtime_stop_unavailable");

  // The outboxes are held until the handle closes, then free again.
  EXPECT_EQ(CodeOf([&] { build(b); }), "outbox_in_use");
  // The refused second build never reached the factory, so last is still the first controller. A
  // copy is kept because the next successful build replaces last.
  auto first = controllers.last;
  handle->Close();
  // Closing the handle twice is allowed and must close the controller just once.
  handle->Close();
  EXPECT_EQ(first->closes, 1);
  // Set before the build, so that the new handle offers a stop. That the build succeeds at all
  // shows that the first handle let its outboxes go.
  controllers.stoppable = true;
  auto stoppable = build(b);
  EXPECT_EQ(stoppable->Stop("effect-1").phase, "stopping");
  stoppable->Close();
  EXPECT_EQ(controllers.last->closes, 1);
}

TEST_F(Bootstrap, AFailedOutboxOpenClosesEveryOutboxOpenedBefore) {
  ASSERT_EQ(save(draft, record.preferredTargets), "");
  const RuntimeBootstrap b = stored();
  // Warm up what the first build opens for good (the store, the engine).
  build(b)->Close();
  // The count of open descriptors is the measure for leaks: after each failed build below it must
  // be back at this number.
  const size_t before = openDescriptors();
  // The effect outbox of the second target visited cannot be opened.
  const std::string blocked = runtimeOutboxDirectory(memoryDir(), "task-1", "dev-3", "effect");
  std::filesystem::remove_all(blocked);
  // A regular file now stands where the outbox directory belongs, so opening that outbox has to
  // fail.
  writeFile(blocked, "not a directory");
  // Cleared so that a controller built in spite of the failure would show up as non-null.
  controllers.last.reset();
  EXPECT_NE(CodeOf([&] { build(b); }), "");
  EXPECT_EQ(controllers.last, nullptr);
  EXPECT_EQ(openDescriptors(), before);
  std::filesystem::remove(blocked);
  // Every outbox opened before the failure was let go.
  build(b)->Close();

  // Without a controller the outboxes are opened and closed again.
  {
    // These calls go straight to newBootstrappedRuntime, which expects the mutex to be held. The
    // block ends before build is used again, since build locks it too.
    std::lock_guard<std::mutex> lock(s->mu);
    EXPECT_EQ(CodeOf([&] { newBootstrappedRuntime(*s, b, nullptr, nullptr, nullptr); }),
              "task_runtime_not_configured");
    // The node's controllers refuse a runtime without a transport, and
    // nothing stays open.
    EXPECT_EQ(CodeOf([&] { newBootstrappedRuntime(*s, b, nullptr, nullptr, taskRuntimeControllers()); }),
              "task_runtime_configuration");
  }
  EXPECT_EQ(openDescriptors(), before);
  build(b)->Close();
}

TEST_F(Bootstrap, RecoveryCommandsAreBoundToTheirTargetAndValidThirtySeconds) {
  auto key = std::make_shared<const SecretBytes>(s->credentials.deviceKey());
  // The clock is fixed at 1000, so a recovery command is issued at 1000 and expires at 1030.
  RecoveryAuthorizer authorize = runtimeRecoveryAuthorizer("net-1", "dev-1", "dev-2", key, [] { return 1000; });
  // Builds a recovery query around a signed lease command. Its validity of 900 to 930 is already
  // over at 1000, so the test also shows that an expired original can still be recovered. The edit
  // is applied before signing, so a refusal comes from the changed field and not from a broken
  // signature.
  auto original = [&](const std::function<void(Command&)>& edit) {
    Command c;
    c.version = 1;
    c.kind = "command";
    c.network = "net-1";
    c.id = "acquire-1";
    c.subject = "dev-1";
    c.target = "dev-2";
    c.grantID = "task-dev-2";
    c.grantRevision = 1;
    c.action = "security.writer.acquire";
    c.resource = "workspace";
    c.epoch = 3;
    c.issued = 900;
    c.expires = 930;
    c.payloadHash = Hash("payload");
    edit(c);
    RecoveryQuery q;
    q.version = 1;
    q.original.grant = record.requirements[0].grant;
    q.original.command = Sign(c, key->view());
    return q;
  };
  const RecoveryQuery good = original([](Command&) {});
  const Request r = authorize(good);
  EXPECT_EQ(r.grant, good.original.grant);
  const std::string body = Decode(r.command.body, -1);
  // The 64-byte Ed25519 signing key holds the public key in its last 32 bytes.
  EXPECT_TRUE(Ed25519Verify(key->view().substr(32), body, Decode(r.command.signature, 64)));
  const Command c = Strict<Command>(body);
  // The id is derived from the query, so the same query gives the same id again: 8 characters of
  // prefix and 32 of the hash.
  EXPECT_EQ(c.id, "recover-" + Hash(Canonical(good)).substr(0, 32));
  EXPECT_EQ(c.action, "security.result.read");
  EXPECT_EQ(c.issued, 1000);
  EXPECT_EQ(c.expires, 1030);
  // The full hash ties the command to this one query, while the epoch, the resource and the grant
  // are carried over from the original command.
  EXPECT_EQ(c.payloadHash, Hash(Canonical(good)));
  EXPECT_EQ(c.epoch, 3u);
  EXPECT_EQ(c.resource, "workspace");
  EXPECT_EQ(c.grantID, "task-dev-2");

  // Each of the three queries differs from the good one in a single field: target, subject or
  // network. Any one of them is enough for a refusal.
  EXPECT_EQ(CodeOf([&] { authorize(original([](Command& c) { c.target = "dev-3"; })); }),
            "runtime_bootstrap_recovery_scope");
  EXPECT_EQ(CodeOf([&] { authorize(original([](Command& c) { c.subject = "dev-9"; })); }),
            "runtime_bootstrap_recovery_scope");
  EXPECT_EQ(CodeOf([&] { authorize(original([](Command& c) { c.network = "net-2"; })); }),
            "runtime_bootstrap_recovery_scope");
  RecoveryQuery loose = good;
  // This body has an unknown member and lacks the rest of a command, and it no longer matches its
  // signature. It must end in the same code instead of a parser's error.
  loose.original.command.body = Encode("{\"version\":1,\"extra\":true}");
  EXPECT_EQ(CodeOf([&] { authorize(loose); }), "runtime_bootstrap_recovery_scope");
}

TEST_F(Bootstrap, ADeliveryWithoutASessionIsRefused) {
  ASSERT_EQ(save(draft, record.preferredTargets), "");
  auto handle = build(stored());
  auto connector = std::make_shared<NoSession>();
  LeaseDelivery deliver = runtimeLeaseDelivery(connector, controllers.last->config.authorize);
  // The reference points into the runtime built above, so the handle may close only after the last
  // delivery.
  Outbox& outbox = *controllers.last->config.leaseOutboxes.at("dev-2");
  EXPECT_EQ(CodeOf([&] { deliver(CallContext{}, "dev-2", outbox, "entry-1"); }), "runtime_bootstrap_connection");
  // Although no session came back, the close function the connector handed out must still be
  // called.
  EXPECT_EQ(connector->closes, 1);
  // Now the connector hands out no close function either. The delivery has to notice that and
  // still answer with its own code.
  connector->giveClose = false;
  EXPECT_EQ(CodeOf([&] { deliver(CallContext{}, "dev-2", outbox, "entry-1"); }), "runtime_bootstrap_connection");
  EXPECT_EQ(CodeOf([&] { runtimeLeaseDelivery(nullptr, nullptr)(CallContext{}, "dev-2", outbox, "entry-1"); }),
            "runtime_bootstrap_connection");
  handle->Close();
}

TEST_F(Bootstrap, TheFactoryChecksTheBootstrapAgainstTheInstallation) {
  auto connector = std::make_shared<NoSession>();
  // The link callback captures these flags by reference, so flipping one later changes what the
  // next build gets without installing again.
  bool live = true, withConnector = true, withExchange = true;
  tasks->controllers = controllers.factory();
  ASSERT_EQ(CodeOf([&] {
              tasks->InstallTaskRuntime(*s, "net-1", [&](const std::string&) {
                if (!live) throw Rejected("task_transport_unavailable");
                TaskTransportLink link;
                if (withConnector) link.connector = connector;
                if (withExchange) {
                  link.exchange = [](const CallContext&, const std::string&, const Request&, std::string_view) {
                    return Signed{};
                  };
                }
                return link;
              });
            }),
            "");
  ASSERT_EQ(save(draft, record.preferredTargets), "");
  const RuntimeBootstrap b = stored();
  auto factory = [&](const RuntimeBootstrap& x) {
    std::lock_guard<std::mutex> lock(s->mu);
    // The handle is closed at once, because the next successful build of the same task needs the
    // same outboxes.
    return CodeOf([&] { s->taskBootstrapFactory(x)->Close(); });
  };
  EXPECT_EQ(factory(b), "");
  EXPECT_EQ(controllers.last->config.connector, connector);

  // Each change starts again from the stored record, so a single difference is tested at a time.
  RuntimeBootstrap changed = b;
  for (auto& p : changed.draft.participants) p.fence.runtimeHash = Hash("earlier runtime");
  EXPECT_EQ(factory(changed), "task_installation_attempt_changed");
  changed = b;
  // A fence that lists other actions than the installation counts as a changed attempt, just like
  // another runtime hash or other preferences.
  changed.draft.participants[0].fence.actions = List<std::string>{"agent.text.generate", "agent.text.stop"};
  EXPECT_EQ(factory(changed), "task_installation_attempt_changed");
  changed = b;
  changed.preferredTargets = List<std::string>{"dev-3"};
  EXPECT_EQ(factory(changed), "task_installation_attempt_changed");
  changed = b;
  // Dropping a participant changes which targets take part, and that is a scope error rather than
  // a changed attempt.
  changed.draft.participants.pop_back();
  EXPECT_EQ(factory(changed), "task_installation_scope");
  // A transport link without a connector or an exchange builds nothing;
  // the draft builder needs only the exchange.
  CallContext ctx;
  withConnector = false;
  EXPECT_EQ(factory(b), "task_installation_transport");
  withConnector = true;
  withExchange = false;
  EXPECT_EQ(factory(b), "task_installation_transport");
  EXPECT_EQ(CodeOf([&] { s->taskDraftBuilder(ctx, "net-1", "conv-1", "task-2"); }), "task_installation_transport");
  EXPECT_FALSE(std::filesystem::exists(path("task-2")));
  withExchange = true;
  live = false;
  // The link's own refusal passes through the factory unchanged.
  EXPECT_EQ(factory(b), "task_transport_unavailable");
}

}  // namespace
}  // namespace security

namespace security {
namespace {

using namespace testing;

// The exchange counts its calls and returns an empty answer, so a test can prove that a refusal
// came before any target was asked.
struct Preparation : InstallationTest {
  TaskRuntimeInstallation record = installTasks();
  int exchanges = 0;
  ResourceExchange exchange = [this](const CallContext&, const std::string&, const Request&, std::string_view) {
    ++exchanges;
    return Signed{};
  };

  // Must be called without s->mu held: preparing takes the mutex itself and releases it while the
  // targets are asked.
  std::string prepare(const std::string& task = "task-1") {
    CallContext ctx = CallContext::WithTimeout(std::chrono::seconds(5));
    return CodeOf([&] {
      PrepareTaskRuntimeBootstrap(*s, ctx, "net-1", "conv-1", task, "attempt-1", record.provider,
                                  record.runtimeHash, record.requirements, record.preferredTargets, exchange);
    });
  }
};

TEST_F(Preparation, PreparingChecksTheMemoryAndThePinsBeforeAskingAnyTarget) {
  // A target whose enrolled key moved while the memory configuration still
  // pins the old one.
  keys->keys[{"net-1", t2.id}] = Encode(std::string(32, 'z'));
  EXPECT_EQ(prepare(), "runtime_bootstrap_peer_changed");
  // The right key is put back first, so the next refusal can only come from the read-only memory.
  keys->keys[{"net-1", t2.id}] = t2.publicKey();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    memoryConfig c = config();
    c.readOnly = true;
    s->saveMemoryConfig(c);
  }
  EXPECT_EQ(prepare(), "memory_read_only");
  EXPECT_EQ(exchanges, 0);
  // The file name is spelled out here, so the check does not depend on the helper that builds the
  // path.
  EXPECT_FALSE(std::filesystem::exists(memoryDir() + "/runtime-" + Hash("task-1") + ".enc"));
  s->Close();
  EXPECT_EQ(prepare(), "broker_closed");
}

TEST_F(Preparation, ATaskWithoutAnAdmissionIsNotPrepared) {
  // The plan's own refusal passes unchanged and nothing is stored.
  EXPECT_EQ(prepare("task-unknown"), "task_text_source_not_restorable");
  EXPECT_EQ(exchanges, 0);
  EXPECT_FALSE(std::filesystem::exists(memoryDir() + "/runtime-" + Hash("task-unknown") + ".enc"));
}

}  // namespace
}  // namespace security
