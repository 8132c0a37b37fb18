#include "security/engine.h"

#include <array>

#include "security/receipt.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {

constexpr std::array<std::string_view, 8> kReservedHandlers = {
    "security.writer.acquire", "security.writer.release", "security.writer.read",
    "security.task.resources", "security.task.prepare",   "security.result.read",
    "security.result.inspect", "agent.text.stop",
};
constexpr std::string_view kTextGenerate = "agent.text.generate";

bool validState(const std::string& s) { return s == "completed" || s == "failed" || s == "unknown"; }

Outcome unknownOutcome(const char* code) { return Outcome{"unknown", code, {}}; }

}  // namespace

bool reservedHandlerName(std::string_view action) {
  for (auto r : kReservedHandlers) {
    if (r == action) return true;
  }
  return action == kTextGenerate;
}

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
    if (!isActionID(name) || !h || !allowed) throw Rejected("invalid_handler");
  }
}

std::unique_ptr<Engine> Engine::NewEngine(const std::string& dir, std::string_view journalKey,
                                          std::string_view deviceKey, PolicySource source, Clock clock,
                                          std::map<std::string, Handler> handlers) {
  if (!source || !clock) throw Rejected("invalid_engine_context");
  checkHandlers(handlers, false);
  // The engine's own copy of the raw key lives in its signer and is wiped
  // when the engine closes.
  if (deviceKey.size() != 64) throw Rejected("invalid_signer");
  auto own = std::make_shared<Ed25519Signer>(deviceKey);
  auto engine = newEngine(dir, journalKey, own, std::move(source), std::move(clock), std::move(handlers));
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

  LocalPolicy p = e->snapshot();
  Engine* self = e.get();
  e->hooks_ = std::make_unique<TaskLedgerHooks>([self](std::string_view a) { return self->hasHandler(a); });
  JournalOptions options = journalOptions;
  if (!options.tasks) options.tasks = e->hooks_.get();
  e->journal_ = openJournal(dir, journalKey, options);
  try {
    e->journal_->policy(p, policyHash(p));
  } catch (...) {
    e->journal_->Close();
    throw;
  }
  return e;
}

