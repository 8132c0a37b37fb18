// Invocation snapshots: parsing both forms and reassembling fragments.
#include "security/task/invocation.h"

#include <gtest/gtest.h>

#include "security/task/task_fixture.h"

namespace security {
namespace {

using testing::providerSnapshot;
using testing::TaskLog;

std::string parseCode(const std::string& raw) {
  return CodeOf([&] { parseInvocation(raw); });
}

// Builds a provider-form text that is valid apart from its two arguments, so the result depends on
// them alone. The sandbox is inserted as raw JSON, the approval policy between quotes.
std::string withSandbox(const std::string& sandbox, const std::string& approval = "never") {
  return R"({"threadId":"t-1","input":[{"type":"text","text":"go"}],"cwd":"/w","approvalPolicy":")" + approval +
         R"(","sandboxPolicy":)" + sandbox + "}";
}

// Neighbouring cases differ in one detail to show which rule decides. readOnly accepts
// networkAccess, but dangerFullAccess refuses it even when false, because the key may not be
// present at all.
TEST(ParseInvocation, Forms) {
  struct Case {
    std::string raw;
    std::string code;
  } cases[] = {
      {providerSnapshot("t-1", "hello"), ""},
      {withSandbox(R"({"type":"readOnly"})", "on-request"), ""},
      {withSandbox(R"({"type":"readOnly"})", "always"), "invalid_invocation_snapshot"},
      {withSandbox(R"({"type":"readOnly","networkAccess":true})"), ""},
      {withSandbox(R"({"type":"readOnly","writableRoots":[]})"), "invalid_invocation_snapshot"},
      {withSandbox(R"({"type":"readOnly","excludeSlashTmp":false})"), "invalid_invocation_snapshot"},
      {withSandbox(R"({"type":"dangerFullAccess"})"), ""},
      {withSandbox(R"({"type":"dangerFullAccess","networkAccess":false})"), "invalid_invocation_snapshot"},
      {withSandbox(R"({"type":"workspaceWrite","writableRoots":["/w"],"excludeTmpdirEnvVar":true})"), ""},
      {withSandbox(R"({"type":"workspaceWrite","writableRoots":[]})"), "invalid_invocation_snapshot"},
      {withSandbox(R"({"type":"workspaceWrite"})"), "invalid_invocation_snapshot"},
      {withSandbox(R"({"type":"other"})"), "invalid_invocation_snapshot"},
      {R"({"threadId":"t-1","input":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"cwd":"/w",)"
       R"("approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"}})",
       "invalid_invocation_snapshot"},
      {R"({"threadId":"t-1","input":[{"type":"image","text":"a"}],"cwd":"/w","approvalPolicy":"never",)"
       R"("sandboxPolicy":{"type":"readOnly"}})",
       "invalid_invocation_snapshot"},
      {R"({"threadId":"t-1","input":[{"type":"text","text":"a"}],"cwd":"/w","approvalPolicy":"never",)"
       R"("sandboxPolicy":{"type":"readOnly"},"extra":1})",
       "invalid_invocation_snapshot"},
      {"[]", "invalid_invocation_snapshot"},
      {"not json", "invalid_invocation_snapshot"},
      {canonicalInvocationText("prov", "t-1", "go"), ""},
      {R"({"version":1,"provider":"prov","threadId":"t-1","input":[{"type":"text","text":"go"}]})",
       "invalid_portable_invocation"},
      // Any object with a "version" key is read as the portable form.
      {R"({"version":2,"threadId":"t-1","input":[{"type":"text","text":"go"}],"cwd":"/w"})",
       "invalid_portable_invocation"},
      {R"({"version":2,"provider":"p q","threadId":"t-1","input":[{"type":"text","text":"go"}]})",
       "invalid_portable_invocation"},
  };
  // The cases have no names, so the raw text is added to the message of a failure.
  for (const Case& c : cases) EXPECT_EQ(parseCode(c.raw), c.code) << c.raw;
}

