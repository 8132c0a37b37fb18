// The sealed channel: engine operations between the two pinned devices of one
// session. The client side seals a request and opens its answer; the server
// side opens a request, runs it through the local engine and seals the
// answer. Every message is a protected envelope under one of two directional
// keys, and every command must be signed by the sending device, addressed
// from it to the other device, in the pair's network and bound to its exact
// payload. Engine refusals travel back as device-signed rejections.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/engine.h"
#include "security/protected.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

// A pinned device pair. The JSON order is part of the format: the outbox
// hashes this JSON.
struct ChannelBinding {
  std::string network;
  std::string local;
  std::string peer;
  // 64 lower-case hex digits set by the pinned session; empty in a binding
  // built before a session exists.
  std::string keyID;
  // Padded standard base64 of the devices' 32-byte Ed25519 public keys.
  std::string localSigningKey;
  std::string peerSigningKey;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("network", &ChannelBinding::network),
                      field("local", &ChannelBinding::local),
                      field("peer", &ChannelBinding::peer),
                      field("key_id", &ChannelBinding::keyID),
                      field("local_signing_key", &ChannelBinding::localSigningKey),
                      field("peer_signing_key", &ChannelBinding::peerSigningKey)};
  }
  bool operator==(const ChannelBinding&) const = default;
};

// The plaintext of a sealed request.
struct channelRequest {
  int64_t version = 0;
  std::string operation;
  Request request;
  Bytes payload;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &channelRequest::version), field("operation", &channelRequest::operation),
                      field("request", &channelRequest::request), field("payload", &channelRequest::payload)};
  }
};

// The plaintext of a sealed answer: a receipt, or an empty receipt and a
// signed rejection.
struct channelReply {
  int64_t version = 0;
  std::string operation;
  Signed receipt;
  std::optional<Signed> rejection;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &channelReply::version), field("operation", &channelReply::operation),
                      field("receipt", &channelReply::receipt),
                      field("rejection", &channelReply::rejection, json::omitEmpty)};
  }
};

// The pair check of a request's command on binding `b` alone, without
// channel keys: the command opens under the sending device's pinned key and
// is version 1, kind "command", in the pair's network, from the sender to
// the other device, with a payload of at most 65536 bytes whose hash it
// carries. Outgoing commands are this device's own to the peer, incoming
// ones the peer's to this device. Throws the codes of openSigned or
// "channel_command_binding".
Command pairCommand(const ChannelBinding& b, const Request& r, std::string_view payload, bool outgoing);
// The same over a request decoded once, whose verification it keeps.
Command pairCommand(const ChannelBinding& b, DecodedRequest& r, std::string_view payload, bool outgoing);

// True for exactly "execute", "result" and "recover".
bool operationOK(std::string_view op);

// A verified receipt with its envelope exactly as the peer signed it.
struct ReceiptEvidence {
  Receipt receipt;
  Signed signedReceipt;
};

class Channel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { Close(); }

  // Validates the binding and the two 32-byte keys and copies them:
  // "invalid_channel_binding" or "invalid_channel_signing_pin".
  friend std::unique_ptr<Channel> NewChannel(const ChannelBinding& b, std::string_view transmit,
                                             std::string_view receive);

  // Never shows the binding or the keys.
  std::string String() const { return "<encrypted-channel>"; }

  // Wipes both keys and refuses every later operation; idempotent.
  void Close() noexcept;

  // Client side: the wire form of the sealed request.
  std::string SealRequest(const std::string& operation, const Request& r, std::string_view payload);
  // The same over a request decoded once; the exchange passes the same
  // decoded request to openEvidence, so the command is verified once.
  std::string SealRequest(const std::string& operation, DecodedRequest& r, std::string_view payload);
  // The same, also leaving in `checked` the command it pair-checked, for
  // the openEvidence below on the answer.
  std::string SealRequest(const std::string& operation, DecodedRequest& r, std::string_view payload,
                          Command& checked);
  // Client side: checks the answer to the request just sealed and returns
  // its verified receipt; a valid signed refusal of the peer is thrown as an
  // AuthenticatedRejection ("peer_rejected:<code>").
  Receipt OpenReceipt(std::string_view wire, const std::string& operation, const Request& r,
                      std::string_view payload);
  // The same, also giving the signed receipt as the peer sent it.
  ReceiptEvidence openEvidence(std::string_view wire, const std::string& operation, const Request& r,
                               std::string_view payload);
  ReceiptEvidence openEvidence(std::string_view wire, const std::string& operation, DecodedRequest& r,
                               std::string_view payload);
  // The same for the answer to a request that SealRequest sealed from this
  // very `r` and its payload, with the command it checked then: the pair
  // check depends only on those and on the binding, which never changes, so
  // it is not done again. The refusals and their order are the other's.
  ReceiptEvidence openEvidence(std::string_view wire, const std::string& operation, DecodedRequest& r,
                               const Command& checked);
  // Server side: the wire form of the sealed answer, or a thrown error and
  // no answer. Holds the channel lock across the engine call.
  std::string Handle(std::string_view wire, Engine* engine);
  // The same for a message already parsed as strict JSON, which it takes:
  // the envelope's strings are moved out of the tree, not copied. `beforeText`,
  // when given, runs with the peer's pair-checked command of an executed
  // text generation or text stop just before the engine (or its stop
  // registry) handles it; what it throws is dropped, they decide alone.
  std::string handleFrame(json::Value&& frame, Engine* engine,
                          const std::function<void(const Command&)>& beforeText = {});

  // The pair check of a request's command: outgoing commands are this
  // device's own to the peer, incoming ones the peer's to this device.
  Command command(const Request& r, std::string_view payload, bool outgoing) const;
  Command command(DecodedRequest& r, std::string_view payload, bool outgoing) const;

  // The sealing context of `kind` ("command" or "receipt") for a message
  // this device sends (outgoing) or expects to receive.
  Context context(const std::string& kind, bool outgoing) const;

  // Immutable; read without the lock.
  const ChannelBinding& binding() const { return b_; }

 private:
  explicit Channel(const ChannelBinding& b) : b_(b) {}

  template <class T>
  std::string seal(const T& v, const std::string& kind);
  template <class T>
  void open(std::string_view wire, const std::string& kind, T& out);
  template <class T>
  void openProtected(const Protected& p, const std::string& kind, T& out);
  // openEvidence after its pair check, with the lock held.
  ReceiptEvidence openChecked(std::string_view wire, const std::string& operation, DecodedRequest& r,
                              const Command& c);
  std::string handleLocked(const Protected& p, Engine* engine,
                           const std::function<void(const Command&)>& beforeText = {});

  std::mutex mu_;
  const ChannelBinding b_;
  // The ciphers of the two directional keys, kept for the session: their
  // key schedules are set up once, and freeing them wipes the keys.
  std::optional<AEAD> tx_;
  std::optional<AEAD> rx_;
  bool closed_ = false;
};

std::unique_ptr<Channel> NewChannel(const ChannelBinding& b, std::string_view transmit, std::string_view receive);

inline std::ostream& operator<<(std::ostream& os, const Channel& c) { return os << c.String(); }

}  // namespace security
