#include "security/task/task_runtime_controller.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "security/encoding.h"
#include "security/engine.h"
#include "security/rejected.h"
#include "security/task/gated_continuation.h"
#include "security/task/lease_refusal.h"
#include "security/task/resource_plan.h"
#include "security/task/task_text.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {

constexpr const char* kGenerate = "agent.text.generate";
constexpr const char* kRelease = "security.writer.release";

bool contains(const List<std::string>& xs, const std::string& x) {
  return std::find(xs.begin(), xs.end(), x) != xs.end();
}

// The store's pin of a device (empty when none), under the store's lock.
std::string storePin(MemoryStore& store, const std::string& device) {
  std::lock_guard<std::mutex> lock(store.mutex());
  return store.pinOf(device);
}

// The command of a request read without its signature; "" and false when
// it does not read.
bool commandOf(const Request& r, Command& out) {
  return CodeOf([&] { Strict(Decode(r.command.body, -1), out); }).empty();
}

// Whether a payload reads strictly as an effect envelope whose input is
// `input`, byte for byte.
bool envelopeHolds(std::string_view payload, const std::string& input) {
  TaskEffectEnvelope envelope;
  return strictlyDecodes(payload, envelope) && envelope.input == input;
}

// Whether the 64 bytes are an Ed25519 private key whose second half is the
// public key of its seed.
bool keyPairOK(std::string_view key) {
  if (key.size() != 64) return false;
  try {
    Ed25519Signer signer(key);
    const std::string probe = "task runtime signer check";
    return Ed25519Verify(key.substr(32), probe, signer.sign(probe));
  } catch (...) {
    return false;
  }
}

}  // namespace

std::unique_ptr<TaskRuntimeController> NewTaskRuntimeController(TaskRuntimeConfig config) {
  const size_t targets = config.preferredTargets.size();
  require(config.memory && config.signer && config.deliver && config.exchange && config.connector &&
              config.authorize && config.clock && config.readers.conversation && targets >= 1 &&
              targets <= kMaxPreferredTargets,
          "task_runtime_configuration");
  require(config.signer->size() == 64, "task_runtime_signer");
  require(keyPairOK(config.signer->view()), "task_runtime_signer");

  std::unique_ptr<TaskRuntimeController> c(new TaskRuntimeController());
  c->key_ = std::string(config.signer->view());
  const ResourcePlan draft = resourceCopy(config.draft, "task_runtime_draft", "task_runtime_draft");
  config.draft = draft;
  MemoryStore& store = *config.memory;

  require(draft.network == store.binding().network && isID(draft.actor) && draft.version == 1 &&
              !draft.participants.empty() && isID(draft.source.task) && isID(draft.source.conversation),
          "task_runtime_scope");
  c->actorPin_ = storePin(store, draft.actor);
  require(c->actorPin_ == Encode(c->key_.substr(32)), "task_runtime_signer");

  TaskTextContext current =
      PrepareTaskText(store, config.readers, draft.source.conversation, draft.source.task, {});
  require(static_cast<const TaskTextRequest&>(current) == draft.source && current.goalHash == draft.goalHash,
          "task_runtime_source");

  std::set<std::string> seen;
  for (const std::string& target : config.preferredTargets) {
    const ResourceRequirement* p = nullptr;
    for (const ResourceRequirement& q : draft.participants) {
      if (q.target == target) p = &q;
    }
    auto box = config.effectOutboxes.find(target);
    require(seen.insert(target).second && p && contains(p->fence.actions, kGenerate) &&
                box != config.effectOutboxes.end() && box->second,
            "task_runtime_target");
    const ChannelBinding& b = box->second->Binding();
    require(b.network == draft.network && b.local == draft.actor && b.peer == target &&
                b.peerSigningKey == storePin(store, target) && b.localSigningKey == c->actorPin_,
            "task_runtime_outbox");
  }

  // The stop precheck depends only on the plan's grants and the owner key,
  // so it is answered once.
  c->stopGranted_ = true;
  for (const ResourceRequirement& p : draft.participants) {
    Grant g;
    c->stopGranted_ = c->stopGranted_ && CodeOf([&] { openSigned(p.grant, config.root, g); }).empty() &&
                      contains(g.actions, "agent.text.stop");
  }
  // So does the release precheck of each participant: a lease outbox, an
  // acquisition that reads, and a grant that opens against the owner key and
  // allows the release of the acquired resource.
  for (const ResourceRequirement& p : draft.participants) {
    auto box = config.leaseOutboxes.find(p.target);
    Command acquisition;
    Grant g;
    if (box != config.leaseOutboxes.end() && box->second && commandOf(p.leaseRequest, acquisition) &&
        CodeOf([&] { openSigned(p.grant, config.root, g); }).empty() && contains(g.actions, kRelease) &&
        contains(g.resources, acquisition.resource)) {
      c->releaseGranted_.insert(p.target);
    }
  }
  c->binding_ = TaskRuntimeBinding{draft.actor, draft.network, draft.source.task, draft.source.conversation};
  c->config_ = std::move(config);
  return c;
}