TEST(ParseInvocation, ProviderOfEachForm) {
  ProviderInvocation p = parseInvocation(providerSnapshot("t-1", "hello"));
  // The text holds no provider; the parser sets it for this form, whereas the portable form below
  // brings its own.
  EXPECT_EQ(p.provider, "codex");
  EXPECT_EQ(p.threadId, "t-1");
  EXPECT_EQ(p.input.at(0).text, "hello");
  EXPECT_EQ(p.cwd, "/work");
  ProviderInvocation q = parseInvocation(canonicalInvocationText("prov", "t-2", "go"));
  EXPECT_EQ(q.provider, "prov");
  EXPECT_EQ(q.threadId, "t-2");
  EXPECT_EQ(q.input.at(0).text, "go");
  // The portable form has no working directory, so the field keeps its empty default.
  EXPECT_EQ(q.cwd, "");
}

TEST(ParseInvocation, CanonicalTextHasSortedKeys) {
  // Angle brackets come out as unicode escapes. The exact bytes matter because the hash of this
  // text is an admission's request hash, so a change in key order or escaping would change that
  // hash.
  EXPECT_EQ(canonicalInvocationText("prov", "t-1", "say \"hi\" <now>"),
            R"({"input":[{"text":"say \"hi\" \u003cnow\u003e","type":"text"}],"provider":"prov",)"
            R"("threadId":"t-1","version":2})");
}

// Holds one valid snapshot text and a piece size for cutting it. code() and read() lock the store
// themselves, as invocationLocked expects, so a test must not hold that mutex when it calls them.
class Reassembly : public ::testing::Test {
 protected:
  TaskLog log;
  std::string raw = providerSnapshot("t-1", std::string(30, 'x'));
  // Cuts the snapshot into exactly three fragments.
  size_t third = (raw.size() + 2) / 3;

  // An empty hash stands for the hash of raw, and `before` 0 sets no bound on the sequence. The
  // answer is empty when the snapshot reads back.
  std::string code(uint64_t before = 0, const std::string& hash = "") {
    std::lock_guard<std::mutex> g(log.store->mutex());
    return CodeOf([&] {
      invocationLocked(*log.store, "alpha", "chat-1", "task-1", hash.empty() ? Hash(raw) : hash, before);
    });
  }
  invocationSnapshot read() {
    std::lock_guard<std::mutex> g(log.store->mutex());
    return invocationLocked(*log.store, "alpha", "chat-1", "task-1", Hash(raw), 0);
  }
};

