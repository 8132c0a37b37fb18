/*
 * Drives Engine from construction to Close and checks what reaches the handler, the ledger and the
 * caller. Execute verifies a request against the live policy, records an attempt, runs the handler
 * and returns a signed receipt; a repeat is answered from the ledger without another run. Refusals
 * before the attempt are thrown as codes, which CodeOf catches, while failures after it become
 * receipts in state failed or unknown. The tests steer the engine by changing in.policy between
 * calls, and changed content needs a higher revision to be accepted. The last two tests open
 * signed rejections and receipts under wrong keys and bindings.
 */
#include "security/engine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "security/engine_fixture.h"
#include "security/receipt.h"

namespace security {
namespace {

using testing::commandOf;
using testing::Installation;
using testing::Keys;

std::string deviceKey(const Installation& in) { return Keys::publicOf(in.keys.device); }

TEST(Engine, SameRequestRunsOnceWithIdenticalReceipts) {
  Installation in;
  auto e = in.open();
  Request r = in.request("files.write", "hello", "cmd-1");
  Signed first = e->Execute(r, "hello");
  Signed second = e->Execute(r, "hello");
  EXPECT_EQ(in.calls.load(), 1);
  EXPECT_EQ(first, second);
  // Result returns the stored receipt; the count checked at the end shows that neither this call
  // nor the replay ran the handler.
  EXPECT_EQ(e->Result(r, "hello"), first);

  Receipt got = VerifyReceipt(first, deviceKey(in), commandOf(r), requestHash(r));
  EXPECT_EQ(got.outcome.state, "completed");
  EXPECT_EQ(got.outcome.code, "written");
  EXPECT_EQ(std::string(got.outcome.payload), "hello");
  EXPECT_EQ(got.policyRevision, in.policy.revision);

  // The answer survives a restart: the ledger replays it.
  e->Close();
  auto reopened = in.open();
  EXPECT_EQ(reopened->Execute(r, "hello"), first);
  EXPECT_EQ(in.calls.load(), 1);
}

TEST(Engine, RefusalsBeforeTheAttemptRecordNothing) {
  Installation in;
  auto e = in.open();
  Request r = in.request("files.write", "a", "cmd-1");
  e->Execute(r, "a");

  // The first row pairs a request made for "a" with 65537 other bytes and still gets
  // invalid_context, not command_denied: the size is checked before the payload is compared. The
  // second row needs cmd-1 to have run already, since the conflict is with its recorded request.
  struct Case {
    const char* name;
    Request request;
    std::string payload;
    const char* code;
  } cases[] = {
      {"payload too large", r, std::string(65537, 'x'), "invalid_context"},
      {"same id, other request", in.request("files.write", "b", "cmd-1"), "b", "action_id_conflict"},
      {"no handler", in.request("files.read", "a", "cmd-2"), "a", "adapter_unavailable"},
      {"recovery through execute", in.request("security.result.read", "a", "cmd-3"), "a",
       "recovery_requires_result_path"},
      {"payload mismatch", in.request("files.write", "a", "cmd-4"), "b", "command_denied"},
  };
  // Read after cmd-1 has finished, so any growth below would come from a refused row.
  uint64_t sequence = e->journal().sequence();
  for (auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { e->Execute(c.request, c.payload); }), c.code) << c.name;
  }
  EXPECT_EQ(e->journal().sequence(), sequence);
  EXPECT_EQ(in.calls.load(), 1);
  EXPECT_EQ(CodeOf([&] { e->Result(in.request("files.write", "z", "never"), "z"); }), "result_unavailable");
}