TaskRuntimeController::~TaskRuntimeController() {
  Close();
  Wipe(key_);
}

TaskRuntimeStatus TaskRuntimeController::statusOf(const std::string& id, const std::string& phase,
                                                  const std::string& state, const std::string& code) const {
  TaskRuntimeStatus s;
  s.actor = binding_.actor;
  s.network = binding_.network;
  s.task = binding_.task;
  s.conversation = binding_.conversation;
  s.id = id;
  s.phase = phase;
  s.state = state;
  s.code = code;
  return s;
}

TaskRuntimeStatus TaskRuntimeController::viewStatus(const std::string& id, const ContinuationView& view) const {
  TaskRuntimeStatus s = statusOf(id, view.receiptVerified && !view.needsReceiverCheck ? "terminal" : "recovery_required",
                                 view.state, view.code);
  s.text = view.text;
  return s;
}

void TaskRuntimeController::reapLocked() {
  for (const std::thread::id& id : finished_) {
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != tasks_.end()) {
      it->join();
      tasks_.erase(it);
    }
  }
  finished_.clear();
}

TaskRuntimeStatus TaskRuntimeController::Start(const std::string& effectID) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !isID(effectID)) throw Rejected("task_runtime_held");
  if (!running_.empty()) {
    if (running_ != effectID) throw Rejected("task_runtime_busy");
    return results_.at(effectID);
  }
  // A terminal status never changes: a later start answers it and runs no
  // step, which could only read it again (or fail on a log that a failed
  // write left unusable).
  if (auto kept = results_.find(effectID); kept != results_.end() && kept->second.phase == "terminal") {
    return kept->second;
  }
  reapLocked();
  if (!runner_.joinable()) runner_ = std::thread([this] { runQueued(); });
  running_ = effectID;
  queued_ = effectID;
  TaskRuntimeStatus starting = statusOf(effectID, "starting", "unknown", "runtime_start_pending");
  results_[effectID] = starting;
  runWake_.notify_one();
  return starting;
}

void TaskRuntimeController::runQueued() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // An effect queued before Close still runs its step, which finds the
    // controller closed.
    runWake_.wait(lock, [this] { return !queued_.empty() || closed_; });
    if (queued_.empty()) break;
    const std::string effectID = std::move(queued_);
    queued_.clear();
    lock.unlock();
    TaskRuntimeStatus done;
    try {
      // The run's context never ends by itself: every exchange of the run
      // carries its own deadline, and the effect's session lives as long
      // as the run.
      done = step(CallContext{}, effectID);
    } catch (...) {
      done = statusOf(effectID, "recovery_required", "unknown", RefusalCode(std::current_exception()));
    }
    lock.lock();
    results_[effectID] = std::move(done);
    running_.clear();
  }
  lock.unlock();
  // Closed, with no step left: the selector and the gates are used by steps
  // alone, so this thread closes and frees them, holding no lock. Neither
  // Close nor the destructor then takes a lock that a step holds while it
  // dials a peer (which takes the Server mutex), and both can be called
  // under that mutex.
  if (selector_) selector_->Close();
  for (auto& g : gates_) g->Close();
  selector_.reset();
  gates_.clear();
}

bool TaskRuntimeController::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_.empty() || stopWG_ != 0 || !stopErrors_.empty()) return false;
  for (const std::string& id : stopWanted_) {
    auto known = results_.find(id);
    const bool ended = known != results_.end() && known->second.phase == "terminal";
    if (!ended && stopDelivered_.count(id) == 0) return false;
  }
  return true;
}