TEST_F(Reassembly, PartsInAnyOrder) {
  // The piece size is rounded up, so a text of 100 bytes would be cut into 34, 34 and 32. The last
  // part is stored first here.
  log.invocation("alpha", "chat-1", "task-1", raw, third, {2, 0, 1});
  invocationSnapshot s = read();
  EXPECT_EQ(s.raw, raw);
  ASSERT_EQ(s.parts.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(s.parts[size_t(i)].part, i);
  EXPECT_EQ(invocationInputText(s), std::string(30, 'x'));
}

TEST_F(Reassembly, RepeatedFragmentIsHarmless) {
  log.invocation("alpha", "chat-1", "task-1", raw, third);
  // Stores part 1 again with the same text, count and hash. An equal fragment is no conflict and
  // adds no fourth part.
  log.invocation("alpha", "chat-1", "task-1", raw, third, {1}, "again");
  EXPECT_EQ(read().raw, raw);
}

TEST_F(Reassembly, Refusals) {
  // Fragments of other authors, conversations and tasks are not read.
  log.invocation("beta", "chat-1", "task-1", raw, third, {0}, "beta");
  log.invocation("alpha", "chat-2", "task-1", raw, third, {1}, "other");
  // Nothing is taken at this point. Two of three parts give the same code below, so the code does
  // not tell an absent snapshot from a partial one.
  EXPECT_EQ(code(), "invocation_snapshot_incomplete");
  log.invocation("alpha", "chat-1", "task-1", raw, third, {0, 1});
  EXPECT_EQ(code(), "invocation_snapshot_incomplete");
  log.invocation("alpha", "chat-1", "task-1", raw, third, {2});
  EXPECT_EQ(code(), "");
  // Part 2 came after the first two: a record accepted before it is refused.
  uint64_t partTwo = log.store->Heads().at("alpha").sequence;
  // Part 2 is alpha's newest event, so the head is its sequence. A bound equal to that sequence
  // refuses and the next higher one accepts.
  EXPECT_EQ(code(partTwo), "invocation_not_committed_before_acceptance");
  EXPECT_EQ(code(partTwo + 1), "");
  // A second series for the same task spoils every later read.
  log.append("alpha", "chat-1", "conflict", TaskLog::fragment("task-1", Hash(raw), 1, 3, "other text"));
  // The added fragment has the right hash and count but another text for part 1. The complete
  // series stored before it does not outweigh it.
  EXPECT_EQ(code(), "invocation_fragment_conflict");
}

TEST_F(Reassembly, SeriesWithAnotherHashConflicts) {
  log.invocation("alpha", "chat-1", "task-1", raw, third);
  // The hash differs from the requested one, which is refused before the texts of part 0 are
  // compared, although a complete valid series is stored.
  log.append("alpha", "chat-1", "x", TaskLog::fragment("task-1", std::string(64, 'a'), 0, 3, "x"));
  EXPECT_EQ(code(), "invocation_fragment_conflict");
}

// The first fragment read fixes the count and the other one contradicts it, so 2 against 3
// conflicts even though both carry the same hash.
TEST_F(Reassembly, PartsCountMustAgree) {
  log.append("alpha", "chat-1", "a", TaskLog::fragment("task-1", Hash(raw), 0, 2, raw.substr(0, 10)));
  log.append("alpha", "chat-1", "b", TaskLog::fragment("task-1", Hash(raw), 1, 3, raw.substr(10)));
  EXPECT_EQ(code(), "invocation_fragment_conflict");
}

TEST_F(Reassembly, HashMismatch) {
  std::string wrong(64, 'b');
  // The fragment and the request name the same wrong hash, so the comparison between them passes
  // and only hashing the joined text reveals the mismatch.
  log.append("alpha", "chat-1", "a", TaskLog::fragment("task-1", wrong, 0, 1, raw));
  EXPECT_EQ(code(0, wrong), "invocation_hash_mismatch");
}

TEST(ReassemblyLimits, ParseErrorAndSize) {
  TaskLog log;
  // The text is stored with its true hash, so it is joined and hashed without complaint and the
  // refusal comes from the parse at the very end.
  std::string bad = withSandbox(R"({"type":"readOnly"})", "always");
  log.invocation("alpha", "chat-1", "task-1", bad);
  // Held until the test ends, which is why the loop below stores its fragments with appendLocked.
  std::lock_guard<std::mutex> g(log.store->mutex());
  EXPECT_EQ(CodeOf([&] { invocationLocked(*log.store, "alpha", "chat-1", "task-1", Hash(bad), 0); }),
            "invalid_invocation_snapshot");
  // 132 pieces of 8000 bytes exceed the snapshot limit before any hash.
  std::string big(132 * 8000, 'y');
  // 131 parts make 1048000 bytes and still fit into the limit of 1048576; part 132 brings the text
  // to 1056000 and crosses it. The series must therefore be complete, or it would be refused as
  // incomplete first.
  for (int64_t part = 0; part < 132; ++part) {
    log.store->appendLocked("beta", "chat-1", "big-" + std::to_string(part),
                            TaskLog::fragment("task-2", std::string(64, 'c'), part, 132, big.substr(0, 8000)),
                            &log.k.beta);
  }
  EXPECT_EQ(CodeOf([&] { invocationLocked(*log.store, "beta", "chat-1", "task-2", std::string(64, 'c'), 0); }),
            "invocation_snapshot_too_large");
}

}  // namespace
}  // namespace security
