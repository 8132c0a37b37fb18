#include "security/peer/outbox.h"

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/protected.h"
#include "security/receipt.h"
#include "security/rejected.h"

namespace security {
namespace {


bool emptyRequest(const Request& r) {
  return r.grant.body.empty() && r.grant.signature.empty() && r.command.body.empty() && r.command.signature.empty();
}

// The payload of every recovery read of the entry's request.
std::string recoveryPayload(const Request& original) { return Canonical(RecoveryQuery{1, original}); }

// The command of a stored request, decoded without checking its signature
// (the pair check of that request did, or does next).
Command storedCommand(const Request& r) { return Strict<Command>(Decode(r.command.body, -1)); }

// A recovery request for the entry's command `entry`: a result read of the
// same resource under another id, small enough for the channel.
void checkRecoveryRequest(const Request& recovery, const Command& rc, const Command& entry) {
  if (rc.action != kResultRead || rc.resource != entry.resource || rc.id == entry.id ||
      Canonical(recovery).size() > kMaxRecoveryJSON) {
    fail("outbox_recovery_binding");
  }
}

bool outcomeState(const std::string& s) { return s == "completed" || s == "failed" || s == "unknown"; }

}  // namespace

ChannelBinding stableBinding(ChannelBinding b) {
  b.keyID = std::string(kOutboxScopeLabel);
  return b;
}

LineChain outboxChain(std::string_view key, const std::string& scope) {
  return LineChain(key, [scope](uint64_t sequence, const std::string& previous) {
    return Canonical(outboxAAD{1, scope, sequence, previous});
  });
}

void validateEntry(const OutboxEntry& e, const ChannelBinding& b) {
  const Command c = pairCommand(b, e.request, e.payload, true);
  if (e.version != 1 || e.id != c.id || !isID(e.id) || c.action == kResultRead) fail("outbox_entry_denied");
  const std::string& p = e.phase;
  if (p != "prepared" && p != "inflight" && p != "uncertain" && p != "terminal") fail("outbox_phase_denied");
  if (p == "prepared" && (e.via || e.receipt)) fail("outbox_invalid_prepared");
  if (p == "inflight" && e.receipt) fail("outbox_invalid_inflight");
  if ((p == "uncertain" || p == "terminal") && (!e.via || !e.receipt)) fail("outbox_receipt_required");
  if (!e.via) return;

  const Command via = storedCommand(*e.via);
  const std::string viaHash = requestHash(*e.via);
  if (viaHash == requestHash(e.request)) {
    // The entry's own request, after a first dispatch.
    if (via.action == kResultRead) fail("outbox_recovery_binding");
  } else {
    checkRecoveryRequest(*e.via, via, c);
    pairCommand(b, *e.via, recoveryPayload(e.request), true);
  }
  if (!e.receipt) return;
  const Receipt r = VerifyReceipt(*e.receipt, b.peerSigningKey, via, viaHash);
  if (!outcomeState(r.outcome.state)) fail("outbox_receipt_state");
  if (!isID(r.outcome.code) || r.outcome.payload.size() > kMaxPayload) fail("outbox_receipt_outcome");
  if ((p == "terminal") != (r.outcome.state != "unknown")) fail("outbox_receipt_phase");
}

Outcome outboxOutcome(const OutboxEntry& e, const ChannelBinding& b) {
  if (!e.via || !e.receipt) fail("outbox_receipt_required");
  return VerifyReceipt(*e.receipt, b.peerSigningKey, storedCommand(*e.via), requestHash(*e.via)).outcome;
}

Outbox::Outbox(const ChannelBinding& stable, std::string_view key, const OutboxOptions& options)
    : ops_(options.files ? options.files : &systemFileOps()),
      maxRecords_(options.maxRecords),
      beforeExchange_(options.beforeExchange),
      binding_(stable),
      scope_(Hash(Canonical(stable))) {
  chain_.emplace(outboxChain(key, scope_));
}

// Freeing the cipher contexts of the chain cleanses the key schedule; the
// files close and the lock is released with files_.
Outbox::~Outbox() = default;

std::unique_ptr<Outbox> OpenOutbox(const std::string& dir, std::string_view key, const ChannelBinding& b,
                                   const OutboxOptions& options) {
  if (key.size() != AEAD::kKeyBytes) fail("invalid_outbox_key");
  const ChannelBinding stable = stableBinding(b);
  if (!validContext(Context{1, "command", stable.network, stable.local, stable.peer, stable.keyID})) {
    fail("invalid_outbox_binding");
  }
  (void)Decode(stable.localSigningKey, 32);
  (void)Decode(stable.peerSigningKey, 32);

  std::unique_ptr<Outbox> o(new Outbox(stable, key, options));
  o->files_ = openPrivateLog(dir, kOutboxLock, kOutboxLog, {"unsafe_outbox_directory", "outbox_in_use"});
  // From here on every way out closes the files and releases the lock
  // through the destructor. A last line without its newline was being
  // written when the writer stopped: it was never acknowledged, and the
  // exchange it would have announced never began. Every other damage is
  // refused by the replay.
  cutUnterminatedTail(o->files_.log(), "outbox_recovery_required");
  o->replay();
  if (o->chain_->sequence() == 0) {
    std::lock_guard lock(o->mu_);
    o->append(outboxRecord{"identity", "", std::nullopt, std::nullopt});
  }
  return o;
}

void Outbox::replay() {
  LineReader reader(files_.log());
  std::string_view line;
  std::string plaintext;
  for (;;) {
    LineReader::Result res = reader.next(line);
    if (res == LineReader::Result::end) return;
    if (res != LineReader::Result::line || chain_->sequence() >= maxRecords_) fail("outbox_recovery_required");
    if (chain_->open(line, plaintext) != LineChain::Fault::none) fail("outbox_recovery_required");
    try {
      outboxRecord rec;
      Strict(plaintext, rec);
      Effect effect = check(rec);
      commit(rec, std::move(effect));
    } catch (const std::exception&) {
      // Whatever the record rule said, the log as a whole cannot be used.
      fail("outbox_recovery_required");
    }
    chain_->advance(line);
    length_ += off_t(line.size());
  }
}

const OutboxEntry* Outbox::find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void Outbox::requireUsable() const {
  if (closed_ || poison_) fail("outbox_held");
}

Outbox::Effect Outbox::check(const outboxRecord& rec) const {
  const std::string& k = rec.kind;
  if (k != "cycle_stop" && !rec.cycleStop.empty()) fail("outbox_record_denied");
  if (k == "identity") {
    if (chain_->sequence() != 0 || !entries_.empty() || rec.entry || rec.leasePlan) fail("outbox_identity_conflict");
    return {};
  }
  if (k == "lease_plan") {
    if (rec.entry || !rec.leasePlan || !isHashID(rec.leasePlan->key) || !isHashID(rec.leasePlan->hash) ||
        leasePlans_.count(rec.leasePlan->key) != 0) {
      fail("outbox_lease_plan_invalid");
    }
    return {};
  }
  if (k == "cycle_stop") {
    if (rec.entry || rec.leasePlan || !isHashID(rec.cycleStop) || cycleStops_.count(rec.cycleStop) != 0) {
      fail("outbox_cycle_stop_invalid");
    }
    return {};
  }
  if ((k != "entry" && k != "transition") || !rec.entry || rec.leasePlan) fail("outbox_record_denied");

  OutboxEntry next = *rec.entry;
  const OutboxEntry* old = find(next.id);
  if (k == "transition") {
    if (old == nullptr || !emptyRequest(next.request) || !next.payload.isNull()) fail("outbox_delta_denied");
    next.request = old->request;
    next.payload = old->payload;
  } else if (old != nullptr) {
    fail("outbox_duplicate_prepare");
  }
  validateEntry(next, binding_);
  if (k == "entry") {
    if (next.phase != "prepared") fail("outbox_missing_prepare");
    return Effect{std::move(next)};
  }
  if (requestHash(next.request) != requestHash(old->request) || next.payload != old->payload ||
      old->phase == "terminal" || next.phase == "prepared") {
    fail("outbox_transition_denied");
  }
  if (old->phase == "prepared" && (next.phase != "inflight" || next.via || next.receipt)) {
    fail("outbox_first_dispatch_denied");
  }
  // Once in flight, a new announcement is a recovery, never the request
  // itself again.
  if (next.phase == "inflight" && next.via && requestHash(*next.via) == requestHash(next.request)) {
    fail("outbox_transition_denied");
  }
  return Effect{std::move(next)};
}

void Outbox::commit(const outboxRecord& rec, Effect effect) {
  if (effect.entry) {
    std::string id = effect.entry->id;
    entries_.insert_or_assign(std::move(id), std::move(*effect.entry));
  } else if (rec.kind == "lease_plan") {
    leasePlans_[rec.leasePlan->key] = rec.leasePlan->hash;
  } else if (rec.kind == "cycle_stop") {
    cycleStops_.insert(rec.cycleStop);
  }
}

void Outbox::append(outboxRecord rec) {
  std::vector<outboxRecord> one;
  one.push_back(std::move(rec));
  appendAll(std::move(one));
}

void Outbox::appendAll(std::vector<outboxRecord> records) {
  if (closed_ || poison_ || records.size() > maxRecords_ || chain_->sequence() > maxRecords_ - records.size()) {
    fail("outbox_held");
  }
  // Check every record exactly as a replay will read it back, so a refused
  // record never reaches the log and the state after this append equals the
  // state after the next open.
  // Where the record layer proves that the strict read of a record's text
  // gives the record back, the record itself is that reading and the text
  // is the line's plaintext; otherwise the text is read back and the
  // reading encoded again.
  std::vector<outboxRecord> stored(records.size());
  std::vector<std::optional<std::string>> proven(records.size());
  std::vector<Effect> effects;
  effects.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    outboxRecord& rec = records[i];
    if (rec.kind == "entry" && rec.entry && find(rec.entry->id) != nullptr) {
      rec.kind = "transition";
      rec.entry->request = Request{};
      rec.entry->payload = Bytes();
    }
    std::string plaintext = Canonical(rec);
    if (plaintext.size() > kMaxLineBytes) fail("outbox_oversize");
    if (json::ProvenRoundTrip(rec, plaintext)) {
      stored[i] = std::move(rec);
      proven[i] = std::move(plaintext);
    } else {
      Strict(plaintext, stored[i]);
    }
    effects.push_back(check(stored[i]));
  }
  // Each line is sealed after the one before it, so from the second on the
  // chain has moved past what the log holds: any failure from here on
  // leaves the outbox poisoned.
  std::string data;
  std::vector<size_t> ends;
  try {
    for (size_t i = 0; i < stored.size(); ++i) {
      std::string line = chain_->seal(proven[i] ? *proven[i] : Canonical(stored[i]));
      if (line.size() > kMaxLineBytes) {
        if (i > 0) poison_ = true;
        fail("outbox_oversize");
      }
      data += line;
      ends.push_back(data.size());
      if (i + 1 < stored.size()) chain_->advance(line);
    }
  } catch (...) {
    if (stored.size() > 1) poison_ = true;
    throw;
  }
  // A failed append is cut back, so the next open finds the log as it was
  // before these records.
  if (!appendDurably(*ops_, files_.log(), length_, data)) {
    poison_ = true;
    fail("outbox_commit_failed");
  }
  length_ += off_t(data.size());
  for (size_t i = 0; i < stored.size(); ++i) commit(stored[i], std::move(effects[i]));
  const size_t lastBegin = ends.size() > 1 ? ends[ends.size() - 2] : 0;
  chain_->advance(std::string_view(data).substr(lastBegin));
}

