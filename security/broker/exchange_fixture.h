// Test support for memory exchange between installations: A ("dev-a",
// owner of "net-a", whose memory it initialized and wrote to) and B
// ("dev-b"), paired through their own operations (A invites, B joins), each
// server on a shared test clock. Helpers make B's consent, A's share, the
// session bindings of both sides, and pinned sessions between the two.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "security/peer/socket_conn.h"
#include "security/broker/invite.h"
#include "security/broker/join.h"
#include "security/broker/memory_ops.h"
#include "security/broker/memory_share.h"
#include "security/broker/peer_public.h"
#include "security/broker/private_file.h"
#include "security/broker/receive_consent.h"
#include "security/broker/server.h"
#include "security/broker/server_fixture.h"
#include "security/broker/share_acceptance.h"
#include "security/broker/wire.h"
#include "security/unix_time.h"

namespace security::testing {

// A conversation event of id `id` appended to `network` on `s`.
inline void appendOn(Server& s, const std::string& id, const std::string& network = "net-a") {
  Wire w;
  w.op = "memory.append";
  w.network = network;
  w.conversation = "chat-1";
  w.eventID = id;
  ConversationEvent e;
  e.version = 1;
  e.kind = "task.created";
  e.taskID = id;
  e.text = "goal " + id;
  MemoryPayload payload;
  payload.kind = "conversation_event";
  payload.transcript = e;
  w.memoryPayload = payload;
  std::lock_guard<std::mutex> lock(s.mu);
  memoryOperation(s, w);
}

// Peer keys as the enrollment records prove them, except those a test
// replaced (a peer enrolled again under another key).
class RekeyablePeers : public PeerServices {
 public:
  std::map<std::pair<std::string, std::string>, std::string> rekeyed;
  std::string PeerPublic(Server& s, const std::string& network, const std::string& peer) override {
    auto it = rekeyed.find({network, peer});
    return it != rekeyed.end() ? it->second : PeerServices::PeerPublic(s, network, peer);
  }
};

struct SharePair {
  std::shared_ptr<RekeyablePeers> peers = std::make_shared<RekeyablePeers>();
  Node a{"dev-a", "net-a"};
  Node b{"dev-b", "net-b"};
  int64_t clock = unixNow();
  std::unique_ptr<Server> sa = open(a);
  std::unique_ptr<Server> sb = open(b);

  // Pairs the two and gives A's memory `events` events.
  explicit SharePair(int events = 3) {
    Invitation inv = Invite(*sa, "net-a");
    beginJoin(*sb, inv);
    joinState st;
    readPrivate(joinDirectory(*sb) + "/pending.json", st);
    adoptJoin(*sb, Enroll(*sa, st.request));
    finishJoin(*sb, inv.id);
    sa->initializeMemory("net-a");
    for (int i = 0; i < events; ++i) appendOnA("e" + std::to_string(i));
  }

  std::unique_ptr<Server> open(const Node& n) {
    Services services;
    services.peer = peers;
    auto s = n.open("", "", std::move(services));
    s->clock = [this] { return clock; };
    return s;
  }

  void appendOnA(const std::string& id) { appendOn(*sa, id); }

  // The binding of B's server end of a session with A, and of A's client
  // end.
  ChannelBinding bindingOnB() const {
    return {"net-a", "dev-b", "dev-a", "", b.policy().deviceKey, a.policy().deviceKey};
  }
  ChannelBinding bindingOnA() const {
    return {"net-a", "dev-a", "dev-b", "", a.policy().deviceKey, b.policy().deviceKey};
  }

  // B's consent to take a share of net-a from A, as "memory.receive.prepare"
  // asks for it.
  MemoryConsent consentOnB(bool allowWrite, const std::string& source = "dev-a") {
    std::lock_guard<std::mutex> lock(sb->mu);
    const std::string key = sb->services().peer->PeerPublic(*sb, "net-a", "dev-a");
    const Signed enrollment = joinedPeerRecord(*sb, "net-a", "dev-a").grant;
    return prepareMemoryConsent(*sb, "net-a", source, key, enrollment, allowWrite);
  }

  // A's share of net-a for B under `requestID`.
  Signed shareFromA(const std::string& requestID, bool allowWrite) {
    std::lock_guard<std::mutex> lock(sa->mu);
    return prepareMemoryShare(*sa, "net-a", "dev-b", requestID, allowWrite);
  }

  void acceptOnB(const Signed& packet) { AcceptMemoryShare(*sb, packet, bindingOnB()); }

  // B's consent file and configuration as they are on disk.
  std::string consentPath() const {
    std::lock_guard<std::mutex> lock(sb->mu);
    return sb->memoryDirectory("net-a") + "/" + kReceiveConsentFile;
  }
  MemoryConsent consentOnDisk() const {
    MemoryConsent c;
    readPrivate(consentPath(), c);
    return c;
  }
  memoryConfig configOf(Server& s) const {
    std::lock_guard<std::mutex> lock(s.mu);
    return s.loadMemoryConfig("net-a");
  }
  MemoryHeads headsOfA() {
    std::lock_guard<std::mutex> lock(sa->mu);
    return sa->openMemory("net-a").store->Heads();
  }
  SecretBytes ownerKeyOfA() const { return SecretBytes(Decode(a.credentials().owner, 64)); }
};

// Both ends of a pinned session, A dialing (client) and B listening
// (server), over a socket pair.
struct ExchangeSession {
  std::unique_ptr<SecureSession> onA, onB;
};

inline ExchangeSession openExchange(SharePair& p) {
  auto [x, y] = SocketPair();
  const CallContext ctx = CallContext::WithTimeout(std::chrono::seconds(20));
  auto listener = std::async(std::launch::async, [&, conn = std::move(x)]() mutable {
    return PeerSession(*p.sb, ctx, std::move(conn), "net-a", "dev-a", true);
  });
  ExchangeSession s;
  s.onA = PeerSession(*p.sa, ctx, std::move(y), "net-a", "dev-b", false);
  s.onB = listener.get();
  return s;
}

// B's session handlers: its consent answer and its share acceptance.
inline NativeSessionHandlers receiverHandlers(Server& receiver) {
  NativeSessionHandlers h;
  h.memoryConsent = [&receiver](const ChannelBinding& b) { return MemoryConsentFor(receiver, b); };
  h.acceptMemory = [&receiver](const Signed& packet, const ChannelBinding& b) {
    AcceptMemoryShare(receiver, packet, b);
  };
  return h;
}

}  // namespace security::testing
