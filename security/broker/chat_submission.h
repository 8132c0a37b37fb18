// Chat submissions: one message of a bound chat thread becomes a native
// task run on this installation. Each conversation source has at most one
// submission at a time, sealed in "chat-submit-<source id>.enc" of the
// network's memory directory and moved "admitting" -> "admitted" ->
// "starting" as the submit goes on. The client's request id names the
// submission: the same id again resumes it, a new id replaces it only once
// it is no longer pending. A stop ("task.chat.stop") is recorded in the
// submission and survives every later save of the same request id.
//
// Locks: the chat lock (a whole submit), then the preparation lock, then
// the server mutex. The submit lets go of the server mutex while the task's
// runtime is prepared and checks everything again once it holds it again.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "security/broker/memory_config.h"
#include "security/broker/services.h"
#include "security/broker/wire.h"
#include "security/call_context.h"
#include "security/record.h"

namespace security {

class Server;
class MemoryStore;

inline constexpr size_t kMaxChatInput = 32768;
inline constexpr size_t kMaxChatSubmissionJSON = 262144;

// The stored submission of one conversation source.
struct ChatSubmission {
  bool stopRequested = false;
  std::string stopError;
  int64_t version = 0;
  std::string network;
  std::string device;
  ConversationSource source;
  std::string requestID;
  std::string input;
  std::string inputHash;
  std::string task;
  std::string conversation;
  std::string effectID;
  std::string phase;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    using C = ChatSubmission;
    return std::tuple{field("stop_requested", &C::stopRequested, omitEmpty),
                      field("stop_error", &C::stopError, omitEmpty),
                      field("version", &C::version),
                      field("network", &C::network),
                      field("device", &C::device),
                      field("source", &C::source),
                      field("request_id", &C::requestID),
                      field("input", &C::input),
                      field("input_hash", &C::inputHash),
                      field("task", &C::task),
                      field("conversation", &C::conversation),
                      field("effect_id", &C::effectID),
                      field("phase", &C::phase)};
  }
};

// The message is private: it prints as a fixed text.
inline std::ostream& operator<<(std::ostream& os, const ChatSubmission&) { return os << "<chat-submission>"; }

// "chat-" + Hash of the compact JSON [network, device, source id, request id].
std::string chatEffect(const std::string& network, const std::string& device, const ConversationSource& source,
                       const std::string& requestID);

// The request's fields: a submit needs "task_submission" with a valid source
// and an identifier request id ("chat_submission_request"), a state a valid
// "source" ("invalid_conversation_source"); any other field set gives
// "chat_submission_fields_denied".
void chatFields(const Wire& request, bool submit);

// Whether chat can run on the network: native admission is enabled for it,
// the draft builder and bootstrap factory are installed and the task
// installation loads (caller holds s.mu).
bool chatReady(Server& s, const std::string& network);

// The network's open store and configuration, checked against its minimum
// heads; "chat_submission_source_changed" when the source book binds the
// source's id to a source that differs (caller holds s.mu).
struct ChatContext {
  std::shared_ptr<MemoryStore> store;
  memoryConfig config;
};
ChatContext chatContext(Server& s, const std::string& network, const ConversationSource& source);

// "chat-submit-<source id>.enc" of the network's memory directory.
std::string chatPath(const Server& s, const memoryConfig& config, const ConversationSource& source);

// The stored submission of the source, or none. Refusals
// "chat_submission_recovery_required" (a ".new" beside it),
// "chat_submission_unavailable", "chat_submission_corrupt".
std::optional<ChatSubmission> loadChat(const Server& s, const memoryConfig& config, const ConversationSource& source);

// Writes the submission; a stop recorded for the same request id is kept.
// Refusals: those of loadChat, "chat_submission_size".
void saveChat(const Server& s, const memoryConfig& config, ChatSubmission record);

// The "task.chat.state" request of a source; whether a chat state is
// pending; the runtime request of a submission's effect.
Wire stateRequest(const std::string& network, const ConversationSource& source);
bool pendingOf(const Reply& state);
TaskRuntimeRequest runtimeOf(const ChatSubmission& r);

// Removes every unfinished rewrite "chat-submit-<source id>.enc.new" of a
// network's memory directory (discardUnfinishedWrite): the server calls it
// at open, once its engine holds the ledger's lock; such a file was never
// renamed into place, so never acknowledged. While the server runs, one
// refuses its submission ("chat_submission_recovery_required").
void discardUnfinishedChats(const std::string& memoryDirectory);

// "task.chat.state" (caller holds s.mu).
Reply chatStateOf(Server& s, const Wire& request);

// "task.chat.submit" (no broker lock held).
Reply submitChatRequest(Server& s, const CallContext& ctx, const Wire& request);

// "task.chat.stop" (caller holds s.mu).
Reply stopChatRequest(Server& s, const Wire& request);

}  // namespace security
