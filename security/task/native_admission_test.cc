#include "security/task/native_admission.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security/memory/embedding_payloads.h"
#include "security/memory/recall.h"
#include "security/memory/table_encoder.h"
#include "security/task/admission.h"
#include "security/task/continuation_fixture.h"
#include "security/task/lease_refusal.h"
#include "security/task/store_readers.h"

namespace security {
namespace {

using testing::ContinuationLog;
using testing::EffectLog;
using testing::makeOutcome;

NativeAdmissionRequest chat(const std::string& request, const std::string& input = "summarise the open issues",
                            const std::string& author = "alpha", const std::string& thread = "thread-1") {
  return NativeAdmissionRequest{author, "chat-1", request, "prov", thread, input};
}

NativeAdmissionResult admit(EffectLog& l, const NativeAdmissionRequest& q, const AdmissionRecall& recall = {}) {
  return AdmitNativeTask(l.store(), l.log.readers, recall, q, l.root, l.log.signer(q.author));
}

std::string admitCode(EffectLog& l, const NativeAdmissionRequest& q, const AdmissionRecall& recall = {}) {
  return CodeOf([&] { admit(l, q, recall); });
}

size_t eventCount(EffectLog& l) {
  std::lock_guard<std::mutex> g(l.store().mutex());
  return l.store().eventsLocked().size();
}

std::map<std::string, nativeAdmissionView> admissions(EffectLog& l) {
  std::lock_guard<std::mutex> g(l.store().mutex());
  return nativeAdmissionsLocked(l.store(), l.log.readers);
}

TEST(NativeAdmission, AdmitsOnceAndAnswersRepeatsFromTheCommit) {
  EffectLog l;
  NativeAdmissionRequest q = chat("request-1");
  NativeAdmissionResult first = admit(l, q);
  std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-1");
  EXPECT_TRUE(first.recorded);
  EXPECT_FALSE(first.executionAuthorized);
  EXPECT_EQ(first.requestID, "request-1");
  EXPECT_EQ(first.source, (TaskTextRequest{1, task, "chat-1", first.source.sourceEventHash, Hash(q.input)}));
  auto admitted = admissions(l);
  ASSERT_EQ(admitted.count(task), 1u);
  EXPECT_EQ(admitted[task].eventHash, first.source.sourceEventHash);
  // No recall is configured: the working memory is built without one.
  EXPECT_EQ(admitted[task].admission.version, 2);
  EXPECT_EQ(admitted[task].admission.workingMemoryHash,
            Hash(testing::workingMemoryText("chat-1", task, Hash(q.input))));

  size_t stored = eventCount(l);
  NativeAdmissionResult again = admit(l, q);
  EXPECT_FALSE(again.recorded);
  EXPECT_EQ(again.source, first.source);
  EXPECT_EQ(eventCount(l), stored);

  // The same request id with another thread or input.
  EXPECT_EQ(admitCode(l, chat("request-1", "another input")), "native_admission_request_conflict");
  EXPECT_EQ(admitCode(l, chat("request-1", q.input, "alpha", "thread-2")), "native_admission_request_conflict");
  EXPECT_EQ(eventCount(l), stored);
}

// The admissions are kept between task sources: a read with nothing added
// since answers the kept views, and every added task source makes the next
// read replay the log, so an admission added after a kept read is seen.
TEST(NativeAdmission, KeptAdmissionsFollowEveryAddedTaskSource) {
  EffectLog l;
  const NativeAdmissionResult first = admit(l, chat("request-1"));
  const auto once = admissions(l);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(admissions(l), once);
  {
    std::lock_guard<std::mutex> g(l.store().mutex());
    EXPECT_NE(l.store().nativeAdmissionCacheLocked(), nullptr);
  }

  ASSERT_TRUE(admit(l, chat("request-2", "x", "beta")).recorded);
  const auto twice = admissions(l);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice.at(first.source.task), once.at(first.source.task));
  EXPECT_EQ(twice.count(nativeTaskID("net-1", "beta", "chat-1", "prov", "request-2")), 1u);

