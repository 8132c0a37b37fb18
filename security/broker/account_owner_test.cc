/*
 * Runs the owner operations on provisioned nodes in real directories and compares refusals by
 * their code. Most tests use the AccountOwnerTest fixture, which holds one open server and takes
 * its mutex around each operation. The crash tests end a child process in the middle of a commit,
 * open the same directory again in the parent and repeat the commit, which must finish the
 * binding. The last test sends the status request through the socket and compares the whole reply
 * line.
 */
#include "security/broker/account_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/server_fixture.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/kill_fixture.h"

namespace security {
namespace {

using testing::Node;

// A name that installationNetwork accepts; the default node's "net-1" is not one, and
// freshOwnerPolicy refuses it.
const std::string kInstallation = "installation-00112233445566778899aabbccddeeff";
const std::string kAudience = "https://owner.example/app/";
const std::string kName = Hash("account name");

// The mode matters: the OwnerOrigin test shows that the same file with 0644 is refused.
void placeOrigin(const Node& node, const std::string& audience) {
  const std::string path = node.file(kSessionOriginFile);
  testing::writeFile(path, Canonical(SessionOrigin{audience}));
  ::chmod(path.c_str(), 0600);
}

// The key carries the request id and the value the name hash. What is left out stays empty, which
// the field checks tell apart from a set field.
Wire ownerOp(const std::string& op, const std::string& key = "", const std::string& value = "",
             const std::string& network = "") {
  Wire w;
  w.op = "account.owner." + op;
  w.key = key;
  w.value = value;
  w.network = network;
  return w;
}

// A missing field gives "<absent>", so a comparison fails with a readable value instead of reading
// past the end of the map.
std::string text(const Reply& r, const std::string& key) {
  auto it = r.find(key);
  if (it == r.end()) return "<absent>";
  if (it->second.kind == json::Value::Kind::Bool) return it->second.boolean ? "true" : "false";
  return it->second.text;
}

// A freshly provisioned installation with its owner origin pinned and its
// server open.
class AccountOwnerTest : public ::testing::Test {
 protected:
  // Declared before the server, so it is destroyed after it and the directory outlives its user.
  Node node{"dev-1", kInstallation};
  std::unique_ptr<Server> s;

  void SetUp() override {
    placeOrigin(node, kAudience);
    s = node.open();
  }