std::optional<outboxRecord> Outbox::preparedRecord(const Request& r, std::string_view payload,
                                                   std::string& id) const {
  const Command c = pairCommand(binding_, r, payload, true);
  id = c.id;
  if (const OutboxEntry* old = find(c.id)) {
    if (requestHash(old->request) == requestHash(r) && std::string_view(old->payload) == payload) {
      return std::nullopt;
    }
    fail("action_id_conflict");
  }
  OutboxEntry e;
  e.version = 1;
  e.id = c.id;
  e.request = r;
  e.payload = Bytes(std::string(payload));
  e.phase = "prepared";
  validateEntry(e, binding_);
  // Its recovery must always fit the channel.
  if (recoveryPayload(r).size() > kMaxRecoveryJSON) fail("outbox_request_oversize");
  return outboxRecord{"entry", "", std::move(e), std::nullopt};
}

std::string Outbox::Prepare(const Request& r, std::string_view payload) {
  // The pair check, the entry rules and the record check each verify the
  // request's envelopes: the signatures are verified once.
  VerificationMemo memo;
  std::lock_guard lock(mu_);
  requireUsable();
  std::string id;
  if (std::optional<outboxRecord> rec = preparedRecord(r, payload, id)) append(std::move(*rec));
  return id;
}

OutboxEntry Outbox::Entry(const std::string& id) {
  std::lock_guard lock(mu_);
  requireUsable();
  const OutboxEntry* e = find(id);
  if (e == nullptr) fail("outbox_missing");
  return *e;
}