Engine::~Engine() {
  try {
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

bool Engine::hasHandler(std::string_view action) const { return handlers_.find(action) != handlers_.end(); }

void Engine::requireOpen() const {
  if (closed_) throw Rejected("engine_closed");
}

LocalPolicy Engine::snapshot() {
  LocalPolicy live;
  try {
    live = source_();
  } catch (...) {
    throw Rejected("local_policy_unavailable");
  }
  // Work on a private copy that went through the canonical form, so a later
  // change of the source's value cannot reach a running request.
  LocalPolicy p;
  try {
    Strict(Canonical(live), p);
  } catch (...) {
    throw Rejected("invalid_local_policy");
  }
  p.Validate();
  for (const auto& [id, n] : p.networks) {
    if (n.managedWriter && !(n.writer == Writer{})) throw Rejected("managed_writer_config_conflict");
  }
  std::string publicKey;
  try {
    publicKey = signer_->publicKey();
  } catch (...) {
    throw Rejected("device_signer_mismatch");
  }
  if (publicKey.size() != 32 || Encode(publicKey) != p.deviceKey) throw Rejected("device_signer_mismatch");
  return p;
}

void Engine::syncPolicy(const LocalPolicy& p) {
  journal_->policy(p, policyHash(p));
  if (TextStopRegistry* registry = textStop_.load(std::memory_order_acquire)) registry->policy(p);
}

Signed Engine::receipt(const Verified& v, const LocalPolicy& p, const Outcome& o) {
  return SignWith(receiptFor(v, p, o), signer_.get());
}

Verified Engine::verify(const Request& request, const LocalPolicy& p, std::string_view payload, int64_t now) {
  return writerFence(*journal_, request, p, payload, now, *hooks_);
}

Signed Engine::storedAnswer(const ActionState& state, const Verified& v, const LocalPolicy& p) {
  if (state.digest != v.requestHash) throw Rejected("action_id_conflict");
  if (state.receipt) return *state.receipt;
  // Only the attempt is on record: the outcome cannot be known. This answer
  // is never stored.
  return receipt(v, p, unknownOutcome("unconfirmed_previous_dispatch"));
}

Signed Engine::Execute(const Request& request, std::string_view payloadView) {
  if (payloadView.size() > kMaxPayload) throw Rejected("invalid_context");
  std::string payload(payloadView);

  // A text stop goes to the registry without the engine mutex, so it is
  // served even while a handler of this engine runs.
  Command unverified;
  bool readable = false;
  try {
    Strict(Decode(request.command.body, -1), unverified);
    readable = true;
  } catch (const Rejected&) {
  }
  if (readable && unverified.action == "agent.text.stop") {
    TextStopRegistry* registry = textStop_.load(std::memory_order_acquire);
    MemoryStore* memory = textMemory_.load(std::memory_order_acquire);
    if (!registry || !memory) throw Rejected("task_text_stop_unsupported");
    return registry->request(request, payload, source_, clock_(), *memory);
  }

  std::lock_guard lock(mu_);
  requireOpen();
  VerificationMemo memo;
  return executeLocked(request, payload);
}

Signed Engine::executeLocked(const Request& request, const std::string& payload) {
  LocalPolicy p = snapshot();
  syncPolicy(p);
  Verified v = verify(request, p, payload, clock_());
  const Command& c = v.command;
  if (c.action == "security.result.read" || c.action == "security.result.inspect") {
    throw Rejected("recovery_requires_result_path");
  }
  journal_->policy(p, v.policyHash);

  const std::string key = stateKey(c);
  if (const ActionState* s = journal_->state(key)) return storedAnswer(*s, v, p);

  if (c.action == "security.writer.acquire" || c.action == "security.writer.release") {
    return changeWriter(v, p, request, payload);
  }
  if (c.action == "security.writer.read") return readWriter(v, p, request, payload);
  if (c.action == "security.task.prepare" || c.action == "security.task.resources") {
    // The task ledger's preparation and resource reads need a resource
    // source, which this engine does not have; no handler may stand in.
    throw Rejected("resource_readiness_unavailable");
  }

  const NetworkPolicy& n = p.networks.at(c.network);
  if (n.managedWriter && journal_->unresolved(c.network)) throw Rejected("writer_reconciliation_required");

  auto handler = handlers_.find(c.action);
  if (handler == handlers_.end()) throw Rejected("adapter_unavailable");
  if (preflight_) preflight_(v, payload);

  record attempt;
  attempt.kind = "attempt";
  attempt.id = key;
  attempt.digest = v.requestHash;
  if (n.taskFencing) {
    taskEffectKey effect = fencedEffectKey(*journal_, v);
    if (journal_->taskEffect(taskEffectIndex(effect))) throw Rejected("task_effect_already_recorded");
    attempt.taskEffect = std::move(effect);
  }
  journal_->append(attempt);

  // From here on the attempt is on record: a failure before the handler no
  // longer refuses the request, it becomes the failed outcome.
  Outcome outcome;
  bool ran = false;
  LocalPolicy q;
  try {
    if (preflight_) preflight_(v, payload);
    q = snapshot();
    syncPolicy(q);
    Verified again = verify(request, q, payload, clock_());
    journal_->policy(q, again.policyHash);
    ran = true;
  } catch (...) {
    outcome = Outcome{"failed", Code(std::current_exception()), {}};
  }
  if (ran) {
    std::string input = payload;
    if (q.networks.at(c.network).taskFencing) {
      // The handler sees only the effect's own input. A refusal here leaves
      // the attempt unresolved.
      const writerTransition* current = journal_->writer(c.network);
      input = taskEffectInput(payload, current && current->task ? taskFenceHash(*current->task) : std::string());
    }
    outcome = security::invoke(handler->second, c, input);
    if (!validState(outcome.state) || !isID(outcome.code) || outcome.payload.size() > kMaxPayload) {
      outcome = unknownOutcome("invalid_adapter_outcome");
    }
  }

  Signed signedReceipt = receipt(v, ran ? q : p, outcome);
  if (outcome.state != "unknown") {
    journal_->append(answerRecord("terminal", v, signedReceipt));
  }
  return signedReceipt;
}

Signed Engine::Result(const Request& request, std::string_view payload) {
  std::lock_guard lock(mu_);
  requireOpen();
  LocalPolicy p = snapshot();
  syncPolicy(p);
  Verified v = verify(request, p, payload, clock_());
  journal_->policy(p, v.policyHash);
  const ActionState* s = journal_->state(stateKey(v.command));
  if (!s) throw Rejected("result_unavailable");
  return storedAnswer(*s, v, p);
}

void Engine::WithIdleMetadata(const std::string& network, const std::function<void()>& apply) {
  std::lock_guard lock(mu_);
  if (closed_ || journal_->poisoned() || !apply || !isID(network)) throw Rejected("metadata_unavailable");
  if (journal_->unresolved(network)) throw Rejected("metadata_unresolved_actions");
  apply();
}

Signed Engine::reject(const Command& c, const Request& r, const std::string& op, const std::string& code) {
  std::lock_guard lock(mu_);
  requireOpen();
  if ((op != "execute" && op != "result" && op != "recover") || !isID(code)) throw Rejected("invalid_rejection");
  rejectionBody body{1, "channel-rejection", op, c.network, c.target, c.subject, c.id, requestHash(r), code, false};
  return SignWith(body, signer_.get());
}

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
  closed_ = true;
  if (TextStopRegistry* registry = textStop_.load(std::memory_order_acquire)) registry->close();
  if (ownKey_) ownKey_->close();
  ownKey_.reset();
  signer_.reset();
  if (journal_) journal_->Close();
}

}  // namespace security