  // Takes the mutex that the owner functions expect to be held. It is not recursive, so a test
  // that already holds s->mu must call accountOwner directly.
  Reply run(const Wire& w) {
    std::lock_guard<std::mutex> lock(s->mu);
    return accountOwner(*s, w);
  }
  // The refusal's code, or an empty string when the operation succeeds.
  std::string code(const Wire& w) {
    return CodeOf([&] { run(w); });
  }
  // Prepares the binding and returns its request id.
  std::string prepared(const std::string& name = kName) {
    // May be called repeatedly: with the same name it returns the id of the record already there.
    Reply r = run(ownerOp("prepare", "", name));
    EXPECT_EQ(text(r, "phase"), "prepared");
    return text(r, "request_id");
  }
  std::string recordFile() const { return node.file(kAccountOwnerFile); }
};

// Follows one binding through status, prepare, commit, activate and a restart, and repeats each
// step to show that the second answer agrees with the first.
TEST_F(AccountOwnerTest, BindsAFreshInstallation) {
  Reply status = run(ownerOp("status"));
  EXPECT_EQ(text(status, "phase"), "unbound");
  EXPECT_EQ(text(status, "eligible"), "true");
  EXPECT_EQ(text(status, "audience"), kAudience);
  EXPECT_EQ(text(status, "device"), "dev-1");
  EXPECT_EQ(text(status, "execution_authorized"), "false");

  const LocalPolicy before = node.policy();
  const std::string request = prepared();
  // Six characters of "owner-" and 48 hex digits make 54.
  ASSERT_EQ(request.size(), 54u);
  EXPECT_EQ(request.substr(0, 6), "owner-");
  EXPECT_TRUE(isLowerHex(request.substr(6), 48));
  EXPECT_EQ(prepared(), request);  // repeated: the same record, nothing written
  // A record in force is held to its name hash, so another account is refused until the binding is
  // aborted.
  EXPECT_EQ(code(ownerOp("prepare", "", Hash("another account"))), "account_owner_already_prepared");

  Reply committed = run(ownerOp("commit", request, kName, "network-1"));
  EXPECT_EQ(text(committed, "phase"), "completed");
  EXPECT_EQ(text(committed, "network"), "network-1");
  EXPECT_EQ(text(committed, "request_id"), request);
  EXPECT_EQ(text(committed, "name_hash"), kName);
  EXPECT_EQ(text(committed, "audience"), kAudience);

  // Revision 2 with both networks alike; nothing else changed.
  LocalPolicy after = node.policy();
  EXPECT_EQ(after.revision, 2u);
  ASSERT_EQ(after.networks.size(), 2u);
  // Compared in canonical form, so every serialized field of the two entries has to agree.
  EXPECT_EQ(Canonical(after.networks.at("network-1")), Canonical(after.networks.at(kInstallation)));
  EXPECT_EQ(Canonical(after.networks.at(kInstallation)), Canonical(before.networks.at(kInstallation)));
  // The server's own copy has to follow the file without a restart.
  EXPECT_EQ(s->Policy.revision, 2u);
  EXPECT_EQ(testing::modeOf(node.file(kPolicyFile)), 0600);

  // A repeated commit answers from the record; another network is refused.
  EXPECT_EQ(text(run(ownerOp("commit", request, kName, "network-1")), "phase"), "completed");
  EXPECT_EQ(code(ownerOp("commit", request, kName, "network-2")), "account_owner_network_changed");
  // Refused for the completed phase: the request id and name hash are the right ones.
  EXPECT_EQ(code(ownerOp("abort", request, kName)), "account_owner_abort_denied");
  EXPECT_EQ(text(run(ownerOp("status")), "phase"), "completed");

  Reply active = run(ownerOp("activate", request, kName, "network-1"));
  EXPECT_EQ(text(active, "memory_ready"), "true");
  const std::string agent = text(active, "agent");
  EXPECT_EQ(agent.substr(0, 6), "agent-");
  EXPECT_EQ(text(active, "phase"), "completed");
  Reply again = run(ownerOp("activate", request, kName, "network-1"));
  EXPECT_EQ(text(again, "agent"), agent);
  // The whole reply is compared, so a repeated activation may not add, drop or change a field.
  EXPECT_EQ(Canonical(reply::object(again)), Canonical(reply::object(active)));
  EXPECT_EQ(code(ownerOp("activate", request, kName, "network-2")), "account_owner_network_changed");

  // The binding survives a restart of the server.
  s.reset();
  // The old server is gone before this one opens, so the policy and record can only come from the
  // disk.
  s = node.open();
  EXPECT_EQ(s->Policy.revision, 2u);
  EXPECT_EQ(text(run(ownerOp("activate", request, kName, "network-1")), "agent"), agent);
}

// All cases run against one prepared record and expect a refusal, so their order does not matter
// as long as none of them writes.
TEST_F(AccountOwnerTest, RequestFieldsAndBindings) {
  const std::string request = prepared();
  Wire withPeer = ownerOp("prepare", "", kName);
  // The peer is not among the fields that the owner operations clear from their copy, so it is
  // still set when the copy is checked.
  withPeer.peer = "dev-2";
  Wire withSource = ownerOp("status");
  withSource.source = ConversationSource{"p", "q", "t"};
  // The codes follow the order of the checks. "bind" carries a valid name hash, because a
  // malformed one would be refused before the operation is looked at; "63 hex digits" and "no
  // value" stop at that check. The bad network names carry the right request id and hash, so that
  // they get as far as commit.
  struct Case {
    const char* name;
    Wire w;
    const char* code;
  } cases[] = {
      {"another field", withPeer, "account_owner_fields"},
      {"status with a source", withSource, "account_owner_fields"},
      {"status with a key", ownerOp("status", request), "account_owner_fields"},
      {"status with a value", ownerOp("status", "", kName), "account_owner_fields"},
      {"prepare with a key", ownerOp("prepare", request, kName), "account_owner_fields"},
      {"prepare with a network", ownerOp("prepare", "", kName, "network-1"), "account_owner_fields"},
      {"63 hex digits", ownerOp("prepare", "", kName.substr(1)), "account_owner_name_binding"},
      {"upper-case hex", ownerOp("commit", request, std::string(64, 'A'), "network-1"),
       "account_owner_name_binding"},
      {"no value", ownerOp("abort", request), "account_owner_name_binding"},
      {"other request", ownerOp("commit", "owner-x", kName, "network-1"), "account_owner_request_binding"},
      {"other name", ownerOp("commit", request, Hash("x"), "network-1"), "account_owner_request_binding"},
      {"abort with a network", ownerOp("abort", request, kName, "network-1"), "account_owner_abort_denied"},
      {"activate before commit", ownerOp("activate", request, kName, "network-1"),
       "account_memory_owner_required"},
      {"unknown operation", ownerOp("bind", request, kName), "account_owner_operation"},
      {"network-0", ownerOp("commit", request, kName, "network-0"), "account_owner_operation"},
      {"network-01", ownerOp("commit", request, kName, "network-01"), "account_owner_operation"},
      {"2^53", ownerOp("commit", request, kName, "network-9007199254740992"), "account_owner_operation"},
      {"installation name", ownerOp("commit", request, kName, kInstallation), "account_owner_operation"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.w), c.code) << c.name;
  // This is 2^53 - 1, the last number accepted; the table above refuses the next one.
  EXPECT_TRUE(accountNetwork("network-9007199254740991"));
  // Nothing above changed the record.
  EXPECT_EQ(text(run(ownerOp("status")), "phase"), "prepared");
  // The policy file is checked as well, since a commit wrongly let through would have raised it to
  // 2.
  EXPECT_EQ(node.policy().revision, 1u);
}

// An abort keeps the record with the phase "aborted" rather than removing it, so status reports it
// and a later prepare replaces it.
TEST_F(AccountOwnerTest, AbortAndPrepareAnew) {
  const std::string first = prepared();
  Reply aborted = run(ownerOp("abort", first, kName));
  EXPECT_EQ(text(aborted, "phase"), "aborted");
  EXPECT_EQ(text(run(ownerOp("status")), "phase"), "aborted");
  EXPECT_EQ(code(ownerOp("abort", first, kName)), "account_owner_abort_denied");
  // An aborted record is neither completed, prepared nor committing, so commit ends in its network
  // refusal although the network itself is well formed.
  EXPECT_EQ(code(ownerOp("commit", first, kName, "network-1")), "account_owner_network_changed");

  // Another name hash is accepted here, because an aborted record no longer holds the installation
  // to the first one.
  const std::string other = Hash("another account");
  Reply again = run(ownerOp("prepare", "", other));
  EXPECT_EQ(text(again, "phase"), "prepared");
  EXPECT_NE(text(again, "request_id"), first);
  // The commit uses the new id; the first one went with the record that was replaced.
  EXPECT_EQ(text(run(ownerOp("commit", text(again, "request_id"), other, "network-7")), "network"), "network-7");
}

TEST_F(AccountOwnerTest, UnboundOperationsNeedARecord) {
  // The missing record is the system's not-exist error: "internal_error".
  EXPECT_EQ(code(ownerOp("commit", "owner-x", kName, "network-1")), "internal_error");
  // The id "owner-x" is not compared at all: the load failure is rethrown before the request
  // binding is checked.
  EXPECT_EQ(code(ownerOp("abort", "owner-x", kName)), "internal_error");
  EXPECT_EQ(code(ownerOp("activate", "owner-x", kName, "network-1")), "internal_error");
}

// Replaces the origin file under a running server, which works because ownerOrigin reads it anew
// on each call.
TEST_F(AccountOwnerTest, OwnerOrigin) {
  struct Case {
    std::string audience;
    bool valid;
  } cases[] = {
      {kAudience, true},
      {"HTTPS://owner.example/", true},
      {"https://owner.example:8443/a/b/", true},
      {"https://owner.example", false},  // empty path
      {"https://owner.example/app", false},
      {"https://owner.example/?q=1/", false},
      {"https://owner.example/#f/", false},
      {"https://user@owner.example/", false},
      {"https:///", false},
      {"http://owner.example/", false},
      {"owner.example/", false},
  };
  for (const auto& c : cases) {
    placeOrigin(node, c.audience);
    std::string got = CodeOf([&] { EXPECT_EQ(ownerOrigin(*s), c.audience); });
    EXPECT_EQ(got, c.valid ? "" : "account_owner_origin") << c.audience;
  }
  placeOrigin(node, kAudience);
  ::chmod(node.file(kSessionOriginFile).c_str(), 0644);
  // There is no record yet, so status gets as far as reading the audience for its unbound reply
  // and fails there.
  EXPECT_EQ(code(ownerOp("status")), "account_owner_origin");
  std::filesystem::remove(node.file(kSessionOriginFile));
  EXPECT_EQ(code(ownerOp("status")), "account_owner_origin");
  // The installation is still fresh, so prepare passes that check and is stopped when it needs the
  // origin for the record.
  EXPECT_EQ(code(ownerOp("prepare", "", kName)), "account_owner_origin");
}

// Each change is made to the file of a good record and undone afterwards, which shows that the
// refusals come from the content and leave nothing behind.
TEST_F(AccountOwnerTest, RecordIsBoundToOriginAndUntampered) {
  const std::string request = prepared();
  const std::string sealedText = testing::readFile(recordFile());

  // Another pinned origin: the record no longer opens.
  placeOrigin(node, "https://elsewhere.example/");
  // The additional data is now built from the other origin, so the vault does not open, although
  // its bytes are untouched.
  EXPECT_EQ(code(ownerOp("status")), "account_owner_record_corrupt");
  EXPECT_EQ(code(ownerOp("commit", request, kName, "network-1")), "account_owner_record_corrupt");
  placeOrigin(node, kAudience);
  EXPECT_EQ(text(run(ownerOp("status")), "phase"), "prepared");

  MemoryVault vault = Strict<MemoryVault>(sealedText);
  std::string data = Decode(vault.data, -1);
  // One bit in the middle of the sealed data is enough for the authentication to fail.
  data[data.size() / 2] ^= 1;
  MemoryVault flipped{vault.nonce, Encode(data)};
  // A record sealed for another device identity does not open either.
  accountOwnerRecord record = loadOwnerRecord(*s);
  MemoryVault otherDevice = sealVault(s->stateCipher(), Canonical(record), ownerAAD("dev-2", s->Policy.deviceKey, kAudience));
  record.phase = "finished";
  // This vault does open, since its additional data is right; it is the check of the phase that
  // refuses it.
  MemoryVault badPhase = sealVault(s->stateCipher(), Canonical(record), ownerAAD("dev-1", s->Policy.deviceKey, kAudience));
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"flipped byte", Canonical(flipped)},
           {"other device", Canonical(otherDevice)},
           {"unknown phase", Canonical(badPhase)},
           {"not a vault", "{}"}}) {
    testing::writeFile(recordFile(), content);
    // The causes differ but the code is the same, so a client cannot tell them apart.
    EXPECT_EQ(code(ownerOp("status")), "account_owner_record_corrupt") << name;
  }
  // With the original bytes back the same request id is found.
  testing::writeFile(recordFile(), sealedText);
  EXPECT_EQ(text(run(ownerOp("status")), "request_id"), request);

  // A leftover of an interrupted write blocks every operation.
  testing::writeFile(recordFile() + ".new", "");
  // The leftover is empty: its existence alone blocks the load, before the record beside it is
  // read.
  EXPECT_EQ(code(ownerOp("status")), "account_owner_recovery_required");
  EXPECT_EQ(code(ownerOp("prepare", "", kName)), "account_owner_recovery_required");
  std::filesystem::remove(recordFile() + ".new");
  EXPECT_EQ(text(run(ownerOp("status")), "phase"), "prepared");
}

