/*
 * Builds signed inspections in memory and checks which code, or which view, verification gives for
 * them. A scenario starts acceptable, a test edits its unsigned grants, commands, query or
 * receipt, and store then hashes and signs the result. Edits therefore come before store, which
 * derives the payload hash and the receipt's request hash from the edited values. The stored forms
 * go to VerifyInspection, which also checks the receipt and fills a view, and mostly to
 * inspectionQuery as well, so differences between the two show up side by side.
 */
#include "security/inspection.h"

#include <gtest/gtest.h>

#include <functional>

#include "security/ledger_fixture.h"
#include "security/recovery.h"

namespace security {
namespace {

using testing::Keys;
using testing::kNow;
using testing::outcome;

// A stored inspection before anything is signed: the inspected request, the
// inspector's grant and inspect command with its payload, and the
// receiver's receipt. Fields left as they are produce an inspection that
// every check accepts.
struct InspectionScenario {
  Grant originalGrant;
  Command originalCommand;
  // The key pointers are borrowed from the fixture, so a scenario may not outlive the test that
  // made it. Pointing one at a different key changes who signs while the signed text keeps its
  // names and public keys.
  const SecretBytes* originalOwner;
  const SecretBytes* originalSubject;
  Grant grant;
  Command command;
  const SecretBytes* owner;
  const SecretBytes* inspector;
  // The payload's query; when `payload` is set it is used verbatim instead.
  RecoveryQuery query;
  // An engaged but malformed string reaches the verifiers byte for byte, which a RecoveryQuery
  // could not express.
  std::optional<std::string> payload;
  bool hashPayload = true;  // command.payloadHash = Hash(payload)
  Receipt receipt;
  bool bindReceipt = true;  // receipt.requestHash = requestHash(query request)
  const SecretBytes* receiver;
};

// The signed forms of a scenario.
struct Stored {
  // The archived request handed to the verifiers. It is held apart from the copy embedded in the
  // payload, so that the two can be made to disagree.
  Request original;
  Request query;
  std::string payload;
  Signed receipt;
};

// Holds the keys and the two wrappers that turn a verification into its code. The expected public
// keys stay fixed to the owner, inspector and device, so a scenario signed with another key fails
// on its signature.
class InspectionTest : public ::testing::Test {
 protected:
  Keys k;
  SecretBytes inspectorKey = GenerateEd25519Key();
  SecretBytes stranger = GenerateEd25519Key();
  // Members initialise in declaration order, so the public halves must stay below the keys they
  // are computed from.
  std::string ownerPub = Keys::publicOf(k.owner);
  std::string inspectorPub = Keys::publicOf(inspectorKey);
  std::string receiverPub = Keys::publicOf(k.device);

  InspectionScenario scenario() {
    InspectionScenario s;
    s.originalGrant = testing::sampleGrant(k);
    s.originalCommand = testing::sampleCommand("archived payload");
    s.originalOwner = &k.owner;
    s.originalSubject = &k.subject;

    s.grant.version = 1;
    s.grant.kind = "grant";
    s.grant.network = "net-1";
    s.grant.id = "grant-i";
    s.grant.revision = 1;
    s.grant.subject = "inspector";
    s.grant.subjectKey = inspectorPub;
    s.grant.target = "device-1";
    // Both actions are granted so that a command changed to the read action is still covered by
    // its grant and is refused for not being an inspect.
    s.grant.actions = {"security.result.inspect", "security.result.read"};
    s.grant.resources = {"repo"};
    s.grant.notBefore = kNow - 3600;
    s.grant.expires = kNow + 3600;
    s.owner = &k.owner;

    s.command.version = 1;
    s.command.kind = "command";
    s.command.network = "net-1";
    s.command.id = "inspect-1";
    s.command.subject = "inspector";
    s.command.target = "device-1";
    s.command.grantID = "grant-i";
    s.command.grantRevision = 1;
    s.command.action = "security.result.inspect";
    s.command.resource = "repo";
    s.command.issued = kNow;
    // The 30-second window lies inside the grant's, which runs an hour either side of kNow. A
    // window of 61 seconds is refused in the table below.
    s.command.expires = kNow + 30;
    s.inspector = &inspectorKey;

    // The original member stays empty here; store fills it once the original request has been
    // signed.
    s.query.version = 1;

    s.receipt.version = 1;
    s.receipt.kind = "receipt";
    s.receipt.network = "net-1";
    s.receipt.device = "device-1";
    s.receipt.subject = "inspector";
    s.receipt.id = "inspect-1";
    // The value 7 is within the accepted range of 1 to 2^53-1, whose two ends are tried below.
    s.receipt.policyRevision = 7;
    s.receipt.outcome = outcome("completed", "done", "result bytes");
    s.receiver = &k.device;
    return s;
  }

