/*
 * Decides whether a command may pass under a network's current writer lease, and whether a new
 * ledger record about that lease fits the ones before it. Both sides rest on journal.writer(), the
 * latest transition of a network, whose `after` is the live lease; a network without one counts as
 * holding a default Writer. The fence gives that lease to verifyCommand, while the two Journal
 * checks compare a record and its receipt with it. The functions here report by throwing and store
 * nothing in the ledger, so a record has to be checked before it becomes the current state.
 */
#include "security/writer.h"

#include "security/encoding.h"
#include "security/journal.h"
#include "security/rejected.h"
#include "security/task_fence.h"

namespace security {
namespace {


}  // namespace

// A lease without a subject may still have a non-zero epoch, because a release keeps counting:
// releasing epoch 4 leaves an empty subject, expiry 0 and epoch 5.
bool writerOK(const Writer& w) {
  if (w.epoch > uint64_t(kMaxSafeInteger)) return false;
  if (w.subject.empty()) return w.expires == 0;
  return isID(w.subject) && w.epoch != 0 && w.expires > 0 && w.expires <= kMaxSafeInteger;
}

Verified writerFence(const Journal& journal, const Request& request, const LocalPolicy& p, std::string_view payload,
                     int64_t now, const TaskHooks& hooks) {
  DecodedRequest decoded(request);
  return writerFence(journal, decoded, p, policyHash(p), payload, now, hooks);
}

Verified writerFence(const Journal& journal, DecodedRequest& request, const LocalPolicy& p,
                     const std::string& policyHash, std::string_view payload, int64_t now, const TaskHooks& hooks) {
  // Read before verification only to find the network, whose policy and lease the verification
  // itself needs.
  const Command& c = request.unverifiedCommand();

  static const NetworkPolicy kNoNetwork;
  auto found = p.networks.find(c.network);
  const NetworkPolicy& n = found == p.networks.end() ? kNoNetwork : found->second;
  const writerTransition* current = journal.writer(c.network);

  // The ledger binds the policy: once it knows a network as task-fenced or managed, the policy can
  // no longer drop that or change the owner key.
  if (journal.taskNetwork(c.network) && !n.taskFencing) fail("task_fencing_policy_changed");
  if (current && (!n.managedWriter || n.ownerKey != current->ownerKey)) fail("managed_writer_policy_changed");
  // Time may stand still but not run back behind the last transition.
  if (current && now < current->at) fail("writer_clock_or_request_changed");

  Verified v;
  if (n.managedWriter) {
    // A managed network must leave the static writer at its default, so that there is only one
    // source for the lease.
    if (!(n.writer == Writer{})) fail("managed_writer_config_conflict");
    // The ledger's live lease stands in for the policy's writer.
    Writer lease = current ? current->after : Writer{};
    v = verifyCommand(request, p, payload, now, &lease);
  } else {
    v = verifyCommand(request, p, payload, now);
  }

  if (n.taskFencing && !taskControlAction(v.command.action)) {
    // Runs after verifyCommand, so the hook gets the verified command and not the early read.
    hooks.verifyTaskEffect(v.command, n, current, request.request(), payload);
  }
  // The hash of the policy as given: moving the lease never changes it.
  v.policyHash = policyHash;
  return v;
}

// The shape is tested first, since the later steps dereference the writer and the receipt. Then
// come the link to the current lease, the unused id, the receipt, the task rules and last the
// lease arithmetic.
void Journal::checkWriter(const record& r) const {
  if (device_.empty() || !r.writer || !isID(r.writer->network) || !isHashID(r.digest) || !r.receipt ||
      !writerOK(r.writer->before) || !writerOK(r.writer->after) || r.writer->at <= 0 ||
      r.writer->at > kMaxSafeInteger) {
    fail("invalid_writer_record");
  }
  const writerTransition& w = *r.writer;
  decodePublicKey(w.ownerKey);

  const writerTransition* current = writer(w.network);
  Writer currentLease = current ? current->after : Writer{};
  // `before` must equal the live lease, so of two changes built on the same lease only the first
  // can fit.
  if (!(w.before == currentLease) || (current && (w.ownerKey != current->ownerKey || w.at < current->at))) {
    fail("writer_state_conflict");
  }
  if (state(r.id)) fail("action_id_conflict");

  Receipt rc;
  bool bound = openBoundReceipt(r, rc);
  if (!bound || rc.network != w.network || rc.outcome.state != "completed" || rc.outcome.code != "writer_committed") {
    fail("invalid_writer_receipt");
  }
  tasks_->checkTaskWriter(*this, w, rc);

  if (!w.after.subject.empty()) {
    // Acquire or renewal.
    if (w.after.subject != rc.subject || w.after.expires < w.at + kMinWriterLease ||
        w.after.expires > w.at + kMaxWriterLease) {
      fail("invalid_writer_lease");
    }
    // Renewal by the holder before expiry keeps the epoch and must extend the lease. With epoch 4
    // expiring at 1030 and `at` 1020, the new expiry lies from 1031 to 1080. From 1030 on, even
    // the former holder needs a takeover with epoch 5.
    if (w.before.subject == rc.subject && w.at < w.before.expires) {
      if (w.after.epoch != w.before.epoch || w.after.expires <= w.before.expires) fail("invalid_writer_renewal");
    } else if (w.at < w.before.expires || w.after.epoch != w.before.epoch + 1) {
      fail("invalid_writer_takeover");
    }
  } else if (w.before.subject != rc.subject || w.at >= w.before.expires || w.after.epoch != w.before.epoch + 1) {
    // Only the holder can release, and only before expiry; later the lease has already lapsed.
    fail("invalid_writer_release");
  }
}

void Journal::checkWriterView(const record& r) const {
  if (device_.empty() || !isHashID(r.digest) || !r.receipt || r.writer) fail("invalid_writer_view");
  if (state(r.id)) fail("action_id_conflict");

  Receipt rc;
  bool bound = openBoundReceipt(r, rc);
  if (!bound || rc.outcome.state != "completed" || rc.outcome.code != "writer_observed") fail("invalid_writer_view");
  WriterObservation o;
  // Turns a payload that Strict rejects into this check's own code.
  try {
    Strict(rc.outcome.payload, o);
  } catch (const Rejected&) {
    fail("invalid_writer_view");
  }
  // A view record has no writer member, so the network comes from the receipt.
  const writerTransition* current = writer(rc.network);
  Writer currentLease = current ? current->after : Writer{};
  // The view must match the ledger as it stands now, in both lease and unresolved state, and must
  // not claim to authorize execution.
  if (o.version != 1 || o.executionAuthorized || !(o.writer == currentLease) || o.observedAt < 1 ||
      o.observedAt > kMaxSafeInteger || (current && o.observedAt < current->at) ||
      o.reconciliationRequired != unresolved(rc.network)) {
    fail("invalid_writer_view");
  }
}

}  // namespace security
