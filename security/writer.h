// The managed writer lease: its records in the action ledger and the writer
// fence that every verified command passes. The lease of a network lives only
// in the ledger; the ledger's rules for "writer" and "writer_view" records
// (members of Journal) are implemented in writer.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/task_hooks.h"

namespace security {

class Journal;

// Shortest and longest lease, in seconds after the change.
inline constexpr int64_t kMinWriterLease = 5;
inline constexpr int64_t kMaxWriterLease = 60;

// One change of a network's lease: the "writer" member of a "writer" record.
struct writerTransition {
  std::string network;
  std::string ownerKey;  // base64 of the network's 32-byte owner key at the change
  Writer before;
  Writer after;
  int64_t at = 0;  // engine clock of the change
  std::optional<TaskFence> task;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("network", &writerTransition::network), field("owner_key", &writerTransition::ownerKey),
                      field("before", &writerTransition::before),   field("after", &writerTransition::after),
                      field("at", &writerTransition::at),           field("task", &writerTransition::task, json::omitEmpty)};
  }
};

// The payload of "security.writer.acquire" and "security.writer.release":
// version 1 (no task binding) or 2 (task-fenced network), the lease the
// caller believes current, the seconds of lease wanted (5 to 60 to acquire,
// 0 to release) and the task binding of an acquire in a task-fenced network.
struct WriterChange {
  int64_t version = 0;
  Writer expected;
  int64_t ttl = 0;
  std::optional<TaskFence> task;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &WriterChange::version), field("expected", &WriterChange::expected),
                      field("ttl", &WriterChange::ttl), field("task", &WriterChange::task, json::omitEmpty)};
  }
};

// The payload of a "writer_committed" outcome when the change carried a task:
// the new lease and the fence of the change. Without a task the payload is
// the bare new Writer.
struct TaskWriterCommit {
  Writer writer;
  TaskFence task;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("writer", &TaskWriterCommit::writer), field("task", &TaskWriterCommit::task)};
  }
};

// The payload of a "writer_observed" outcome: a signed read of the lease.
struct WriterObservation {
  int64_t version = 0;
  Writer writer;
  int64_t observedAt = 0;
  bool reconciliationRequired = false;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &WriterObservation::version), field("writer", &WriterObservation::writer),
                      field("observed_at", &WriterObservation::observedAt),
                      field("reconciliation_required", &WriterObservation::reconciliationRequired),
                      field("execution_authorized", &WriterObservation::executionAuthorized)};
  }
};

// Structural test of a lease: an epoch of at most 2^53-1; no subject and no
// expiry, or an identifier subject with a non-zero epoch and
// 0 < expires < 2^53.
bool writerOK(const Writer& w);

// The writer fence: verifies one command under the policy with the ledger's
// current lease of a managed-writer network in place of the static writer,
// and hands commands of task-fenced networks to the task effect check. The
// policy hash of the result is that of `p` as given, so moving the lease
// never changes it. Throws the Rejected code of the first failing step;
// changes nothing.
Verified writerFence(const Journal& journal, const Request& request, const LocalPolicy& p, std::string_view payload,
                     int64_t now, const TaskHooks& hooks);
// The same over a request decoded once, with the hash of `p` already known.
Verified writerFence(const Journal& journal, DecodedRequest& request, const LocalPolicy& p,
                     const std::string& policyHash, std::string_view payload, int64_t now, const TaskHooks& hooks);

}  // namespace security
