/*
 * Exercises a real broker server over a throwaway private directory. Each test provisions a Node,
 * then either opens it and drives the server's methods directly, or first damages a file and
 * expects the opening to be refused. Refusals are compared by code through CodeOf, or by message
 * through errorText. An open server holds the ledger lock, so a test that reopens a directory lets
 * the earlier server go first. Changes made through a Node's files count at the next open, while
 * changes to s->credentials or the service pointers act on the running server.
 */
#include "security/broker/server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "security/broker/server_fixture.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/unix_time.h"

namespace security {
namespace {

using testing::errorText;
using testing::Node;
using testing::runIntent;

TEST(Server, OpensTheEngineAndClosesOnce) {
  Node node;
  auto s = node.open();
  ASSERT_TRUE(s->engine);
  EXPECT_EQ(s->Policy.device, "dev-1");
  EXPECT_EQ(s->Directory, node.dir);
  // modeOf gives 0 when lstat fails, so a non-zero mode proves that opening created the ledger.
  EXPECT_TRUE(testing::modeOf(node.file("ledger")) != 0);

  struct Counting : TaskRuntimeService {
    // Points at a counter in the test body, so the count can still be read after the server has
    // dropped the controller.
    int* closes;
    explicit Counting(int* c) : closes(c) {}
    void Close() override { ++*closes; }
  };
  int closes = 0;
  // Put straight into the server's controller map, which Close goes through. The second Close
  // below must not reach the controller again, hence a count of 1 and not 2.
  s->taskControllers["net-1:task-1"] = std::make_shared<Counting>(&closes);
  s->Close();
  s->Close();
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(closes, 1);
  // The engine is closed: it refuses work.
  EXPECT_NE(CodeOf([&] { s->engine->Execute(Request{}, ""); }), "");
  // The ledger lock is free again: a second server opens the directory.
  s.reset();
  EXPECT_NO_THROW(node.open());
}

// The provider and memory networks must be valid names and, when both are given, equal. A bad name
// and a pair of different names share one code. With "net-1" for both, the provider's code comes
// back, so the provider installation is loaded before the semantic one.
TEST(Server, RoleNetworks) {
  Node node;
  struct Case {
    std::string provider, memory, code;
  } cases[] = {
      {"net-1", "net-2", "native_role_network_mismatch"},
      {std::string(101, 'n'), "", "native_role_network_mismatch"},
      {"net.1", "", "native_role_network_mismatch"},
      {"", "net 1", "native_role_network_mismatch"},
      // Equal or single roles pass the check and reach the role services,
      // which have nothing installed yet.
      {"net-1", "net-1", "provider_installation_unavailable"},
      {"", "net-1", "semantic_installation_unavailable"},
  };
  // One Node serves all rows because each open throws, leaving no server behind to hold the ledger
  // lock.
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { node.open(c.provider, c.memory); }), c.code) << c.provider << "/" << c.memory;
  }
}

// Two files times three kinds of damage give six rounds. The owner row needs the privilege to give
// files away, so chown fails for an ordinary user.
TEST(Server, OpenRefusesPolicyOrCredentialsThatAreNotPrivate) {
  for (const char* name : {kPolicyFile, kCredentialsFile}) {
    struct Case {
      const char* what;
      std::function<void(const std::string&)> spoil;
    } cases[] = {
        {"mode 0644", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0644), 0); }},
        {"symbolic link",
         [](const std::string& p) {
           // The real file is moved aside and the link points to it, so content and mode behind
           // the link are still right. Only the link itself can cause the refusal.
           ASSERT_EQ(::rename(p.c_str(), (p + ".real").c_str()), 0);
           ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
         }},
        {"another owner", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0); }},
    };
    for (const auto& c : cases) {
      // The damage stays on disk, so each case needs a directory of its own.
      Node node;
      c.spoil(node.file(name));
      EXPECT_EQ(errorText([&] { node.open(); }), kPrivateFileRequired) << name << " " << c.what;
    }
  }
}

