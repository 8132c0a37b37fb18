/*
 * Connects the native memory interface to the broker: each ServerNativeMemory method passes its
 * arguments, with the server s_ in front, to the free function of the same name. The methods add
 * no check, lock or state of their own, so results and refusals reach the caller as the free
 * function gives them. serverSessionOpener does the same for sessions, returning a callable that
 * opens a PeerSession on one network.
 */
#include "security/broker/native_memory.h"

#include "security/broker/event_sync.h"
#include "security/broker/memory_delivery.h"
#include "security/broker/peer_public.h"
#include "security/broker/receive_consent.h"
#include "security/broker/server.h"
#include "security/broker/share_acceptance.h"
#include "security/broker/sharing_settings.h"

namespace security {

std::pair<Signed, MemoryDelivery> ServerNativeMemory::BeginMemoryDelivery(const std::string& network,
                                                                          const std::string& peer,
                                                                          const std::string& requestID) {
  // The security:: prefix is needed here and in the methods below: inside the class the plain name
  // finds the member, which hides the free function and takes no server.
  return security::BeginMemoryDelivery(s_, network, peer, requestID);
}

MemoryDelivery ServerNativeMemory::ConfirmMemoryDelivery(const std::string& network, const std::string& peer,
                                                         const std::string& requestID, const std::string& digest) {
  // All four arguments are strings, so the compiler would not notice two of them swapped.
  return security::ConfirmMemoryDelivery(s_, network, peer, requestID, digest);
}

std::optional<MemoryDelivery> ServerNativeMemory::ApprovedMemoryDelivery(const std::string& network,
                                                                         const std::string& peer) {
  // An empty optional is passed on as it is, so the caller has to test the result before using it.
  return security::ApprovedMemoryDelivery(s_, network, peer);
}

std::vector<std::string> ServerNativeMemory::ApprovedMemoryPeers(const std::string& network) {
  return security::ApprovedMemoryPeers(s_, network);
}

std::pair<Signed, MemoryDelivery> ServerNativeMemory::BeginApprovedMemoryDelivery(const std::string& network,
                                                                                  const std::string& peer,
                                                                                  const std::string& requestID) {
  return security::BeginApprovedMemoryDelivery(s_, network, peer, requestID);
}

MemoryDelivery ServerNativeMemory::ConfirmApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                                                 const std::string& requestID,
                                                                 const std::string& digest) {
  return security::ConfirmApprovedMemoryDelivery(s_, network, peer, requestID, digest);
}

MemoryDelivery ServerNativeMemory::StageApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                                               const MemoryConsentInfo& consent) {
  return security::StageApprovedMemoryDelivery(s_, network, peer, consent);
}

void ServerNativeMemory::ApplyMemoryEvents(const ChannelBinding& binding, int64_t offset,
                                           const MemoryEventPage& page) {
  // Takes the whole session binding, not just the names of network and peer, so both devices'
  // signing keys travel with the call.
  security::ApplyMemoryEvents(s_, binding, offset, page);
}

MemoryEventPage ServerNativeMemory::MemoryEventsFor(const ChannelBinding& binding, int64_t offset) {
  return security::MemoryEventsFor(s_, binding, offset);
}

int64_t ServerNativeMemory::MemorySyncOffset(const std::string& network, const std::string& peer) {
  return security::MemorySyncOffset(s_, network, peer);
}

std::vector<std::string> ServerNativeMemory::MemorySyncSources(const std::string& network) {
  return security::MemorySyncSources(s_, network);
}

NativeOpen serverSessionOpener(Server& s, const std::string& network) {
  // The network name is copied because the callable can outlive the argument. The server is held
  // by reference, so it has to outlive every copy of the callable.
  return [&s, network](const CallContext& ctx, std::unique_ptr<Conn> stream, const std::string& peer, bool server) {
    // The stream is a unique_ptr and cannot be copied, so it is moved on to the session.
    return PeerSession(s, ctx, std::move(stream), network, peer, server);
  };
}

}  // namespace security
