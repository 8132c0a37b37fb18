// Test support for deliveries and event sync between two paired
// installations (SharePair: A owns "net-a", B joined A): A's sharing
// setting toward B, pinned sessions in either direction, one delivery to B
// driven as the memory worker drives it, and a third installation paired
// with A.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "security/peer/session_fixture.h"
#include "security/broker/event_sync.h"
#include "security/broker/exchange_fixture.h"
#include "security/broker/memory_delivery.h"
#include "security/broker/sharing_settings.h"

namespace security::testing {

// Sets A's sharing setting toward `peer`.
inline void shareFromA(SharePair& p, const std::string& mode, const std::string& peer = "dev-b") {
  std::lock_guard<std::mutex> lock(p.sa->mu);
  setMemorySharing(*p.sa, "net-a", peer, mode);
}

// A pinned session between A and B; `aDials` makes A the client.
inline ExchangeSession openSession(SharePair& p, bool aDials) {
  if (aDials) return openExchange(p);
  auto [x, y] = SocketPair();
  const CallContext ctx = CallContext::WithTimeout(std::chrono::seconds(20));
  auto listener = std::async(std::launch::async, [&, conn = std::move(x)]() mutable {
    return PeerSession(*p.sa, ctx, std::move(conn), "net-a", "dev-b", true);
  });
  ExchangeSession s;
  s.onB = PeerSession(*p.sb, ctx, std::move(y), "net-a", "dev-a", false);
  s.onA = listener.get();
  return s;
}

// What the memory worker does for B in one cycle: resume the stored
// delivery, or ask B's consent and stage one ("waiting" without consent);
// then begin, transfer over a fresh session unless `transfer` is false,
// and confirm. A failed transfer is thrown.
inline MemoryDelivery deliverToB(SharePair& p, bool transfer = true, bool confirm = true) {
  std::string requestID;
  if (std::optional<MemoryDelivery> stored = ApprovedMemoryDelivery(*p.sa, "net-a", "dev-b")) {
    requestID = stored->requestID;
  } else {
    ExchangeSession session = openExchange(p);
    auto served = serve(*session.onB, brokerSessionHandlers(*p.sb));
    const MemoryConsentInfo consent = session.onA->QueryMemoryConsent(Conn::kNoDeadline);
    session.onA->Close();
    served.get();
    if (!consent.available) return MemoryDelivery{"", "", "waiting"};
    requestID = StageApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", consent).requestID;
  }
  auto [packet, delivery] = BeginApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", requestID);
  if (delivery.phase == kDeliveryDelivered || !transfer) return delivery;
  ExchangeSession session = openExchange(p);
  auto served = serve(*session.onB, brokerSessionHandlers(*p.sb));
  std::exception_ptr failed;
  try {
    session.onA->ExchangeMemoryShare(Conn::kNoDeadline, packet);
  } catch (...) {
    failed = std::current_exception();
  }
  session.onA->Close();
  served.get();
  if (failed) std::rethrow_exception(failed);
  if (!confirm) return delivery;
  return ConfirmApprovedMemoryDelivery(*p.sa, "net-a", "dev-b", requestID, delivery.digest);
}

// A's delivery record toward `peer` as it is on disk.
inline memoryDeliveryState deliveryOnA(SharePair& p, const std::string& peer = "dev-b") {
  std::lock_guard<std::mutex> lock(p.sa->mu);
  return loadDelivery(*p.sa, "net-a", peer);
}

// A third installation ("dev-c") paired with A the way B was.
struct ThirdPeer {
  Node c{"dev-c", "net-c"};
  std::unique_ptr<Server> sc;
  explicit ThirdPeer(SharePair& p) : sc(p.open(c)) {
    Invitation inv = Invite(*p.sa, "net-a");
    beginJoin(*sc, inv);
    joinState st;
    readPrivate(joinDirectory(*sc) + "/pending.json", st);
    adoptJoin(*sc, Enroll(*p.sa, st.request));
    finishJoin(*sc, inv.id);
  }
};

}  // namespace security::testing
