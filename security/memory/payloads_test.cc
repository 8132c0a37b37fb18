// The kind table of memory payloads and the payload checks of each kind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "security/memory/event.h"
#include "security/memory/memory_fixture.h"

namespace security {
namespace {

using testing::embeddingPayload;
using testing::messagePayload;

// Checks which memory payloads memoryPayloadOK accepts and that payloads survive the trip to JSON
// and back. The small builders give payloads that pass when their arguments fit together, and many
// table rows change one field of such a payload, so that a refusal points at the changed field.
// Two further tests take a wider view: one measures the size limit in JSON bytes rather than text
// bytes, the other decodes with Strict and encodes again. The last one fixes the written form of
// floats. The rows share only constant strings, so their order is free.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Passes unchanged. The refused receipt rows start from it and set a step, clear the hash or use
// the status "pending", so these values must stay valid here.
MemoryPayload receipt() {
  MemoryPayload p;
  p.kind = "action_receipt";
  p.taskID = "task-1";
  p.actionID = "act-1";
  p.status = "completed";
  p.receiptHash = kHashA;
  return p;
}

// Takes kind and stage separately because the check ties them together: the stage "intent" passes
// under task_effect_fragment but is refused under task_continuation_fragment.
MemoryPayload fragment(const std::string& kind, const std::string& stage) {
  MemoryPayload p;
  p.kind = kind;
  p.effectFragment = EffectFragment{1, "task-1", "fx-1", stage, kHashA, 0, 2, "part one"};
  return p;
}

// Fills effectCommit where fragment() fills effectFragment. The kind decides which of the two
// members the payload must carry.
MemoryPayload commit(const std::string& kind, const std::string& stage) {
  MemoryPayload p;
  p.kind = kind;
  p.effectCommit = EffectCommit{1, "task-1", "fx-1", stage, kHashA};
  return p;
}

// What a run must carry depends on its phase. In the accepted rows, "accepted" is run 1 after
// kZeros with no turn or evidence, "bound" adds a turn, and "completed" has both turn and
// evidence.
TaskRun run(const std::string& phase, uint64_t sequence, const std::string& previous, const std::string& turn,
            const std::string& evidence) {
  // The values are matched to fields by position. Neighbouring strings such as turn and evidence
  // would swap without a compile error if the order changed.
  return TaskRun{1, "task-1", "prov", "thread-1", "goal-1", kHashA, sequence, previous, phase, turn, evidence};
}

MemoryPayload taskRunPayload(TaskRun r) {
  MemoryPayload p;
  p.kind = "task_run";
  p.taskRun = r;
  return p;
}

// The two arguments must agree: version 1 passes only with an empty working memory hash in these
// rows, version 2 only with a filled one.
MemoryPayload admission(int64_t version, const std::string& workingMemory) {
  MemoryPayload p;
  p.kind = "native_task_admission";
  p.nativeAdmission = NativeTaskAdmission{workingMemory, version, "task-1", "req-1", "prov", "thread-1", "goal-1",
                                          kHashA, kHashB};
  return p;
}

// With no argument this is a valid first and only part of message "m2", which follows "m1". An
// edit can then break one field of it.
MemoryPayload editedChunk(std::function<void(ConversationChunk&)> edit = {}) {
  MemoryPayload p;
  p.kind = "conversation_event";
  ConversationEvent e;
  e.version = 1;
  e.kind = "message.chunk";
  e.taskID = "task-1";
  e.message = ConversationChunk{"m2", "user", 0, 1, "hello", kHashA, "m1"};
  // The default edit is an empty std::function, and calling that would throw
  // std::bad_function_call, hence the test.
  if (edit) edit(*e.message);
  p.transcript = e;
  return p;
}

// The edit gets the whole event, not just the checkpoint, because one row also has to change the
// event's version. It has no default, so callers that change nothing pass an empty lambda.
MemoryPayload editedCheckpoint(std::function<void(ConversationEvent&)> edit) {
  MemoryPayload p;
  p.kind = "conversation_event";
  ConversationEvent e;
  e.version = 2;
  e.kind = "context.checkpoint";
  e.taskID = "task-1";
  ContextCheckpoint c;
  // An empty map of heads differs from an absent one. Without this mark the base checkpoint would
  // look like the "heads missing" row, which is refused.
  c.heads.markPresent();
  c.summary = "so far";
  e.checkpoint = c;
  edit(e);
  p.transcript = e;
  return p;
}

// A message payload whose canonical JSON is exactly `total` bytes, made of
// `unit` characters each `width` bytes wide in the JSON.
MemoryPayload sized(size_t total, const std::string& unit, size_t width) {
  // The canonical form of an empty message leaves the text member out, so the 10 bytes of its
  // name, quotes and punctuation are added by hand. `total` must be at least this overhead, or the
  // unsigned subtraction below wraps around.
  size_t overhead = Canonical(messagePayload("")).size() + std::string(",\"text\":\"\"").size();
  size_t n = (total - overhead) / width;
  std::string text;
  for (size_t i = 0; i < n; ++i) text += unit;
  MemoryPayload p = messagePayload(text);
  // Fills what whole units can't reach with one-byte characters. With 100 bytes to fill and a
  // width of 6, n is 16, which gives 96 bytes, and four "a" make up the rest.
  p.text += std::string(total - overhead - n * width, 'a');
  // Guards the arithmetic above, so a boundary row can't pass or fail at the wrong size. It is
  // EXPECT and not ASSERT because ASSERT needs a function that returns void.
  EXPECT_EQ(Canonical(p).size(), total);
  return p;
}

// One table row. `make` is a function so that the payload is built when its row runs, and `name`
// identifies the row in a failure message.
struct Case {
  const char* name;
  std::function<MemoryPayload()> make;
  bool ok;
};

// A refused row is most useful beside an accepted one that differs in a single field. When adding
// a rule, add both, so that the refusal can't come from some other part of the payload.
TEST(MemoryPayloadTest, KindTable) {
  const Case cases[] = {
      {"message assistant", [] { return messagePayload("x", "assistant"); }, true},
      {"message role system", [] { return messagePayload("x", "system"); }, false},
      {"message empty text", [] { return messagePayload(""); }, false},
      {"message with step", [] { auto p = messagePayload("x"); p.step = 1; return p; }, false},
      {"unknown kind", [] { auto p = messagePayload("x"); p.kind = "note"; return p; }, false},
      {"embedding", [] { return embeddingPayload(); }, true},
      {"embedding with text", [] { auto p = embeddingPayload(); p.text = "x"; return p; }, false},
      {"task_run carrying embedding", [] {
         auto p = embeddingPayload();
         // Relabels the embedding payload and adds a run that passes on its own in "run accepted".
         // What remains wrong is the embedding left beside it.
         p.kind = "task_run";
         p.taskRun = run("accepted", 1, testing::kZeros, "", "");
         return p;
       }, false},
      {"embedding not normalized", [] { auto p = embeddingPayload(); p.embedding->vector[0] = 0.99f; return p; }, false},
      {"embedding inside tolerance", [] { auto p = embeddingPayload(); p.embedding->vector[0] = 0.9995f; return p; }, true},
      {"embedding of 769 components", [] {
         auto p = embeddingPayload();
         p.embedding->vector.assign(769, 0.0f);
         // Keeps the vector at unit length, so the number of components is what gets refused. The
         // length itself has a tolerance: 0.9995 passes in the row above, 0.99 does not.
         p.embedding->vector[0] = 1.0f;
         return p;
       }, false},
      {"embedding infinite", [] {
         auto p = embeddingPayload();
         p.embedding->vector[1] = std::numeric_limits<float>::infinity();
         return p;
       }, false},
      {"embedding version 2", [] { auto p = embeddingPayload(); p.embedding->version = 2; return p; }, false},
      {"checkpoint step 7 no text", [] {
         MemoryPayload p;
         p.kind = "task_checkpoint";
         p.taskID = "task-1";
         p.status = "waiting";
         // This kind may carry a step and may lack text, while a message is refused for either.
         p.step = 7;
         return p;
       }, true},
      {"checkpoint step 2^53", [] {
         MemoryPayload p;
         p.kind = "task_checkpoint";
         p.taskID = "task-1";
         p.status = "waiting";
         // One above the largest integer up to which a double holds every integer exactly. The
         // cast comes first so that the addition is unsigned.
         p.step = uint64_t(kMaxSafeInteger) + 1;
         return p;
       }, false},
      {"receipt", [] { return receipt(); }, true},
      {"receipt step 7", [] { auto p = receipt(); p.step = 7; return p; }, false},
      {"receipt without hash", [] { auto p = receipt(); p.receiptHash.clear(); return p; }, false},
      {"receipt status pending", [] { auto p = receipt(); p.status = "pending"; return p; }, false},
      {"title", [] { MemoryPayload p; p.kind = "conversation_title"; p.text = "t"; return p; }, true},
      {"title with role", [] {
         MemoryPayload p;
         p.kind = "conversation_title";
         p.text = "t";
         // The same title without a role passes in the row above.
         p.role = "user";
         return p;
       }, false},
      {"working memory", [] { MemoryPayload p; p.kind = "working_memory"; p.text = "w"; return p; }, true},
      {"admission v1", [] { return admission(1, ""); }, true},
      {"admission v1 with working memory", [] { return admission(1, kHashA); }, false},
      {"admission v2", [] { return admission(2, kHashA); }, true},
      {"admission v2 without working memory", [] { return admission(2, ""); }, false},
      {"effect fragment", [] { return fragment("task_effect_fragment", "intent"); }, true},
      {"effect fragment bad stage", [] { return fragment("task_effect_fragment", "inspection"); }, false},
      {"effect fragment part = parts", [] {
         auto p = fragment("task_effect_fragment", "result");
         // Parts count from 0, so the builder's two parts are 0 and 1, and 2 is already past the
         // end.
         p.effectFragment->part = 2;
         return p;
       }, false},
      {"effect fragment 257 parts", [] {
         auto p = fragment("task_effect_fragment", "result");
         // The part stays 0 and so within range, which leaves the number of parts as the reason
         // for the refusal.
         p.effectFragment->parts = 257;
         return p;
       }, false},
      {"effect fragment and commit", [] {
         auto p = fragment("task_effect_fragment", "result");
         // The same commit passes under task_effect_commit. Here it is a second record beside the
         // fragment.
         p.effectCommit = EffectCommit{1, "task-1", "fx-1", "result", kHashA};
         return p;
       }, false},
      {"effect commit", [] { return commit("task_effect_commit", "result"); }, true},
      {"continuation fragment", [] { return fragment("task_continuation_fragment", "continuation_intent"); }, true},
      {"continuation fragment stage intent", [] { return fragment("task_continuation_fragment", "intent"); }, false},
      {"continuation commit", [] { return commit("task_continuation_commit", "continuation_result"); }, true},
      {"continuation commit as fragment kind", [] {
         // The stage suits a continuation and the commit passes under task_continuation_commit, so
         // the mismatch is between the kind and the member that is filled.
         return commit("task_continuation_fragment", "continuation_result");
       }, false},
      {"inspection fragment", [] { return fragment("task_inspection_fragment", "inspection"); }, true},
      {"inspection commit", [] { return commit("task_inspection_commit", "inspection"); }, true},
      {"inspection commit stage result", [] { return commit("task_inspection_commit", "result"); }, false},
      {"invocation", [] {
         MemoryPayload p;
         p.kind = "task_invocation";
         p.invocation = InvocationFragment{1, "task-1", kHashA, 3, 1024, "args"};
         return p;
       }, true},
      {"invocation empty text", [] {
         MemoryPayload p;
         p.kind = "task_invocation";
         p.invocation = InvocationFragment{1, "task-1", kHashA, 0, 1, ""};
         return p;
       }, false},
      {"run accepted", [] { return taskRunPayload(run("accepted", 1, testing::kZeros, "", "")); }, true},
      {"run accepted with turn", [] { return taskRunPayload(run("accepted", 1, testing::kZeros, "t1", "")); }, false},
      {"run attempting", [] { return taskRunPayload(run("attempting", 2, kHashA, "", "")); }, true},
      {"run attempting after zeros", [] {
         // Differs from "run attempting" only in the previous hash: a run at sequence 2 must name
         // a real predecessor, and zeros belong to the first run.
         return taskRunPayload(run("attempting", 2, testing::kZeros, "", ""));
       }, false},
      {"run bound", [] { return taskRunPayload(run("bound", 3, kHashA, "t1", "")); }, true},
      {"run bound without turn", [] { return taskRunPayload(run("bound", 3, kHashA, "", "")); }, false},
      {"run completed", [] { return taskRunPayload(run("completed", 4, kHashA, "t1", kHashB)); }, true},
      {"run failed without evidence", [] { return taskRunPayload(run("failed", 4, kHashA, "t1", "")); }, false},
      {"run unknown phase", [] { return taskRunPayload(run("paused", 4, kHashA, "t1", kHashB)); }, false},
      {"chunk", [] { return editedChunk(); }, true},
      {"chunk after itself", [] { return editedChunk([](ConversationChunk& c) { c.after = c.id; }); }, false},
      {"chunk 8001 bytes", [] { return editedChunk([](ConversationChunk& c) { c.text.assign(8001, 'a'); }); }, false},
      {"chunk role system", [] { return editedChunk([](ConversationChunk& c) { c.role = "system"; }); }, false},
      {"chunk with a second part", [] {
         auto p = editedChunk();
         // Both the chunk and the run pass alone; a payload may not carry the two together.
         p.taskRun = run("accepted", 1, testing::kZeros, "", "");
         return p;
       }, false},
      {"checkpoint v2", [] { return editedCheckpoint([](ConversationEvent&) {}); }, true},
      {"checkpoint heads missing", [] {
         // A fresh map lacks the presence mark that the builder sets, so the heads count as
         // absent, not empty.
         return editedCheckpoint([](ConversationEvent& e) { e.checkpoint->heads = Map<MemoryHead>(); });
       }, false},
      {"checkpoint summary message v1", [] {
         return editedCheckpoint([](ConversationEvent& e) {
           e.version = 1;
           // The summary text is cleared so that it doesn't stand beside the message reference.
           // What is refused is the reference in a version 1 event.
           e.checkpoint->summary.clear();
           e.checkpoint->summaryMessage = "m1";
         });
       }, false},
      {"checkpoint head at sequence 0", [] {
         // The round trip test below uses the same kind of head at sequence 3, which passes.
         return editedCheckpoint([](ConversationEvent& e) { e.checkpoint->heads["alpha"] = MemoryHead{0, kHashA}; });
       }, false},
      {"task created with goal message v2", [] {
         MemoryPayload p;
         p.kind = "conversation_event";
         // The first field names the goal message, which needs version 2. The next row differs
         // only in the version and is refused.
         p.transcript = ConversationEvent{"m1", 2, "task.created", "task-1", "", {}, {}, {}};
         return p;
       }, true},
      {"task created with goal message v1", [] {
         MemoryPayload p;
         p.kind = "conversation_event";
         p.transcript = ConversationEvent{"m1", 1, "task.created", "task-1", "", {}, {}, {}};
         return p;
       }, false},
      {"action observed completed without receipt", [] {
         MemoryPayload p;
         p.kind = "conversation_event";
         p.transcript = ConversationEvent{"", 1, "action.observed", "task-1", "", {},
                                          ActionObservation{"a1", "dev-2", kHashA, "completed", ""}, {}};
         return p;
       }, false},
      {"exactly 16000 bytes", [] { return sized(16000, "a", 1); }, true},
      {"16001 bytes", [] { return sized(16001, "a", 1); }, false},
      {"16000 bytes of escaped <", [] { return sized(16000, "<", 6); }, true},
      {"16001 bytes of escaped <", [] { return sized(16001, "<", 6); }, false},
  };
  for (const Case& c : cases) {
    // All rows report from this one line, so the name is needed to tell them apart. EXPECT lets
    // the later rows run after a failure.
    EXPECT_EQ(memoryPayloadOK(c.make()), c.ok) << c.name;
  }
}

// Each "<" is written as a six-character escape. 2600 of them take 15600 bytes, which leaves 400
// below the limit of 16000 for the other members.
TEST(MemoryPayloadTest, EscapedCharactersCountSixBytes) {
  // 2700 "<" are 16200 bytes of JSON, over the limit, though the text is
  // only 2700 bytes long.
  EXPECT_TRUE(memoryPayloadOK(messagePayload(std::string(2600, '<'))));
  EXPECT_FALSE(memoryPayloadOK(messagePayload(std::string(2700, '<'))));
}

TEST(MemoryPayloadTest, PayloadsReadBackStrictly) {
  // Every record part survives its canonical JSON and the strict decoder.
  for (MemoryPayload p : {embeddingPayload(), admission(2, kHashA), fragment("task_effect_fragment", "intent"),
                          taskRunPayload(run("completed", 4, kHashA, "t1", kHashB)), editedChunk(),
                          editedCheckpoint([](ConversationEvent& e) {
                            // Fills the heads and artifacts that the base checkpoint leaves empty,
                            // so that entries nested in maps and lists make the round trip too.
                            e.checkpoint->heads["alpha"] = MemoryHead{3, kHashA};
                            e.checkpoint->artifacts.push_back(ArtifactReference{"dev-1", "res", "v1", kHashB});
                          })}) {
    std::string json = Canonical(p);
    MemoryPayload back = Strict<MemoryPayload>(json);
    // Compares the JSON rather than the structs: equal canonical text means that decoding kept
    // every member that was written.
    EXPECT_EQ(Canonical(back), json);
    EXPECT_TRUE(memoryPayloadOK(back)) << json;
  }
}

TEST(MemoryPayloadTest, FloatsHaveOneCanonicalForm) {
  MemoryEmbedding e;
  e.vector = List<float>(std::vector<float>{0.1f, -0.5f, 1e-7f, 3.0f});
  std::string json = Canonical(e);
  EXPECT_NE(json.find("[0.1,-0.5,1e-7,3]"), std::string::npos) << json;
  // Exact comparison is right here, because the short digits must read back to the same 32-bit
  // values.
  EXPECT_EQ(Strict<MemoryEmbedding>(json).vector, e.vector);
  // Values outside the 32-bit range are refused rather than made infinite.
  EXPECT_EQ(CodeOf([] { Strict<MemoryEmbedding>(R"({"vector":[1e39]})"); }), "invalid_schema");
}

}  // namespace
}  // namespace security
