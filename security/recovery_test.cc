/*
 * Checks how a request stored earlier is judged again, and answered, when a later command asks
 * what became of it. The fixture builds a grant, an archived command and a recovery command, lets
 * a case alter them and only then signs, so that a refusal can be traced to the altered part. The
 * first tests cover the two checks of the stored request and the parsing of the query payload. The
 * later ones take the verified request on to the finding for a given ledger state, to the signed
 * cancellation receipt, and to the records that settle it in a real journal.
 */
#include "security/recovery.h"

#include <gtest/gtest.h>

#include <functional>

#include "security/ledger_fixture.h"
#include "security/receipt.h"
#include "security/stored_request.h"

namespace security {
namespace {

using testing::Keys;
using testing::outcome;

// The two actions differ in effect: a read of a request the ledger has never seen cancels it,
// while an inspection only reports and may come from another subject.
constexpr std::string_view kRead = "security.result.read";
constexpr std::string_view kInspect = "security.result.inspect";

// The pieces of an archived request and of the recovery command that asks
// about it, before anything is signed.
struct Parts {
  Grant grant;
  Command command;
  Command current;  // the recovery command (never signed: the checks take it verified)
  // The signers are pointers so that a case can swap in another key. They point at fixture
  // members, which have to outlive the call to sign.
  const SecretBytes* owner;
  const SecretBytes* subject;
};

class RecoveryTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and the policy and public keys below are derived
  // from k, so k has to stay ahead of them.
  Keys k;
  SecretBytes stranger = GenerateEd25519Key();
  LocalPolicy policy = testing::samplePolicy(k);
  std::string ownerPub = Keys::publicOf(k.owner);
  std::string subjectPub = Keys::publicOf(k.subject);
  std::string devicePub = Keys::publicOf(k.device);

