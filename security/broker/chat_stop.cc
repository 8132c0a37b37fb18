#include <exception>

#include "security/broker/chat_submission.h"
#include "security/broker/conversation_source.h"
#include "security/broker/server.h"
#include "security/broker/task_runtime_ops.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {

// The stop is recorded in the submission first; an effect already being
// started is asked to stop at once, an earlier one by the submit right
// before its start.
Reply stopChatRequest(Server& s, const Wire& request) {
  Wire others = request;
  others.op.clear();
  others.network.clear();
  others.source.reset();
  others.key.clear();
  if (!emptyOwnerWire(others) || !validSource(request.source) || !isID(request.key)) {
    throw Rejected("chat_stop_request");
  }
  const ConversationSource& source = *request.source;
  ChatContext c = chatContext(s, request.network, source);
  if (c.config.readOnly) throw Rejected("memory_read_only");
  std::optional<ChatSubmission> record = loadChat(s, c.config, source);
  if (!record || record->requestID != request.key) throw Rejected("chat_stop_source_changed");
  const Wire state = stateRequest(request.network, source);
  Reply current = chatStateOf(s, state);
  if (!pendingOf(current)) return current;

  record->stopRequested = true;
  saveChat(s, c.config, *record);
  if (record->phase == "starting") {
    try {
      stopTaskRuntime(s, request.network, runtimeOf(*record));
    } catch (...) {
      std::exception_ptr failed = std::current_exception();
      record->stopError = Code(failed);
      saveChat(s, c.config, *record);
      std::rethrow_exception(failed);
    }
  }
  return chatStateOf(s, state);
}

}  // namespace security