  // A plain message is a task source too: the kept views are dropped and
  // read again equal.
  l.log.message("alpha", "chat-1", "task-z", "note-z", "later");
  {
    std::lock_guard<std::mutex> g(l.store().mutex());
    EXPECT_EQ(l.store().nativeAdmissionCacheLocked(), nullptr);
  }
  EXPECT_EQ(admissions(l), twice);
}

TEST(NativeAdmission, RequestsOutsideTheLimitsAreRefused) {
  EffectLog l;
  const std::pair<const char*, NativeAdmissionRequest> refused[] = {
      {"empty input", chat("r", "")},
      {"input of 32769 bytes", chat("r", std::string(32769, 'a'))},
      {"input that is not UTF-8", chat("r", "caf\xC3")},
      {"request id that is no identifier", chat("r 1")},
      {"author that is no identifier", chat("r", "x", "al/pha")},
      {"thread that is no identifier", chat("r", "x", "alpha", "")},
  };
  for (const auto& [name, q] : refused) EXPECT_EQ(admitCode(l, q), "native_admission_request") << name;
  EXPECT_EQ(eventCount(l), 0u);
  NativeAdmissionResult longest = admit(l, chat("r", std::string(32768, 'a')));
  EXPECT_TRUE(longest.recorded);
  // 17 goal chunks of at most 2000 bytes.
  std::lock_guard<std::mutex> g(l.store().mutex());
  EXPECT_TRUE(l.store().eventPacketLocked("alpha", admissionEventID(longest.source.task, "goal-16")).has_value());
  EXPECT_FALSE(l.store().eventPacketLocked("alpha", admissionEventID(longest.source.task, "goal-17")).has_value());
}

TEST(NativeAdmission, AStoredOpeningWithoutWorkingMemoryAdmitsVersionOne) {
  EffectLog l;
  std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-1");
  l.log.append("alpha", "chat-1", admissionEventID(task, "create"), testing::openingPayload(task));
  NativeAdmissionResult r = admit(l, chat("request-1"));
  EXPECT_TRUE(r.recorded);
  NativeTaskAdmission a = admissions(l)[task].admission;
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.workingMemoryHash, "");
  std::lock_guard<std::mutex> g(l.store().mutex());
  EXPECT_FALSE(l.store().eventPacketLocked("alpha", admissionEventID(task, "memory")).has_value());
}

TEST(NativeAdmission, AHalfWrittenAdmissionBlocksTheAuthorUntilItIsCompleted) {
  EffectLog l;
  // The first piece of request-0's admission, written by an interrupted call.
  std::string stalled = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-0");
  MemoryPayload m;
  m.kind = "working_memory";
  m.text = testing::workingMemoryText("chat-1", stalled, Hash("the stalled input"));
  l.log.append("alpha", "chat-1", admissionEventID(stalled, "memory"), m);
  EXPECT_EQ(admitCode(l, chat("request-1")), "partial_native_admission_required");
  // Another author is not held up.
  EXPECT_TRUE(admit(l, chat("request-9", "x", "beta")).recorded);
  // The same request completes it, reusing its working memory.
  EXPECT_TRUE(admit(l, chat("request-0", "the stalled input")).recorded);
  EXPECT_EQ(admissions(l)[stalled].admission.workingMemoryHash, Hash(m.text));
  // Now the earlier task is unsettled instead.
  EXPECT_EQ(admitCode(l, chat("request-1")), "previous_native_task_pending");
}

// Writes what an admission of `q` stopped after its first goal chunk leaves
// behind it: the task's opening and that chunk.
void stallAfterFirstGoalChunk(EffectLog& l, const NativeAdmissionRequest& q) {
  const std::string task = nativeTaskID("net-1", q.author, q.conversation, q.provider, q.requestID);
  const std::vector<std::string> chunks = chunkText(q.input);
  l.log.append(q.author, q.conversation, admissionEventID(task, "create"), testing::openingPayload(task));
  l.log.append(q.author, q.conversation, admissionEventID(task, "goal-0"),
               testing::chunkPayload(task, ConversationChunk{goalMessageID(task), "user", 0, int64_t(chunks.size()),
                                                             chunks[0], Hash(q.input), ""}));
}