// Eligibility is computed anew for each status, so it changes as the directory comes and goes.
TEST_F(AccountOwnerTest, UsedInstallationIsNotEligible) {
  // Left empty, because the check looks only for the entry.
  std::filesystem::create_directory(node.file("invitations"));
  EXPECT_EQ(text(run(ownerOp("status")), "eligible"), "false");
  EXPECT_EQ(code(ownerOp("prepare", "", kName)), "account_owner_installation_used");
  std::filesystem::remove(node.file("invitations"));
  EXPECT_EQ(text(run(ownerOp("status")), "eligible"), "true");

  // A policy with another revision is not that of a fresh installation.
  LocalPolicy p = node.policy();
  p.revision = 3;
  // Written past the running server, which still sees it: freshness is judged by the live policy
  // and not by s->Policy.
  node.writePolicy(p);
  EXPECT_EQ(text(run(ownerOp("status")), "eligible"), "false");
  EXPECT_EQ(code(ownerOp("prepare", "", kName)), "account_owner_not_fresh");
}

// The default node has no binding record, so status answers "unbound", but its network name alone
// keeps it from being eligible.
TEST(AccountOwnerFresh, OnlyAnInstallationNetworkIsFresh) {
  Node node;  // owns "net-1"
  placeOrigin(node, kAudience);
  auto s = node.open();
  std::lock_guard<std::mutex> lock(s->mu);
  Reply status = accountOwner(*s, ownerOp("status"));
  EXPECT_EQ(text(status, "phase"), "unbound");
  EXPECT_EQ(text(status, "eligible"), "false");
  // Called directly, because status reduces every reason to eligible = false and would hide the
  // code.
  EXPECT_EQ(CodeOf([&] { freshOwnerPolicy(*s); }), "account_owner_not_fresh");
}

