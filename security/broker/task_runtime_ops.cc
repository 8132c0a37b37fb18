#include "security/broker/task_runtime_ops.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "security/broker/connection.h"
#include "security/broker/conversation_source.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/server.h"
#include "security/broker/task_installation.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"
#include "security/task/lease_refusal.h"
#include "security/task/native_admission.h"
#include "security/task/store_readers.h"
#include "security/task/task_text.h"

namespace security {
namespace {

std::string handleKey(const std::string& network, const std::string& task) { return network + ":" + task; }

bool bindingFits(const TaskRuntimeBinding& b, const std::string& device, const std::string& network,
                 const std::string& task, const std::string& conversation) {
  return b.actor == device && b.network == network && b.task == task && b.conversation == conversation;
}

// Whether a copy of the request without op, network and the fields the
// operation reads encodes as an empty request.
bool onlyFields(Wire copy, void (*clear)(Wire&)) {
  copy.op.clear();
  copy.network.clear();
  clear(copy);
  return emptyOwnerWire(copy);
}

bool validRuntimeRequest(const std::optional<TaskRuntimeRequest>& r) {
  return r && isID(r->task) && isID(r->conversation) && isID(r->id);
}

// Whether the bootstrap file of the task or its unfinished rewrite exists;
// an entry that cannot be examined counts as there, so the load refuses.
bool bootstrapPresent(const std::string& path) {
  for (const std::string& p : {path, path + ".new"}) {
    try {
      if (entryExists(p)) return true;
    } catch (...) {
      return true;
    }
  }
  return false;
}

void requireDraftConversation(const RuntimeBootstrap& b, const std::string& conversation) {
  if (b.draft.source.conversation != conversation) throw Rejected("task_runtime_scope");
}

// Closes and forgets the handle under `key` (caller holds s.mu). The handle
// runs nothing, so its close waits for nothing.
void dropHandle(Server& s, const std::string& key) {
  auto it = s.taskControllers.find(key);
  if (it == s.taskControllers.end()) return;
  std::shared_ptr<TaskRuntimeService> h = std::move(it->second);
  s.taskControllers.erase(it);
  s.taskBootstrapLoaded.erase(key);
  s.taskHandleUse.erase(key);
  try {
    h->Close();
  } catch (...) {
    // A failed close leaves nothing to retry: the handle is gone either way.
  }
}

bool idle(const std::shared_ptr<TaskRuntimeService>& h) {
  auto handle = std::dynamic_pointer_cast<TaskRuntimeHandle>(h);
  return !handle || handle->Idle();
}

// Drops the handle of `key` when its effect is terminal and it is idle
// (runs nothing, owes no stop), then the least recently used idle handles
// beyond the limit (caller holds s.mu).
void trimHandles(Server& s, const std::string& key, bool terminal) {
  if (terminal) {
    auto it = s.taskControllers.find(key);
    if (it != s.taskControllers.end() && idle(it->second)) dropHandle(s, key);
  }
  std::vector<std::pair<uint64_t, std::string>> idles;
  for (const auto& [k, h] : s.taskControllers) {
    if (idle(h)) idles.emplace_back(s.taskHandleUse[k], k);
  }
  if (idles.size() <= kMaxIdleTaskRuntimes) return;
  std::sort(idles.begin(), idles.end());
  for (size_t i = 0; i + kMaxIdleTaskRuntimes < idles.size(); ++i) dropHandle(s, idles[i].second);
}

// A digest of the configuration's canonical JSON: equal digests, equal
// configurations; the JSON itself holds the content key and is wiped.
std::string configPrint(const memoryConfig& config) {
  std::string json = Canonical(config);
  std::string print = Hash(json);
  Wipe(json);
  return print;
}

std::shared_ptr<TaskRuntimeHandle> handleOf(const std::shared_ptr<TaskRuntimeService>& h) {
  auto handle = std::dynamic_pointer_cast<TaskRuntimeHandle>(h);
  if (!handle) throw Rejected("task_runtime_not_configured");
  return handle;
}

// The kept handle of a task, built from its bootstrap when none is kept
// (caller holds s.mu).
std::shared_ptr<TaskRuntimeHandle> taskHandle(Server& s, const std::string& network, const std::string& task,
                                              const std::string& conversation) {
  const std::string device = s.livePolicy().device;
  const std::string key = handleKey(network, task);
  if (s.taskBootstrapLoaded.count(key) != 0) loadTaskRuntimeBootstrap(s, network, task);
  auto kept = s.taskControllers.find(key);
  if (kept == s.taskControllers.end()) {
    if (!s.taskBootstrapFactory) throw Rejected("task_runtime_not_configured");
    const RuntimeBootstrap b = loadTaskRuntimeBootstrap(s, network, task);
    requireDraftConversation(b, conversation);
    std::shared_ptr<TaskRuntimeService> built = s.taskBootstrapFactory(b);
    if (!built) throw Rejected("task_runtime_not_configured");
    auto handle = std::dynamic_pointer_cast<TaskRuntimeHandle>(built);
    if (!handle || !bindingFits(handle->Binding(), device, network, task, conversation)) {
      built->Close();
      throw Rejected(handle ? "task_runtime_scope" : "task_runtime_not_configured");
    }
    kept = s.taskControllers.emplace(key, std::move(built)).first;
    s.taskBootstrapLoaded[key] = true;
  }
  s.taskHandleUse[key] = ++s.taskHandleTick;
  std::shared_ptr<TaskRuntimeHandle> handle = handleOf(kept->second);
  if (!bindingFits(handle->Binding(), device, network, task, conversation)) throw Rejected("task_runtime_scope");
  return handle;
}

// Records how one settling of a task went: the code of a failure, which
// the task's status then shows, or none once it succeeded (caller holds
// s.mu).
void noteSettling(Server& s, const std::string& network, const std::string& task, const std::string& code) {
  if (code.empty()) {
    s.taskSettleErrors.erase(handleKey(network, task));
  } else {
    s.taskSettleErrors[handleKey(network, task)] = code;
  }
}

// Settles a task whose run ended for good before any effect command could
// run (a target refused a writer lease of its attempt, or its committed
// lease lapsed unused): its idle handle makes sure the memory log holds
// the task's end, where the admission and every installation holding the
// log read that the task ended. Asked only of an idle handle, which no step
// can start running while s.mu is held; a task whose runtime cannot be
// built now (no bootstrap yet, no transport) is not known to have ended. A
// failed write is noted for the task's status and passes, so the next task
// stays out. The handle goes again once asked, as after a terminal status.
bool settleEndedUnrun(Server& s, const std::string& network, const std::string& task,
                      const std::string& conversation) {
  std::shared_ptr<TaskRuntimeHandle> handle;
  try {
    handle = taskHandle(s, network, task, conversation);
  } catch (const Rejected&) {
    return false;
  }
  bool settled = false;
  try {
    settled = handle->Idle() && handle->SettleEndedUnrun();
  } catch (...) {
    noteSettling(s, network, task, Code(std::current_exception()));
    trimHandles(s, handleKey(network, task), true);
    throw;
  }
  if (settled) noteSettling(s, network, task, "");
  trimHandles(s, handleKey(network, task), true);
  return settled;
}

// Writes the key-carrying form of each of this device's refusals that only
// this device can check (SettleKeylessLeaseRefusals), each task on its own.
// The task has ended here already, so a write that fails holds nothing
// here: it is noted for the task's status and left to the next settling,
// and until then a peer that pins the authors and not the target keeps the
// task pending. The tasks that failed, with their codes.
std::map<std::string, std::string> settleKeylessRefusals(Server& s, const std::string& network,
                                                         Server::OpenedMemory& memory) {
  const KeylessSettling settled = SettleKeylessLeaseRefusals(
      *memory.store, storeTaskReaders(), memory.config.ownerKey, s.Policy.device, s.deviceSigner().get());
  for (const std::string& task : settled.written) noteSettling(s, network, task, "");
  for (const auto& [task, code] : settled.failed) noteSettling(s, network, task, code);
  return settled.failed;
}

}  // namespace

std::shared_ptr<TaskRuntimeHandle> keptTaskRuntime(Server& s, const std::string& network, const std::string& task) {
  auto it = s.taskControllers.find(handleKey(network, task));
  if (it == s.taskControllers.end()) return nullptr;
  return std::dynamic_pointer_cast<TaskRuntimeHandle>(it->second);
}

std::map<std::string, std::string> settleRefusedTasks(Server& s, const std::string& network) {
  Server::OpenedMemory memory = s.openMemory(network);
  if (memory.config.readOnly) return {};
  // A whole pass: what an earlier one noted is answered afresh.
  std::erase_if(s.taskSettleErrors, [&](const auto& noted) { return noted.first.starts_with(network + ":"); });
  std::map<std::string, std::string> failed;
  for (const auto& unfinished :
       UnfinishedNativeTasks(*memory.store, storeTaskReaders(), memory.config.ownerKey, s.Policy.device)) {
    // Each task on its own: one that fails is noted and left to the next
    // admission, which settles it again, and keeps no other task unsettled.
    const std::string code =
        CodeOf([&] { settleEndedUnrun(s, network, unfinished.first, unfinished.second); });
    if (!code.empty()) failed.emplace(unfinished.first, code);
  }
  failed.merge(settleKeylessRefusals(s, network, memory));
  return failed;
}

NativeAdmissionResult admitTask(Server& s, const Wire& request) {
  if (!s.nativeTaskAdmissionEnabled || request.network != s.taskInstallationNetwork) {
    throw Rejected("native_admission_not_enabled");
  }
  const TaskRuntimeInstallation installation = loadTaskInstallation(s, request.network);
  if (request.taskSubmission && request.taskSubmission->source.provider != installation.provider) {
    throw Rejected("task_installation_provider");
  }
  if (!request.taskSubmission || !isID(request.taskSubmission->requestID) ||
      !validSource(request.taskSubmission->source)) {
    throw Rejected("native_admission_request");
  }
  if (!onlyFields(request, [](Wire& w) { w.taskSubmission.reset(); })) throw Rejected("native_admission_fields_denied");
  const TaskSubmission& submission = *request.taskSubmission;

  Server::OpenedMemory memory = s.openMemory(request.network);
  if (memory.config.readOnly) throw Rejected("memory_read_only");
  memory.store->CheckHeads(memory.config.minimumHeads);
  const sourceBook book = loadSourceBook(s, memory.config);
  auto bound = book.sources.find(sourceID(submission.source));
  if (bound == book.sources.end() || !(bound->second.source == submission.source)) {
    throw Rejected("native_admission_source_unbound");
  }

  NativeAdmissionRequest admit;
  admit.author = s.Policy.device;
  admit.conversation = bound->second.conversation;
  admit.requestID = submission.requestID;
  admit.provider = submission.source.provider;
  admit.thread = submission.source.thread;
  admit.input = submission.input;
  settleKeylessRefusals(s, request.network, memory);
  try {
    return AdmitNativeTask(*memory.store, storeTaskReaders(), storeAdmissionRecall(), admit, memory.config.ownerKey,
                           s.deviceSigner().get());
  } catch (const Rejected& e) {
    if (e.code() != "previous_native_task_pending") throw;
  }
  // An earlier task without a finished generation may be one that never
  // can have one: its run ended on a refused writer lease before any effect
  // was signed. Its runtime writes the refusal to the log (a crash or a
  // failed write may have left it unwritten), and the admission then reads
  // from the log that the task no longer holds the author's next one back.
  bool settled = false;
  for (const auto& [task, conversation] :
       UnfinishedNativeTasks(*memory.store, storeTaskReaders(), memory.config.ownerKey, admit.author)) {
    settled = settleEndedUnrun(s, request.network, task, conversation) || settled;
  }
  if (!settled) throw Rejected("previous_native_task_pending");
  return AdmitNativeTask(*memory.store, storeTaskReaders(), storeAdmissionRecall(), admit, memory.config.ownerKey,
                         s.deviceSigner().get());
}

Reply admitTaskRequest(Server& s, const Wire& request) {
  const NativeAdmissionResult result = admitTask(s, request);
  Reply r;
  r["network"] = reply::text(s.loadMemoryConfig(request.network).network);
  r["device"] = reply::text(s.Policy.device);
  r["admission"] = reply::record(result);
  r["context_only"] = reply::boolean(true);
  r["execution_authorized"] = reply::boolean(false);
  return r;
}

void prepareTaskRuntime(Server& s, const CallContext& ctx, const Wire& request) {
  if (request.op != "task.runtime.prepare" || !validRuntimeRequest(request.taskRuntime)) {
    throw Rejected("task_runtime_request");
  }
  if (!onlyFields(request, [](Wire& w) { w.taskRuntime.reset(); })) throw Rejected("task_runtime_fields_denied");
  const TaskRuntimeRequest runtime = *request.taskRuntime;
  const std::string network = request.network;

  std::lock_guard<std::mutex> preparation(s.taskPreparationMu);
  TaskRuntimeDraftBuilder builder;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed) throw Rejected("broker_closed");
    if (s.loadMemoryConfig(network).readOnly) throw Rejected("memory_read_only");
    const std::string key = handleKey(network, runtime.task);
    if (auto kept = keptTaskRuntime(s, network, runtime.task)) {
      if (!bindingFits(kept->Binding(), s.Policy.device, network, runtime.task, runtime.conversation)) {
        throw Rejected("task_runtime_scope");
      }
      if (s.taskBootstrapLoaded.count(key) != 0) loadTaskRuntimeBootstrap(s, network, runtime.task);
      return;
    }
    if (!s.taskBootstrapFactory) throw Rejected("task_runtime_not_configured");
    if (bootstrapPresent(runtimeBootstrapPath(s, network, runtime.task))) {
      requireDraftConversation(loadTaskRuntimeBootstrap(s, network, runtime.task), runtime.conversation);
      return;
    }
    if (!s.taskDraftBuilder) throw Rejected("task_runtime_not_configured");
    Server::OpenedMemory memory = s.openMemory(network);
    memory.store->CheckHeads(memory.config.minimumHeads);
    PrepareTaskText(*memory.store, storeTaskReaders(), runtime.conversation, runtime.task,
                    memory.config.minimumHeads);
    builder = s.taskDraftBuilder;
  }
  builder(ctx, network, runtime.conversation, runtime.task);
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) throw Rejected("broker_closed");
  requireDraftConversation(loadTaskRuntimeBootstrap(s, network, runtime.task), runtime.conversation);
}

