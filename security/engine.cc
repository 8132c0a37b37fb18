/*
 * Executes signed commands under the live local policy and answers with signed receipts. Execute
 * takes a policy snapshot, records it in the journal and verifies the request; then it returns a
 * stored answer, serves a reserved action, or appends an attempt, runs the handler and appends the
 * receipt. Result makes the same checks but answers from the journal alone. One mutex serialises
 * this work, and text stops go around it through two atomic pointers. The attempt must be recorded
 * before the handler starts, so that a repeat finds it and does not run the effect again.
 */
#include "security/engine.h"

#include <array>

#include "security/receipt.h"
#include "security/rejected.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {

constexpr std::array<std::string_view, 8> kReservedHandlers = {
    "security.writer.acquire", "security.writer.release", "security.writer.read",
    "security.task.resources", "security.task.prepare",   "security.result.read",
    "security.result.inspect", "agent.text.stop",
};
// Kept out of the array because taskText lifts the reservation for this one name in checkHandlers.
constexpr std::string_view kTextGenerate = "agent.text.generate";

bool validState(const std::string& s) { return s == "completed" || s == "failed" || s == "unknown"; }

Outcome unknownOutcome(const char* code) { return Outcome{"unknown", code, {}}; }

}  // namespace

// Marks a refusal that came from the peer: its code x becomes "peer_rejected:x". Other exceptions
// fall through to Code, which gives their own code or internal_error. The pointer must not be
// null, as rethrow_exception requires.
std::string RefusalCode(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const AuthenticatedRejection& peer) {
    return "peer_rejected:" + peer.code();
  } catch (...) {
  }
  return Code(e);
}

bool reservedHandlerName(std::string_view action) {
  for (auto r : kReservedHandlers) {
    if (r == action) return true;
  }
  return action == kTextGenerate;
}

// A handler that throws may already have done part of its work, so the outcome is unknown and not
// failed.
Outcome invoke(const Handler& h, const Command& c, std::string_view payload) {
  try {
    return h(c, payload);
  } catch (...) {
    return unknownOutcome("adapter_panic");
  }
}

// The handler table checks shared by both constructors.
static void checkHandlers(const std::map<std::string, Handler>& handlers, bool taskText) {
  for (const auto& [name, h] : handlers) {
    bool allowed = !reservedHandlerName(name) || (taskText && name == kTextGenerate);
    // An empty handler is refused here, since calling it would throw only after an attempt had
    // been recorded.
    if (!isActionID(name) || !h || !allowed) throw Rejected("invalid_handler");
  }
}

std::unique_ptr<Engine> Engine::NewEngine(const std::string& dir, std::string_view journalKey,
                                          std::string_view deviceKey, PolicySource source, Clock clock,
                                          std::map<std::string, Handler> handlers, bool taskText) {
  if (!source || !clock) throw Rejected("invalid_engine_context");
  checkHandlers(handlers, taskText);
  // The engine's own copy of the raw key lives in its signer and is wiped
  // when the engine closes.
  if (deviceKey.size() != 64) throw Rejected("invalid_signer");
  // The same signer is held twice, as signer_ for signing and as ownKey_ so that Close can close
  // it. An engine made directly through newEngine has no ownKey_, and Close then only drops its
  // reference to the caller's signer.
  auto own = std::make_shared<Ed25519Signer>(deviceKey);
  auto engine =
      newEngine(dir, journalKey, own, std::move(source), std::move(clock), std::move(handlers), taskText);
  engine->ownKey_ = std::move(own);
  return engine;
}

