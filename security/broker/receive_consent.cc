/*
 * Keeps a network's single consent record for receiving a memory share and derives its state from
 * two stored values, the accepted digest and the expiry. Preparing checks the caller's values
 * against the live policy and the enrollment, then either returns the pending record or writes a
 * new one over an ended one. A peer's query first proves its session, then reads the same file and
 * compares it with that session. Since no copy is kept in memory, each call sees the file as it is
 * on disk.
 */
#include "security/broker/receive_consent.h"

#include <mutex>

#include "security/broker/memory_share.h"
#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

constexpr size_t kRequestIDDigits = 32;
constexpr size_t kRequestSeedBytes = 32;

}  // namespace

// The order of the tests decides: a digest wins over both a zero and a past expiry, so an accepted
// share stays received. The expiry second itself is outside the window: with expires 1300, now
// 1299 is pending and 1300 is expired.
ConsentState consentState(const MemoryConsent& c, int64_t now) {
  if (!c.acceptedDigest.empty()) return ConsentState::received;
  if (c.expires == 0) return ConsentState::cancelled;
  return now < c.expires ? ConsentState::pending : ConsentState::expired;
}

std::optional<MemoryConsent> readReceiveConsent(const std::string& networkDirectory) {
  MemoryConsent c;
  try {
    readPrivate(networkDirectory + "/" + kReceiveConsentFile, c);
  } catch (const std::exception& e) {
    // A missing file is the one failure that means no consent; others must reach the caller, or a
    // damaged record would pass for none and be overwritten.
    if (isMissing(e)) return std::nullopt;
    throw;
  }
  return c;
}

bool consentBound(const MemoryConsent& c, const ChannelBinding& b, const std::string& peerKey,
                  const std::string& device, const std::string& deviceKey, const std::string& ownerKey) {
  // The empty-owner test keeps a record with an empty owner key from matching a network that has
  // none.
  return c.network == b.network && c.source == b.peer && c.sourceKey == peerKey && c.target == device &&
         c.targetKey == deviceKey && !ownerKey.empty() && c.ownerKey == ownerKey;
}

MemoryConsent prepareMemoryConsent(Server& s, const std::string& network, const std::string& source,
                                   const std::string& sourceKey, const Signed& enrollment, bool allowWrite) {
  if (s.closed) throw Rejected("broker_closed");
  s.memoryDirectory(network);
  const LocalPolicy live = s.livePolicy();
  if (!isID(source) || source == live.device) throw Rejected("memory_source_denied");
  Decode(sourceKey, 32);
  const std::string owner = ownerKeyOf(live, network);
  const int64_t now = s.now();
  VerifyMemoryEnrollment(enrollment, owner, network, source, live.device, live.deviceKey, now);
  const std::string dir = s.createMemoryDirectory(network);

  std::optional<MemoryConsent> stored;
  try {
    stored = readReceiveConsent(dir);
  } catch (const std::exception&) {
    throw Rejected("memory_receive_recovery_required");
  }
  // Expired, cancelled and received records fall through and are replaced below.
  if (stored && consentState(*stored, now) == ConsentState::pending) {
    const MemoryConsent& c = *stored;
    const bool same = c.network == network && c.source == source && c.sourceKey == sourceKey &&
                      c.target == live.device && c.targetKey == live.deviceKey && c.ownerKey == owner &&
                      c.allowWrite == allowWrite;
    if (!same) throw Rejected("memory_receive_pending");
    return c;
  }

  MemoryConsent c;
  c.network = network;
  c.source = source;
  c.sourceKey = sourceKey;
  c.target = live.device;
  c.targetKey = live.deviceKey;
  c.ownerKey = owner;
  // Keeps the first 32 hex digits of the hash, which is 128 bits.
  c.requestID = Hash(RandomBytes(kRequestSeedBytes)).substr(0, kRequestIDDigits);
  c.allowWrite = allowWrite;
  c.expires = now + kReceiveConsentWindow;
  privateJSON(dir + "/" + kReceiveConsentFile, c);
  return c;
}

PeerCall beginPeerCall(Server& s, const ChannelBinding& b, const char* peerCode) {
  if (s.closed) throw Rejected("broker_closed");
  PeerCall call{s.memoryDirectory(b.network), s.livePolicy()};
  std::string peerKey;
  try {
    peerKey = s.services().peer->PeerPublic(s, b.network, b.peer);
  } catch (const std::exception&) {
    throw Rejected(peerCode);
  }
  // An enrolled peer whose key has changed since the session was set up is refused with the same
  // code as an unknown one.
  if (peerKey != b.peerSigningKey) throw Rejected(peerCode);
  return call;
}

MemoryConsentInfo MemoryConsentFor(Server& s, const ChannelBinding& b) {
  std::lock_guard<std::mutex> lock(s.mu);
  const auto [dir, live] = beginPeerCall(s, b, "memory_consent_binding_denied");
  if (b.local != live.device || b.localSigningKey != live.deviceKey) throw Rejected("memory_consent_binding_denied");

  std::optional<MemoryConsent> c = readReceiveConsent(dir);
  if (!c) return {};
  if (!consentBound(*c, b, b.peerSigningKey, live.device, live.deviceKey, ownerKeyOf(live, b.network))) {
    throw Rejected("memory_consent_binding_denied");
  }
  switch (consentState(*c, s.now())) {
    case ConsentState::pending:
    case ConsentState::received:
      return MemoryConsentInfo{true, c->requestID, c->allowWrite, c->acceptedDigest};
    default:
      return {};
  }
}

}  // namespace security