TEST(Engine, ThrowingHandlerEndsUnknownAndNeverRunsAgain) {
  Installation in;
  int calls = 0;
  auto e = in.open({{"files.write", [&](const Command&, std::string_view) -> Outcome {
                       ++calls;
                       throw std::runtime_error("boom");
                     }}});
  Request r = in.request("files.write", "p", "cmd-1");
  Receipt first = Installation::receiptOf(e->Execute(r, "p"));
  EXPECT_EQ(first.outcome.state, "unknown");
  EXPECT_EQ(first.outcome.code, "adapter_panic");
  // The first answer names the exception; a retry finds an attempt without a confirmed end and
  // gets another code. Two rounds show that answering a retry does not clear the attempt for a new
  // run.
  for (int i = 0; i < 2; ++i) {
    Receipt again = Installation::receiptOf(e->Execute(r, "p"));
    EXPECT_EQ(again.outcome.code, "unconfirmed_previous_dispatch");
  }
  EXPECT_EQ(Installation::receiptOf(e->Result(r, "p")).outcome.code, "unconfirmed_previous_dispatch");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(e->journal().unresolved("net-1"));
}

TEST(Engine, InvalidOutcomesBecomeUnknown) {
  Outcome bad[] = {{"done", "ok", {}}, {"completed", "not an id", {}},
                   {"completed", "ok", Bytes(std::string(65537, 'x'))}};
  // Each outcome breaks one rule: a state word that is not accepted, a code with spaces, an
  // oversized payload. A new Installation per round keeps the unresolved action of one from
  // affecting the next and lets them share the id "c".
  for (const Outcome& o : bad) {
    Installation in;
    auto e = in.open({{"files.write", [&](const Command&, std::string_view) { return o; }}});
    Receipt got = Installation::receiptOf(e->Execute(in.request("files.write", "p", "c"), "p"));
    EXPECT_EQ(got.outcome.state, "unknown");
    EXPECT_EQ(got.outcome.code, "invalid_adapter_outcome");
    EXPECT_TRUE(got.outcome.payload.isNull());
  }
}

TEST(Engine, ProcessKilledInsideHandlerResolvesAsUnconfirmed) {
  Installation in;
  Request r = in.request("files.write", "p", "cmd-1");
  // The fork comes before either process opens an engine, so no open ledger is shared between
  // them. The request was made earlier, so both submit the same one.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child dies inside the handler, after the attempt was recorded.
    auto e = in.open({{"files.write", [](const Command&, std::string_view) -> Outcome { _exit(7); }}});
    e->Execute(r, "p");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 7 proves that the handler was reached; 0 would mean that Execute returned. The waitpid
  // above also ensures that the child no longer has the ledger open when the parent opens it.
  ASSERT_EQ(WEXITSTATUS(status), 7);

  auto e = in.open();
  Receipt got = Installation::receiptOf(e->Execute(r, "p"));
  EXPECT_EQ(got.outcome.code, "unconfirmed_previous_dispatch");
  EXPECT_EQ(in.calls.load(), 0);
}

TEST(Engine, GrantDisabledBetweenVerificationsFailsTheAttempt) {
  Installation in;
  auto e = in.open();
  int preflights = 0;
  e->setPreflight([&](const Verified&, std::string_view) {
    // The first preflight passes; the second comes after the attempt is recorded, so the disabled
    // grant ends in a failed receipt instead of a thrown refusal. The test for equality makes the
    // change once: revision 7 becomes 8 here and 9 below, and the receipt keeps 7.
    if (++preflights == 2) {
      in.policy.networks["net-1"].grants["grant-1"].enabled = false;
      in.policy.revision += 1;
    }
  });
  Request r = in.request("files.write", "p", "cmd-1");
  Signed s = e->Execute(r, "p");
  Receipt got = Installation::receiptOf(s);
  EXPECT_EQ(got.outcome.state, "failed");
  EXPECT_EQ(got.outcome.code, "local_grant_denied");
  EXPECT_EQ(got.policyRevision, 7u);  // signed under the policy verified first
  EXPECT_EQ(in.calls.load(), 0);
  // The failure is terminal: the same request gets the stored receipt.
  in.policy.networks["net-1"].grants["grant-1"].enabled = true;
  in.policy.revision += 1;
  EXPECT_EQ(e->Execute(r, "p"), s);
  EXPECT_FALSE(e->journal().unresolved("net-1"));
}

