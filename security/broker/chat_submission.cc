/*
 * Keeps one sealed record per conversation source for its latest chat request and drives that
 * request through admission, preparation and start of its task. The record's phase moves from
 * "admitting" to "admitted" to "starting", and each phase is saved before the step that relies on
 * it, so the same request id can resume after a restart. State queries combine the record with the
 * task runtime's status. Stop requests share the record, and saving merges their flag so that a
 * submission under way does not erase it. The functions that take the server expect the caller to
 * do the locking, except the submit, which locks for itself.
 */
#include "security/broker/chat_submission.h"


#include <mutex>
#include <string_view>
#include <vector>
#include <utility>

#include "security/broker/conversation_source.h"
#include "security/broker/memory_book.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/runtime_bootstrap.h"
#include "security/broker/sealed.h"
#include "security/broker/server.h"
#include "security/broker/task_installation.h"
#include "security/broker/task_runtime_ops.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"
#include "security/task/admission.h"
#include "security/task/store_readers.h"
#include "security/task/task_text.h"

namespace security {
namespace {

constexpr MemoryBookCodes kChatCodes{"chat_submission_recovery_required", "chat_submission_unavailable",
                                     "chat_submission_corrupt"};

// The seal's additional data: the chat submission label (one constant for
// every reader and writer), the network, agent, owner key, device and source.
std::string chatSealAAD(const Server& s, const memoryConfig& config, const ConversationSource& source) {
  return chatAAD(config.network, config.agent, config.ownerKey, s.Policy.device, sourceID(source));
}

bool validInput(const std::string& input) {
  return !input.empty() && input.size() <= kMaxChatInput && validUTF8(input);
}

// Refuses the request's pending rewrite: a ".new" there, or one that cannot
// be ruled out.
void requireNoRewrite(const std::string& path) {
  // Starts as true so that a check that throws counts as a rewrite found and the request is
  // refused.
  bool pending = true;
  try {
    pending = entryExists(path + ".new");
  } catch (...) {
  }
  if (pending) throw Rejected("chat_submission_recovery_required");
}

void checkRecord(const Server& s, const memoryConfig& config, const ConversationSource& source,
                 const ChatSubmission& r) {
  // A record still "admitting" may have an empty task and conversation, since both come from the
  // admission. The two later phases need valid ids for them.
  const bool admitted = r.phase == "admitted" || r.phase == "starting";
  // The input hash and the effect id are computed again from the record's other fields and the
  // caller's source, so a record that decodes well but belongs to another source, device or
  // network is refused too.
  const bool ok = r.version == 1 && r.network == config.network && r.device == s.Policy.device &&
                  r.source == source && isID(r.requestID) && validInput(r.input) && r.inputHash == Hash(r.input) &&
                  r.effectID == chatEffect(config.network, s.Policy.device, source, r.requestID) &&
                  (r.phase == "admitting" || admitted) && (!admitted || (isID(r.task) && isID(r.conversation)));
  if (!ok) throw Rejected("chat_submission_corrupt");
}

// The source book must bind the source's id to exactly this source.
void requireBound(Server& s, const memoryConfig& config, const ConversationSource& source) {
  // Stricter than chatContext, which lets a source without a binding pass: here a missing binding
  // is refused as well as a different one.
  const sourceBook book = loadSourceBook(s, config);
  auto bound = book.sources.find(sourceID(source));
  if (bound == book.sources.end() || !(bound->second.source == source)) {
    throw Rejected("native_admission_source_unbound");
  }
}

// Chat must be configured: ready and a writable configuration.
void requireConfigured(Server& s, const std::string& network, const ChatContext& c) {
  if (!chatReady(s, network) || c.config.readOnly) throw Rejected("native_chat_not_configured");
}


std::string textOf(const Reply& state, const char* key) {
  auto it = state.find(key);
  return it == state.end() ? std::string() : it->second.text;
}

}  // namespace

Wire stateRequest(const std::string& network, const ConversationSource& source) {
  Wire w;
  w.op = "task.chat.state";
  w.network = network;
  w.source = source;
  return w;
}

// A reply without the field counts as pending, so that an incomplete state never lets a new
// request replace the stored one.
bool pendingOf(const Reply& state) {
  auto it = state.find("pending");
  return it == state.end() || it->second.boolean;
}

TaskRuntimeRequest runtimeOf(const ChatSubmission& r) { return TaskRuntimeRequest{r.task, r.conversation, r.effectID}; }

std::string chatEffect(const std::string& network, const std::string& device, const ConversationSource& source,
                       const std::string& requestID) {
  // The id depends only on these four values, so a request submitted again names the same effect
  // instead of a second one. Encoding them as a list keeps their borders: "ab","c" and "a","bc"
  // hash differently.
  return "chat-" + Hash(Canonical(List<std::string>{network, device, sourceID(source), requestID}));
}

void chatFields(const Wire& request, bool submit) {
  // Works on a copy: the fields this operation may carry are checked and cleared, and whatever is
  // left must count as empty. A submit that also sets the plain source field therefore still
  // carries it into that last check.
  Wire others = request;
  others.op.clear();
  others.network.clear();
  if (submit) {
    if (!request.taskSubmission || !validSource(request.taskSubmission->source) ||
        !isID(request.taskSubmission->requestID)) {
      throw Rejected("chat_submission_request");
    }
    others.taskSubmission.reset();
  } else {
    if (!validSource(request.source)) throw Rejected("invalid_conversation_source");
    others.source.reset();
  }
  if (!emptyOwnerWire(others)) throw Rejected("chat_submission_fields_denied");
}

bool chatReady(Server& s, const std::string& network) {
  if (!s.nativeTaskAdmissionEnabled || network != s.taskInstallationNetwork || !s.taskDraftBuilder ||
      !s.taskBootstrapFactory) {
    return false;
  }
  // An installation that cannot be loaded reads as not ready instead of failing the caller, so
  // chatStateOf can still answer with "configured" false.
  try {
    loadTaskInstallation(s, network);
    return true;
  } catch (...) {
    return false;
  }
}

ChatContext chatContext(Server& s, const std::string& network, const ConversationSource& source) {
  // The store's heads are checked against the configured minimum before anything else is read. The
  // function takes no lock; submitChatRequest calls it with the server mutex held.
  Server::OpenedMemory memory = s.openMemory(network);
  memory.store->CheckHeads(memory.config.minimumHeads);
  const sourceBook book = loadSourceBook(s, memory.config);
  auto bound = book.sources.find(sourceID(source));
  if (bound != book.sources.end() && !(bound->second.source == source)) {
    throw Rejected("chat_submission_source_changed");
  }
  return ChatContext{std::move(memory.store), std::move(memory.config)};
}

void discardUnfinishedChats(const std::string& memoryDirectory) {
  discardUnfinishedWritesIn(memoryDirectory, [](std::string_view name) {
    // Matches the names chatPath builds: 12 characters of prefix, 64 hex digits and 4 of suffix
    // make 80. The length test comes first, so substr(12, 64) covers exactly the digits.
    return name.size() == 80 && name.starts_with("chat-submit-") && name.ends_with(".enc") &&
           isLowerHex(name.substr(12, 64), 64);
  });
}

std::string chatPath(const Server& s, const memoryConfig& config, const ConversationSource& source) {
  // The name depends on the source and not on the request, so a source has one record and its next
  // request overwrites the last one.
  return s.memoryDirectory(config.network) + "/chat-submit-" + sourceID(source) + ".enc";
}

std::optional<ChatSubmission> loadChat(const Server& s, const memoryConfig& config,
                                       const ConversationSource& source) {
  const std::string path = chatPath(s, config, source);
  // Checked before the read: while a rewrite is unfinished, the record is not reported, not even
  // as absent.
  requireNoRewrite(path);
  std::optional<std::string> plain = readMemoryBook(s, path, chatSealAAD(s, config, source), kChatCodes);
  if (!plain) return std::nullopt;
  ChatSubmission r = decodeMemoryBook<ChatSubmission>(*plain, kChatCodes);
  checkRecord(s, config, source, r);
  return r;
}

void saveChat(const Server& s, const memoryConfig& config, ChatSubmission record) {
  const std::string path = chatPath(s, config, record.source);
  requireNoRewrite(path);
  // A stop may have been saved after the caller loaded its copy, for instance while
  // submitChatRequest prepares with the mutex released. The stored flag is carried over for the
  // same request id, and a stored stop error too unless the caller brings its own. A new request
  // id starts without either.
  if (std::optional<ChatSubmission> stored = loadChat(s, config, record.source)) {
    if (stored->requestID == record.requestID && stored->stopRequested) {
      record.stopRequested = true;
      if (record.stopError.empty()) record.stopError = stored->stopError;
    }
  }
  std::string json;
  try {
    json = Canonical(record);
  } catch (...) {
    throw Rejected("chat_submission_size");
  }
  // The limit applies to the JSON before sealing. The write comes last, so a refused record leaves
  // the stored one as it was.
  if (json.size() > kMaxChatSubmissionJSON) throw Rejected("chat_submission_size");
  writePrivateBytes(path, sealMemoryBook(s, json, chatSealAAD(s, config, record.source)));
}

Reply chatStateOf(Server& s, const Wire& request) {
  chatFields(request, false);
  const ConversationSource& source = *request.source;
  ChatContext c = chatContext(s, request.network, source);
  const bool requiresNative = RequiresNativeTaskPath(*c.store, storeTaskReaders(), s.Policy.device);
  std::optional<ChatSubmission> record = loadChat(s, c.config, source);

  Reply r;
  r["network"] = reply::text(request.network);
  r["device"] = reply::text(s.Policy.device);
  r["source"] = reply::record(source);
  r["configured"] = reply::boolean(chatReady(s, request.network) && !c.config.readOnly);
  r["execution_authorized"] = reply::boolean(false);
  r["required"] = reply::boolean(requiresNative ||
                                 (s.nativeTaskAdmissionEnabled && request.network == s.taskInstallationNetwork) ||
                                 record.has_value());
  r["pending"] = reply::boolean(false);
  // Without a record the answer ends here, before the binding is required, so a source not bound
  // yet can still be asked about.
  if (!record) return r;

  requireBound(s, c.config, source);
  r["stop_requested"] = reply::boolean(record->stopRequested);
  r["stop_error"] = reply::text(record->stopError);
  r["request_id"] = reply::text(record->requestID);
  r["input_hash"] = reply::text(record->inputHash);
  r["input"] = reply::text(record->input);
  r["task"] = reply::text(record->task);
  r["conversation"] = reply::text(record->conversation);
  r["id"] = reply::text(record->effectID);
  // These values stand until the runtime gives its own. Each early return below therefore reports
  // a request that is still pending and needs to be submitted again.
  r["phase"] = reply::text("recovery_required");
  r["state"] = reply::text("unknown");
  r["code"] = reply::text("chat_submission_incomplete");
  r["text"] = reply::text("");
  r["pending"] = reply::boolean(true);
  // No task is recorded in this phase, so there is no text to compare and no runtime to ask.
  if (record->phase == "admitting") return r;

  // The task's text must still be this submission's input, unless its
  // runtime reports it ended: then it reads as ended whatever was appended
  // under it since (a torn message there leaves its text incomplete), and
  // the thread takes its next message.
  bool sourceHolds = false;
  // A failure here only leaves the flag false. Whether it matters is decided once the runtime's
  // phase is known.
  try {
    sourceHolds = PrepareTaskText(*c.store, storeTaskReaders(), record->conversation, record->task,
                                  c.config.minimumHeads)
                      .inputHash == record->inputHash;
  } catch (...) {
  }
  const auto requireSource = [&] {
    if (!sourceHolds) throw Rejected("chat_submission_source_invalid");
  };
  if (record->phase == "admitted" && !keptTaskRuntime(s, request.network, record->task)) {
    const std::string path = runtimeBootstrapPath(s, request.network, record->task);
    // Starts as true so that a failed check goes on to ask the runtime. Only when both files are
    // known to be absent is the request answered as not yet prepared.
    bool present = true;
    try {
      present = entryExists(path) || entryExists(path + ".new");
    } catch (...) {
    }
    if (!present) {
      requireSource();
      return r;
    }
  }
  Wire status;
  status.op = "task.runtime.status";
  status.network = request.network;
  status.taskRuntime = runtimeOf(*record);
  TaskRuntimeStatus runtime;
  try {
    runtime = runtimeRequest(s, status);
  } catch (const Rejected& e) {
    // The source is checked first in both handlers, so a changed text is reported in place of the
    // runtime's own error.
    requireSource();
    if (e.code() == "task_runtime_not_found" || e.code() == "task_runtime_not_configured") return r;
    throw;
  } catch (...) {
    requireSource();
    throw;
  }
  if (runtime.phase != "terminal") requireSource();
  r["phase"] = reply::text(runtime.phase);
  r["state"] = reply::text(runtime.state);
  r["code"] = reply::text(runtime.code);
  r["text"] = reply::text(runtime.text);
  r["pending"] = reply::boolean(runtime.phase != "terminal");
  // The runtime's stop error replaces the one from the record only when it has one.
  if (!runtime.stopError.empty()) r["stop_error"] = reply::text(runtime.stopError);
  if (!runtime.settleError.empty()) r["settle_error"] = reply::text(runtime.settleError);
  return r;
}

Reply submitChatRequest(Server& s, const CallContext& ctx, const Wire& request) {
  chatFields(request, true);
  const TaskSubmission& submission = *request.taskSubmission;
  if (!validInput(submission.input)) throw Rejected("chat_submission_input");
  const std::string& network = request.network;
  const ConversationSource& source = submission.source;

  // The chat mutex is taken before the server mutex and held to the end, so submissions run one at
  // a time even while the server mutex is released for the preparation.
  std::lock_guard<std::mutex> chat(s.taskChatMu);
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.closed) throw Rejected("broker_closed");
  ChatContext c = chatContext(s, network, source);
  requireConfigured(s, network, c);
  requireBound(s, c.config, source);