// An admission stopped after its opening and first goal chunk leaves the
// conversation's view incomplete; the admissions committed before it in the
// same conversation still replay, so the same request can complete it.
TEST(NativeAdmission, AHalfWrittenGoalDoesNotHoldUpTheConversation) {
  EffectLog l;
  const NativeAdmissionResult first = admit(l, chat("request-1"));
  const NativeAdmissionRequest q = chat("request-2", std::string(5000, 'g'), "beta");
  const std::string stalled = nativeTaskID("net-1", "beta", "chat-1", "prov", "request-2");
  MemoryPayload m;
  m.kind = "working_memory";
  m.text = testing::workingMemoryText("chat-1", stalled, Hash(q.input));
  l.log.append("beta", "chat-1", admissionEventID(stalled, "memory"), m);
  stallAfterFirstGoalChunk(l, q);
  const size_t before = eventCount(l);

  const NativeAdmissionResult again = admit(l, chat("request-1"));
  EXPECT_FALSE(again.recorded);
  EXPECT_EQ(again.source, first.source);
  EXPECT_EQ(admitCode(l, chat("request-3", "x", "beta")), "partial_native_admission_required");

  const NativeAdmissionResult done = admit(l, q);
  EXPECT_TRUE(done.recorded);
  auto admitted = admissions(l);
  ASSERT_EQ(admitted.size(), 2u);
  EXPECT_EQ(admitted.at(stalled).admission.workingMemoryHash, Hash(m.text));
  // Only what was missing was written: two goal chunks, the invocation
  // fragments and the commit.
  size_t fragments = chunkText(canonicalInvocationText("prov", "thread-1", q.input)).size();
  EXPECT_EQ(eventCount(l), before + 2 + fragments + 1);
}

// The same through the store's own readers: its conversation fold meets the
// stalled opening as well as the goal chunk, and both are left out of the
// replay's views; the store's own view stays incomplete until the request
// is admitted again.
TEST(NativeAdmission, AHalfWrittenGoalIsLeftOutOfTheStoreFoldToo) {
  EffectLog l;
  const TaskReaders& readers = storeTaskReaders();
  auto admitWith = [&](const NativeAdmissionRequest& q) {
    return AdmitNativeTask(l.store(), readers, {}, q, l.root, l.log.signer(q.author));
  };
  auto replayed = [&] {
    std::lock_guard<std::mutex> g(l.store().mutex());
    return nativeAdmissionsLocked(l.store(), readers).size();
  };
  ASSERT_TRUE(admitWith(chat("request-1")).recorded);
  const NativeAdmissionRequest q = chat("request-2", std::string(5000, 'g'), "beta");
  stallAfterFirstGoalChunk(l, q);
  EXPECT_FALSE(l.store().Conversation("chat-1", {}).complete);
  EXPECT_EQ(replayed(), 1u);
  EXPECT_FALSE(admitWith(chat("request-1")).recorded);
  EXPECT_TRUE(admitWith(q).recorded);
  EXPECT_EQ(replayed(), 2u);
  EXPECT_TRUE(l.store().Conversation("chat-1", {}).complete);
}

TEST(NativeAdmission, EarlierTasksOfTheAuthorMustHaveSettled) {
  ContinuationLog l;  // alpha's task of request-1 is admitted
  EXPECT_EQ(admitCode(l, chat("request-2")), "previous_native_task_pending");
  testing::ContinuationParts p = l.parts();
  ASSERT_TRUE(l.record(l.intent(p)));
  EXPECT_EQ(admitCode(l, chat("request-2")), "previous_task_reconciliation_required");
  p.outcome = makeOutcome("unknown", "dispatch_unconfirmed");
  ASSERT_TRUE(l.record(l.result(p)));
  EXPECT_EQ(admitCode(l, chat("request-2")), "previous_task_reconciliation_required");

  // A settled workspace effect alone does not finish the task.
  ContinuationLog w;
  testing::ContinuationParts file = w.parts("file-1");
  file.effect.action = "workspace.file.create";
  file.workspaceInput = "notes";
  file.outcome = makeOutcome("failed", "workspace_denied");
  ASSERT_TRUE(w.record(w.intent(file)));
  ASSERT_TRUE(w.record(w.result(file)));
  EXPECT_EQ(admitCode(w, chat("request-2")), "previous_native_task_pending");
  testing::ContinuationParts text = w.parts("text-1");
  text.outcome = makeOutcome("failed", "provider_failed");
  ASSERT_TRUE(w.record(w.intent(text)));
  ASSERT_TRUE(w.record(w.result(text)));
  EXPECT_TRUE(admit(w, chat("request-2")).recorded);
}

