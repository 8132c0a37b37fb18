// Settling the lease refusals written before refusals carried the target's
// key: the author's store verifies such a refusal under its pin of the
// target, but a peer that pins the authors and not the target cannot, and
// holds the task as pending until the author writes the key-carrying form.
#include "security/task/lease_refusal.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "security/task/continuation_fixture.h"
#include "security/task/native_admission.h"

namespace security {
namespace {

using testing::ContinuationLog;
using testing::ContinuationParts;
using testing::makeOutcome;
using testing::TempDir;

// The refusal records in the log, verified or not, in log order.
std::vector<LeaseRefusal> refusalRecords(MemoryStore& store) {
  std::vector<LeaseRefusal> out;
  std::lock_guard<std::mutex> lock(store.mutex());
  std::shared_ptr<const OpenedMemory> held;
  for (size_t i = 0; i < store.eventsLocked().size(); ++i) {
    const OpenedMemory& e = store.openedRefLocked(i, held);
    if (e.payload.kind == "task_checkpoint" && e.header.eventID.starts_with("unrun-")) {
      out.push_back(Strict<LeaseRefusal>(e.payload.text));
    }
  }
  return out;
}

// A store holding the log's events that pins the authors but not the
// target "device-1".
std::unique_ptr<MemoryStore> peerOf(ContinuationLog& c, TempDir& dir) {
  std::map<std::string, std::string> authors = c.store().pins();
  EXPECT_EQ(authors.erase("device-1"), 1u);
  std::unique_ptr<MemoryStore> peer = OpenMemoryStore(dir.file("events"), c.store().binding(), authors, c.log.k.key);
  std::vector<Signed> events;
  {
    std::lock_guard<std::mutex> g(c.store().mutex());
    for (const auto& e : c.store().eventsLocked()) events.push_back(*e);
  }
  peer->ApplyAll(events);
  return peer;
}

bool pendingOn(MemoryStore& store, ContinuationLog& c) {
  return UnfinishedNativeTasks(store, c.log.readers, c.root, "alpha").count(c.task) == 1;
}

// The author settles each of its tasks that only a key-less refusal ended:
// the log then holds that record again with the target's key, under a new
// event id, and a peer that pins only the authors counts the task as ended.
// A task already settled by a key-carrying refusal, one whose refusal does
// not verify, another author's and a task that ran are left as they are;
// a second settling writes nothing.
TEST(LeaseRefusal, TheAuthorWritesTheKeyEachKeylessRefusalLacks) {
  const Outcome refused = makeOutcome("failed", "writer_acquisition_cancelled");
  const SecretBytes stranger = GenerateEd25519Key();
  struct Case {
    const char* name;
    std::function<void(ContinuationLog&, const ContinuationParts&)> record;
    std::string author = "alpha";  // who settles
    bool written = false;          // whether a key-carrying record is written
    bool endedHere = true;         // the author's store counts the task as ended
    bool endedOnPeer = true;       // so does the peer, after the settling
  } cases[] = {
      {"only a key-less refusal",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"), c.refusal(p, refused, nullptr, ""));
       },
       "alpha", true},
      {"two key-less refusals of the task's leases",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"), c.refusal(p, refused, nullptr, ""));
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            c.refusal(c.parts("effect-2"), refused, nullptr, ""));
       },
       "alpha", true},
      {"the key-carrying refusal already there",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"), c.refusal(p, refused));
       }},
      {"a key-less refusal beside a key-carrying one",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"), c.refusal(p, refused, nullptr, ""));
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            c.refusal(c.parts("effect-2"), refused));
       }},
      {"settled by another author",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"), c.refusal(p, refused, nullptr, ""));
       },
       "beta", false, true, false},
      {"a key-less refusal the target did not sign",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            c.refusal(p, refused, &stranger, ""));
       },
       "alpha", false, false, false},
      {"a key-less refusal written by another author",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "beta", "chat-1", c.log.signer("beta"), c.refusal(p, refused, nullptr, ""));
       },
       "beta", false, false, false},
      {"another author's event under the key-carrying record's id first",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         const LeaseRefusal keyless = c.refusal(p, refused, nullptr, "");
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"), keyless);
         // The id follows from the key-less record and the target's pin;
         // beta writes that very record under it, which is beta's own and
         // ends nothing.
         LeaseRefusal keyed = keyless;
         keyed.targetKey = c.devicePin;
         MemoryPayload copy;
         copy.kind = "task_checkpoint";
         copy.taskID = keyed.task;
         copy.status = "failed";
         copy.text = Canonical(keyed);
         c.log.append("beta", "chat-1", leaseRefusalEventID(keyed), copy);
       },
       "alpha", true},
      {"a key-less refusal of a task that ran",
       [&](ContinuationLog& c, const ContinuationParts& p) {
         RecordLeaseRefusal(c.store(), "alpha", "chat-1", c.log.signer("alpha"),
                            c.refusal(c.parts("effect-2"), refused, nullptr, ""));
         ASSERT_TRUE(c.record(c.intent(p)));
         ASSERT_TRUE(c.record(c.result(p)));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ContinuationLog c;
    const ContinuationParts p = c.parts();
    k.record(c, p);
    const std::vector<LeaseRefusal> before = refusalRecords(c.store());
    if (k.written) {
      TempDir dir;
      EXPECT_TRUE(pendingOn(*peerOf(c, dir), c)) << "a peer pinning only the authors waits before the settling";
    }
    const size_t events = c.eventCount();
    const KeylessSettling settled =
        SettleKeylessLeaseRefusals(c.store(), c.log.readers, c.root, k.author, c.log.signer(k.author));
    EXPECT_EQ(settled.written, k.written ? std::set<std::string>{c.task} : std::set<std::string>{});
    EXPECT_TRUE(settled.failed.empty());
    EXPECT_EQ(c.eventCount(), events + (k.written ? 1 : 0));
    const std::vector<LeaseRefusal> after = refusalRecords(c.store());
    ASSERT_EQ(after.size(), before.size() + (k.written ? 1 : 0));
    if (k.written) {
      // The first key-less record again, with the target's pin as its key.
      LeaseRefusal expected = before.front();
      ASSERT_TRUE(expected.targetKey.empty());
      EXPECT_EQ(Canonical(expected).find("target_key"), std::string::npos) << "the older record's JSON is kept";
      expected.targetKey = c.devicePin;
      EXPECT_EQ(after.back(), expected);
      EXPECT_NE(leaseRefusalEventID(after.back()), leaseRefusalEventID(before.front()));
    }
    EXPECT_EQ(pendingOn(c.store(), c), !k.endedHere);
    TempDir dir;
    std::unique_ptr<MemoryStore> peer = peerOf(c, dir);
    EXPECT_EQ(pendingOn(*peer, c), !k.endedOnPeer) << "on a peer pinning only the authors";

    // Settled once: a second settling writes nothing.
    const KeylessSettling again =
        SettleKeylessLeaseRefusals(c.store(), c.log.readers, c.root, k.author, c.log.signer(k.author));
    EXPECT_TRUE(again.written.empty());
    EXPECT_TRUE(again.failed.empty());
  }
}

