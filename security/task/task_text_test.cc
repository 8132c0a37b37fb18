// Task text contexts: PrepareTaskText over a real log and bindHistory.
#include "security/task/task_text.h"

#include <gtest/gtest.h>

#include "security/task/task_fixture.h"
#include "security/task/task_runs.h"

namespace security {
namespace {

using testing::kZeros;
using testing::providerSnapshot;
using testing::TaskLog;

// Gives each test its own log. The tests write records into it, then read them back through
// PrepareTaskText, either for the context itself or for the refusal code alone.
class TaskText : public ::testing::Test {
 protected:
  TaskLog log;
  TaskTextContext prepare(const std::string& task, const MemoryHeads& minimum = {}) {
    return PrepareTaskText(*log.store, log.readers, "chat-1", task, minimum);
  }
  // An empty string means the context was prepared without a refusal, which the tests use as their
  // success case.
  std::string prepareCode(const std::string& task, const std::string& conversation = "chat-1",
                          const MemoryHeads& minimum = {}) {
    return CodeOf([&] { PrepareTaskText(*log.store, log.readers, conversation, task, minimum); });
  }
};

// For a task admitted in the log itself, the admitted text serves as both goal and input, so the
// two hashes are equal. The source event is the admission's commit event.
TEST_F(TaskText, NativeTaskContext) {
  std::string task = log.admit("alpha", "chat-1", "req-1", "summarise the notes", 2);
  TaskTextContext c = prepare(task, log.store->Heads());
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.task, task);
  EXPECT_EQ(c.conversation, "chat-1");
  EXPECT_EQ(c.input, "summarise the notes");
  EXPECT_EQ(c.inputHash, Hash("summarise the notes"));
  EXPECT_EQ(c.goalHash, Hash("summarise the notes"));
  EXPECT_EQ(c.workingMemory, testing::workingMemoryText("chat-1", task, c.inputHash));
  {
    // eventPacketLocked needs the store mutex. The block ends before the next prepareCode call
    // because PrepareTaskText locks the same non-recursive mutex.
    std::lock_guard<std::mutex> g(log.store->mutex());
    EXPECT_EQ(c.sourceEventHash, memoryDigest(*log.store->eventPacketLocked("alpha", admissionEventID(task, "commit"))));
  }
  EXPECT_TRUE(c.fenceHash.empty() && c.effectID.empty() && c.history.empty() && c.contextHash.empty());
  EXPECT_EQ(Canonical(c).find(R"("history":[])") != std::string::npos, true);
  EXPECT_EQ(prepareCode(task, "chat-2"), "native_admission_scope");
  // The hash is made up, so it cannot match the log's record for alpha, and the anchor check
  // refuses before any task source is read.
  MemoryHeads forked{{"alpha", MemoryHead{1, std::string(64, 'a')}}};
  EXPECT_EQ(prepareCode(task, "chat-1", forked), "memory_anchor_missing_or_forked");
}

// A client task takes its input from the provider snapshot and its goal from the conversation
// message. The two texts differ here, so a mix-up between them would show in the hashes.
TEST_F(TaskText, ClientTaskContext) {
  std::string snapshot = providerSnapshot("thread-1", "port the parser");
  log.message("alpha", "chat-1", "task-1", "goal-task-1", "the goal text");
  log.invocation("alpha", "chat-1", "task-1", snapshot);
  // Each run record carries the digest of the one before it, starting from kZeros. After the loop
  // h is the digest of the third record, which the context must report as its source event.
  std::string h = kZeros;
  const char* phases[] = {"accepted", "attempting", "bound"};
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    // The phase follows the sequence number: 1 gives accepted, 2 attempting and 3 bound, and only
    // the bound record names a turn.
    TaskRun run{2, "task-1", "codex", "thread-1", "goal-task-1", Hash(snapshot), seq, h, phases[seq - 1],
                seq == 3 ? "turn-1" : "", ""};
    h = TaskRunDigest(RecordTaskRun(*log.store, log.readers, "alpha", "chat-1", "r" + std::to_string(seq), run,
                                    &log.k.alpha)
                          .packet);
  }
  TaskTextContext c = prepare("task-1");
  EXPECT_EQ(c.input, "port the parser");
  EXPECT_EQ(c.goalHash, Hash("the goal text"));
  EXPECT_EQ(c.sourceEventHash, h);
  // No working memory was recorded for this task, so the lookup is skipped and the field stays
  // empty instead of being refused.
  EXPECT_EQ(c.workingMemory, "");
}

