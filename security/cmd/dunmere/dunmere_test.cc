// Runs the built standalone broker as a user would: its flag table and
// modes, then serving a provisioned directory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "security/broker/invite.h"
#include "security/broker/join.h"
#include "security/broker/pairing.h"
#include "security/broker/serve.h"
#include "security/broker/server.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/wire.h"
#include "security/cmd/startup/program_fixture.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/json.h"
#include "security/unix_time.h"
#include "security/writer.h"

namespace security::node {
namespace {

using testing::LineClient;

Result dunmere(const std::vector<std::string>& args) { return run(args, DUNMERE_PROGRAM); }

// A directory provisioned by the standalone broker itself.
struct StandaloneDir : Provisioned {
  explicit StandaloneDir(const std::string& device = "dev1", const std::string& network = "net1")
      : Provisioned(device, network, DUNMERE_PROGRAM) {}
};

TEST(Dunmere, FlagsAndModes) {
  StandaloneDir p;
  const std::string d = p.dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or the start of the usage for "Usage"
    bool out = false; // prints a JSON object
  } cases[] = {
      {{"-h"}, 0, "Usage"},
      {{"--help"}, 0, "Usage"},
      {{"-capabilities"}, 2, "flag provided but not defined: -capabilities\nUsage"},
      {{"--native-task-network=n"}, 2, "flag provided but not defined: -native-task-network\nUsage"},
      {{"-protected-owner-uid=x"}, 2, "invalid value \"x\" for flag -protected-owner-uid: parse error\nUsage"},
      {{"-provision=maybe"}, 2, "invalid boolean value \"maybe\" for -provision: parse error\nUsage"},
      // An audit with a role or socket flag says nothing at all.
      {{"-audit-profile", "-directory", d, "-socket", "/run/x.sock"}, 1, ""},
      {{"-audit-profile", "-directory", d, "-provision"}, 1, ""},
      {{"-audit-profile", "-directory", d, "-join-installation"}, 1, ""},
      {{"-audit-profile", "-directory", d, "-protected-owner-uid", "0"}, 1, ""},
      // Never served: no ledger yet.
      {{"-audit-profile", "-directory", d, "-network", "other"},
       1,
       "profile_audit_failed\naudit_existing_ledger_required\n"},
      {{"-audit-profile", "-directory", d + "-missing"}, 1, "profile_audit_failed\nprivate_directory_missing\n"},
      {{"-join-installation", "-directory", d + "-j", "-network", "n"},
       1,
       "invalid_installation_role\nnetwork_not_allowed\n"},
      {{"-join-installation", "-directory", d + "-j", "-socket", "/run/x"},
       1,
       "invalid_installation_role\nsocket_not_allowed\n"},
      {{"-join-installation", "-directory", d + "-j", "-provision"},
       1,
       "invalid_installation_role\nprovision_not_allowed\n"},
      {{"-join-installation", "-directory", d + "-k", "-device", "joiner"}, 0, "", true},
      {{"-provision", "-directory", d}, 1, "provision_failed\nprivate_directory_exists\n"},
      {{"-provision", "-directory", d + "-p", "-device", "d", "-network", "n", "-socket", "/run/x"}, 0, ""},
      {{"-directory", d, "-protected-owner-uid", "0", "-socket", "/run/x.sock"},
       1,
       "protected_boundary_unavailable\nprotected_owner_uid_range\n"},
      {{"-directory", d, "-protected-owner-uid", "1000"},
       1,
       "protected_boundary_unavailable\nprotected_socket_required\n"},
      {{"-directory", d + "-missing"}, 1, "broker_state_unavailable\nprivate_directory_missing\n"},
      {{"-directory", "relative"}, 1, "broker_socket_unavailable\nabsolute_directory_required\n"},
      {{}, 1, "broker_state_unavailable\ndirectory_required\n"},
  };
  for (const Case& c : cases) {
    const Result r = dunmere(c.args);
    const std::string what =
        c.args.empty() ? "no arguments" : c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : "");
    EXPECT_EQ(r.status, c.status) << what;
    if (c.err.size() >= 5 && c.err.substr(c.err.size() - 5) == "Usage") {
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << what;
      EXPECT_NE(r.err.find("проверить приватный снимок без запуска службы"), std::string::npos) << what;
      EXPECT_EQ(r.err.find("allow-loopback-runtime"), std::string::npos) << what << ": a node-only flag in the usage";
    } else {
      EXPECT_EQ(r.err, c.err) << what;
    }
    EXPECT_EQ(!r.out.empty(), c.out) << what << ": " << r.out;
  }
  EXPECT_TRUE(std::filesystem::exists(d + "-p/policy.json")) << "provisioning ignores the socket flag";
  EXPECT_TRUE(std::filesystem::exists(d + "-k/policy.json"));
  EXPECT_FALSE(std::filesystem::exists(d + "-j"));
}