TaskRuntimeStatus TaskRuntimeController::Status(const std::string& effectID) {
  if (!isID(effectID)) throw Rejected("task_runtime_id");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw Rejected("task_runtime_held");
    if (auto it = results_.find(effectID); it != results_.end()) {
      TaskRuntimeStatus s = it->second;
      auto e = stopErrors_.find(effectID);
      s.stopError = e == stopErrors_.end() ? std::string() : e->second;
      return s;
    }
  }
  Prior p = prior(effectID);
  std::optional<TaskRuntimeStatus> found;
  if (p.record) {
    found = viewStatus(effectID, p.view);
  } else {
    // Only an effect that a step ended on the refusal is answered: the
    // acquisition belongs to the task, not to any one of its effects.
    const std::vector<const ResourceRequirement*> refused = refusedLeases();
    for (const ResourceRequirement* p : refused) {
      const auto [key, hash] = refusalMark(*p, effectID, "lease_refused");
      if (config_.leaseOutboxes.at(p->target)->leasePlanBound(key, hash)) {
        // A step records the refusal in the log before it marks the
        // effect; one that ended before the log kept refusals left none.
        recordRefusal(*p, "");
        found = refusedStatus(effectID);
        break;
      }
    }
    // The task has ended all the same, and the log must say so: a step
    // killed between the target's receipt and its write left no refusal.
    if (!found && !refused.empty()) recordRefusal(*refused.front(), "");
    // A task that ended on its lapsed lease, as its mark or the log's
    // record says: no effect of it that has no record can run.
    if (!found && lapseRecorded(effectID, false)) found = statusOf(effectID, "terminal", "failed", kLeaseLapsed);
  }
  if (!found) throw Rejected("task_runtime_not_found");
  if (found->phase == "terminal") {
    // A terminal status never changes. Kept as the effect's last one, it is
    // what a later Stop finds, so that a stop asked for an effect that has
    // ended is owed to no run.
    std::lock_guard<std::mutex> lock(mu_);
    results_.emplace(effectID, *found);
  }
  return *found;
}

TaskRuntimeController::Prior TaskRuntimeController::prior(const std::string& id) {
  Prior out;
  {
    MemoryStore& store = *config_.memory;
    std::lock_guard<std::mutex> lock(store.mutex());
    std::shared_ptr<const ContinuationReplay> replay =
        continuationStatesLocked(store, config_.readers, config_.root);
    // An effect the replay left out answers with the code it was left out with.
    if (auto left = replay->leftOut.find(binding_.actor + ":" + id);
        left != replay->leftOut.end() && left->second.task == binding_.task &&
        left->second.conversation == binding_.conversation) {
      throw Rejected(left->second.code);
    }
    for (const auto& [key, state] : replay->states) {
      const ContinuationView& v = state.view;
      if (v.task != binding_.task || v.conversation != binding_.conversation || v.id != id) continue;
      if (v.author != binding_.actor) throw Rejected("task_runtime_foreign_effect");
      out.view = v;
      out.record = state.record;
      break;
    }
  }
  if (out.record) {
    // The record must read strictly as its own encoding. Where the record
    // layer proves that it does, the record is that reading; otherwise the
    // encoding is read back.
    const std::string encoding = Canonical(*out.record);
    ContinuationRecord copy;
    if (json::ProvenRoundTrip(*out.record, encoding)) {
      copy = std::move(*out.record);
    } else if (!strictlyDecodes(encoding, copy)) {
      throw Rejected("task_runtime_evidence");
    }
    out.record = asContinuationIntent(std::move(copy));
  }
  return out;
}

TaskRuntimeStatus TaskRuntimeController::step(const CallContext& ctx, const std::string& effectID) {
  // A step verifies the same signed bytes many times over: the lease and
  // effect requests of the intent record are checked again for the result
  // record, which repeats them, the grants and the lease receipt on each
  // use, and each memory event right after it was signed. The memo lets
  // each exact (key, message, signature) pay for the curve arithmetic once
  // per step; every check still runs, and only successes are remembered.
  VerificationMemo memo;
  TaskRuntimeStatus status = stepAction(ctx, effectID, kGenerate, "", Canonical(config_.draft.source), nullptr);
  if (status.phase == "terminal" && !leasesReleased_) {
    leasesReleased_ = true;
    releaseLeases();
  }
  return status;
}