bool Outbox::AllPrepared() {
  std::lock_guard lock(mu_);
  requireUsable();
  for (const auto& [id, e] : entries_) {
    if (e.phase != "prepared") return false;
  }
  return true;
}

Outcome Outbox::Run(Conn::Deadline deadline, SecureSession* session, const std::string& id,
                    const RecoveryAuthorizer& authorize) {
  return run(deadline, session, id, authorize, false);
}

Outcome Outbox::Reconcile(Conn::Deadline deadline, SecureSession* session, const std::string& id,
                          const RecoveryAuthorizer& authorize) {
  return run(deadline, session, id, authorize, true);
}

Outcome Outbox::run(Conn::Deadline deadline, SecureSession* session, const std::string& id,
                    const RecoveryAuthorizer& authorize, bool resultOnly) {
  // Every record this run writes is checked with the entry rules, which
  // verify the request, the via and the receipt again: each signature is
  // verified once.
  VerificationMemo memo;
  std::lock_guard lock(mu_);
  if (closed_ || poison_ || session == nullptr) fail("outbox_held");
  if (stableBinding(session->Binding()) != binding_) fail("outbox_session_mismatch");
  const OutboxEntry* found = find(id);
  if (found == nullptr) fail("outbox_missing");
  OutboxEntry e = *found;
  const Command c = pairCommand(binding_, e.request, e.payload, true);
  if (c.action == kResultInspect) fail("inspection_requires_readonly_path");
  if (e.phase == "terminal") return outboxOutcome(e, binding_);

  const bool dispatch = !resultOnly && e.phase == "prepared";
  std::string operation;
  Request sent;
  std::string sentPayload;
  if (e.phase == "prepared") {
    // The departure from "prepared" is durable before anything is sent, so
    // no later run can send this request again.
    e.phase = "inflight";
    append(outboxRecord{"entry", "", e, std::nullopt});
  }
  if (dispatch) {
    operation = "execute";
    sent = e.request;
    sentPayload = e.payload;
  } else {
    if (!authorize) fail("recovery_authorizer_required");
    const RecoveryQuery query{1, e.request};
    Request recovery = authorize(query);
    std::string payload = Canonical(query);
    const Command rc = pairCommand(binding_, recovery, payload, true);
    pairCommand(binding_, e.request, e.payload, true);
    checkRecoveryRequest(recovery, rc, c);
    e.phase = "inflight";
    e.via = recovery;
    e.receipt.reset();
    append(outboxRecord{"entry", "", e, std::nullopt});
    operation = "recover";
    sent = std::move(recovery);
    sentPayload = std::move(payload);
  }
  if (beforeExchange_) beforeExchange_(operation, e);

  // A failed exchange writes nothing: the entry keeps the phase recorded
  // above.
  ReceiptEvidence answer = session->exchangeEvidence(deadline, operation, sent, sentPayload);
  e.via = std::move(sent);
  e.receipt = answer.signedReceipt;
  e.phase = answer.receipt.outcome.state == "unknown" ? "uncertain" : "terminal";
  try {
    validateEntry(e, binding_);
  } catch (...) {
    // The peer answered with a receipt that this outbox cannot keep: the
    // entry's state is no longer known here.
    poison_ = true;
    throw;
  }
  append(outboxRecord{"entry", "", e, std::nullopt});
  return answer.receipt.outcome;
}

