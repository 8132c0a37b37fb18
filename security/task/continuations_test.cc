#include "security/task/continuations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "security/lease_evidence.h"
#include "security/stored_request.h"
#include "security/task/continuation_fixture.h"
#include "security/task/native_admission.h"

namespace security {
namespace {

using testing::ContinuationLog;
using testing::ContinuationParts;
using testing::makeOutcome;

// One crafted record: what changes in its parts before signing and in the
// record after, and the code both the writer and every replay of a log that
// holds it must answer.
struct Crafted {
  const char* name;
  const char* stage;  // "intent", or "result" after a valid intent
  std::function<void(ContinuationLog& l, ContinuationParts& p)> parts;
  std::function<void(ContinuationLog& l, ContinuationRecord& r)> record;
  const char* code;
};

void retarget(ContinuationParts& p, const std::string& target) {
  p.leaseGrant.target = p.effectGrant.target = p.lease.target = p.effect.target = target;
}

TEST(Continuations, EveryRefusalOfACraftedRecordHoldsForTheWriterAndTheReplay) {
  const Crafted cases[] = {
      {"record of version 2", "intent", nullptr, [](auto&, ContinuationRecord& r) { r.version = 2; },
       "continuation_record_invalid"},
      {"lease target without a pin", "intent", [](auto&, ContinuationParts& p) { retarget(p, "device-9"); }, nullptr,
       "continuation_receiver_not_pinned"},
      {"lease ttl of 61", "intent", [](auto&, ContinuationParts& p) { p.change.ttl = 61; }, nullptr,
       "continuation_lease_invalid"},
      {"lease ttl of 4", "intent", [](auto&, ContinuationParts& p) { p.change.ttl = 4; }, nullptr,
       "continuation_lease_invalid"},
      {"writer change of version 1", "intent", [](auto&, ContinuationParts& p) { p.change.version = 1; }, nullptr,
       "continuation_lease_invalid"},
      {"lease of another action", "intent",
       [](auto&, ContinuationParts& p) { p.lease.action = "workspace.file.create"; }, nullptr,
       "continuation_lease_invalid"},
      {"fence of another conversation", "intent",
       [](auto&, ContinuationParts& p) { p.fence.conversation = "chat-2"; }, nullptr, "continuation_scope_mismatch"},
      {"lease on a resource outside the fence", "intent", [](auto&, ContinuationParts& p) { p.lease.resource = "docs"; },
       nullptr, "continuation_scope_mismatch"},
      {"lease receipt signed by an author", "intent",
       [](ContinuationLog& l, ContinuationParts& p) { p.leaseSigner = &l.log.k.betaKey; }, nullptr, "bad_signature"},
      {"lease receipt of a read, not a commit", "intent",
       [](auto&, ContinuationParts& p) { p.leaseCode = "writer_observed"; }, nullptr,
       "continuation_lease_receipt_invalid"},
      {"lease committed to another subject", "intent", [](auto&, ContinuationParts& p) { p.committed.subject = "beta"; },
       nullptr, "continuation_lease_receipt_invalid"},
      {"lease committed at another epoch", "intent", [](auto&, ContinuationParts& p) { p.committed.epoch = 8; }, nullptr,
       "continuation_lease_receipt_invalid"},
      {"lease expiring before issued plus ttl", "intent",
       [](auto&, ContinuationParts& p) { p.committed.expires = p.lease.issued + 59; }, nullptr,
       "continuation_lease_receipt_invalid"},
      {"lease expiring at expires plus ttl", "intent",
       [](auto&, ContinuationParts& p) { p.committed.expires = p.lease.expires + 60; }, nullptr,
       "continuation_lease_receipt_invalid"},
      {"lease committed with another fence", "intent",
       [](auto&, ContinuationParts& p) {
         p.committedFence = p.fence;
         p.committedFence->attempt = "attempt-2";
       },
       nullptr, "continuation_lease_receipt_invalid"},
      {"lease grant without a fence action", "intent",
       [](auto&, ContinuationParts& p) {
         p.leaseGrant.actions = {"agent.text.generate", "security.result.read", "security.writer.acquire"};
       },
       nullptr, "continuation_scope_not_granted"},
      {"fence naming another goal", "intent", [](auto&, ContinuationParts& p) { p.fence.goalHash = Hash("other"); },
       nullptr, "continuation_goal_changed"},
      {"fence naming another checkpoint", "intent",
       [](auto&, ContinuationParts& p) { p.fence.checkpointHash = std::string(64, 'b'); }, nullptr,
       "native_admission_scope"},
      {"effect issued a second before the lease", "intent",
       [](auto&, ContinuationParts& p) { p.effect.issued = p.lease.issued - 1; }, nullptr,
       "continuation_effect_mismatch"},
      {"effect at another epoch", "intent", [](auto&, ContinuationParts& p) { p.effect.epoch = 8; }, nullptr,
       "continuation_effect_mismatch"},
      {"effect outliving the writer", "intent",
       [](auto&, ContinuationParts& p) {
         p.effect.issued = p.committed.expires - 50;
         p.effect.expires = p.committed.expires + 1;
       },
       nullptr, "continuation_effect_mismatch"},
      {"effect under another id", "intent", nullptr, [](auto&, ContinuationRecord& r) { r.id = "effect-2"; },
       "continuation_effect_mismatch"},
      {"envelope bound to another fence", "intent",
       [](auto&, ContinuationParts& p) { p.envelopeFence = std::string(64, 'd'); }, nullptr,
       "continuation_effect_mismatch"},
      {"payload that is not the command's", "intent",
       [](auto&, ContinuationParts& p) {
         p.keepPayloadHash = true;
         p.effect.payloadHash = Hash("something else");
       },
       nullptr, "continuation_effect_mismatch"},
      {"effect grant without a fence resource", "intent",
       [](auto&, ContinuationParts& p) {
         p.fence.resources = {"docs", "repo"};
         p.effectGrant.resources = {"repo"};
       },
       nullptr, "continuation_effect_scope_not_granted"},
      {"text request of another input", "intent",
       [](auto&, ContinuationParts& p) { p.text.inputHash = Hash("another input"); }, nullptr,
       "continuation_text_reference_mismatch"},
      {"intent carrying result fields", "intent", nullptr,
       [](auto&, ContinuationRecord& r) { r.intentHash = std::string(64, 'a'); }, "continuation_intent_conflict"},
      {"proposal of 4097 bytes", "result",
       [](ContinuationLog& l, ContinuationParts& p) {
         p.outcome = makeOutcome("completed", "text_proposed", l.proposal(p, std::string(4097, 'x')));
       },
       nullptr, "continuation_proposal_mismatch"},
      {"proposal holding a NUL", "result",
       [](ContinuationLog& l, ContinuationParts& p) {
         p.outcome = makeOutcome("completed", "text_proposed", l.proposal(p, std::string("a\0b", 3)));
       },
       nullptr, "continuation_proposal_mismatch"},
      {"proposal that authorises execution", "result",
       [](ContinuationLog& l, ContinuationParts& p) {
         p.outcome = makeOutcome("completed", "text_proposed", l.proposal(p, "text", true));
       },
       nullptr, "continuation_proposal_mismatch"},
      {"result whose lease differs from its intent", "result",
       [](auto&, ContinuationParts& p) { p.lease.id = "lease-other"; },
       [](ContinuationLog& l, ContinuationRecord& r) { r.intentHash = continuationHash(l.intent(l.parts())); },
       "continuation_result_without_intent"},
      {"result naming another intent hash", "result", nullptr,
       [](auto&, ContinuationRecord& r) { r.intentHash = std::string(64, 'a'); }, "continuation_result_without_intent"},
      {"result receipt signed by an author", "result", nullptr,
       [](ContinuationLog& l, ContinuationRecord& r) {
         Command effect;
         Strict(Decode(r.original.command.body, -1), effect);
         r.receipt = l.receipt(r.original, effect, makeOutcome("completed", "text_proposed", ""), &l.log.k.betaKey);
       },
       "bad_signature"},
  };
  for (const Crafted& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuationLog l;
    ContinuationParts p = l.parts();
    if (tc.parts) tc.parts(l, p);
    bool result = std::string(tc.stage) == "result";
    if (result) {
      ASSERT_TRUE(l.record(l.intent(l.parts())));
    }
    ContinuationRecord r = result ? l.result(p) : l.intent(p);
    if (tc.record) tc.record(l, r);
    size_t before = l.eventCount();
    EXPECT_EQ(CodeOf([&] { l.record(r); }), tc.code);
    EXPECT_EQ(l.eventCount(), before);
    // The same record entering from elsewhere fails every replay alike.
    l.publish(r);
    EXPECT_EQ(CodeOf([&] { l.views(); }), tc.code);
  }
}

TEST(Continuations, AnIntentThenAResultGiveVerifiedViews) {
  ContinuationLog l;
  EXPECT_TRUE(l.views().empty());
  ContinuationParts p = l.parts();
  ContinuationRecord intent = l.intent(p);
  EXPECT_TRUE(l.record(intent));
  size_t stored = l.eventCount();
  EXPECT_FALSE(l.record(intent));
  EXPECT_EQ(l.eventCount(), stored);

  auto views = l.views();
  ASSERT_EQ(views.size(), 1u);
  ContinuationView v = views[0];
  EXPECT_EQ(v.task, l.task);
  EXPECT_EQ(v.conversation, "chat-1");
  EXPECT_EQ(v.author, "alpha");
  EXPECT_EQ(v.target, "device-1");
  EXPECT_EQ(v.action, "agent.text.generate");
  EXPECT_EQ(v.intentHash, continuationHash(intent));
  EXPECT_EQ(v.requestHash, requestHash(intent.original));
  EXPECT_EQ(v.state, "unknown");
  EXPECT_FALSE(v.receiptVerified);
  EXPECT_TRUE(v.needsReceiverCheck);
  EXPECT_TRUE(l.views("chat-2").empty());

  ContinuationRecord result = l.result(p);
  EXPECT_TRUE(l.record(result));
  v = l.views()[0];
  EXPECT_TRUE(v.receiptVerified);
  EXPECT_EQ(v.state, "completed");
  EXPECT_EQ(v.code, "text_proposed");
  EXPECT_EQ(v.text, "Draft the notes.");
  EXPECT_EQ(v.resultHash, Hash(p.outcome.payload));
  EXPECT_FALSE(v.needsReceiverCheck);
  EXPECT_FALSE(v.executionAuthorized || v.canRetry || v.currentStateVerified);

  // The same outcome through a recovery read is one more result; the view
  // stays the same.
  ContinuationParts recovered = p;
  recovered.viaRecovery = true;
  EXPECT_TRUE(l.record(l.result(recovered)));
  EXPECT_EQ(Canonical(l.views()[0]), Canonical(v));

  // Another outcome is refused and writes nothing.
  ContinuationParts failed = p;
  failed.outcome = makeOutcome("failed", "provider_failed");
  stored = l.eventCount();
  EXPECT_EQ(CodeOf([&] { l.record(l.result(failed)); }), "continuation_result_conflict");
  EXPECT_EQ(l.eventCount(), stored);
  // Written from elsewhere, it fails every replay.
  l.publish(l.result(failed));
  EXPECT_EQ(CodeOf([&] { l.views(); }), "continuation_result_conflict");
}

TEST(Continuations, AnUnknownOutcomeStillNeedsTheReceiversCheck) {
  ContinuationLog l;
  ContinuationParts p = l.parts();
  ASSERT_TRUE(l.record(l.intent(p)));
  p.outcome = makeOutcome("unknown", "dispatch_unconfirmed");
  ASSERT_TRUE(l.record(l.result(p)));
  ContinuationView v = l.views()[0];
  EXPECT_EQ(v.state, "unknown");
  EXPECT_TRUE(v.receiptVerified);
  EXPECT_TRUE(v.needsReceiverCheck);
  EXPECT_EQ(v.text, "");
}

TEST(Continuations, OneAuthorOwnsAnEffectIdAndOneIntentText) {
  ContinuationLog l;
  ASSERT_TRUE(l.record(l.intent(l.parts())));
  // The same effect id of the task by a second author.
  ContinuationRecord theirs = l.intent(l.parts("effect-1", "beta"));
  EXPECT_EQ(CodeOf([&] { l.record(theirs, "beta"); }), "continuation_logical_effect_conflict");
  // Another intent under the same id by the same author.
  ContinuationParts changed = l.parts();
  changed.effect.expires -= 1;
  EXPECT_EQ(CodeOf([&] { l.record(l.intent(changed)); }), "continuation_identity_conflict");
  // A second intent for one author and id committed from elsewhere.
  ContinuationLog other;
  ASSERT_TRUE(other.record(other.intent(other.parts())));
  ContinuationParts otherChanged = other.parts();
  otherChanged.effect.expires -= 1;
  other.publish(other.intent(otherChanged));
  EXPECT_EQ(CodeOf([&] { other.views(); }), "continuation_intent_conflict");
  // The effect id claimed by beta's intent from elsewhere: beta's record is
  // left out under its own key with the code, and holds nothing of alpha's
  // task, whose reader still sees alpha's intent.
  l.publish(theirs, "beta");
  std::lock_guard<std::mutex> g(l.store().mutex());
  std::shared_ptr<const ContinuationReplay> replay = continuationStatesLocked(l.store(), l.log.readers, l.root);
  ASSERT_EQ(replay->leftOut.count("beta:effect-1"), 1u);
  EXPECT_EQ(replay->leftOut.at("beta:effect-1").code, "continuation_logical_effect_conflict");
  EXPECT_EQ(replay->states.count("alpha:effect-1"), 1u);
}

TEST(Continuations, ResultsNeedTheirIntentAndAReceipt) {
  ContinuationLog l;
  ContinuationParts p = l.parts();
  EXPECT_EQ(CodeOf([&] { l.record(l.result(p)); }), "continuation_result_without_intent");
  ContinuationRecord bare = l.result(p);
  bare.receipt.reset();
  ContinuationBasis basis;
  {
    std::lock_guard<std::mutex> g(l.store().mutex());
    basis = verifyContinuation(l.store(), l.log.readers, "alpha", "chat-1", l.root, bare);
    EXPECT_EQ(CodeOf([&] { continuationResult(l.store(), "alpha", l.root, bare, basis); }),
              "continuation_result_without_receipt");
  }
  // A result in a conversation other than its intent's.
  ASSERT_TRUE(l.record(l.intent(p)));
  l.publish(l.result(p), "alpha", "chat-2");
  EXPECT_EQ(CodeOf([&] { l.views(); }), "continuation_scope_mismatch");
}

// A conversation that records from elsewhere spoil leaves out the
// continuations that stand on it, and only those: the replay keeps every
// other continuation, a reader of the spoiled task gets the code, and the
// healthy conversation still takes new records.
TEST(Continuations, ASpoiledConversationLeavesOutOnlyItsOwnContinuations) {
  using Admitted = ContinuationLog::Admitted;
  const struct Case {
    const char* name;
    std::function<void(ContinuationLog&, const Admitted&)> spoil;
    std::string leftOut;  // the key left out
    std::string code;     // its code
    std::string kept;     // a continuation of the spoiled task that stays, or none
  } cases[] = {
      {"the goal written again with another text",
       [](ContinuationLog& l, const Admitted& a) {
         l.log.append("alpha", a.conversation, "again-0",
                      testing::chunkPayload(a.task, ConversationChunk{goalMessageID(a.task), "user", 0, 1,
                                                                      "another goal", Hash("another goal"), ""}));
       },
       "alpha:effect-2", "native_admission_goal", ""},
      {"a crafted record of another effect",
       [](ContinuationLog& l, const Admitted& a) {
         ContinuationRecord r = l.intent(l.partsOf(a, "effect-3"));
         r.version = 2;
         l.publish(r, "alpha", a.conversation);
       },
       "alpha:effect-3", "continuation_record_invalid", "alpha:effect-2"},
      {"a result of the task in another conversation",
       [](ContinuationLog& l, const Admitted& a) { l.publish(l.result(l.partsOf(a, "effect-2")), "alpha", "chat-3"); },
       "alpha:effect-2", "continuation_scope_mismatch", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuationLog l;
    ContinuationParts healthy = l.parts();
    ASSERT_TRUE(l.record(l.intent(healthy)));
    ASSERT_TRUE(l.record(l.result(healthy)));
    const Admitted second = l.admitAnother("chat-2", "request-2", "sort the open tickets");
    ContinuationParts spoiled = l.partsOf(second, "effect-2");
    ASSERT_TRUE(l.record(l.intent(spoiled), "alpha", "chat-2"));
    ASSERT_TRUE(l.record(l.result(spoiled), "alpha", "chat-2"));
    tc.spoil(l, second);

    auto replayed = [&] {
      std::lock_guard<std::mutex> g(l.store().mutex());
      return continuationStatesLocked(l.store(), l.log.readers, l.root);
    };
    std::shared_ptr<const ContinuationReplay> replay = replayed();
    ASSERT_EQ(replay->leftOut.size(), 1u);
    auto left = replay->leftOut.find(tc.leftOut);
    ASSERT_NE(left, replay->leftOut.end());
    EXPECT_EQ(left->second.code, tc.code);
    EXPECT_EQ(left->second.task, second.task);
    EXPECT_EQ(left->second.conversation, "chat-2");
    EXPECT_EQ(replay->states.count(tc.leftOut), 0u);
    EXPECT_EQ(replay->states.size(), tc.kept.empty() ? 1u : 2u);
    if (!tc.kept.empty()) {
      EXPECT_TRUE(replay->states.at(tc.kept).view.receiptVerified);
    }

    // The healthy conversation reads as before; the spoiled task's reader
    // gets the code.
    std::vector<ContinuationView> views = l.views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(views[0].receiptVerified);
    EXPECT_EQ(views[0].text, "Draft the notes.");
    EXPECT_EQ(CodeOf([&] { Continuations(l.store(), l.log.readers, "chat-2", second.task, l.root, {}); }), tc.code);
    // The left-out continuation takes nothing more: a valid record of it is
    // refused with the code and nothing is written.
    size_t before = l.eventCount();
    const std::string id = tc.leftOut.substr(tc.leftOut.find(':') + 1);
    EXPECT_EQ(CodeOf([&] { l.record(l.intent(l.partsOf(second, id)), "alpha", "chat-2"); }), tc.code);
    EXPECT_EQ(l.eventCount(), before);

    // A new continuation of the healthy task, replayed on top of the last
    // replay, keeps what was left out.
    ContinuationParts more = l.parts("effect-9");
    ASSERT_TRUE(l.record(l.intent(more)));
    EXPECT_EQ(l.views().size(), 2u);
    replay = replayed();
    ASSERT_EQ(replay->leftOut.count(tc.leftOut), 1u);
    EXPECT_EQ(replay->leftOut.at(tc.leftOut).code, tc.code);
  }
}

// A record of one author that fails its checks holds nothing of a task of
// another author: alpha's task reads its continuations as before, and the
// admission's settled check does not count it as ended. The record keeps
// only its own key, for its own author.
TEST(Continuations, ARecordOfAnotherAuthorHoldsNothingOfTheTask) {
  const struct Case {
    const char* name;
    std::string id;
    std::function<void(ContinuationLog&)> write;  // as beta
    std::string code;
  } cases[] = {
      {"an intent under the task's effect id",
       "effect-1", [](ContinuationLog& l) { l.publish(l.intent(l.parts("effect-1", "beta")), "beta"); },
       "continuation_logical_effect_conflict"},
      {"a crafted record",
       "effect-5",
       [](ContinuationLog& l) {
         ContinuationRecord r = l.intent(l.parts("effect-5", "beta"));
         r.version = 2;
         l.publish(r, "beta");
       },
       "continuation_record_invalid"},
      {"a result without its intent",
       "effect-6", [](ContinuationLog& l) { l.publish(l.result(l.parts("effect-6", "beta")), "beta"); },
       "continuation_result_without_intent"},
      {"a crafted record in another conversation",
       "effect-7",
       [](ContinuationLog& l) {
         ContinuationRecord r = l.intent(l.parts("effect-7", "beta"));
         r.version = 2;
         l.publish(r, "beta", "chat-2");
       },
       "continuation_record_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuationLog l;
    // Alpha's intent, without its result: the task is not settled.
    ASSERT_TRUE(l.record(l.intent(l.parts())));
    c.write(l);
    std::shared_ptr<const ContinuationReplay> replay;
    {
      std::lock_guard<std::mutex> g(l.store().mutex());
      replay = continuationStatesLocked(l.store(), l.log.readers, l.root);
    }
    ASSERT_EQ(replay->leftOut.size(), 1u);
    auto left = replay->leftOut.find("beta:" + c.id);
    ASSERT_NE(left, replay->leftOut.end());
    EXPECT_EQ(left->second.code, c.code);
    EXPECT_EQ(left->second.task, "");
    EXPECT_EQ(left->second.conversation, "");
    // Alpha's task reads as before.
    std::vector<ContinuationView> views;
    EXPECT_EQ(CodeOf([&] { views = l.views(); }), "");
    EXPECT_EQ(views.size(), 1u);
    for (const ContinuationView& v : views) EXPECT_EQ(v.author, "alpha");
    // The task is still waiting for its result.
    EXPECT_EQ(CodeOf([&] {
                AdmitNativeTask(l.store(), l.log.readers, {},
                                NativeAdmissionRequest{"alpha", "chat-1", "request-2", "prov", "thread-1", "next"},
                                l.root, l.log.signer("alpha"));
              }),
              "previous_task_reconciliation_required");
    // Alpha's result goes on and settles the task.
    ASSERT_TRUE(l.record(l.result(l.parts())));
    EXPECT_TRUE(l.views()[0].receiptVerified);
  }
}

TEST(Continuations, RecordsTravelInPiecesAndAnInterruptedWriteCompletes) {
  ContinuationLog l;
  ContinuationParts p = l.parts();
  // A workspace file creation with an input large enough for several pieces.
  p.effect.action = "workspace.file.create";
  p.workspaceInput = std::string(4000, 'w');
  ContinuationRecord r = l.intent(p);
  std::string text = Canonical(r);
  std::string hash = Hash(text);
  std::vector<std::string> pieces = chunkText(text, 2000);
  ASSERT_GE(pieces.size(), 3u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].size(), 2000u);

  // The writer stopped after two pieces.
  for (size_t i = 0; i < 2; ++i) {
    MemoryPayload f;
    f.kind = "task_continuation_fragment";
    f.effectFragment = EffectFragment{1, r.task, r.id, "continuation_intent", hash, int64_t(i),
                                      int64_t(pieces.size()), pieces[i]};
    l.log.append("alpha", "chat-1",
                 continuationEventID("alpha", "chat-1", r.task, r.id, "continuation_intent", hash,
                                     std::to_string(i)),
                 f);
  }
  EXPECT_TRUE(l.views().empty());
  size_t before = l.eventCount();
  EXPECT_TRUE(l.record(r));
  EXPECT_EQ(l.eventCount(), before + pieces.size() - 2 + 1);
  EXPECT_FALSE(l.record(r));
  ASSERT_EQ(l.views().size(), 1u);
  EXPECT_EQ(l.views()[0].action, "workspace.file.create");
  EXPECT_EQ(l.views()[0].intentHash, hash);

  // A workspace result gives its history text.
  p.outcome = makeOutcome("completed", "workspace_file_created",
                          R"({"path":"notes.md","sha256":")" + std::string(64, 'e') + R"(","bytes":12})");
  EXPECT_TRUE(l.record(l.result(p)));
  EXPECT_NE(l.views()[0].text, "");
}

TEST(Continuations, OversizeRecordsAndAnchors) {
  ContinuationLog l;
  ContinuationRecord r = l.intent(l.parts());
  r.payload = Bytes(std::string(200000, 'x'));
  EXPECT_EQ(CodeOf([&] { l.record(r); }), "continuation_evidence_oversize");
  EXPECT_EQ(CodeOf([&] { l.views("chat-1", {{"alpha", MemoryHead{99, std::string(64, 'a')}}}); }),
            "memory_anchor_missing_or_forked");
  EXPECT_EQ(CodeOf([&] { Continuations(l.store(), l.log.readers, "chat 1", l.task, l.root, {}); }),
            "continuation_query_invalid");
}

// Framing faults of evidence written from elsewhere.
TEST(Continuations, FramingFaultsFailTheReplay) {
  struct Case {
    const char* name;
    std::function<void(ContinuationLog& l)> write;
    const char* code;
  };
  const Case cases[] = {
      {"commit without all its parts",
       [](ContinuationLog& l) {
         std::string text = Canonical(l.intent(l.parts()));
         std::string hash = l.frame("alpha", "chat-1", "task_continuation", "continuation_intent", l.task,
                                    "effect-1", text, {0}, false);
         l.commit("alpha", "chat-1", "task_continuation", "continuation_intent", l.task, "effect-1", hash);
       },
       "continuation_evidence_incomplete"},
      {"joined text that is no record",
       [](ContinuationLog& l) {
         l.frame("alpha", "chat-1", "task_continuation", "continuation_intent", l.task, "effect-1", "{}");
       },
       "continuation_evidence_mismatch"},
      {"commit of another stage than its record",
       [](ContinuationLog& l) {
         l.frame("alpha", "chat-1", "task_continuation", "continuation_result", l.task, "effect-1",
                 Canonical(l.intent(l.parts())));
       },
       "continuation_evidence_mismatch"},
      {"two fragments of one part that differ",
       [](ContinuationLog& l) {
         std::string text = Canonical(l.intent(l.parts()));
         l.frame("alpha", "chat-1", "task_continuation", "continuation_intent", l.task, "effect-1", text, {0}, false);
         MemoryPayload f;
         f.kind = "task_continuation_fragment";
         f.effectFragment = EffectFragment{1, l.task, "effect-1", "continuation_intent", Hash(text), 0,
                                           int64_t((text.size() + l.piece - 1) / l.piece), "other text"};
         l.log.append("alpha", "chat-1", "stray", f);
       },
       "continuation_fragment_conflict"},
      {"joined text over the limit",
       [](ContinuationLog& l) {
         l.piece = 8000;
         l.frame("alpha", "chat-1", "task_continuation", "continuation_intent", l.task, "effect-1",
                 std::string(kMaxFramedRecord + 1, 'x'));
       },
       "continuation_evidence_oversize"},
  };
  for (const Case& tc : cases) {
    ContinuationLog l;
    tc.write(l);
    EXPECT_EQ(CodeOf([&] { l.views(); }), tc.code) << tc.name;
  }
}

TEST(Continuations, TheCachedStatesFollowTheLog) {
  ContinuationLog l;
  ContinuationParts p = l.parts();
  ASSERT_TRUE(l.record(l.intent(p)));
  auto first = l.views();
  EXPECT_EQ(Canonical(List<ContinuationView>(l.views())), Canonical(List<ContinuationView>(first)));
  // A new event drops the cached states; a result shows at once.
  ASSERT_TRUE(l.record(l.result(p)));
  EXPECT_EQ(l.views()[0].state, "completed");
  // The record's own proofs are remembered, but what it reads of the log is
  // read again: a client run under the native task's id breaks its source.
  l.log.append("alpha", "chat-1", "late-run",
               testing::TaskLog::runPayload(TaskRun{1, l.task, "prov", "thread-x", goalMessageID(l.task),
                                                    std::string(64, 'e'), 1, std::string(64, '0'), "accepted", "",
                                                    ""}));
  EXPECT_EQ(CodeOf([&] { l.views(); }), "native_admission_legacy_alias");
}

// The writer leaves the proofs it checked to the states it read, under the
// record's own hash: the read after each write verifies no signature
// again, and still shows the record.
TEST(Continuations, TheReadAfterAWriteVerifiesNothingTheWriterChecked) {
  ContinuationLog l;
  ContinuationParts p = l.parts();
  ASSERT_TRUE(l.views().empty());
  const struct {
    ContinuationRecord record;
    const char* state;
  } steps[] = {{l.intent(p), "unknown"}, {l.result(p), "completed"}};
  for (const auto& step : steps) {
    ASSERT_TRUE(l.record(step.record)) << step.record.stage;
    const uint64_t before = ed25519ThreadVerifications();
    std::vector<ContinuationView> v = l.views();
    EXPECT_EQ(ed25519ThreadVerifications(), before) << step.record.stage;
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].state, step.state);
    EXPECT_EQ(v[0].intentHash, continuationHash(asContinuationIntent(step.record)));
    EXPECT_EQ(v[0].resultHash.empty(), step.record.stage == "intent");
  }
}

TEST(Continuations, AResultIsCheckedOnItsIntentsProofOnce) {
  ContinuationLog l;
  ContinuationParts p = l.parts();
  ASSERT_TRUE(l.record(l.intent(p)));
  ASSERT_EQ(l.views().size(), 1u);
  const ContinuationRecord result = l.result(p);
  // What the check of the result's own receipt verifies.
  uint64_t own = 0;
  {
    std::lock_guard<std::mutex> g(l.store().mutex());
    const ContinuationBasis basis = verifyContinuation(l.store(), l.log.readers, "alpha", "chat-1", l.root, result);
    const uint64_t before = ed25519ThreadVerifications();
    continuationResult(l.store(), "alpha", l.root, result, basis);
    own = ed25519ThreadVerifications() - before;
  }
  ASSERT_GT(own, 0u);
  const size_t events = l.eventCount();
  const uint64_t before = ed25519ThreadVerifications();
  ASSERT_TRUE(l.record(result));
  // Besides that, each new event's signature is checked once as it is
  // sealed: the lease and the effect request are its intent's, which were
  // proven with the intent.
  EXPECT_EQ(ed25519ThreadVerifications() - before, uint64_t(l.eventCount() - events) + own);
  EXPECT_TRUE(l.views()[0].receiptVerified);
}

// The lease evidence of `r` as a caller would check it: under the log's
// owner key for alpha, with the lease target's pin.
LeaseEvidenceProof leaseProofOf(ContinuationLog& l, const ContinuationRecord& r) {
  LeaseEvidenceProof e;
  std::lock_guard<std::mutex> g(l.store().mutex());
  e.root = l.root;
  e.network = l.store().binding().network;
  e.author = "alpha";
  e.authorKey = l.store().pinOf("alpha");
  e.acquisition = historicalEffectCommand(r.leaseRequest, e.root, e.network, e.author, e.authorKey);
  e.pin = l.store().pinOf(e.acquisition.target);
  e.request = r.leaseRequest;
  e.payload = std::string(std::string_view(r.leasePayload));
  e.via = r.leaseVia;
  e.receipt = r.leaseReceipt;
  e.answer = verifyLeaseEvidence(r.leaseRequest, r.leasePayload, r.leaseVia, r.leaseReceipt, e.pin, e.root,
                                 e.network, e.author, e.authorKey);
  return e;
}

TEST(Continuations, ALeaseProofAnswersOnlyForTheSameEvidenceUnderTheSameKeys) {
  // How much of the lease check the proof answers: all of it, the
  // acquisition only (the receipt is checked under another pin), or none.
  enum Taken { none, acquisition, whole };
  const struct {
    const char* name;
    std::function<void(ContinuationLog& l, LeaseEvidenceProof& e)> change;
    Taken taken;
  } cases[] = {
      {"the same evidence", nullptr, whole},
      {"another owner key", [](ContinuationLog& l, LeaseEvidenceProof& e) { e.root = l.store().pinOf("beta"); }, none},
      {"another network", [](auto&, LeaseEvidenceProof& e) { e.network = "net-2"; }, none},
      {"another author", [](auto&, LeaseEvidenceProof& e) { e.author = "beta"; }, none},
      {"another author pin", [](ContinuationLog& l, LeaseEvidenceProof& e) { e.authorKey = l.store().pinOf("beta"); },
       none},
      {"another acquisition", [](auto&, LeaseEvidenceProof& e) { e.request.command.signature[0] ^= 1; }, none},
      {"another payload", [](auto&, LeaseEvidenceProof& e) { e.payload += " "; }, none},
      {"a recovery read", [](auto&, LeaseEvidenceProof& e) { e.via = e.request; }, none},
      {"another receipt", [](auto&, LeaseEvidenceProof& e) { e.receipt.signature[0] ^= 1; }, none},
      {"another target pin", [](ContinuationLog& l, LeaseEvidenceProof& e) { e.pin = l.store().pinOf("beta"); },
       acquisition},
  };
  // What the record's check verifies without a proof, and with the whole
  // proof taken.
  auto verificationsOf = [](ContinuationLog& l, const ContinuationRecord& r, const LeaseEvidenceProof* e) {
    const uint64_t before = ed25519ThreadVerifications();
    EXPECT_TRUE(RecordContinuation(l.store(), l.log.readers, "alpha", "chat-1", l.root, l.log.signer("alpha"), r, e));
    return ed25519ThreadVerifications() - before;
  };
  uint64_t full = 0, proven = 0;
  {
    ContinuationLog l;
    full = verificationsOf(l, l.intent(l.parts()), nullptr);
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuationLog l;
    const ContinuationRecord r = l.intent(l.parts());
    LeaseEvidenceProof e = leaseProofOf(l, r);
    if (tc.change) tc.change(l, e);
    const uint64_t n = verificationsOf(l, r, &e);
    if (tc.taken == whole) proven = n;
    switch (tc.taken) {
      case none:
        EXPECT_EQ(n, full);
        break;
      case acquisition:
        EXPECT_TRUE(n < full && n > proven) << n;
        break;
      case whole:
        EXPECT_LT(n, full);
        break;
    }
    std::vector<ContinuationView> v = l.views();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].intentHash, continuationHash(r));
    EXPECT_EQ(v[0].state, "unknown");
  }

  // A record whose receipt is not the proven one is checked on its own
  // bytes, and refused.
  ContinuationLog l;
  ContinuationParts forged = l.parts();
  forged.leaseSigner = &l.log.k.betaKey;
  const LeaseEvidenceProof e = leaseProofOf(l, l.intent(l.parts()));
  const size_t events = l.eventCount();
  EXPECT_EQ(CodeOf([&] {
              RecordContinuation(l.store(), l.log.readers, "alpha", "chat-1", l.root, l.log.signer("alpha"),
                                 l.intent(forged), &e);
            }),
            "bad_signature");
  EXPECT_EQ(l.eventCount(), events);
}