void TaskRuntimeController::releaseLeases() {
  for (const ResourceRequirement& p : config_.draft.participants) {
    try {
      releaseLease(p);
    } catch (...) {
      // The lease ends by itself at its expiry; the effect's outcome stands.
    }
  }
}

std::optional<Receipt> TaskRuntimeController::acquisitionAnswer(const ResourceRequirement& p) const {
  auto found = config_.leaseOutboxes.find(p.target);
  Command acquisition;
  if (found == config_.leaseOutboxes.end() || !found->second || !commandOf(p.leaseRequest, acquisition)) {
    return std::nullopt;
  }
  Outbox& box = *found->second;
  std::optional<OutboxEntry> entry;
  const std::string missing = CodeOf([&] { entry = box.Entry(acquisition.id); });
  if (missing == "outbox_missing") return std::nullopt;
  if (!missing.empty()) throw Rejected(missing);
  if (entry->phase != "terminal" || !entry->receipt) return std::nullopt;
  Receipt answer;
  openSigned(*entry->receipt, box.Binding().peerSigningKey, answer);
  return answer;
}

std::vector<const ResourceRequirement*> TaskRuntimeController::refusedLeases() const {
  std::vector<const ResourceRequirement*> out;
  for (const ResourceRequirement& p : config_.draft.participants) {
    const std::optional<Receipt> answer = acquisitionAnswer(p);
    if (answer && answer->outcome.state == "failed") out.push_back(&p);
  }
  return out;
}

std::pair<std::string, std::string> TaskRuntimeController::refusalMark(const ResourceRequirement& p,
                                                                       const std::string& effectID,
                                                                       const std::string& kind) const {
  return {Hash(Canonical(List<std::string>{kind, binding_.network, binding_.task, p.fence.attempt,
                                           p.target, effectID})),
          requestHash(p.leaseRequest)};
}

bool TaskRuntimeController::LeaseRefused() const { return !refusedLeases().empty(); }

bool TaskRuntimeController::SettleEndedUnrun() const {
  const std::vector<const ResourceRequirement*> refused = refusedLeases();
  if (!refused.empty()) {
    recordRefusal(*refused.front(), "");
    return true;
  }
  if (lapseRecorded("", true)) return true;
  // A lapse that no step has judged yet (the task was not started again
  // since its lease lapsed): only while nothing of the task was ever sent,
  // so no continuation of it in the log and no entry of its effect outboxes
  // past "prepared".
  if (sentAny()) return false;
  return endOnLapse(true) != nullptr;
}

bool TaskRuntimeController::sentAny() const {
  for (const auto& [target, box] : config_.effectOutboxes) {
    if (!box->AllPrepared()) return true;
  }
  MemoryStore& store = *config_.memory;
  std::lock_guard<std::mutex> lock(store.mutex());
  std::shared_ptr<const ContinuationReplay> replay = continuationStatesLocked(store, config_.readers, config_.root);
  for (const auto& [key, state] : replay->states) {
    if (state.view.author == binding_.actor && state.view.task == binding_.task) return true;
  }
  // One left out of the replay may be a continuation all the same.
  for (const auto& [key, left] : replay->leftOut) {
    if (key.starts_with(binding_.actor + ":") && left.task == binding_.task) return true;
  }
  return false;
}

LeaseRefusal TaskRuntimeController::refusalRecord(const ResourceRequirement& p, const std::string& code) const {
  Command acquisition;
  require(commandOf(p.leaseRequest, acquisition), "task_runtime_original");
  const OutboxEntry entry = config_.leaseOutboxes.at(p.target)->Entry(acquisition.id);
  require(entry.phase == "terminal" && entry.receipt && entry.via, "lease_acquisition_unconfirmed");
  LeaseRefusal refusal;
  refusal.version = 1;
  refusal.task = binding_.task;
  refusal.leaseRequest = p.leaseRequest;
  refusal.leasePayload = p.leasePayload;
  if (requestHash(*entry.via) != requestHash(p.leaseRequest)) refusal.leaseVia = *entry.via;
  refusal.leaseReceipt = *entry.receipt;
  // The target's pin, carried so that an installation holding the log
  // without pinning the target checks the receipt under it.
  refusal.targetKey = storePin(*config_.memory, p.target);
  refusal.code = code;
  return refusal;
}