// A task that can never generate (its writer lease was refused for good)
// no longer holds the author back once the target's refusal is in the log,
// read there with every check: only that task, only evidence that
// verifies, and never a task whose continuations still need reconciling.
TEST(NativeAdmission, ATaskThatEndedUnrunCountsAsFinished) {
  const Outcome refused = makeOutcome("failed", "writer_acquisition_cancelled");
  const SecretBytes stranger = GenerateEd25519Key();
  ContinuationLog l;  // alpha's task of request-1 is admitted, nothing ran
  const auto unfinished = [&](const std::string& author) {
    return UnfinishedNativeTasks(l.store(), l.log.readers, l.root, author);
  };
  EXPECT_EQ(unfinished("alpha"), (std::map<std::string, std::string>{{l.task, "chat-1"}}));
  EXPECT_TRUE(unfinished("beta").empty());

  // Evidence that settles nothing: a receipt the target did not sign, the
  // refusal written by another author or in another conversation.
  const testing::ContinuationParts p = l.parts();
  RecordLeaseRefusal(l.store(), "alpha", "chat-1", l.log.signer("alpha"), l.refusal(p, refused, &stranger));
  // (An event id names one record, so each of these differs a little.)
  RecordLeaseRefusal(l.store(), "beta", "chat-1", l.log.signer("beta"), l.refusal(p, refused, nullptr, ""));
  RecordLeaseRefusal(l.store(), "alpha", "chat-2", l.log.signer("alpha"), l.refusal(l.parts("effect-2"), refused));
  EXPECT_EQ(admitCode(l, chat("request-2")), "previous_native_task_pending");
  EXPECT_EQ(unfinished("alpha").count(l.task), 1u);

  // A lapsed lease settles only over the target's commit of that lease to
  // the author for the task's fence, and a refusal only over a failure.
  const Outcome committed = makeOutcome("completed", "writer_committed", Canonical(TaskWriterCommit{p.committed, p.fence}));
  Writer foreign = p.committed;
  foreign.subject = "beta";
  TaskFence otherFence = p.fence;
  otherFence.attempt = "attempt-other";
  struct Unsettling {
    const char* name;
    Outcome answer;
    const char* code;
  } unsettling[] = {
      {"a lapse over a failure", refused, kLeaseLapsed},
      {"a lapse of another subject's lease",
       makeOutcome("completed", "writer_committed", Canonical(TaskWriterCommit{foreign, p.fence})), kLeaseLapsed},
      {"a lapse of another fence's lease",
       makeOutcome("completed", "writer_committed", Canonical(TaskWriterCommit{p.committed, otherFence})),
       kLeaseLapsed},
      {"a lapse under another code", committed, "resource_lease_gone"},
      {"a refusal over a commit", committed, ""},
  };
  for (const Unsettling& u : unsettling) {
    SCOPED_TRACE(u.name);
    LeaseRefusal record = l.refusal(p, u.answer);
    record.code = u.code;
    RecordLeaseRefusal(l.store(), "alpha", "chat-1", l.log.signer("alpha"), record);
    EXPECT_EQ(unfinished("alpha").count(l.task), 1u);
  }
  {
    ContinuationLog lapsed;
    const testing::ContinuationParts q = lapsed.parts();
    LeaseRefusal record = lapsed.refusal(
        q, makeOutcome("completed", "writer_committed", Canonical(TaskWriterCommit{q.committed, q.fence})));
    record.code = kLeaseLapsed;
    RecordLeaseRefusal(lapsed.store(), "alpha", "chat-1", lapsed.log.signer("alpha"), record);
    EXPECT_TRUE(UnfinishedNativeTasks(lapsed.store(), lapsed.log.readers, lapsed.root, "alpha").empty())
        << "the lapse of the author's own lease ends the task";
  }

  RecordLeaseRefusal(l.store(), "alpha", "chat-1", l.log.signer("alpha"), l.refusal(p, refused));
  EXPECT_TRUE(unfinished("alpha").empty()) << "the log shows the task ended";
  EXPECT_TRUE(admit(l, chat("request-2")).recorded);
  // The new task is unfinished itself and holds the next one.
  EXPECT_EQ(unfinished("alpha").size(), 1u);
  EXPECT_EQ(unfinished("alpha").count(l.task), 0u);
  EXPECT_EQ(admitCode(l, chat("request-3")), "previous_native_task_pending");

  // A task with a continuation that needs reconciling is held back on it,
  // whatever refusal the log holds.
  ContinuationLog u;
  ASSERT_TRUE(u.record(u.intent(u.parts())));
  RecordLeaseRefusal(u.store(), "alpha", "chat-1", u.log.signer("alpha"), u.refusal(u.parts("effect-2"), refused));
  EXPECT_TRUE(UnfinishedNativeTasks(u.store(), u.log.readers, u.root, "alpha").empty());
  EXPECT_EQ(admitCode(u, chat("request-2")), "previous_task_reconciliation_required");
}