TEST(Engine, PolicyHashFollowsContentNotRevision) {
  Installation in;
  auto e = in.open();
  EXPECT_NO_THROW(e->Execute(in.request("files.write", "p", "cmd-1"), "p"));
  // Other content under the same revision is a rollback, although the
  // engine remembers the hash of the revision it saw last.
  LocalPolicy original = in.policy;
  in.policy.networks["net-1"].grants["grant-1"].resources.push_back("other");
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.write", "p", "cmd-2"), "p"); }), "policy_rollback");
  // Restoring the content is enough for cmd-3 to pass at the same revision: the refusal did not
  // record the other content.
  in.policy = original;
  EXPECT_NO_THROW(e->Execute(in.request("files.write", "p", "cmd-3"), "p"));

  // Any policy handed to verify is hashed as it is.
  Request r = in.request("files.write", "p", "cmd-4");
  std::lock_guard lock(e->mutex());
  LocalPolicy p = e->snapshot();
  EXPECT_EQ(e->verify(r, p, "p", in.clock.load()).policyHash, policyHash(original));
  // p is the test's own copy. Its revision is unchanged while its content differs, so a hash
  // remembered by revision would give the old value here.
  p.networks["net-1"].grants["grant-1"].resources.push_back("other");
  EXPECT_EQ(e->verify(r, p, "p", in.clock.load()).policyHash, policyHash(p));
  EXPECT_NE(policyHash(p), policyHash(original));
}

// A policy change recorded on its own, without an action: the ledger's
// last policy record follows the live policy, once per revision, and keeps
// refusing a rollback.
TEST(Engine, RecordLivePolicyBringsTheLedgerToTheLivePolicy) {
  Installation in;
  auto e = in.open();
  const uint64_t opened = [&] {
    std::lock_guard lock(e->mutex());
    return e->journal().sequence();
  }();
  in.policy.revision += 1;
  in.policy.networks["net-1"].grants["grant-2"].enabled = false;
  e->RecordLivePolicy();
  // The same revision a second time adds no record, so the sequence below grows by 1 for two
  // calls.
  e->RecordLivePolicy();
  {
    std::lock_guard lock(e->mutex());
    EXPECT_EQ(e->journal().sequence(), opened + 1);
    EXPECT_EQ(e->journal().revision(), in.policy.revision);
    EXPECT_EQ(e->journal().policyHash(), policyHash(in.policy));
  }
  in.policy.networks["net-1"].grants["grant-2"].enabled = true;
  EXPECT_EQ(CodeOf([&] { e->RecordLivePolicy(); }), "policy_rollback");
  e->Close();
  EXPECT_EQ(CodeOf([&] { e->RecordLivePolicy(); }), "engine_closed");
}

TEST(Engine, PolicyThatDiffersOnlyInAnEmptyListIsOtherContent) {
  // An absent list and a present empty one compare equal as containers but
  // are written apart (null and []): the engine must not take the second for
  // the content it saw before.
  Installation in;
  auto e = in.open();
  ASSERT_TRUE(in.policy.networks["net-1"].writerActions.isNull());
  EXPECT_NO_THROW(e->Execute(in.request("files.write", "p", "cmd-1"), "p"));
  in.policy.networks["net-1"].writerActions = List<std::string>(std::vector<std::string>{});
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.write", "p", "cmd-2"), "p"); }), "policy_rollback");
  in.policy.revision += 1;
  EXPECT_NO_THROW(e->Execute(in.request("files.write", "p", "cmd-3"), "p"));
  EXPECT_TRUE(e->currentPolicy().networks.at("net-1").writerActions.present());
}

