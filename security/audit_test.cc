/*
 * Tests the offline audit of an action ledger and the creation of a fresh one, using real ledgers
 * in a temporary directory. The fixture seeds a ledger with identity, policy and chosen action
 * records and closes it, so that the audit can take the lock. Most tests then compare the refusal
 * code, whether the caller's step ran, and whether the files stayed as they were. Opening the
 * ledger again, inside the step or after it, shows whether the lock is held or free.
 */
#include "security/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "security/ledger_fixture.h"

namespace security {
namespace {

namespace fs = std::filesystem;

using testing::answerRecord;
using testing::attemptRecord;
using testing::digestOf;
using testing::Keys;
using testing::keyOf;
using testing::outcome;
using testing::readFile;

// The members depend on their order: policy is built from k, and dir from tmp. The ledger
// directory does not exist until seed or a test creates it.
class AuditTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  Keys k;
  std::string key = RandomBytes(32);
  LocalPolicy policy = testing::samplePolicy(k);
  std::string dir = tmp.file("ledger");

  // A ledger with the identity and policy records and whatever `more` adds.
  void seed(const std::function<void(Journal&)>& more = nullptr) {
    // Opening creates the ledger. The journal is destroyed when seed returns, which frees the lock
    // for the code under test.
    auto j = openJournal(dir, key);
    j->policy(policy, policyHash(policy));
    if (more) more(*j);
  }
  Signed receipt(const std::string& id, Outcome o) {
    return testing::deviceReceipt(k, "net-1", "agent", id, digestOf(id), 7, std::move(o));
  }
  // Appends an attempt and its terminal answer, so each call raises the ledger sequence by 2 and
  // leaves nothing unresolved.
  void answered(Journal& j, const std::string& id) {
    j.append(attemptRecord(keyOf("net-1", "agent", id), digestOf(id)));
    j.append(answerRecord("terminal", keyOf("net-1", "agent", id), digestOf(id),
                          receipt(id, outcome("completed", "done"))));
  }
  // Opens the ledger and drops it at once: the result is empty when the lock was free, and
  // "journal_in_use" when another journal holds it.
  std::string openCode() {
    return CodeOf([&] { openJournal(dir, key); });
  }
  static std::set<std::string> listing(const std::string& path) {
    std::set<std::string> names;
    // With an error code the iterator does not throw, so a missing directory gives an empty set.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path, ec)) names.insert(e.path().filename().string());
    return names;
  }
};

// An answered action, an open attempt and a cancellation: the open attempt
// is reported, and no step runs while it stays open.
TEST_F(AuditTest, OpenAttemptIsUnresolvedAndBlocksTheStep) {
  seed([&](Journal& j) {
    answered(j, "a1");
    j.append(attemptRecord(keyOf("net-1", "agent", "a2"), digestOf("a2")));
    j.append(answerRecord("cancelled", keyOf("net-1", "agent", "c1"), digestOf("c1"),
                          receipt("c1", outcome("failed", "cancelled_before_dispatch"))));
  });
  std::string before = readFile(dir + "/actions.log");

  LedgerAudit a = AuditLedger(dir, key, policy);
  // Two seed records, two for a1, one for a2 and one for c1 make sequence 6. Only a2 lacks a
  // receipt; the cancelled c1 has one without ever having had an attempt.
  EXPECT_EQ(Canonical(a), R"({"ledger_sequence":6,"unresolved_actions":1,"ready":false})");

  bool ran = false;
  EXPECT_EQ(CodeOf([&] { WithAuditedLedger(dir, key, policy, [&] { ran = true; }); }), "audit_unresolved_actions");
  EXPECT_FALSE(ran);

  // The two wrappers do not hand back the audit when the step is refused, so the shared function
  // is called directly to see that it was still filled in.
  LedgerAudit bound;
  EXPECT_EQ(CodeOf([&] { auditLedgerBound(dir, key, policy, [&] { ran = true; }, bound); }),
            "audit_unresolved_actions");
  EXPECT_FALSE(ran);
  EXPECT_EQ(Canonical(bound), Canonical(a));

  // Nothing was written and the lock is free again.
  EXPECT_EQ(readFile(dir + "/actions.log"), before);
  EXPECT_EQ(openCode(), "");
}

TEST_F(AuditTest, CleanLedgerRunsTheStepUnderTheLedgerLock) {
  seed([&](Journal& j) {
    answered(j, "a1");
    answered(j, "a2");
  });
  // Two seed records and two for each of the two answered actions make sequence 6.
  EXPECT_EQ(Canonical(AuditLedger(dir, key, policy)), R"({"ledger_sequence":6,"unresolved_actions":0,"ready":true})");

  int runs = 0;
  std::string inside, auditInside;
  WithAuditedLedger(dir, key, policy, [&] {
    ++runs;
    // The lock also shuts out a second opening from the same process, which is what lets the step
    // test it from inside.
    inside = openCode();
    auditInside = CodeOf([&] { AuditLedger(dir, key, policy); });
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inside, "journal_in_use");
  EXPECT_EQ(auditInside, "journal_in_use");
  EXPECT_EQ(openCode(), "");
}

TEST_F(AuditTest, StepErrorIsTheResultAndReleasesTheLock) {
  seed([&](Journal& j) { answered(j, "a1"); });
  LedgerAudit a;
  EXPECT_EQ(CodeOf([&] { auditLedgerBound(dir, key, policy, [] { throw Rejected("profile_write_failed"); }, a); }),
            "profile_write_failed");
  // The audit is stored before the step runs, so the step's error does not clear it. Sequence 4 is
  // the two seed records plus the two of a1.
  EXPECT_EQ(Canonical(a), R"({"ledger_sequence":4,"unresolved_actions":0,"ready":true})");
  EXPECT_EQ(CodeOf([&] { WithAuditedLedger(dir, key, policy, [] { throw Rejected("profile_write_failed"); }); }),
            "profile_write_failed");
  EXPECT_EQ(openCode(), "");
}

TEST_F(AuditTest, ServingLedgerExcludesTheAudit) {
  seed();
  auto serving = openJournal(dir, key);
  bool ran = false;
  EXPECT_EQ(CodeOf([&] { AuditLedger(dir, key, policy); }), "journal_in_use");
  EXPECT_EQ(CodeOf([&] { WithAuditedLedger(dir, key, policy, [&] { ran = true; }); }), "journal_in_use");
  EXPECT_FALSE(ran);
  // Close frees the lock although the journal object still exists.
  serving->Close();
  EXPECT_EQ(CodeOf([&] { WithAuditedLedger(dir, key, policy, [&] { ran = true; }); }), "");
  EXPECT_TRUE(ran);
}

TEST_F(AuditTest, PolicyMustMatchTheLedgersIdentityAndLastPolicy) {
  // Revision 7, then revision 8 with the grant disabled.
  LocalPolicy later = policy;
  later.revision = 8;
  later.networks["net-1"].grants["grant-1"].enabled = false;
  // The ledger now records revision 7 and then 8, and only the later one counts as its current
  // policy.
  seed([&](Journal& j) { j.policy(later, policyHash(later)); });

  struct Case {
    const char* name;
    std::function<void(LocalPolicy&)> change;
    std::string code;
  };
  // The cases start from the recorded revision 8 and change one thing each. An empty code marks
  // the only case where the step may run. The invalid policy is refused by its own validation,
  // before the ledger is opened.
  const std::vector<Case> cases = {
      {"the last recorded policy", [](LocalPolicy&) {}, ""},
      {"same revision, other content",
       [](LocalPolicy& p) { p.networks["net-1"].grants["grant-1"].enabled = true; }, "audit_policy_disagreement"},
      {"an earlier recorded revision", [&](LocalPolicy& p) { p = policy; }, "audit_policy_disagreement"},
      {"a higher revision", [](LocalPolicy& p) { p.revision = 9; }, "audit_policy_disagreement"},
      {"another device", [](LocalPolicy& p) { p.device = "device-2"; }, "audit_policy_disagreement"},
      {"another device key", [](LocalPolicy& p) { p.deviceKey = Keys::publicOf(GenerateEd25519Key()); },
       "audit_policy_disagreement"},
      {"an invalid policy", [](LocalPolicy& p) { p.version = 2; }, "invalid_local_policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPolicy p = later;
    c.change(p);
    bool ran = false;
    EXPECT_EQ(CodeOf([&] { AuditLedger(dir, key, p); }), c.code);
    EXPECT_EQ(CodeOf([&] { WithAuditedLedger(dir, key, p, [&] { ran = true; }); }), c.code);
    EXPECT_EQ(ran, c.code.empty());
  }
}

// The node announces its own policy change before it writes the file and
// records it in the ledger after: a ledger that still holds the announced
// base under the announced policy is a change the node has not recorded
// yet, and anything else that differs is a policy changed by other hands.
TEST_F(AuditTest, AnnouncedChangeNotYetRecordedIsToldFromAnEditedPolicy) {
  // The ledger stays at revision 7 with the hash of the base policy throughout, since an audit
  // records nothing.
  seed();
  LocalPolicy next = policy;
  next.revision = 8;
  next.networks["net-1"].grants["grant-1"].enabled = false;
  const NodePolicyChange announced{policyHash(policy), 8, policyHash(next)};
  // The revision is still 8, but the changed expiry gives a hash other than the announced one.
  LocalPolicy edited = next;
  edited.networks["net-1"].grants["grant-1"].expires -= 1;
  // The content changes while the revision stays 7, and a change counts as unrecorded only if the
  // ledger's revision is lower than the policy's.
  LocalPolicy sameRevision = policy;
  sameRevision.networks["net-1"].grants["grant-1"].enabled = false;

  struct Case {
    const char* name;
    LocalPolicy file;
    std::optional<NodePolicyChange> change;
    std::string code;
  };
  // Only the first case meets all conditions of an unrecorded change: base hash, lower ledger
  // revision, announced revision and announced hash. In the last case the policy already agrees
  // with the ledger, so the announcement is not looked at.
  const std::vector<Case> cases = {
      {"the announced policy", next, announced, "audit_policy_unrecorded"},
      {"the same policy without an announcement", next, std::nullopt, "audit_policy_disagreement"},
      {"the announced revision edited afterwards", edited, announced, "audit_policy_disagreement"},
      {"an announcement from another base", next, NodePolicyChange{policyHash(next), 8, policyHash(next)},
       "audit_policy_disagreement"},
      {"an announcement of another revision", next, NodePolicyChange{policyHash(policy), 9, policyHash(next)},
       "audit_policy_disagreement"},
      {"an announced change that keeps the recorded revision", sameRevision,
       NodePolicyChange{policyHash(policy), 7, policyHash(sameRevision)}, "audit_policy_disagreement"},
      {"the recorded policy beside an announcement never written", policy, announced, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Points into the table, which outlives both calls; null stands for no announcement.
    const NodePolicyChange* change = c.change ? &*c.change : nullptr;
    bool ran = false;
    EXPECT_EQ(CodeOf([&] { AuditLedger(dir, key, c.file, {}, change); }), c.code);
    EXPECT_EQ(CodeOf([&] { WithAuditedLedger(dir, key, c.file, [&] { ran = true; }, {}, change); }), c.code);
    EXPECT_EQ(ran, c.code.empty());
  }
}

TEST_F(AuditTest, LedgerWithoutPolicyRecordDisagrees) {
  {
    auto j = openJournal(dir, key);
    // Written by hand because Journal::policy would add the policy record along with the identity.
    // The identity matches here, so the refusal comes from the missing policy.
    record identity;
    identity.kind = "identity";
    identity.device = policy.device;
    identity.deviceKey = policy.deviceKey;
    j->append(identity);
  }
  EXPECT_EQ(CodeOf([&] { AuditLedger(dir, key, policy); }), "audit_policy_disagreement");
}

// The audit never creates a ledger: without both files as regular files it
// refuses and leaves the directory as it was.
TEST_F(AuditTest, ExistingLedgerRequired) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
  };
  // Makes an empty file with private permissions, so that what is missing or of the wrong kind is
  // the only thing wrong with a case.
  auto touch = [](const std::string& path) {
    testing::writeFile(path, "");
    ::chmod(path.c_str(), 0600);
  };
  // Each case lacks one or both files, or has something other than a regular file in place of one.
  // The link case shows that a link is not followed, even to a regular file.
  const std::vector<Case> cases = {
      {"no directory", [](const std::string&) {}},
      {"empty directory", [](const std::string& d) { fs::create_directory(d); }},
      {"only the lock file",
       [&](const std::string& d) {
         fs::create_directory(d);
         touch(d + "/state.lock");
       }},
      {"only the log",
       [&](const std::string& d) {
         fs::create_directory(d);
         touch(d + "/actions.log");
       }},
      {"lock file is a link to a regular file",
       [&](const std::string& d) {
         fs::create_directory(d);
         touch(d + "/real.lock");
         fs::create_symlink(d + "/real.lock", d + "/state.lock");
         touch(d + "/actions.log");
       }},
      {"log is a directory",
       [&](const std::string& d) {
         fs::create_directory(d);
         touch(d + "/state.lock");
         fs::create_directory(d + "/actions.log");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = tmp.file("case-" + std::to_string(n++));
    c.setup(d);
    std::set<std::string> before = listing(d);
    // Kept apart from the listing, which is empty both for a missing directory and for an empty
    // one.
    bool existed = fs::exists(d);
    bool ran = false;
    EXPECT_EQ(CodeOf([&] { AuditLedger(d, key, policy); }), "audit_existing_ledger_required");
    EXPECT_EQ(CodeOf([&] { WithAuditedLedger(d, key, policy, [&] { ran = true; }); }),
              "audit_existing_ledger_required");
    EXPECT_FALSE(ran);
    EXPECT_EQ(fs::exists(d), existed);
    EXPECT_EQ(listing(d), before);
  }
}

TEST_F(AuditTest, LedgerOpeningCodesPassThrough) {
  seed([&](Journal& j) { answered(j, "a1"); });
  // A wrong key of the right length fails when the records are authenticated, while a key of 31
  // bytes is refused for its length.
  EXPECT_EQ(CodeOf([&] { AuditLedger(dir, RandomBytes(32), policy); }), "journal_auth_failed");
  EXPECT_EQ(CodeOf([&] { AuditLedger(dir, RandomBytes(31), policy); }), "invalid_journal_key");
  // Mode 0750 opens the directory to the group. This comes last because the directory stays that
  // way for the rest of the test.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  EXPECT_EQ(CodeOf([&] { AuditLedger(dir, key, policy); }), "nonprivate_journal");
}

TEST_F(AuditTest, AuditedLedgerNeedsAStep) {
  seed();
  EXPECT_EQ(CodeOf([&] { WithAuditedLedger(dir, key, policy, nullptr); }), "audit_callback_required");
  // The directory does not exist either, so this code shows that the step is checked before the
  // ledger is looked for.
  EXPECT_EQ(CodeOf([&] { WithAuditedLedger(tmp.file("absent"), key, policy, LedgerStep{}); }),
            "audit_callback_required");
}

// A fresh ledger holds exactly the identity and the policy record before the
// step runs, and the step runs with the ledger locked.
TEST_F(AuditTest, FreshLedgerHoldsIdentityAndPolicy) {
  std::string fresh = tmp.file("fresh");
  int runs = 0;
  std::string inside;
  uint64_t linesInside = 0;
  mode_t mode = 0;
  WithFreshLedger(fresh, key, policy, [&] {
    ++runs;
    inside = CodeOf([&] { openJournal(fresh, key); });
    // Counted inside the step, to show that both records are in the log before the step begins.
    linesInside = testing::splitLines(readFile(fresh + "/actions.log")).size();
    struct stat st;
    // The mask drops the file type and keeps the permission bits. If stat failed, mode would stay
    // 0 and the check below would fail.
    if (::stat(fresh.c_str(), &st) == 0) mode = st.st_mode & 07777;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inside, "journal_in_use");
  EXPECT_EQ(linesInside, 2u);
  EXPECT_EQ(mode, 0700u);
  EXPECT_EQ(listing(fresh), (std::set<std::string>{"actions.log", "state.lock"}));

  // The replay: sequence 2, the policy's identity and its revision and hash,
  // no action.
  auto j = openJournal(fresh, key);
  EXPECT_EQ(j->sequence(), 2u);
  EXPECT_EQ(j->device(), "device-1");
  EXPECT_EQ(j->keyID(), Keys::publicOf(k.device));
  EXPECT_EQ(j->revision(), 7u);
  EXPECT_EQ(j->policyHash(), policyHash(policy));
  EXPECT_TRUE(j->states().empty());
  // Closed before the audit, which would otherwise get "journal_in_use".
  j->Close();
  EXPECT_EQ(Canonical(AuditLedger(fresh, key, policy)), R"({"ledger_sequence":2,"unresolved_actions":0,"ready":true})");
}

TEST_F(AuditTest, FreshLedgerRefusesAnExistingOrUnreachableDirectory) {
  struct Case {
    const char* name;
    std::string dir;
    std::function<void()> setup;
  };
  // The paths are fixed when the table is built, but each setup runs only in its own loop turn.
  const std::vector<Case> cases = {
      {"existing empty directory", tmp.file("empty"), [&] { fs::create_directory(tmp.file("empty")); }},
      {"existing ledger", dir, [&] { seed(); }},
      {"missing parent", tmp.file("missing/ledger"), [] {}},
      {"a file in the way", tmp.file("file"), [&] { testing::writeFile(tmp.file("file"), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::set<std::string> before = listing(c.dir);
    std::string log = readFile(c.dir + "/actions.log");
    bool ran = false;
    EXPECT_EQ(CodeOf([&] { WithFreshLedger(c.dir, key, policy, [&] { ran = true; }); }), "fresh_ledger_existing");
    EXPECT_FALSE(ran);
    EXPECT_EQ(listing(c.dir), before);
    // The existing log must be unchanged to the byte, so a refused start cannot have added records
    // to someone's ledger.
    EXPECT_EQ(readFile(c.dir + "/actions.log"), log);
  }
  // Only the last path element may be created, so the missing parent must still be missing.
  EXPECT_FALSE(fs::exists(tmp.file("missing")));
}

TEST_F(AuditTest, FailedFreshStepLeavesTheLedger) {
  std::string fresh = tmp.file("fresh");
  EXPECT_EQ(CodeOf([&] { WithFreshLedger(fresh, key, policy, [] { throw Rejected("memory_setup_failed"); }); }),
            "memory_setup_failed");
  // The ledger was complete before the step failed, so it passes an audit with its two records.
  EXPECT_EQ(Canonical(AuditLedger(fresh, key, policy)), R"({"ledger_sequence":2,"unresolved_actions":0,"ready":true})");
  std::string log = readFile(fresh + "/actions.log");
  bool ran = false;
  // The directory now exists, so a second fresh start is refused; the way on is through the
  // audited entry points.
  EXPECT_EQ(CodeOf([&] { WithFreshLedger(fresh, key, policy, [&] { ran = true; }); }), "fresh_ledger_existing");
  EXPECT_FALSE(ran);
  EXPECT_EQ(readFile(fresh + "/actions.log"), log);
}

TEST_F(AuditTest, FreshLedgerContextIsCheckedBeforeAnythingIsCreated) {
  LocalPolicy invalid = policy;
  // A policy without networks does not validate.
  invalid.networks.clear();
  auto step = [] {};
  struct Case {
    const char* name;
    std::string key;
    LocalPolicy policy;
    LedgerStep apply;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no step", key, policy, nullptr, "fresh_ledger_context"},
      {"key of 31 bytes", key.substr(1), policy, step, "fresh_ledger_context"},
      {"key of 33 bytes", key + "x", policy, step, "fresh_ledger_context"},
      {"invalid policy", key, invalid, step, "invalid_local_policy"},
  };
  // The cases can share one path because none of them gets as far as creating it.
  std::string fresh = tmp.file("fresh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { WithFreshLedger(fresh, c.key, c.policy, c.apply); }), c.code);
    EXPECT_FALSE(fs::exists(fresh));
  }
}

TEST_F(AuditTest, FreshLedgerWriteFailurePassesThrough) {
  testing::ScriptedOps ops;
  // The directory is still created, but the first records cannot be flushed to disk, so the step
  // must not run on a ledger that may not last.
  ops.mode = testing::ScriptedOps::syncFails;
  JournalOptions options;
  options.files = &ops;
  bool ran = false;
  EXPECT_EQ(CodeOf([&] { WithFreshLedger(tmp.file("fresh"), key, policy, [&] { ran = true; }, options); }),
            "journal_commit_failed");
  EXPECT_FALSE(ran);
  // Shows that the scripted file operations were really used and that the failure came after an
  // attempted sync.
  EXPECT_GE(ops.syncs, 1);
}

}  // namespace
}  // namespace security
