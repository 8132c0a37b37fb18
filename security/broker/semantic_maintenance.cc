/*
 * Keeps one network's embedding index up to date from a background thread that does at most one
 * small piece of work per tick. A step picks a conversation, plans what of it lacks an embedding,
 * encodes that batch locally and commits it signed with the device key. The worker's state is
 * guarded by the server mutex, which the step releases while planning and encoding. Foreground
 * work, memory writes and session pauses cancel the step's context or move the memory epoch, and
 * the step checks both whenever it takes the mutex back. The status request reads the same state
 * and checks it against the live memory, configuration and profile.
 */
#include "security/broker/semantic_maintenance.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "security/broker/memory_ops.h"
#include "security/broker/reply.h"
#include "security/broker/semantic_installation.h"
#include "security/broker/wire.h"
#include "security/memory/recall.h"
#include "security/memory/store.h"
#include "security/semantic/embedding_maintenance.h"
#include "security/semantic/encoder.h"
#include "security/semantic/session.h"

namespace security {
namespace {

// A catalog with more conversations than this blocks the worker with "embedding_scope_budget"
// before anything is planned.
constexpr size_t kMaxCatalog = 1024;
constexpr const char* kNotes = "notes";
constexpr const char* kScope = "local_conversation";

class SteadyTicker final : public MaintenanceTicker {
 public:
  explicit SteadyTicker(std::chrono::nanoseconds interval)
      : interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval)),
        next_(std::chrono::steady_clock::now()) {}
  bool next(const std::stop_token& stop) override {
    const auto now = std::chrono::steady_clock::now();
    // Deadlines advance from the previous deadline, not from the end of the step, so short steps
    // cause no drift. With a 10 s interval and a step running from second 10 to 35, the deadline
    // 20 is moved to 35 and the one after is 45.
    next_ += interval_;
    // A step that outlasted its interval is followed by the next tick at
    // once, never by a burst of the missed ones.
    if (next_ < now) next_ = now;
    std::unique_lock lock(mu_);
    // The predicate is constantly false, so a spurious wakeup goes back to waiting; the wait ends
    // at the deadline or on a stop request.
    cv_.wait_until(lock, stop, next_, [] { return false; });
    return !stop.stop_requested();
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// Whether this installation may write the configuration's log: it is not
// read-only and its pin for this device is the policy's device key.
bool writable(const Server& s, const memoryConfig& config) {
  if (config.readOnly) return false;
  // A device without a pin counts as not writable, the same as one pinned to another key.
  auto pin = config.pins.find(s.Policy.device);
  return pin != config.pins.end() && pin->second == s.Policy.deviceKey;
}

MemoryHeads minimumOf(const memoryConfig& config) {
  return MemoryHeads(config.minimumHeads.begin(), config.minimumHeads.end());
}

// The profile as the worker uses it; the per-call encoder its load builds
// is dropped at once.
SemanticMemoryInstallation loadProfile(Server& s, const std::string& network) {
  std::shared_ptr<LocalEmbeddingEncoder> unused;
  // The load still validates in full, including the hashing of the pinned files, so each step and
  // each status request for the worker's network pays for it.
  return loadSemanticMemoryInstallation(s, network, unused);
}

// A canonical text that is wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { Wipe(text); }
};

}  // namespace

std::unique_ptr<MaintenanceTicker> IntervalTicker(std::chrono::nanoseconds interval) {
  return std::make_unique<SteadyTicker>(interval);
}

SemanticMaintenanceWorker::SemanticMaintenanceWorker(Server& s, std::string network, MaintenanceTiming timing)
    : s_(s), network_(std::move(network)), timing_(std::move(timing)) {
  status_.enabled = true;
  status_.scope = kScope;
  report("waiting", "embedding_idle_wait");
}

// The thread uses this object, so it must be stopped and joined before the members are destroyed.
SemanticMaintenanceWorker::~SemanticMaintenanceWorker() {
  cancel();
  wait();
}