namespace {

// The start or status of a request; `trim` lets a terminal effect's handle
// go once it has answered.
TaskRuntimeStatus runtimeCall(Server& s, const Wire& request, bool trim) {
  if (!s.taskInstallationNetwork.empty()) {
    if (request.network != s.taskInstallationNetwork) throw Rejected("task_installation_scope");
    loadTaskInstallation(s, request.network);
  }
  if (!request.taskRuntime) throw Rejected("task_runtime_request");
  if (!onlyFields(request, [](Wire& w) { w.taskRuntime.reset(); })) throw Rejected("task_runtime_fields_denied");
  const TaskRuntimeRequest& runtime = *request.taskRuntime;
  const std::string& network = request.network;
  if (s.loadMemoryConfig(network).readOnly) throw Rejected("memory_read_only");
  const std::string key = handleKey(network, runtime.task);
  std::shared_ptr<TaskRuntimeHandle> handle = taskHandle(s, network, runtime.task, runtime.conversation);
  TaskRuntimeStatus status;
  if (request.op == "task.runtime.start") {
    status = handle->Start(runtime.id);
  } else if (request.op == "task.runtime.status") {
    status = handle->Status(runtime.id);
  } else {
    throw Rejected("task_runtime_operation");
  }
  if (auto noted = s.taskSettleErrors.find(key); noted != s.taskSettleErrors.end()) {
    status.settleError = noted->second;
  }
  if (trim) trimHandles(s, key, status.phase == "terminal");
  return status;
}

}  // namespace

