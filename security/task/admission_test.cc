// Native admission records: identifiers, chunking, the admission replay,
// the native path test and the task text source.
#include "security/task/admission.h"

#include <gtest/gtest.h>

#include "security/memory/reader_fixture.h"
#include "security/task/task_fixture.h"
#include "security/task/task_runs.h"

namespace security {
namespace {

using testing::chunkPayload;
using testing::kZeros;
using testing::openingPayload;
using testing::providerSnapshot;
using testing::TaskLog;
using testing::created;
using testing::message;
using testing::transcriptPayload;

// Unfinished admission pieces by author.
using Pieces = std::map<std::string, std::set<std::string>>;

TEST(AdmissionIDs, Derivations) {
  std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "req-1");
  EXPECT_EQ(task, "native-" + Hash(R"(["net-1","alpha","chat-1","prov","req-1"])"));
  EXPECT_EQ(task.size(), 71u);
  EXPECT_EQ(goalMessageID(task), "goal-" + Hash(task));
  EXPECT_EQ(goalMessageID(task).size(), 69u);
  EXPECT_EQ(admissionEventID(task, "commit"), "admit-" + Hash(task + "|commit"));
  EXPECT_EQ(admissionEventID(task, "goal-0").size(), 70u);
}

TEST(AdmissionChunks, CutsAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"", {}},
      {"a", {1}},
      {std::string(2000, 'a'), {2000}},
      {std::string(4001, 'a'), {2000, 2000, 1}},
      {std::string(1997, 'a') + euro, {2000}},
      {std::string(1998, 'a') + euro, {1998, 3}},
      {std::string(1999, 'a') + euro + "b", {1999, 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces = chunkText(c.text);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      joined += p;
      EXPECT_TRUE(validUTF8(p));
    }
    EXPECT_EQ(sizes, c.sizes) << c.text.size();
    EXPECT_EQ(joined, c.text);
  }
}

class Admissions : public ::testing::Test {
 protected:
  TaskLog log;

  std::map<std::string, nativeAdmissionView> admitted() {
    std::lock_guard<std::mutex> g(log.store->mutex());
    return nativeAdmissionsLocked(*log.store, log.readers);
  }
  std::string replay() {
    return CodeOf([&] { admitted(); });
  }
  // The code the replay left a task's commit out with; empty when it is
  // not left out.
  std::string leftOut(const std::string& task) {
    std::lock_guard<std::mutex> g(log.store->mutex());
    const auto& out = keptNativeAdmissionsLocked(*log.store, log.readers)->leftOut;
    auto it = out.find(task);
    return it == out.end() ? "" : it->second;
  }
  // As a node of neither author sees it.
  bool native() { return RequiresNativeTaskPath(*log.store, log.readers, "gamma"); }
  taskSource source(const std::string& task, const std::string& conversation = "chat-1",
                    const std::string& anchor = "") {
    std::lock_guard<std::mutex> g(log.store->mutex());
    return textTaskSourceLocked(*log.store, log.readers, conversation, task, anchor);
  }
  std::string sourceCode(const std::string& task, const std::string& conversation = "chat-1",
                         const std::string& anchor = "") {
    return CodeOf([&] { source(task, conversation, anchor); });
  }
  Signed commitOf(const std::string& task, const std::string& author = "alpha") {
    std::lock_guard<std::mutex> g(log.store->mutex());
    return *log.store->eventPacketLocked(author, admissionEventID(task, "commit"));
  }
};

