// Read snapshots: a detached copy of a store's state, taken under the store
// lock in one short step, on which long reads run while the live store
// keeps accepting events. Task-turn resolution runs on a snapshot and hands
// the task cache it built back to the live store when no task source was
// added meanwhile.
#include <exception>

#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {

// The snapshot gets no log file, and its ids_ and positions_ start empty, so eventPacketLocked
// finds no copied event on it. State that reads on a snapshot depend on has to be copied here.
std::unique_ptr<MemoryStore> MemoryStore::readSnapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("recall_unavailable");
  MemoryStoreOptions options;
  options.files = files_;
  options.maxEvents = maxEvents_;
  options.maxBytes = maxBytes_;
  options.keepOpened = keepOpened_;
  options.streamingCacheBytes = streamingCacheBytes_;
  std::unique_ptr<MemoryStore> s(new MemoryStore(binding_, pins_, key_.view(), options));
  // With this set, apply with write and the sealing of new events fail with memory_unavailable; an
  // event applied without writing is still taken.
  s->snapshot_ = true;
  s->bytes_ = bytes_;
  s->taskRevision_ = taskRevision_;
  s->accountNoteRevision_ = accountNoteRevision_;
  // Stored events never change, so the copy shares their bytes.
  s->events_ = events_;
  s->opened_ = opened_;
  s->transcriptPositions_ = transcriptPositions_;
  // What both now hold is shared: each copies it before changing it.
  ++shareGeneration_;
  s->shareGeneration_ = shareGeneration_;
  s->folds_ = folds_;
  s->actions_ = actions_;
  s->storeActions_ = storeActions_;
  s->taskRunPositions_ = taskRunPositions_;
  s->embeddingPositions_ = embeddingPositions_;
  s->accountNotePositions_ = accountNotePositions_;
  s->heads_ = heads_;
  s->removedAccountNotes_ = removedAccountNotes_;
  s->accountNoteKeys_ = accountNoteKeys_;
  s->hashes_ = hashes_;
  // This copies a pointer: store and snapshot use one memo until the snapshot applies an event of
  // its own that is not an embedding, when applyVerified gives it a new one.
  s->revisionMemo_ = revisionMemo_;
  s->invocationPositions_ = invocationPositions_;
  s->taskEvents_ = taskEvents_;
  s->admissionMemoryPositions_ = admissionMemoryPositions_;
  if (const auto* cache = taskCacheLocked()) {
    s->taskCache_ = *cache;
    s->taskCacheRevision_ = taskCacheRevision_;
  }
  s->resolver_ = resolver_;
  return s;
}

// The reference leads to the kept event in opened_, or else to the one held now owns, so the
// caller must keep held while using it. Without opener_ the call falls through to openedLocked,
// which fails.
const OpenedMemory& MemoryStore::openedRefLocked(size_t position, std::shared_ptr<const OpenedMemory>& held) const {
  held.reset();
  if (opener_ && position < opened_.size() && position < events_.size()) return *opened_[position];
  held = openedLocked(position);
  return *held;
}

void MemoryStore::wipeSnapshotKey() {
  std::lock_guard<std::mutex> g(mu_);
  // Freeing the cipher cleanses its key schedule; the opened events go
  // with the key.
  opener_.reset();
  key_.clear();
  opened_.clear();
}

// The memo has its own mutex because stores with different mu_ share it. Null means no mark of
// this name at the present revision.
std::shared_ptr<const void> MemoryStore::revisionMarkLocked(const std::string& mark) const {
  std::lock_guard<std::mutex> g(revisionMemo_->mu);
  if (revisionMemo_->markRevision != taskRevision_) return nullptr;
  auto it = revisionMemo_->marks.find(mark);
  return it == revisionMemo_->marks.end() ? nullptr : it->second;
}

void MemoryStore::markRevisionLocked(const std::string& mark, std::shared_ptr<const void> found) const {
  std::lock_guard<std::mutex> g(revisionMemo_->mu);
  // An older revision clears the marks too: with marks at 6, a snapshot still at 5 drops them, and
  // the live store then finds none at 6.
  if (revisionMemo_->markRevision != taskRevision_) {
    revisionMemo_->marks.clear();
    revisionMemo_->markRevision = taskRevision_;
  }
  revisionMemo_->marks.insert_or_assign(mark, std::move(found));
}

uint64_t MemoryStore::TaskSourceRevision() const {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  return taskRevision_;
}

const std::map<std::string, TaskRunView>* MemoryStore::taskCacheLocked() const {
  return taskCache_ && taskCacheRevision_ == taskRevision_ ? &*taskCache_ : nullptr;
}

void MemoryStore::setTaskCacheLocked(std::map<std::string, TaskRunView> cache) {
  taskCache_ = std::move(cache);
  // The stamp is the present revision, so the cache must have been built from the events now
  // stored, or it would pass as current.
  taskCacheRevision_ = taskRevision_;
}

