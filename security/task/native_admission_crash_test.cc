// An admission, or a continuation record, killed at any point of its writes
// is completed by the next call with the same request, and never written
// twice: a child admits
// through a store whose file calls stop it dead (SIGKILL) in the middle of a
// chosen write, after a random part of the line; the parent then reopens the
// log, checks it, and either kills again later or completes the admission.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "security/files.h"
#include "security/kill_fixture.h"
#include "security/ledger_fixture.h"
#include "security/memory/memory_fixture.h"
#include "security/task/admission.h"
#include "security/task/continuation_fixture.h"
#include "security/task/native_admission.h"
#include "security/task/store_readers.h"
#include "security/task/task_fixture.h"

namespace security {
namespace {

using testing::KillingFiles;

// The store of a child that `files` will stop dead.
std::unique_ptr<MemoryStore> openKilling(KillingFiles& files, const std::string& dir, const MemoryBinding& binding,
                                         const std::map<std::string, std::string>& pins, const std::string& key) {
  MemoryStoreOptions options;
  options.files = &files;
  options.replayThreads = 1;
  return OpenMemoryStore(dir, binding, pins, key, options);
}

// Rounds after every write of the admission was killed at once, from an
// empty log and from one that holds an earlier admission.
constexpr int kFurtherRounds = 12;

TEST(NativeAdmissionCrash, KilledAdmissionsCompleteOnceOnTheSameRequest) {
  testing::MemoryKeys k;
  TaskReaders readers = testing::testReaders();
  std::string root = Encode(k.alpha.publicKey());
  // A new seed each run, named in every failure so the run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // An input of three goal chunks, so one admission writes eight events.
  NativeAdmissionRequest q{"alpha", "chat-1", "request-1", "prov", "thread-1", std::string(5000, 'g')};
  // Every other round starts from a log that already holds another
  // author's admission in the same conversation, which the replay of each
  // later call checks while the killed one is half written.
  NativeAdmissionRequest earlier{"beta", "chat-1", "request-0", "prov", "thread-1", "an earlier task"};
  auto withEarlier = [&](const std::string& dir) {
    auto s = OpenMemoryStore(dir, k.binding, k.pins, k.key);
    EXPECT_TRUE(AdmitNativeTask(*s, readers, {}, earlier, root, &k.beta).recorded);
    std::lock_guard<std::mutex> g(s->mutex());
    return s->eventsLocked().size();
  };
  // The kill points: the writes of the admission undisturbed, over either
  // log.
  int points[2] = {0, 0};
  for (int prior = 0; prior < 2; ++prior) {
    testing::TempDir tmp;
    const std::string dir = tmp.file("events");
    if (prior == 1) withEarlier(dir);
    KillingFiles files;
    auto s = openKilling(files, dir, k.binding, k.pins, k.key);
    ASSERT_TRUE(AdmitNativeTask(*s, readers, {}, q, root, &k.alpha).recorded);
    points[prior] = files.writes();
    ASSERT_GT(points[prior], 0);
  }
  // The first rounds kill each write once, over either log, and the next
  // call completes it; the further rounds kill the same request again and
  // again at later and later writes, each call after the last kill.
  std::set<std::pair<int, int>> killed;
  const int pointRounds = 2 * std::max(points[0], points[1]);
  for (int round = 0; round < pointRounds + kFurtherRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const int prior = round % 2;
    testing::TempDir tmp;
    const std::string dir = tmp.file("events");
    const size_t priorEvents = prior == 1 ? withEarlier(dir) : 0;
    std::vector<int> writes;
    if (round < pointRounds) {
      writes.push_back(round / 2);
      if (writes.back() >= points[prior]) continue;
    } else {
      for (int write = std::uniform_int_distribution<int>(0, 2)(random); write <= points[prior];
           write += std::uniform_int_distribution<int>(1, 3)(random)) {
        writes.push_back(write);
      }
    }
    for (int write : writes) {
      double cut = std::uniform_real_distribution<double>(0.0, 1.0)(random);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        KillingFiles files(write, cut);
        auto s = openKilling(files, dir, k.binding, k.pins, k.key);
        AdmitNativeTask(*s, readers, {}, q, root, &k.alpha);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (WIFSIGNALED(status) && writes.size() == 1) killed.insert({prior, write});
      // Whatever the child left opens (a line stopped just before its
      // newline is cut like any torn line), replays, and holds at most the
      // one admission besides the earlier one.
      auto s = OpenMemoryStore(dir, k.binding, k.pins, k.key);
      std::lock_guard<std::mutex> g(s->mutex());
      std::map<std::string, nativeAdmissionView> admitted;
      EXPECT_EQ(CodeOf([&] { admitted = nativeAdmissionsLocked(*s, readers); }), "");
      EXPECT_LE(admitted.size(), size_t(prior) + 1);
    }
    auto s = OpenMemoryStore(dir, k.binding, k.pins, k.key);
    NativeAdmissionResult r = AdmitNativeTask(*s, readers, {}, q, root, &k.alpha);
    NativeAdmissionResult again = AdmitNativeTask(*s, readers, {}, q, root, &k.alpha);
    EXPECT_FALSE(again.recorded);
    EXPECT_EQ(again.source, r.source);
    std::lock_guard<std::mutex> g(s->mutex());
    auto admitted = nativeAdmissionsLocked(*s, readers);
    ASSERT_EQ(admitted.size(), size_t(prior) + 1);
    EXPECT_EQ(admitted.at(r.source.task).eventHash, r.source.sourceEventHash);
    // One event per part: memory, create, three goal chunks, the fragments
    // and the commit, and nothing else.
    size_t fragments = chunkText(canonicalInvocationText("prov", "thread-1", q.input)).size();
    EXPECT_EQ(s->eventsLocked().size(), priorEvents + 6 + fragments);
  }
  // Every write was killed at, over either log.
  EXPECT_EQ(killed.size(), size_t(points[0] + points[1]));
  RecordProperty("kill_points", points[0] + points[1]);
}

TEST(ContinuationCrash, AKilledRecordIsCompletedByTheSameCall) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    testing::ContinuationLog l;
    ContinuationRecord r = l.intent(l.parts());
    const std::string dir = l.log.tmp.file("effects");
    std::map<std::string, std::string> pins = l.log.k.pins;
    pins["device-1"] = l.devicePin;
    size_t pieces = chunkText(Canonical(r), 2000).size();
    size_t before = l.eventCount();
    // The pieces and the commit go out in one write: each kill stops the
    // call's write at a random length, and the next call writes only what
    // is missing, until one call finishes.
    for (int kill = 0; kill <= int(pieces); ++kill) {
      double cut = std::uniform_real_distribution<double>(0.0, 1.0)(random);
      l.store().Close();
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        KillingFiles files(0, cut);
        l.log.store = openKilling(files, dir, l.log.k.binding, pins, l.log.k.key);
        l.record(r);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      l.log.store = OpenMemoryStore(dir, l.log.k.binding, pins, l.log.k.key);
      // What a kill leaves is a prefix of the record's events: the view
      // appears only with the commit, the last of them.
      const size_t events = l.eventCount() - before;
      EXPECT_LE(events, pieces + 1);
      EXPECT_EQ(l.views().size(), events == pieces + 1 ? 1u : 0u) << "events " << events;
      if (!WIFSIGNALED(status)) break;
    }
    // The commit is written exactly once, and every piece once.
    bool recorded = l.record(r);
    EXPECT_FALSE(l.record(r));
    EXPECT_EQ(l.views().size(), 1u);
    EXPECT_EQ(l.eventCount(), before + pieces + 1) << "recorded " << recorded;
  }
}

