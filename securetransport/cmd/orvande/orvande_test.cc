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
#include <functional>
#include <map>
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

// The fixture has provisioned the directory before the body runs, with dev1 and net1 as its
// defaults. The second run repeats those arguments, so the existing directory is the only ground
// for refusal.
TEST(Program, ProvisionPrintsNothingAndRefusesAnExistingDirectory) {
  Provisioned p;
  EXPECT_TRUE(std::filesystem::exists(p.dir + "/policy.json"));
  LocalPolicy policy = Strict<LocalPolicy>(testing::readFile(p.dir + "/policy.json"));
  EXPECT_EQ(policy.device, "dev1");
  EXPECT_EQ(policy.networks.count("net1"), 1u);
  Result again = run({"-provision", "-directory", p.dir, "-device", "dev1", "-network", "net1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "provision_failed\nprivate_directory_exists\n");
  EXPECT_EQ(again.out, "");
}

TEST(Program, CapabilitiesAndUpdateCapabilities) {
  const std::string caps = "{\"memory_runtime_protocol\":1,\"network_execution\":false,\"owner_ipc\":true}\n";
  // The capabilities flag wins over whatever stands beside it: with -provision, a directory and a
  // stray argument the answer is the same line and status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-capabilities"}, {"-capabilities", "-provision", "-directory", "/nowhere", "extra"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, caps);
    EXPECT_EQ(r.err, "");
  }

  // The expected line is built from the program's own table in its iteration order, so a new
  // protocol number needs no change here. A comma goes in once the text is longer than the opening
  // brace.
  std::string protocols = "{";
  for (const auto& [name, n] : UpdateProtocols()) {
    protocols += (protocols.size() > 1 ? "," : "") + std::string("\"") + name + "\":" + std::to_string(n);
  }
  protocols += "}\n";
  // An empty table would give a brace pair and a newline, three characters, and the comparisons
  // below would then prove nothing.
  ASSERT_GT(protocols.size(), 3u);
  for (const char* flag : {"-update-capabilities", "--update-capabilities=true"}) {
    Result r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, protocols) << flag;
  }
  // Unlike -capabilities, this flag must stand alone. A second flag or a positional argument,
  // before or after it, gives status 2 and no text on either stream.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-update-capabilities", "-capabilities"},
                                                                {"-update-capabilities", "extra"},
                                                                {"-directory=/x", "-update-capabilities"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, "") << args[1];
  }
}

// The entries under `root` with what each is and holds: a write, a new or
// removed entry or a change of mode shows as a difference.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat looks at a link itself and not at its target, so replacing a file by a link shows in
    // the mode. An entry that cannot be examined is left out.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // The time is kept to the nanosecond, so rewriting a file with the same bytes still shows. The
    // mode carries the file type as well as the permissions.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // Only regular files are read: a socket has no content to read, and a link would give that of
    // its target.
    if (S_ISREG(st.st_mode)) what += " " + Hash(testing::readFile(entry.path()));
    tree[entry.path().string()] = what;
  }
  return tree;
}