TEST_F(Admissions, SeriesReplaysIntoTheSet) {
  EXPECT_FALSE(native());
  std::string one = log.admit("alpha", "chat-1", "req-1", "write the report");
  std::string two = log.admit("beta", "chat-2", "req-1", std::string(4500, 'z'), 2);
  auto set = admitted();
  ASSERT_EQ(set.size(), 2u);
  const nativeAdmissionView& v = set.at(one);
  EXPECT_EQ(v.author, "alpha");
  EXPECT_EQ(v.conversation, "chat-1");
  EXPECT_EQ(v.eventHash, memoryDigest(commitOf(one)));
  EXPECT_EQ(v.admission.inputHash, Hash("write the report"));
  EXPECT_EQ(set.at(two).admission.version, 2);
  EXPECT_TRUE(native());
  EXPECT_EQ(source(one), (taskSource{"alpha", "chat-1", goalMessageID(one), v.admission.requestHash, v.eventHash, ""}));
  EXPECT_EQ(source(two, "chat-2").workingMemoryHash, set.at(two).admission.workingMemoryHash);
  EXPECT_EQ(source(one, "chat-1", v.eventHash).eventHash, v.eventHash);
  EXPECT_EQ(sourceCode(one, "chat-2"), "native_admission_scope");
  EXPECT_EQ(sourceCode(one, "chat-1", std::string(64, 'a')), "native_admission_scope");
}

// A client task's records under the ids an admission of it would take are
// ordinary records: the replays fold them as the view does, so a reply to
// such a message leaves the conversation's admissions replaying.
TEST_F(Admissions, RecordsUnderTheAdmissionIDsOfAClientTaskAreOrdinary) {
  const std::string task = log.admit("alpha", "chat-1", "req-1", "go");
  log.append("beta", "chat-1", admissionEventID("t9", "create"), testing::openingPayload("t9"));
  log.message("beta", "chat-1", "t9", goalMessageID("t9"), "the client's goal", {admissionEventID("t9", "goal-0")});
  log.message("beta", "chat-1", "t9", "reply", "a reply", {}, goalMessageID("t9"));
  {
    std::lock_guard<std::mutex> g(log.store->mutex());
    EXPECT_EQ(unfinishedAdmissionPiecesLocked(*log.store), Pieces{});
  }
  EXPECT_EQ(replay(), "");
  EXPECT_EQ(admitted().count(task), 1u);
  // The same records of a native task without a commit are what a stopped
  // admission leaves, and the replays fold without them.
  const std::string stalled = nativeTaskID("net-1", "beta", "chat-2", "prov", "req-2");
  log.append("beta", "chat-2", admissionEventID(stalled, "create"), testing::openingPayload(stalled));
  log.message("beta", "chat-2", stalled, goalMessageID(stalled), "a stalled goal",
              {admissionEventID(stalled, "goal-0")});
  std::lock_guard<std::mutex> g(log.store->mutex());
  EXPECT_EQ(unfinishedAdmissionPiecesLocked(*log.store),
            (Pieces{{"beta", {admissionEventID(stalled, "create"), admissionEventID(stalled, "goal-0")}}}));
}

// A run of the admission's own author under its task's id; a run of
// another author holds nothing of the task (held_back_test.cc).
TEST_F(Admissions, LegacyAliasLeavesTheAdmissionOut) {
  std::string task = log.admit("alpha", "chat-1", "req-1", "go");
  TaskRun run{1, task, "prov", "thread-1", goalMessageID(task), std::string(64, 'e'), 1, kZeros, "accepted", "", ""};
  log.append("alpha", "chat-9", "alias", TaskLog::runPayload(run));
  EXPECT_EQ(replay(), "");
  EXPECT_EQ(admitted().count(task), 0u);
  EXPECT_EQ(leftOut(task), "native_admission_legacy_alias");
  EXPECT_TRUE(native());
}

TEST_F(Admissions, LateWorkingMemory) {
  std::string task = log.admit("alpha", "chat-1", "req-1", "go", 2, true);
  EXPECT_EQ(replay(), "");
  EXPECT_EQ(admitted().count(task), 0u);
  EXPECT_EQ(leftOut(task), "working_memory_missing_or_late");
}

