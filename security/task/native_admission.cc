#include "security/task/native_admission.h"

#include "security/encoding.h"
#include "security/memory/semantic_recall.h"
#include "security/rejected.h"
#include "security/task/admission.h"
#include "security/task/continuations.h"
#include "security/task/held_back.h"
#include "security/task/invocation.h"
#include "security/task/lease_refusal.h"
#include "security/task/task_runs.h"

namespace security {
namespace {

constexpr size_t kMaxAdmissionInput = 32768;
// Recall is tried only for short inputs of at most kMaxRecallTokens words.
constexpr size_t kMaxRecallInput = 2048;

// Takes the store lock again when a recall ends, however it ends.
class Relock {
 public:
  explicit Relock(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
  ~Relock() { lock_.lock(); }
  Relock(const Relock&) = delete;
  Relock& operator=(const Relock&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
};

MemoryPayload transcriptPayload(ConversationEvent e) {
  MemoryPayload p;
  p.kind = "conversation_event";
  p.transcript = std::move(e);
  return p;
}

// How far an earlier native task has settled.
enum class Settling { settled, unreconciled, unfinished };

// Settled: every continuation of the task verified, and a finished text
// generation among them. A task with a continuation the replay left out can
// never go on: it has ended, and maintenance holds its conversation.
Settling settlingOf(const std::string& task, const ContinuationReplay& replay) {
  for (const auto& [key, out] : replay.leftOut) {
    if (out.task == task) return Settling::settled;
  }
  bool finished = false;
  for (const auto& [key, state] : replay.states) {
    const ContinuationView& v = state.view;
    if (v.task != task) continue;
    if (!v.receiptVerified || v.needsReceiverCheck) return Settling::unreconciled;
    if (v.action == "agent.text.generate" && (v.state == "completed" || v.state == "failed")) finished = true;
  }
  return finished ? Settling::settled : Settling::unfinished;
}

// The author's earlier native tasks that ended without running, as the
// log shows them: of those whose continuations verified without a finished
// generation, the ones a verified lease refusal ended.
std::set<std::string> endedUnrunOf(const MemoryStore& store, std::string_view root,
                                   const std::map<std::string, nativeAdmissionView>& admitted,
                                   const ContinuationReplay& replay, const std::string& author) {
  std::set<std::string> unfinished;
  for (const auto& [task, view] : admitted) {
    if (view.author == author && settlingOf(task, replay) == Settling::unfinished) unfinished.insert(task);
  }
  if (unfinished.empty()) return {};
  return endedUnrunLocked(store, root, admitted, replay, std::move(unfinished));
}

// Every earlier native task of the author must have settled; one that the
// log shows ended unrun has finished.
void requireSettled(const MemoryStore& store, std::string_view root,
                    const std::map<std::string, nativeAdmissionView>& admitted, const ContinuationReplay& replay,
                    const std::string& author) {
  const std::set<std::string> endedUnrun = endedUnrunOf(store, root, admitted, replay, author);
  for (const auto& [task, view] : admitted) {
    if (view.author != author) continue;
    const Settling s = settlingOf(task, replay);
    require(s != Settling::unreconciled, "previous_task_reconciliation_required");
    require(s == Settling::settled || endedUnrun.count(task) == 1, "previous_native_task_pending");
  }
}

// The first piece of another task's admission by the author that has no
// commit: "partial_native_admission_required". A commit the replay left out
// is a commit too: its pieces wait for nothing.
void requireNoPartialAdmission(const MemoryStore& store, const TaskReaders& readers,
                               const NativeAdmissions& admissions, const std::string& author,
                               const std::string& task) {
  const auto& namedTask = requireReader(readers.workingMemoryTask);
  // Every event under an "admit-" id is one of the store's task events.
  for (const auto& [pos, stored] : store.taskEventsLocked()) {
    const MemoryHeader& h = stored->opened.header;
    const MemoryPayload& p = stored->opened.payload;
    if (h.author != author) continue;
    const std::string other = admissionOnlyTask(h, p, namedTask);
    require(other.empty() || other == task || admissions.admitted.count(other) == 1 ||
                admissions.leftOut.count(other) == 1,
            "partial_native_admission_required");
  }
}

// Whether the author already opened the task in the conversation.
bool storedOpening(const MemoryStore& store, const std::string& author, const std::string& conversation,
                   const std::string& task) {
  std::optional<Signed> packet = store.eventPacketLocked(author, admissionEventID(task, "create"));
  if (!packet) return false;
  OpenedMemory e = store.openLocked(*packet);
  return e.header.conversation == conversation && e.payload.transcript &&
         e.payload.transcript->taskID == task;
}

}  // namespace

MemoryRecallResult recallWithoutEncoder(MemoryStore&, const MemoryRecallQuery&, const AdmissionRecallSetup&) {
  throw Rejected("embedding_index_unavailable");
}

const AdmissionRecall& storeAdmissionRecall() {
  static const AdmissionRecall recall = [] {
    AdmissionRecall r;
    r.setup = [](const MemoryStore& store) -> std::optional<AdmissionRecallSetup> {
      std::shared_ptr<const localSemanticRecall> configured = store.semanticRecallLocked();
      if (!configured) return std::nullopt;
      return AdmissionRecallSetup{configured->model, uint64_t(reinterpret_cast<uintptr_t>(configured.get()))};
    };
    r.indexPresent = [](MemoryStore& store, const std::string& conversation, const std::string& model) {
      return store.semanticIndexPresentLocked({conversation}, model);
    };
    r.recall = [](MemoryStore& store, const MemoryRecallQuery& query, const AdmissionRecallSetup&) {
      std::shared_ptr<const localSemanticRecall> configured;
      {
        std::lock_guard<std::mutex> g(store.mutex());
        configured = store.semanticRecallLocked();
      }
      if (!configured) throw Rejected("embedding_index_unavailable");
      return store.RecallWithLocalEncoder(query, configured->model, configured->encode, {});
    };
    return r;
  }();
  return recall;
}

std::map<std::string, std::string> UnfinishedNativeTasks(MemoryStore& store, const TaskReaders& readers,
                                                         std::string_view root, const std::string& author) {
  std::lock_guard<std::mutex> lock(store.mutex());
  const std::shared_ptr<const NativeAdmissions> kept = keptNativeAdmissionsLocked(store, readers);
  const std::shared_ptr<const ContinuationReplay> replay = continuationStatesLocked(store, readers, root);
  const std::set<std::string> endedUnrun = endedUnrunOf(store, root, kept->admitted, *replay, author);
  std::map<std::string, std::string> out;
  for (const auto& [task, view] : kept->admitted) {
    if (view.author == author && settlingOf(task, *replay) == Settling::unfinished && endedUnrun.count(task) == 0) {
      out.emplace(task, view.conversation);
    }
  }
  return out;
}

NativeAdmissionResult admitNativeTaskLocked(MemoryStore& store, const TaskReaders& readers,
                                            const AdmissionRecall& recall, std::unique_lock<std::mutex>& lock,
                                            const NativeAdmissionRequest& q, std::string_view root,
                                            const Signer* signer, const MemoryRecallResult* selection,
                                            bool mayPrepare) {
  require(store.availableLocked(), "memory_unavailable");
  require(isID(q.author) && isID(q.conversation) && isID(q.requestID) && isID(q.provider) && isID(q.thread) &&
              !q.input.empty() && q.input.size() <= kMaxAdmissionInput && validUTF8(q.input),
          "native_admission_request");

  const std::string task = nativeTaskID(store.binding().network, q.author, q.conversation, q.provider, q.requestID);
  const std::string invocation = canonicalInvocationText(q.provider, q.thread, q.input);
  NativeTaskAdmission candidate{"",      1,        task, q.requestID, q.provider, q.thread, goalMessageID(task),
                                Hash(invocation), Hash(q.input)};
  auto answer = [&](const std::string& eventHash, bool recorded) {
    NativeAdmissionResult r;
    r.source = TaskTextRequest{1, task, q.conversation, eventHash, candidate.inputHash};
    r.requestID = q.requestID;
    r.recorded = recorded;
    return r;
  };

  const std::shared_ptr<const NativeAdmissions> kept = keptNativeAdmissionsLocked(store, readers);
  const std::map<std::string, nativeAdmissionView>& admitted = kept->admitted;
  if (auto it = admitted.find(task); it != admitted.end()) {
    const nativeAdmissionView& stored = it->second;
    candidate.version = stored.admission.version;
    candidate.workingMemoryHash = stored.admission.workingMemoryHash;
    require(candidate == stored.admission && stored.author == q.author && stored.conversation == q.conversation,
            "native_admission_request_conflict");
    return answer(stored.eventHash, false);
  }
  // A request whose commit the replay left out is answered with the code
  // it was left out with, and nothing more is written for it.
  if (auto out = kept->leftOut.find(task); out != kept->leftOut.end()) throw Rejected(out->second);
  // An event of the author under the task's commit id that the replay
  // neither admitted nor left out is no commit of this task: the author's
  // id can never hold this commit, so nothing is written. Another author's
  // event under that id is that author's own and holds nothing here.
  require(!store.eventPacketLocked(q.author, admissionEventID(task, "commit")), "memory_event_conflict");

  // A task id is a task run's or a native task's, never both: the admission
  // replay leaves out a commit whose task a run of its own author names
  // (kept or not), so such an admission is refused before it writes
  // anything. A run of another author under the id holds nothing of the
  // task (heldBack).
  for (size_t pos : store.taskRunPositionsLocked()) {
    const StoredTaskEvent& e = store.taskEventLocked(pos);
    const MemoryHeader& h = e.opened.header;
    if (e.opened.payload.taskRun && e.opened.payload.taskRun->task == task) {
      require(!heldBack(h.author, task, h.conversation, q.author).holdsTask(), "native_admission_legacy_alias");
    }
  }
  for (const auto& [other, run] : taskRunViewsLocked(store, readers)) {
    require(run.author != q.author || run.run.sequence >= 4, "previous_task_reconciliation_required");
  }
  requireSettled(store, root, admitted, *continuationStatesLocked(store, readers, root), q.author);
  requireNoPartialAdmission(store, readers, *kept, q.author, task);

  std::string memory =
      requireReader(readers.storedWorkingMemory)(store, q.author, q.conversation, task, candidate.inputHash, "");
  bool opened = memory.empty() && storedOpening(store, q.author, q.conversation, task);

  if (memory.empty() && !opened && mayPrepare && recall.setup) {
    std::optional<AdmissionRecallSetup> setup = recall.setup(store);
    size_t tokens = setup ? recallTokens(q.input).size() : 0;
    if (setup && requireReader(recall.indexPresent)(store, q.conversation, setup->model) &&
        q.input.size() <= kMaxRecallInput && tokens >= 1 && tokens <= kMaxRecallTokens) {
      MemoryRecallQuery query;
      query.version = 1;
      query.conversations = {q.conversation};
      query.query = q.input;
      query.limit = 4;
      query.budgetBytes = 6000;
      std::optional<MemoryRecallResult> result;
      bool unavailable = false;
      std::exception_ptr failure;
      {
        Relock unlocked(lock);
        try {
          result = requireReader(recall.recall)(store, query, *setup);
        } catch (const Rejected& e) {
          if (std::string_view(e.what()) == "embedding_index_unavailable") {
            unavailable = true;
          } else {
            failure = std::current_exception();
          }
        } catch (...) {
          failure = std::current_exception();
        }
      }
      require(store.availableLocked(), "memory_unavailable");
      require(recall.setup(store) == setup, "semantic_configuration_changed");
      if (failure) std::rethrow_exception(failure);
      // Other writers may have appended meanwhile: every check runs again.
      return admitNativeTaskLocked(store, readers, recall, lock, q, root, signer,
                                   unavailable ? nullptr : &*result, false);
    }
  }

  if (memory.empty() && !opened) {
    store.semanticSelectionCurrentLocked(selection);
    memory = requireReader(readers.workingMemoryWithSelection)(store, q.conversation, q.author, task,
                                                               candidate.inputHash, selection, {q.input});
    MemoryPayload p;
    p.kind = "working_memory";
    p.text = memory;
    store.appendLocked(q.author, q.conversation, admissionEventID(task, "memory"), p, signer);
  }
  if (!memory.empty()) {
    candidate.version = 2;
    candidate.workingMemoryHash = Hash(memory);
  }

  ConversationEvent opening;
  opening.goalMessage = candidate.goalMessage;
  opening.version = 2;
  opening.kind = "task.created";
  opening.taskID = task;
  store.appendLocked(q.author, q.conversation, admissionEventID(task, "create"), transcriptPayload(opening), signer);
  std::vector<std::string> chunks = chunkText(q.input);
  for (size_t i = 0; i < chunks.size(); ++i) {
    ConversationEvent chunk;
    chunk.version = 1;
    chunk.kind = "message.chunk";
    chunk.taskID = task;
    chunk.message = ConversationChunk{candidate.goalMessage, "user", int64_t(i), int64_t(chunks.size()), chunks[i],
                                      candidate.inputHash, ""};
    store.appendLocked(q.author, q.conversation, admissionEventID(task, "goal-" + std::to_string(i)),
                       transcriptPayload(chunk), signer);
  }
  std::vector<std::string> fragments = chunkText(invocation);
  for (size_t i = 0; i < fragments.size(); ++i) {
    MemoryPayload p;
    p.kind = "task_invocation";
    p.invocation =
        InvocationFragment{1, task, candidate.requestHash, int64_t(i), int64_t(fragments.size()), fragments[i]};
    store.appendLocked(q.author, q.conversation, admissionEventID(task, "input-" + std::to_string(i)), p, signer);
  }
  const MemoryHeads& heads = store.headsLocked();
  auto head = heads.find(q.author);
  uint64_t before = (head == heads.end() ? 0 : head->second.sequence) + 1;
  (void)invocationLocked(store, q.author, q.conversation, task, candidate.requestHash, before);

  MemoryPayload commit;
  commit.kind = "native_task_admission";
  commit.nativeAdmission = candidate;
  Signed packet = store.appendLocked(q.author, q.conversation, admissionEventID(task, "commit"), commit, signer);
  (void)keptNativeAdmissionsLocked(store, readers);
  return answer(memoryDigest(packet), true);
}

NativeAdmissionResult AdmitNativeTask(MemoryStore& store, const TaskReaders& readers, const AdmissionRecall& recall,
                                      const NativeAdmissionRequest& request, std::string_view root,
                                      const Signer* signer) {
  std::lock_guard<std::mutex> admission(store.admissionMutex());
  std::unique_lock<std::mutex> lock(store.mutex());
  return admitNativeTaskLocked(store, readers, recall, lock, request, root, signer, nullptr, true);
}

}  // namespace security