// Every failure prints its code, then its cause on a second line; a
// refused combination of flags names the first flag that does not belong,
// and writes nothing.
TEST(Program, ConflictingFlagsPrintTheirModesCode) {
  Provisioned p;
  const std::string d = p.dir;
  // As long as a SHA-256 in hex, so the case that uses it is refused for the missing upgrade flag
  // and not for the digest. The case with "short" covers a bad digest.
  const std::string sha(64, 'a');
  struct Case {
    std::vector<std::string> args;
    const char* code;
    const char* cause;
  };
  // The first group mixes a mode with something that does not belong to it, the next gives a mode
  // unusable inputs, and the last fails while serving. The owner 4294968296 is 2^32 + 1000: cut to
  // 32 bits it would pass as user 1000, so it must be refused at full width. The relative path
  // names the same directory as d, so only its form is at fault.
  const std::vector<Case> cases = {
      {{"-upgrade-memory-profile=/p", "-directory", d, "extra"},
       "invalid_memory_upgrade_context",
       "positional_argument_not_allowed"},
      {{"-upgrade-memory-profile=/p", "-directory", d, "-capabilities"},
       "invalid_memory_upgrade_context",
       "capabilities_not_allowed"},
      {{"-upgrade-memory-profile=/p", "-directory", d, "-protected-owner-uid=0"},
       "invalid_memory_upgrade_context",
       "protected_owner_uid_not_allowed"},
      {{"-expected-memory-profile-sha", sha, "-directory", d},
       "invalid_memory_upgrade_context",
       "upgrade_memory_profile_required"},
      {{"-initialize-fresh-memory-network=net1", "-directory", d, "-device=x"},
       "invalid_fresh_memory_context",
       "device_not_allowed"},
      {{"-initialize-fresh-memory-network=net1", "-install-memory-profile=/p"},
       "invalid_fresh_memory_context",
       "install_memory_profile_not_allowed"},
      {{"-install-memory-profile=/p", "-directory", d, "-allow-loopback-runtime"},
       "invalid_memory_installation_context",
       "allow_loopback_runtime_not_allowed"},
      {{"-install-memory-profile=/p", "-directory", d, "extra"},
       "invalid_memory_installation_context",
       "positional_argument_not_allowed"},
      {{"-audit-profile", "-directory", d, "-device", "dev1"}, "invalid_audit_context", "device_not_allowed"},
      {{"-audit-profile", "-directory", d, "-socket", "/run/x"}, "invalid_audit_context", "socket_not_allowed"},
      {{"-join-installation", "-directory", d + "-j", "-network", "n"},
       "invalid_installation_role",
       "network_not_allowed"},
      {{"-join-installation", "-directory", d + "-j", "-protected-owner-uid", "1000"},
       "invalid_installation_role",
       "protected_owner_uid_not_allowed"},
      {{"-provision", "-directory", d + "-p", "-native-task-network", "n"},
       "invalid_installation_role",
       "native_task_network_not_allowed"},
      // The modes themselves fail without their inputs.
      {{"-upgrade-memory-profile=/p", "-expected-memory-profile-sha", "short", "-directory", d},
       "semantic_upgrade_failed",
       "semantic_upgrade_expected"},
      {{"-initialize-fresh-memory-network=net1", "-directory", d + "/"},
       "fresh_memory_setup_failed",
       "fresh_memory_directory"},
      {{"-install-memory-profile=/p", "-directory", d}, "semantic_installation_failed", "semantic_installation_input"},
      {{"-audit-profile", "-directory", d}, "profile_audit_failed", "audit_existing_ledger_required"},
      {{"-provision", "-directory", d, "-device", "dev1", "-network", "net1"},
       "provision_failed",
       "private_directory_exists"},
      // Serving, refused for its arguments.
      {{"-directory", d, "-protected-owner-uid", "0", "-socket", "/run/x.sock"},
       "protected_boundary_unavailable",
       "protected_owner_uid_range"},
      {{"-directory", d, "-protected-owner-uid", "1000"},
       "protected_boundary_unavailable",
       "protected_socket_required"},
      {{"-directory", d, "-protected-owner-uid", "4294968296", "-socket", "/run/x.sock"},
       "protected_boundary_unavailable",
       "protected_owner_uid_range"},
      {{"-directory", d, "-native-task-network", "a", "-native-memory-network", "b"},
       "native_role_network_mismatch",
       "role_networks_differ"},
      {{}, "broker_state_unavailable", "directory_required"},
      {{"-directory", std::filesystem::relative(d).string()},
       "broker_socket_unavailable",
       "absolute_directory_required"},
      {{"-directory", d + "-missing"}, "broker_state_unavailable", "private_directory_missing"},
      {{"-audit-profile", "-directory", d + "-missing"}, "profile_audit_failed", "private_directory_missing"},
  };
  // Taken of the base and not of d alone, so that a directory such as d-j, d-p or d-missing
  // created by a refused mode would show too.
  const auto before = treeOf(p.base.path());
  for (const auto& tc : cases) {
    // An empty argument list has no first or last element to read, so it gets a label of its own.
    const std::string what = tc.args.empty() ? "no arguments" : tc.args[0] + " " + tc.args.back();
    Result r = run(tc.args);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, std::string(tc.code) + "\n" + tc.cause + "\n") << what;
    EXPECT_EQ(r.out, "") << what;
    // Every case is compared with the one snapshot from before the loop, since all of them run
    // against the same installation and none may change it.
    EXPECT_EQ(treeOf(p.base.path()), before) << what << ": a refused mode wrote";
  }
}