std::unique_ptr<Engine> Engine::newEngine(const std::string& dir, std::string_view journalKey,
                                          std::shared_ptr<const Signer> signer, PolicySource source, Clock clock,
                                          std::map<std::string, Handler> handlers, bool taskText,
                                          const JournalOptions& journalOptions) {
  if (!signer || !source || !clock) throw Rejected("invalid_engine_context");
  checkHandlers(handlers, taskText);
  std::unique_ptr<Engine> e(new Engine());
  for (auto& [name, h] : handlers) e->handlers_.emplace(name, std::move(h));
  e->signer_ = std::move(signer);
  e->source_ = std::move(source);
  e->clock_ = std::move(clock);

  std::string hash;
  // Taken before the journal is opened, so an unusable policy or a signer that does not match its
  // device key stops construction with no journal open.
  LocalPolicy p = e->snapshot(hash);
  Engine* self = e.get();
  // The hooks hold a bare pointer to the engine. The engine owns them and lives on the heap, so
  // the address stays the same when the unique_ptr is returned.
  e->hooks_ = std::make_unique<TaskLedgerHooks>([self](std::string_view a) { return self->hasHandler(a); });
  JournalOptions options = journalOptions;
  if (!options.tasks) options.tasks = e->hooks_.get();
  e->journal_ = openJournal(dir, journalKey, options);
  try {
    e->journal_->policy(p, hash);
  } catch (...) {
    // The engine is destroyed as the exception leaves, and its destructor calls Close as well, so
    // the journal's Close runs twice on this path.
    e->journal_->Close();
    throw;
  }
  return e;
}

Engine::~Engine() {
  try {
    // An error while closing is swallowed here; a caller that needs to see it must call Close
    // itself.
    Close();
  } catch (...) {
  }
}

void Engine::setTextStop(TextStopRegistry* registry, MemoryStore* memory) {
  std::lock_guard lock(mu_);
  // The store first: a stop that sees the registry sees its store too.
  textMemory_.store(memory, std::memory_order_release);
  textStop_.store(registry, std::memory_order_release);
}

void Engine::setPreflight(Preflight preflight) {
  std::lock_guard lock(mu_);
  preflight_ = std::move(preflight);
}

LocalPolicy Engine::currentPolicy() {
  std::lock_guard lock(mu_);
  requireOpen();
  return snapshot();
}

std::shared_ptr<const LocalPolicy> Engine::currentSnapshot() {
  std::lock_guard lock(mu_);
  requireOpen();
  std::string hash;
  return sharedSnapshot(hash);
}

TextStopRegistry* Engine::textStopRegistry() { return textStop_.load(std::memory_order_acquire); }

bool Engine::hasHandler(std::string_view action) const { return handlers_.find(action) != handlers_.end(); }

// closed_ changes under mu_, so callers hold that mutex when they ask.
void Engine::requireOpen() const {
  if (closed_) throw Rejected("engine_closed");
}

LocalPolicy Engine::snapshot() {
  std::string hash;
  return snapshot(hash);
}

LocalPolicy Engine::snapshot(std::string& hash) { return *sharedSnapshot(hash); }

// Yields a checked, immutable copy of the live policy and sets hash to the hash of its canonical
// form. The source is asked on each call, even when the remembered copy ends up being used, so a
// policy change is seen by the next snapshot.
std::shared_ptr<const LocalPolicy> Engine::sharedSnapshot(std::string& hash) {
  LocalPolicy live;
  try {
    live = source_();
  } catch (...) {
    throw Rejected("local_policy_unavailable");
  }
  // Work on a private copy that went through the canonical form, so a later
  // change of the source's value cannot reach a running request.
  std::shared_ptr<const LocalPolicy> p;
  {
    // The same content as last time, field by field: its canonical form is
    // the remembered one, so the same copy, already checked, without writing
    // the value again.
    std::lock_guard lock(memoMu_);
    if (memo_ && json::SameEncoding(live, memo_->live)) {
      p = memo_->copy;
      hash = memo_->hash;
    }
  }
  if (!p) {
    std::string canonical;
    try {
      canonical = Canonical(live);
    } catch (...) {
      throw Rejected("invalid_local_policy");
    }
    auto copy = std::make_shared<LocalPolicy>();
    try {
      Strict(canonical, *copy);
    } catch (...) {
      throw Rejected("invalid_local_policy");
    }
    // Outside the try blocks, so a refusal by Validate keeps its own code where the two steps
    // above report invalid_local_policy.
    copy->Validate();
    for (const auto& [id, n] : copy->networks) {
      // A network with a managed writer must leave the configured writer at its default, so that
      // the policy cannot name a second one beside it.
      if (n.managedWriter && !(n.writer == Writer{})) throw Rejected("managed_writer_config_conflict");
    }
    // Hashes the canonical form of the copy and not of live, because policyHashOf is given the
    // copy and must arrive at the same hash.
    std::string copyCanonical = Canonical(*copy);
    hash = Hash(copyCanonical);
    p = std::move(copy);
    std::lock_guard lock(memoMu_);
    // Stored only after the checks on the policy have passed, so a later match cannot bring back a
    // refused one. live is moved from here and must not be read afterwards.
    memo_ = PolicyMemo{std::move(live), p, std::move(copyCanonical), hash};
  }
  // Done even when the copy is a remembered one, since the memo covers the policy and says nothing
  // about the signer.
  std::string publicKey;
  try {
    publicKey = signer_->publicKey();
  } catch (...) {
    throw Rejected("device_signer_mismatch");
  }
  if (publicKey.size() != 32 || Encode(publicKey) != p->deviceKey) throw Rejected("device_signer_mismatch");
  return p;
}