void SemanticMaintenanceWorker::start(std::chrono::nanoseconds interval) {
  std::shared_ptr<MaintenanceTicker> ticker = timing_.ticker(interval);
  // The ticker gets the run's stop token, so cancel() ends a wait between ticks at once instead of
  // after the interval.
  loop_ = std::thread([this, ticker] {
    while (ticker->next(run_.context().stop)) semanticMaintenanceStep();
  });
}

// Each step's context is linked to the run's, so this also ends a step that is planning or
// encoding.
void SemanticMaintenanceWorker::cancel() { run_.cancel(); }

// Caller holds the server mutex, which guards active_. The context stays registered here; the step
// itself forgets it once it has the mutex again.
void SemanticMaintenanceWorker::cancelActive() {
  if (active_) active_->cancel();
}

// Must not be called with the server mutex held: a step in progress takes that mutex again before
// it can finish, and the join would never return. joinMu_ and the joinable test let several
// callers wait, the later ones finding nothing to join.
void SemanticMaintenanceWorker::wait() {
  std::lock_guard lock(joinMu_);
  if (loop_.joinable()) loop_.join();
}

void SemanticMaintenanceWorker::clearRetry() { retryAt_ = {}; }

void SemanticMaintenanceWorker::pause(const std::string& op) {
  if (active_) {
    active_->cancel();
    ++status_.interruptions;
    status_.lastInterruption = op;
  }
  report("paused", "embedding_foreground");
}

void SemanticMaintenanceWorker::memoryWriteOccurredLocked(const std::string& network, const std::string& op) {
  if (network != network_) return;
  // The new epoch makes a running step discard its result, since its plan was made from the older
  // history. The activity time below restarts the quiet period.
  ++s_.memoryEpoch;
  s_.memoryLastActivity = now();
  if (active_) {
    active_->cancel();
    ++status_.interruptions;
    status_.lastInterruption = op;
    report("paused", "embedding_source_changed");
  } else {
    report("waiting", "embedding_history_changed");
  }
}