// A served standalone broker, stopped by SIGTERM at the end.
struct Served {
  StandaloneDir p;
  Child child;
  Served() {
    child = start({"-directory", p.dir}, 0, DUNMERE_PROGRAM);
    EXPECT_TRUE(waitForSocket(p.socket));
  }
  std::string ask(const std::string& line) const { return testing::askOnce(p.socket, line); }
  int stop() {
    EXPECT_EQ(::kill(child.pid, SIGTERM), 0);
    drain(child.out);
    const std::string err = drain(child.err);
    EXPECT_EQ(err, "");
    return waitFor(child.pid);
  }
};

Intent localIntent(const std::string& id, const std::string& action = "run") {
  Intent i = testing::runIntent(id);
  i.network = "net1";
  i.sender = "dev1";
  i.target = "dev1";
  i.action = action;
  return i;
}

TEST(Dunmere, ServesItsOperationsAndRefusesTheNodes) {
  Served s;
  // The fifteen keys of the status, nothing else.
  const json::Value status = json::ParseStrict(s.ask(R"({"op":"status"})"));
  std::set<std::string> keys;
  for (const auto& m : status.members) keys.insert(m.key);
  EXPECT_EQ(keys, (std::set<std::string>{"version", "device", "device_key", "policy_revision", "authority",
                                         "admission", "session_protocol", "remembered_protocol",
                                         "power_membership_protocol", "wake_amt_protocol", "wake_protocol",
                                         "desktop_signing", "file_protocol", "resource_protocol", "networks"}));
  EXPECT_EQ(testing::at(status, {"version"})->text, "linux-ingress-2");
  EXPECT_EQ(testing::at(status, {"wake_protocol"})->text, "2");
  ASSERT_EQ(testing::at(status, {"networks"})->items.size(), 1u);
  EXPECT_EQ(testing::at(status, {"networks"})->items[0].text, "net1");

  const std::string undecodable = s.ask(R"({"op":"status","no_such_field":1})");
  ASSERT_EQ(undecodable.rfind(R"({"allowed":false,"code":")", 0), 0u) << undecodable;
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"op":"task.chat.submit"})", R"({"allowed":false,"code":"operation_denied"})"},
      {R"({"op":"memory.status","network":"net1"})", R"({"allowed":false,"code":"operation_denied"})"},
      {R"({"op":"peer.join.begin"})", R"({"allowed":false,"code":"operation_denied"})"},
      {R"({"op":"memory.runtime.status"})", R"({"allowed":false,"code":"memory_runtime_unavailable"})"},
      {R"({"op":"memory.runtime.configure"})", R"({"allowed":false,"code":"memory_runtime_unavailable"})"},
      {R"({"op":"memory.runtime.stop"})", R"({"allowed":false,"code":"memory_runtime_unavailable"})"},
      {R"({"op":"wake.amt.status","network":"net1"})", R"({"allowed":true,"profiles":[],"protocol":1})"},
      {R"({"op":"wake.reserve","network":"net1","peer":"dev1"})", R"({"allowed":false,"code":"wake_request_denied"})"},
      {R"({"op":"vault.read","key":"bad"})", R"({"allowed":false,"code":"protected_state_unavailable"})"},
      // Node-only members make the line undecodable, whatever the operation.
      {R"({"op":"task.chat.submit","task_submission":{"request_id":"r","source":{"provider":"p","project":"q","thread":"t"},"input":"hi"}})",
       undecodable},
      {R"({"op":"status","query":"x"})", undecodable},
      {R"({"op":"status","message_ids":["a"]})", undecodable},
  };
  for (const Case& c : cases) EXPECT_EQ(s.ask(c.line), c.reply) << c.line;

  // Intents: the question answer is no action of this program, and an
  // intent carrying one cannot be decoded.
  Wire prepare;
  prepare.op = "prepare";
  prepare.intent = localIntent("cmd-q", "question_answer");
  prepare.intent->type = "question_answer";
  EXPECT_EQ(s.ask(Canonical(prepare)), R"({"allowed":false,"code":"local_sender_only"})");
  prepare.intent = localIntent("cmd-q2");
  prepare.intent->questionAnswer = QuestionAnswer{1, "turn-1", std::string(64, 'a'), "{}"};
  EXPECT_EQ(s.ask(Canonical(prepare)), undecodable);

  // A durable dispatch: admitted without owner queries, one finish line.
  struct Finish {
    const char* line;
    const char* state;
    const char* code;
  } finishes[] = {
      {R"({"op":"finish","state":"dispatched"})", "completed", "dispatch_acknowledged"},
      {R"({"op":"finish","state":"failed"})", "failed", "dispatch_failed"},
      {R"({"op":"dispatch.owner","query":"x"})", "unknown", "dispatch_unconfirmed"},
      {R"({"op":"dispatch.owner"})", "unknown", "dispatch_unconfirmed"},
  };
  int n = 0;
  for (const Finish& f : finishes) {
    const Intent intent = localIntent("cmd-" + std::to_string(++n));
    const Envelope env = testing::preparedOn(s.p.socket, intent);
    LineClient c(s.p.socket);
    c.write(testing::dispatchRequest("dispatch", intent, env) + "\n");
    EXPECT_EQ(c.line(), R"({"admitted":true,"code":"durable_dispatch_admitted"})") << f.line;
    c.write(std::string(f.line) + "\n");
    const testing::ReceiptLine receipt = Strict<testing::ReceiptLine>(c.line());
    EXPECT_EQ(receipt.code, "dispatch_receipt") << f.line;
    const Receipt r = Strict<Receipt>(Decode(receipt.receipt.body, -1));
    EXPECT_EQ(r.outcome.state, f.state) << f.line;
    EXPECT_EQ(r.outcome.code, f.code) << f.line;
  }
  EXPECT_EQ(s.stop(), 0);

  // After one serve the audit reads the ledger; the device and network
  // flags are ignored.
  const Result audit = dunmere({"-audit-profile", "-directory", s.p.dir, "-network", "other", "-device", "x"});
  EXPECT_EQ(audit.status, 0) << audit.err;
  EXPECT_EQ(audit.out.rfind(R"({"audit_protocol":1,"device":"dev1",)", 0), 0u) << audit.out;
}

