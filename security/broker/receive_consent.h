// The receiving side's consent to take one memory share: "receive.json" in
// a network's memory directory names the one enrolled peer that may send
// the share, this installation's identity, the network owner, the request id
// the share must carry and the write right, for 300 seconds. The consent is
// prepared here and answered to the sender's consent queries; accepting a
// share (share_acceptance.h) marks it received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/peer/channel.h"
#include "security/peer/memory_frames.h"

namespace security {

class Server;

inline constexpr const char* kReceiveConsentFile = "receive.json";
// How long a prepared consent may be used, in seconds.
inline constexpr int64_t kReceiveConsentWindow = 300;

struct MemoryConsent {
  std::string network;
  std::string source;
  std::string sourceKey;
  std::string target;
  std::string targetKey;
  std::string ownerKey;
  std::string requestID;
  bool allowWrite = false;
  int64_t expires = 0;
  std::string acceptedDigest;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("network", &MemoryConsent::network),
                      field("source", &MemoryConsent::source),
                      field("source_key", &MemoryConsent::sourceKey),
                      field("target", &MemoryConsent::target),
                      field("target_key", &MemoryConsent::targetKey),
                      field("owner_key", &MemoryConsent::ownerKey),
                      field("request_id", &MemoryConsent::requestID),
                      field("allow_write", &MemoryConsent::allowWrite),
                      field("expires", &MemoryConsent::expires),
                      field("accepted_digest", &MemoryConsent::acceptedDigest, json::omitEmpty)};
  }
};

// The states every reader derives from the file; `absent` is no file.
enum class ConsentState { absent, pending, expired, cancelled, received };
ConsentState consentState(const MemoryConsent& c, int64_t now);

// The consent of a network directory: nothing when the file is absent; a
// file that breaks the private-file rules or is not the record throws the
// reader's error.
std::optional<MemoryConsent> readReceiveConsent(const std::string& networkDirectory);

// Whether a consent is bound to the asking peer and to this installation:
// the network, the peer with its currently enrolled key, this device and
// device key of the live policy, and the network's owner key.
bool consentBound(const MemoryConsent& c, const ChannelBinding& b, const std::string& peerKey,
                  const std::string& device, const std::string& deviceKey, const std::string& ownerKey);

// What a call on session `b` checks first, under the server mutex: the
// network's memory directory, the live policy, and the peer proven under
// the session's key; "broker_closed" when closed, `peerCode` when the peer
// is not enrolled or under another key.
struct PeerCall {
  std::string dir;
  LocalPolicy live;
};
PeerCall beginPeerCall(Server& s, const ChannelBinding& b, const char* peerCode);

// Consents to take one share of `network` from `source` (enrolled with
// `sourceKey`; `enrollment` is the owner-signed peer grant of this device on
// the source) as a writer or read-only. A pending consent with the same
// values is returned unchanged; a pending one with other values refuses
// "memory_receive_pending"; an unreadable file "memory_receive_recovery_
// required"; otherwise a new consent with a fresh request id, valid 300 s,
// is written and returned. Also "broker_closed", "memory_source_denied",
// and the refusals of the directory, the key decoding and the enrollment
// check. The caller holds the server mutex.
MemoryConsent prepareMemoryConsent(Server& s, const std::string& network, const std::string& source,
                                   const std::string& sourceKey, const Signed& enrollment, bool allowWrite);

// The answer to a peer's consent query on session `b`: available with the
// request id, write right and accepted digest while the consent is pending
// or received; unavailable when there is none or it expired or was
// cancelled. "memory_consent_binding_denied" when the session's binding is
// not current or the consent belongs to another peer, device or owner.
// Takes the server mutex.
MemoryConsentInfo MemoryConsentFor(Server& s, const ChannelBinding& b);

}  // namespace security