// Whether the log requires the native path, as each node sees it: a commit
// switches every node, a piece without its commit only the node that wrote
// it (it completes the admission), never a peer that holds a copy. A new
// client task run of each author gets the same answer as that author's node.
TEST(NativePath, APieceWithoutItsCommitSwitchesOnlyItsOwnAuthor) {
  const std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "req-1");
  auto memory = [&] {
    MemoryPayload m;
    m.kind = "working_memory";
    m.text = testing::workingMemoryText("chat-1", task, Hash("go"));
    return m;
  };
  const struct Case {
    const char* name;
    std::function<void(TaskLog&)> write;
    bool commit;
    bool own;   // the answer on alpha's node
    bool peer;  // the answer on beta's node
  } cases[] = {
      {"nothing", [](TaskLog&) {}, false, false, false},
      {"a working memory under another id", [&](TaskLog& l) { l.append("alpha", "chat-1", "some-memory", memory()); },
       false, false, false},
      {"a memory piece", [&](TaskLog& l) { l.append("alpha", "chat-1", admissionEventID(task, "memory"), memory()); },
       false, true, false},
      {"an opening",
       [&](TaskLog& l) { l.append("alpha", "chat-1", admissionEventID(task, "create"), openingPayload(task)); }, false,
       true, false},
      {"a goal chunk",
       [&](TaskLog& l) {
         l.message("alpha", "chat-1", task, goalMessageID(task), "go", {admissionEventID(task, "goal-0")});
       },
       false, true, false},
      {"a memory piece and its commit",
       [&](TaskLog& l) { l.append("alpha", "chat-1", admissionEventID(task, "memory"), memory()); }, true, true, true},
      {"an opening and its commit",
       [&](TaskLog& l) { l.append("alpha", "chat-1", admissionEventID(task, "create"), openingPayload(task)); }, true,
       true, true},
      {"a goal chunk and its commit",
       [&](TaskLog& l) {
         l.message("alpha", "chat-1", task, goalMessageID(task), "go", {admissionEventID(task, "goal-0")});
       },
       true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskLog l;
    c.write(l);
    if (c.commit) {
      // The commit alone: the replay leaves it out for its missing pieces,
      // and a left-out commit switches the log as an admitted one does.
      const std::string canonical = canonicalInvocationText("prov", "thread-1", "go");
      MemoryPayload commit;
      commit.kind = "native_task_admission";
      commit.nativeAdmission = NativeTaskAdmission{"",         1, task, "req-1", "prov", "thread-1",
                                                   goalMessageID(task), Hash(canonical), Hash("go")};
      l.append("alpha", "chat-1", admissionEventID(task, "commit"), commit);
    }
    EXPECT_EQ(RequiresNativeTaskPath(*l.store, l.readers, "alpha"), c.own);
    EXPECT_EQ(RequiresNativeTaskPath(*l.store, l.readers, "beta"), c.peer);
    {
      std::lock_guard<std::mutex> g(l.store->mutex());
      EXPECT_TRUE(keptNativeAdmissionsLocked(*l.store, l.readers)->admitted.empty());
    }
    const struct {
      std::string author;
      const Signer* signer;
      bool refused;
    } runs[] = {{"alpha", &l.k.alpha, c.own}, {"beta", &l.k.beta, c.peer}};
    for (const auto& r : runs) {
      const std::string id = "task-" + r.author;
      l.message(r.author, "chat-2", id, "goal-" + id, "do it");
      TaskRun run{1, id, "codex", "thread-" + r.author, "goal-" + id, std::string(64, 'e'), 1, kZeros,
                  "accepted", "", ""};
      EXPECT_EQ(CodeOf([&] { RecordTaskRun(*l.store, l.readers, r.author, "chat-2", id + "-run", run, r.signer); }),
                r.refused ? "native_task_requires_native_path" : "")
          << r.author;
    }
  }
}

