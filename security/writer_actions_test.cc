/*
 * Drives the lease actions through an open engine and judges them by the refusal code or the
 * opened receipt, as a caller would see them. The helpers build a request, execute it and decode
 * the payload, while the tests move the shared clock or edit the shared policy between calls. Each
 * change must name the lease that the last commit left, so tests carry the returned Writer into
 * the next call.
 */
#include <gtest/gtest.h>

#include "security/engine.h"
#include "security/engine_fixture.h"
#include "security/writer.h"

namespace security {
namespace {

using testing::Installation;

class WriterActions : public ::testing::Test {
 protected:
  // Declared before the engine, so it is destroyed after it.
  Installation in;
  std::unique_ptr<Engine> e;
  int n = 0;

  void SetUp() override {
    in.policy.networks["net-1"].managedWriter = true;
    // The handler answers with state "unknown", which leaves its command unresolved in the ledger.
    // Tests use that to block later changes.
    e = in.open({{"files.write", [](const Command&, std::string_view) { return Outcome{"unknown", "lost", {}}; }}});
  }

  // Version 1 with no task, so the committed payload is a bare Writer that run can decode.
  static std::string change(const Writer& expected, int64_t ttl) {
    return Canonical(WriterChange{1, expected, ttl, std::nullopt});
  }

  // Runs a writer action and returns the committed lease, or the refusal.
  std::string run(const std::string& action, const std::string& payload, uint64_t epoch, const std::string& subject,
                  Writer* lease = nullptr) {
    // The counter gives each call a new command id. A reused id could be answered from the ledger
    // and never reach the check under test.
    Request r = in.request(action, payload, "w" + std::to_string(++n), epoch, subject);
    // An empty code means that nothing was thrown. The receipt is opened inside the lambda, so a
    // refusal skips the payload and leaves *lease as it was.
    std::string code = CodeOf([&] {
      Receipt got = Installation::receiptOf(e->Execute(r, payload));
      EXPECT_EQ(got.outcome.state, "completed");
      if (lease) *lease = Strict<Writer>(std::string(got.outcome.payload));
    });
    return code;
  }

  WriterObservation read() {
    std::string payload = R"({"version":1})";
    Receipt got = Installation::receiptOf(
        e->Execute(in.request("security.writer.read", payload, "r" + std::to_string(++n)), payload));
    EXPECT_EQ(got.outcome.code, "writer_observed");
    return Strict<WriterObservation>(std::string(got.outcome.payload));
  }
};

// Follows one lease through epochs 1, 2 and 3, with refusals in between that must not alter it.
TEST_F(WriterActions, AcquireRenewReleaseAcquire) {
  const int64_t t0 = in.clock;
  EXPECT_EQ(read().writer, Writer{});

  Writer lease;
  ASSERT_EQ(run("security.writer.acquire", change(Writer{}, 30), 1, "agent", &lease), "");
  EXPECT_EQ(lease, (Writer{"agent", 1, t0 + 30}));

  in.clock += 10;
  // At t0 + 10 a ttl of 20 ends at t0 + 30, just where the lease already ends. The ttl of 40 below
  // reaches t0 + 50 and is accepted.
  EXPECT_EQ(run("security.writer.acquire", change(lease, 20), 1, "agent"), "writer_renewal_not_extended");
  Writer renewed;
  ASSERT_EQ(run("security.writer.acquire", change(lease, 40), 1, "agent", &renewed), "");
  EXPECT_EQ(renewed, (Writer{"agent", 1, t0 + 50}));

  // Another subject: the compare comes first, then the live lease.
  EXPECT_EQ(run("security.writer.acquire", change(lease, 30), 2, "other"), "writer_compare_failed");
  // This one names the current lease, so it gets past the compare and fails on the holder's live
  // lease.
  EXPECT_EQ(run("security.writer.acquire", change(renewed, 30), 2, "other"), "writer_busy");
  EXPECT_EQ(run("security.writer.release", change(renewed, 0), 1, "other"), "writer_release_denied");
  // The holder itself is refused here, because a release must carry a ttl of 0.
  EXPECT_EQ(run("security.writer.release", change(renewed, 5), 1, "agent"), "writer_release_denied");

  Writer released;
  ASSERT_EQ(run("security.writer.release", change(renewed, 0), 1, "agent", &released), "");
  EXPECT_EQ(released, (Writer{"", 2, 0}));

  // The release left epoch 2, so the next holder must sign for 3.
  EXPECT_EQ(run("security.writer.acquire", change(released, 30), 2, "other"), "writer_epoch_mismatch");
  // The ttl may run from 5 to 60, so 61 and 4 fall just outside on either side.
  EXPECT_EQ(run("security.writer.acquire", change(released, 61), 3, "other"), "invalid_writer_ttl");
  EXPECT_EQ(run("security.writer.acquire", change(released, 4), 3, "other"), "invalid_writer_ttl");
  Writer taken;
  ASSERT_EQ(run("security.writer.acquire", change(released, 30), 3, "other", &taken), "");
  EXPECT_EQ(taken, (Writer{"other", 3, in.clock + 30}));
  EXPECT_EQ(read().writer, taken);

  // The lease survives a restart.
  e->Close();
  // The handlers are not needed again: the lease comes from the ledger alone.
  e = in.open();
  EXPECT_EQ(read().writer, taken);
}

// The lease ends at t0 + 5 and the clock stands at t0 + 6, so even the former holder is treated as
// a takeover and must sign for epoch 2.
TEST_F(WriterActions, ExpiredLeaseIsTakenOverWithTheNextEpoch) {
  Writer lease;
  ASSERT_EQ(run("security.writer.acquire", change(Writer{}, 5), 1, "agent", &lease), "");
  in.clock += 6;
  Writer next;
  ASSERT_EQ(run("security.writer.acquire", change(lease, 30), 2, "agent", &next), "");
  EXPECT_EQ(next.epoch, 2u);
}

TEST_F(WriterActions, PayloadChecks) {
  EXPECT_EQ(run("security.writer.acquire", "{}", 1, "agent"), "invalid_writer_change");
  // This payload has the expected members, so it is the version check after parsing that refuses
  // it.
  EXPECT_EQ(run("security.writer.acquire", R"({"version":3,"expected":{"subject":"","epoch":0,"expires":0},"ttl":9})",
                1, "agent"),
            "invalid_writer_change");
  EXPECT_EQ(run("security.writer.acquire", R"({"version":1,"ttl":9,"extra":1})", 1, "agent"),
            "invalid_writer_change");
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("security.writer.read", "{}", "q1"), "{}"); }),
            "invalid_writer_query");
}