TEST(Continuations, StatesExtendedByNewRecordsEqualAReplayOfTheWholeLog) {
  ContinuationLog l;
  ContinuationParts one = l.parts();
  ContinuationParts two = l.parts("effect-2");
  ASSERT_TRUE(l.record(l.intent(one)));
  ASSERT_EQ(l.views().size(), 1u);
  // Each step adds only continuation events to the states read before it.
  ASSERT_TRUE(l.record(l.result(one)));
  ASSERT_TRUE(l.record(l.intent(two)));
  const std::string extended = Canonical(List<ContinuationView>(l.views()));
  ASSERT_TRUE(l.record(l.result(two)));
  const std::string settled = Canonical(List<ContinuationView>(l.views()));
  EXPECT_NE(settled, extended);

  // A store opened afresh replays the whole log and reads the same states.
  const std::map<std::string, std::string> pins = l.store().pins();
  l.log.store->Close();
  l.log.store = OpenMemoryStore(l.log.tmp.file("effects"), l.log.k.binding, pins, l.log.k.key);
  EXPECT_EQ(Canonical(List<ContinuationView>(l.views())), settled);

  // A conflicting result written from elsewhere after the states were read
  // still fails the next replay.
  ContinuationParts failed = two;
  failed.outcome = makeOutcome("failed", "provider_failed");
  l.publish(l.result(failed));
  // A failed replay leaves nothing behind that a later read could take for
  // the states: every read fails alike.
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(CodeOf([&] { l.views(); }), "continuation_result_conflict") << read;
  }
}