// Walks through the three states of the reference files: only the ".new" file, both files, only
// the final one. With both present the pending code still wins; the vault code appears once the
// ".new" file is gone. The provisioned credentials stay valid throughout, so the references alone
// block the opening.
TEST(Server, CredentialReferencesBlockOpening) {
  Node node;
  testing::writeFile(node.file("credentials.ref.json.new"), "{}");
  EXPECT_EQ(CodeOf([&] { node.open(); }), "protected_credentials_reference_pending");
  testing::writeFile(node.file("credentials.ref.json"), "{}");
  EXPECT_EQ(CodeOf([&] { node.open(); }), "protected_credentials_reference_pending");
  ASSERT_EQ(::unlink(node.file("credentials.ref.json.new").c_str()), 0);
  EXPECT_EQ(CodeOf([&] { node.open(); }), "protected_credentials_require_vault");
}

TEST(Server, BadKeysAndPolicyRefused) {
  {
    Node node;
    Credentials c = node.credentials();
    // Properly encoded but only 31 bytes long, so the refusal comes from the decoded length. A
    // wrong length and malformed text share the code "invalid_encoding".
    c.journal = Encode(std::string(31, 'j'));
    node.writeCredentials(c);
    EXPECT_EQ(CodeOf([&] { node.open(); }), "invalid_encoding");
  }
  {
    Node node;
    Credentials c = node.credentials();
    // Cuts four characters off the front of the key text, which leaves the device key too short.
    c.device = c.device.substr(4);
    node.writeCredentials(c);
    EXPECT_EQ(CodeOf([&] { node.open(); }), "invalid_encoding");
  }
  {
    Node node;
    LocalPolicy p = node.policy();
    // The version is separate from the revision: PrepareRefusals opens a policy of revision 2,
    // while version 2 is refused here.
    p.version = 2;
    node.writePolicy(p);
    EXPECT_EQ(CodeOf([&] { node.open(); }), "invalid_local_policy");
  }
}

// The signer is built from the current credentials text and reused while that text stays the same.
// The test swaps the text on the running server to show when a new signer is made.
TEST(Server, DeviceSignerFollowsTheCredentials) {
  Node node;
  auto s = node.open();
  const std::string message = "event bytes";
  std::shared_ptr<const Ed25519Signer> first = s->deviceSigner();
  EXPECT_EQ(Encode(first->publicKey()), s->Policy.deviceKey);
  EXPECT_TRUE(Ed25519Verify(first->publicKey(), message, first->sign(message)));
  // Compares shared pointers, so it demands the same signer object and not merely an equal key.
  EXPECT_EQ(s->deviceSigner(), first);

  // Other credentials sign with their own key; a text that is no key is
  // refused as the decoder refuses it, and the last good signer is not used.
  SecretBytes other = GenerateEd25519Key();
  s->credentials.device = Encode(other.view());
  std::shared_ptr<const Ed25519Signer> second = s->deviceSigner();
  // The Ed25519 secret holds the seed in its first 32 bytes and the public key after it, so
  // substr(32) is the public half.
  EXPECT_EQ(second->publicKey(), other.view().substr(32));
  s->credentials.device = "not a key";
  EXPECT_EQ(CodeOf([&] { s->deviceSigner(); }), "invalid_encoding");
  // Putting the provisioned key back must work again: the failed decode leaves no lasting error in
  // the server.
  s->credentials.device = node.credentials().device;
  EXPECT_EQ(Encode(s->deviceSigner()->publicKey()), s->Policy.deviceKey);
  // A holder keeps its signer usable after the server let it go.
  s->Close();
  EXPECT_TRUE(Ed25519Verify(first->publicKey(), message, first->sign(message)));
}

TEST(Server, AuditProfileReportsInKeyOrder) {
  Node node;
  // The returned server is a temporary that is destroyed at the end of this statement, so the
  // audit below runs with no server holding the directory.
  node.open();  // creates the ledger with its identity and policy records
  ProfileAudit a = AuditProfile(node.dir);
  LocalPolicy p = node.policy();
  // Compares the whole text, which pins the key order as well as the values. The ledger sequence
  // is taken from the result itself, so this line does not depend on how many records opening
  // writes; the check after it only demands more than 0.
  EXPECT_EQ(Canonical(a), R"({"audit_protocol":1,"device":"dev-1","device_key":")" + p.deviceKey +
                              R"(","policy_revision":1,"ledger_sequence":)" + std::to_string(a.ledgerSequence) +
                              R"(,"unresolved_actions":0,"ready":true})");
  EXPECT_GT(a.ledgerSequence, 0u);
}