// A call stopped mid-admission leaves the opening and the first goal chunks
// of its task without a commit; the replay checks the committed admissions
// of the conversation without them, and without nothing else: a chunk that
// is no piece stays in the view, where it leaves its own task incomplete
// and the author's committed task, clear of it, admitted.
TEST(AdmissionReplay, AnUnfinishedAdmissionLeavesTheCommittedOnesReadable) {
  // The committed task's own author stalled: only its own records are in
  // the view its task is checked against.
  const std::string own = nativeTaskID("net-1", "alpha", "chat-1", "prov", "req-2");
  const std::string ownGoal = goalMessageID(own);
  auto piece = [&](const std::string& id, int64_t part) {
    return chunkPayload(own, ConversationChunk{id, "user", part, 3, "one", Hash("one two three"), ""});
  };
  struct Case {
    const char* name;
    std::function<void(TaskLog&)> write;
    bool pieces;  // only pieces were written
  } cases[] = {
      {"its opening and first goal chunk",
       [&](TaskLog& l) {
         l.append("alpha", "chat-1", admissionEventID(own, "create"), openingPayload(own));
         l.append("alpha", "chat-1", admissionEventID(own, "goal-0"), piece(ownGoal, 0));
       },
       true},
      {"a goal chunk under the id of its own part",
       [&](TaskLog& l) { l.append("alpha", "chat-1", admissionEventID(own, "goal-1"), piece(ownGoal, 1)); }, true},
      {"a goal chunk under another part's id",
       [&](TaskLog& l) { l.append("alpha", "chat-1", admissionEventID(own, "goal-1"), piece(ownGoal, 0)); }, false},
      {"a chunk of another message under a goal chunk's id",
       [&](TaskLog& l) { l.append("alpha", "chat-1", admissionEventID(own, "goal-0"), piece("other", 0)); }, false},
      {"a goal chunk under an id of no admission",
       [&](TaskLog& l) { l.append("alpha", "chat-1", "alpha-goal-0", piece(ownGoal, 0)); }, false},
  };
  for (const Case& c : cases) {
    TaskLog l;
    const std::string one = l.admit("alpha", "chat-1", "req-1", "write the report");
    c.write(l);
    std::lock_guard<std::mutex> g(l.store->mutex());
    std::shared_ptr<const NativeAdmissions> set;
    ASSERT_EQ(CodeOf([&] { set = keptNativeAdmissionsLocked(*l.store, l.readers); }), "") << c.name;
    EXPECT_EQ(set->admitted.count(one), 1u) << c.name;
    EXPECT_EQ(set->leftOut.count(one), 0u) << c.name;
    ConversationViews views(*l.store, l.readers, ConversationViews::withoutUnfinishedAdmissions);
    EXPECT_EQ(views.get("chat-1", "alpha", own).complete, c.pieces) << c.name;
    EXPECT_TRUE(views.get("chat-1", "alpha", one).complete) << c.name;
  }

  // The pieces are those an admission writes, and once the same request is
  // admitted they count again with its commit.
  const std::string stalled = nativeTaskID("net-1", "beta", "chat-1", "prov", "req-2");
  const std::string goal = goalMessageID(stalled);
  TaskLog l;
  l.admit("alpha", "chat-1", "req-1", "write the report");
  const std::string input(5000, 'z');
  std::vector<std::string> chunks = chunkText(input);
  ASSERT_EQ(chunks.size(), 3u);
  l.append("beta", "chat-1", admissionEventID(stalled, "create"), openingPayload(stalled));
  l.append("beta", "chat-1", admissionEventID(stalled, "goal-0"),
           chunkPayload(stalled, ConversationChunk{goal, "user", 0, 3, chunks[0], Hash(input), ""}));
  {
    std::lock_guard<std::mutex> g(l.store->mutex());
    EXPECT_EQ(unfinishedAdmissionPiecesLocked(*l.store),
              (Pieces{{"beta", {admissionEventID(stalled, "create"), admissionEventID(stalled, "goal-0")}}}));
  }
  EXPECT_EQ(l.admit("beta", "chat-1", "req-2", input), stalled);
  std::lock_guard<std::mutex> g(l.store->mutex());
  EXPECT_EQ(unfinishedAdmissionPiecesLocked(*l.store), Pieces{});
  EXPECT_EQ(nativeAdmissionsLocked(*l.store, l.readers).size(), 2u);
}