// Each task settles on its own. Two tasks hold only key-less refusals; the
// id of the key-carrying record of the one the settling meets first already
// holds another event of the author. The other task is written all the
// same, the first is answered with the append's code, and the next settling
// answers it again while writing nothing more.
TEST(LeaseRefusal, ATaskWhoseRecordCannotBeWrittenKeepsNoOtherUnsettled) {
  const Outcome refused = makeOutcome("failed", "writer_acquisition_cancelled");
  ContinuationLog c;
  const ContinuationLog::Admitted other = c.admitAnother("chat-2", "request-2", "sort the inbox");
  std::map<std::string, std::pair<std::string, LeaseRefusal>> refusals;  // by task: conversation, record
  refusals[c.task] = {"chat-1", c.refusal(c.parts(), refused, nullptr, "")};
  LeaseRefusal second = c.refusal(c.partsOf(other, "effect-2"), refused, nullptr, "");
  second.task = other.task;
  refusals[other.task] = {"chat-2", second};
  for (const auto& [task, r] : refusals) RecordLeaseRefusal(c.store(), "alpha", r.first, c.log.signer("alpha"), r.second);
  ASSERT_TRUE(UnfinishedNativeTasks(c.store(), c.log.readers, c.root, "alpha").empty());

  // The settling takes the tasks in id order: the first one's id is taken.
  const std::string taken = refusals.begin()->first, settles = refusals.rbegin()->first;
  LeaseRefusal keyed = refusals.begin()->second.second;
  keyed.targetKey = c.devicePin;
  MemoryPayload squatter;
  squatter.kind = "task_checkpoint";
  squatter.taskID = taken;
  squatter.status = "failed";
  squatter.text = "not the record";
  {
    std::lock_guard<std::mutex> lock(c.store().mutex());
    c.store().appendLocked("alpha", refusals.begin()->second.first, leaseRefusalEventID(keyed), squatter,
                           c.log.signer("alpha"));
  }
  const size_t events = c.eventCount();
  const KeylessSettling settled =
      SettleKeylessLeaseRefusals(c.store(), c.log.readers, c.root, "alpha", c.log.signer("alpha"));
  EXPECT_EQ(settled.written, std::set<std::string>{settles});
  EXPECT_EQ(settled.failed, (std::map<std::string, std::string>{{taken, "memory_event_conflict"}}));
  EXPECT_EQ(c.eventCount(), events + 1);
  TempDir dir;
  std::unique_ptr<MemoryStore> peer = peerOf(c, dir);
  const std::map<std::string, std::string> pending = UnfinishedNativeTasks(*peer, c.log.readers, c.root, "alpha");
  EXPECT_EQ(pending.count(settles), 0u) << "a peer pinning only the authors counts the settled task as ended";
  EXPECT_EQ(pending.count(taken), 1u);

  const KeylessSettling again =
      SettleKeylessLeaseRefusals(c.store(), c.log.readers, c.root, "alpha", c.log.signer("alpha"));
  EXPECT_TRUE(again.written.empty());
  EXPECT_EQ(again.failed, settled.failed);
  EXPECT_EQ(c.eventCount(), events + 1);
}

}  // namespace
}  // namespace security
