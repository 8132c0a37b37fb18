// The delivery of owner-approved memory to enrolled peers. Each interval the
// worker asks the broker for the peers this installation shares the
// network with and drives one delivery per peer, four at a time: ask the
// peer's consent, stage the delivery, hand out the staged packet, transfer
// it over a fresh session and record the peer's acknowledgement. The broker
// keeps the delivery record and decides what is approved; the worker only
// moves packets and reports each outcome.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "securetransport/bridge/client.h"

namespace security::bridge {

// A delivery as far as it got, and the error that ended it (none when it
// ended well).
struct DeliveryOutcome {
  MemoryDelivery delivery;
  std::exception_ptr error;
};

// Told of each finished delivery of a cycle, in order of completion.
using DeliveryReport =
    std::function<void(const std::string& peer, const MemoryDelivery& delivery, std::exception_ptr error)>;
using DeliveryFunction = std::function<DeliveryOutcome(const Context& ctx, const std::string& peer)>;

// The approved deliveries as plain begin and confirm steps.
class approvedMemoryStore final : public NativeMemoryDelivery {
 public:
  explicit approvedMemoryStore(std::shared_ptr<NativeApprovedMemory> approved) : approved_(std::move(approved)) {}
  std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(const std::string& network, const std::string& peer,
                                                        const std::string& requestID) override {
    return approved_->BeginApprovedMemoryDelivery(network, peer, requestID);
  }
  MemoryDelivery ConfirmMemoryDelivery(const std::string& network, const std::string& peer,
                                       const std::string& requestID, const std::string& digest) override {
    return approved_->ConfirmApprovedMemoryDelivery(network, peer, requestID, digest);
  }
  NativeApprovedMemory& approved() const { return *approved_; }

 private:
  std::shared_ptr<NativeApprovedMemory> approved_;
};

// The phase a delivery reports when the peer does not consent (yet); it is
// never stored.
inline constexpr const char* kDeliveryWaiting = "waiting";

struct MemoryWorker {
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kAttemptPause{100};  // times the attempt's number
  static constexpr std::chrono::seconds kSendTime{45};
  static constexpr std::chrono::seconds kDeliveryTime{15};  // one peer within a cycle
  static constexpr size_t kMaxPeers = 128;
  static constexpr size_t kParallel = 4;

  // The receiving side's consent lookup and share acceptance; carried for
  // the owner, called by none of the worker's operations.
  MemoryConsentLookup Consent;
  Client client;
  std::string Network;
  // The broker's begin and confirm; approved deliveries need it to be a
  // NativeApprovedMemory as well.
  std::shared_ptr<NativeMemoryDelivery> Store;
  MemoryAcceptor Accept;

  // Transfers one staged delivery: at most kAttempts attempts, paused
  // 100 ms and 200 ms before the second and third. Only a failed dial or a
  // failed transfer that is no refusal is tried again; each attempt begins
  // again and so sends the same packet. "memory_worker_unavailable",
  // "memory_journal_not_frozen", "native_session_unavailable" (plain) and
  // "memory_worker_channel_denied".
  DeliveryOutcome Send(const Context& ctx, const std::string& peer, const std::string& requestID) const;

  // The whole road to one approved peer within 45 s: resumes the stored
  // delivery under its request id, or asks the peer's consent ("waiting"
  // without it) and stages one, then sends it.
  // "approved_memory_worker_unavailable" (plain).
  DeliveryOutcome DeliverApproved(const Context& ctx, const std::string& peer) const;

  // Delivery cycles, an interval apart (below kMinInterval: 5 s), until the
  // context ends or the peer list cannot be used: "memory_peer_limit" and
  // "invalid_memory_peer_list" (plain), the broker's error.
  [[noreturn]] void RunApproved(const Context& ctx, std::chrono::milliseconds interval,
                                const DeliveryReport& report) const;
};

// One cycle: at most kParallel deliveries at a time, each under kDeliveryTime
// of the cycle's context; `report` (when given) hears each result on the
// calling thread in order of completion. Peers not yet started when the
// context ends get no result. Returns when every delivery has ended.
void runApprovedCycle(const Context& ctx, const std::vector<std::string>& peers, const DeliveryFunction& deliver,
                      const DeliveryReport& report);

}  // namespace security::bridge