TEST_F(Admissions, RefusedSeries) {
  std::string task = log.admit("alpha", "chat-1", "req-1", "go");
  // A commit under an id that is not the task's commit id.
  MemoryPayload commit;
  commit.kind = "native_task_admission";
  NativeTaskAdmission a = admitted().at(task).admission;
  commit.nativeAdmission = a;
  log.append("alpha", "chat-1", "stray-commit", commit);
  // The stray commit is left out; the task's own commit still admits it.
  EXPECT_EQ(replay(), "");
  EXPECT_EQ(admitted().count(task), 1u);
  EXPECT_EQ(leftOut(task), "");
  EXPECT_EQ(source(task).eventHash, memoryDigest(commitOf(task)));
}

TEST(AdmissionRefusals, InputAndGoal) {
  struct Case {
    const char* name;
    void (*spoil)(NativeTaskAdmission&);
    std::string code;
  } cases[] = {
      {"input hash", [](NativeTaskAdmission& a) { a.inputHash = std::string(64, '1'); }, "native_admission_input"},
      {"thread", [](NativeTaskAdmission& a) { a.thread = "thread-2"; }, "native_admission_input"},
      {"request hash", [](NativeTaskAdmission& a) { a.requestHash = std::string(64, '2'); },
       "invocation_fragment_conflict"},
      {"goal", [](NativeTaskAdmission& a) { a.goalMessage = "goal-other"; }, "native_admission_goal"},
      // A commit whose identity fails is no admission: nothing is left out.
      {"request id", [](NativeTaskAdmission& a) { a.requestID = "req-2"; }, ""},
  };
  for (const Case& c : cases) {
    TaskLog log;
    std::string task = nativeTaskID("net-1", "alpha", "chat-1", "prov", "req-1");
    std::string canonical = canonicalInvocationText("prov", "thread-1", "go");
    log.message("alpha", "chat-1", task, goalMessageID(task), "go");
    log.append("alpha", "chat-1", "frag",
               TaskLog::fragment(task, Hash(canonical), 0, 1, canonical));
    MemoryPayload commit;
    commit.kind = "native_task_admission";
    commit.nativeAdmission = NativeTaskAdmission{"",       1, task, "req-1", "prov", "thread-1", goalMessageID(task),
                                                 Hash(canonical), Hash("go")};
    c.spoil(*commit.nativeAdmission);
    log.append("alpha", "chat-1", admissionEventID(task, "commit"), commit);
    std::lock_guard<std::mutex> g(log.store->mutex());
    std::shared_ptr<const NativeAdmissions> set;
    ASSERT_EQ(CodeOf([&] { set = keptNativeAdmissionsLocked(*log.store, log.readers); }), "") << c.name;
    EXPECT_TRUE(set->admitted.empty()) << c.name;
    EXPECT_EQ(set->leftOut, (c.code.empty() ? std::map<std::string, std::string>{}
                                            : std::map<std::string, std::string>{{task, c.code}}))
        << c.name;
  }
}