void TaskRuntimeController::writeRefusal(const LeaseRefusal& refusal) const {
  Ed25519Signer signer(key_);
  RecordLeaseRefusal(*config_.memory, binding_.actor, binding_.conversation, &signer, refusal);
}

void TaskRuntimeController::recordRefusal(const ResourceRequirement& p, const std::string& code) const {
  writeRefusal(refusalRecord(p, code));
}

TaskRuntimeStatus TaskRuntimeController::refusedStatus(const std::string& effectID) const {
  return statusOf(effectID, "terminal", "failed", "resource_lease_receipt");
}

void TaskRuntimeController::releaseLease(const ResourceRequirement& p) {
  // One release per participant and attempt: a release prepared before a
  // crash is delivered (or recovered) as it stands, never signed anew.
  const std::string id =
      "release-" + Hash(Canonical(List<std::string>{binding_.network, binding_.task, p.fence.attempt, p.target}));
  if (releaseGranted_.count(p.target) == 0) return;
  const TaskRuntimeConfig& c = config_;
  Outbox& box = *c.leaseOutboxes.at(p.target);
  Command acquisition;
  if (!commandOf(p.leaseRequest, acquisition)) return;
  // The lease this run holds is the one its acquisition committed.
  const std::optional<Receipt> lease = acquisitionAnswer(p);
  const std::optional<TaskWriterCommit> committed =
      lease ? leaseCommittedTo(lease->outcome, binding_.actor, p.fence) : std::nullopt;
  if (!committed) return;
  const TaskWriterCommit& commit = *committed;

  std::optional<OutboxEntry> stored;
  const std::string missing = CodeOf([&] { stored = box.Entry(id); });
  if (missing == "outbox_missing") {
    const int64_t now = c.clock();
    if (now >= commit.writer.expires) return;
    const std::string payload = Canonical(WriterChange{2, commit.writer, 0, std::nullopt});
    Command release = acquisition;
    release.id = id;
    release.action = kRelease;
    release.epoch = commit.writer.epoch;
    release.issued = now;
    release.expires = now + kRuntimeCommandValidity;
    release.payloadHash = Hash(payload);
    box.Prepare(Request{p.grant, Sign(release, key_)}, payload);
  } else if (!missing.empty() || stored->phase == "terminal") {
    return;
  }
  c.deliver(CallContext::WithTimeout(kLeaseReleaseBudget), p.target, box, id);
}

void TaskRuntimeController::buildSelector(const CallContext& ctx) {
  const TaskRuntimeConfig& c = config_;
  std::vector<std::unique_ptr<ResourceAdmission>> made;
  made.push_back(acquireResourceLeases(ctx, c.memory.get(), c.readers, c.root, c.draft, key_, c.leaseOutboxes,
                                       c.deliver, c.exchange, c.clock, false));
  std::vector<RuntimeCandidate> candidates;
  for (size_t i = 0; i < c.preferredTargets.size(); ++i) {
    if (i > 0) {
      made.push_back(NewResourceAdmission(c.memory.get(), c.readers, c.root, key_, c.exchange, c.clock,
                                          made.front()->plan()));
    }
    candidates.push_back({c.preferredTargets[i], made.back().get()});
  }
  std::unique_ptr<RuntimeSelector> selector;
  try {
    selector = NewRuntimeSelector(candidates);
  } catch (...) {
    for (auto& g : made) g->Close();
    throw;
  }
  // Only a whole set is kept: a failure above leaves nothing, so the next
  // step starts this stage over (the lease outboxes resume what was sent).
  for (auto& g : made) gates_.push_back(std::move(g));
  selector_ = std::move(selector);
}