// A directory the node cannot read names its cause, for the audit and for
// serving alike, and a serve refused before the server opens leaves the
// directory as it was.
TEST(Program, UnreadableDirectoriesNameTheirCause) {
  const char* absent = "";  // an error text that a case leaves out
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    const char* audit;  // the audit's cause
    const char* serve;  // serving's first line and cause
    const char* serveCause;
  };
  // An ASSERT in a lambda leaves only that lambda. If a step of the damage fails, the failure is
  // recorded and the case still goes on to its runs.
  auto rename = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
  };
  // Each case spoils one thing and leaves the rest valid: the linked credentials, for example,
  // still lead to the real content. Mode 0640 shows that read access for the group alone is enough
  // for a refusal. Giving the policy to user 12345 needs the right to change a file's owner, so
  // that case fails under an ordinary account. A second hard link is reported with the same code
  // as a symbolic link.
  const std::vector<Case> cases = {
      {"policy readable by others",
       [](const std::string& dir) { ASSERT_EQ(::chmod((dir + "/policy.json").c_str(), 0644), 0); }, "private_file_mode",
       "broker_state_unavailable", "private_file_mode"},
      {"credentials readable by others",
       [](const std::string& dir) { ASSERT_EQ(::chmod((dir + "/credentials.json").c_str(), 0640), 0); },
       "private_file_mode", "broker_state_unavailable", "private_file_mode"},
      {"credentials through a link",
       [&](const std::string& dir) {
         rename(dir + "/credentials.json", dir + "/credentials.real");
         ASSERT_EQ(::symlink((dir + "/credentials.real").c_str(), (dir + "/credentials.json").c_str()), 0);
       },
       "private_file_link", "broker_state_unavailable", "private_file_link"},
      {"policy of another user",
       [](const std::string& dir) { ASSERT_EQ(::chown((dir + "/policy.json").c_str(), 12345, 12345), 0); },
       "private_file_owner", "broker_state_unavailable", "private_file_owner"},
      {"credentials with a second name",
       [](const std::string& dir) {
         ASSERT_EQ(::link((dir + "/credentials.json").c_str(), (dir + "/credentials.copy").c_str()), 0);
       },
       "private_file_link", "broker_state_unavailable", "private_file_link"},
      {"policy missing", [&](const std::string& dir) { rename(dir + "/policy.json", dir + "/policy.old"); },
       "private_file_missing", "broker_state_unavailable", "private_file_missing"},
      {"directory open to others", [](const std::string& dir) { ASSERT_EQ(::chmod(dir.c_str(), 0755), 0); }, absent,
       "broker_socket_unavailable", "private_directory_mode"},
      {"socket name taken by a file", [](const std::string& dir) { testing::writeFile(dir + "/broker.sock", ""); },
       absent, "broker_socket_unavailable", "unsafe_socket_path"},
      {"directory through a link",
       [&](const std::string& dir) {
         rename(dir, dir + "-real");
         ASSERT_EQ(::symlink((dir + "-real").c_str(), dir.c_str()), 0);
       },
       absent, "broker_socket_unavailable", "private_directory_link"},
  };
  for (const Case& c : cases) {
    // A new installation for each case, because the damage is not undone.
    Provisioned p;
    c.spoil(p.dir);
    // Taken after the damage, so that only what the node itself does can make a difference.
    const auto before = treeOf(p.base.path());
    Result served = run({"-directory", p.dir});
    EXPECT_EQ(served.status, 1) << c.name;
    EXPECT_EQ(served.err, std::string(c.serve) + "\n" + c.serveCause + "\n") << c.name;
    EXPECT_EQ(treeOf(p.base.path()), before) << c.name << ": the refused serve wrote";
    // The last three cases name no cause for the audit and check serving only.
    if (*c.audit == '\0') continue;
    Result audit = run({"-audit-profile", "-directory", p.dir});
    EXPECT_EQ(audit.status, 1) << c.name;
    EXPECT_EQ(audit.err, std::string("profile_audit_failed\n") + c.audit + "\n") << c.name;
  }
}

