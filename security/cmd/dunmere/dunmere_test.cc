// Runs the built standalone broker as a user would: its flag table and
// modes, then serving a provisioned directory.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "security/broker/socket_fixture.h"
#include "security/broker/wire.h"
#include "security/json.h"
#include "securetransport/cmd/orvande/program_fixture.h"

namespace security::node {
namespace {

using testing::LineClient;

Result dunmere(const std::vector<std::string>& args) { return run(args, DUNMERE_PROGRAM); }

// A directory provisioned by the standalone broker itself.
struct StandaloneDir {
  TempDir base;
  std::string dir = base.path() + "/node";
  std::string socket = dir + "/broker.sock";
  StandaloneDir() {
    Result r = dunmere({"-provision", "-directory", dir, "-device", "dev1", "-network", "net1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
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
      {{"-audit-profile", "-directory", d, "-network", "other"}, 1, "profile_audit_failed\n"},
      {{"-join-installation", "-directory", d + "-j", "-network", "n"}, 1, "invalid_installation_role\n"},
      {{"-join-installation", "-directory", d + "-j", "-socket", "/run/x"}, 1, "invalid_installation_role\n"},
      {{"-join-installation", "-directory", d + "-j", "-provision"}, 1, "invalid_installation_role\n"},
      {{"-join-installation", "-directory", d + "-k", "-device", "joiner"}, 0, "", true},
      {{"-provision", "-directory", d}, 1, "provision_failed\n"},
      {{"-provision", "-directory", d + "-p", "-device", "d", "-network", "n", "-socket", "/run/x"}, 0, ""},
      {{"-directory", d, "-protected-owner-uid", "0", "-socket", "/run/x.sock"}, 1,
       "protected_boundary_unavailable\n"},
      {{"-directory", d, "-protected-owner-uid", "1000"}, 1, "protected_boundary_unavailable\n"},
      {{"-directory", d + "-missing"}, 1, "broker_state_unavailable\n"},
  };
  for (const Case& c : cases) {
    const Result r = dunmere(c.args);
    const std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : "");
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

}  // namespace
}  // namespace security::node