TEST(Server, AuditProfileRefusals) {
  Node node;
  node.open();
  Credentials c = node.credentials();
  // A second node supplies a well-formed key that belongs to another device. Its directory goes
  // away after this statement, but the credentials were read into their own record first.
  Credentials other = Node("dev-2").credentials();
  c.device = other.device;
  node.writeCredentials(c);
  EXPECT_EQ(CodeOf([&] { AuditProfile(node.dir); }), "audit_device_signer_mismatch");
  // The foreign key is still in place, so getting the private file message now shows that the file
  // check runs before the signer comparison.
  ASSERT_EQ(::chmod(node.file(kCredentialsFile).c_str(), 0644), 0);
  EXPECT_EQ(errorText([&] { AuditProfile(node.dir); }), kPrivateFileRequired);
}

// Follows one command the whole way: Prepare wraps the intent, Verify accepts it under the node's
// policy, and the engine executes it and returns a signed receipt.
TEST(Server, PreparedEnvelopeVerifiesAndBindsTheIntent) {
  Node node;
  auto s = node.open();
  Intent intent = runIntent();
  Envelope env = s->Prepare(intent);
  std::string payload = Decode(env.payload, -1);
  EXPECT_EQ(payload, Canonical(intent));
  // An intent without attachments writes null, not an empty list or a missing key. The command's
  // payload hash covers these exact bytes, so another spelling would give another hash.
  EXPECT_NE(payload.find(R"("attachments":null)"), std::string::npos);
  // Read after Prepare, so that the command is not checked at a time before it was issued. The 45
  // second lifetime leaves room for a slow run.
  int64_t now = unixNow();
  Verified v = Verify(env.request, node.policy(), payload, now);
  const Command& c = v.command;
  EXPECT_EQ(c.action, "agent.turn.start");
  EXPECT_EQ(c.resource, "ai-workspace");
  EXPECT_EQ(c.epoch, 0u);
  EXPECT_EQ(c.expires - c.issued, 45);
  EXPECT_EQ(c.grantID, "local-owner");
  EXPECT_EQ(c.subject, "dev-1");
  EXPECT_EQ(c.payloadHash, Hash(payload));
  Grant g = Strict<Grant>(Decode(env.request.grant.body, -1));
  EXPECT_EQ(g.subject, "dev-1");
  EXPECT_EQ(g.target, "dev-1");
  EXPECT_EQ(g.id, "local-owner");

  // The engine hands the command to the dispatch handler, which finds the
  // intent matching but no dispatching connection to talk to.
  Signed receipt = s->engine->Execute(env.request, payload);
  Receipt r = Strict<Receipt>(Decode(receipt.body, -1));
  EXPECT_EQ(r.outcome.state, "unknown");
  // The exception thrown by the handler does not leave Execute: it ends as a receipt with the
  // state "unknown".
  EXPECT_EQ(r.outcome.code, "adapter_panic");
}

// Calls the handler directly, without the engine, to see which commands fit the intent in the
// payload. The command starts out matching and each case spoils one thing.
TEST(Server, DispatchHandlerRefusesAMismatchedIntent) {
  Node node;
  auto s = node.open();
  Intent intent = runIntent();
  Command c;
  c.id = intent.id;
  c.network = intent.network;
  c.subject = intent.sender;
  c.target = intent.target;
  c.action = "agent.turn.start";
  auto outcomeOf = [&](const Command& cmd, const std::string& payload) {
    try {
      // A mismatch comes back as an outcome with a code, whereas a matching intent goes on to the
      // missing connection and throws. Reaching the catch therefore means that the intent check
      // passed.
      return s->dispatchHandler(cmd, payload).code;
    } catch (const std::exception&) {
      // Spelled as std::string because both returns must have the same type for the lambda's
      // return type to be deduced.
      return std::string("no connection");
    }
  };
  EXPECT_EQ(outcomeOf(c, Canonical(intent)), "no connection");
  Command other = c;
  other.action = "agent.turn.stop";
  EXPECT_EQ(outcomeOf(other, Canonical(intent)), "intent_mismatch");
  other = c;
  other.id = "cmd-2";
  EXPECT_EQ(outcomeOf(other, Canonical(intent)), "intent_mismatch");
  // Text that cannot be parsed gets the same code as a field that differs, and does not throw.
  EXPECT_EQ(outcomeOf(c, "{"), "intent_mismatch");
  Intent invalid = intent;
  invalid.type = "stop";
  EXPECT_EQ(outcomeOf(c, Canonical(invalid)), "intent_mismatch");
}

