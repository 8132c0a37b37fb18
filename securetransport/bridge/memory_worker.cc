/*
 * Delivers stored memory packets to peers. RunApproved repeats cycles; runApprovedCycle spreads a
 * checked peer list over a few threads, which call DeliverApproved for each peer; that settles a
 * request id, from the store or through the peer's consent, and passes it to Send. Send takes the
 * packet from Store, transfers it over a new session and confirms it with Store. Send and
 * DeliverApproved hand these failures back as exception pointers in the outcome, while RunApproved
 * throws.
 */
#include "securetransport/bridge/memory_worker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "security/encoding.h"
#include "security/rejected.h"

namespace security::bridge {
namespace {

// A refusal is final; a lost connection, even one reported as a passed
// deadline, is worth another attempt.
bool isRefusal(std::exception_ptr e) {
  // Rethrowing is the way to learn the type behind an exception_ptr, so `e` must not be null.
  // Anything other than Rejected counts as retryable.
  try {
    std::rethrow_exception(e);
  } catch (const Rejected&) {
    return !isDisconnection(e);
  } catch (...) {
    return false;
  }
}

// A client session to `peer` bound to `network`; "native_session_unavailable"
// when the opener answers none, "memory_worker_channel_denied" (the session
// closed) when it is bound elsewhere.
std::unique_ptr<SecureSession> openBound(const Client& c, const Context& ctx, std::unique_ptr<Conn> stream,
                                         const std::string& network, const std::string& peer) {
  std::unique_ptr<SecureSession> session = c.Open(ctx, std::move(stream), peer, false);
  if (!session) throw NativeError("native_session_unavailable");
  if (session->Binding().network != network || session->Binding().peer != peer) {
    session->Close();
    throw Rejected("memory_worker_channel_denied");
  }
  return session;
}

DeliveryOutcome failed(MemoryDelivery d, std::exception_ptr e) { return {std::move(d), std::move(e)}; }

}  // namespace

DeliveryOutcome MemoryWorker::Send(const Context& ctx, const std::string& peer, const std::string& requestID) const {
  if (!client.Transport || !client.Open || !Store || !isID(Network)) {
    return failed({}, std::make_exception_ptr(NativeError("memory_worker_unavailable")));
  }
  ChildContext send(ctx, kSendTime);
  const Context& c = send.ctx();
  MemoryDelivery seen;
  std::exception_ptr last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      requireLive(c);
      if (attempt > 0) client.wait(c, attempt * kAttemptPause);
    } catch (...) {
      return failed(seen, std::current_exception());
    }
    Signed packet;
    try {
      // Begun anew on each attempt, so a delivery already recorded as delivered ends the loop at
      // the next check without another dial.
      std::tie(packet, seen) = Store->BeginMemoryDelivery(Network, peer, requestID);
    } catch (...) {
      return failed(seen, std::current_exception());
    }
    if (seen.phase == "delivered") return {seen, nullptr};
    // Only phase "unknown" under the requested id may be sent; any other answer ends the call
    // before a connection is made.
    if (seen.phase != "unknown" || seen.requestID != requestID) {
      return failed(seen, std::make_exception_ptr(NativeError("memory_journal_not_frozen")));
    }
    std::unique_ptr<Conn> stream;
    try {
      stream = client.Transport->Dial(c, peer);
    } catch (...) {
      last = std::current_exception();
      continue;
    }
    std::unique_ptr<SecureSession> session;
    try {
      session = openBound(client, c, std::move(stream), Network, peer);
    } catch (...) {
      return failed(seen, std::current_exception());
    }
    try {
      session->ExchangeMemoryShare(exchangeDeadline(c), packet);
    } catch (...) {
      session->Close();
      last = std::current_exception();
      if (isRefusal(last)) return failed(seen, last);
      continue;
    }
    session->Close();
    try {
      // The transfer counts as done once ExchangeMemoryShare returns without throwing; the digest
      // confirmed is the one Store gave at the begin step. If confirming throws, the outcome still
      // shows phase "unknown", though the exchange has finished.
      return {Store->ConfirmMemoryDelivery(Network, peer, requestID, seen.digest), nullptr};
    } catch (...) {
      return failed(seen, std::current_exception());
    }
  }
  return failed(seen, last);
}