  std::optional<ChatSubmission> record = loadChat(s, c.config, source);
  // The same request id resumes the stored request, but only with the same input. Another id is
  // accepted only once the stored request is no longer pending.
  if (record && record->requestID == submission.requestID) {
    if (record->input != submission.input || !(record->source == source)) {
      throw Rejected("chat_submission_request_conflict");
    }
  } else if (record) {
    if (pendingOf(chatStateOf(s, stateRequest(network, source)))) throw Rejected("chat_submission_pending");
    record.reset();
  }
  if (!record) {
    ChatSubmission fresh;
    fresh.version = 1;
    fresh.network = c.config.network;
    fresh.device = s.Policy.device;
    fresh.source = source;
    fresh.requestID = submission.requestID;
    fresh.input = submission.input;
    fresh.inputHash = Hash(submission.input);
    fresh.effectID = chatEffect(c.config.network, s.Policy.device, source, submission.requestID);
    fresh.phase = "admitting";
    // Saved before the admission, so a process killed between the two leaves a record that reads
    // as pending and that the same request id picks up.
    saveChat(s, c.config, fresh);
    record = std::move(fresh);
  }

  Wire admit;
  admit.op = "task.runtime.admit";
  admit.network = network;
  admit.taskSubmission = submission;
  // Runs on each resubmission too, whatever phase the record has reached.
  const NativeAdmissionResult admission = admitTask(s, admit);
  if (!isID(admission.source.task) || !isID(admission.source.conversation)) {
    throw Rejected("chat_submission_admission");
  }
  record->task = admission.source.task;
  record->conversation = admission.source.conversation;
  // A record already past this phase keeps it: going from "starting" back to "admitted" would hide
  // that a start may have been made.
  if (record->phase == "admitting") {
    record->phase = "admitted";
    saveChat(s, c.config, *record);
  }
  // The result is not used; the call is made so that a text that cannot be prepared ends the
  // submission here, before any runtime work.
  PrepareTaskText(*c.store, storeTaskReaders(), record->conversation, record->task, c.config.minimumHeads);
  if (record->phase == "starting") {
    Reply state = chatStateOf(s, stateRequest(network, source));
    const std::string phase = textOf(state, "phase");
    // A start that took effect is answered, not repeated. Any other phase, such as
    // "recovery_required", goes on to prepare and start again.
    if (phase == "starting" || phase == "terminal") return state;
  }