// The author's node killed at each write of a task it writes in a
// conversation it shares: its opening, the three parts of its goal message,
// its invocation and the three parts of a second message. After each kill,
// the log reopened by the author and the same log as a peer applies it leave
// every other task of the conversation reading (its text source and
// continuations) and the author's next task there a working memory: the
// torn task's records are passed over when any other task is judged.
TEST(TornRecordCrash, AKillBetweenPartsLeavesNoOtherTaskWaiting) {
  testing::MemoryKeys k;
  // The node's own readers: the fold the rule lives in.
  const TaskReaders& readers = storeTaskReaders();
  const std::string root = Encode(k.alpha.publicKey());
  const std::string goal = std::string(5000, 'g');
  const std::string answer = std::string(5000, 'a');
  const std::string snapshot = testing::providerSnapshot("thread-1", goal);
  // The author's writes, in order; the kill points are their file writes.
  auto write = [&](MemoryStore& s) {
    auto add = [&](const std::string& id, const MemoryPayload& p) {
      std::lock_guard<std::mutex> g(s.mutex());
      s.appendLocked("alpha", "chat-1", id, p, &k.alpha);
    };
    add("t-created", testing::openingPayload("task-t"));
    auto parts = [&](const std::string& id, const std::string& text, const std::string& after) {
      std::vector<std::string> pieces = chunkText(text);
      for (size_t i = 0; i < pieces.size(); ++i) {
        add(id + "-" + std::to_string(i),
            testing::chunkPayload("task-t", ConversationChunk{id, "user", int64_t(i),
                                                              int64_t(pieces.size()), pieces[i], Hash(text), after}));
      }
    };
    parts(goalMessageID("task-t"), goal, "");
    add("t-invocation", testing::TaskLog::fragment("task-t", Hash(snapshot), 0, 1, snapshot));
    parts("m-answer", answer, goalMessageID("task-t"));
  };
  NativeAdmissionRequest own{"alpha", "chat-1", "request-0", "prov", "thread-1", "the author's earlier task"};
  NativeAdmissionRequest peers{"beta", "chat-1", "request-1", "prov", "thread-1", "the peer's task"};
  int kills = 0;
  for (int point = 0;; ++point) {
    ASSERT_LT(point, 64) << "the writes never end";
    SCOPED_TRACE("killed at write " + std::to_string(point));
    testing::TempDir tmp;
    const std::string dir = tmp.file("events");
    std::vector<std::string> others;
    {
      auto s = OpenMemoryStore(dir, k.binding, k.pins, k.key);
      others.push_back(AdmitNativeTask(*s, readers, {}, own, root, &k.alpha).source.task);
      others.push_back(AdmitNativeTask(*s, readers, {}, peers, root, &k.beta).source.task);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillingFiles files(point, 0.5);
      try {
        auto s = openKilling(files, dir, k.binding, k.pins, k.key);
        write(*s);
      } catch (...) {
        _exit(4);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the author's writes fail";
    }
    kills += killed;
    // The author's own log, reopened, and a peer's copy of it.
    auto author = OpenMemoryStore(dir, k.binding, k.pins, k.key);
    testing::TempDir peerDir;
    auto peer = OpenMemoryStore(peerDir.file("events"), k.binding, k.pins, k.key);
    for (const Signed& e : author->Events()) peer->Apply(e);
    for (auto* s : {author.get(), peer.get()}) {
      const std::string who = s == author.get() ? "the author" : "the peer";
      for (const std::string& task : others) {
        EXPECT_EQ(CodeOf([&] {
                    std::lock_guard<std::mutex> g(s->mutex());
                    textTaskSourceLocked(*s, readers, "chat-1", task, "");
                  }),
                  "")
            << "text source of " << task << " on " << who;
        EXPECT_EQ(CodeOf([&] { Continuations(*s, readers, "chat-1", task, root, {}); }), "")
            << "continuations of " << task << " on " << who;
      }
      // The working memory of the author's next task there waits on nothing
      // the torn task left (its earlier task still pending, the admission
      // itself would wait on that).
      EXPECT_EQ(CodeOf([&] {
                  std::lock_guard<std::mutex> g(s->mutex());
                  s->workingMemoryWithSelectionLocked("chat-1", "alpha", "task-next", Hash("next"), nullptr, {});
                }),
                "")
          << "the working memory of the author's next task on " << who;
    }
    if (!killed) break;
  }
  // Every part of both messages and every other record was a kill point.
  EXPECT_GE(kills, 8);
}

}  // namespace
}  // namespace security
