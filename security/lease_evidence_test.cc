/*
 * Runs verifyLeaseEvidence on evidence signed with generated keys and compares the code it throws,
 * or an empty string when it accepts. The fixture builds an acquisition, optionally wraps it in a
 * recovery read, and signs a receipt for one of the two. Changes to the read are made before
 * signing, so a refusal comes from the check under test and not from a broken signature. A second
 * test keeps the receipt fixed and varies the request, owner key and actor.
 */
#include "security/lease_evidence.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "security/ledger_fixture.h"
#include "security/recovery.h"

namespace security {
namespace {

using testing::Keys;

const std::string kLeasePayload = R"({"version":2,"lease":"payload"})";

// An acquisition of agent's writer lease on device-1, and what a test
// changes in the recovery read and the receipt before they are signed.
struct Case {
  const char* name;
  bool viaRecovery;
  // Null leaves the read exact; payload is the copy handed to the verifier, so changing it leaves
  // the signed acquisition as it was.
  std::function<void(Command& recovery, std::string& payload)> recovery;
  // Which request the receipt answers: the one it came through unless set.
  bool receiptForOriginal = false;
  bool receiptByStranger = false;
  // Empty when the evidence must be accepted.
  const char* code;
};

class LeaseEvidenceTest : public ::testing::Test {
 protected:
  Keys k;
  SecretBytes stranger = GenerateEd25519Key();

  Grant grant() const {
    Grant g = testing::sampleGrant(k);
    // The acquisition and the read are signed under this one grant, so it has to list both
    // actions. With docs granted too, the read moved to docs stays inside the grant and fails on
    // its binding.
    g.actions = {"security.result.read", "security.writer.acquire"};
    g.resources = {"docs", "repo"};
    return g;
  }
  Command acquisition() const {
    Command c = testing::sampleCommand(kLeasePayload, "lease-1");
    c.action = "security.writer.acquire";
    return c;
  }
  Request sign(const Command& c) const { return testing::signRequest(k, grant(), c); }
  // The names come from c and the hash from r, so both must describe the same request or the
  // receipt contradicts itself.
  Signed receipt(const Request& r, const Command& c, const SecretBytes& key) const {
    return testing::signedReceipt(key, c.network, c.subject, c.id, requestHash(r), 4,
                                  testing::outcome("completed", "writer_committed"), c.target);
  }
  std::string run(const Case& tc) {
    Command original = acquisition();
    Request request = sign(original);
    std::string payload = kLeasePayload;
    std::optional<Request> via;
    Command answered = original;
    Request answeredRequest = request;
    if (tc.viaRecovery) {
      RecoveryQuery q;
      q.version = 1;
      q.original = request;
      // The read's payload is the query holding the whole signed acquisition, which ties its
      // payload hash to that one request. Its own id, recover-1, keeps it apart from lease-1.
      Command c = testing::sampleCommand(Canonical(q), "recover-1");
      c.action = "security.result.read";
      if (tc.recovery) tc.recovery(c, payload);
      via = sign(c);
      answered = c;
      answeredRequest = *via;
    }
    // The receipt then carries lease-1 and the acquisition's hash while via is still passed, so
    // the verifier expects recover-1 and reports receipt_context_mismatch.
    if (tc.receiptForOriginal) {
      answered = original;
      answeredRequest = request;
    }
    Signed signedReceipt = receipt(answeredRequest, answered, tc.receiptByStranger ? stranger : k.device);
    std::string code;
    try {
      Receipt rc = verifyLeaseEvidence(request, payload, via, signedReceipt, Keys::publicOf(k.device),
                                       Keys::publicOf(k.owner), "net-1", "agent", Keys::publicOf(k.subject));
      // A recovered receipt keeps the read's id and hash; it is not rewritten to the
      // acquisition's.
      EXPECT_EQ(rc.id, answered.id) << tc.name;
      EXPECT_EQ(rc.requestHash, requestHash(answeredRequest)) << tc.name;
    } catch (...) {
      code = Code(std::current_exception());
    }
    return code;
  }
};

TEST_F(LeaseEvidenceTest, DirectAndRecoveredReceiptsAndTheirBindings) {
  const Case cases[] = {
      {"direct receipt", false, nullptr, false, false, ""},
      {"receipt through an exact recovery read", true, nullptr, false, false, ""},
      {"direct receipt by another key", false, nullptr, false, true, "bad_signature"},
      {"recovered receipt by another key", true, nullptr, false, true, "bad_signature"},
      {"recovery read answered with the original's receipt", true, nullptr, true, false,
       "receipt_context_mismatch"},
      {"recovery read under the acquisition's id", true, [](Command& c, std::string&) { c.id = "lease-1"; }, false,
       false, "lease_recovery_binding"},
      {"recovery read on another resource", true, [](Command& c, std::string&) { c.resource = "docs"; }, false,
       false, "lease_recovery_binding"},
      {"recovery read of another request", true,
       [](Command& c, std::string&) { c.payloadHash = Hash("something else"); }, false, false,
       "lease_recovery_binding"},
      {"another action in place of the read", true,
       [](Command& c, std::string&) { c.action = "security.writer.acquire"; }, false, false,
       "lease_recovery_binding"},
      {"payload that is not the acquisition's", true, [](Command&, std::string& p) { p = "{}"; }, false, false,
       "lease_recovery_binding"},
  };
  for (const Case& tc : cases) EXPECT_EQ(run(tc), tc.code) << tc.name;
}

TEST_F(LeaseEvidenceTest, TheRequestsMustBeTheActorsUnderTheOwnersGrant) {
  Command original = acquisition();
  Request request = sign(original);
  // This receipt is genuine and stays the same throughout, so each refusal below stems from the
  // request or the values it is checked against.
  Signed rc = receipt(request, original, k.device);
  auto code = [&](const Request& r, std::string_view root, std::string_view actor) {
    return CodeOf([&] {
      verifyLeaseEvidence(r, kLeasePayload, std::nullopt, rc, Keys::publicOf(k.device), root, "net-1", actor,
                          Keys::publicOf(k.subject));
    });
  };
  EXPECT_EQ(code(request, Keys::publicOf(k.owner), "agent"), "");
  EXPECT_EQ(code(request, Keys::publicOf(stranger), "agent"), "bad_signature");
  EXPECT_EQ(code(request, Keys::publicOf(k.owner), "other-agent"), "effect_grant_context");
  // The owner's grant is still valid here; only the command's signature is by a key other than the
  // actor's.
  Request forged{request.grant, Sign(original, stranger.view())};
  EXPECT_EQ(code(forged, Keys::publicOf(k.owner), "agent"), "bad_signature");
}

}  // namespace
}  // namespace security