  // The runtime is prepared with the server mutex released: a stop or a
  // state request may run meanwhile.
  Wire prepare;
  prepare.op = "task.runtime.prepare";
  prepare.network = network;
  prepare.taskRuntime = runtimeOf(*record);
  lock.unlock();
  prepareTaskRuntime(s, ctx, prepare);
  lock.lock();
  // What was checked before the unlock may have changed meanwhile, so the closed flag, the
  // context, the configuration and the binding are all checked again.
  if (s.closed) throw Rejected("broker_closed");
  c = chatContext(s, network, source);
  requireConfigured(s, network, c);
  requireBound(s, c.config, source);

  record->phase = "starting";
  // Saved before the start, because stopChatRequest asks the runtime to stop only when it finds
  // this phase; an earlier stop just leaves its flag.
  saveChat(s, c.config, *record);
  // Read back because saveChat merges an earlier stop into its own copy, which the local record
  // does not show. The stop then reaches the runtime before the start request.
  std::optional<ChatSubmission> saved = loadChat(s, c.config, source);
  if (saved && saved->requestID == record->requestID && saved->stopRequested) {
    stopTaskRuntime(s, network, runtimeOf(*record));
  }
  Wire start;
  start.op = "task.runtime.start";
  start.network = network;
  start.taskRuntime = runtimeOf(*record);
  runtimeRequest(s, start);
  return chatStateOf(s, stateRequest(network, source));
}

}  // namespace security
