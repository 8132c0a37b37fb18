// A broker side for the app memory service's tests and benchmark.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "securetransport/cmd/orvande/app_memory_service.h"

namespace security::testing {

// A broker side with nothing to deliver or sync. It opens no peer session
// unless `open` is set (a pinned opener of the tests that reach peers).
class QuietNative : public AppMemoryNative {
 public:
  // Receives PeerSession's context, stream, peer and server flag. The network is not passed on, so
  // an opener that needs it must capture it. Left empty, as by default, it makes PeerSession
  // refuse.
  NativeOpen open;

  std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(const std::string&, const std::string&,
                                                        const std::string&) override {
    throw Rejected("memory_delivery_unavailable");
  }
  MemoryDelivery ConfirmMemoryDelivery(const std::string&, const std::string&, const std::string&,
                                       const std::string&) override {
    throw Rejected("memory_delivery_unavailable");
  }
  // A plain lookup answers "none" instead of throwing, unlike the calls that would begin, confirm
  // or stage a delivery.
  std::optional<MemoryDelivery> ApprovedMemoryDelivery(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  // Must return rather than throw: an exception from here ends the whole run as "failed", which
  // the service tests provoke on purpose with a native side of their own. An empty list lets the
  // run go on without a peer.
  std::vector<std::string> ApprovedMemoryPeers(const std::string&) override { return {}; }
  std::pair<Signed, MemoryDelivery> BeginApprovedMemoryDelivery(const std::string&, const std::string&,
                                                                const std::string&) override {
    throw Rejected("memory_delivery_unavailable");
  }
  MemoryDelivery ConfirmApprovedMemoryDelivery(const std::string&, const std::string&, const std::string&,
                                               const std::string&) override {
    throw Rejected("memory_delivery_unavailable");
  }
  MemoryDelivery StageApprovedMemoryDelivery(const std::string&, const std::string&,
                                             const MemoryConsentInfo&) override {
    throw Rejected("memory_delivery_unavailable");
  }
  void ApplyMemoryEvents(const ChannelBinding&, int64_t, const MemoryEventPage&) override {
    throw Rejected("memory_events_unavailable");
  }
  MemoryEventPage MemoryEventsFor(const ChannelBinding&, int64_t) override {
    throw Rejected("memory_events_unavailable");
  }
  // Zero offset and no sources go together: nothing has been pulled, and there is nobody to pull
  // from.
  int64_t MemorySyncOffset(const std::string&, const std::string&) override { return 0; }
  std::vector<std::string> MemorySyncSources(const std::string&) override { return {}; }
  void AcceptMemoryShare(const Signed&, const ChannelBinding&) override { throw Rejected("memory_receive_required"); }
  MemoryConsentInfo MemoryConsentFor(const ChannelBinding&) override { throw Rejected("memory_receive_required"); }
  // Takes ownership of the stream in both outcomes: it moves on to `open`, or it is closed here
  // before the refusal is thrown, so the other end does not wait on a stream nobody serves.
  std::unique_ptr<SecureSession> PeerSession(const CallContext& ctx, std::unique_ptr<Conn> stream, const std::string&,
                                             const std::string& peer, bool server) override {
    if (open) return open(ctx, std::move(stream), peer, server);
    stream->close();
    throw Rejected("peer_session_denied");
  }
};

}  // namespace security::testing
