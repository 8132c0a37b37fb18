// The standalone broker's mode of the server: the same socket, engine and
// private directory as the node, with a reduced request record, a reduced
// owner intent, its own status and an engine whose ledger keeps only the
// core records. The operation table of this mode sits beside the node's in
// serve.cc.
#pragma once

#include <string>

#include "security/broker/connection.h"
#include "security/broker/intent.h"
#include "security/broker/server.h"
#include "security/broker/wire.h"

namespace security {

// An owner intent without the question answer: the strict reader refuses a
// "question_answer" member.
struct StandaloneIntent : Intent {
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("type", &Intent::type),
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

// The request record of the standalone broker: "op" and thirty optional
// fields, without the node's "query", "rotation", "owner", "recall",
// "task_submission", "task_runtime" and "message_ids", whose presence makes a
// line undecodable.
struct StandaloneWire : Wire {
  std::optional<StandaloneIntent> standaloneIntent;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("wol", &Wire::wol, json::omitEmpty),
                      field("wake_offer", &Wire::wakeOffer, json::omitEmpty),
                      field("wake_policy_generation", &Wire::wakePolicyGeneration, json::omitEmpty),
                      field("wake_policy_until", &Wire::wakePolicyUntil, json::omitEmpty),
                      field("wake_configuration", &Wire::wakeConfiguration, json::omitEmpty),
                      field("wake_peers", &Wire::wakePeers, json::omitEmpty),
                      field("amt", &Wire::amt, json::omitEmpty),
                      field("task_run", &Wire::taskRun, json::omitEmpty),
                      field("source", &Wire::source, json::omitEmpty),
                      field("message_ref", &Wire::messageRef, json::omitEmpty),
                      field("artifacts", &Wire::artifacts, json::omitEmpty),
                      field("runtime", &Wire::runtime, json::omitEmpty),
                      field("invitation", &Wire::invitation, json::omitEmpty),
                      field("memory_payload", &Wire::memoryPayload, json::omitEmpty),
                      field("conversation", &Wire::conversation, json::omitEmpty),
                      field("event_id", &Wire::eventID, json::omitEmpty),
                      field("offset", &Wire::offset, json::omitEmpty),
                      field("signed", &Wire::signed_, json::omitEmpty),
                      field("resource_result", &Wire::resourceResult, json::omitEmpty),
                      field("desktop", &Wire::desktop, json::omitEmpty),
                      field("key", &Wire::key, json::omitEmpty),
                      field("value", &Wire::value, json::omitEmpty),
                      field("remembered", &Wire::remembered, json::omitEmpty),
                      field("network", &Wire::network, json::omitEmpty),
                      field("peer", &Wire::peer, json::omitEmpty),
                      field("pair", &Wire::pair, json::omitEmpty),
                      field("op", &Wire::op),
                      field("intent", &StandaloneWire::standaloneIntent, json::omitEmpty),
                      field("envelope", &Wire::envelope, json::omitEmpty),
                      field("state", &Wire::state, json::omitEmpty),
                      field("session", &Wire::session, json::omitEmpty)};
  }
};

// Reads one request line of the standalone broker into the node's record
// (a read failure is thrown as it is, otherwise the strict refusal).
void readStandalone(Connection& c, Wire& out);

// Whether an intent is valid for the standalone broker: an action of the
// nine-row table (no question answer) under the node's other rules.
bool validStandaloneIntent(const Intent& intent, const LocalPolicy& policy);

// The standalone broker's fifteen-key status.
Reply standaloneStatus(const Server& s);

}  // namespace security