  // Takes the scenario by value because it fills in the query and both hashes; the caller's
  // scenario stays unsigned and reusable. The steps form a chain: original request, payload,
  // payload hash, signed query, request hash, signed receipt. Moving one earlier would sign or
  // hash a value that is not final.
  static Stored store(InspectionScenario s) {
    Stored out;
    out.original = Request{Sign(s.originalGrant, s.originalOwner->view()),
                           Sign(s.originalCommand, s.originalSubject->view())};
    // An empty request means the test did not choose one. A request set by a case is kept, which
    // is how a payload can name something other than the archived request.
    if (s.query.original == Request{}) s.query.original = out.original;
    out.payload = s.payload ? *s.payload : Canonical(s.query);
    if (s.hashPayload) s.command.payloadHash = Hash(out.payload);
    out.query = Request{Sign(s.grant, s.owner->view()), Sign(s.command, s.inspector->view())};
    // The request hash covers the signed grant and command, so it can be taken only after both
    // signatures exist, and it must be in the receipt before the receiver signs.
    if (s.bindReceipt) s.receipt.requestHash = requestHash(out.query);
    out.receipt = Sign(s.receipt, s.receiver->view());
    return out;
  }
  std::string verifyCode(const Stored& st, InspectionView& out) {
    return CodeOf([&] { VerifyInspection(st.receipt, receiverPub, ownerPub, st.query, st.payload, st.original, out); });
  }
  // No receipt is passed, so cases that alter just the receipt expect an empty code here. Network,
  // author and key are fixed to the default inspector's.
  std::string queryCode(const Stored& st) {
    return CodeOf(
        [&] { inspectionQuery(st.query, st.payload, st.original, ownerPub, "net-1", "inspector", inspectorPub); });
  }
};

TEST_F(InspectionTest, ViewOfAVerifiedReceipt) {
  Stored st = store(scenario());
  InspectionView v;
  ASSERT_EQ(verifyCode(st, v), "");
  EXPECT_EQ(queryCode(st), "");
  // Spelling out the JSON pins key names, key order and the constant flags as well as the values.
  // The hashes are computed because the inspector's key is generated afresh for each test. The
  // payload size is 12, the length of "result bytes".
  std::string expected = std::string(R"({"version":1,"network":"net-1","receiver":"device-1",)") +
                         R"("inspector":"inspector","query_id":"inspect-1","query_hash":")" + requestHash(st.query) +
                         R"(","original_subject":"agent","original_id":"cmd-1","original_hash":")" +
                         Hash(Canonical(st.original)) + R"(","state":"completed","code":"done","payload_hash":")" +
                         Hash("result bytes") +
                         R"(","payload_size":12,"receipt_verified":true,"needs_receiver_check":false,)"
                         R"("context_only":true,"can_retry":false,"current_state_verified":false,)"
                         R"("execution_authorized":false,"effect_history_complete":false})";
  EXPECT_EQ(Canonical(v), expected);
  // The overload that returns the view must agree with the one that fills an argument.
  EXPECT_EQ(Canonical(VerifyInspection(st.receipt, receiverPub, ownerPub, st.query, st.payload, st.original)),
            expected);
}