// Pins the owner origin of a closed installation and prepares a binding on
// it; returns the request id. The server is closed again on return.
std::string preparedBinding(const Node& node) {
  placeOrigin(node, kAudience);
  auto s = node.open();
  // Locals are destroyed in reverse order, so the mutex is released before the server that owns it
  // goes away.
  std::lock_guard<std::mutex> lock(s->mu);
  return text(accountOwner(*s, ownerOp("prepare", "", kName)), "request_id");
}

// The commit is interrupted in a child process at each durable step (the
// child ends at once, as in a crash); the same commit repeated afterwards
// completes the binding.
TEST(AccountOwnerCrash, InterruptedCommitIsCompletedByTheRetry) {
  // Each step gets a node of its own, so the second round does not start from the first one's
  // completed binding.
  for (AccountOwnerStep step : {AccountOwnerStep::committingSaved, AccountOwnerStep::policyWritten}) {
    SCOPED_TRACE(int(step));
    Node node{"dev-1", kInstallation};
    const std::string request = preparedBinding(node);
    // Built before the fork, so the child and the later retry send the same request.
    const Wire commit = ownerOp("commit", request, kName, "network-1");

    // preparedBinding has closed its server, so the child opens the directory alone and inherits
    // no held mutex.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        auto s = node.open();
        std::lock_guard<std::mutex> lock(s->mu);
        accountOwnerWithFault(*s, commit, [&](AccountOwnerStep at) {
          // _exit runs no destructors and flushes no buffers, so nothing tidies up after the step;
          // 0 tells the parent that it was reached.
          if (at == step) ::_exit(0);
        });
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A 1 would mean that the commit ended without reaching the step, a 2 that opening or
    // committing threw.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Stopped before the policy file the directory audits clean; stopped
    // after it, the audit answers that the node's own change is not in the
    // ledger yet, which the next open records.
    EXPECT_EQ(CodeOf([&] { AuditProfile(node.dir); }),
              step == AccountOwnerStep::committingSaved ? "" : "audit_policy_unrecorded");

    auto s = node.open();
    std::lock_guard<std::mutex> lock(s->mu);
    // Both stops leave the same phase; the policy's revision on the next line tells them apart, 1
    // before the policy was written and 2 after.
    EXPECT_EQ(loadOwnerRecord(*s).phase, "committing");
    EXPECT_EQ(node.policy().revision, step == AccountOwnerStep::committingSaved ? 1u : 2u);
    EXPECT_FALSE(std::filesystem::exists(node.file(std::string(kPolicyFile) + ".new")));
    // The record already names network-1, so another network is refused, and the refusal leaves
    // the record fit for the retry below.
    EXPECT_EQ(CodeOf([&] { accountOwner(*s, ownerOp("commit", request, kName, "network-2")); }),
              "account_owner_network_changed");

    // After the first stop the retry still has to write the policy; after the second it finds it
    // written. Both must end in the same state.
    Reply done = accountOwner(*s, commit);
    EXPECT_EQ(text(done, "phase"), "completed");
    EXPECT_EQ(node.policy().revision, 2u);
    EXPECT_EQ(s->Policy.revision, 2u);
    EXPECT_EQ(text(accountOwner(*s, ownerOp("activate", request, kName, "network-1")), "memory_ready"), "true");
  }
}