Outcome Outbox::RunContinuation(Conn::Deadline deadline, SecureSession* session, const std::string& id,
                                const RecoveryAuthorizer& authorize, const ContinuationSteps& steps) {
  std::lock_guard task(taskMu_);
  if (!steps.checkBinding) fail("continuation_outbox_binding");
  steps.checkBinding(binding_);
  const OutboxEntry before = Entry(id);
  // Without a task record of a fresh intent the entry is only reconciled.
  const bool fresh = steps.intent ? steps.intent(before) : false;
  Outcome outcome;
  std::exception_ptr failure;
  try {
    if (before.phase == "terminal") {
      outcome = outboxOutcome(before, binding_);
    } else if (fresh) {
      if (steps.dispatch) steps.dispatch(before);
      outcome = Run(deadline, session, id, authorize);
    } else {
      outcome = Reconcile(deadline, session, id, authorize);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const OutboxEntry after = Entry(id);
  if (after.via && after.receipt && steps.result) steps.result(after);
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

void Outbox::checkLeasePlan(const std::string& key, const std::string& hash) {
  std::lock_guard lock(mu_);
  requireUsable();
  auto it = leasePlans_.find(key);
  if (it != leasePlans_.end() && it->second != hash) fail("lease_acquisition_plan_changed");
}

bool Outbox::leasePlanBound(const std::string& key, const std::string& hash) {
  std::lock_guard lock(mu_);
  requireUsable();
  auto it = leasePlans_.find(key);
  return it != leasePlans_.end() && it->second == hash;
}

void Outbox::bindLeasePlan(const std::string& key, const std::string& hash) {
  std::lock_guard lock(mu_);
  requireUsable();
  auto it = leasePlans_.find(key);
  if (it != leasePlans_.end()) {
    if (it->second != hash) fail("lease_acquisition_plan_changed");
    return;
  }
  append(outboxRecord{"lease_plan", "", std::nullopt, outboxLeasePlan{key, hash}});
}

std::string Outbox::BindAndPrepare(const std::string& key, const std::string& hash, const Request& r,
                                   std::string_view payload) {
  VerificationMemo memo;
  std::lock_guard lock(mu_);
  requireUsable();
  std::vector<outboxRecord> records;
  auto it = leasePlans_.find(key);
  if (it != leasePlans_.end()) {
    if (it->second != hash) fail("lease_acquisition_plan_changed");
  } else {
    records.push_back(outboxRecord{"lease_plan", "", std::nullopt, outboxLeasePlan{key, hash}});
  }
  std::string id;
  if (std::optional<outboxRecord> rec = preparedRecord(r, payload, id)) records.push_back(std::move(*rec));
  if (!records.empty()) appendAll(std::move(records));
  return id;
}

void Outbox::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  chain_.reset();
  files_.close();
}

}  // namespace security