TEST_F(InspectionTest, UnobservedOriginalNeedsAReceiverCheck) {
  struct Case {
    Outcome outcome;
    bool needsCheck;
  };
  // The same state can carry different codes, so both unknown codes are tried against a failed
  // outcome that settles the matter.
  const std::vector<Case> cases = {
      {outcome("unknown", "original_not_observed"), true},
      {outcome("unknown", "unconfirmed_previous_dispatch"), true},
      {outcome("failed", "cancelled_before_dispatch"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.code);
    InspectionScenario s = scenario();
    s.receipt.outcome = c.outcome;
    InspectionView v;
    ASSERT_EQ(verifyCode(store(s), v), "");
    EXPECT_EQ(v.state, c.outcome.state);
    EXPECT_EQ(v.code, c.outcome.code);
    EXPECT_EQ(v.needsReceiverCheck, c.needsCheck);
    // An outcome without payload still gets a digest, that of zero bytes, and not an empty field.
    EXPECT_EQ(v.payloadHash, Hash(""));
    EXPECT_EQ(v.payloadSize, 0);
    EXPECT_FALSE(v.executionAuthorized);
  }
}

// Each way a stored inspection can fail, with the code of VerifyInspection
// and of inspectionQuery (which checks no receipt, and the payload before
// the archived request). A failed VerifyInspection leaves the zero view.
TEST_F(InspectionTest, MismatchesGiveTheirCodes) {
  const std::string mismatch = "inspection_original_mismatch";
  const std::string outcomeBad = "invalid_inspection_outcome";
  const std::string context = "receipt_context_mismatch";
  const std::string denied = "recovery_original_denied";
  struct Case {
    const char* name;
    // Runs on a fresh unsigned scenario before store, so a changed field is covered by valid
    // signatures and the refusal comes from the rule under test, not from a broken signature.
    std::function<void(InspectionScenario&)> change;
    std::string verify;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"as stored", [](InspectionScenario&) {}, "", ""},
      // The receipt.
      {"receipt signed by another key", [&](InspectionScenario& s) { s.receiver = &stranger; }, "bad_signature", ""},
      {"receipt for another inspect command", [](InspectionScenario& s) { s.receipt.id = "inspect-2"; }, context, ""},
      {"receipt for another request hash",
       [](InspectionScenario& s) {
         // Without clearing the flag, store would overwrite the foreign digest with the right one.
         s.bindReceipt = false;
         s.receipt.requestHash = testing::digestOf("other");
       },
       context, ""},
      {"receipt of another device", [](InspectionScenario& s) { s.receipt.device = "device-2"; }, context, ""},
      {"receipt for another subject", [](InspectionScenario& s) { s.receipt.subject = "agent"; }, context, ""},
      {"receipt of another kind", [](InspectionScenario& s) { s.receipt.kind = "channel-rejection"; }, context, ""},
      {"receipt revision 0", [](InspectionScenario& s) { s.receipt.policyRevision = 0; }, context, ""},
      {"receipt revision 2^53-1", [](InspectionScenario& s) { s.receipt.policyRevision = kMaxSafeInteger; }, "", ""},
      {"receipt revision above 2^53-1", [](InspectionScenario& s) { s.receipt.policyRevision = kMaxSafeInteger + 1ull; },
       outcomeBad, ""},
      {"outcome state outside the three", [](InspectionScenario& s) { s.receipt.outcome.state = "done"; }, outcomeBad, ""},
      {"outcome code empty", [](InspectionScenario& s) { s.receipt.outcome.code = ""; }, outcomeBad, ""},
      {"outcome code not an id", [](InspectionScenario& s) { s.receipt.outcome.code = "not done"; }, outcomeBad, ""},
      {"outcome code of 101 characters", [](InspectionScenario& s) { s.receipt.outcome.code = std::string(101, 'c'); },
       outcomeBad, ""},
      {"outcome payload of 65536 bytes",
       [](InspectionScenario& s) { s.receipt.outcome.payload = Bytes(std::string(65536, 'p')); }, "", ""},
      {"outcome payload of 65537 bytes",
       [](InspectionScenario& s) { s.receipt.outcome.payload = Bytes(std::string(65537, 'p')); }, outcomeBad, ""},
      // The inspect request.
      {"query is a read",
       [](InspectionScenario& s) { s.command.action = "security.result.read"; }, "inspection_action_denied",
       "inspection_action_denied"},
      {"query network not an id",
       [](InspectionScenario& s) {
         // Grant and command change together so they still agree with each other. VerifyInspection
         // takes the network from the request and refuses its form, while inspectionQuery was told
         // "net-1" and finds another network in the grant.
         s.grant.network = "net 1";
         s.command.network = "net 1";
       },
       "inspection_action_denied", "effect_grant_context"},
      {"query grant signed by another owner", [&](InspectionScenario& s) { s.owner = &stranger; }, "bad_signature",
       "bad_signature"},
      {"query command signed by another key", [&](InspectionScenario& s) { s.inspector = &stranger; }, "bad_signature",
       "bad_signature"},
      {"query grant revision 0",
       [](InspectionScenario& s) {
         // Both revisions become 0, so the command still matches its grant and the grant's own
         // revision is what gets refused.
         s.grant.revision = 0;
         s.command.grantRevision = 0;
       },
       "effect_grant_context", "effect_grant_context"},
      {"query command window of 61 seconds", [](InspectionScenario& s) { s.command.expires = s.command.issued + 61; },
       "effect_command_context", "effect_command_context"},
      // The payload.
      {"payload names another request",
       [](InspectionScenario& s) {
         // The other request is properly signed by the same keys and differs in its command id
         // alone, so the refusal comes from comparing it with the archived request.
         Command other = s.originalCommand;
         other.id = "cmd-2";
         s.query.original =
             Request{Sign(s.originalGrant, s.originalOwner->view()), Sign(other, s.originalSubject->view())};
       },
       mismatch, mismatch},
      {"payload version 2", [](InspectionScenario& s) { s.query.version = 2; }, mismatch, mismatch},
      {"payload not JSON", [](InspectionScenario& s) { s.payload = "not json"; }, mismatch, mismatch},
      {"payload with an undeclared key", [](InspectionScenario& s) { s.payload = R"({"version":1,"original":null,"x":1})"; },
       mismatch, mismatch},
      {"payload other than the command's hash",
       [](InspectionScenario& s) {
         // The wrong hash is set before signing, leaving the command's signature valid and the
         // payload as the part that disagrees.
         s.hashPayload = false;
         s.command.payloadHash = Hash("something else");
       },
       mismatch, mismatch},
      {"payload re-encoded with the same content",
       [](InspectionScenario& s) {
         // The leading space changes the payload's bytes but not its content, and the command
         // hashes those new bytes, so it is accepted. The early store call works because Ed25519
         // signatures are deterministic: signing the same original again later yields an equal
         // request.
         RecoveryQuery q = s.query;
         q.original = store(s).original;
         s.payload = " " + Canonical(q);
       },
       "", ""},
      {"payload whose grant body is re-encoded",
       [](InspectionScenario& s) {
         // Here the added space is inside the signed body, so the embedded grant is no longer
         // identical to the archived one. Equal JSON content does not excuse that, unlike
         // whitespace around the whole payload.
         Request r = store(s).original;
         std::string body = Decode(r.grant.body, -1);
         r.grant.body = Encode(body + " ");
         s.query.original = r;
       },
       mismatch, mismatch},
      {"payload over 65536 bytes",
       [](InspectionScenario& s) {
         // Trailing spaces keep the JSON content and the hash matching, so size is the remaining
         // reason to refuse. Any non-empty encoding plus 65536 spaces exceeds the limit.
         RecoveryQuery q = s.query;
         q.original = store(s).original;
         s.payload = Canonical(q) + std::string(65536, ' ');
       },
       mismatch, mismatch},
      // The inspected request.
      {"original under the inspect command's id",
       [](InspectionScenario& s) { s.originalCommand.id = "inspect-1"; }, denied, denied},
      {"original on another resource",
       [](InspectionScenario& s) {
         // The grant is widened to cover "docs", which keeps the original valid in itself; it is
         // denied because the inspect command is for "repo".
         s.originalGrant.resources = {"repo", "docs"};
         s.originalCommand.resource = "docs";
       },
       denied, denied},
      {"original for another device",
       [](InspectionScenario& s) {
         // Both parts move to "device-2" so the original stays consistent, while the inspect
         // command still targets "device-1".
         s.originalGrant.target = "device-2";
         s.originalCommand.target = "device-2";
       },
       denied, denied},
      {"original granted by another owner", [&](InspectionScenario& s) { s.originalOwner = &stranger; }, "bad_signature",
       "bad_signature"},
      {"original refused and payload mismatched",
       [](InspectionScenario& s) {
         // Two faults at once reveal the order of checks: one function reports the denied
         // original, the other the payload mismatch.
         s.originalCommand.id = "inspect-1";
         s.hashPayload = false;
         s.command.payloadHash = Hash("something else");
       },
       denied, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InspectionScenario s = scenario();
    c.change(s);
    Stored st = store(s);

    InspectionView v;
    // Stale values make an untouched view visible: a refusal must reset them, and a success must
    // replace them.
    v.version = 9;
    v.network = "stale";
    v.receiptVerified = true;
    EXPECT_EQ(verifyCode(st, v), c.verify);
    if (!c.verify.empty()) {
      EXPECT_EQ(Canonical(v), Canonical(InspectionView{}));
    } else {
      EXPECT_EQ(v.version, 1);
      // The size is compared with the scenario's own payload, so the 65536-byte case is checked at
      // its full length too.
      EXPECT_EQ(v.payloadSize, int64_t(s.receipt.outcome.payload.size()));
      EXPECT_EQ(v.payloadHash, Hash(s.receipt.outcome.payload));
    }
    EXPECT_EQ(queryCode(st), c.query);
  }
}

// inspectionQuery ties the request to the recorded author, network, root and
// pinned key; VerifyInspection alone takes the inspector from the grant.
TEST_F(InspectionTest, QueryIsTheRecordedAuthors) {
  Stored st = store(scenario());
  ASSERT_EQ(CodeOf([&] { VerifyInspection(st.receipt, receiverPub, ownerPub, st.query, st.payload, st.original); }),
            "");
  struct Case {
    const char* name;
    std::string root, network, author, key, code;
  };
  // Each row after the first changes one argument against the same stored request. "agent" and its
  // key belong to the original request's subject, so being a party to that request does not make
  // someone the inspection's author.
  const std::vector<Case> cases = {
      {"the recorded author", ownerPub, "net-1", "inspector", inspectorPub, ""},
      {"another author", ownerPub, "net-1", "agent", inspectorPub, "effect_grant_context"},
      {"another author's key", ownerPub, "net-1", "inspector", Keys::publicOf(k.subject), "effect_grant_context"},
      {"another network", ownerPub, "net-2", "inspector", inspectorPub, "effect_grant_context"},
      {"another root", Keys::publicOf(stranger), "net-1", "inspector", inspectorPub, "bad_signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] {
                inspectionQuery(st.query, st.payload, st.original, c.root, c.network, c.author, c.key);
              }),
              c.code);
  }
}

TEST_F(InspectionTest, VerifyUsesTheGivenRootAndReceiverKey) {
  Stored st = store(scenario());
  InspectionView v;
  EXPECT_EQ(CodeOf([&] {
              VerifyInspection(st.receipt, receiverPub, Keys::publicOf(stranger), st.query, st.payload, st.original,
                               v);
            }),
            "bad_signature");
  // The inspector's key is genuine in this exchange but did not sign the receipt, so it cannot
  // stand in for the receiver's.
  EXPECT_EQ(CodeOf([&] {
              VerifyInspection(st.receipt, inspectorPub, ownerPub, st.query, st.payload, st.original, v);
            }),
            "bad_signature");
  EXPECT_EQ(Canonical(v), Canonical(InspectionView{}));
}

}  // namespace
}  // namespace security
