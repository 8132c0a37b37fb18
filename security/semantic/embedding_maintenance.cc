#include "security/semantic/embedding_maintenance.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "security/encoding.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/recall.h"
#include "security/memory/working_memory.h"
#include "security/rejected.h"
#include "security/task/admission.h"
#include "security/task/continuations.h"
#include "security/task/lease_refusal.h"
#include "security/task/store_readers.h"
#include "security/task/task_runs.h"

namespace security {
namespace {

constexpr uint64_t kReserveHeadroom = 32768;
constexpr uint64_t kLastTaskRunSequence = 4;
constexpr int64_t kMaxDimensions = 768;
constexpr double kReplicaAgreement = 0.9999;

// Every recall document of one conversation that maintenance can index, in
// walk order: every complete one. The documents its records leave
// incomplete are named in `held`, and only they wait; a record that leaves
// no document incomplete holds nothing.
void visitIndexable(const MemoryStore& store, const std::string& conversation,
                    const std::function<void(MemoryRecallHit&&)>& visit, RecallHeldDocuments& held) {
  store.visitRecallSourcesLocked({conversation}, visit, {}, &held);
}

// The conversations the gate holds, each with the code that holds it, and
// in each conversation the tasks whose documents alone wait: admissions
// whose pieces have no commit.
struct Holds {
  std::map<std::string, std::string> conversations;
  std::map<std::string, std::set<std::string>> admissionPieces;
  void emplace(const std::string& conversation, const char* code) { conversations.emplace(conversation, code); }
};

// Closes the snapshot's copy of the content key on every way out.
struct SnapshotKeyWipe {
  MemoryStore& snapshot;
  ~SnapshotKeyWipe() { snapshot.wipeSnapshotKey(); }
};

// The seal of a planned work under the owner key its gate passed with.
std::string planSealOf(const EmbeddingWork& w, std::string_view root) {
  std::string joined(root);
  for (const std::string* part : {&w.binding.network, &w.binding.agent, &w.model, &w.heads}) {
    joined += '|';
    joined += *part;
  }
  joined += '|' + std::to_string(w.dimensions);
  for (const SemanticDocument& d : w.documents) {
    joined += '|' + d.hash + '|' + d.hit.conversation + '|' + Hash(d.hit.note.text);
  }
  return Hash(joined);
}

}  // namespace

std::vector<std::string> EmbeddingWork::Texts() const {
  std::vector<std::string> out;
  out.reserve(documents.size());
  for (const SemanticDocument& d : documents) out.push_back(d.hit.note.text);
  return out;
}

void embeddingReserveLocked(const MemoryStore& store, const EmbeddingReserve& reserve) {
  if (uint64_t(store.eventsLocked().size()) + 1 > reserve.events ||
      store.logBytesLocked() + kReserveHeadroom > reserve.bytes) {
    throw Rejected("embedding_storage_reserve");
  }
}

namespace {

// The gate: the replays and the opening of events throw their refusal,
// which holds every conversation; the answer is the conversations that
// unfinished tasks and records hold, each with its code.
std::shared_ptr<const Holds> maintenanceHoldsLocked(MemoryStore& store, std::string_view root) {
  // The gate reads only events without an embedding part, so its outcome
  // holds until the task revision moves.
  const std::string mark = "embedding-maintenance-ready|" + std::string(root);
  if (std::shared_ptr<const void> marked = store.revisionMarkLocked(mark)) {
    return std::static_pointer_cast<const Holds>(marked);
  }
  const TaskReaders& readers = storeTaskReaders();
  const std::shared_ptr<const NativeAdmissions> kept = keptNativeAdmissionsLocked(store, readers);
  const std::map<std::string, nativeAdmissionView>& admissions = kept->admitted;
  // The run views are read before any other replay may replace the task
  // cache they live in.
  std::vector<std::string> unfinishedRuns;
  for (const auto& [task, view] : taskRunViewsLocked(store, readers)) {
    if (view.run.sequence < kLastTaskRunSequence) unfinishedRuns.push_back(view.conversation);
  }
  std::shared_ptr<const ContinuationReplay> replay = continuationStatesLocked(store, readers, root);
  auto found = std::make_shared<Holds>();
  Holds& holds = *found;
  // Holds `conversation` and the conversation of `task`'s admission, if it
  // has one; the first hold of a conversation names its code.
  auto holdTask = [&](const std::string& conversation, const std::string& task, const char* code) {
    holds.emplace(conversation, code);
    if (auto admitted = admissions.find(task); admitted != admissions.end()) {
      holds.emplace(admitted->second.conversation, code);
    }
  };
  // A task run the replay left out can never finish, and a continuation it
  // left out can never verify: each holds its own conversation (the
  // continuation also its admitted task's), and that task waits for nothing
  // more.
  for (const auto& [task, out] : taskRunsLeftOutLocked(store, readers)) {
    holds.emplace(out.conversation, "embedding_task_unverified");
  }
  std::set<std::string> finished;
  for (const auto& [key, out] : replay->leftOut) {
    // A record of another author than the task's own is left out under
    // nothing (security/task/held_back.h): it holds no conversation and
    // ends no task.
    if (out.task.empty()) continue;
    holdTask(out.conversation, out.task, "embedding_task_unverified");
    finished.insert(out.task);
  }
  // An unfinished task holds only the conversations it waits in, whoever
  // wrote it: a run below its last record its own, a continuation whose
  // outcome is not verified its own and its admitted task's. A peer that
  // starts a task and is then lost leaves it unfinished for good, and every
  // other conversation goes on.
  for (const std::string& conversation : unfinishedRuns) holds.emplace(conversation, "embedding_task_pending");
  for (const auto& [key, state] : replay->states) {
    const ContinuationView& v = state.view;
    if (v.needsReceiverCheck || !v.receiptVerified) holdTask(v.conversation, v.task, "embedding_task_uncertain");
    if (v.action == "agent.text.generate" && (v.state == "completed" || v.state == "failed")) finished.insert(v.task);
  }
  std::map<std::string, const nativeAdmissionView*> pending;
  for (const auto& [task, view] : admissions) {
    if (!finished.count(task)) pending.emplace(task, &view);
  }
  const size_t count = store.eventsLocked().size();
  std::shared_ptr<const OpenedMemory> held;
  if (!pending.empty()) {
    // A task with no continuation whose author recorded the target's
    // refusal of its writer lease never signed an effect command and never
    // can: its generation has ended without running.
    std::set<std::string> wanted;
    for (const auto& [task, view] : pending) wanted.insert(task);
    for (const std::string& task : endedUnrunLocked(store, root, admissions, *replay, std::move(wanted))) {
      pending.erase(task);
    }
    // An admitted task without a finished generation holds its own
    // conversation.
    for (const auto& [task, view] : pending) holds.emplace(view->conversation, "embedding_task_pending");
  }
  // A piece of an admission that has no commit holds only the documents of
  // its task: a peer may write pieces and never their commit, and the node's
  // own cut-off admission commits when its request is admitted again. A
  // working memory that is no valid context is no document and leaves none
  // incomplete, so it holds nothing.
  for (size_t position = 0; position < count; ++position) {
    const OpenedMemory& opened = store.openedRefLocked(position, held);
    const MemoryHeader& h = opened.header;
    const MemoryPayload& p = opened.payload;
    const std::string admitted = admissionOnlyTask(h, p);
    // A piece of a commit the replay left out is no orphan: it waits for
    // nothing more.
    if (!admitted.empty() && !admissions.count(admitted) && !kept->leftOut.count(admitted)) {
      holds.admissionPieces[h.conversation].insert(heldTaskKey(h.author, admitted));
    }
  }
  store.markRevisionLocked(mark, found);
  return found;
}

}  // namespace

std::string heldTaskKey(const std::string& author, const std::string& task) { return author + "|" + task; }

bool embeddingConversationHold(std::string_view code) {
  return code == "embedding_partial_admission" ||
         code == "embedding_task_unverified" || code == "embedding_task_pending" ||
         code == "embedding_task_uncertain" || recallViewRefusal(code);
}

void embeddingMaintenanceReadyLocked(MemoryStore& store, std::string_view root) {
  (void)maintenanceHoldsLocked(store, root);
}

std::set<std::string> embeddingConversationReadyLocked(MemoryStore& store, std::string_view root,
                                                       const std::string& conversation) {
  const std::shared_ptr<const Holds> holds = maintenanceHoldsLocked(store, root);
  if (auto held = holds->conversations.find(conversation); held != holds->conversations.end()) {
    throw Rejected(held->second);
  }
  auto pieces = holds->admissionPieces.find(conversation);
  return pieces == holds->admissionPieces.end() ? std::set<std::string>{} : pieces->second;
}

void EmbeddingMaintenanceReady(MemoryStore& store, std::string_view root) {
  std::lock_guard<std::mutex> lock(store.mutex());
  embeddingMaintenanceReadyLocked(store, root);
}

EmbeddingWork PlanEmbeddingMaintenance(MemoryStore& store, const std::string& conversation, const std::string& model,
                                       const std::string& after, std::string_view root, int64_t dimensions,
                                       const MemoryHeads& minimum, EmbeddingRefresh& refresh,
                                       const EmbeddingReserve& reserve) {
  refresh = EmbeddingRefresh{};
  std::unique_ptr<MemoryStore> snapshot = store.readSnapshot();
  SnapshotKeyWipe wipe{*snapshot};
  // Nothing else sees the snapshot; its lock is taken for the readers that
  // expect it held.
  std::lock_guard<std::mutex> lock(snapshot->mutex());
  if (!isLowerHex(model, 64) || dimensions < 1 || dimensions > kMaxDimensions) {
    throw Rejected("embedding_encoder_unavailable");
  }
  const std::set<std::string> waiting = embeddingConversationReadyLocked(*snapshot, root, conversation);
  if (!isID(conversation)) throw Rejected("recall_unavailable");
  snapshot->checkTaskAnchorsLocked(minimum);
  std::string heads = recallHeadsHash(snapshot->headsLocked());

  // The embeddings of the model in the conversation by document hash, in
  // log order, whoever wrote them.
  // The events are lent by the snapshot, which outlives the plan; one it
  // keeps no opened form of is held here.
  std::map<std::string_view, std::vector<const OpenedMemory*>> existing;
  std::vector<std::shared_ptr<const OpenedMemory>> held;
  for (size_t position : snapshot->embeddingPositionsLocked()) {
    std::shared_ptr<const OpenedMemory> own;
    const OpenedMemory& opened = snapshot->openedRefLocked(position, own);
    const std::optional<MemoryEmbedding>& e = opened.payload.embedding;
    if (opened.header.conversation != conversation || !e || e->modelHash != model) continue;
    existing[e->documentHash].push_back(&opened);
    if (own) held.push_back(std::move(own));
  }

  // The documents without an embedding, the smallest hash overall and the
  // smallest after the cursor, in walk order; a document's embeddings are
  // checked as the walk reaches it.
  std::optional<SemanticDocument> first;
  std::optional<SemanticDocument> next;
  auto consider = [&](const std::string& hash, const MemoryRecallHit& hit) {
    ++refresh.documents;
    auto found = existing.find(hash);
    if (found != existing.end()) {
      const std::vector<float>* previous = nullptr;
      for (const auto& opened : found->second) {
        const std::vector<float>& v = opened->payload.embedding->vector;
        if (int64_t(v.size()) != dimensions) throw Rejected("embedding_dimension_conflict");
        if (previous) {
          double dot = embeddingDot(*previous, v);
          if (std::isnan(dot) || dot < kReplicaAgreement) throw Rejected("embedding_replica_conflict");
        }
        previous = &v;
      }
      ++refresh.reused;
      return;
    }
    if (!first || hash < first->hash) first = SemanticDocument{hash, hit};
    if (hash > after && (!next || hash < next->hash)) next = SemanticDocument{hash, hit};
  };
  // The walk of the snapshot's revision, kept from an earlier plan when no
  // task source was added since; a walk that fails is walked again document
  // by document, so an embedding conflict before the failing document is
  // still the refusal, and a view that the walk refuses leaves the
  // documents that do not depend on it.
  std::shared_ptr<const ConversationDocuments> walked;
  try {
    walked = snapshot->conversationDocumentsLocked(conversation);
  } catch (...) {
  }
  EmbeddingWork work;
  RecallHeldDocuments leftOut;
  // A document of an admission without its commit waits for the commit.
  auto offer = [&](const std::string& hash, const MemoryRecallHit& hit) {
    if (waiting.count(heldTaskKey(hit.note.author, hit.note.task))) {
      leftOut.hold("embedding_partial_admission", hit.note.kind, hit.note.task, hit.note.id, hit.note.author);
    } else {
      consider(hash, hit);
    }
  };
  if (walked) {
    for (const auto& [hash, hit] : walked->documents) offer(hash, hit);
  } else {
    visitIndexable(*snapshot, conversation, [&](MemoryRecallHit&& hit) { offer(memoryDocumentHash(hit), hit); },
                   leftOut);
  }
  work.held = std::move(leftOut.code);
  work.heldDocuments = std::move(leftOut.documents);

  std::optional<SemanticDocument>& chosen = next ? next : first;
  if (!chosen) return work;
  embeddingReserveLocked(*snapshot, reserve);
  work.binding = snapshot->binding();
  work.model = model;
  work.heads = std::move(heads);
  work.dimensions = dimensions;
  work.documents.push_back(std::move(*chosen));
  work.planSeal = planSealOf(work, root);
  return work;
}

int64_t CommitEmbeddingMaintenance(MemoryStore& store, const std::string& author, std::string_view root,
                                   const EmbeddingWork& work, const LocalEmbeddingBatch& reply, const Signer* signer,
                                   const EmbeddingReserve& reserve) {
  std::lock_guard<std::mutex> lock(store.mutex());
  const MemoryBinding& binding = store.binding();
  if (work.binding.network != binding.network || work.binding.agent != binding.agent ||
      work.documents.size() != 1 || !isLowerHex(work.heads, 64)) {
    throw Rejected("embedding_work_scope");
  }
  // The log is what the plan saw exactly when the heads hash the same.
  const bool unchanged = recallHeadsHash(store.headsLocked()) == work.heads;
  const bool known = unchanged && !work.planSeal.empty() && work.planSeal == planSealOf(work, root);
  const SemanticDocument& document = work.documents.front();
  const std::string& conversation = document.hit.conversation;
  std::set<std::string> waiting;
  if (!known) waiting = embeddingConversationReadyLocked(store, root, conversation);
  if (!unchanged) throw Rejected("embedding_work_changed");
  if (reply.dimensions != work.dimensions) throw Rejected("embedding_dimension_conflict");
  checkedEmbeddingBatch(reply, work.model, "passage", work.Texts());
  embeddingReserveLocked(store, reserve);

  if (!known) {
    bool present = false;
    RecallHeldDocuments leftOut;
    visitIndexable(
        store, conversation,
        [&](MemoryRecallHit&& hit) {
          if (!present && !waiting.count(heldTaskKey(hit.note.author, hit.note.task)) &&
              memoryDocumentHash(hit) == document.hash) {
            present = true;
          }
        },
        leftOut);
    if (!present) throw Rejected("embedding_source_missing");
  }

  MemoryPayload payload;
  payload.kind = "memory_embedding";
  payload.embedding = MemoryEmbedding{1, work.model, document.hash, List<float>(reply.vectors.front())};
  store.appendLocked(author, conversation, embeddingEvent(author, conversation, work.model, document.hash), payload,
                     signer);
  return 1;
}

}  // namespace security
