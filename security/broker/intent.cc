/*
 * Maps an intent's action to the command action it needs and decides whether the intent may run on
 * this device. In valid(), an intent whose type and action are both question_answer goes to
 * validQuestionAnswer(), which ends by parsing the embedded answers in answersOK(). Other intents
 * pass the action table, the size limits and a pairing of type with action. A broken rule yields a
 * plain false, with no reason given.
 */
#include "security/broker/intent.h"

#include <algorithm>
#include <set>

#include "security/encoding.h"

namespace security {
namespace {

constexpr size_t kMaxIntentText = 40000;
constexpr size_t kMaxAttachments = 5;
constexpr size_t kMaxAnswersJSON = 16000;
constexpr size_t kMaxQuestions = 8;
constexpr size_t kMaxQuestionKey = 160;
// Limits on text are in bytes. One answer may take 8000, but the whole JSON text stops at 16000,
// so two answers of that length cannot come together.
constexpr size_t kMaxAnswer = 8000;
constexpr size_t kMaxRequestID = 160;

// One question's entry in "answers_json".
struct AnswerEntry {
  List<std::string> answers;
  static constexpr auto fields() { return std::tuple{json::field("answers", &AnswerEntry::answers)}; }
};

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

bool answersOK(const std::string& text) {
  if (text.size() > kMaxAnswersJSON) return false;
  Map<AnswerEntry> entries;
  try {
    Strict(text, entries);
  } catch (const Rejected&) {
    return false;
  }
  if (entries.empty() || entries.size() > kMaxQuestions) return false;
  for (const auto& [key, entry] : entries) {
    if (key.empty() || key.size() > kMaxQuestionKey) return false;
    if (entry.answers.size() != 1) return false;
    const std::string& answer = entry.answers[0];
    if (answer.empty() || answer.size() > kMaxAnswer || blank(answer)) return false;
  }
  return true;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& Actions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"run", "agent.turn.start"},
      {"select_project", "agent.project.select"},
      {"set_model", "agent.model.set"},
      {"account_switch", "account.session.switch"},
      {"account_browser", "account.session.browser"},
      {"account_cancel", "account.session.cancel"},
      {"account_confirm", "account.session.confirm"},
      {"stop", "agent.turn.stop"},
      {"approval", "agent.approval.answer"},
      {"question_answer", "agent.approval.answer"},
  };
  return table;
}

std::string commandAction(std::string_view intentAction) {
  auto it = Actions().find(intentAction);
  return it == Actions().end() ? std::string() : it->second;
}

// The set drops repeats and sorts: ten intents give nine commands, since approval and
// question_answer share one. Peer grants take this list as their actions, so a new command in the
// table widens grants signed later.
std::vector<std::string> PermissionActions() {
  std::set<std::string> distinct;
  for (const auto& [intent, command] : Actions()) distinct.insert(command);
  return {distinct.begin(), distinct.end()};
}

bool validQuestionAnswer(const Intent& i) {
  if (!i.questionAnswer) return false;
  const QuestionAnswer& q = *i.questionAnswer;
  if (q.version != 1 || !isID(q.turnID) || !isHashID(q.questionSetHash)) return false;
  for (const std::string* id : {&i.jobID, &i.conversationID, &i.nativeThreadID, &i.projectID}) {
    if (!isID(*id)) return false;
  }
  if (i.requestID.empty() || i.requestID.size() > kMaxRequestID) return false;
  // An answer that also carries text, a model, attachments or full access is refused whole; the
  // extras are not ignored.
  if (!i.decision.empty() || !i.text.empty() || !i.model.empty() || !i.effort.empty() ||
      !i.accountIdentity.empty() || i.fullAccess || !i.attachments.empty()) {
    return false;
  }
  return answersOK(q.answersJSON);
}

bool valid(const Intent& i, const LocalPolicy& policy) {
  // Must come first, because the next check refuses any intent holding a questionAnswer. If only
  // one of the two names matches, the intent falls through and is refused further down.
  if (i.action == "question_answer" && i.type == "question_answer") {
    return i.target == policy.device && !i.network.empty() && validQuestionAnswer(i);
  }
  if (i.questionAnswer || commandAction(i.action).empty() || i.network.empty() || i.target != policy.device ||
      i.text.size() > kMaxIntentText || i.attachments.size() > kMaxAttachments) {
    return false;
  }
  if (i.type == "command") return i.action != "stop" && i.action != "approval" && i.action != "question_answer";
  return i.type == i.action && (i.type == "stop" || i.type == "approval");
}

bool isStateKey(std::string_view key) {
  constexpr std::string_view prefix = "velmoren-device-v1-";
  constexpr std::string_view suffix = ".state";
  // Exactly 19 + 64 + 6 = 89 bytes. Testing the length first keeps the subtraction and the substr
  // calls below in range for short keys.
  if (key.size() != prefix.size() + 64 + suffix.size()) return false;
  if (key.substr(0, prefix.size()) != prefix || key.substr(key.size() - suffix.size()) != suffix) return false;
  return isHashID(key.substr(prefix.size(), 64));
}

}  // namespace security
