// Secure sessions between two enrolled devices of one network: TLS 1.3
// pinned to the device pair over any byte stream, the sealed channel keyed
// from the TLS exporter, and length-prefixed frames. The client side sends
// sealed requests and reads their answers; the server side reads one frame
// at a time and answers it. A session serves at most 900 seconds and 65536
// exchanges; after that every exchange answers "tunnel_rekey_required".
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/peer/channel.h"
#include "security/peer/conn.h"
#include "security/peer/memory_frames.h"
#include "security/peer/tls.h"

namespace security {

class SecureSession {
 public:
  ~SecureSession();
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  // A session over an established transport and channel: `transport`
  // carries the frames (the TLS connection of an opened session, whose
  // private key copy lives and dies with it).
  static std::unique_ptr<SecureSession> over(std::unique_ptr<Conn> transport, std::unique_ptr<Channel> channel,
                                             bool server, const TunnelOptions& options = {});

  // Client side of one sealed request ("execute", "result" or "recover"):
  // the verified receipt and the signed receipt exactly as the peer sent
  // it. `deadline` bounds the exchange besides its own 30 seconds.
  ReceiptEvidence exchangeEvidence(Conn::Deadline deadline, const std::string& op, const Request& r,
                                   std::string_view payload);

  // Client side of one resource observation: the request's command must be
  // "security.task.prepare" or "security.task.resources" of this session's
  // network from the local device to the peer, with `payload` hashing to its
  // payload hash, else "resource_observation_scope" and nothing is sent.
  // Then one "execute" exchange; answers the peer's signed receipt.
  Signed ObserveResource(Conn::Deadline deadline, const Request& r, std::string_view payload);

  // Client side of the stop of a text generation on the peer: the same
  // checks with the one action "agent.text.stop" (the payload its task text
  // stop request), else "resource_observation_scope" and nothing is sent.
  // Then one "execute" exchange; answers the peer's signed receipt, which
  // its stop registry signs.
  Signed StopTextGeneration(Conn::Deadline deadline, const Request& r, std::string_view payload);

  // Client side of the memory messages (memory_frames.cc). Each counts as
  // an exchange, also when it fails later; a write or read failure closes
  // the stream and passes unchanged. The consent query and the events query
  // send a fresh nonce that the reply must echo; the reply must pass the
  // consent rule ("memory_consent_reply_denied") or the page rule for the
  // session's network and `offset` ("memory_events_reply_denied"). The
  // events query refuses a server-role session or an offset outside 0 to
  // 100000 with "memory_events_request_denied" before it counts. The share
  // transfer succeeds only on an acknowledgement of this very packet with
  // accepted true, else "memory_share_unconfirmed".
  MemoryConsentInfo QueryMemoryConsent(Conn::Deadline deadline);
  MemoryEventPage FetchMemoryEvents(Conn::Deadline deadline, int64_t offset);
  void ExchangeMemoryShare(Conn::Deadline deadline, const Signed& packet);

  // Server side of one frame: reads it, routes it by its "kind" and writes
  // the answer. Any frame-level failure closes the transport and is thrown.
  void ServeNativeRequest(Conn::Deadline deadline, const NativeSessionHandlers& handlers);

  // The channel's binding with the derived key id; never changes.
  const ChannelBinding& Binding() const { return channel_->binding(); }
  bool server() const { return server_; }

  // Closes the transport first, so a blocked exchange ends, then wipes the
  // channel keys. Idempotent.
  void Close() noexcept;

  std::string String() const { return "<pinned-secure-session>"; }

  // Test seam: counts `exchanges` as done and moves the creation time back
  // by `age`.
  void spendForTesting(uint64_t exchanges, std::chrono::seconds age);

 private:
  SecureSession() = default;
  // The role and limit checks at the start of every exchange; counts it.
  void begin(bool asServer);
  // begin(false), then the deadline checked and set on the stream; for a
  // plain client exchange, with mu_ held.
  void startExchange(Conn::Deadline deadline);
  // One "execute" exchange of a request that must name one of `actions`,
  // this session's network, the local device as subject, the peer as
  // target and the payload's hash; else "resource_observation_scope".
  Signed executeBound(Conn::Deadline deadline, const Request& r, std::string_view payload,
                      std::initializer_list<std::string_view> actions);
  // Writes one frame and reads the answer; any failure closes the stream.
  std::string roundTrip(const std::string& frame);

  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Channel> channel_;
  bool server_ = false;
  TunnelOptions options_;
  int64_t created_ = 0;
  uint64_t messages_ = 0;
};

// Opens a pinned session over `conn` as client or server (handshake, key
// export, channel). The session takes `conn`; every failure after the first
// check closes it. `privateKey` is the device's 64-byte Ed25519 key; the
// session signs with its own copy inside the TLS library, which is wiped
// when the session is destroyed. `deadline` bounds the handshake besides its own
// 15 seconds. Refusals: "tunnel_unavailable", "tunnel_signer_mismatch",
// "invalid_tunnel_binding", "tunnel_peer_pin_required",
// "tunnel_authentication_failed".
std::unique_ptr<SecureSession> OpenPinnedSession(std::unique_ptr<Conn> conn, const ChannelBinding& b,
                                                 std::string_view privateKey, bool server,
                                                 Conn::Deadline deadline = Conn::kNoDeadline,
                                                 const TunnelOptions& options = {});

// The deadline of one exchange: the earlier of `deadline` and now plus 30
// seconds.
Conn::Deadline sessionDeadline(Conn::Deadline deadline);

// The channel keys of one side from the 96 exported bytes: the side with the
// smaller device id sends with bytes 0..31 and receives with 32..63; the key
// id is Hash of bytes 64..95.
struct SessionKeys {
  SecretBytes transmit;
  SecretBytes receive;
  std::string keyID;
};
SessionKeys deriveSessionKeys(const SecretBytes& exported, const ChannelBinding& b);

inline std::ostream& operator<<(std::ostream& os, const SecureSession& s) { return os << s.String(); }

}  // namespace security
