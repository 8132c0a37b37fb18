#include "security/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task_fence.h"

namespace security {
namespace {

// The additional data of a ledger line: {"sequence":n,"previous":"..."}.
struct lineAAD {
  uint64_t sequence = 0;
  std::string previous;
  static constexpr auto fields() {
    return std::tuple{json::field("sequence", &lineAAD::sequence), json::field("previous", &lineAAD::previous)};
  }
};

std::string ledgerAAD(uint64_t sequence, const std::string& previous) {
  return Canonical(lineAAD{sequence, previous});
}


// The network part of a state key, or "" when the key has no ":".
std::string_view networkOf(std::string_view id) {
  size_t colon = id.find(':');
  return colon == std::string_view::npos ? std::string_view() : id.substr(0, colon);
}

}  // namespace

std::string stateKey(const Command& c) { return c.network + ":" + c.subject + ":" + c.id; }

record answerRecord(const std::string& kind, const Verified& v, const Signed& receipt) {
  record r;
  r.kind = kind;
  r.id = stateKey(v.command);
  r.digest = v.requestHash;
  r.receipt = receipt;
  return r;
}

Journal::Journal(std::string_view key, const JournalOptions& options)
    : files_(options.files ? options.files : &systemFileOps()),
      tasks_(options.tasks ? options.tasks : &taskLedgerHooks()),
      maxRecords_(options.maxRecords),
      coreRecordsOnly_(options.coreRecordsOnly) {
  chain_.emplace(key, ledgerAAD);
}

Journal::~Journal() { closeFiles(); }

void Journal::closeFiles() noexcept {
  if (chain_) sequence_ = chain_->sequence();
  // Freeing the cipher contexts cleanses the key schedule.
  chain_.reset();
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
  if (lockFd_ >= 0) {
    unlockFile(lockFd_);
    ::close(lockFd_);
  }
  lockFd_ = -1;
  closed_ = true;
}

void Journal::Close() {
  if (closed_) return;
  int rc = logFd_ >= 0 ? ::close(logFd_) : 0;
  int err = errno;
  logFd_ = -1;
  closeFiles();
  if (rc != 0) throw std::system_error(err, std::generic_category(), "close ledger");
}

std::unique_ptr<Journal> openJournal(const std::string& dir, std::string_view key, const JournalOptions& options) {
  if (key.size() != AEAD::kKeyBytes) fail("invalid_journal_key");
  PrivateLogFiles files = openPrivateLog(dir, kJournalLock, kJournalLog, {"unsafe_journal_directory", "journal_in_use"});
  std::unique_ptr<Journal> j(new Journal(key, options));
  // From here on every way out closes the files and releases the lock
  // through the destructor.
  auto [log, lock] = files.detach();
  j->logFd_ = log;
  j->lockFd_ = lock;
  // A last line without its newline was being written when the process
  // died; it was never acknowledged. Every other damage is refused by the
  // replay.
  cutUnterminatedTail(j->logFd_, "journal_recovery_required");
  j->replay();
  return j;
}

void Journal::replay() {
  LineReader reader(logFd_);
  std::string_view line;
  std::string plaintext;
  for (;;) {
    LineReader::Result res = reader.next(line);
    if (res == LineReader::Result::end) break;
    if (res != LineReader::Result::line || chain_->sequence() >= maxRecords_) fail("journal_recovery_required");
    LineChain::Fault fault = chain_->open(line, plaintext);
    if (fault == LineChain::Fault::auth) fail("journal_auth_failed");
    if (fault != LineChain::Fault::none) fail("journal_recovery_required");
    try {
      record r;
      Strict(plaintext, r);
      check(r);
      commit(std::move(r));
    } catch (const std::exception&) {
      // Whatever the record rule said, the ledger as a whole cannot be used.
      fail("journal_recovery_required");
    }
    chain_->advance(line);
    length_ += off_t(line.size());
  }
}

void Journal::append(const record& r) {
  if (closed_ || poison_ || chain_->sequence() >= maxRecords_) fail("journal_held");
  std::string plaintext = Canonical(r);
  // A sealed line is longer than its plaintext, so a plaintext of the line
  // limit can never be replayed; refuse it before reading it back.
  if (plaintext.size() >= kMaxLineBytes) fail("journal_record_oversize");
  // Check the record exactly as a replay will read it back, so the state
  // after this append and the state after the next open always agree. Where
  // the record layer proves that the strict read gives the record back, the
  // record itself is that reading.
  record stored;
  if (json::ProvenRoundTrip(r, plaintext)) {
    stored = r;
  } else {
    Strict(plaintext, stored);
  }
  check(stored);
  std::string line = chain_->seal(plaintext);
  if (line.size() > kMaxLineBytes) fail("journal_record_oversize");
  // A failed append is cut back, so the next open finds the ledger as it
  // was before this record.
  if (!appendDurably(*files_, logFd_, length_, line)) {
    poison_ = true;
    fail("journal_commit_failed");
  }
  length_ += off_t(line.size());
  try {
    commit(std::move(stored));
  } catch (...) {
    // The line is on disk but not in memory: nothing more may be written.
    poison_ = true;
    throw;
  }
  chain_->advance(line);
}

void Journal::policy(const LocalPolicy& p, const std::string& hash) {
  if (device_.empty()) {
    record identity;
    identity.kind = "identity";
    identity.device = p.device;
    identity.deviceKey = p.deviceKey;
    append(identity);
  }
  if (p.device != device_ || p.deviceKey != keyID_) fail("journal_identity_changed");
  if (p.revision < revision_ || (p.revision == revision_ && hash != policyHash_)) fail("policy_rollback");
  if (p.revision == revision_) return;
  record rec;
  rec.kind = "policy";
  rec.revision = p.revision;
  rec.policyHash = hash;
  append(rec);
}

bool Journal::unresolved(std::string_view network) const {
  auto it = openByNetwork_.find(std::string(network));
  return it != openByNetwork_.end() && it->second > 0;
}

const ActionState* Journal::state(const std::string& id) const {
  auto it = states_.find(id);
  return it == states_.end() ? nullptr : &it->second;
}

const writerTransition* Journal::writer(const std::string& network) const {
  auto it = writers_.find(network);
  return it == writers_.end() ? nullptr : &it->second;
}

Writer Journal::lease(const std::string& network) const {
  const writerTransition* t = writer(network);
  return t ? t->after : Writer{};
}

const std::string* Journal::taskRoot(const std::string& key) const {
  auto it = taskRoots_.find(key);
  return it == taskRoots_.end() ? nullptr : &it->second;
}

const std::string* Journal::taskAttempt(const std::string& key) const {
  auto it = taskAttempts_.find(key);
  return it == taskAttempts_.end() ? nullptr : &it->second;
}

const taskEffectKey* Journal::taskEffect(const std::string& key) const {
  auto it = taskEffects_.find(key);
  return it == taskEffects_.end() ? nullptr : &it->second;
}

bool Journal::openBoundReceipt(const record& r, Receipt& out) const {
  openSigned(*r.receipt, keyID_, out);
  return out.version == 1 && out.kind == "receipt" && out.device == device_ && out.policyRevision == revision_ &&
         isID(out.network) && isID(out.subject) && isID(out.id) &&
         r.id == out.network + ":" + out.subject + ":" + out.id && r.digest == out.requestHash;
}

void Journal::check(const record& r) const {
  const std::string& k = r.kind;
  if (coreRecordsOnly_ && ((k != "identity" && k != "policy" && k != "attempt" && k != "terminal") || r.writer ||
                           r.taskEffect)) {
    fail("invalid_journal_record");
  }
  if (k == "identity") {
    if (!device_.empty() || !isID(r.device)) fail("journal_identity_changed");
  } else if (k == "policy") {
    if (device_.empty() || r.revision <= revision_ || !isHashID(r.policyHash)) fail("policy_rollback");
  } else if (k == "attempt") {
    if (device_.empty() || r.id.empty() || !isHashID(r.digest)) fail("invalid_journal");
    if (state(r.id)) fail("duplicate_journal_attempt");
    tasks_->checkTaskEffect(*this, r);
  } else if (k == "terminal") {
    const ActionState* s = state(r.id);
    if (!s || s->receipt || !r.receipt || r.digest != s->digest) fail("invalid_journal_terminal");
  } else if (k == "cancelled") {
    checkCancellation(r);
  } else if (k == "writer") {
    checkWriter(r);
  } else if (k == "writer_view") {
    checkWriterView(r);
  } else if (k == "task_preparation_view") {
    if (state(r.id)) fail("action_id_conflict");
    tasks_->checkTaskPreparation(*this, r);
  } else if (k == "task_resource_view") {
    if (state(r.id)) fail("action_id_conflict");
    tasks_->checkTaskResourceView(*this, r);
  } else {
    fail("invalid_journal_record");
  }
}

void Journal::checkCancellation(const record& r) const {
  if (device_.empty() || !r.receipt || r.writer || r.taskEffect || !isHashID(r.digest)) {
    fail("invalid_cancellation_record");
  }
  if (state(r.id)) fail("cancellation_conflict");
  Receipt rc;
  bool bound = openBoundReceipt(r, rc);
  if (!bound || rc.outcome.state != "failed" || rc.outcome.code != "cancelled_before_dispatch" ||
      !rc.outcome.payload.empty()) {
    fail("invalid_cancellation_receipt");
  }
}

void Journal::commit(record&& r) {
  const std::string& k = r.kind;
  if (k == "identity") {
    device_ = std::move(r.device);
    keyID_ = std::move(r.deviceKey);
  } else if (k == "policy") {
    revision_ = r.revision;
    policyHash_ = std::move(r.policyHash);
  } else if (k == "attempt") {
    std::string_view network = networkOf(r.id);
    if (!network.empty()) ++openByNetwork_[std::string(network)];
    if (r.taskEffect) {
      taskEffectKey& e = *r.taskEffect;
      std::string effectKey = e.network + ":" + e.task + ":" + e.id;
      taskEffects_[std::move(effectKey)] = std::move(e);
    }
    states_[std::move(r.id)] = ActionState{std::move(r.digest), std::nullopt};
  } else if (k == "terminal") {
    std::string_view network = networkOf(r.id);
    if (!network.empty()) --openByNetwork_[std::string(network)];
    states_[r.id].receipt = std::move(r.receipt);
  } else {
    // "cancelled", "writer", "writer_view" and the task views: an answered
    // action whose receipt is final.
    if (k == "writer") {
      writerTransition& w = *r.writer;
      if (w.task) {
        taskNetworks_.insert(w.network);
        taskRoots_[w.network + ":" + w.task->task] = taskFenceHash(security::taskRoot(*w.task));
        taskAttempts_[w.network + ":" + w.task->task + ":" + w.task->attempt] =
            taskAttemptIdentity(w.after.subject, w.after.epoch, w.after.expires, *w.task);
      }
      std::string network = w.network;
      writers_[std::move(network)] = std::move(w);
    }
    states_[std::move(r.id)] = ActionState{std::move(r.digest), std::move(r.receipt)};
  }
}

}  // namespace security