// The code for a foreign sender depends on the target: "local_sender_only" when the target is this
// device, "joined_sender_denied" when it is another. An intent that is invalid in itself also gets
// "local_sender_only".
TEST(Server, PrepareRefusals) {
  Node node;
  auto s = node.open();
  struct Case {
    const char* name;
    std::function<void(Intent&)> change;
    std::string code;
  } cases[] = {
      {"invalid intent", [](Intent& i) { i.type = "stop"; }, "local_sender_only"},
      {"other sender", [](Intent& i) { i.sender = "dev-2"; }, "local_sender_only"},
      {"unknown network", [](Intent& i) { i.network = "net-9"; }, "network_denied"},
      {"another target without a peer grant", [](Intent& i) { i.target = "dev-2"; }, "joined_peer_denied"},
      {"another target from another sender",
       [](Intent& i) {
         i.target = "dev-2";
         i.sender = "dev-3";
       },
       "joined_sender_denied"},
  };
  for (const auto& c : cases) {
    Intent i = runIntent();
    c.change(i);
    EXPECT_EQ(CodeOf([&] { s->Prepare(i); }), c.code) << c.name;
  }
  s.reset();
  LocalPolicy p = node.policy();
  auto& grants = p.networks["net-1"].grants;
  // The copy comes before the erase, because at() would throw once the old key is gone. The grant
  // keeps its content and only its key changes, so the refusal below shows that Prepare goes by
  // the name "local-owner".
  grants["owner-2"] = grants.at("local-owner");
  grants.erase("local-owner");
  p.revision = 2;
  node.writePolicy(p);
  s = node.open();
  EXPECT_EQ(CodeOf([&] { s->Prepare(runIntent()); }), "grant_denied");
}

TEST(Server, OwnerStatusHasItsFiftyTwoKeys) {
  Node node;
  auto s = node.open();
  Reply r = s->ownerStatus();
  EXPECT_EQ(r.size(), 52u);
  EXPECT_EQ(r.count("allowed"), 0u);
  LocalPolicy p = node.policy();
  auto text = [&](const char* k) { return r.at(k).text; };
  EXPECT_EQ(text("version"), "linux-ingress-2");
  EXPECT_EQ(text("device"), "dev-1");
  EXPECT_EQ(text("device_key"), p.deviceKey);
  EXPECT_EQ(text("policy_revision"), "1");
  EXPECT_EQ(text("authority"), "local-user-pilot");
  EXPECT_EQ(text("admission"), "signature-required");
  ASSERT_EQ(r.at("networks").items.size(), 1u);
  EXPECT_EQ(r.at("networks").items[0].text, "net-1");
  EXPECT_FALSE(r.at("native_task_admission_enabled").boolean);
  EXPECT_TRUE(r.at("desktop_signing").boolean);
  EXPECT_EQ(text("memory_runtime_protocol"), "0");
  for (const char* k : {"wake_protocol", "conversation_protocol", "provider_invocation_protocol",
                        "task_journal_admission_protocol"}) {
    EXPECT_EQ(text(k), "2") << k;
  }
  int ones = 0;
  // Adds 1 for each number written as "1"; a string "1" does not count. The sum is 1 + 32 + 6 =
  // 39, with memory_runtime_protocol at 0 and the four protocols at 2 left out.
  for (const auto& [k, v] : r) ones += v.kind == json::Value::Kind::Number && v.text == "1";
  // policy_revision, the 32 fixed protocol names and the six names that
  // only the capability block adds.
  EXPECT_EQ(ones, 39);

  // The returned statuses are empty because only the presence of a service matters: installing it
  // turns memory_runtime_protocol from 0 to 1.
  struct Runtime : MemoryRuntimeService {
    MemoryRuntimeStatus Configure(const MemoryRuntimeConfig&) override { return {}; }
    MemoryRuntimeStatus Stop(const std::string&) override { return {}; }
    MemoryRuntimeStatus Status(const std::string&) override { return {}; }
  };
  s->MemoryRuntime = std::make_shared<Runtime>();
  s->nativeTaskAdmissionEnabled = true;
  r = s->ownerStatus();
  EXPECT_EQ(r.at("memory_runtime_protocol").text, "1");
  EXPECT_TRUE(r.at("native_task_admission_enabled").boolean);
}