TEST_F(TaskText, IncompleteConversation) {
  // A message of the task's own that is not complete makes its view
  // incomplete; one of another task of the same author is passed over.
  std::string task = log.admit("alpha", "chat-1", "req-1", "go");
  // The baseline: the task prepares before any half message exists, so the later refusal comes
  // from the appended records.
  ASSERT_EQ(prepareCode(task), "");
  log.append("alpha", "chat-1", "half-x", testing::halfMessagePayload("task-x"));
  EXPECT_EQ(prepareCode(task), "");
  // The admission replay needs the task's own records complete: it leaves
  // the task's admission out with that code, and a read of that task's
  // text source answers it; the text source of another task reads as before.
  log.append("alpha", "chat-1", "half-own",
             testing::chunkPayload(task, ConversationChunk{"m-own", "user", 0, 2, "one", Hash("onetwo"), ""}));
  EXPECT_EQ(prepareCode(task), "native_admission_goal");
  EXPECT_EQ(prepareCode("task-none"), "task_text_source_not_restorable");
}

TEST_F(TaskText, UnknownTask) {
  log.admit("alpha", "chat-1", "req-1", "go");
  EXPECT_EQ(prepareCode("task-none"), "task_text_source_not_restorable");
}

// The input limit is inclusive: 32768 bytes pass and 32769 are refused. Both tasks live in one
// log, so the larger one is refused without having affected the first.
TEST(TaskTextBudget, LongInput) {
  TaskLog log;
  std::string task = log.admit("alpha", "chat-1", "req-1", std::string(32768, 'i'));
  EXPECT_EQ(PrepareTaskText(*log.store, log.readers, "chat-1", task, {}).input.size(), 32768u);
  std::string big = log.admit("alpha", "chat-1", "req-2", std::string(32769, 'i'));
  EXPECT_EQ(CodeOf([&] { PrepareTaskText(*log.store, log.readers, "chat-1", big, {}); }),
            "task_text_context_budget");
}

// Sets the fields bindHistory reads, input hash, task and conversation, plus the version. The
// input itself stays empty because only its hash is used.
TaskTextContext context() {
  TaskTextContext c;
  c.version = 1;
  c.task = "task-1";
  c.conversation = "chat-1";
  c.inputHash = std::string(64, 'a');
  return c;
}

TEST(BindHistory, FixedHashes) {
  TaskReaders readers = testing::testReaders();
  TaskTextContext c = context();
  bindHistory(c, readers);
  // Without rows or working memory the material is just the input hash and a newline.
  EXPECT_EQ(c.contextHash, Hash(std::string(64, 'a') + "\n"));
  c.history.push_back(TaskTextHistory{"e1", "completed", "text_proposed", std::string(64, 'b'), "hello"});
  c.history.push_back(TaskTextHistory{"e2", "failed", "adapter_panic", std::string(64, 'c'), ""});
  // Binding again replaces the earlier hash; it is computed afresh from the rows and does not
  // build on the previous value.
  bindHistory(c, readers);
  // Spelled out by hand so that a change to the field order, the separators or the hashing of the
  // text breaks this test. The empty text of e2 still contributes the hash of an empty string.
  std::string material = std::string(64, 'a') + "\n" + "e1\tcompleted\ttext_proposed\t" + std::string(64, 'b') +
                         "\t" + Hash("hello") + "\n" + "e2\tfailed\tadapter_panic\t" + std::string(64, 'c') + "\t" +
                         Hash("") + "\n";
  EXPECT_EQ(c.contextHash, Hash(material));
  // Goal, fence and effect do not enter the hash.
  TaskTextContext d = c;
  d.goalHash = std::string(64, 'd');
  d.fenceHash = std::string(64, 'e');
  d.effectID = "effect-2";
  bindHistory(d, readers);
  EXPECT_EQ(d.contextHash, c.contextHash);
  // Working memory adds its line.
  TaskTextContext w = context();
  w.workingMemory = testing::workingMemoryText("chat-1", "task-1", w.inputHash);
  bindHistory(w, readers);
  EXPECT_EQ(w.contextHash,
            Hash(std::string(64, 'a') + "\n" + "working-memory\t" + Hash(w.workingMemory) + "\n"));
  // This memory was made for task-2 while the context is for task-1, so the reader's check refuses
  // it although the input hash agrees.
  w.workingMemory = testing::workingMemoryText("chat-1", "task-2", w.inputHash);
  EXPECT_EQ(CodeOf([&] { bindHistory(w, readers); }), "working_memory_binding");
}

// The budget counts the texts of all rows together: 32000 + 768 = 32768 bytes just fit, and one
// more byte in the last row makes 32769.
TEST(BindHistory, Budget) {
  TaskReaders readers = testing::testReaders();
  TaskTextContext c = context();
  c.history.push_back(TaskTextHistory{"e1", "completed", "text_proposed", std::string(64, 'b'),
                                      std::string(32000, 'x')});
  c.history.push_back(TaskTextHistory{"e2", "completed", "text_proposed", std::string(64, 'b'),
                                      std::string(768, 'y')});
  EXPECT_EQ(CodeOf([&] { bindHistory(c, readers); }), "");
  c.history.back().text += "y";
  // The successful call above set the hash. Clearing it lets the last check show that a refused
  // call writes none.
  c.contextHash.clear();
  EXPECT_EQ(CodeOf([&] { bindHistory(c, readers); }), "task_text_history_budget");
  EXPECT_EQ(c.contextHash, "");
}

}  // namespace
}  // namespace security
