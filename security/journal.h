// The action ledger: an append-only file of encrypted, hash-chained records
// in a private directory, replayed in full when it is opened. It records the
// installation's identity, each policy revision the engine acted under, an
// attempt before any handler runs and the signed receipt after it, and the
// lease changes of the managed writer. From it the engine knows, per action,
// the request hash and the receipt, which makes every action run at most once.
//
// Every record is checked against the in-memory state before anything is
// written, so a refused record never reaches the file; an accepted record is
// written with one write, flushed, and only then applied. A failed write or
// flush cuts the log back to its last good line and poisons the ledger for
// the life of the object: every later append is refused with "journal_held"
// while the in-memory state stays readable. At open, a last line without its
// newline (a write cut short by the death of the process, never
// acknowledged) is cut away; any other damage refuses the open.
//
// A Journal has no lock of its own: its owner serialises every call. Between
// openers, in this process or another, the exclusive lock on "state.lock"
// keeps a second one out ("journal_in_use").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "security/files.h"
#include "security/ledger_line.h"
#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/task_hooks.h"
#include "security/writer.h"

namespace security {

// Most records a ledger holds.
inline constexpr uint64_t kMaxJournalRecords = 100000;

// File names inside the ledger directory.
inline constexpr const char* kJournalLog = "actions.log";
inline constexpr const char* kJournalLock = "state.lock";

// The task binding of an attempt in a task-fenced network.
struct taskEffectKey {
  std::string network;
  std::string task;
  std::string id;  // the command id
  std::string subject;
  std::string requestHash;
  std::string fenceHash;  // taskFenceHash of the fence of the network's current lease
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("network", &taskEffectKey::network),         field("task", &taskEffectKey::task),
                      field("id", &taskEffectKey::id),                   field("subject", &taskEffectKey::subject),
                      field("request_hash", &taskEffectKey::requestHash), field("fence_hash", &taskEffectKey::fenceHash)};
  }
};

// The plaintext of one ledger line. Only the kind is always written.
//
// Kinds: "identity" (device, device_key), "policy" (revision, policy_hash),
// "attempt" (id, digest, task_effect), "terminal" and "cancelled" (id,
// digest, receipt), "writer" (id, digest, receipt, writer), "writer_view",
// "task_preparation_view" and "task_resource_view" (id, digest, receipt).
// The id of an action is its state key: network ":" subject ":" command id;
// the digest is the request hash.
struct record {
  std::string kind;
  std::string device;
  std::string deviceKey;
  uint64_t revision = 0;
  std::string policyHash;
  std::string id;
  std::string digest;
  std::optional<Signed> receipt;
  std::optional<writerTransition> writer;
  std::optional<taskEffectKey> taskEffect;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("kind", &record::kind),
                      field("device", &record::device, omitEmpty),
                      field("device_key", &record::deviceKey, omitEmpty),
                      field("revision", &record::revision, omitEmpty),
                      field("policy_hash", &record::policyHash, omitEmpty),
                      field("id", &record::id, omitEmpty),
                      field("digest", &record::digest, omitEmpty),
                      field("receipt", &record::receipt, omitEmpty),
                      field("writer", &record::writer, omitEmpty),
                      field("task_effect", &record::taskEffect, omitEmpty)};
  }
};

// What the ledger knows of one action: its request hash and, once answered,
// its signed receipt.
struct ActionState {
  std::string digest;
  std::optional<Signed> receipt;
};

// The state key of a command: network ":" subject ":" id.
std::string stateKey(const Command& c);

// The record of kind `kind` that answers verified action `v` with its signed
// receipt: the action's state key, its request hash and the receipt.
record answerRecord(const std::string& kind, const Verified& v, const Signed& receipt);

struct JournalOptions {
  // The write and flush calls; the system's when null.
  FileOps* files = nullptr;
  // The task ledger's rules; when null, those of TaskLedgerHooks without
  // handlers, so every ledger a task-fencing engine wrote can be replayed.
  const TaskHooks* tasks = nullptr;
  // The record cap; tests lower it to reach it quickly.
  uint64_t maxRecords = kMaxJournalRecords;
  // Only "identity", "policy", "attempt" and "terminal" records without
  // writer or task effect members: a ledger holding any other record does
  // not replay, and no other record is written.
  bool coreRecordsOnly = false;
};

class Journal {
 public:
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Checks `r` against the ledger, then writes, flushes and applies it.
  // Throws "journal_held" (closed, poisoned or full), the record rule's
  // refusal (nothing written, the ledger stays usable),
  // "journal_record_oversize" (a line over 262144 bytes; nothing written) or
  // "journal_commit_failed" (the write or flush failed; now poisoned).
  void append(const record& r);