TaskRuntimeStatus TaskRuntimeController::stepAction(const CallContext& ctx, const std::string& effectID,
                                                    const std::string& action, const std::string& requiredTarget,
                                                    const std::string& input,
                                                    const BeforeAdmission& beforeAdmission) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw Rejected("task_runtime_held");
  }
  const TaskRuntimeConfig& c = config_;
  Prior p = prior(effectID);

  if (p.record) {
    // Recorded before: carried on from its continuation, never prepared
    // anew.
    const ContinuationRecord& record = *p.record;
    Command original;
    require(commandOf(record.original, original) && original.action == action &&
                envelopeHolds(record.payload, input) && (requiredTarget.empty() || original.target == requiredTarget),
            "task_runtime_original");
    if (p.view.receiptVerified && !p.view.needsReceiverCheck) return viewStatus(effectID, p.view);
    auto box = c.effectOutboxes.find(original.target);
    require(box != c.effectOutboxes.end() && box->second, "task_runtime_original_target");
    box->second->Prepare(record.original, record.payload);
    return runEntry(ctx, effectID, original.target, *box->second, nullptr, record);
  }

  // Nothing of the effect was sent. Once its lease has lapsed nothing of it
  // can be, and no step would ever pass the gates again: the effect ends
  // unrun instead of asking for recovery for good. Checked before the step,
  // which would only fail, and after a failure, which may have outlasted
  // the lease.
  if (std::optional<TaskRuntimeStatus> ended = lapsedEnding(effectID)) return *ended;
  try {
    return stepFresh(ctx, effectID, action, requiredTarget, input, beforeAdmission);
  } catch (...) {
    std::optional<TaskRuntimeStatus> ended = lapsedEnding(effectID);
    if (!ended) throw;
    return *ended;
  }
}

const ResourceRequirement* TaskRuntimeController::lapsedLease() const {
  const int64_t now = config_.clock();
  for (const ResourceRequirement& p : config_.draft.participants) {
    const std::optional<Receipt> lease = acquisitionAnswer(p);
    const std::optional<TaskWriterCommit> commit =
        lease ? leaseCommittedTo(lease->outcome, binding_.actor, p.fence) : std::nullopt;
    if (commit && now >= commit->writer.expires) return &p;
  }
  return nullptr;
}

const ResourceRequirement* TaskRuntimeController::lapseMarked(const std::string& effectID) const {
  for (const ResourceRequirement& p : config_.draft.participants) {
    auto box = config_.leaseOutboxes.find(p.target);
    if (box == config_.leaseOutboxes.end() || !box->second) continue;
    const auto [key, hash] = refusalMark(p, "", "lease_lapsed");
    if (box->second->leasePlanBound(key, hash)) return &p;
    if (effectID.empty()) continue;
    const auto [effectKey, effectHash] = refusalMark(p, effectID, "lease_lapsed");
    if (box->second->leasePlanBound(effectKey, effectHash)) return &p;
  }
  return nullptr;
}

const ResourceRequirement* TaskRuntimeController::lapseLogged() const {
  std::vector<LeaseRefusal> logged;
  {
    MemoryStore& store = *config_.memory;
    std::lock_guard<std::mutex> lock(store.mutex());
    logged = taskRefusalsLocked(store, config_.root, binding_.actor, binding_.conversation, binding_.task);
  }
  for (const LeaseRefusal& r : logged) {
    if (r.code != kLeaseLapsed) continue;
    for (const ResourceRequirement& p : config_.draft.participants) {
      auto box = config_.leaseOutboxes.find(p.target);
      if (box != config_.leaseOutboxes.end() && box->second &&
          requestHash(r.leaseRequest) == requestHash(p.leaseRequest)) {
        return &p;
      }
    }
  }
  return nullptr;
}

const ResourceRequirement* TaskRuntimeController::lapseRecorded(const std::string& effectID, bool strict) const {
  // The log first: it needs no outbox, so a lease outbox that a failed mark
  // left unusable still reads the task as ended.
  if (const ResourceRequirement* logged = lapseLogged()) {
    const auto [key, hash] = refusalMark(*logged, "", "lease_lapsed");
    try {
      config_.leaseOutboxes.at(logged->target)->bindLeasePlan(key, hash);
    } catch (...) {
      // The log's record holds the task ended; the mark is written by the
      // next call that can, and the node's settling reports the failure.
      if (strict) throw;
    }
    return logged;
  }
  const ResourceRequirement* marked = lapseMarked(effectID);
  if (!marked) return nullptr;
  try {
    recordRefusal(*marked, kLeaseLapsed);
  } catch (...) {
    // The mark holds the task ended here; the log's record is written by the
    // next call that can, and the node's settling reports the failure.
    if (strict) throw;
  }
  return marked;
}