DeliveryOutcome MemoryWorker::DeliverApproved(const Context& ctx, const std::string& peer) const {
  auto approved = std::dynamic_pointer_cast<NativeApprovedMemory>(Store);
  if (!approved || !client.Transport || !client.Open || !isID(Network)) {
    return failed({}, std::make_exception_ptr(NativeError("approved_memory_worker_unavailable")));
  }
  ChildContext delivery(ctx, kSendTime);
  const Context& c = delivery.ctx();
  std::string requestID;
  try {
    if (std::optional<MemoryDelivery> stored = approved->ApprovedMemoryDelivery(Network, peer)) {
      // A stored delivery is resumed under its request id; the peer's
      // consent is not asked again.
      requestID = stored->requestID;
    } else {
      std::unique_ptr<SecureSession> session = openBound(client, c, client.Transport->Dial(c, peer), Network, peer);
      MemoryConsentInfo consent;
      try {
        consent = session->QueryMemoryConsent(exchangeDeadline(c));
      } catch (...) {
        session->Close();
        throw;
      }
      session->Close();
      // Missing consent is an outcome without an error, with empty id and digest. Nothing is
      // staged, so a later call that finds no stored delivery asks again.
      if (!consent.available) return {MemoryDelivery{"", "", kDeliveryWaiting}, nullptr};
      requestID = approved->StageApprovedMemoryDelivery(Network, peer, consent).requestID;
    }
  } catch (...) {
    return failed({}, std::current_exception());
  }
  // Send works through Store's plain begin and confirm, so a copy of the worker gets the adapter
  // that maps them to the approved calls; this worker keeps its own Store.
  MemoryWorker sender = *this;
  sender.Store = std::make_shared<approvedMemoryStore>(approved);
  return sender.Send(c, peer, requestID);
}

void MemoryWorker::RunApproved(const Context& ctx, std::chrono::milliseconds interval,
                               const DeliveryReport& report) const {
  auto approved = std::dynamic_pointer_cast<NativeApprovedMemory>(Store);
  if (!approved) throw NativeError("approved_memory_worker_unavailable");
  const auto pauseBetween = interval < Client::kMinInterval ? Client::kDefaultInterval : interval;
  const DeliveryFunction deliver = [this](const Context& c, const std::string& peer) {
    return DeliverApproved(c, peer);
  };
  for (;;) {
    requireLive(ctx);
    const std::vector<std::string> peers = approved->ApprovedMemoryPeers(Network);
    if (peers.size() > kMaxPeers) throw NativeError("memory_peer_limit");
    // The whole list is checked before the cycle starts, so one bad id stops the run with nothing
    // sent in this round. A repeated peer could otherwise be served by two tasks at the same time.
    std::set<std::string> seen;
    for (const std::string& peer : peers) {
      if (!isID(peer) || !seen.insert(peer).second) throw NativeError("invalid_memory_peer_list");
    }
    runApprovedCycle(ctx, peers, deliver, report);
    // A cycle cut short by the context returns normally; this check turns that into a throw.
    requireLive(ctx);
    client.wait(ctx, pauseBetween);
  }
}

void runApprovedCycle(const Context& ctx, const std::vector<std::string>& peers, const DeliveryFunction& deliver,
                      const DeliveryReport& report) {
  struct Result {
    std::string peer;
    DeliveryOutcome outcome;
  };
  std::mutex mu;
  std::condition_variable posted;
  std::deque<std::string> jobs(peers.begin(), peers.end());
  std::deque<Result> results;
  // Counts the tasks that may still post: ten peers give 4, two give 2, and none gives 0, so the
  // cycle returns at once. Once tasks start, `mu` guards it along with `jobs` and `results`.
  size_t running = std::min(peers.size(), MemoryWorker::kParallel);

  auto task = [&] {
    for (;;) {
      std::string peer;
      {
        std::lock_guard lock(mu);
        if (jobs.empty() || ctx.ended()) break;
        peer = std::move(jobs.front());
        jobs.pop_front();
      }
      DeliveryOutcome outcome;
      {
        ChildContext one(ctx, MemoryWorker::kDeliveryTime);
        try {
          outcome = deliver(one.ctx(), peer);
        } catch (...) {
          outcome.error = std::current_exception();
        }
      }
      std::lock_guard lock(mu);
      results.push_back({std::move(peer), std::move(outcome)});
      posted.notify_all();
    }
    std::lock_guard lock(mu);
    // Lowered only after the task's last result is posted, so zero together with an empty
    // `results` means nothing more can come.
    --running;
    posted.notify_all();
  };
  std::vector<std::jthread> tasks;
  for (size_t i = running; i > 0; --i) {
    try {
      tasks.emplace_back(task);
    } catch (...) {
      // A task that could not start is not waited for; the started ones
      // take its peers.
      std::lock_guard lock(mu);
      --running;
    }
  }

  // Declared after `tasks`, so on return `mu` is released before the jthreads join; a task still
  // needs it to finish.
  std::unique_lock lock(mu);
  for (;;) {
    posted.wait(lock, [&] { return !results.empty() || running == 0; });
    if (results.empty()) break;
    Result r = std::move(results.front());
    results.pop_front();
    // Reporting runs unlocked so that a slow callback does not hold up the tasks.
    lock.unlock();
    if (report) report(r.peer, r.outcome.delivery, r.outcome.error);
    lock.lock();
  }
}

}  // namespace security::bridge