// Spares the hashing when p is the remembered policy. Otherwise the hash is computed without
// replacing the memo, as p need not be the live policy.
std::string Engine::policyHashOf(const LocalPolicy& p) {
  std::string canonical = Canonical(p);
  {
    std::lock_guard lock(memoMu_);
    if (memo_ && memo_->copyCanonical == canonical) return memo_->hash;
  }
  return Hash(canonical);
}

void Engine::syncPolicy(const LocalPolicy& p) { syncPolicy(p, policyHashOf(p)); }

void Engine::syncPolicy(const LocalPolicy& p, const std::string& hash) {
  // The journal comes first: if it throws, the text stop registry is not told of the policy.
  journal_->policy(p, hash);
  if (TextStopRegistry* registry = textStop_.load(std::memory_order_acquire)) registry->policy(p);
}

Signed Engine::receipt(const Verified& v, const LocalPolicy& p, const Outcome& o) {
  return SignWith(receiptFor(v, p, o), signer_.get());
}

Verified Engine::verify(const Request& request, const LocalPolicy& p, std::string_view payload, int64_t now) {
  DecodedRequest decoded(request);
  return verify(decoded, p, policyHashOf(p), payload, now);
}

Verified Engine::verify(DecodedRequest& request, const LocalPolicy& p, const std::string& hash,
                        std::string_view payload, int64_t now) {
  return writerFence(*journal_, request, p, hash, payload, now, *hooks_);
}

// Gives a repeated request its earlier answer without running anything. The digest binds an action
// key to one exact request, so reusing the key for a different request is a conflict and not a
// repeat.
Signed Engine::storedAnswer(const ActionState& state, const Verified& v, const LocalPolicy& p) {
  if (state.digest != v.requestHash) throw Rejected("action_id_conflict");
  if (state.receipt) return *state.receipt;
  // Only the attempt is on record: the outcome cannot be known. This answer
  // is never stored.
  return receipt(v, p, unknownOutcome("unconfirmed_previous_dispatch"));
}

Signed Engine::Execute(const Request& request, std::string_view payloadView) {
  // The request is decoded here once; every later check reads this form.
  DecodedRequest decoded(request);
  return Execute(decoded, payloadView);
}

Signed Engine::Execute(DecodedRequest& decoded, std::string_view payloadView) {
  if (payloadView.size() > kMaxPayload) throw Rejected("invalid_context");
  // An owned copy, so the bytes that are verified are the bytes the handler receives, whatever
  // happens to the caller's buffer.
  std::string payload(payloadView);
  const Request& request = decoded.request();

  // A text stop goes to the registry without the engine mutex, so it is
  // served even while a handler of this engine runs.
  const Command* unverified = nullptr;
  // A command that cannot be read leaves the pointer null, and the request goes on to the full
  // verification under the mutex.
  try {
    unverified = &decoded.unverifiedCommand();
  } catch (const Rejected&) {
  }
  // The command is not verified yet, so its action serves only to choose the route; the whole
  // request is handed to the registry with the live policy.
  if (unverified && unverified->action == "agent.text.stop") {
    TextStopRegistry* registry = textStop_.load(std::memory_order_acquire);
    // Loaded after the registry, the reverse of the order in which setTextStop stores them.
    // Swapping the loads could pair a new registry with an old store.
    MemoryStore* memory = textMemory_.load(std::memory_order_acquire);
    if (!registry || !memory) throw Rejected("task_text_stop_unsupported");
    return registry->request(request, payload, source_, clock_(), *memory);
  }

  std::lock_guard lock(mu_);
  requireOpen();
  // Stays alive through executeLocked, which verifies the same request twice.
  VerificationMemo memo;
  return executeLocked(decoded, payload);
}