const ResourceRequirement* TaskRuntimeController::endOnLapse(bool strict) const {
  const ResourceRequirement* lapsed = lapsedLease();
  if (!lapsed) return nullptr;
  // The mark first, then the log's record. Either one alone ends the task
  // for every later step, Status and settling, which write the other; no
  // step ever judges the lapse on the clock again once either exists, so a
  // clock stepped back after a failed write never lets the task run.
  // The record is read from the lease outbox before the mark is written: a
  // failed write leaves the outbox unusable.
  const LeaseRefusal record = refusalRecord(*lapsed, kLeaseLapsed);
  std::exception_ptr markFailed;
  try {
    const auto [key, hash] = refusalMark(*lapsed, "", "lease_lapsed");
    config_.leaseOutboxes.at(lapsed->target)->bindLeasePlan(key, hash);
  } catch (...) {
    markFailed = std::current_exception();
  }
  try {
    writeRefusal(record);
  } catch (...) {
    // Neither write landed: nothing ended the task.
    if (markFailed) std::rethrow_exception(markFailed);
    if (strict) throw;
  }
  if (markFailed && strict) std::rethrow_exception(markFailed);
  return lapsed;
}

std::optional<TaskRuntimeStatus> TaskRuntimeController::lapsedEnding(const std::string& effectID) {
  const TaskRuntimeStatus ended = statusOf(effectID, "terminal", "failed", kLeaseLapsed);
  if (lapseRecorded(effectID, false)) return ended;
  // The intent record is written before anything is sent, so with none the
  // target never saw the command; an entry past "prepared" would say
  // otherwise, and is left to its recovery.
  if (prior(effectID).record) return std::nullopt;
  for (const auto& target : config_.effectOutboxes) {
    std::optional<OutboxEntry> entry;
    const std::string missing = CodeOf([&] { entry = target.second->Entry(effectID); });
    if (missing == "outbox_missing") continue;
    if (!missing.empty()) throw Rejected(missing);
    if (entry->phase != "prepared") return std::nullopt;
  }
  if (endOnLapse(false)) return ended;
  return std::nullopt;
}

TaskRuntimeStatus TaskRuntimeController::stepFresh(const CallContext& ctx, const std::string& effectID,
                                                   const std::string& action, const std::string& requiredTarget,
                                                   const std::string& input,
                                                   const BeforeAdmission& beforeAdmission) {
  const TaskRuntimeConfig& c = config_;
  if (!selector_) {
    try {
      buildSelector(ctx);
    } catch (...) {
      // A lease that a target refused for good (its receipt is a failure)
      // ends the attempt: no effect command was signed, so none can ever
      // run, and the effect is known to have failed. The refused
      // participant's lease outbox records that for this effect before it
      // is reported.
      const std::vector<const ResourceRequirement*> refused = refusedLeases();
      if (refused.empty()) throw;
      recordRefusal(*refused.front(), "");
      const auto [key, hash] = refusalMark(*refused.front(), effectID, "lease_refused");
      config_.leaseOutboxes.at(refused.front()->target)->bindLeasePlan(key, hash);
      return refusedStatus(effectID);
    }
  }
  RuntimeSelection selection = selector_->Select(ctx);
  const ResourceRequirement* participant = nullptr;
  for (const ResourceRequirement& q : selection.gate->plan().participants) {
    if (q.target == selection.id) participant = &q;
  }
  require(participant && (requiredTarget.empty() || requiredTarget == selection.id) &&
              contains(participant->fence.actions, action),
          "task_runtime_tool_target");
  Outbox& outbox = *c.effectOutboxes.at(selection.id);

  bool prepared = false;
  for (const auto& [target, box] : c.effectOutboxes) {
    try {
      box->Entry(effectID);
    } catch (const Rejected& e) {
      if (e.code() == "outbox_missing") continue;
      throw;
    }
    if (target != selection.id) throw Rejected("task_runtime_prepared_target_changed");
    prepared = true;
  }
  if (beforeAdmission) beforeAdmission();

  if (!prepared) {
    const std::string payload = Canonical(selection.gate->FreezeEffect(selection.id, input));
    // The gate checked this lease receipt under the target's pin when it
    // was built and read the writer it commits; the outbox's peer key is
    // that pin (checked when the controller was made), so the same receipt
    // under it reads as that writer.
    Writer writer;
    const ResourceLease* held = selection.gate->heldLease(selection.id);
    if (held && held->evidence.pin == outbox.Binding().peerSigningKey &&
        held->evidence.receipt == participant->leaseReceipt) {
      writer = held->writer;
    } else {
      Receipt lease;
      openSigned(participant->leaseReceipt, outbox.Binding().peerSigningKey, lease);
      TaskWriterCommit commit;
      require(strictlyDecodes(lease.outcome.payload, commit), "task_runtime_lease");
      writer = commit.writer;
    }
    const int64_t now = c.clock();
    const int64_t expires = std::min(writer.expires, now + kRuntimeCommandValidity);
    require(now < expires, "task_runtime_lease_expired");
    Grant grant;
    require(CodeOf([&] { openSigned(participant->grant, c.root, grant); }).empty(), "task_runtime_grant");
    require(!participant->fence.resources.empty(), "task_runtime_tool_target");
    Command command;
    command.version = 1;
    command.kind = "command";
    command.network = binding_.network;
    command.id = effectID;
    command.subject = binding_.actor;
    command.target = selection.id;
    command.grantID = grant.id;
    command.grantRevision = grant.revision;
    command.action = action;
    command.resource = participant->fence.resources.front();
    command.epoch = writer.epoch;
    command.issued = now;
    command.expires = expires;
    command.payloadHash = Hash(payload);
    outbox.Prepare(Request{participant->grant, Sign(command, key_)}, payload);
  }

  const OutboxEntry entry = outbox.Entry(effectID);
  Command bound;
  require(commandOf(entry.request, bound) && bound.action == action && envelopeHolds(entry.payload, input),
          "task_runtime_prepared_input_changed");
  if (beforeAdmission) beforeAdmission();

  ContinuationRecord record;
  record.leaseRequest = participant->leaseRequest;
  record.leasePayload = participant->leasePayload;
  record.leaseReceipt = participant->leaseReceipt;
  record.leaseVia = participant->leaseVia;
  return runEntry(ctx, effectID, selection.id, outbox, &selection, record);
}

