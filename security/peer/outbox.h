// The durable outbox: a client-side, encrypted, append-only journal of the
// requests this device sends to one pinned peer and that must take effect
// there at most once. A request is first prepared, which makes it durable
// before anything is sent; a run then sends it over a secure session. Every
// phase change of an entry is written and flushed before the exchange that
// it announces, so after a crash the stored phase tells whether the request
// can have reached the peer. A request that can have reached the peer is
// never sent again: a recovery read ("security.result.read" over "recover")
// makes the peer report its outcome, or cancel it if the peer's engine never
// saw it. The final signed receipt stays in the outbox and is verified again
// whenever it is read.
//
// The log, "outbox.log", uses the action ledger's line format (LineChain,
// LineReader) under the outbox's own key, with additional data that binds
// every line to the device pair (the outbox scope). Every record is checked
// against the in-memory state before it is written, so a refused record
// never reaches the log; a failed write is cut back and poisons the outbox;
// at open an unterminated last line (never acknowledged) is cut, and any
// other damage refuses the log with "outbox_recovery_required".
//
// Lock order: taskMutex() (continuation runs) before mutex(), which is held
// across a whole exchange, the recovery authorizer included; then the
// session's lock and the channel's. Between openers, in this process or
// another, the exclusive lock on "outbox.lock" keeps a second one out
// ("outbox_in_use").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "security/files.h"
#include "security/ledger_line.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/recovery.h"
#include "security/peer/channel.h"
#include "security/peer/conn.h"
#include "security/peer/session.h"

namespace security {

// The label that stands as key_id in an outbox's binding, in its scope and
// in the comparison with sessions, so the per-session key id never matters
// to an outbox. Fixed and versioned; identical on every device.
inline constexpr std::string_view kOutboxScopeLabel = "outbox-v1";
static_assert(kOutboxScopeLabel.size() == 9);

inline constexpr const char* kOutboxLog = "outbox.log";
inline constexpr const char* kOutboxLock = "outbox.lock";
// Most records one outbox log holds.
inline constexpr uint64_t kMaxOutboxRecords = 100000;
// Largest JSON of a recovery query and of a recovery request.
inline constexpr size_t kMaxRecoveryJSON = 65536;

// One request of the outbox. Phases: "prepared" (recorded, never sent),
// "inflight" (an exchange was announced), "uncertain" (the peer answered
// "unknown"), "terminal" (final outcome). `via` is the request the stored
// receipt answers: the entry's own request after a first dispatch, or a
// recovery request.
struct OutboxEntry {
  int64_t version = 0;
  std::string id;
  Request request;
  Bytes payload;
  std::string phase;
  std::optional<Request> via;
  std::optional<Signed> receipt;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("version", &OutboxEntry::version), field("id", &OutboxEntry::id),
                      field("request", &OutboxEntry::request), field("payload", &OutboxEntry::payload),
                      field("phase", &OutboxEntry::phase),     field("via", &OutboxEntry::via, omitEmpty),
                      field("receipt", &OutboxEntry::receipt, omitEmpty)};
  }
};

// A lease-plan binding of the task runtime: both 64 lower-case hex digits.
struct outboxLeasePlan {
  std::string key;
  std::string hash;
  static constexpr auto fields() {
    return std::tuple{json::field("key", &outboxLeasePlan::key), json::field("hash", &outboxLeasePlan::hash)};
  }
};

// The plaintext of one log line. Kinds: "identity" (first record of every
// log), "entry" (a new prepared entry), "transition" (a phase change: the
// entry with an empty request and a null payload), "lease_plan" and
// "cycle_stop".
struct outboxRecord {
  std::string kind;
  std::string cycleStop;
  std::optional<OutboxEntry> entry;
  std::optional<outboxLeasePlan> leasePlan;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("kind", &outboxRecord::kind), field("cycle_stop", &outboxRecord::cycleStop, omitEmpty),
                      field("entry", &outboxRecord::entry, omitEmpty),
                      field("lease_plan", &outboxRecord::leasePlan, omitEmpty)};
  }
};

// The additional data of one log line.
struct outboxAAD {
  int64_t version = 0;
  std::string scope;
  uint64_t sequence = 0;
  std::string previous;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &outboxAAD::version), field("scope", &outboxAAD::scope),
                      field("sequence", &outboxAAD::sequence), field("previous", &outboxAAD::previous)};
  }
};