// Beginning "memory.recall" raises the count and the epoch and pauses maintenance, while "status"
// does none of these. Releasing lowers the count again.
TEST(Server, ForegroundOperationsCount) {
  Node node;
  auto s = node.open();
  struct Maintenance : SemanticMaintenance {
    std::vector<std::string> paused;
    int cancels = 0, waits = 0;
    void cancel() override { ++cancels; }
    void cancelActive() override { ++cancels; }
    void pause(const std::string& op) override { paused.push_back(op); }
    void wait() override { ++waits; }
  };
  auto m = std::make_shared<Maintenance>();
  s->semanticMaintenance = m;
  auto release = s->beginMemoryForeground("memory.recall");
  EXPECT_EQ(s->memoryForeground, 1);
  EXPECT_EQ(s->memoryEpoch, 1u);
  auto other = s->beginMemoryForeground("status");
  // Released while the recall is still running: the count must stay at 1, since "status" never
  // added to it.
  other();
  EXPECT_EQ(s->memoryForeground, 1);
  EXPECT_EQ(s->memoryEpoch, 1u);
  release();
  EXPECT_EQ(s->memoryForeground, 0);
  EXPECT_EQ(m->paused, std::vector<std::string>{"memory.recall"});
  s->Close();
  // cancel and cancelActive share this counter, so 2 is the total of both.
  EXPECT_EQ(m->cancels, 2);
  EXPECT_EQ(m->waits, 1);
}

TEST(Server, ServiceStubsRefuseWithTheirCodes) {
  Node node;
  auto s = node.open();
  // The stubs never look into the request; the record itself belongs to
  // the socket.
  alignas(Wire) static char storage[sizeof(Wire)] = {};
  // A reference needs an object to refer to, so aligned, zeroed static storage of the right size
  // stands in for a request.
  const Wire* none = reinterpret_cast<const Wire*>(storage);
  const Services& sv = s->services();
  EXPECT_EQ(errorText([&] { sv.memory->Memory(*s, *none); }), "unsupported_memory_operation");
  EXPECT_EQ(CodeOf([&] { sv.memory->MemoryAccess(*s, *none); }), "memory_access_operation_denied");
  EXPECT_EQ(CodeOf([&] { sv.memory->RuntimeRequest(*s, *none); }), "memory_runtime_unavailable");
  EXPECT_EQ(CodeOf([&] { sv.task->PrepareTaskRuntime(*s, *none); }), "task_runtime_not_configured");
  // An interval of 0 fails the setup check. The 5 seconds below pass it and reach the profile
  // load, which refuses with its own code.
  EXPECT_EQ(CodeOf([&] { sv.semantic->startSemanticMaintenance(*s, "net-1", std::chrono::nanoseconds(0)); }),
            "embedding_maintenance_setup");
  EXPECT_EQ(CodeOf([&] { sv.semantic->startSemanticMaintenance(*s, "net-1", std::chrono::seconds(5)); }),
            "semantic_installation_unavailable");
  EXPECT_EQ(CodeOf([&] { sv.wake->PowerIdentity(*s, "net-9", "dev-2"); }), "network_denied");
  s->Close();
  // The same call as before Close now gives another code, so the closed check comes ahead of the
  // operation's own checks.
  EXPECT_EQ(CodeOf([&] { sv.memory->MemoryAccess(*s, *none); }), "broker_closed");
  EXPECT_EQ(CodeOf([&] { sv.task->submitChat(*s, *none); }), "broker_closed");
  EXPECT_EQ(CodeOf([&] { sv.wake->WakeAMT(*s, *none); }), "broker_closed");
}

}  // namespace
}  // namespace security