TaskRuntimeStatus TaskRuntimeController::runEntry(const CallContext& ctx, const std::string& id,
                                                  const std::string& target, Outbox& outbox,
                                                  const RuntimeSelection* selection,
                                                  const ContinuationRecord& record) {
  const OutboxEntry entry = outbox.Entry(id);
  RuntimeSession rs;
  struct Closer {
    RuntimeSession& rs;
    ~Closer() {
      if (rs.close) rs.close();
    }
  } closer{rs};
  if (entry.phase != "terminal") {
    rs = config_.connector->Connect(ctx, target);
    require(rs.session && rs.close, "task_runtime_connection");
  }
  Command command;
  require(commandOf(entry.request, command), "task_runtime_original");
  // From here a stop can be delivered. An entry already terminal has no
  // generation left to stop: it is only bound, and nothing is sent inline.
  if (command.action == kGenerate) bindStop(id, entry, entry.phase != "terminal");

  Ed25519Signer signer(key_);
  TaskActionContext task;
  task.leaseVia = record.leaseVia;
  task.memory = config_.memory.get();
  task.readers = &config_.readers;
  task.author = binding_.actor;
  task.conversation = binding_.conversation;
  task.task = binding_.task;
  task.ownerKey = config_.root;
  task.signer = &signer;
  const RecoveryAuthorizer authorize = config_.authorize(target);
  if (selection) {
    selection->Run(ctx, &outbox, rs.session.get(), id, authorize, task, record.leaseRequest, record.leasePayload,
                   record.leaseReceipt);
  } else {
    RunContinuation(outbox, ctx, rs.session.get(), id, authorize, task, record.leaseRequest, record.leasePayload,
                    record.leaseReceipt);
  }
  Prior after = prior(id);
  return viewStatus(id, after.view);
}

void TaskRuntimeController::Close() {
  std::vector<std::thread> tasks;
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    stopDone_.wait(lock, [this] { return stopWG_ == 0; });
    tasks = std::move(tasks_);
    tasks_.clear();
    finished_.clear();
    runWake_.notify_all();
  }
  // The runner ends the step under way (a start queued before the close
  // finds the controller closed), closes the selector and the gates and
  // ends; no step runs without it.
  if (runner_.joinable()) runner_.join();
  for (std::thread& t : tasks) t.join();
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

}  // namespace security