// One damaged admission among valid ones, written as a peer could write
// it: the replay leaves out only that commit, with the code of the check it
// fails, and says so to a reader asking for the task; the others stay
// admitted and readable.
TEST(AdmissionReplay, OneDamagedCommitIsLeftOutAndTheOthersStayAdmitted) {
  const std::string bad = nativeTaskID("net-1", "beta", "chat-2", "prov", "req-2");
  // A commit for `bad` over its goal message and invocation, spoiled.
  auto commitWith = [&](TaskLog& l, void (*spoil)(NativeTaskAdmission&)) {
    const std::string canonical = canonicalInvocationText("prov", "thread-1", "go");
    l.append("beta", "chat-2", admissionEventID(bad, "create"), openingPayload(bad));
    l.message("beta", "chat-2", bad, goalMessageID(bad), "go", {admissionEventID(bad, "goal-0")});
    l.append("beta", "chat-2", admissionEventID(bad, "input-0"),
             TaskLog::fragment(bad, Hash(canonical), 0, 1, canonical));
    MemoryPayload commit;
    commit.kind = "native_task_admission";
    commit.nativeAdmission = NativeTaskAdmission{"",       1, bad, "req-2", "prov", "thread-1", goalMessageID(bad),
                                                 Hash(canonical), Hash("go")};
    spoil(*commit.nativeAdmission);
    l.append("beta", "chat-2", admissionEventID(bad, "commit"), commit);
  };
  struct Case {
    const char* name;
    std::function<void(TaskLog&)> write;
    std::string code;
  } cases[] = {
      {"a commit of another request's identity",
       // No admission at all: nothing is left out, and the task has no source.
       [&](TaskLog& l) { commitWith(l, [](NativeTaskAdmission& a) { a.requestID = "req-3"; }); }, ""},
      {"an input of another hash",
       [&](TaskLog& l) { commitWith(l, [](NativeTaskAdmission& a) { a.inputHash = std::string(64, '1'); }); },
       "native_admission_input"},
      {"an invocation that is not stored",
       [&](TaskLog& l) { commitWith(l, [](NativeTaskAdmission& a) { a.requestHash = std::string(64, '2'); }); },
       "invocation_fragment_conflict"},
      {"a goal message that is not stored",
       [&](TaskLog& l) { commitWith(l, [](NativeTaskAdmission& a) { a.goalMessage = "goal-other"; }); },
       "native_admission_goal"},
      {"a message part of the task written again with another text",
       [&](TaskLog& l) {
         commitWith(l, [](NativeTaskAdmission&) {});
         l.append("beta", "chat-2", "again-1", transcriptPayload(message(bad, "m1", "user", "one text")));
         l.append("beta", "chat-2", "again-2", transcriptPayload(message(bad, "m1", "user", "other text")));
       },
       "native_admission_goal"},
      {"a working memory written after the commit",
       [&](TaskLog& l) {
         ASSERT_EQ(l.admit("beta", "chat-2", "req-2", "go", 2, true), bad);
       },
       "working_memory_missing_or_late"},
      {"a task run naming the task",
       [&](TaskLog& l) {
         commitWith(l, [](NativeTaskAdmission&) {});
         l.message("beta", "chat-9", bad, goalMessageID(bad), "go");
         TaskRun run{1, bad, "prov", "thread-1", goalMessageID(bad), std::string(64, 'e'), 1, kZeros, "accepted", "",
                     ""};
         l.append("beta", "chat-9", "alias", TaskLog::runPayload(run));
       },
       "native_admission_legacy_alias"},
  };
  for (const Case& c : cases) {
    TaskLog l;
    const std::string one = l.admit("alpha", "chat-1", "req-1", "write the report");
    c.write(l);
    const std::string two = l.admit("alpha", "chat-3", "req-4", "read the report", 2);
    std::lock_guard<std::mutex> g(l.store->mutex());
    std::shared_ptr<const NativeAdmissions> set;
    ASSERT_EQ(CodeOf([&] { set = keptNativeAdmissionsLocked(*l.store, l.readers); }), "") << c.name;
    EXPECT_EQ(set->admitted.count(one), 1u) << c.name;
    EXPECT_EQ(set->admitted.count(two), 1u) << c.name;
    EXPECT_EQ(set->admitted.count(bad), 0u) << c.name;
    EXPECT_EQ(set->leftOut, (c.code.empty() ? std::map<std::string, std::string>{}
                                            : std::map<std::string, std::string>{{bad, c.code}}))
        << c.name;
    EXPECT_EQ(CodeOf([&] { textTaskSourceLocked(*l.store, l.readers, "chat-2", bad, ""); }),
              c.code.empty() ? "task_text_source_not_restorable" : c.code)
        << c.name;
    EXPECT_EQ(textTaskSourceLocked(*l.store, l.readers, "chat-1", one, "").eventHash,
              set->admitted.at(one).eventHash)
        << c.name;
    EXPECT_EQ(textTaskSourceLocked(*l.store, l.readers, "chat-3", two, "").workingMemoryHash,
              set->admitted.at(two).admission.workingMemoryHash)
        << c.name;
  }
}

