// The records and seams a task runtime shares with the broker: the binding
// of a runtime, the status of one effect, and the connector that gives a
// pinned session to a target.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "security/call_context.h"
#include "security/record.h"

namespace security {

class SecureSession;

// The actor, network, task and conversation a task runtime serves.
struct TaskRuntimeBinding {
  std::string actor;
  std::string network;
  std::string task;
  std::string conversation;
  static constexpr auto fields() {
    using json::field;
    using B = TaskRuntimeBinding;
    return std::tuple{field("actor", &B::actor), field("network", &B::network), field("task", &B::task),
                      field("conversation", &B::conversation)};
  }
};

// How far one effect of a task runtime has come. A proposed text is only a
// proposal: execution_authorized is always false.
struct TaskRuntimeStatus {
  std::string actor;
  std::string network;
  std::string task;
  std::string conversation;
  std::string id;
  std::string phase;
  std::string state;
  std::string code;
  std::string text;
  bool executionAuthorized = false;
  std::string stopError;
  // The code of the node's last failed settling of the task's end (the
  // log's record of a task that ended unrun, or its key-carrying form that
  // a peer needs), until a settling of it succeeds.
  std::string settleError;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("actor", &TaskRuntimeStatus::actor),
                      field("network", &TaskRuntimeStatus::network),
                      field("task", &TaskRuntimeStatus::task),
                      field("conversation", &TaskRuntimeStatus::conversation),
                      field("id", &TaskRuntimeStatus::id),
                      field("phase", &TaskRuntimeStatus::phase),
                      field("state", &TaskRuntimeStatus::state),
                      field("code", &TaskRuntimeStatus::code),
                      field("text", &TaskRuntimeStatus::text),
                      field("execution_authorized", &TaskRuntimeStatus::executionAuthorized),
                      field("stop_error", &TaskRuntimeStatus::stopError, json::omitEmpty),
                      field("settle_error", &TaskRuntimeStatus::settleError, json::omitEmpty)};
  }
};

// A session to one runtime peer and the function that, once, ends its
// stream and closes it.
struct RuntimeSession {
  std::shared_ptr<SecureSession> session;
  std::function<void()> close;
};

// Gives pinned sessions to the targets of a task network (the bridge
// transport's, in the node).
class RuntimeConnector {
 public:
  virtual ~RuntimeConnector() = default;
  // A pinned session to `peer` within `ctx`; the transport's refusals.
  virtual RuntimeSession Connect(const CallContext& ctx, const std::string& peer) = 0;
};

}  // namespace security