Signed Engine::executeLocked(DecodedRequest& decoded, const std::string& payload) {
  const Request& request = decoded.request();
  std::string hash;
  std::shared_ptr<const LocalPolicy> current = sharedSnapshot(hash);
  const LocalPolicy& p = *current;
  // The policy is recorded before the request is judged, so it reaches the journal even if the
  // request is then refused.
  syncPolicy(p, hash);
  Verified v = verify(decoded, p, hash, payload, clock_());
  const Command& c = v.command;
  if (c.action == "security.result.read" || c.action == "security.result.inspect") {
    throw Rejected("recovery_requires_result_path");
  }
  journal_->policy(p, v.policyHash);

  const std::string key = stateKey(c);
  // Comes before every kind of dispatch, so a repeat gets its recorded answer for writer changes
  // too, and even when the handler is no longer registered.
  if (const ActionState* s = journal_->state(key)) return storedAnswer(*s, v, p);

  // An engine limited to the core records runs only its handlers.
  if (journal_->coreRecordsOnly() && handlers_.count(c.action) == 0) throw Rejected("adapter_unavailable");
  if (c.action == "security.writer.acquire" || c.action == "security.writer.release") {
    return changeWriter(v, p, request, payload);
  }
  if (c.action == "security.writer.read") return readWriter(v, p, request, payload);
  if (c.action == "security.task.prepare") return readTaskPreparation(v, p, request, payload);
  if (c.action == "security.task.resources") return readTaskResources(v, p, request, payload);

  const NetworkPolicy& n = p.networks.at(c.network);
  // While an action of a managed network has no settled outcome, no further handler runs there.
  // The reserved actions above have already returned and are not held back by this.
  if (n.managedWriter && journal_->unresolved(c.network)) throw Rejected("writer_reconciliation_required");

  auto handler = handlers_.find(c.action);
  if (handler == handlers_.end()) throw Rejected("adapter_unavailable");
  // A refusal here leaves nothing on record, so the same request can be sent again. The second
  // call below happens after the attempt is written and turns a refusal into a failed outcome.
  if (preflight_) preflight_(v, payload);

  record attempt;
  attempt.kind = "attempt";
  attempt.id = key;
  attempt.digest = v.requestHash;
  if (n.taskFencing) {
    taskEffectKey effect = fencedEffectKey(*journal_, v);
    // The state lookup above catches a repeat of the same action key; this one catches the same
    // task effect arriving under another key.
    if (journal_->taskEffect(taskEffectIndex(effect))) throw Rejected("task_effect_already_recorded");
    attempt.taskEffect = std::move(effect);
  }
  // The point of no return: from here a repeat finds the attempt, and without a receipt it is
  // answered with unconfirmed_previous_dispatch.
  journal_->append(attempt);

  // From here on the attempt is on record: a failure before the handler no
  // longer refuses the request, it becomes the failed outcome.
  Outcome outcome;
  bool ran = false;
  std::shared_ptr<const LocalPolicy> q;
  try {
    if (preflight_) preflight_(v, payload);
    std::string again;
    // Policy and clock may have moved on since the first check, so both are read afresh and the
    // request is verified again just before the handler runs.
    q = sharedSnapshot(again);
    syncPolicy(*q, again);
    Verified second = verify(decoded, *q, again, payload, clock_());
    journal_->policy(*q, second.policyHash);
    // Set last, so it is true only when every check above has passed. The code below relies on q
    // only in that case and otherwise signs the receipt under p.
    ran = true;
  } catch (...) {
    // The handler has not started, so the outcome is a certain failure and can be stored as final.
    outcome = Outcome{"failed", Code(std::current_exception()), {}};
  }
  if (ran) {
    std::string input = payload;
    if (q->networks.at(c.network).taskFencing) {
      // The handler sees only the effect's own input. A refusal here leaves
      // the attempt unresolved.
      const writerTransition* current = journal_->writer(c.network);
      input = taskEffectInput(payload, current && current->task ? taskFenceHash(*current->task) : std::string());
    }
    outcome = security::invoke(handler->second, c, input);
    // What a handler returns is checked like any input. By now it may have acted, so a bad state,
    // code or payload size makes the outcome unknown and not failed.
    if (!validState(outcome.state) || !isID(outcome.code) || outcome.payload.size() > kMaxPayload) {
      outcome = unknownOutcome("invalid_adapter_outcome");
    }
  }

  Signed signedReceipt = receipt(v, ran ? *q : p, outcome);
  // An unknown outcome gets a receipt but no terminal record, so the attempt stays open. A final
  // one is appended before it is returned, so the caller does not receive a final answer that the
  // journal lacks.
  if (outcome.state != "unknown") {
    journal_->append(answerRecord("terminal", v, signedReceipt));
  }
  return signedReceipt;
}

