// Runs the built node program as a user would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "security/broker/server.h"
#include "security/broker/status.h"
#include "security/broker/vault.h"
#include "security/cmd/startup/flags.h"
#include "security/cmd/startup/program_fixture.h"
#include "security/encoding.h"
#include "security/journal.h"
#include "security/ledger_fixture.h"
#include "security/session_proof.h"
#include "security/unix_time.h"
#include "securetransport/cmd/orvande/node.h"

namespace security::node {
namespace {

TEST(Program, ProvisionPrintsNothingAndRefusesAnExistingDirectory) {
  Provisioned p;
  EXPECT_TRUE(std::filesystem::exists(p.dir + "/policy.json"));
  LocalPolicy policy = Strict<LocalPolicy>(testing::readFile(p.dir + "/policy.json"));
  EXPECT_EQ(policy.device, "dev1");
  EXPECT_EQ(policy.networks.count("net1"), 1u);
  Result again = run({"-provision", "-directory", p.dir, "-device", "dev1", "-network", "net1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "provision_failed\n");
  EXPECT_EQ(again.out, "");
}

TEST(Program, CapabilitiesAndUpdateCapabilities) {
  const std::string caps = "{\"memory_runtime_protocol\":1,\"network_execution\":false,\"owner_ipc\":true}\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-capabilities"}, {"-capabilities", "-provision", "-directory", "/nowhere", "extra"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, caps);
    EXPECT_EQ(r.err, "");
  }

  std::string protocols = "{";
  for (const auto& [name, n] : UpdateProtocols()) {
    protocols += (protocols.size() > 1 ? "," : "") + std::string("\"") + name + "\":" + std::to_string(n);
  }
  protocols += "}\n";
  ASSERT_GT(protocols.size(), 3u);
  for (const char* flag : {"-update-capabilities", "--update-capabilities=true"}) {
    Result r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, protocols) << flag;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"-update-capabilities", "-capabilities"},
                                                                {"-update-capabilities", "extra"},
                                                                {"-directory=/x", "-update-capabilities"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, "") << args[1];
  }
}

TEST(Program, ConflictingFlagsPrintTheirModesCode) {
  Provisioned p;
  const std::string d = p.dir;
  const std::string sha(64, 'a');
  // The setup modes that call into the installation name the cause on a
  // second line; every other failure prints its code alone.
  struct Case {
    std::vector<std::string> args;
    const char* code;
    const char* cause = nullptr;
  };
  const std::vector<Case> cases = {
      {{"-upgrade-memory-profile=/p", "-directory", d, "extra"}, "invalid_memory_upgrade_context"},
      {{"-upgrade-memory-profile=/p", "-directory", d, "-capabilities"}, "invalid_memory_upgrade_context"},
      {{"-upgrade-memory-profile=/p", "-directory", d, "-protected-owner-uid=0"}, "invalid_memory_upgrade_context"},
      {{"-expected-memory-profile-sha", sha, "-directory", d}, "invalid_memory_upgrade_context"},
      {{"-initialize-fresh-memory-network=net1", "-directory", d, "-device=x"}, "invalid_fresh_memory_context"},
      {{"-initialize-fresh-memory-network=net1", "-install-memory-profile=/p"}, "invalid_fresh_memory_context"},
      {{"-install-memory-profile=/p", "-directory", d, "-allow-loopback-runtime"},
       "invalid_memory_installation_context"},
      {{"-install-memory-profile=/p", "-directory", d, "extra"}, "invalid_memory_installation_context"},
      {{"-audit-profile", "-directory", d, "-device", "dev1"}, "invalid_audit_context"},
      {{"-audit-profile", "-directory", d, "-socket", "/run/x"}, "invalid_audit_context"},
      {{"-join-installation", "-directory", d + "-j", "-network", "n"}, "invalid_installation_role"},
      {{"-join-installation", "-directory", d + "-j", "-protected-owner-uid", "1000"}, "invalid_installation_role"},
      {{"-provision", "-directory", d + "-p", "-native-task-network", "n"}, "invalid_installation_role"},
      // The modes themselves fail without their inputs.
      {{"-upgrade-memory-profile=/p", "-expected-memory-profile-sha", "short", "-directory", d},
       "semantic_upgrade_failed", "semantic_upgrade_expected"},
      {{"-initialize-fresh-memory-network=net1", "-directory", d + "/"}, "fresh_memory_setup_failed"},
      {{"-install-memory-profile=/p", "-directory", d}, "semantic_installation_failed", "semantic_installation_input"},
      {{"-audit-profile", "-directory", d + "-missing"}, "profile_audit_failed", "internal_error"},
      {{"-audit-profile", "-directory", d}, "profile_audit_failed", "audit_existing_ledger_required"},
      // Serving.
      {{"-directory", d, "-protected-owner-uid", "0", "-socket", "/run/x.sock"}, "protected_boundary_unavailable"},
      {{"-directory", d, "-protected-owner-uid", "1000"}, "protected_boundary_unavailable"},
      {{"-directory", d, "-protected-owner-uid", "4294968296", "-socket", "/run/x.sock"},
       "protected_boundary_unavailable"},
      {{"-directory", d, "-native-task-network", "a", "-native-memory-network", "b"}, "native_role_network_mismatch"},
      {{"-directory", d + "-missing"}, "broker_state_unavailable"},
      {{"-directory", d, "-native-task-network", "net1"}, "task_installation_setup_failed"},
      {{"-directory", d, "-native-memory-network", "net1"}, "broker_state_unavailable"},
  };
  for (const auto& tc : cases) {
    Result r = run(tc.args);
    EXPECT_EQ(r.status, 1) << tc.args[0] << " " << tc.code;
    EXPECT_EQ(r.err, std::string(tc.code) + "\n" + (tc.cause ? std::string(tc.cause) + "\n" : "")) << tc.args[0];
    EXPECT_EQ(r.out, "") << tc.args[0];
  }
  // Refused modes created nothing.
  EXPECT_FALSE(std::filesystem::exists(d + "-j"));
  EXPECT_FALSE(std::filesystem::exists(d + "-p"));
}