void SemanticMaintenanceWorker::report(const std::string& phase, const std::string& code) {
  status_.phase = phase;
  status_.code = code;
  // The last failure outlives the phase: later "waiting" or "ready" reports leave it in place.
  if (phase == "blocked") status_.lastFailure = code;
  status_.updated = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void SemanticMaintenanceWorker::blocked(std::exception_ptr e) { report("blocked", Code(e)); }

// Reports a finished scan. Held conversations don't make it "blocked": the phase is still "ready",
// and the code and documents are those of the first held entry.
void SemanticMaintenanceWorker::reportScanned() {
  if (held_.empty()) {
    status_.heldDocuments = List<RecallHeldDocument>();
    return report("ready", "embedding_conversation_current");
  }
  status_.conversation = held_.begin()->first;
  status_.heldDocuments = List<RecallHeldDocument>(held_.begin()->second.documents);
  report("ready", held_.begin()->second.code);
}

void SemanticMaintenanceWorker::semanticMaintenanceStep() {
  // A busy server is never waited for; the tick is dropped and the next one tries again.
  std::unique_lock lock(s_.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (s_.closed || run_.ended()) return;
  if (s_.semanticSessionManaged && !s_.semanticSessionActive) return report("paused", "embedding_owner_inactive");
  const auto started = now();
  // With a quiet time of 30 s, activity at second 100 holds steps back until second 130, and each
  // further write starts the count again.
  if (s_.memoryForeground > 0 || started - s_.memoryLastActivity < timing_.quiet) {
    return report("paused", "embedding_foreground");
  }
  // Returns without a report, so the code of the encoding failure that set the delay is not
  // overwritten here.
  if (started < retryAt_) return;

  SemanticMemoryInstallation profile;
  Server::OpenedMemory opened;
  MemoryHeads heads;
  MemoryHeads minimum;
  std::vector<ConversationListing> catalog;
  size_t noteCount = 0;
  try {
    profile = loadProfile(s_, network_);
    opened = s_.openMemory(network_);
    if (!writable(s_, opened.config)) throw Rejected("embedding_writer_denied");
    heads = opened.store->Heads();
  } catch (...) {
    return blocked(std::current_exception());
  }
  std::string headsHash = recallHeadsHash(heads);
  // Scan results hold for one state of the log. When the heads move, every conversation is due
  // again, while the cursors are kept; the zero count forces the catalog to be read anew.
  if (headsHash != heads_) {
    heads_ = std::move(headsHash);
    scanned_.clear();
    held_.clear();
    catalogCount_ = 0;
  }
  try {
    minimum = minimumOf(opened.config);
    opened.store->CheckHeads(minimum);
    // The test for a positive count matters: just after a reset both sizes are 0 and would
    // otherwise pass for a completed scan.
    if (catalogCount_ > 0 && scanned_.size() == catalogCount_) return reportScanned();
    catalog = opened.store->ConversationCatalog(minimum);
  } catch (...) {
    return blocked(std::current_exception());
  }
  if (catalog.empty()) return report("waiting", "embedding_no_sources");
  if (catalog.size() > kMaxCatalog) return report("blocked", "embedding_scope_budget");
  catalogCount_ = catalog.size();

  // Takes turns: the first id after the last one chosen, or the front again at the end. With a, c
  // and f listed, c is followed by f and f by a; an id that has left the list still marks its
  // place.
  auto after = std::find_if(catalog.begin(), catalog.end(),
                            [&](const ConversationListing& c) { return c.id > conversation_; });
  std::string chosen = after == catalog.end() ? catalog.front().id : after->id;
  try {
    noteCount = opened.store->AccountNoteCount();
  } catch (...) {
    return blocked(std::current_exception());
  }
  // Notes go ahead of the rotation while their number differs from the one recorded when they were
  // last planned to the end. If 3 was recorded and there are now 5, notes are chosen step after
  // step until their plan comes back empty.
  if (noteCount > 0 && noteCount != notePriorityCount_) chosen = kNotes;
  conversation_ = chosen;
  // The position has already moved on, so the next tick looks at another conversation rather than
  // this one again.
  if (scanned_.count(chosen)) return;

  auto stepContext = std::make_shared<LinkedContext>(std::initializer_list<const CallContext*>{&run_.context()});
  // Registered before the mutex is released, so that a pause, a write or a session suspension can
  // reach this step from then on.
  active_ = stepContext;
  const uint64_t epoch = s_.memoryEpoch;
  auto known = cursor_.find(chosen);
  const std::string cursor = known == cursor_.end() ? std::string() : known->second;
  report("planning", "embedding_source_planning");
  lock.unlock();

  // Ends the step context and forgets it on every way out once the lock is
  // held again.
  struct EndStep {
    SemanticMaintenanceWorker& w;
    std::shared_ptr<LinkedContext> context;
    bool armed = true;
    ~EndStep() {
      if (!armed) return;
      context->cancel();
      // Compares first, so that a context registered by someone else is not dropped.
      if (w.active_ == context) w.active_.reset();
    }
  };

  EmbeddingRefresh refresh;
  EmbeddingWork work;
  std::exception_ptr planFailure;
  try {
    work = PlanEmbeddingMaintenance(*opened.store, chosen, profile.process.modelHash, cursor, opened.config.ownerKey,
                                    profile.process.dimensions, minimum, refresh);
  } catch (...) {
    planFailure = std::current_exception();
  }

  lock.lock();
  {
    // Declared after the mutex is taken and in an inner block, so on every return the guard runs
    // while the mutex is still held.
    EndStep end{*this, stepContext};
    // The epoch catches what the other tests can miss, such as a change that began and ended while
    // the mutex was free.
    auto overtaken = [&] {
      return s_.closed || stepContext->ended() || s_.memoryForeground > 0 || s_.memoryEpoch != epoch;
    };
    if (overtaken()) return report("paused", "embedding_cancelled");
    status_.conversation = chosen;
    status_.documents = refresh.documents;
    status_.indexed = refresh.reused;
    status_.written = 0;
    status_.heldDocuments = List<RecallHeldDocument>(work.heldDocuments);
    // A conversation that records hold back is held once what of it can be
    // indexed is: it is not planned again until the heads move. A record
    // that leaves documents incomplete holds only those; an unfinished task
    // or a record the gate refuses holds the whole conversation.
    std::string held = work.held;
    if (planFailure) {
      held = Code(planFailure);
      // A failure that concerns just this conversation is treated as a hold, so the others still
      // get their turn. Any other failure blocks the step and leaves the conversation unscanned,
      // to be planned again.
      if (!embeddingConversationHold(held)) return blocked(planFailure);
    }
    if (work.Empty()) {
      if (chosen == kNotes) notePriorityCount_ = noteCount;
      scanned_.insert(chosen);
      if (held.empty()) return report("ready", "embedding_conversation_current");
      held_[chosen] = Held{held, work.heldDocuments};
      return report("ready", held);
    }
    // Stored before the encoding, so the next plan of this conversation gets this cursor even if
    // the batch is cancelled or fails.
    cursor_[chosen] = work.Cursor();
    std::optional<SecretBytes> deviceKey;
    try {
      deviceKey.emplace(s_.credentials.deviceKey());
    } catch (...) {
      return report("blocked", "embedding_writer_denied");
    }

    std::function<LocalEmbeddingBatch(const std::vector<std::string>&)> encode;
    try {
      if (profile.keepWarm) {
        std::shared_ptr<LocalEmbeddingSession> session = s_.semanticSession;
        // The warm session is shared with memory runs, so it must belong to this network and match
        // the stored profile; vectors of another model must not enter the index.
        if (!session || s_.semanticSessionNetwork != network_ || !session->Matches(profile.process)) {
          throw Rejected("embedding_session_scope");
        }
        // The closure owns copies of the session pointer and the context, because it runs after
        // the mutex is released.
        CallContext context = stepContext->context();
        encode = [session, context](const std::vector<std::string>& texts) {
          return session->Encode(context, "passage", texts);
        };
      } else {
        std::shared_ptr<LocalEmbeddingEncoder> encoder =
            NewLocalProcessEmbeddingEncoderContext(stepContext->context(), profile.process);
        encode = [encoder](const std::vector<std::string>& texts) { return encoder->encode("passage", texts); };
      }
    } catch (...) {
      return blocked(std::current_exception());
    }
    // The configuration and profile as they stand before encoding, compared again before the
    // commit. The configuration's text includes the owner key and is therefore wiped.
    WipedText configJSON{Canonical(opened.config)};
    const std::string profileJSON = Canonical(profile);
    ++status_.attempts;
    report("indexing", "embedding_local_encoding");
    // The step context stays active while the lock is released: a
    // foreground operation or a write cancels the encoding through it.
    end.armed = false;
    lock.unlock();

    LocalEmbeddingBatch batch;
    std::exception_ptr encodeFailure;
    try {
      batch = encode(work.Texts());
    } catch (...) {
      encodeFailure = std::current_exception();
    }

    lock.lock();
    EndStep finish{*this, stepContext};
    // Tested before the encoding failure: a cancelled encoding usually fails too, and must be
    // reported as a pause without starting the retry delay.
    if (overtaken()) return report("paused", "embedding_cancelled");
    if (encodeFailure) {
      blocked(encodeFailure);
      // Only a failed encoding waits for the retry time; the other blocked outcomes are tried
      // again on the next tick. clearRetry() lifts the delay when a session is lent anew.
      retryAt_ = now() + timing_.retry;
      return;
    }
    try {
      memoryConfig current;
      // Called for the configuration it reads; the returned path is not needed.
      semanticInstallationPath(s_, network_, current);
      WipedText currentJSON{Canonical(current)};
      SemanticMemoryInstallation currentProfile = loadProfile(s_, network_);
      if (currentJSON.text != configJSON.text || Canonical(currentProfile) != profileJSON) {
        throw Rejected("embedding_installation_changed");
      }
      Ed25519Signer signer(deviceKey->view());
      int64_t written = CommitEmbeddingMaintenance(*opened.store, s_.Policy.device, opened.config.ownerKey, work,
                                                   batch, &signer);
      status_.written = written;
      // Starts from the reused count set after planning: 40 reused and 8 written give 48.
      status_.indexed += written;
    } catch (...) {
      return blocked(std::current_exception());
    }
    report("waiting", "embedding_batch_committed");
  }
}

// One worker per server, with a positive interval. The profile and memory are loaded here for
// their refusals, so a broken installation fails the start instead of showing up later as a
// blocked worker.
void startSemanticMaintenance(Server& s, const std::string& network, std::chrono::nanoseconds interval,
                              const MaintenanceTiming& timing) {
  std::lock_guard lock(s.mu);
  if (s.closed || s.semanticMaintenance || interval <= std::chrono::nanoseconds(0)) {
    throw Rejected("embedding_maintenance_setup");
  }
  loadProfile(s, network);
  s.openMemory(network);
  auto worker = std::make_shared<SemanticMaintenanceWorker>(s, network, timing);
  s.semanticMaintenance = worker;
  worker->start(interval);
}

// Null when there is no worker or it is of another type; callers must test for it.
SemanticMaintenanceWorker* maintenanceWorkerLocked(Server& s) {
  return dynamic_cast<SemanticMaintenanceWorker*>(s.semanticMaintenance.get());
}

// Takes no lock itself, so the caller must hold the server mutex. Changes go to a copy of the
// worker's status, and later checks override earlier ones: a profile failure replaces a denied
// writer, which replaces a failed head check.
Reply memoryIndexStatus(Server& s, const Wire& request) {
  if (!onlyKeys(request, [](Wire& w) {
        w.op.clear();
        w.network.clear();
      })) {
    throw Rejected("embedding_status_fields");
  }
  memoryConfig config = s.loadMemoryConfig(request.network);
  MemoryIndexStatus index;
  index.phase = "disabled";
  index.code = "embedding_maintenance_disabled";
  index.scope = kScope;
  SemanticMaintenanceWorker* worker = maintenanceWorkerLocked(s);
  if (worker && worker->network() == request.network) {
    index = worker->statusLocked();
    auto set = [&](const std::string& phase, const std::string& code) {
      index.phase = phase;
      index.code = code;
    };
    // Looks at the memory only if it is already open; a status request does not open it.
    auto open = s.memory.find(request.network);
    if (open != s.memory.end()) {
      MemoryHeads heads;
      std::string failure = CodeOf([&] {
        heads = open->second->Heads();
        open->second->CheckHeads(minimumOf(config));
      });
      if (!failure.empty()) {
        set("blocked", failure);
      } else if (index.phase == "ready" && recallHeadsHash(heads) != worker->headsLocked()) {
        set("waiting", "embedding_history_changed");
      }
    }
    if (!writable(s, config)) set("blocked", "embedding_writer_denied");
    std::string failure = CodeOf([&] { loadProfile(s, request.network); });
    if (!failure.empty()) set("blocked", failure);
  }
  Reply r;
  r["network"] = reply::text(request.network);
  r["index"] = reply::record(index);
  r["execution_authorized"] = reply::boolean(false);
  return r;
}

void SemanticMemoryServices::memoryWriteOccurredLocked(Server& s, const std::string& network, const std::string& op) {
  if (SemanticMaintenanceWorker* worker = maintenanceWorkerLocked(s)) worker->memoryWriteOccurredLocked(network, op);
}

Reply SemanticMemoryServices::memoryIndexStatus(Server& s, const Wire& request) {
  return security::memoryIndexStatus(s, request);
}

void SemanticMemoryServices::startSemanticMaintenance(Server& s, const std::string& network,
                                                      std::chrono::nanoseconds interval) {
  security::startSemanticMaintenance(s, network, interval, timing);
}

}  // namespace security
