/*
 * Checks the intent rules by starting from an intent that passes and changing one thing per case,
 * so a failure points at a single rule. command() and questionAnswer() build the two passing
 * intents, and devicePolicy() supplies the device they target. Two tables run the changes through
 * valid(), with limits often tested as a pair: the largest accepted size and one more. The
 * remaining tests pin the action table, the JSON encoding and the vault key pattern.
 */
#include "security/broker/intent.h"

#include <gtest/gtest.h>

#include <functional>

namespace security {
namespace {

// The device name is the one policy field valid() reads, so the rest stays at its defaults.
LocalPolicy devicePolicy() {
  LocalPolicy p;
  p.device = "dev-1";
  return p;
}

// Passes valid() unchanged. The target has to equal the device of devicePolicy(), or each case
// expected to pass would fail.
Intent command() {
  Intent i;
  i.type = "command";
  i.id = "cmd-1";
  i.network = "net-1";
  i.sender = "dev-1";
  i.target = "dev-1";
  i.action = "run";
  i.text = "hello";
  return i;
}

// Builds entries q0, q1 and so on, all with the same answer: answers(2) gives
// {"q0":{"answers":["yes"]},"q1":{"answers":["yes"]}}. The answer is pasted in unescaped, so a
// caller must pass text already escaped for JSON.
std::string answers(int questions, const std::string& answer = "yes") {
  std::string out = "{";
  for (int q = 0; q < questions; ++q) {
    if (q) out += ",";
    out += "\"q" + std::to_string(q) + "\":{\"answers\":[\"" + answer + "\"]}";
  }
  return out + "}";
}

Intent questionAnswer() {
  Intent i;
  i.type = "question_answer";
  i.action = "question_answer";
  i.id = "cmd-2";
  i.network = "net-1";
  i.sender = "dev-1";
  i.target = "dev-1";
  i.jobID = "job-1";
  i.conversationID = "conv-1";
  i.nativeThreadID = "thread-1";
  i.projectID = "proj-1";
  i.requestID = "req-1";
  // Sixty-four times 'a' is well-formed lowercase hex, which the hash check accepts; the uppercase
  // case below differs from it in letter case alone.
  i.questionAnswer = QuestionAnswer{1, "turn-1", std::string(64, 'a'), answers(1)};
  return i;
}

TEST(Intent, ActionsTableAndPermissionActions) {
  // Ten intents but nine commands in the list below, because approval and question_answer both map
  // to agent.approval.answer. A new table entry has to be reflected in this count, and a new
  // command in the list too.
  EXPECT_EQ(Actions().size(), 10u);
  EXPECT_EQ(commandAction("question_answer"), "agent.approval.answer");
  EXPECT_EQ(commandAction("nope"), "");
  std::vector<std::string> want = {"account.session.browser", "account.session.cancel", "account.session.confirm",
                                   "account.session.switch",  "agent.approval.answer",  "agent.model.set",
                                   "agent.project.select",    "agent.turn.start",       "agent.turn.stop"};
  EXPECT_EQ(PermissionActions(), want);
}

// The stop and approval cases set type and action together, since those intents are valid only
// when the two agree. Changing one alone gives the refused cases, such as a command whose action
// is stop.
TEST(Intent, ValidityTable) {
  struct Case {
    const char* name;
    std::function<void(Intent&)> change;
    bool valid;
  } cases[] = {
      {"plain command", [](Intent&) {}, true},
      {"stop", [](Intent& i) { i.type = i.action = "stop"; }, true},
      {"approval", [](Intent& i) { i.type = i.action = "approval"; }, true},
      {"command of action stop", [](Intent& i) { i.action = "stop"; }, false},
      {"command of action approval", [](Intent& i) { i.action = "approval"; }, false},
      {"stop of action run", [](Intent& i) { i.type = "stop"; }, false},
      {"unknown action", [](Intent& i) { i.action = "launch"; }, false},
      {"empty network", [](Intent& i) { i.network = ""; }, false},
      {"other target", [](Intent& i) { i.target = "dev-2"; }, false},
      {"text of 40000 bytes", [](Intent& i) { i.text = std::string(40000, 'x'); }, true},
      {"text of 40001 bytes", [](Intent& i) { i.text = std::string(40001, 'x'); }, false},
      {"five attachments", [](Intent& i) { i.attachments = std::vector<std::string>(5, "a"); }, true},
      {"six attachments", [](Intent& i) { i.attachments = std::vector<std::string>(6, "a"); }, false},
      {"question answer object on a command",
       [](Intent& i) { i.questionAnswer = questionAnswer().questionAnswer; }, false},
      {"command of action question_answer", [](Intent& i) { i.action = "question_answer"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh intent for each case keeps one change from leaking into the next.
    Intent i = command();
    c.change(i);
    EXPECT_EQ(valid(i, devicePolicy()), c.valid) << c.name;
  }
}

// The blank answer is written with an escaped backslash, so the JSON holds \t and decodes to a
// tab. A raw tab inside a JSON string would be refused by the parser and never reach the blank
// check. The answers of 8000 and 8001 bytes make texts of 8023 and 8024, well under the 16000
// limit, so the limit on a single answer decides.
TEST(Intent, QuestionAnswerTable) {
  struct Case {
    const char* name;
    std::function<void(Intent&)> change;
    bool valid;
  } cases[] = {
      {"one answer", [](Intent&) {}, true},
      {"eight questions", [](Intent& i) { i.questionAnswer->answersJSON = answers(8); }, true},
      {"nine questions", [](Intent& i) { i.questionAnswer->answersJSON = answers(9); }, false},
      {"no questions", [](Intent& i) { i.questionAnswer->answersJSON = "{}"; }, false},
      {"turn id of 101", [](Intent& i) { i.questionAnswer->turnID = std::string(101, 't'); }, false},
      {"uppercase hash", [](Intent& i) { i.questionAnswer->questionSetHash = std::string(64, 'A'); }, false},
      {"version 2", [](Intent& i) { i.questionAnswer->version = 2; }, false},
      {"text set", [](Intent& i) { i.text = "x"; }, false},
      {"full access", [](Intent& i) { i.fullAccess = true; }, false},
      {"attachment", [](Intent& i) { i.attachments = std::vector<std::string>{"a"}; }, false},
      {"bad job id", [](Intent& i) { i.jobID = "job 1"; }, false},
      {"empty project id", [](Intent& i) { i.projectID = ""; }, false},
      {"request id of 160", [](Intent& i) { i.requestID = std::string(160, 'r'); }, true},
      {"request id of 161", [](Intent& i) { i.requestID = std::string(161, 'r'); }, false},
      {"two answers",
       [](Intent& i) { i.questionAnswer->answersJSON = R"({"q":{"answers":["a","b"]}})"; }, false},
      {"blank answer", [](Intent& i) { i.questionAnswer->answersJSON = answers(1, " \\t "); }, false},
      {"answer of 8000", [](Intent& i) { i.questionAnswer->answersJSON = answers(1, std::string(8000, 'a')); },
       true},
      {"answer of 8001", [](Intent& i) { i.questionAnswer->answersJSON = answers(1, std::string(8001, 'a')); },
       false},
      {"undeclared key in entry",
       [](Intent& i) { i.questionAnswer->answersJSON = R"({"q":{"answers":["a"],"note":"x"}})"; }, false},
      {"question key of 161",
       [](Intent& i) {
         // The text is only 183 bytes and the entry is well formed, which leaves the key length as
         // the reason for refusal.
         i.questionAnswer->answersJSON = "{\"" + std::string(161, 'k') + "\":{\"answers\":[\"a\"]}}";
       },
       false},
      {"not JSON", [](Intent& i) { i.questionAnswer->answersJSON = "{"; }, false},
      {"empty network", [](Intent& i) { i.network = ""; }, false},
  };
  for (const auto& c : cases) {
    Intent i = questionAnswer();
    c.change(i);
    EXPECT_EQ(valid(i, devicePolicy()), c.valid) << c.name;
  }
}

TEST(Intent, EncodingWritesEveryKeyButAnAbsentQuestionAnswer) {
  // The absent questionAnswer is left out, while an empty list is written as null and an empty
  // string as "". This makes type the first key, although question_answer is declared before it.
  std::string json = Canonical(command());
  EXPECT_EQ(json.find("question_answer"), std::string::npos);
  EXPECT_NE(json.find(R"("attachments":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("decision":"")"), std::string::npos);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(json.rfind(R"({"type":"command")", 0), 0u);
}

// Each refused key breaks one part. The uppercase and v2 keys have the right length and fail on
// the digits and the prefix; the 63-digit and .stat keys are one byte short and fail on length.
TEST(Intent, StateKeyPattern) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(isStateKey("velmoren-device-v1-" + hex + ".state"));
  EXPECT_FALSE(isStateKey("velmoren-device-v1-" + std::string(64, 'A') + ".state"));
  EXPECT_FALSE(isStateKey("velmoren-device-v1-" + hex.substr(1) + ".state"));
  EXPECT_FALSE(isStateKey("velmoren-device-v2-" + hex + ".state"));
  EXPECT_FALSE(isStateKey("velmoren-device-v1-" + hex + ".stat"));
}

}  // namespace
}  // namespace security