TEST(Engine, PreflightRefusalBeforeAttemptIsARefusal) {
  Installation in;
  auto e = in.open();
  // A throw on the first preflight call comes before an attempt exists, so Execute passes the code
  // on and the journal holds no state for the id.
  e->setPreflight([](const Verified&, std::string_view) { throw Rejected("provider_not_ready"); });
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.write", "p", "c"), "p"); }), "provider_not_ready");
  EXPECT_TRUE(e->journal().states().empty());
}

TEST(Engine, ConstructionChecks) {
  Installation in;
  auto ok = [](const Command&, std::string_view) { return Outcome{"completed", "ok", {}}; };
  // The rows hold closures so that each engine is built inside CodeOf. "other device key" passes a
  // well-formed key that does not match the policy's deviceKey, and "short key" the right key
  // without its first byte, so the two codes tell length from ownership.
  struct Case {
    const char* name;
    std::function<void()> open;
    const char* code;
  } cases[] = {
      {"no source", [&] { Engine::NewEngine(in.ledger(), in.journalKey, in.keys.device.view(), {}, in.clockFn(), {}); },
       "invalid_engine_context"},
      {"reserved handler", [&] { in.open({{"security.writer.read", ok}}); }, "invalid_handler"},
      {"text generate", [&] { in.open({{"agent.text.generate", ok}}); }, "invalid_handler"},
      {"bad action name", [&] { in.open({{"Files.write", ok}}); }, "invalid_handler"},
      {"empty handler", [&] { in.open({{"files.write", Handler{}}}); }, "invalid_handler"},
      {"short key",
       [&] { Engine::NewEngine(in.ledger(), in.journalKey, in.keys.device.view().substr(1), in.source(), in.clockFn(), {}); },
       "invalid_signer"},
      {"other device key",
       [&] { Engine::NewEngine(in.ledger(), in.journalKey, in.keys.owner.view(), in.source(), in.clockFn(), {}); },
       "device_signer_mismatch"},
      {"failing source",
       [&] {
         Engine::NewEngine(in.ledger(), in.journalKey, in.keys.device.view(),
                           []() -> LocalPolicy { throw std::runtime_error("gone"); }, in.clockFn(), {});
       },
       "local_policy_unavailable"},
  };
  for (auto& c : cases) EXPECT_EQ(CodeOf(c.open), c.code) << c.name;

  // Changed after the table has run, because the rows open engines on the same in.policy and could
  // meet this conflict instead of their own.
  in.policy.networks["net-1"].managedWriter = true;
  in.policy.networks["net-1"].writer = Writer{"agent", 1, 5};
  EXPECT_EQ(CodeOf([&] { in.open(); }), "managed_writer_config_conflict");
}

TEST(Engine, ClosedEngineRefusesAndSecondCloseIsQuiet) {
  Installation in;
  auto e = in.open();
  Request r = in.request("files.write", "p", "c");
  e->Close();
  EXPECT_NO_THROW(e->Close());
  EXPECT_EQ(CodeOf([&] { e->Execute(r, "p"); }), "engine_closed");
  EXPECT_EQ(CodeOf([&] { e->Result(r, "p"); }), "engine_closed");
  EXPECT_EQ(CodeOf([&] { e->reject(commandOf(r), r, "execute", "x"); }), "engine_closed");
}

