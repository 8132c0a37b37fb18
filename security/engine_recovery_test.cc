/*
 * Drives recovery reads through a real engine over a temporary ledger. Every test starts with one
 * signed request that has not run yet, executes it or leaves it alone, then wraps it in a recovery
 * query and checks the answer. Three signals are compared: the outcome in the verified receipt,
 * the ledger's sequence number for what was written, and the handler's call counter for what was
 * run.
 */
#include <gtest/gtest.h>

#include "security/engine.h"
#include "security/engine_fixture.h"
#include "security/receipt.h"
#include "security/recovery.h"

namespace security {
namespace {

using testing::commandOf;
using testing::Installation;
using testing::Keys;

class Recovery : public ::testing::Test {
 protected:
  // Declared before the engine because the engine's clock, policy source and handler capture this
  // object, so it must be destroyed last.
  Installation in;
  std::unique_ptr<Engine> e = in.open();
  Request archived = in.request("files.write", "data", "cmd-1");
  int n = 0;

  // A recovery read of `original` by `subject`, signed now; returns its
  // verified receipt's outcome.
  Outcome recover(const std::string& action, const Request& original, const std::string& subject = "agent",
                  const std::string& id = "") {
    std::string payload = Canonical(RecoveryQuery{1, original});
    Request r = in.request(action, payload, id.empty() ? "rec-" + std::to_string(++n) : id, 0, subject);
    Signed s = e->Recover(r, payload);
    // The receipt is checked against the recovery command and its hash, not the archived one; only
    // the outcome inside it speaks of the archived request.
    return VerifyReceipt(s, Keys::publicOf(in.keys.device), commandOf(r), requestHash(r)).outcome;
  }
};

TEST_F(Recovery, ReadCancelsARequestNeverSeen) {
  uint64_t before = e->journal().sequence();
  Outcome o = recover("security.result.read", archived);
  EXPECT_EQ(o.state, "failed");
  EXPECT_EQ(o.code, "cancelled_before_dispatch");
  EXPECT_EQ(e->journal().sequence(), before + 2);  // attempt, then terminal

  // The archived request can never run now: it gets the stored cancellation.
  Receipt late = Installation::receiptOf(e->Execute(archived, "data"));
  EXPECT_EQ(late.outcome.code, "cancelled_before_dispatch");
  EXPECT_EQ(in.calls.load(), 0);

  // A second read answers the same and writes nothing.
  uint64_t after = e->journal().sequence();
  EXPECT_EQ(recover("security.result.read", archived).code, "cancelled_before_dispatch");
  EXPECT_EQ(e->journal().sequence(), after);
}

TEST_F(Recovery, InspectObservesOnly) {
  uint64_t before = e->journal().sequence();
  Outcome o = recover("security.result.inspect", archived);
  EXPECT_EQ(o.state, "unknown");
  EXPECT_EQ(o.code, "original_not_observed");
  EXPECT_EQ(e->journal().sequence(), before);
  // Inspection left no cancellation behind, so the request still runs normally, unlike after a
  // read.
  e->Execute(archived, "data");
  EXPECT_EQ(in.calls.load(), 1);
}

TEST_F(Recovery, ReportsStoredOutcomesByteForByte) {
  e->Execute(archived, "data");
  for (const char* action : {"security.result.read", "security.result.inspect"}) {
    Outcome o = recover(action, archived);
    EXPECT_EQ(o.state, "completed");
    EXPECT_EQ(o.code, "written");
    EXPECT_EQ(std::string(o.payload), "data");
  }
  EXPECT_EQ(in.calls.load(), 1);
}

TEST_F(Recovery, AttemptWithoutEndIsUnconfirmed) {
  auto lost = [](const Command&, std::string_view) { return Outcome{"unknown", "lost", {}}; };
  // The right side of the assignment below runs before the old engine is destroyed, so without
  // this call two engines would hold the same ledger open.
  e->Close();
  e = in.open({{"files.write", lost}});
  e->Execute(archived, "data");
  // The handler's own code "lost" is not passed on: an attempt with an unknown end is reported as
  // unconfirmed, never as cancelled.
  EXPECT_EQ(recover("security.result.read", archived).code, "unconfirmed_previous_dispatch");
}

TEST_F(Recovery, ArchivedWindowMayBeLongOver) {
  // One day is past both the archived command's 30 seconds and its signed grant's 3600.
  in.clock += 86400;
  // The local grants must outlive the jump, or the fresh recovery command would be refused as
  // well. The engine sees these edits at its next snapshot, without reopening.
  in.policy.networks["net-1"].grants["grant-1"].expires += 86400;
  in.policy.networks["net-1"].grants["grant-2"].expires += 86400;
  in.policy.revision += 1;
  // Only the recovery command is held to the current time.
  EXPECT_EQ(recover("security.result.read", archived).code, "cancelled_before_dispatch");
  // Verification comes before the stored answer, so the expired grant is refused although a
  // cancellation is already recorded.
  EXPECT_EQ(CodeOf([&] { e->Execute(archived, "data"); }), "grant_denied");
}

TEST_F(Recovery, Refusals) {
  Request otherResource = archived;
  {
    Command c = commandOf(archived);
    c.resource = "elsewhere";
    // Signed again with the subject's key, so the refusal comes from the changed resource and not
    // from a broken signature.
    otherResource.command = Sign(c, in.keys.subject.view());
  }
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* code;
  } cases[] = {
      {"same id as archived", [&] { recover("security.result.read", archived, "agent", "cmd-1"); },
       "recovery_original_denied"},
      {"archived names another resource", [&] { recover("security.result.read", otherResource); },
       "recovery_original_denied"},
      {"reader of another subject", [&] { recover("security.result.read", archived, "other"); },
       "recovery_original_denied"},
      {"not a recovery action",
       [&] {
         std::string payload = Canonical(RecoveryQuery{1, archived});
         e->Recover(in.request("files.write", payload, "rec-x"), payload);
       },
       "recovery_action_denied"},
      {"version 2",
       [&] {
         std::string payload = Canonical(RecoveryQuery{2, archived});
         e->Recover(in.request("security.result.read", payload, "rec-y"), payload);
       },
       "recovery_version_denied"},
  };
  uint64_t before = e->journal().sequence();
  for (auto& c : cases) EXPECT_EQ(CodeOf(c.run), c.code) << c.name;
  // Recover checks the query and the archived request before it appends anything, so a refusal
  // leaves no record.
  EXPECT_EQ(e->journal().sequence(), before);

  // An inspector of another subject may inspect.
  EXPECT_EQ(recover("security.result.inspect", archived, "other").code, "original_not_observed");
}

TEST_F(Recovery, SameKeyOtherRequestConflicts) {
  e->Execute(archived, "data");
  // Same subject and command id with a different payload: the read must refuse rather than report
  // the first request's "written" as the twin's outcome.
  Request twin = in.request("files.write", "other data", "cmd-1");
  EXPECT_EQ(CodeOf([&] { recover("security.result.read", twin); }), "action_id_conflict");
}

}  // namespace
}  // namespace security