// The node program and the standalone broker serve one private directory in
// turn: what the node recorded without writer or task records is served.
TEST(Dunmere, ServesADirectoryTheNodeServed) {
  Provisioned p;
  Child node = start({"-directory", p.dir});
  ASSERT_TRUE(waitForSocket(p.socket));
  EXPECT_NE(testing::askOnce(p.socket, R"({"op":"status"})").find("\"device\":\"dev1\""), std::string::npos);
  ASSERT_EQ(::kill(node.pid, SIGTERM), 0);
  drain(node.out);
  drain(node.err);
  ASSERT_EQ(waitFor(node.pid), 0);
  ::unlink(p.socket.c_str());

  Child standalone = start({"-directory", p.dir}, 0, DUNMERE_PROGRAM);
  ASSERT_TRUE(waitForSocket(p.socket));
  EXPECT_NE(testing::askOnce(p.socket, R"({"op":"status"})").find("\"version\":\"linux-ingress-2\""),
            std::string::npos);
  ASSERT_EQ(::kill(standalone.pid, SIGTERM), 0);
  drain(standalone.out);
  EXPECT_EQ(drain(standalone.err), "");
  EXPECT_EQ(waitFor(standalone.pid), 0);
}

// The standalone broker started on a directory whose policy or keys are not
// private files: what it printed and its status once it has exited, or
// status -1 when it came up serving instead (it is stopped then).
Result startRefused(const std::string& dir, const std::string& socket) {
  Child c = start({"-directory", dir}, 0, DUNMERE_PROGRAM);
  Result r;
  for (int i = 0; i < 400; ++i) {
    int st = 0;
    if (::waitpid(c.pid, &st, WNOHANG) == c.pid) {
      r.out = drain(c.out);
      r.err = drain(c.err);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return r;
    }
    struct stat sock {};
    if (::lstat(socket.c_str(), &sock) == 0) {
      ::kill(c.pid, SIGTERM);
      drain(c.out);
      drain(c.err);
      waitFor(c.pid);
      ::unlink(socket.c_str());
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(c.pid, SIGKILL);
  drain(c.out);
  drain(c.err);
  waitFor(c.pid);
  return r;
}

// The keys and the policy are taken only from private files, as the node
// program takes them: a file that others may read, a link or a file of
// another user stops the start before anything is served.
TEST(Dunmere, RefusesPolicyOrCredentialsThatAreNotPrivate) {
  for (const char* name : {kPolicyFile, kCredentialsFile}) {
    struct Case {
      const char* what;
      std::function<void(const std::string&)> spoil;
      const char* cause;
    } cases[] = {
        {"mode 0644", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0644), 0); }, "private_file_mode"},
        {"symbolic link",
         [](const std::string& f) {
           ASSERT_EQ(::rename(f.c_str(), (f + ".real").c_str()), 0);
           ASSERT_EQ(::symlink((f + ".real").c_str(), f.c_str()), 0);
         },
         "private_file_link"},
        {"another owner", [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 12345, 12345), 0); },
         "private_file_owner"},
    };
    for (const auto& c : cases) {
      StandaloneDir s;
      c.spoil(s.dir + "/" + name);
      const Result r = startRefused(s.dir, s.socket);
      EXPECT_EQ(r.status, 1) << name << " " << c.what;
      EXPECT_EQ(r.out, "") << name << " " << c.what;
      EXPECT_EQ(r.err, std::string("broker_state_unavailable\n") + c.cause + "\n") << name << " " << c.what;
    }
  }
}