// States a reader still holds are its own: a later replay extends them
// without changing what the reader sees, and a replay nobody else holds is
// extended in place to the same states a fresh replay reads.
TEST(Continuations, AHeldReplayKeepsItsStatesWhileTheLogGrows) {
  ContinuationLog l;
  ContinuationParts p = l.parts();
  ASSERT_TRUE(l.record(l.intent(p)));
  auto replay = [&] {
    std::lock_guard<std::mutex> g(l.store().mutex());
    return continuationStatesLocked(l.store(), l.log.readers, l.root);
  };
  auto viewsOf = [](const ContinuationReplay& r) {
    std::vector<ContinuationView> v;
    for (const auto& [key, state] : r.states) v.push_back(state.view);
    return Canonical(List<ContinuationView>(v));
  };
  std::shared_ptr<const ContinuationReplay> held = replay();
  const std::string before = viewsOf(*held);
  ASSERT_EQ(held->states.size(), 1u);

  ASSERT_TRUE(l.record(l.result(p)));
  std::shared_ptr<const ContinuationReplay> after = replay();
  EXPECT_EQ(viewsOf(*held), before);
  ASSERT_EQ(after->states.size(), 1u);
  EXPECT_EQ(after->states.begin()->second.view.state, "completed");

  // Nobody holds the last replay now: the next one is built from it.
  held.reset();
  const std::string settled = viewsOf(*after);
  after.reset();
  ContinuationParts two = l.parts("effect-2");
  ASSERT_TRUE(l.record(l.intent(two)));
  const std::string extended = viewsOf(*replay());
  const std::map<std::string, std::string> pins = l.store().pins();
  l.log.store->Close();
  l.log.store = OpenMemoryStore(l.log.tmp.file("effects"), l.log.k.binding, pins, l.log.k.key);
  EXPECT_EQ(viewsOf(*replay()), extended);
  EXPECT_NE(extended, settled);
}

}  // namespace
}  // namespace security