// The line sealing of an outbox with this scope: its key and additional
// data. Exposed so tests can write lines that the outbox itself refuses.
LineChain outboxChain(std::string_view key, const std::string& scope);

// Signs the recovery request for a query {version 1, original: the entry's
// request}: a "security.result.read" of this device to the peer, for the
// resource of the original, with another id and the hash of the query's
// canonical JSON as payload hash. Its refusal is returned unchanged.
using RecoveryAuthorizer = std::function<Request(const RecoveryQuery& query)>;

// What a continuation run of the task runtime brings to RunContinuation.
struct ContinuationSteps {
  // Throws "continuation_outbox_binding" unless the task belongs to the
  // outbox's binding (its store, signer, author, network and peer pin).
  std::function<void(const ChannelBinding& binding)> checkBinding;
  // Given the entry as read before the run: records the task's intent (and
  // runs its checks). True when the intent is fresh, so a prepared entry may
  // be dispatched; false when it was already stored, so the entry is only
  // reconciled. Called for a terminal entry too, whose outcome is then read
  // from its stored receipt.
  std::function<bool(const OutboxEntry& entry)> intent;
  // Given the entry as read before the run, when the intent is fresh and the
  // entry not terminal: the last check before the first dispatch. What it
  // throws is the run's error (the entry is read again and a result it holds
  // is recorded all the same); nothing is sent.
  std::function<void(const OutboxEntry& entry)> dispatch;
  // Given the entry as read after the run, when it holds a via and a
  // receipt: records the task's result.
  std::function<void(const OutboxEntry& entry)> result;
};

struct OutboxOptions {
  // The write, flush and cut calls; the system's when null.
  FileOps* files = nullptr;
  // The record cap; tests lower it to reach it quickly.
  uint64_t maxRecords = kMaxOutboxRecords;
  // Test seam: runs after the phase change that announces an exchange is
  // durable and before the exchange, with the operation and the entry as
  // recorded.
  std::function<void(const std::string& operation, const OutboxEntry& entry)> beforeExchange;
};

class Outbox {
 public:
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Records a new entry in phase "prepared" under the command's id and
  // returns the id. The same id with the same request and payload returns
  // the id and writes nothing. Throws "outbox_held", the pair check's codes,
  // "action_id_conflict", the entry checks' codes, "outbox_request_oversize"
  // or the codes of writing.
  std::string Prepare(const Request& r, std::string_view payload);

  // A deep copy of one entry: "outbox_held", "outbox_missing".
  OutboxEntry Entry(const std::string& id);
  // Whether every entry is still "prepared": nothing of the outbox was ever
  // dispatched or recovered. "outbox_held".
  bool AllPrepared();

  // Runs the entry over `session`: a prepared entry is dispatched
  // ("execute"); an inflight or uncertain one is resolved by a recovery
  // read; a terminal one answers its stored outcome, verified again, with no
  // exchange. Returns the receipt's outcome.
  Outcome Run(Conn::Deadline deadline, SecureSession* session, const std::string& id,
              const RecoveryAuthorizer& authorize);
  // The same, never dispatching: a prepared entry is recorded "inflight"
  // and then resolved by a recovery read.
  Outcome Reconcile(Conn::Deadline deadline, SecureSession* session, const std::string& id,
                    const RecoveryAuthorizer& authorize);

  // One continuation run of the task runtime, under taskMutex(): the task's
  // binding check, the entry, the task's intent, the run (the stored outcome
  // for a terminal entry, the dispatch check and Run for a fresh intent,
  // Reconcile otherwise), the
  // entry again (its error replaces the run's), the task's result when the
  // entry holds a via and a receipt, then the run's outcome or error.
  // `session` may be null when the entry is terminal.
  Outcome RunContinuation(Conn::Deadline deadline, SecureSession* session, const std::string& id,
                          const RecoveryAuthorizer& authorize, const ContinuationSteps& steps);

  // The task runtime's lease-plan bindings. checkLeasePlan refuses
  // "outbox_held" (closed or poisoned) or "lease_acquisition_plan_changed"
  // (the key is bound to another hash); bindLeasePlan does the same and,
  // for an unbound key, records {key, hash}.
  void checkLeasePlan(const std::string& key, const std::string& hash);
  void bindLeasePlan(const std::string& key, const std::string& hash);
  // Whether `key` is bound to `hash`, with the same "outbox_held".
  bool leasePlanBound(const std::string& key, const std::string& hash);
  // bindLeasePlan(key, hash), then Prepare(r, payload), with the same
  // refusals, checked in full before either is written: what is new of the
  // two is written by one append and one flush, the binding before the
  // entry, so neither is acknowledged before both are. Returns the id.
  std::string BindAndPrepare(const std::string& key, const std::string& hash, const Request& r,
                             std::string_view payload);