std::string codeOf(const std::string& line) {
  const json::Value v = json::ParseStrict(line);
  const json::Value* code = testing::at(v, {"code"});
  return code ? code->text : "";
}

bool allowed(const std::string& line) {
  const json::Value v = json::ParseStrict(line);
  const json::Value* a = testing::at(v, {"allowed"});
  return a != nullptr && a->boolean;
}

// What the standalone broker serves besides the three memory runtime
// operations, which answer their own refusal.
const std::set<std::string> kServed = {
    "status", "prepare", "dispatch", "result", "vault.read", "vault.write", "session.proof", "remembered.proof",
    "peer.invite", "peer.enroll", "peer.revoke", "peer.public", "desktop.prepare", "desktop.open", "desktop.result",
    "power.result", "power.prepare", "power.open", "power.peer", "power.network.root", "power.network.accept",
    "power.network.enable", "power.network.members", "wake.routes", "wake.signal", "wake.reserve", "wake.configure",
    "wake.amt.signal", "wake.amt.status", "wake.amt.configure", "wake.wol.configure"};
const std::set<std::string> kRuntime = {"memory.runtime.configure", "memory.runtime.stop", "memory.runtime.status"};

// Every operation of the node's socket, asked of the built standalone
// broker: its own are answered by their handlers (a refusal of the handler
// is an answer), the node's others are denied.
TEST(Dunmere, EveryOperationIsServedOrDenied) {
  std::set<std::string> table;
  for (const OperationName& o : Operations(true)) table.insert(std::string(o.name));
  std::set<std::string> expected = kServed;
  expected.insert(kRuntime.begin(), kRuntime.end());
  EXPECT_EQ(table, expected);

  Served s;
  std::set<std::string> asked;
  for (const OperationName& o : Operations(false)) {
    const std::string name(o.name);
    asked.insert(name);
    const std::string reply = s.ask(R"({"op":")" + name + R"("})");
    if (kRuntime.count(name)) {
      EXPECT_EQ(reply, R"({"allowed":false,"code":"memory_runtime_unavailable"})") << name;
    } else if (kServed.count(name)) {
      ASSERT_FALSE(reply.empty()) << name << ": no answer";
      EXPECT_NE(codeOf(reply), "operation_denied") << name << ": " << reply;
      EXPECT_NE(codeOf(reply), "internal_error") << name << ": " << reply;
    } else {
      EXPECT_EQ(reply, R"({"allowed":false,"code":"operation_denied"})") << name;
    }
  }
  for (const std::string& name : expected) EXPECT_EQ(asked.count(name), 1u) << name << " is no node operation";
  EXPECT_EQ(s.ask(R"({"op":"no.such.operation"})"), R"({"allowed":false,"code":"operation_denied"})");
  EXPECT_EQ(s.stop(), 0);
}

