// The engine's answers to the three writer lease actions: acquire, renew and
// release the managed writer lease of a network, and read it, each answered
// with a device-signed receipt that the ledger records.
#include "security/engine.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {

// The payload of "security.writer.read": exactly {"version":1}.
struct WriterQuery {
  int64_t version = 0;
  static constexpr auto fields() { return std::tuple{json::field("version", &WriterQuery::version)}; }
};

// The end is exclusive: a lease with expires 100 is live at 99 and over at 100. A released lease
// has expires 0, so it is not live at any clock value from 0 up.
bool live(const Writer& w, int64_t now) { return now < w.expires; }

}  // namespace

// Works out the next lease from the ledger's current one, checks policy and clock a second time,
// and appends one record holding both the transition and its receipt.
Signed Engine::changeWriter(const Verified& v, const LocalPolicy& p, const Request& request,
                            std::string_view payload) {
  const Command& c = v.command;
  const NetworkPolicy& n = p.networks.at(c.network);
  if (!n.managedWriter) throw Rejected("managed_writer_disabled");

  WriterChange change;
  try {
    Strict(payload, change);
  } catch (const Rejected&) {
    throw Rejected("invalid_writer_change");
  }
  if (change.version != 1 && change.version != 2) throw Rejected("invalid_writer_change");

  const writerTransition* current = journal_->writer(c.network);
  // A network with no stored transition counts as holding the default lease, so a first acquire
  // must send that as its expected value.
  const writerTransition old = current ? *current : writerTransition{};
  checkTaskChange(*journal_, change, current, c, n, request, clock_(),
                  [this](std::string_view action) { return hasHandler(action); });

  const int64_t now = clock_();
  if (now < old.at || now < c.issued || now >= c.expires) throw Rejected("writer_clock_or_request_changed");
  // Compare and swap: of two callers that read the same lease, the first to commit makes the
  // other's expected value stale.
  if (!(change.expected == old.after)) throw Rejected("writer_compare_failed");
  if (journal_->unresolved(c.network)) throw Rejected("writer_reconciliation_required");

  Writer next = old.after;
  if (c.action == "security.writer.release") {
    if (change.ttl != 0 || next.subject != c.subject || !live(next, now)) throw Rejected("writer_release_denied");
    if (next.epoch != c.epoch || next.epoch >= uint64_t(kMaxSafeInteger)) throw Rejected("writer_release_denied");
    // A holder's lease {agent, 1, ...} becomes {"", 2, 0}, so commands signed for epoch 1 no
    // longer match it.
    next = Writer{"", next.epoch + 1, 0};
  } else {
    // The ttl is bounded first, so the subtraction cannot overflow, and now + ttl further down
    // stays within kMaxSafeInteger.
    if (change.ttl < kMinWriterLease || change.ttl > kMaxWriterLease || now > kMaxSafeInteger - change.ttl) {
      throw Rejected("invalid_writer_ttl");
    }
    if (live(next, now)) {
      // A renewal by the holder keeps the epoch.
      if (next.subject != c.subject) throw Rejected("writer_busy");
    } else {
      // No lease, an expired or a released one: a takeover moves the epoch.
      if (next.epoch >= uint64_t(kMaxSafeInteger)) throw Rejected("writer_epoch_exhausted");
      ++next.epoch;
    }
    // The signed command must name the epoch it will hold: after a release left epoch 2, an
    // acquire has to carry 3.
    if (c.epoch != next.epoch) throw Rejected("writer_epoch_mismatch");
    // An equal end is refused too: with a lease to 130 and the clock at 110, a ttl of 20 fails and
    // 21 passes.
    if (old.after.expires >= now + change.ttl) throw Rejected("writer_renewal_not_extended");
    next = Writer{c.subject, next.epoch, now + change.ttl};

    Grant g;
    openSigned(request.grant, n.ownerKey, g);
    auto local = n.grants.find(c.grantID);
    // Neither the grant in the request nor the policy's own entry for it may end before the new
    // lease does.
    if (g.expires < next.expires || local == n.grants.end() || local->second.expires < next.expires) {
      throw Rejected("writer_lease_outside_grant");
    }
  }

  LocalPolicy fresh = snapshot();
  syncPolicy(fresh);
  Verified again = verify(request, fresh, payload, now);
  if (again.policyHash != v.policyHash) throw Rejected("writer_policy_changed");

  const int64_t finalNow = clock_();
  // The last condition catches an old lease that ran out between the two clock readings. Its
  // renewal would keep the epoch although an expired lease calls for the next one.
  if (finalNow < now || finalNow >= c.expires || (!next.subject.empty() && finalNow >= next.expires) ||
      (live(old.after, now) && !live(old.after, finalNow))) {
    throw Rejected("writer_clock_or_request_changed");
  }

  Outcome o;
  o.state = "completed";
  o.code = "writer_committed";
  o.payload = Bytes(change.task ? Canonical(TaskWriterCommit{next, *change.task}) : Canonical(next));
  Signed signedReceipt = receipt(v, fresh, o);

  record r = answerRecord("writer", v, signedReceipt);
  r.writer = writerTransition{c.network, n.ownerKey, old.after, next, now, change.task};
  // The append comes before the return, so a caller holds the receipt only once the ledger has
  // taken the record.
  journal_->append(r);
  return signedReceipt;
}

Signed Engine::readWriter(const Verified& v, const LocalPolicy& p, const Request& request,
                          std::string_view payload) {
  const Command& c = v.command;
  if (!p.networks.at(c.network).managedWriter) throw Rejected("managed_writer_disabled");
  WriterQuery query;
  try {
    Strict(payload, query);
  } catch (const Rejected&) {
    throw Rejected("invalid_writer_query");
  }
  if (query.version != 1) throw Rejected("invalid_writer_query");

  LocalPolicy fresh = snapshot();
  syncPolicy(fresh);
  const int64_t now = clock_();
  Verified again = verify(request, fresh, payload, now);
  if (again.policyHash != v.policyHash) throw Rejected("writer_policy_changed");

  // The lease and the unresolved flag are read after the policy check, next to the append that
  // records them. The closing false is executionAuthorized: a view reports a lease and grants
  // nothing.
  WriterObservation observation{1, journal_->lease(c.network), now, journal_->unresolved(c.network), false};
  Outcome o{"completed", "writer_observed", Bytes(Canonical(observation))};
  Signed signedReceipt = receipt(v, fresh, o);

  journal_->append(answerRecord("writer_view", v, signedReceipt));
  return signedReceipt;
}

}  // namespace security