// The commit runs in a child killed at a moment drawn over its whole run,
// 100 times, each on a fresh installation. After every kill the server
// opens, the binding is in one of its phases with the old or the new policy,
// and the same commit completes it.
TEST(AccountOwnerCrash, KillLoopLeavesAResumableBinding) {
  // One installation with a prepared binding, copied for every round.
  Node prepared{"dev-1", kInstallation};
  // Prepared once and copied, so every round starts from the same record and one request id serves
  // them all.
  const std::string request = preparedBinding(prepared);
  const Wire commit = ownerOp("commit", request, kName, "network-1");
  testing::KillLoop<Node>(
      100, [&] { return std::make_unique<Node>(Node::CopyOf{prepared}); },
      [&](Node& node) -> testing::KilledRun::Work {
        // The server is opened before the work is returned, so the work consists of the commit
        // alone. The shared pointer in the closure keeps the server alive until the work is done.
        std::shared_ptr<Server> s = node.open();
        return [s, &commit] {
          std::lock_guard<std::mutex> lock(s->mu);
          if (text(accountOwner(*s, commit), "phase") != "completed") throw std::runtime_error("not completed");
        };
      },
      [&](Node& node, bool done) {
        // Looked up before the server opens: loadOwnerRecord below refuses a leftover ".new", so
        // the open has to have dealt with it by then.
        const bool unfinished =
            entryExists(node.file(kAccountOwnerFile) + ".new") || entryExists(node.file(kPolicyFile) + ".new");
        auto s = node.open();
        std::lock_guard<std::mutex> lock(s->mu);
        const std::string phase = loadOwnerRecord(*s).phase;
        const uint64_t revision = node.policy().revision;
        // "aborted" is left out, because a commit does not lead there.
        EXPECT_TRUE(phase == "prepared" || phase == "committing" || phase == "completed") << phase;
        EXPECT_TRUE(revision == 1 || revision == 2) << revision;
        // When the work finished before the kill, the intermediate states are no longer
        // acceptable.
        if (done) {
          EXPECT_EQ(phase, "completed");
          EXPECT_EQ(revision, 2u);
        }
        // The same request must succeed from each of the three phases, whether it starts, resumes
        // or only repeats the commit.
        EXPECT_EQ(text(accountOwner(*s, commit), "phase"), "completed");
        EXPECT_EQ(node.policy().revision, 2u);
        EXPECT_EQ(s->Policy.revision, 2u);
        EXPECT_EQ(text(accountOwner(*s, ownerOp("activate", request, kName, "network-1")), "memory_ready"), "true");
        // Reports whether this kill left a half-finished write of the record or the policy.
        return unfinished;
      });
}

// Compares complete lines, which fixes the order of the fields and the "allowed" that accountOwner
// itself does not supply.
TEST(AccountOwnerSocket, StatusThroughTheSocket) {
  testing::ServedNode served;
  placeOrigin(served.node, kAudience);
  const std::string line = testing::askOnce(served.socket(), R"({"op":"account.owner.status"})");
  EXPECT_EQ(line, R"({"allowed":true,"audience":")" + kAudience +
                      R"(","device":"dev-1","eligible":false,"execution_authorized":false,"phase":"unbound"})");
  // A refusal carries only its code, with none of the fields of the status reply.
  EXPECT_EQ(testing::askOnce(served.socket(), R"({"op":"account.owner.status","peer":"x"})"),
            R"({"allowed":false,"code":"account_owner_fields"})");
}

}  // namespace
}  // namespace security