TEST(NativeAdmission, AnUnfinishedTaskRunOfTheAuthorBlocksIt) {
  EffectLog l;
  l.bindTask("alpha", "task-1");
  EXPECT_EQ(admitCode(l, chat("request-1")), "previous_task_reconciliation_required");
  EXPECT_TRUE(admit(l, chat("request-1", "x", "beta")).recorded);
}

// A task run of the admission's own author recorded under the id the
// admission would take (the client chose its task id and the admission's
// request id is the client's too) refuses that admission before it writes
// anything: once committed, the replay would leave the admission out as an
// alias. Other admissions go on. A run of another author under the id
// holds nothing of the task (held_back_test.cc).
TEST(NativeAdmission, ATaskRunUnderTheTasksIdRefusesTheAdmissionUnwritten) {
  EffectLog l;
  const std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-1");
  l.bindTask("alpha", task);
  l.runStep("alpha", task, "completed", 4);
  const size_t before = eventCount(l);
  EXPECT_EQ(admitCode(l, chat("request-1")), "native_admission_legacy_alias");
  EXPECT_EQ(eventCount(l), before);
  EXPECT_TRUE(admit(l, chat("request-2")).recorded);
  EXPECT_EQ(admissions(l).size(), 1u);
}

// A request whose commit the replay leaves out is answered with the code it
// was left out with and writes nothing; the author's next request is
// admitted, as the left-out task waits for no generation.
TEST(NativeAdmission, ALeftOutAdmissionAnswersItsCodeAndHoldsNoOtherRequest) {
  const std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-1");
  struct Case {
    const char* name;
    std::function<void(EffectLog&)> write;
    std::string code;
  } cases[] = {
      {"a working memory after the commit",
       [](EffectLog& l) { l.log.admit("alpha", "chat-1", "request-1", "x", 2, true); },
       "working_memory_missing_or_late"},
      {"a finished task run of the task's own author under its id",
       [&](EffectLog& l) {
         l.log.admit("alpha", "chat-1", "request-1", "x");
         l.log.message("alpha", "chat-9", task, goalMessageID(task), "x");
         const char* phases[] = {"accepted", "attempting", "bound", "completed"};
         std::string previous = testing::kZeros;
         for (uint64_t sequence = 1; sequence <= 4; ++sequence) {
           TaskRun run{1,        task,     "prov", "thread-1", goalMessageID(task), std::string(64, 'e'),
                       sequence, previous, phases[sequence - 1], sequence >= 3 ? "turn-1" : "",
                       sequence == 4 ? std::string(64, 'f') : ""};
           previous = TaskRunDigest(
               l.log.append("alpha", "chat-9", "alias-" + std::to_string(sequence), testing::TaskLog::runPayload(run)));
         }
       },
       "native_admission_legacy_alias"},
  };
  for (const Case& c : cases) {
    EffectLog l;
    c.write(l);
    const size_t before = eventCount(l);
    EXPECT_EQ(admitCode(l, chat("request-1", "x")), c.code) << c.name;
    EXPECT_EQ(eventCount(l), before) << c.name;
    {
      std::lock_guard<std::mutex> g(l.store().mutex());
      EXPECT_EQ(CodeOf([&] { textTaskSourceLocked(l.store(), l.log.readers, "chat-1", task, ""); }), c.code)
          << c.name;
    }
    const NativeAdmissionResult next = admit(l, chat("request-2"));
    EXPECT_TRUE(next.recorded) << c.name;
    EXPECT_EQ(admissions(l).count(next.source.task), 1u) << c.name;
    EXPECT_EQ(admissions(l).count(task), 0u) << c.name;
  }
}