TEST(Engine, CurrentSnapshotIsTheCheckedPolicyWithTheSameRefusals) {
  Installation in;
  auto e = in.open();
  auto first = e->currentSnapshot();
  ASSERT_NE(first, nullptr);
  // Compared in canonical form because an absent list and an empty one compare equal as containers
  // but are written differently.
  EXPECT_EQ(Canonical(*first), Canonical(e->currentPolicy()));
  EXPECT_EQ(first->device, in.policy.device);
  EXPECT_EQ(first->deviceKey, in.policy.deviceKey);

  // A later change of the source reaches the next snapshot, never one
  // already handed out.
  const int64_t revision = first->revision;
  in.policy.revision += 1;
  auto second = e->currentSnapshot();
  EXPECT_EQ(first->revision, revision);
  EXPECT_EQ(second->revision, revision + 1);

  // Whatever the policy check refuses, both accessors refuse alike.
  struct Case {
    const char* name;
    std::function<void(LocalPolicy&)> spoil;
    const char* code;
  } cases[] = {
      {"managed writer conflict",
       [](LocalPolicy& p) {
         p.networks["net-1"].managedWriter = true;
         p.networks["net-1"].writer = Writer{"agent", 1, 5};
       },
       "managed_writer_config_conflict"},
      {"other device key", [&](LocalPolicy& p) { p.deviceKey = Keys::publicOf(in.keys.owner); },
       "device_signer_mismatch"},
      {"invalid policy", [](LocalPolicy& p) { p.version = 2; }, "invalid_local_policy"},
  };
  for (auto& c : cases) {
    // Each row spoils the shared policy, so it is put back before the next. The revision is not
    // raised, and the codes expected are still those of the policy check, not policy_rollback.
    LocalPolicy saved = in.policy;
    c.spoil(in.policy);
    EXPECT_EQ(CodeOf([&] { e->currentSnapshot(); }), c.code) << c.name;
    EXPECT_EQ(CodeOf([&] { e->currentPolicy(); }), c.code) << c.name;
    in.policy = saved;
  }
  e->Close();
  EXPECT_EQ(CodeOf([&] { e->currentSnapshot(); }), "engine_closed");
}

TEST(Engine, TextStopWithoutRegistryIsUnsupported) {
  Installation in;
  auto e = in.open();
  // The action has no handler either, but the code differs from adapter_unavailable because stops
  // go to the registry set by setTextStop.
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("agent.text.stop", "p", "c"), "p"); }),
            "task_text_stop_unsupported");
}

// A registry that answers every stop with a fixed receipt.
class AnsweringRegistry : public TextStopRegistry {
 public:
  explicit AnsweringRegistry(Signed answer) : answer_(std::move(answer)) {}
  Signed request(const Request&, std::string_view, const PolicySource&, int64_t, MemoryStore&) override {
    ++stops;
    return answer_;
  }
  void policy(const LocalPolicy&) override {}
  void close() override {}
  // Atomic because request runs on an async thread, while the test reads the count from its own.
  std::atomic<int> stops{0};

 private:
  Signed answer_;
};

TEST(Engine, TextStopIsServedWhileAHandlerRuns) {
  Installation in;
  // The receipt is made for digestOf("stop"), not for the hash of the request sent below, so an
  // equal result shows that the engine passes on the registry's answer as it is.
  Signed answer = testing::deviceReceipt(in.keys, "net-1", "agent", "stop-1", testing::digestOf("stop"), 7,
                                         testing::outcome("completed", "stopped"));
  AnsweringRegistry registry(answer);
  // The registry never touches the store; any distinct address stands in.
  alignas(std::max_align_t) char storeStandIn[64];
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto e = in.open({{"files.write", [&](const Command&, std::string_view) {
                       entered.set_value();
                       released.wait();
                       return Outcome{"completed", "written", {}};
                     }}});
  e->setTextStop(&registry, reinterpret_cast<MemoryStore*>(storeStandIn));

  auto running = std::async(std::launch::async, [&] { return e->Execute(in.request("files.write", "p", "w"), "p"); });
  entered.get_future().wait();
  // The handler holds the engine mutex until it is released.
  auto stop = std::async(std::launch::async,
                         [&] { return e->Execute(in.request("agent.text.stop", "p", "stop-1"), "p"); });
  // A stop that needed the engine mutex would wait until the release, so the wait is bounded and
  // its result kept in a variable; the handler is released before anything is checked. The futures
  // of std::async block in their destructors, so leaving the test with the handler still waiting
  // would hang.
  bool servedDuringHandler = stop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(servedDuringHandler);
  EXPECT_EQ(Canonical(stop.get()), Canonical(answer));
  EXPECT_EQ(registry.stops.load(), 1);
  EXPECT_EQ(Installation::receiptOf(running.get()).outcome.code, "written");
}