std::shared_ptr<const ContinuationReplay> MemoryStore::continuationCacheLocked(bool& current) const {
  // An outdated replay is still returned, with current false, where taskCacheLocked and
  // nativeAdmissionCacheLocked would give null.
  current = continuationCache_ && continuationCacheRevision_ == taskRevision_;
  return continuationCache_;
}

void MemoryStore::setContinuationCacheLocked(std::shared_ptr<const ContinuationReplay> replay) {
  continuationCache_ = std::move(replay);
  continuationCacheRevision_ = taskRevision_;
}

std::shared_ptr<const NativeAdmissions> MemoryStore::nativeAdmissionCacheLocked() const {
  return nativeAdmissionCache_ && nativeAdmissionCacheRevision_ == taskRevision_ ? nativeAdmissionCache_ : nullptr;
}

void MemoryStore::setNativeAdmissionCacheLocked(std::shared_ptr<const NativeAdmissions> admissions) {
  nativeAdmissionCache_ = std::move(admissions);
  nativeAdmissionCacheRevision_ = taskRevision_;
}

void MemoryStore::setTaskTurnResolver(TaskTurnResolver resolver) {
  std::lock_guard<std::mutex> g(mu_);
  resolver_ = std::move(resolver);
}

TaskTurnResult MemoryStore::ResolveTaskTurn(const TaskTurnQuery& q) {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  if (!isID(q.conversation) || !isID(q.author) || !isID(q.provider) || !isID(q.thread) || !isID(q.turn)) {
    throw Rejected("invalid_task_turn_lookup");
  }
  if (q.messageIDs.size() > 256) throw Rejected("task_transcript_reference_limit");
  std::set<std::string_view> seen;
  for (const auto& id : q.messageIDs) {
    if (!isID(id) || !seen.insert(id).second) throw Rejected("invalid_task_transcript_reference");
  }
  // A minimum may lie behind the head: one at sequence 3 passes on a chain of 5 if the hash stored
  // at 3 is the same.
  checkTaskAnchorsLocked(q.minimum);
  if (!resolver_) return {};
  // This runs with mu_ held, and std::mutex is not recursive: the resolver has to use the Locked
  // methods of the store it is given, not public ones that lock again.
  return resolver_(*this, q);
}

TaskTurnResult MemoryStore::ResolveTaskTurnSnapshot(const TaskTurnQuery& q) {
  std::unique_ptr<MemoryStore> view = readSnapshot();
  // The snapshot's key is wiped on every way out.
  struct Wipe {
    MemoryStore& s;
    // The guard is declared after view and so destroyed before it, while the snapshot still
    // exists.
    ~Wipe() { s.wipeSnapshotKey(); }
  } wipe{*view};

  TaskTurnResult result;
  std::exception_ptr error;
  try {
    result = view->ResolveTaskTurn(q);
  } catch (...) {
    // The error is kept for now, because an outdated snapshot is reported as task_source_changed
    // whatever the resolver threw.
    error = std::current_exception();
  }
  const bool resolved = !error;
  if (resolved && !result.found) {
    // A run of this thread that has started and not yet bound its turn.
    std::lock_guard<std::mutex> g(view->mu_);
    if (view->taskCache_) {
      for (const auto& [task, run] : *view->taskCache_) {
        // A run "attempting" with an empty turn makes the lookup pending; one "attempting" with
        // turn-9 leaves it a plain not found.
        if (run.author == q.author && run.run.provider == q.provider && run.run.thread == q.thread &&
            run.run.phase == "attempting" && run.run.turn.empty()) {
          error = std::make_exception_ptr(Rejected("task_turn_pending"));
          break;
        }
      }
    }
  }
  uint64_t live = 0;
  try {
    live = TaskSourceRevision();
  } catch (const std::exception&) {
    throw Rejected("task_source_changed");
  }
  // A snapshot at 1 is refused once a message has moved the live store to 2, even if the turn was
  // found; an embedding leaves the revision at 1.
  if (live != view->taskRevision_) throw Rejected("task_source_changed");
  // A pending turn still hands its cache over; a resolver that threw does not.
  if (resolved) acceptTaskMemo(*view);
  if (error) std::rethrow_exception(error);
  return result;
}

void MemoryStore::acceptTaskMemo(MemoryStore& view) {
  std::optional<std::map<std::string, TaskRunView>> cache;
  uint64_t revision = 0;
  {
    // This lock is released before mu_ is taken, so the two are not nested.
    std::lock_guard<std::mutex> g(view.mu_);
    revision = view.taskRevision_;
    if (const auto* built = view.taskCacheLocked()) cache = *built;
  }
  if (!cache) return;
  std::lock_guard<std::mutex> g(mu_);
  // An event may have arrived since the caller compared revisions. setTaskCacheLocked would stamp
  // the old cache with the new revision, so it is dropped here.
  if (closed_ || poison_ || revision != taskRevision_) return;
  setTaskCacheLocked(std::move(*cache));
}

}  // namespace security