// A client task of alpha with a bound run of version 2 in "chat-1": the
// goal, the invocation snapshot and the three steps, recorded as the client
// records them. Answers the bound step's event hash.
std::string bindClientTask(TaskLog& l, const std::string& snapshot, const std::string& task = "task-1") {
  l.message("alpha", "chat-1", task, "goal-" + task, "fix it");
  l.invocation("alpha", "chat-1", task, snapshot);
  std::string previous = kZeros;
  const char* phases[] = {"accepted", "attempting", "bound"};
  for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
    TaskRun run{2,        task,     "codex", "thread-1", "goal-" + task, Hash(snapshot),
                sequence, previous, phases[sequence - 1], sequence == 3 ? "turn-1" : "", ""};
    previous = TaskRunDigest(RecordTaskRun(*l.store, l.readers, "alpha", "chat-1",
                                           task + "-run-" + std::to_string(sequence), run, &l.k.alpha)
                                 .packet);
  }
  return previous;
}

// A peer's admission commit whose identity fails (its task id is not the
// native task id of its own author, conversation and request, or it is not
// under that task's commit id) is no admission: it holds no task back and
// switches nothing. The client task whose id it borrows keeps its run and
// its text source, new client runs start, and the log needs no native path.
TEST(AdmissionReplay, ACommitThatIsNoTasksOwnIsNoAdmission) {
  const std::string alphas = nativeTaskID("net-1", "alpha", "chat-1", "prov", "req-9");
  const std::string betas = nativeTaskID("net-1", "beta", "chat-2", "prov", "req-8");
  const struct Case {
    const char* name;
    std::string task;     // the task the commit names
    std::string eventID;  // the event it is written under
  } cases[] = {
      {"a client task's id", "task-1", admissionEventID("task-1", "commit")},
      {"an unused id", "task-7", admissionEventID("task-7", "commit")},
      {"another author's native task id", alphas, admissionEventID(alphas, "commit")},
      {"its own native task id under another event id", betas, "stray-commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskLog l;
    const std::string snapshot = providerSnapshot("thread-1", "fix it");
    const std::string bound = bindClientTask(l, snapshot);
    const std::string canonical = canonicalInvocationText("prov", "thread-1", "go");
    MemoryPayload commit;
    commit.kind = "native_task_admission";
    commit.nativeAdmission = NativeTaskAdmission{"",         1, c.task, "req-8", "prov", "thread-1",
                                                 goalMessageID(c.task), Hash(canonical), Hash("go")};
    l.append("beta", "chat-2", c.eventID, commit);
    {
      std::lock_guard<std::mutex> g(l.store->mutex());
      std::shared_ptr<const NativeAdmissions> set;
      ASSERT_EQ(CodeOf([&] { set = keptNativeAdmissionsLocked(*l.store, l.readers); }), "");
      EXPECT_TRUE(set->admitted.empty());
      EXPECT_TRUE(set->leftOut.empty());
      EXPECT_EQ(textTaskSourceLocked(*l.store, l.readers, "chat-1", "task-1", ""),
                (taskSource{"alpha", "chat-1", "goal-task-1", Hash(snapshot), bound, ""}));
    }
    EXPECT_FALSE(RequiresNativeTaskPath(*l.store, l.readers, "beta"));
    // A new client task of another author starts, and the bound one ends.
    l.message("beta", "chat-3", "task-b", "goal-task-b", "do it");
    TaskRun other{1, "task-b", "codex", "thread-9", "goal-task-b", std::string(64, 'e'), 1, kZeros, "accepted", "", ""};
    EXPECT_EQ(CodeOf([&] { RecordTaskRun(*l.store, l.readers, "beta", "chat-3", "b-run", other, &l.k.beta); }), "");
    TaskRun done{2, "task-1", "codex", "thread-1", "goal-task-1", Hash(snapshot), 4, bound, "completed", "turn-1",
                 std::string(64, 'f')};
    EXPECT_EQ(CodeOf([&] { RecordTaskRun(*l.store, l.readers, "alpha", "chat-1", "a-done", done, &l.k.alpha); }),
              "");
  }
}

// A client task whose run the run replay left out has no text source, and
// says why: the code the run was left out with, in its own conversation.
// Its own author rewrote its goal message (another author's record would
// hold nothing of the task).
TEST_F(Admissions, ALeftOutClientRunAnswersItsCode) {
  bindClientTask(log, providerSnapshot("thread-1", "fix it"));
  log.append("alpha", "chat-1", "again",
             testing::chunkPayload("task-1", ConversationChunk{"goal-task-1", "user", 0, 1, "another goal",
                                                               Hash("another goal"), ""}));
  EXPECT_EQ(sourceCode("task-1"), "task_goal_unavailable");
  EXPECT_EQ(sourceCode("task-1", "chat-2"), "task_text_source_not_restorable");
}

TEST_F(Admissions, RunsAreRefusedOnceAnAdmissionExists) {
  log.message("alpha", "chat-1", "task-1", "goal-task-1", "do it");
  log.admit("beta", "chat-2", "req-1", "go");
  TaskRun run{1, "task-1", "codex", "thread-1", "goal-task-1", std::string(64, 'e'), 1, kZeros, "accepted", "", ""};
  EXPECT_EQ(CodeOf([&] { RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "r1", run, &log.k.alpha); }),
            "native_task_requires_native_path");
}