// Refusals met once the server opened name the lower layer's code: a role
// network whose memory D lacks, a policy older than the one the ledger
// recorded.
TEST(Program, ServingNamesTheStateItRefuses) {
  Provisioned p;
  struct Case {
    std::vector<std::string> args;
    const char* code;
    const char* cause;
  };
  // A freshly provisioned directory has no memory for net1, so all three roles meet the same
  // cause. Only the first line differs, as the task role reports its own set-up code.
  const std::vector<Case> roles = {
      {{"-directory", p.dir, "-native-memory-network", "net1"}, "broker_state_unavailable", "memory_not_initialized"},
      {{"-directory", p.dir, "-native-provider-network", "net1"}, "broker_state_unavailable", "memory_not_initialized"},
      {{"-directory", p.dir, "-native-task-network", "net1"},
       "task_installation_setup_failed",
       "memory_not_initialized"},
  };
  for (const Case& c : roles) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.err, std::string(c.code) + "\n" + c.cause + "\n") << c.args[2];
  }

  const std::string older = testing::readFile(p.dir + "/policy.json");
  // The policy goes from revision N to N + 1 with a later expiry, and one serve makes the ledger
  // record it. Putting the saved text back offers revision N again, which must be refused. Without
  // the serve in between, the ledger would know nothing newer than N.
  LocalPolicy policy = Strict<LocalPolicy>(older);
  ++policy.revision;
  policy.networks.at("net1").grants.begin()->second.expires += 60;
  privateJSON(p.dir + "/policy.json", policy);
  Child server = start({"-directory", p.dir});
  ASSERT_TRUE(waitForSocket(p.socket));
  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  EXPECT_EQ(waitFor(server.pid), 0);
  drain(server.out);
  EXPECT_EQ(drain(server.err), "");
  // Written only after the server has exited, so the next start is the first to meet the older
  // policy.
  privateJSON(p.dir + "/policy.json", Strict<LocalPolicy>(older));
  Result rolledBack = run({"-directory", p.dir});
  EXPECT_EQ(rolledBack.status, 1);
  EXPECT_EQ(rolledBack.err, "broker_state_unavailable\npolicy_rollback\n");
}