  // Whether the ledger keeps only the core records (JournalOptions).
  bool coreRecordsOnly() const { return coreRecordsOnly_; }

  // Records the identity on first use and each new policy revision under
  // `hash`. Throws "journal_identity_changed", "policy_rollback" or the
  // codes of append.
  void policy(const LocalPolicy& p, const std::string& hash);

  // Closes the log (its error is thrown), releases the lock and wipes the
  // key (the cipher contexts that hold it). A second call does nothing.
  void Close();

  // Whether some action state of the network has no receipt.
  bool unresolved(std::string_view network) const;

  const ActionState* state(const std::string& id) const;
  const std::unordered_map<std::string, ActionState>& states() const { return states_; }

  // The network's last applied lease change, or null.
  const writerTransition* writer(const std::string& network) const;
  // The network's current lease: the zero Writer when none was ever granted.
  Writer lease(const std::string& network) const;
  bool taskNetwork(const std::string& network) const { return taskNetworks_.count(network) != 0; }
  // taskFenceHash of the task root, keyed network ":" task; null when none.
  const std::string* taskRoot(const std::string& key) const;
  // The attempt identity, keyed network ":" task ":" attempt; null when none.
  const std::string* taskAttempt(const std::string& key) const;
  // The recorded task effect, keyed network ":" task ":" command id.
  const taskEffectKey* taskEffect(const std::string& key) const;
  // Every recorded task effect by its index string, in byte order.
  const std::map<std::string, taskEffectKey>& taskEffects() const { return taskEffects_; }

  // Whether any network ever had a lease change, and whether any task root
  // or task effect is on record.
  bool anyWriterTransition() const { return !writers_.empty(); }
  bool anyTaskRecord() const { return !taskRoots_.empty() || !taskEffects_.empty(); }

  // Opens a receipt with the recorded device key (its codes pass through)
  // and tells whether it binds to the record: version 1, kind "receipt", the
  // recorded device and revision, identifier network, subject and id that
  // form the record's id, and the record's digest as request hash.
  bool openBoundReceipt(const record& r, Receipt& out) const;

  const std::string& device() const { return device_; }
  const std::string& keyID() const { return keyID_; }
  uint64_t revision() const { return revision_; }
  const std::string& policyHash() const { return policyHash_; }
  uint64_t sequence() const { return chain_ ? chain_->sequence() : sequence_; }
  bool poisoned() const { return poison_; }
  bool closed() const { return closed_; }

 private:
  friend std::unique_ptr<Journal> openJournal(const std::string& dir, std::string_view key,
                                              const JournalOptions& options);
  Journal(std::string_view key, const JournalOptions& options);

  void replay();
  // The record rules: check refuses without changing anything, commit
  // records the effect of a checked record, taking its values.
  void check(const record& r) const;
  void commit(record&& r);
  void checkCancellation(const record& r) const;
  void checkWriter(const record& r) const;      // writer.cc
  void checkWriterView(const record& r) const;  // writer.cc
  void closeFiles() noexcept;

  FileOps* files_;
  const TaskHooks* tasks_;
  uint64_t maxRecords_;
  bool coreRecordsOnly_;
  int logFd_ = -1;
  int lockFd_ = -1;
  off_t length_ = 0;  // the log's length after its last good line
  bool poison_ = false;
  bool closed_ = false;
  std::optional<LineChain> chain_;
  uint64_t sequence_ = 0;  // kept after Close

  std::string device_;
  std::string keyID_;
  uint64_t revision_ = 0;
  std::string policyHash_;
  std::unordered_map<std::string, ActionState> states_;
  std::unordered_map<std::string, size_t> openByNetwork_;  // action states without receipt
  std::map<std::string, writerTransition> writers_;
  std::set<std::string> taskNetworks_;
  std::map<std::string, std::string> taskRoots_;
  std::map<std::string, std::string> taskAttempts_;
  std::map<std::string, taskEffectKey> taskEffects_;
};

// Opens, locks and replays the ledger in `dir`, creating the directory
// (mode 0700) and its files (mode 0600) when absent. Throws
// "invalid_journal_key", "unsafe_journal_directory", "nonprivate_journal",
// "unsafe_journal_path", "journal_in_use", "journal_recovery_required",
// "journal_auth_failed", or the file system's std::system_error.
std::unique_ptr<Journal> openJournal(const std::string& dir, std::string_view key,
                                     const JournalOptions& options = {});

}  // namespace security