Signed Engine::Result(const Request& request, std::string_view payload) {
  DecodedRequest decoded(request);
  return Result(decoded, payload);
}

Signed Engine::Result(DecodedRequest& decoded, std::string_view payload) {
  std::lock_guard lock(mu_);
  requireOpen();
  std::string hash;
  std::shared_ptr<const LocalPolicy> current = sharedSnapshot(hash);
  const LocalPolicy& p = *current;
  syncPolicy(p, hash);
  Verified v = verify(decoded, p, hash, payload, clock_());
  journal_->policy(p, v.policyHash);
  const ActionState* s = journal_->state(stateKey(v.command));
  // Nothing is run on this path: without a record there is no answer, and with a bare attempt the
  // answer is the unknown outcome.
  if (!s) throw Rejected("result_unavailable");
  return storedAnswer(*s, v, p);
}

void Engine::RecordLivePolicy() {
  std::lock_guard lock(mu_);
  requireOpen();
  std::string hash;
  std::shared_ptr<const LocalPolicy> live = sharedSnapshot(hash);
  syncPolicy(*live, hash);
}

void Engine::WithIdleMetadata(const std::string& network, const std::function<void()>& apply) {
  std::lock_guard lock(mu_);
  if (closed_ || journal_->poisoned() || !apply || !isID(network)) throw Rejected("metadata_unavailable");
  if (journal_->unresolved(network)) throw Rejected("metadata_unresolved_actions");
  // Runs with the mutex held, so no handler of this engine can start until it returns. An
  // exception from it goes to the caller.
  apply();
}

Signed Engine::reject(const Command& c, const Request& r, const std::string& op, const std::string& code) {
  std::lock_guard lock(mu_);
  requireOpen();
  if ((op != "execute" && op != "result" && op != "recover") || !isID(code)) throw Rejected("invalid_rejection");
  // Names the operation, the command's identifiers and the hash of the request, so the signature
  // covers one refusal of one request. The closing false is outcomeKnown, and openRejection
  // accepts no other value.
  rejectionBody body{1, "channel-rejection", op, c.network, c.target, c.subject, c.id, requestHash(r), code, false};
  return SignWith(body, signer_.get());
}

// The counterpart of reject. The signature is checked first; then each field is compared with the
// caller's own command and request, so a genuine refusal of another request or operation is not
// accepted for this one.
AuthenticatedRejection openRejection(const Signed& s, std::string_view key, const Command& c, const Request& r,
                                     const std::string& op) {
  rejectionBody body;
  openSigned(s, key, body);
  if (body.version != 1 || body.kind != "channel-rejection" || body.operation != op || body.network != c.network ||
      body.device != c.target || body.subject != c.subject || body.id != c.id ||
      body.requestHash != requestHash(r) || !isID(body.code) || body.outcomeKnown) {
    throw Rejected("channel_rejection_binding");
  }
  return AuthenticatedRejection(body.code);
}

void Engine::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Set before anything is released, so an exception further down still leaves an engine that
  // refuses work, and a second call returns at once.
  closed_ = true;
  if (TextStopRegistry* registry = textStop_.load(std::memory_order_acquire)) registry->close();
  // Present only when NewEngine made the engine from a raw key.
  if (ownKey_) ownKey_->close();
  ownKey_.reset();
  signer_.reset();
  // Null when construction failed before the journal was opened and the destructor got here.
  if (journal_) journal_->Close();
}

}  // namespace security