TEST(Engine, IdleMetadataWaitsForUnresolvedActions) {
  Installation in;
  auto e = in.open({{"files.write", [](const Command&, std::string_view) { return Outcome{"unknown", "lost", {}}; }}});
  int applied = 0;
  // Nothing is unresolved yet, so the callback runs. The unknown outcome below leaves an action
  // open, and from then on the callback is not called, which keeps applied at 1.
  e->WithIdleMetadata("net-1", [&] { ++applied; });
  e->Execute(in.request("files.write", "p", "c"), "p");
  EXPECT_EQ(CodeOf([&] { e->WithIdleMetadata("net-1", [&] { ++applied; }); }), "metadata_unresolved_actions");
  EXPECT_EQ(CodeOf([&] { e->WithIdleMetadata("bad id", [&] { ++applied; }); }), "metadata_unavailable");
  EXPECT_EQ(applied, 1);
}

TEST(Rejection, SignedAndOpenedForTheSameCommandOnly) {
  Installation in;
  auto e = in.open();
  Request r = in.request("files.write", "p", "cmd-1");
  Command c = commandOf(r);
  Signed s = e->reject(c, r, "execute", "writer_denied");
  AuthenticatedRejection got = openRejection(s, deviceKey(in), c, r, "execute");
  EXPECT_EQ(got.code(), "writer_denied");
  // code() gives the bare code; what() adds a prefix that marks it as the peer's refusal rather
  // than a local one.
  EXPECT_STREQ(got.what(), "peer_rejected:writer_denied");

  Request other = in.request("files.write", "p", "cmd-2");
  // Same command and request, but another phase: the phase is part of what was signed.
  EXPECT_EQ(CodeOf([&] { openRejection(s, deviceKey(in), c, r, "result"); }), "channel_rejection_binding");
  EXPECT_EQ(CodeOf([&] { openRejection(s, deviceKey(in), commandOf(other), other, "execute"); }),
            "channel_rejection_binding");
  EXPECT_EQ(CodeOf([&] { openRejection(s, Keys::publicOf(in.keys.owner), c, r, "execute"); }), "bad_signature");
  EXPECT_EQ(CodeOf([&] { e->reject(c, r, "dispatch", "x"); }), "invalid_rejection");
  EXPECT_EQ(CodeOf([&] { e->reject(c, r, "execute", "not an id"); }), "invalid_rejection");
}

TEST(VerifyReceiptTest, BindingChecks) {
  Installation in;
  auto e = in.open();
  Request r = in.request("files.write", "p", "cmd-1");
  Signed s = e->Execute(r, "p");
  Command c = commandOf(r);
  // CodeOf gives an empty string when nothing is thrown; this passing call shows that the changed
  // argument alone causes each refusal below.
  EXPECT_EQ(CodeOf([&] { VerifyReceipt(s, deviceKey(in), c, requestHash(r)); }), "");
  Command wrong = c;
  wrong.id = "cmd-2";
  EXPECT_EQ(CodeOf([&] { VerifyReceipt(s, deviceKey(in), wrong, requestHash(r)); }), "receipt_context_mismatch");
  wrong = c;
  wrong.target = "device-2";
  EXPECT_EQ(CodeOf([&] { VerifyReceipt(s, deviceKey(in), wrong, requestHash(r)); }), "receipt_context_mismatch");
  EXPECT_EQ(CodeOf([&] { VerifyReceipt(s, deviceKey(in), c, Hash("other")); }), "receipt_context_mismatch");
  EXPECT_EQ(CodeOf([&] { VerifyReceipt(s, Keys::publicOf(in.keys.owner), c, requestHash(r)); }), "bad_signature");
}

}  // namespace
}  // namespace security