// The served operations that change or read state do so on the directory:
// a vault entry outlives a restart, an invitation is issued, and "result"
// answers the receipt a dispatch stored.
TEST(Dunmere, ServedOperationsWorkOnTheDirectory) {
  Served s;
  const std::string key = "velmoren-device-v1-" + std::string(64, 'c') + ".state";
  EXPECT_EQ(s.ask(R"({"op":"vault.write","key":")" + key + R"(","value":"kept"})"), R"({"allowed":true})");
  EXPECT_EQ(s.ask(R"({"op":"vault.read","key":")" + key + R"("})"), R"({"allowed":true,"value":"kept"})");

  const std::string invite = s.ask(R"({"op":"peer.invite","network":"net1"})");
  ASSERT_TRUE(allowed(invite)) << invite;
  const Invitation inv = decodePairLink(testing::at(json::ParseStrict(invite), {"link"})->text);
  EXPECT_EQ(inv.network, "net1");
  EXPECT_EQ(inv.target, "dev1");

  const Intent intent = localIntent("cmd-result");
  const Envelope env = testing::preparedOn(s.p.socket, intent);
  std::string dispatched;
  {
    LineClient c(s.p.socket);
    c.write(testing::dispatchRequest("dispatch", intent, env) + "\n");
    EXPECT_EQ(c.line(), R"({"admitted":true,"code":"durable_dispatch_admitted"})");
    c.write(R"({"op":"finish","state":"dispatched"})" "\n");
    dispatched = c.line();
  }
  const testing::ReceiptLine first = Strict<testing::ReceiptLine>(dispatched);
  const testing::ReceiptLine again =
      Strict<testing::ReceiptLine>(s.ask(testing::dispatchRequest("result", intent, env)));
  EXPECT_EQ(again.receipt, first.receipt);
  EXPECT_EQ(Strict<Receipt>(Decode(again.receipt.body, -1)).outcome.code, "dispatch_acknowledged");
  EXPECT_EQ(s.stop(), 0);

  // Served again: the vault entry and the receipt are still there.
  Child again2 = start({"-directory", s.p.dir}, 0, DUNMERE_PROGRAM);
  ASSERT_TRUE(waitForSocket(s.p.socket));
  EXPECT_EQ(testing::askOnce(s.p.socket, R"({"op":"vault.read","key":")" + key + R"("})"),
            R"({"allowed":true,"value":"kept"})");
  EXPECT_EQ(Strict<testing::ReceiptLine>(
                testing::askOnce(s.p.socket, testing::dispatchRequest("result", intent, env)))
                .receipt,
            first.receipt);
  ASSERT_EQ(::kill(again2.pid, SIGINT), 0);
  drain(again2.out);
  EXPECT_EQ(drain(again2.err), "");
  EXPECT_EQ(waitFor(again2.pid), 0);
}

// Either stop signal ends serving with status 0, even with a client that
// never finished its line; the socket is gone and the directory can be
// served again at once.
TEST(Dunmere, StopSignalsEndServingCleanly) {
  StandaloneDir p;
  for (int sig : {SIGTERM, SIGINT}) {
    Child child = start({"-directory", p.dir}, 0, DUNMERE_PROGRAM);
    ASSERT_TRUE(waitForSocket(p.socket)) << sig;
    LineClient idle(p.socket);
    idle.write(R"({"op":"sta)");
    EXPECT_NE(testing::askOnce(p.socket, R"({"op":"status"})").find("linux-ingress-2"), std::string::npos);
    ASSERT_EQ(::kill(child.pid, sig), 0);
    EXPECT_EQ(drain(child.out), "") << sig;
    EXPECT_EQ(drain(child.err), "") << sig;
    EXPECT_EQ(waitFor(child.pid), 0) << sig;
    struct stat st {};
    EXPECT_NE(::lstat(p.socket.c_str(), &st), 0) << sig << ": the socket outlived the program";
  }
}