TEST(Program, JoinInstallationPrintsItsScope) {
  TempDir base;
  Result r = run({"-join-installation", "-directory", base.path() + "/j", "-device", "laptop-7", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  JoiningScope scope = Strict<JoiningScope>(r.out.substr(0, r.out.size() - 1));
  EXPECT_EQ(scope.device, "laptop-7");
  EXPECT_EQ(scope.network.rfind("installation-", 0), 0u);
  EXPECT_EQ(r.out, Canonical(scope) + "\n");
}

TEST(Program, CommandLineErrors) {
  Result bad = run({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("initial owner-local provisioning only"), std::string::npos);
  Result help = run({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, usage(ORVANDE_PROGRAM));
}

TEST(Program, OwnerUIDRange) {
  for (int64_t uid : {int64_t(1), int64_t(1000), kMaxOwnerUID}) EXPECT_TRUE(protectedOwnerInRange(uid)) << uid;
  for (int64_t uid : {int64_t(0), int64_t(4294967295), int64_t(4294968296), int64_t(1) << 40}) {
    EXPECT_FALSE(protectedOwnerInRange(uid)) << uid;
  }
}

std::string stateKey(int i) { return "velmoren-device-v1-" + Hash(std::to_string(i)) + ".state"; }

TEST(Program, ServesTheSocketAndStopsOnSignal) {
  Provisioned p;
  Child server = start({"-directory", p.dir});
  ASSERT_TRUE(waitForSocket(p.socket));

  const std::string status = ask(p.socket, "{\"op\":\"status\"}");
  EXPECT_NE(status.find("\"device\":\"dev1\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"memory_runtime_protocol\":1"), std::string::npos) << status;
  EXPECT_EQ(status.find("\"allowed\""), std::string::npos) << status;

  // A second server on the same directory cannot take the ledger's lock.
  Result second = run({"-directory", p.dir});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "broker_state_unavailable\n");
  EXPECT_EQ(ask(p.socket, "{\"op\":\"status\"}"), status);

  // The vault round trip.
  EXPECT_EQ(ask(p.socket, "{\"op\":\"vault.read\",\"key\":\"" + stateKey(0) + "\"}"),
            "{\"allowed\":true,\"value\":null}");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ask(p.socket, "{\"op\":\"vault.write\",\"key\":\"" + stateKey(i) + "\",\"value\":\"v" +
                                std::to_string(i) + "\"}"),
              "{\"allowed\":true}");
  }
  EXPECT_EQ(ask(p.socket, "{\"op\":\"vault.read\",\"key\":\"" + stateKey(3) + "\"}"),
            "{\"allowed\":true,\"value\":\"v3\"}");
  EXPECT_EQ(ask(p.socket, "{\"op\":\"vault.write\",\"key\":\"" + stateKey(8) + "\",\"value\":\"x\"}"),
            "{\"allowed\":false,\"code\":\"protected_state_write_failed\"}");
  EXPECT_EQ(ask(p.socket, "{\"op\":\"vault.read\",\"key\":\"bad\"}"),
            "{\"allowed\":false,\"code\":\"protected_state_unavailable\"}");

  // Proofs once the origin is pinned.
  LocalPolicy policy = Strict<LocalPolicy>(testing::readFile(p.dir + "/policy.json"));
  const std::string audience = "https://app.example.test/";
  SessionContext session;
  session.version = 1;
  session.kind = "session";
  session.purpose = "bind";
  session.audience = audience;
  session.network = "net1";
  session.device = "dev1";
  session.loginDevice = "dev1";
  session.requestID = "request-00000001";
  session.nonce = EncodeURL(std::string(32, 'n'));
  session.generation = 1;
  session.resultKeyHash = Hash("k");
  session.issued = unixNow();
  session.expires = session.issued + 30;
  const std::string sessionLine = "{\"op\":\"session.proof\",\"session\":" + Canonical(session) + "}";
  EXPECT_EQ(ask(p.socket, sessionLine), "{\"allowed\":false,\"code\":\"session_origin_not_pinned\"}");
  privateJSON(p.dir + "/session-origin.json", SessionOrigin{audience});
  const std::string proof = ask(p.socket, sessionLine);
  EXPECT_NE(proof.find("\"allowed\":true"), std::string::npos) << proof;
  EXPECT_NE(proof.find("\"public_key\":\"" + policy.deviceKey + "\""), std::string::npos) << proof;

  RememberedContext remembered;
  remembered.version = 1;
  remembered.kind = "remembered-session";
  remembered.purpose = "login";
  remembered.audience = audience;
  remembered.network = "net1";
  remembered.device = "dev1";
  remembered.requestID = "request-00000002";
  remembered.publicKey = policy.deviceKey;
  remembered.nonce = EncodeURL(std::string(32, 'm'));
  remembered.resultKeyHash = Hash("k");
  remembered.issued = unixNow();
  remembered.expires = remembered.issued + 30;
  const std::string rproof =
      ask(p.socket, "{\"op\":\"remembered.proof\",\"remembered\":" + Canonical(remembered) + "}");
  EXPECT_NE(rproof.find("\"allowed\":true,\"proof\":{\"body\":\"" + Encode(Canonical(remembered)) + "\""),
            std::string::npos)
      << rproof;
  EXPECT_EQ(ask(p.socket, "{\"op\":\"remembered.proof\"}"),
            "{\"allowed\":false,\"code\":\"missing_remembered_context\"}");

  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  EXPECT_EQ(drain(server.out), "");
  EXPECT_EQ(drain(server.err), "");
  EXPECT_EQ(waitFor(server.pid), 0);
  EXPECT_FALSE(std::filesystem::exists(p.socket));

  // Everything the node created is private to its user, whatever the
  // caller's file-creation mask.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(p.dir)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }

  // The offline audit after one serve.
  Result audit = run({"-audit-profile", "-directory", p.dir, "-allow-loopback-runtime", "extra"});
  EXPECT_EQ(audit.status, 0) << audit.err;
  ProfileAudit expected;
  expected.device = "dev1";
  expected.deviceKey = policy.deviceKey;
  expected.policyRevision = policy.revision;
  ProfileAudit got = Strict<ProfileAudit>(audit.out.substr(0, audit.out.size() - 1));
  EXPECT_EQ(audit.out, Canonical(got) + "\n");
  EXPECT_EQ(got.device, "dev1");
  EXPECT_EQ(got.deviceKey, policy.deviceKey);
  EXPECT_EQ(audit.out.rfind("{\"audit_protocol\":1,\"device\":\"dev1\",\"device_key\":", 0), 0u) << audit.out;
}

TEST(Program, SigintStopsToo) {
  Provisioned p;
  Child server = start({"-directory", p.dir});
  ASSERT_TRUE(waitForSocket(p.socket));
  ASSERT_EQ(::kill(server.pid, SIGINT), 0);
  EXPECT_EQ(waitFor(server.pid), 0);
  EXPECT_FALSE(std::filesystem::exists(p.socket));
  drain(server.out);
  drain(server.err);
  // A stale socket file does not stop the next start.
  Child again = start({"-directory", p.dir});
  ASSERT_TRUE(waitForSocket(p.socket));
  EXPECT_NE(ask(p.socket, "{\"op\":\"status\"}").find("\"device\":\"dev1\""), std::string::npos);
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(waitFor(again.pid), 0);
  drain(again.out);
  drain(again.err);
}

// A node torn just before the last newline of its ledger starts again: the
// unacknowledged record is cut and the open goes on. A damaged last newline
// still refuses the start, and the ledger is left as it is.
TEST(Program, StartsAfterTheLedgerWasTornBeforeItsLastNewline) {
  Provisioned p;
  const std::string ledger = p.dir + "/" + kLedgerDir + "/" + kJournalLog;
  auto serve = [&] {
    Child server = start({"-directory", p.dir});
    const bool up = waitForSocket(p.socket);
    EXPECT_TRUE(up);
    if (up) {
      EXPECT_NE(ask(p.socket, "{\"op\":\"status\"}").find("\"device\":\"dev1\""), std::string::npos);
    }
    ::kill(server.pid, SIGTERM);
    EXPECT_EQ(waitFor(server.pid), 0);
    drain(server.out);
    return drain(server.err);
  };
  ASSERT_EQ(serve(), "");
  const std::string whole = testing::readFile(ledger);
  ASSERT_GE(whole.size(), 2u);
  ASSERT_EQ(whole.back(), '\n');
  const std::string withoutNewline = whole.substr(0, whole.size() - 1);
  const std::string earlier = whole.substr(0, withoutNewline.rfind('\n') + 1);  // every line but the last
  const struct {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"last newline missing", withoutNewline, ""},
      {"last newline changed", withoutNewline + "x", "broker_state_unavailable"},
  };
  for (const auto& c : cases) {
    testing::writeFile(ledger, c.bytes);
    if (*c.code == '\0') {
      EXPECT_EQ(serve(), "") << c.name;
      // The cut record (the policy, the last the open wrote) was written
      // again by the next open, and the ledger opens once more.
      const std::string after = testing::readFile(ledger);
      EXPECT_EQ(after.substr(0, earlier.size()), earlier) << c.name;
      EXPECT_EQ(testing::splitLines(after).size(), testing::splitLines(whole).size()) << c.name;
      EXPECT_TRUE(!after.empty() && after.back() == '\n') << c.name;
      EXPECT_EQ(serve(), "") << c.name;
      continue;
    }
    Result r = run({"-directory", p.dir});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, std::string(c.code) + "\n") << c.name;
    EXPECT_EQ(testing::readFile(ledger), c.bytes) << c.name;
  }
}

// A stop sent the moment the socket appears ends the node cleanly: the
// handler is in place before the socket exists, so the default action never
// kills the node and leaves the socket behind.
TEST(Program, StopTheMomentTheSocketAppears) {
  Provisioned p;
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child server = start({"-directory", p.dir});
    // Watch without sleeping so the signal follows the socket's creation
    // as closely as this process can.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (::lstat(p.socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::kill(server.pid, sig), 0);
    EXPECT_EQ(waitFor(server.pid), 0);
    EXPECT_FALSE(std::filesystem::exists(p.socket));
    drain(server.out);
    EXPECT_EQ(drain(server.err), "");
  }
}

}  // namespace
}  // namespace security::node