// A peer's commit under the commit id of the author's next task, whose
// identity fails, is that peer's own event: no admission, and nothing held
// back. The author's request takes the same id for its own commit.
TEST(NativeAdmission, APeersCommitUnderTheTasksCommitIDHoldsNothingBack) {
  EffectLog l;
  const std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-1");
  const std::string id = admissionEventID(task, "commit");
  MemoryPayload commit;
  commit.kind = "native_task_admission";
  commit.nativeAdmission = NativeTaskAdmission{"",       1, task, "request-1", "prov", "thread-1", goalMessageID(task),
                                               Hash("x"), Hash("x")};
  const Signed peers = l.log.append("beta", "chat-1", id, commit);
  EXPECT_FALSE(RequiresNativeTaskPath(l.store(), l.log.readers, "beta"));
  EXPECT_TRUE(admissions(l).empty());
  const NativeAdmissionResult r = admit(l, chat("request-1", "x"));
  EXPECT_TRUE(r.recorded);
  const auto admitted = admissions(l);
  ASSERT_EQ(admitted.count(task), 1u);
  EXPECT_EQ(admitted.at(task).author, "alpha");
  EXPECT_EQ(admitted.at(task).eventHash, r.source.sourceEventHash);
  std::lock_guard<std::mutex> g(l.store().mutex());
  EXPECT_EQ(l.store().eventPacketLocked("beta", id), std::optional<Signed>(peers));
  EXPECT_EQ(memoryDigest(*l.store().eventPacketLocked("alpha", id)), r.source.sourceEventHash);
}

// Ends the continuation log's task (or `a`) with a failed generation, so
// that it no longer holds the author's next admission.
void settle(ContinuationLog& l, const std::optional<ContinuationLog::Admitted>& a, const std::string& id) {
  testing::ContinuationParts p = a ? l.partsOf(*a, id) : l.parts(id);
  p.outcome = makeOutcome("failed", "provider_failed");
  ASSERT_TRUE(l.record(l.intent(p), "alpha", p.conversation));
  ASSERT_TRUE(l.record(l.result(p), "alpha", p.conversation));
}

// What a node cut off in the middle of an admission of `q` holds, which a
// peer has seen too: the events the whole admission writes (made on a copy
// of the store, with the same keys and readers) before the one under the
// `next` piece's id.
void cutOffBefore(ContinuationLog& l, const NativeAdmissionRequest& q, const std::string& next) {
  const std::string task = nativeTaskID("net-1", q.author, q.conversation, q.provider, q.requestID);
  testing::TempDir dir;
  std::unique_ptr<MemoryStore> copy =
      OpenMemoryStore(dir.file("copy"), l.store().binding(), l.store().pins(), l.log.k.key);
  const std::vector<Signed> before = l.store().Events();
  copy->ApplyAll(before);
  ASSERT_TRUE(AdmitNativeTask(*copy, l.log.readers, {}, q, l.root, l.log.signer(q.author)).recorded);
  std::vector<Signed> written = copy->Events();
  written.erase(written.begin(), written.begin() + std::ptrdiff_t(before.size()));
  std::vector<Signed> seen;
  {
    std::lock_guard<std::mutex> g(copy->mutex());
    for (const Signed& e : written) {
      if (copy->openLocked(e).header.eventID == admissionEventID(task, next)) break;
      seen.push_back(e);
    }
  }
  ASSERT_LT(seen.size(), written.size()) << "the admission writes no " << next;
  ASSERT_EQ(l.store().ApplyAll(seen), seen.size());
}