// Records a writer lease in the directory's ledger through the node's own
// server and engine, as a peer's "security.writer.acquire" does on a node
// whose network has a managed writer.
void recordWriterLease(const std::string& dir) {
  LocalPolicy policy = Strict<LocalPolicy>(testing::readFile(dir + "/policy.json"));
  NetworkPolicy& network = policy.networks.at("net1");
  network.managedWriter = true;
  LocalGrant& local = network.grants.at(std::string(kLocalOwnerGrant));
  local.actions.push_back("security.writer.acquire");
  testing::writeFile(dir + "/policy.json", Canonical(policy));

  std::unique_ptr<Server> node = Server::OpenWithLocalRoles(dir, "", "");
  const int64_t now = unixNow();
  Grant g;
  g.version = 1;
  g.kind = "grant";
  g.network = "net1";
  g.id = std::string(kLocalOwnerGrant);
  g.revision = local.revision;
  g.subject = policy.device;
  g.subjectKey = policy.deviceKey;
  g.target = policy.device;
  g.actions = local.actions;
  g.resources = local.resources;
  g.notBefore = local.notBefore;
  g.expires = local.expires;
  const std::string payload = Canonical(WriterChange{1, Writer{}, 30, std::nullopt});
  Command c;
  c.version = 1;
  c.kind = "command";
  c.network = "net1";
  c.id = "lease-1";
  c.subject = policy.device;
  c.target = policy.device;
  c.grantID = g.id;
  c.grantRevision = g.revision;
  c.action = "security.writer.acquire";
  c.resource = local.resources.at(0);
  c.epoch = 1;
  c.issued = now;
  c.expires = now + 45;
  c.payloadHash = Hash(payload);
  SecretBytes owner = node->credentials.ownerKey();
  SecretBytes device = node->credentials.deviceKey();
  node->engine->Execute(Request{Sign(g, owner.view()), Sign(c, device.view())}, payload);
  node->Close();
}