  // Gives each caller a fresh set whose parts agree with one another, so a change made for one
  // table row cannot reach the next.
  Parts parts() {
    Parts p{testing::sampleGrant(k), testing::sampleCommand("archived payload"), recoveryCommand(kRead), &k.owner,
            &k.subject};
    return p;
  }
  // The id has to differ from the archived command's "cmd-1", because a recovery command with the
  // id it asks about is refused.
  static Command recoveryCommand(std::string_view action) {
    Command c = testing::sampleCommand("query", "recover-1");
    c.action = std::string(action);
    return c;
  }
  // Signs whatever the parts hold at the time of the call. Run after a case has made its change,
  // it puts a valid signature over the bad field, so the rule under test is reached instead of
  // ending in "bad_signature".
  static Request sign(const Parts& p) {
    return Request{Sign(p.grant, p.owner->view()), Sign(p.command, p.subject->view())};
  }
  Verified archived() {
    Parts p = parts();
    return archivedRequest(sign(p), policy, p.current);
  }
  // Takes the version as a parameter so that a test can build a well-formed query that breaks the
  // version rule alone.
  std::string queryPayload(int64_t version, const Request& original) {
    RecoveryQuery q;
    q.version = version;
    q.original = original;
    return Canonical(q);
  }
};

// One table for both time-free checks of a stored request: archivedRequest
// against the recovery command, and historicalEffectCommand against the
// owner root, network "net-1", subject "agent" and the subject's key.
TEST_F(RecoveryTest, StoredRequestChecks) {
  const std::string denied = "recovery_original_denied";
  const std::string grantCtx = "effect_grant_context";
  const std::string commandCtx = "effect_command_context";
  // One step past the limit, so the rows that use it test the smallest value that has to be
  // refused.
  const uint64_t tooBig = uint64_t(kMaxSafeInteger) + 1;
  // Each row names the code of either check, and an empty code means acceptance. archivedRequest
  // folds grant and command mismatches into one denial, while historicalEffectCommand tells a
  // grant fault from a command fault.
  struct Case {
    const char* name;
    std::function<void(Parts&)> change;
    std::string archivedCode;
    std::string historicalCode;
  };
  const std::vector<Case> cases = {
      {"as signed", [](Parts&) {}, "", ""},
      {"archived window ended long ago",
       [](Parts& p) {
         // Both checks accept these old times because neither compares them with a clock. The
         // other window rules still hold: the command lasts 2060 - 2000 = 60 seconds and lies
         // inside 1000 to 5000.
         p.grant.notBefore = 1000;
         p.grant.expires = 5000;
         p.command.issued = 2000;
         p.command.expires = 2060;
       },
       "", ""},
      {"recovery network not in the policy", [](Parts& p) { p.current.network = "net-9"; },
       "recovery_network_denied", ""},
      {"recovery id equals the archived id", [](Parts& p) { p.current.id = "cmd-1"; }, denied, ""},
      {"recovery names another resource", [](Parts& p) { p.current.resource = "other"; }, denied, ""},
      {"recovery names another target", [](Parts& p) { p.current.target = "device-2"; }, denied, ""},
      {"reader of another subject", [](Parts& p) { p.current.subject = "auditor"; }, denied, ""},
      {"inspector of another subject",
       [&](Parts& p) {
         // Only the action differs from the refused row above: a read has to come from the
         // archived subject, an inspection does not.
         p.current.subject = "auditor";
         p.current.action = std::string(kInspect);
       },
       "", ""},
      {"grant signed by another owner", [&](Parts& p) { p.owner = &stranger; }, "bad_signature", "bad_signature"},
      {"command signed by another key", [&](Parts& p) { p.subject = &stranger; }, "bad_signature",
       "bad_signature"},
      {"grant under another subject key",
       [&](Parts& p) {
         // The grant names the stranger's key and the stranger signs the command, so the pair is
         // consistent and archivedRequest accepts it. historicalEffectCommand is also given the
         // expected subject key, and refuses the grant for not naming it.
         p.grant.subjectKey = Keys::publicOf(stranger);
         p.subject = &stranger;
       },
       "", grantCtx},
      {"grant version 2", [](Parts& p) { p.grant.version = 2; }, denied, grantCtx},
      {"grant of another kind", [](Parts& p) { p.grant.kind = "command"; }, denied, grantCtx},
      {"grant and command of another network",
       [](Parts& p) {
         // Grant and command move together. If only one moved, their disagreement would be a
         // second reason for refusal and the row would prove nothing about the network itself.
         p.grant.network = "net-2";
         p.command.network = "net-2";
       },
       denied, grantCtx},
      {"grant id not an id",
       [](Parts& p) {
         // The space is what makes the id invalid. The command repeats it so that the two still
         // refer to each other.
         p.grant.id = "grant 1";
         p.command.grantID = "grant 1";
       },
       denied, grantCtx},
      {"grant revision 0",
       [](Parts& p) {
         // The command follows the grant down to 0, since differing revisions are refused on their
         // own, as the row with revision 4 shows.
         p.grant.revision = 0;
         p.command.grantRevision = 0;
       },
       denied, grantCtx},
      {"grant revision above 2^53-1",
       [&](Parts& p) {
         p.grant.revision = tooBig;
         p.command.grantRevision = tooBig;
       },
       denied, grantCtx},
      {"grant subject not an id",
       [](Parts& p) {
         // Ledger keys join network, subject and command id with colons, as in
         // "net-1:agent:cmd-1", so a colon inside an id could let two different actions share a
         // key. All three parts change so that their subjects still agree.
         p.grant.subject = "a:b";
         p.command.subject = "a:b";
         p.current.subject = "a:b";
       },
       denied, grantCtx},
      {"grant action list with a repeat",
       [](Parts& p) { p.grant.actions = {"files.write", "files.write"}; }, denied, grantCtx},
      {"grant resource not an id", [](Parts& p) { p.grant.resources = {"repo", "bad resource"}; }, denied,
       grantCtx},
      {"grant not_before 0",
       [](Parts& p) {
         // The command moves to 10 through 20, inside a window that opens at 0, which leaves the
         // zero start as the only fault.
         p.grant.notBefore = 0;
         p.command.issued = 10;
         p.command.expires = 20;
       },
       denied, grantCtx},
      {"grant window empty", [](Parts& p) { p.grant.notBefore = p.grant.expires; }, denied, grantCtx},
      {"grant expires above 2^53-1", [](Parts& p) { p.grant.expires = kMaxSafeInteger + 1; }, denied, grantCtx},
      {"grant and command for another device",
       [](Parts& p) {
         // historicalEffectCommand is not told which device to expect, so a grant and command that
         // agree on "device-2" pass it, while archivedRequest refuses them.
         p.grant.target = "device-2";
         p.command.target = "device-2";
       },
       denied, ""},
      {"grant target not an id",
       [](Parts& p) {
         p.grant.target = "device 2";
         p.command.target = "device 2";
       },
       denied, grantCtx},
      {"command version 2", [](Parts& p) { p.command.version = 2; }, denied, commandCtx},
      {"command of another kind", [](Parts& p) { p.command.kind = "grant"; }, denied, commandCtx},
      {"command id not an id", [](Parts& p) { p.command.id = "cmd:1"; }, denied, commandCtx},
      {"command of another network", [](Parts& p) { p.command.network = "net-2"; }, denied, commandCtx},
      {"command of another subject", [](Parts& p) { p.command.subject = "other"; }, denied, commandCtx},
      {"command for another target", [](Parts& p) { p.command.target = "device-2"; }, denied, commandCtx},
      {"command under another grant id", [](Parts& p) { p.command.grantID = "grant-2"; }, denied, commandCtx},
      {"command under another grant revision", [](Parts& p) { p.command.grantRevision = 4; }, denied, commandCtx},
      {"payload hash not a hash", [](Parts& p) { p.command.payloadHash = "ABCD"; }, denied, commandCtx},
      {"action outside the pattern",
       [](Parts& p) {
         // The grant lists the capitalised action as well, so the refusal comes from the pattern
         // and not from a missing permission. Both parts are now at fault, and the grant's code is
         // the one reported.
         p.grant.actions = {"Files.Write"};
         p.command.action = "Files.Write";
       },
       denied, grantCtx},
      {"archived command is itself a read",
       [](Parts& p) {
         // A recovery cannot be aimed at another recovery. The grant allows the action and the
         // historical check accepts it, so this rule belongs to archivedRequest alone.
         p.grant.actions = {"security.result.read"};
         p.command.action = "security.result.read";
       },
       denied, ""},
      {"archived command is itself an inspection",
       [](Parts& p) {
         p.grant.actions = {"security.result.inspect"};
         p.command.action = "security.result.inspect";
       },
       denied, ""},
      {"epoch above 2^53-1", [&](Parts& p) { p.command.epoch = tooBig; }, denied, commandCtx},
      {"issued 0", [](Parts& p) { p.command.issued = 0; }, denied, commandCtx},
      {"issued equals expires", [](Parts& p) { p.command.issued = p.command.expires; }, denied, commandCtx},
      {"window of 60 seconds", [](Parts& p) { p.command.expires = p.command.issued + 60; }, "", ""},
      {"window of 61 seconds", [](Parts& p) { p.command.expires = p.command.issued + 61; }, denied, commandCtx},
      {"issued before the grant",
       [](Parts& p) {
         // From 1 second before the grant opens to 20 seconds after is 21 seconds, well under the
         // limit of 60, so only the lower edge of the grant window is broken.
         p.command.issued = p.grant.notBefore - 1;
         p.command.expires = p.grant.notBefore + 20;
       },
       denied, commandCtx},
      {"expires after the grant",
       [](Parts& p) {
         // The same at the other edge: 20 + 1 = 21 seconds long, overrunning the end of the grant
         // by one.
         p.command.expires = p.grant.expires + 1;
         p.command.issued = p.grant.expires - 20;
       },
       denied, commandCtx},
      {"action not granted", [](Parts& p) { p.command.action = "files.delete"; }, denied, commandCtx},
      {"resource not granted",
       [](Parts& p) {
         // The recovery command names the same resource, because a difference between it and the
         // archived command would be refused by itself.
         p.command.resource = "other";
         p.current.resource = "other";
       },
       denied, commandCtx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p = parts();
    c.change(p);
    Request r = sign(p);

    Verified v;
    // On a refusal the call throws before v is assigned, so v is examined only for rows that are
    // accepted.
    EXPECT_EQ(CodeOf([&] { v = archivedRequest(r, policy, p.current); }), c.archivedCode);
    if (c.archivedCode.empty()) {
      EXPECT_EQ(Canonical(v.command), Canonical(p.command));
      // The hash covers the canonical text of the whole signed request. Ledger states and receipts
      // are matched against this value in the tests below.
      EXPECT_EQ(v.requestHash, requestHash(r));
      EXPECT_EQ(v.requestHash, Hash(Canonical(r)));
      EXPECT_EQ(v.policyHash, "");
    }

    Command h;
    EXPECT_EQ(CodeOf([&] { h = historicalEffectCommand(r, ownerPub, "net-1", "agent", subjectPub); }),
              c.historicalCode);
    if (c.historicalCode.empty()) {
      EXPECT_EQ(Canonical(h), Canonical(p.command));
    }
  }
}

// Keeps one valid request and varies what the caller expects of it. A wrong network, subject or
// pinned key gives the same grant code, while a wrong root already fails at the signature and a
// root cut short by four characters fails to decode.
TEST_F(RecoveryTest, HistoricalCheckNamesItsContext) {
  Parts p = parts();
  Request r = sign(p);
  struct Case {
    const char* name;
    std::string root, network, subject, key, code;
  };
  const std::vector<Case> cases = {
      {"all as granted", ownerPub, "net-1", "agent", subjectPub, ""},
      {"another root", Keys::publicOf(stranger), "net-1", "agent", subjectPub, "bad_signature"},
      {"another network", ownerPub, "net-2", "agent", subjectPub, "effect_grant_context"},
      {"another subject", ownerPub, "net-1", "auditor", subjectPub, "effect_grant_context"},
      {"another pinned key", ownerPub, "net-1", "agent", Keys::publicOf(stranger), "effect_grant_context"},
      {"a root that is no key", ownerPub.substr(4), "net-1", "agent", subjectPub, "invalid_encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { historicalEffectCommand(r, c.root, c.network, c.subject, c.key); }), c.code);
  }
}

TEST_F(RecoveryTest, QueryOfTheRecoveryCommand) {
  Request original = sign(parts());
  std::string good = queryPayload(1, original);
  // Spliced into handwritten JSON below, because queryPayload goes through RecoveryQuery and
  // cannot produce a missing, repeated or undeclared key.
  std::string originalJSON = Canonical(original);
  struct Case {
    const char* name;
    std::string_view action;
    std::string payload;
    std::string code;
  };
  // The row with "files.write" carries a good payload, so its action alone causes the refusal. A
  // missing version gets the same code as a wrong one and is not reported as a schema error.
  const std::vector<Case> cases = {
      {"read", kRead, good, ""},
      {"inspect", kInspect, good, ""},
      {"no recovery action", "files.write", good, "recovery_action_denied"},
      {"version 2", kRead, queryPayload(2, original), "recovery_version_denied"},
      {"version missing", kRead, R"({"original":)" + originalJSON + "}", "recovery_version_denied"},
      {"undeclared key", kRead, R"({"version":1,"extra":1,"original":)" + originalJSON + "}", "invalid_schema"},
      {"repeated key", kRead, R"({"version":1,"version":1,"original":)" + originalJSON + "}",
       "duplicate_or_invalid_key"},
      {"not JSON", kRead, "version 1", "invalid_json"},
      {"trailing data", kRead, good + "{}", "trailing_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryQuery q;
    EXPECT_EQ(CodeOf([&] { q = recoveryQuery(recoveryCommand(c.action), c.payload); }), c.code);
    if (c.code.empty()) {
      EXPECT_EQ(q.version, 1);
      EXPECT_EQ(q.original, original);
    }
  }
}

// The answer for every ledger state of the archived request, for both
// recovery actions.
TEST_F(RecoveryTest, FindingForEachLedgerState) {
  // States and receipts are tied to a request by its hash, so the rows below have to be built from
  // the very request that is verified here.
  Verified a = archived();
  auto stored = [&](Outcome o) {
    return ActionState{a.requestHash, testing::deviceReceipt(k, "net-1", "agent", "cmd-1", a.requestHash, 7, o)};
  };
  const std::string completed = Canonical(outcome("completed", "done", "result \x01 bytes"));
  const std::string cancelled = Canonical(outcome("failed", "cancelled_before_dispatch"));
  struct Case {
    const char* name;
    std::optional<ActionState> state;
    std::string_view action;
    std::string code;
    std::string outcome;  // canonical JSON
    // True in one row alone, the read of an action the ledger has never seen. Once an attempt is
    // on record the work may already have been dispatched, so the answer is "unknown" and nothing
    // is cancelled.
    bool cancel;
  };
  // An earlier cancellation yields the same outcome as a new one, and only the flag tells them
  // apart. In the row "answered other request" the receipt is good for the archived request, which
  // shows that a differing digest is enough for a conflict.
  const std::vector<Case> cases = {
      {"never seen, read", std::nullopt, kRead, "", cancelled, true},
      {"never seen, inspect", std::nullopt, kInspect, "", Canonical(outcome("unknown", "original_not_observed")),
       false},
      {"attempt only, read", ActionState{a.requestHash, std::nullopt}, kRead, "",
       Canonical(outcome("unknown", "unconfirmed_previous_dispatch")), false},
      {"attempt only, inspect", ActionState{a.requestHash, std::nullopt}, kInspect, "",
       Canonical(outcome("unknown", "unconfirmed_previous_dispatch")), false},
      {"terminal, read", stored(outcome("completed", "done", "result \x01 bytes")), kRead, "", completed, false},
      {"terminal, inspect", stored(outcome("completed", "done", "result \x01 bytes")), kInspect, "", completed,
       false},
      {"failed terminal", stored(outcome("failed", "disk_full")), kRead, "",
       Canonical(outcome("failed", "disk_full")), false},
      {"cancelled earlier, read", stored(outcome("failed", "cancelled_before_dispatch")), kRead, "", cancelled,
       false},
      {"cancelled earlier, inspect", stored(outcome("failed", "cancelled_before_dispatch")), kInspect, "",
       cancelled, false},
      {"other request, read", ActionState{testing::digestOf("other"), std::nullopt}, kRead, "action_id_conflict",
       "", false},
      {"answered other request", ActionState{testing::digestOf("other"), stored(outcome("completed", "x")).receipt},
       kInspect, "action_id_conflict", "", false},
      {"receipt of another device key",
       ActionState{a.requestHash, testing::deviceReceipt(Keys{}, "net-1", "agent", "cmd-1", a.requestHash, 7,
                                                         outcome("completed", "x"))},
       kRead, "bad_signature", "", false},
      {"receipt for another request hash",
       ActionState{a.requestHash, testing::deviceReceipt(k, "net-1", "agent", "cmd-1", testing::digestOf("other"), 7,
                                                         outcome("completed", "x"))},
       kRead, "receipt_context_mismatch", "", false},
      {"receipt for another command",
       ActionState{a.requestHash, testing::deviceReceipt(k, "net-1", "agent", "cmd-2", a.requestHash, 7,
                                                         outcome("completed", "x"))},
       kInspect, "receipt_context_mismatch", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFinding f;
    // A null pointer stands for an action without a ledger entry. Otherwise the pointer leads into
    // the table row, which outlives the call.
    const ActionState* s = c.state ? &*c.state : nullptr;
    EXPECT_EQ(CodeOf([&] { f = recoveryFinding(s, a, c.action, devicePub); }), c.code);
    if (c.code.empty()) {
      EXPECT_EQ(Canonical(f.outcome), c.outcome);
      EXPECT_EQ(f.cancel, c.cancel);
    }
  }
}

TEST_F(RecoveryTest, CancellationReceiptBindsTheArchivedCommand) {
  Verified a = archived();
  Receipt r = cancellationReceipt(a, policy);
  // cancellationReceipt returns an unsigned receipt, and the caller signs it with the device key.
  // The result then has to pass VerifyReceipt against the archived command and request hash like
  // any other receipt.
  Signed s = Sign(r, k.device.view());
  Receipt opened = VerifyReceipt(s, devicePub, a.command, a.requestHash);
  EXPECT_EQ(opened.device, "device-1");
  EXPECT_EQ(opened.policyRevision, 7u);
  EXPECT_EQ(Canonical(opened.outcome), R"({"state":"failed","code":"cancelled_before_dispatch","payload":null})");
  EXPECT_EQ(stateKey(a.command), "net-1:agent:cmd-1");
}

// The cancellation's records are accepted by the ledger's own rules, leave
// the archived request answered with the cancellation receipt, and a second
// read then finds that receipt instead of cancelling again.
TEST_F(RecoveryTest, CancellationRecordsSettleTheRequestInTheLedger) {
  // Both layouts have to end in the same answered state. The flag only selects the records: an
  // attempt followed by a terminal record, or a single "cancelled" record.
  for (bool fenced : {false, true}) {
    SCOPED_TRACE(fenced ? "task-fenced network" : "plain network");
    // Declared before the journal so that it outlives it: locals are destroyed in reverse order,
    // and the journal's file lies in this directory.
    testing::TempDir tmp;
    auto j = openJournal(tmp.file("ledger"), RandomBytes(32));
    j->policy(policy, policyHash(policy));
    Verified a = archived();
    RecoveryFinding first = recoveryFinding(j->state(stateKey(a.command)), a, kRead, devicePub);
    // Nothing has been recorded for the action yet, so the read has to ask for a cancellation.
    // Without that the remaining steps would have nothing to settle.
    ASSERT_TRUE(first.cancel);

    Signed receipt = Sign(cancellationReceipt(a, policy), k.device.view());
    std::vector<record> records = cancellationRecords(a, receipt, fenced);
    std::vector<std::string> kinds;
    for (const auto& r : records) {
      kinds.push_back(r.kind);
      EXPECT_EQ(r.id, "net-1:agent:cmd-1");
      EXPECT_EQ(r.digest, a.requestHash);
      // Stops at the first record the ledger refuses, since the checks after the loop read the
      // state that the complete set leaves behind.
      ASSERT_NO_THROW(j->append(r));
    }
    const std::vector<std::string> expected =
        fenced ? std::vector<std::string>{"cancelled"} : std::vector<std::string>{"attempt", "terminal"};
    EXPECT_EQ(kinds, expected);
    // Compares two truth values: a leading attempt carries no receipt, while a leading "cancelled"
    // record has to carry it, as no terminal record follows.
    EXPECT_EQ(records.front().kind == "attempt", !records.front().receipt.has_value());
    // The ledger stands at 2 before the loop, so one record brings it to 3 and two records bring
    // it to 4.
    EXPECT_EQ(j->sequence(), fenced ? 3u : 4u);

    const ActionState* s = j->state(stateKey(a.command));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->receipt, receipt);
    // The plain layout passes through an open attempt, and its terminal record has to close it or
    // the network would still count as unresolved.
    EXPECT_FALSE(j->unresolved("net-1"));
    RecoveryFinding again = recoveryFinding(s, a, kRead, devicePub);
    EXPECT_FALSE(again.cancel);
    EXPECT_EQ(Canonical(again.outcome), Canonical(outcome("failed", "cancelled_before_dispatch")));
  }
}

}  // namespace
}  // namespace security
