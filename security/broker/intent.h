// Owner intents: what an owner's app asks the local agent to do, the table
// that maps intent actions to command actions, and the validity rules the
// broker applies before it prepares or dispatches an intent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

struct QuestionAnswer {
  int64_t version = 0;
  std::string turnID;
  std::string questionSetHash;
  std::string answersJSON;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &QuestionAnswer::version), field("turn_id", &QuestionAnswer::turnID),
                      field("question_set_hash", &QuestionAnswer::questionSetHash),
                      field("answers_json", &QuestionAnswer::answersJSON)};
  }
};

struct Intent {
  std::optional<QuestionAnswer> questionAnswer;
  std::string type;
  std::string id;
  std::string network;
  std::string sender;
  std::string target;
  std::string projectID;
  std::string text;
  std::string action;
  bool fullAccess = false;
  List<std::string> attachments;
  std::string model;
  std::string effort;
  std::string accountIdentity;
  std::string conversationID;
  std::string nativeThreadID;
  std::string jobID;
  std::string requestID;
  std::string decision;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("question_answer", &Intent::questionAnswer, json::omitEmpty),
                      field("type", &Intent::type),
                      field("id", &Intent::id),
                      field("network", &Intent::network),
                      field("sender", &Intent::sender),
                      field("target", &Intent::target),
                      field("project_id", &Intent::projectID),
                      field("text", &Intent::text),
                      field("action", &Intent::action),
                      field("full_access", &Intent::fullAccess),
                      field("attachments", &Intent::attachments),
                      field("model", &Intent::model),
                      field("effort", &Intent::effort),
                      field("account_identity", &Intent::accountIdentity),
                      field("conversation_id", &Intent::conversationID),
                      field("native_thread_id", &Intent::nativeThreadID),
                      field("job_id", &Intent::jobID),
                      field("request_id", &Intent::requestID),
                      field("decision", &Intent::decision)};
  }
};

// A prepared request: the owner-signed grant and the device-signed command,
// with the intent's compact encoding as payload (padded standard base64).
struct Envelope {
  Request request;
  std::string payload;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("request", &Envelope::request), field("payload", &Envelope::payload)};
  }
};

// Intent action -> command action.
const std::map<std::string, std::string, std::less<>>& Actions();

// The command action of an intent action, or "" when it has none.
std::string commandAction(std::string_view intentAction);

// The distinct command actions of Actions in ascending byte order.
std::vector<std::string> PermissionActions();

// The resource and the epoch of every command prepared for an owner intent.
inline constexpr std::string_view kOwnerResource = "ai-workspace";
// The name of the local owner grant of a provisioned network.
inline constexpr std::string_view kLocalOwnerGrant = "local-owner";

// Whether the intent is one this device may execute under the policy.
bool valid(const Intent& intent, const LocalPolicy& policy);

// The question-answer rules of an intent of type "question_answer".
bool validQuestionAnswer(const Intent& intent);

// The pattern of device vault keys: "velmoren-device-v1-" followed by 64
// lowercase hex digits and ".state".
bool isStateKey(std::string_view key);

// The pattern of action names in task installation records (two to six
// dot-joined lowercase words).
inline bool isInstallationAction(std::string_view s) { return isActionID(s); }

}  // namespace security