// Joining accepts a stray positional argument, which the memory upgrade and installation modes
// refuse.
TEST(Program, JoinInstallationPrintsItsScope) {
  TempDir base;
  Result r = run({"-join-installation", "-directory", base.path() + "/j", "-device", "laptop-7", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  JoiningScope scope = Strict<JoiningScope>(r.out.substr(0, r.out.size() - 1));
  EXPECT_EQ(scope.device, "laptop-7");
  // The program makes up the rest of the name, so the test can fix only its prefix.
  EXPECT_EQ(scope.network.rfind("installation-", 0), 0u);
  // Encoding the parsed scope again and comparing the whole output catches extra text, another
  // field order or a missing newline, even though the network name is not known beforehand.
  EXPECT_EQ(r.out, Canonical(scope) + "\n");
}

TEST(Program, CommandLineErrors) {
  Result bad = run({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // The error comes first and the usage text follows on the same stream. Asking for help prints
  // the usage alone, with status 0.
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("initial owner-local provisioning only"), std::string::npos);
  Result help = run({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, usage(ORVANDE_PROGRAM));
}

TEST(Program, OwnerUIDRange) {
  for (int64_t uid : {int64_t(1), int64_t(1000), kMaxOwnerUID}) EXPECT_TRUE(protectedOwnerInRange(uid)) << uid;
  // 4294967295 is 2^32 - 1, which as a 32-bit user id is the reserved value -1. 4294968296 would
  // become 1000 and 2^40 would become 0 if cut to 32 bits, so the check has to see all 64 bits.
  for (int64_t uid : {int64_t(0), int64_t(4294967295), int64_t(4294968296), int64_t(1) << 40}) {
    EXPECT_FALSE(protectedOwnerInRange(uid)) << uid;
  }
}

// Builds a well-formed vault key, a different one for each i. The read of "bad" below shows that a
// key without this form is refused.
std::string stateKey(int i) { return "velmoren-device-v1-" + Hash(std::to_string(i)) + ".state"; }

TEST(Program, ServesTheSocketAndStopsOnSignal) {
  Provisioned p;
  Child server = start({"-directory", p.dir});
  ASSERT_TRUE(waitForSocket(p.socket));

  const std::string status = ask(p.socket, "{\"op\":\"status\"}");
  EXPECT_NE(status.find("\"device\":\"dev1\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"memory_runtime_protocol\":1"), std::string::npos) << status;
  // A status reply carries no "allowed" field, unlike the vault and proof replies below.
  EXPECT_EQ(status.find("\"allowed\""), std::string::npos) << status;

  // A second server on the same directory cannot take the ledger's lock.
  Result second = run({"-directory", p.dir});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "broker_state_unavailable\njournal_in_use\n");
  // The same reply as before shows that the refused second start neither took over nor removed the
  // socket of the running server.
  EXPECT_EQ(ask(p.socket, "{\"op\":\"status\"}"), status);

  // The vault round trip.
  EXPECT_EQ(ask(p.socket, "{\"op\":\"vault.read\",\"key\":\"" + stateKey(0) + "\"}"),
            "{\"allowed\":true,\"value\":null}");
  // Keys 0 to 7 are all accepted and fill the vault. The ninth distinct key, 8, is refused further
  // down, while the values already stored can still be read.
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
  // The context is valid for 30 seconds from now, and the same line is sent twice, so both
  // requests must fall within that time.
  session.issued = unixNow();
  session.expires = session.issued + 30;
  const std::string sessionLine = "{\"op\":\"session.proof\",\"session\":" + Canonical(session) + "}";
  EXPECT_EQ(ask(p.socket, sessionLine), "{\"allowed\":false,\"code\":\"session_origin_not_pinned\"}");
  // The server is not started again between the two requests. The pinned origin is therefore
  // picked up while it runs, and this file is the only thing that turns the refusal into a proof.
  privateJSON(p.dir + "/session-origin.json", SessionOrigin{audience});
  const std::string proof = ask(p.socket, sessionLine);
  EXPECT_NE(proof.find("\"allowed\":true"), std::string::npos) << proof;
  // The key in the proof is compared with the one in the policy on disk, which ties the answer to
  // this installation.
  EXPECT_NE(proof.find("\"public_key\":\"" + policy.deviceKey + "\""), std::string::npos) << proof;

  RememberedContext remembered;
  remembered.version = 1;
  remembered.kind = "remembered-session";
  remembered.purpose = "login";
  remembered.audience = audience;
  remembered.network = "net1";
  remembered.device = "dev1";
  remembered.requestID = "request-00000002";
  // This context names the device key itself, where the session context above leaves it to the
  // reply.
  remembered.publicKey = policy.deviceKey;
  remembered.nonce = EncodeURL(std::string(32, 'm'));
  remembered.resultKeyHash = Hash("k");
  remembered.issued = unixNow();
  remembered.expires = remembered.issued + 30;
  const std::string rproof =
      ask(p.socket, "{\"op\":\"remembered.proof\",\"remembered\":" + Canonical(remembered) + "}");
  // The body must be the encoding of exactly the canonical text that was sent, so a field dropped,
  // added or changed on the way would show.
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
    // The mask keeps the bits of group and others: 0600 gives 0 and passes, 0640 gives 040 and
    // fails. The walk comes after the stop, when the files of the vault, the ledger and the pinned
    // origin are all in place.
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }

  // The offline audit after one serve.
  Result audit = run({"-audit-profile", "-directory", p.dir, "-allow-loopback-runtime", "extra"});
  // The audit accepts the loopback flag and a stray argument, though it refuses -device and
  // -socket. It runs after the server has exited.
  EXPECT_EQ(audit.status, 0) << audit.err;
  ProfileAudit expected;
  expected.device = "dev1";
  expected.deviceKey = policy.deviceKey;
  expected.policyRevision = policy.revision;
  ProfileAudit got = Strict<ProfileAudit>(audit.out.substr(0, audit.out.size() - 1));
  // Parsing and encoding again must give the same bytes, so the output is one canonical line with
  // nothing beside it.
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
  // The same directory is served again at once, so the stop by SIGINT also let go of the ledger's
  // lock. A lock still held would end this start with journal_in_use.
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
  // One whole round of start, question and stop, which returns what the node wrote to its error
  // stream. It uses EXPECT because ASSERT cannot leave a lambda that returns a value, and so the
  // child is still stopped and waited for when its socket never appeared.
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
  // The first round makes the ledger that the cases below cut, and shows that it opens cleanly
  // when whole.
  ASSERT_EQ(serve(), "");
  const std::string whole = testing::readFile(ledger);
  ASSERT_GE(whole.size(), 2u);
  ASSERT_EQ(whole.back(), '\n');
  const std::string withoutNewline = whole.substr(0, whole.size() - 1);
  // The search runs on the text without its final newline, so it finds the end of the line before.
  // For "a\nb\n" it looks in "a\nb", finds position 1 and keeps "a\n". With a single line nothing
  // is found, and npos + 1 wraps to 0 and keeps nothing.
  const std::string earlier = whole.substr(0, withoutNewline.rfind('\n') + 1);  // every line but the last
  // The changed case has the same length as the whole ledger, so only the last byte tells it from
  // a good one. An empty code marks a ledger that must open.
  const struct {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"last newline missing", withoutNewline, ""},
      {"last newline changed", withoutNewline + "x", "broker_state_unavailable\njournal_recovery_required"},
  };
  for (const auto& c : cases) {
    // Each case writes the complete bytes, so what the rounds of the case before appended does not
    // matter.
    testing::writeFile(ledger, c.bytes);
    if (*c.code == '\0') {
      EXPECT_EQ(serve(), "") << c.name;
      // The cut record (the policy, the last the open wrote) was written
      // again by the next open, and the ledger opens once more.
      const std::string after = testing::readFile(ledger);
      // The cut may touch only the last record: every earlier byte stays, and the equal line count
      // shows that one new record took its place.
      EXPECT_EQ(after.substr(0, earlier.size()), earlier) << c.name;
      EXPECT_EQ(testing::splitLines(after).size(), testing::splitLines(whole).size()) << c.name;
      EXPECT_TRUE(!after.empty() && after.back() == '\n') << c.name;
      EXPECT_EQ(serve(), "") << c.name;
      continue;
    }
    Result r = run({"-directory", p.dir});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, std::string(c.code) + "\n") << c.name;
    // The refusal must not repair or shorten anything, so the bytes are compared with what the
    // case wrote.
    EXPECT_EQ(testing::readFile(ledger), c.bytes) << c.name;
  }
}

// A stop sent the moment the socket appears ends the node cleanly: the
// handler is in place before the socket exists, so the default action never
// kills the node and leaves the socket behind.
TEST(Program, StopTheMomentTheSocketAppears) {
  Provisioned p;
  // The rounds share one directory, so each start also shows that the stop before it left the
  // installation usable.
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child server = start({"-directory", p.dir});
    // Watch without sleeping so the signal follows the socket's creation
    // as closely as this process can.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Zeroed so that a timeout is caught: if the socket never appears, the mode stays 0, which is
    // no socket, and the assertion after the loop fails.
    struct stat st {};
    while (::lstat(p.socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::kill(server.pid, sig), 0);
    EXPECT_EQ(waitFor(server.pid), 0);
    // The next round needs this too: a socket left behind would end its watch at once, and the
    // signal would go out before the new node had made its own.
    EXPECT_FALSE(std::filesystem::exists(p.socket));
    drain(server.out);
    EXPECT_EQ(drain(server.err), "");
  }
}

}  // namespace
}  // namespace security::node