  // The stored binding, with the scope label as key_id.
  const ChannelBinding& Binding() const { return binding_; }
  const std::string& scope() const { return scope_; }

  // Closes the log (its error is thrown), releases the lock and wipes the
  // key. A second call does nothing.
  void Close();

  // The outbox's own lock and the task lock of continuation runs, which
  // comes first.
  std::mutex& mutex() { return mu_; }
  std::mutex& taskMutex() { return taskMu_; }

  // Never shows the binding, the key or the entries.
  std::string String() const { return "<encrypted-outbox>"; }

 private:
  friend std::unique_ptr<Outbox> OpenOutbox(const std::string& dir, std::string_view key, const ChannelBinding& b,
                                            const OutboxOptions& options);
  Outbox(const ChannelBinding& stable, std::string_view key, const OutboxOptions& options);

  // The entry that an entry or transition record leaves, worked out
  // without changing anything.
  struct Effect {
    std::optional<OutboxEntry> entry;
  };

  Outcome run(Conn::Deadline deadline, SecureSession* session, const std::string& id,
              const RecoveryAuthorizer& authorize, bool resultOnly);
  void requireUsable() const;
  void replay();
  // Writes one record: turns a known entry into a transition, checks the
  // record as a replay will read it back, seals, writes and flushes it, then
  // applies it. Caller holds mu_.
  void append(outboxRecord rec);
  // The same for records that do not depend on one another: each is
  // checked against the state before any of them, all are written by one
  // write and one flush, then applied in order. Caller holds mu_.
  void appendAll(std::vector<outboxRecord> records);
  // The prepared entry record of Prepare, or none when the same entry is on
  // record already; `id` is the command's id. Caller holds mu_.
  std::optional<outboxRecord> preparedRecord(const Request& r, std::string_view payload, std::string& id) const;
  // The record rules: check refuses without changing anything, commit
  // applies a checked record.
  Effect check(const outboxRecord& rec) const;
  void commit(const outboxRecord& rec, Effect effect);
  const OutboxEntry* find(const std::string& id) const;

  std::mutex taskMu_;
  std::mutex mu_;
  PrivateLogFiles files_;
  FileOps* ops_;
  uint64_t maxRecords_;
  std::function<void(const std::string&, const OutboxEntry&)> beforeExchange_;
  ChannelBinding binding_;
  std::string scope_;
  std::optional<LineChain> chain_;
  off_t length_ = 0;  // bytes of the log's accepted lines
  std::map<std::string, OutboxEntry> entries_;
  std::map<std::string, std::string> leasePlans_;
  std::set<std::string> cycleStops_;
  bool poison_ = false;
  bool closed_ = false;
};

// Opens, locks and replays the outbox in `dir` for the device pair `b`
// (whose key_id is ignored), creating the directory (mode 0700) and its
// files (mode 0600) when absent, and writes the identity record into an
// empty log. Throws "invalid_outbox_key", "invalid_outbox_binding",
// "invalid_encoding" (a signing key), "unsafe_outbox_directory",
// "nonprivate_journal", "unsafe_journal_path", "outbox_in_use",
// "outbox_recovery_required", or the file system's std::system_error.
std::unique_ptr<Outbox> OpenOutbox(const std::string& dir, std::string_view key, const ChannelBinding& b,
                                   const OutboxOptions& options = {});

// b with key_id replaced by the scope label.
ChannelBinding stableBinding(ChannelBinding b);

// The entry rules on binding `b` (with the scope label): the pair check of
// the request, version, id and action, the phase invariants, the via checks
// and the receipt checks.
void validateEntry(const OutboxEntry& e, const ChannelBinding& b);

// The verified outcome of an entry's stored receipt: "outbox_receipt_required"
// without via or receipt, else the codes of VerifyReceipt under the peer's
// signing key of `b`, the via's request hash and command.
Outcome outboxOutcome(const OutboxEntry& e, const ChannelBinding& b);

inline std::ostream& operator<<(std::ostream& os, const Outbox& o) { return os << o.String(); }

}  // namespace security