TEST_F(WriterActions, UnresolvedActionBlocksLeaseChanges) {
  Writer lease;
  ASSERT_EQ(run("security.writer.acquire", change(Writer{}, 30), 1, "agent", &lease), "");
  // A fenced command whose handler cannot tell the outcome stays unresolved.
  Request r = in.request("files.write", "p", "fx", 1);
  EXPECT_EQ(Installation::receiptOf(e->Execute(r, "p")).outcome.code, "lost");

  EXPECT_TRUE(read().reconciliationRequired);
  EXPECT_EQ(run("security.writer.acquire", change(lease, 40), 1, "agent"), "writer_reconciliation_required");
  // The block covers fenced commands as well as lease changes, even for the holder with the right
  // epoch.
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.write", "q", "fy", 1), "q"); }),
            "writer_reconciliation_required");
}

TEST_F(WriterActions, FencedCommandsNeedTheLease) {
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.write", "p", "f1", 0), "p"); }), "writer_denied");
  Writer lease;
  ASSERT_EQ(run("security.writer.acquire", change(Writer{}, 30), 1, "agent", &lease), "");
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.write", "p", "f2", 1, "other"), "p"); }), "writer_denied");
  // The empty code means the command was admitted and answered, although its outcome is unknown.
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.write", "p", "f3", 1), "p"); }), "");
}

// A request sent again under the same id gets its stored receipt back. The release in between has
// moved the epoch to 2, and the repeat must not bring the first lease back.
TEST_F(WriterActions, RepeatedRequestReturnsTheFirstReceipt) {
  std::string payload = change(Writer{}, 30);
  Request r = in.request("security.writer.acquire", payload, "once", 1);
  Signed first = e->Execute(r, payload);
  Writer lease = Strict<Writer>(std::string(Installation::receiptOf(first).outcome.payload));
  in.clock += 1;
  ASSERT_EQ(run("security.writer.release", change(lease, 0), 1, "agent"), "");
  EXPECT_EQ(e->Execute(r, payload), first);
  EXPECT_EQ(read().writer.epoch, 2u);
}

TEST_F(WriterActions, DisabledWithoutManagedWriter) {
  // The engine is already open, so the edit has to be picked up by the next request. No lease was
  // taken before it, which is why the code is the plain "disabled" one.
  in.policy.networks["net-1"].managedWriter = false;
  in.policy.revision += 1;
  EXPECT_EQ(run("security.writer.acquire", change(Writer{}, 30), 1, "agent"), "managed_writer_disabled");
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("security.writer.read", R"({"version":1})", "q"), R"({"version":1})"); }),
            "managed_writer_disabled");
}

}  // namespace
}  // namespace security