TaskRuntimeStatus runtimeRequest(Server& s, const Wire& request) { return runtimeCall(s, request, true); }

TaskRuntimeStatus stopTaskRuntime(Server& s, const std::string& network, const TaskRuntimeRequest& runtime) {
  Wire status;
  status.op = "task.runtime.status";
  status.network = network;
  status.taskRuntime = runtime;
  // The status keeps the handle it built: the stop goes to it.
  try {
    runtimeCall(s, status, false);
  } catch (const Rejected& r) {
    if (r.code() != "task_runtime_not_found") throw;
  }
  std::shared_ptr<TaskRuntimeHandle> handle = keptTaskRuntime(s, network, runtime.task);
  if (!handle || !handle->offersStop()) throw Rejected("task_runtime_stop_unavailable");
  return handle->Stop(runtime.id);
}

void resolveTaskTurn(Server& s, Connection& conn, const Wire& request) {
  Reply answer;
  try {
    Wire others = request;
    others.op.clear();
    others.network.clear();
    others.source.reset();
    others.key.clear();
    others.messageIDs.reset();
    if (!emptyOwnerWire(others) || !validSource(request.source) || request.network.empty()) {
      throw Rejected("invalid_task_turn_lookup");
    }
    Wire get;
    get.op = "memory.source.get";
    get.source = request.source;
    const std::string sourceJSON = Canonical(*request.source);
    // The conversation "memory.source.get" binds the source to, or none.
    auto boundConversation = [&](const memoryConfig& config) -> std::string {
      Reply found = conversationSource(s, get, config);
      auto bound = found.find("bound");
      auto conversation = found.find("conversation");
      auto source = found.find("source");
      if (bound == found.end() || !bound->second.boolean || conversation == found.end() ||
          conversation->second.text.empty() || source == found.end() || source->second.text != sourceJSON) {
        return "";
      }
      return conversation->second.text;
    };

    std::shared_ptr<MemoryStore> store;
    std::string fingerprint, conversation, device;
    uint64_t revision = 0;
    TaskTurnQuery query;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.closed) throw Rejected("broker_closed");
      Server::OpenedMemory memory = s.openMemory(request.network);
      conversation = boundConversation(memory.config);
      if (conversation.empty()) throw Rejected("source_binding_required");
      revision = memory.store->TaskSourceRevision();
      fingerprint = configPrint(memory.config);
      store = memory.store;
      device = s.Policy.device;
      query.conversation = conversation;
      query.author = device;
      query.provider = request.source->provider;
      query.thread = request.source->thread;
      query.turn = request.key;
      query.minimum = memory.config.minimumHeads;
      query.messageIDs.assign(request.messageIDs.begin(), request.messageIDs.end());
    }

    TaskTurnResult result;
    std::exception_ptr lookupError;
    try {
      result = store->ResolveTaskTurnSnapshot(query);
    } catch (...) {
      lookupError = std::current_exception();
    }

    bool unchanged = false;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.closed) {
        try {
          Server::OpenedMemory memory = s.openMemory(request.network);
          unchanged = configPrint(memory.config) == fingerprint && memory.store == store &&
                      memory.store->TaskSourceRevision() == revision && s.Policy.device == device &&
                      boundConversation(memory.config) == conversation;
        } catch (...) {
          unchanged = false;
        }
      }
    }
    if (!unchanged) throw Rejected("task_source_changed");
    if (lookupError) std::rethrow_exception(lookupError);
    answer["found"] = reply::boolean(result.found);
    answer["conversation"] = reply::text(conversation);
    if (result.found) answer["binding"] = reply::record(result.binding);
    answer["context_only"] = reply::boolean(true);
    answer["execution_authorized"] = reply::boolean(false);
    answer["allowed"] = reply::boolean(true);
  } catch (...) {
    answer = refusal(Code(std::current_exception()));
  }
  try {
    send(conn, answer);
  } catch (...) {
    // A reply that cannot be written ends the connection like any other.
  }
}

}  // namespace security