// A node cut off between an admission's pieces, whose pieces a peer has
// seen; a third author writes under the id of the next piece first, an
// event shaped as that very piece. The author's retry still writes its
// own piece under the id and commits, and once that task has settled the
// author's next request, in another conversation, is admitted.
TEST(NativeAdmission, AnotherAuthorsEventUnderTheNextPiecesIDHoldsNothingBack) {
  const NativeAdmissionRequest q{"alpha", "chat-1", "request-2", "prov", "thread-1", std::string(5000, 'g')};
  const std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-2");
  MemoryPayload commit;
  commit.kind = "native_task_admission";
  commit.nativeAdmission = NativeTaskAdmission{"", 1, task, "request-2", "prov", "thread-1", goalMessageID(task),
                                               Hash("squatted"), Hash(q.input)};
  const struct {
    const char* next;
    MemoryPayload squat;
  } cases[] = {
      {"goal-1", testing::chunkPayload(task, ConversationChunk{goalMessageID(task), "user", 1, 3, "squatted",
                                                               Hash(q.input), ""})},
      {"input-0", testing::TaskLog::fragment(task, Hash("squatted"), 0, 1, "squatted")},
      {"commit", commit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    ContinuationLog l;  // alpha's task of request-1 is admitted in chat-1
    settle(l, std::nullopt, "effect-1");
    cutOffBefore(l, q, c.next);
    const std::string id = admissionEventID(task, c.next);
    const Signed squat = l.log.append("beta", "chat-1", id, c.squat);
    const NativeAdmissionRequest next{"alpha", "chat-2", "request-3", "prov", "thread-1", "x"};
    // Until the cut-off admission is finished, it holds the author's others.
    EXPECT_EQ(admitCode(l, next), "partial_native_admission_required");

    const std::string retried = admitCode(l, q);
    EXPECT_EQ(retried, "");
    if (!retried.empty()) continue;
    const auto admitted = admissions(l);
    ASSERT_EQ(admitted.count(task), 1u);
    EXPECT_EQ(admitted.at(task).author, "alpha");
    {
      std::lock_guard<std::mutex> g(l.store().mutex());
      EXPECT_EQ(l.store().eventPacketLocked("beta", id), std::optional<Signed>(squat));
      std::optional<Signed> own = l.store().eventPacketLocked("alpha", id);
      ASSERT_TRUE(own.has_value());
      EXPECT_NE(l.store().openLocked(*own).payload, c.squat);
    }
    // Settled, the task no longer holds the author: the next request, in
    // another conversation, admits.
    settle(l, ContinuationLog::Admitted{task, "chat-1", admitted.at(task).eventHash, q.input}, "effect-2");
    EXPECT_EQ(admitCode(l, next), "");
  }
}

// A recall stand-in: counts its calls and answers what `answer` makes of the
// store, which it reads under the store lock as the real recall does.
struct FakeRecall {
  int calls = 0;
  uint64_t generation = 1;
  std::function<MemoryRecallResult(MemoryStore&)> answer;

  AdmissionRecall seam() {
    AdmissionRecall r;
    r.setup = [this](const MemoryStore&) { return std::optional<AdmissionRecallSetup>({"model-1", generation}); };
    r.indexPresent = [](MemoryStore&, const std::string&, const std::string& model) { return model == "model-1"; };
    r.recall = [this](MemoryStore& s, const MemoryRecallQuery& q, const AdmissionRecallSetup&) {
      ++calls;
      EXPECT_EQ(q.limit, 4);
      EXPECT_EQ(q.budgetBytes, 6000);
      EXPECT_EQ(q.conversations, List<std::string>({"chat-1"}));
      return answer(s);
    };
    return r;
  }
};

MemoryRecallResult resultAtHeads(MemoryStore& s) {
  std::lock_guard<std::mutex> g(s.mutex());
  MemoryRecallResult r;
  r.version = 1;
  r.headsHash = recallHeadsHash(s.headsLocked());
  return r;
}

std::string storedMemory(EffectLog& l, const std::string& task) {
  std::lock_guard<std::mutex> g(l.store().mutex());
  OpenedMemory e = l.store().openLocked(*l.store().eventPacketLocked("alpha", admissionEventID(task, "memory")));
  return e.payload.text;
}

TEST(NativeAdmission, ARecallSelectionIsTakenAndTheAdmissionStartsAgain) {
  struct Case {
    const char* name;
    std::function<MemoryRecallResult(EffectLog& l, FakeRecall& f, MemoryStore& s)> answer;
    std::string input;
    int calls;
    const char* code;
    const char* note;  // what the working memory was built from
  };
  const Case cases[] = {
      {"a selection", [](EffectLog&, FakeRecall&, MemoryStore& s) { return resultAtHeads(s); }, "open issues", 1, "",
       "recalled at "},
      {"no index yet",
       [](EffectLog&, FakeRecall&, MemoryStore& s) { return recallWithoutEncoder(s, {}, {}); }, "open issues", 1, "",
       "context only"},
      {"another writer appended meanwhile",
       [](EffectLog& l, FakeRecall&, MemoryStore& s) {
         MemoryRecallResult r = resultAtHeads(s);
         l.log.message("beta", "chat-1", "task-b", "note-1", "meanwhile");
         return r;
       },
       "open issues", 1, "semantic_context_changed", nullptr},
      {"the configuration replaced meanwhile",
       [](EffectLog&, FakeRecall& f, MemoryStore& s) {
         ++f.generation;
         return resultAtHeads(s);
       },
       "open issues", 1, "semantic_configuration_changed", nullptr},
      {"the encoder failing",
       [](EffectLog&, FakeRecall&, MemoryStore&) -> MemoryRecallResult {
         throw Rejected("embedding_encoder_unavailable");
       },
       "open issues", 1, "embedding_encoder_unavailable", nullptr},
      {"input of 33 words", [](EffectLog&, FakeRecall&, MemoryStore& s) { return resultAtHeads(s); },
       [] {
         std::string words;
         for (int i = 0; i < 33; ++i) words += "w" + std::to_string(i) + " ";
         return words;
       }(),
       0, "", "context only"},
      {"input of 2049 bytes", [](EffectLog&, FakeRecall&, MemoryStore& s) { return resultAtHeads(s); },
       std::string(2049, 'a'), 0, "", "context only"},
      {"input without words", [](EffectLog&, FakeRecall&, MemoryStore& s) { return resultAtHeads(s); }, "-- !!", 0,
       "", "context only"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EffectLog l;
    FakeRecall f;
    f.answer = [&](MemoryStore& s) { return tc.answer(l, f, s); };
    NativeAdmissionRequest q = chat("request-1", tc.input);
    EXPECT_EQ(admitCode(l, q, f.seam()), tc.code);
    EXPECT_EQ(f.calls, tc.calls);
    if (tc.note) {
      std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-1");
      EXPECT_NE(storedMemory(l, task).find(tc.note), std::string::npos) << storedMemory(l, task);
    }
  }
}

// The store's own recall binding over a real store, with the table encoder
// standing in for the local encoder. Beta's earlier task in the
// conversation is the one recall document; alpha's admission recalls it
// when the conversation holds a vector of the model for it as it reads now,
// and goes on without a selection when the only vector is stale (the recall
// answers "embedding_index_unavailable").
TEST(NativeAdmission, TheStoreRecallSelectsOrGoesOnWithoutAnIndex) {
  const std::string model(64, 'c');
  const std::string earlier = "the open issues are listed in the tracker";
  struct Case {
    const char* name;
    bool configure;
    bool stale;            // the vector names an older text of the document
    std::string failure;   // the encoder's refusal
    int calls;
    const char* code;
    bool selected;         // the working memory was built from a recall
  };
  const Case cases[] = {
      {"a current vector", true, false, "", 1, "", true},
      {"only a stale vector", true, true, "", 1, "", false},
      {"no recall configured", false, false, "", 0, "", false},
      {"the encoder failing", true, false, "embedding_process_unavailable", 1, "embedding_process_unavailable",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EffectLog l;
    l.log.admit("beta", "chat-1", "request-b", earlier);
    MemoryRecallHit document;
    {
      std::lock_guard<std::mutex> g(l.store().mutex());
      l.store().visitRecallSourcesLocked({"chat-1"}, [&](MemoryRecallHit&& d) {
        if (d.note.text == earlier) document = std::move(d);
      });
    }
    ASSERT_EQ(document.note.text, earlier);
    if (tc.stale) document.note.text = "an earlier text";
    std::string hash = memoryDocumentHash(document);
    MemoryPayload vector;
    vector.kind = "memory_embedding";
    vector.embedding = MemoryEmbedding{1, model, hash, List<float>({1.0f, 0.0f})};
    l.log.append("beta", "chat-1", embeddingEvent("beta", "chat-1", model, hash), vector);

    auto encoder = std::make_shared<testing::TableEncoder>(model);
    NativeAdmissionRequest q = chat("request-1");
    encoder->vectors[q.input] = {1.0f, 0.0f};
    encoder->failure = tc.failure;
    if (tc.configure) l.store().SetLocalSemanticRecall(model, encoder);

    TaskReaders readers = l.log.readers;
    std::optional<MemoryRecallResult> seen;
    int built = 0;
    readers.workingMemoryWithSelection = [&, build = readers.workingMemoryWithSelection](
                                             MemoryStore& s, const std::string& conversation,
                                             const std::string& author, const std::string& task,
                                             const std::string& inputHash, const MemoryRecallResult* selection,
                                             const std::vector<std::string>& inputs) {
      ++built;
      if (selection) seen = *selection;
      return build(s, conversation, author, task, inputHash, selection, inputs);
    };
    EXPECT_EQ(CodeOf([&] {
                AdmitNativeTask(l.store(), readers, storeAdmissionRecall(), q, l.root, l.log.signer("alpha"));
              }),
              tc.code);
    EXPECT_EQ(encoder->calls, tc.calls);
    EXPECT_EQ(built, *tc.code ? 0 : 1);
    ASSERT_EQ(seen.has_value(), tc.selected);
    if (seen) {
      EXPECT_EQ(seen->indexKind, "hybrid-vector-v1");
      ASSERT_FALSE(seen->matches.empty());
      EXPECT_EQ(seen->matches[0].note.text, earlier);
      std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "request-1");
      EXPECT_NE(storedMemory(l, task).find("recalled at " + seen->headsHash), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace security