TEST_F(Admissions, ClientRunsAsTextSources) {
  std::string snapshot = providerSnapshot("thread-1", "fix it");
  log.message("alpha", "chat-1", "task-1", "goal-task-1", "fix it");
  log.invocation("alpha", "chat-1", "task-1", snapshot);
  auto record = [&](const std::string& phase, uint64_t sequence, const std::string& previous,
                    const std::string& turn) {
    TaskRun run{2,        "task-1", "codex", "thread-1", "goal-task-1", Hash(snapshot),
                sequence, previous, phase,   turn,       sequence == 4 ? std::string(64, 'f') : ""};
    return TaskRunDigest(RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "run-" + phase, run,
                                       &log.k.alpha)
                             .packet);
  };
  std::string accepted = record("accepted", 1, kZeros, "");
  EXPECT_EQ(sourceCode("task-1"), "task_text_source_not_restorable");
  std::string attempting = record("attempting", 2, accepted, "");
  std::string bound = record("bound", 3, attempting, "turn-1");
  EXPECT_EQ(source("task-1"),
            (taskSource{"alpha", "chat-1", "goal-task-1", Hash(snapshot), bound, ""}));
  std::string done = record("completed", 4, bound, "turn-1");
  EXPECT_EQ(sourceCode("task-1"), "task_text_source_not_restorable");
  // A continuation names the bound record it started from.
  EXPECT_EQ(source("task-1", "chat-1", bound).eventHash, bound);
  EXPECT_EQ(sourceCode("task-1", "chat-1", done), "continuation_source_anchor_missing");
  EXPECT_EQ(sourceCode("task-1", "chat-2"), "task_text_source_not_restorable");
  EXPECT_EQ(sourceCode("task-9"), "task_text_source_not_restorable");
}

}  // namespace
}  // namespace security