// The node program and the standalone broker serve one private directory in
// turn, but a ledger holding the node's writer lease is not the standalone
// broker's to serve; the node still serves it.
TEST(Dunmere, RefusesALedgerWithTheNodesWriterRecords) {
  Provisioned p;
  ASSERT_NO_THROW(recordWriterLease(p.dir));
  const Result r = dunmere({"-directory", p.dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "broker_state_unavailable\njournal_recovery_required\n");
  struct stat st {};
  EXPECT_NE(::lstat(p.socket.c_str(), &st), 0) << "no socket for a state that did not open";

  Child node = start({"-directory", p.dir});
  ASSERT_TRUE(waitForSocket(p.socket));
  EXPECT_NE(testing::askOnce(p.socket, R"({"op":"status"})").find("\"device\":\"dev1\""), std::string::npos);
  ASSERT_EQ(::kill(node.pid, SIGTERM), 0);
  drain(node.out);
  EXPECT_EQ(drain(node.err), "");
  EXPECT_EQ(waitFor(node.pid), 0);
}

// A started program on a directory, stopped by SIGTERM when it goes.
struct Program {
  std::string socket;
  Child child;
  Program(const std::string& dir, const char* program) : socket(dir + "/broker.sock") {
    child = start({"-directory", dir}, 0, program);
    EXPECT_TRUE(waitForSocket(socket));
  }
  ~Program() { stop(); }
  int stop() {
    if (child.pid < 0) return -1;
    ::kill(child.pid, SIGTERM);
    drain(child.out);
    drain(child.err);
    const int status = waitFor(child.pid);
    child.pid = -1;
    return status;
  }
  std::string ask(const Wire& w) const { return testing::askOnce(socket, Canonical(w)); }
};

Wire op(const std::string& name) {
  Wire w;
  w.op = name;
  return w;
}

// Installation B joins A's network while the node program serves it (the
// join operations are the node's); A is served by the standalone broker
// throughout. Then the standalone broker serves B too: it proves A from the
// adopted join, prepares B's intent for A under the grant A's owner signed,
// and A's standalone broker admits and completes the dispatch.
TEST(Dunmere, PreparesForTheInstallationItJoined) {
  StandaloneDir aDir("desk-a", "net-a");
  const std::string dirA = aDir.dir;
  Provisioned b("lap-b", "net-b");
  Program a(dirA, DUNMERE_PROGRAM);
  PairPacket response;
  {
    Program node(b.dir, ORVANDE_PROGRAM);
    Wire invite = op("peer.invite");
    invite.network = "net-a";
    const std::string link = a.ask(invite);
    ASSERT_TRUE(allowed(link)) << link;
    const Invitation inv = decodePairLink(testing::at(json::ParseStrict(link), {"link"})->text);
    Wire begin = op("peer.join.begin");
    begin.invitation = inv;
    const std::string begun = node.ask(begin);
    ASSERT_TRUE(allowed(begun)) << begun;
    const json::Value request = json::ParseStrict(begun);
    Wire enroll = op("peer.enroll");
    enroll.pair = PairPacket{testing::at(request, {"request", "body"})->text,
                             testing::at(request, {"request", "mac"})->text};
    const std::string enrolled = a.ask(enroll);
    ASSERT_TRUE(allowed(enrolled)) << enrolled;
    const json::Value answer = json::ParseStrict(enrolled);
    response = PairPacket{testing::at(answer, {"pair", "body"})->text, testing::at(answer, {"pair", "mac"})->text};
    Wire adopt = op("peer.join.adopt");
    adopt.pair = response;
    ASSERT_EQ(node.ask(adopt), R"({"adopted":true,"allowed":true})");
    Wire finish = op("peer.join.finish");
    finish.key = inv.id;
    ASSERT_TRUE(allowed(node.ask(finish)));
    EXPECT_EQ(node.stop(), 0);
  }

  Program joined(b.dir, DUNMERE_PROGRAM);
  // The join operations stay the node's.
  EXPECT_EQ(codeOf(joined.ask(op("peer.join.pending"))), "operation_denied");
  Wire peer = op("peer.public");
  peer.network = "net-a";
  peer.peer = "desk-a";
  const LocalPolicy policyA = Strict<LocalPolicy>(testing::readFile(dirA + "/policy.json"));
  EXPECT_EQ(joined.ask(peer), R"({"allowed":true,"public_key":")" + policyA.deviceKey + R"("})");

  Intent intent;
  intent.type = "command";
  intent.id = "cmd-joined-1";
  intent.network = "net-a";
  intent.sender = "lap-b";
  intent.target = "desk-a";
  intent.action = "run";
  intent.text = "build it";
  struct Refused {
    const char* what;
    std::function<void(Intent&)> change;
    const char* code;
  } refusals[] = {
      {"a target B never joined", [](Intent& i) { i.target = "phone-c"; }, "joined_peer_denied"},
      {"a network B does not hold", [](Intent& i) { i.network = "net-x"; }, "joined_peer_denied"},
      {"another sender", [](Intent& i) { i.sender = "desk-a"; }, "joined_sender_denied"},
      {"the question answer", [](Intent& i) { i.type = i.action = "question_answer"; }, "joined_sender_denied"},
  };
  for (const Refused& r : refusals) {
    Wire prepare = op("prepare");
    prepare.intent = intent;
    r.change(*prepare.intent);
    EXPECT_EQ(joined.ask(prepare), std::string(R"({"allowed":false,"code":")") + r.code + R"("})") << r.what;
  }

  const Envelope env = testing::preparedOn(joined.socket, intent);
  EXPECT_EQ(env.request.grant, Strict<joinResponse>(Decode(response.body, -1)).grant);
  LineClient c(a.socket);
  c.write(testing::dispatchRequest("dispatch", intent, env) + "\n");
  EXPECT_EQ(c.line(), R"({"admitted":true,"code":"durable_dispatch_admitted"})");
  c.write(R"({"op":"finish","state":"dispatched"})" "\n");
  const testing::ReceiptLine receipt = Strict<testing::ReceiptLine>(c.line());
  EXPECT_EQ(receipt.code, "dispatch_receipt");
  const Receipt r = Strict<Receipt>(Decode(receipt.receipt.body, -1));
  EXPECT_EQ(r.outcome.state, "completed");
  EXPECT_EQ(joined.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace security::node
