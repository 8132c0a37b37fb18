/*
 * Opens a TLS connection pinned to two devices, keys a sealed channel from it and runs one request
 * and answer at a time over the two. OpenPinnedSession goes through handshake, key export, key
 * split and channel creation in that order, then hands transport and channel to
 * SecureSession::over. exchangeEvidence and ServeNativeRequest hold the session mutex throughout,
 * pass begin and the deadline check, and only then use the stream. A failed write or read closes
 * the transport, which ends the session.
 */
#include "security/peer/session.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "security/encoding.h"
#include "security/peer/frame.h"
#include "security/peer/tunnel_constants.h"

namespace security {
namespace {

// Runs after begin and before anything is written, so an expired exchange is counted but leaves
// the stream open. A deadline equal to now has already passed.
void requireLive(Conn::Deadline deadline) {
  if (Conn::Clock::now() >= deadline) {
    throw std::system_error(ETIMEDOUT, std::generic_category(), "deadline passed");
  }
}

// The top-level "kind" member of a frame, or null.
const json::Value* frameKind(const json::Value& frame) {
  for (const auto& m : frame.members) {
    if (m.key == "kind") return &m.value;
  }
  return nullptr;
}

}  // namespace

Conn::Deadline sessionDeadline(Conn::Deadline deadline) {
  return std::min(deadline, Conn::Clock::now() + tunnel::kExchangeTimeout);
}

SessionKeys deriveSessionKeys(const SecretBytes& exported, const ChannelBinding& b) {
  // Checked before the slicing, because substr would cut a short export into short keys without an
  // error.
  if (exported.size() != tunnel::kExportBytes) throw Rejected("invalid_channel_binding");
  std::string_view all = exported.view();
  std::string_view up = all.substr(0, 32), down = all.substr(32, 32);
  // The two ends run this with local and peer swapped, so exactly one gets true: device-1 sends
  // with bytes 0..31 and device-2 receives with them. Ids compare as text, so device-10 is smaller
  // than device-2.
  const bool smaller = b.local < b.peer;
  return SessionKeys{SecretBytes(smaller ? up : down), SecretBytes(smaller ? down : up), Hash(all.substr(64, 32))};
}

std::unique_ptr<SecureSession> SecureSession::over(std::unique_ptr<Conn> transport, std::unique_ptr<Channel> channel,
                                                   bool server, const TunnelOptions& options) {
  std::unique_ptr<SecureSession> s(new SecureSession());
  s->conn_ = std::move(transport);
  s->channel_ = std::move(channel);
  s->server_ = server;
  s->options_ = options;
  s->created_ = tunnelNow(options);
  return s;
}

std::unique_ptr<SecureSession> OpenPinnedSession(std::unique_ptr<Conn> conn, const ChannelBinding& b,
                                                 std::string_view privateKey, bool server, Conn::Deadline deadline,
                                                 const TunnelOptions& options) {
  if (!conn) throw Rejected("tunnel_unavailable");
  SslCtxPtr ctx;
  try {
    EvpPkeyPtr key = ed25519PrivateKey(privateKey);
    ctx = pinnedTLSConfig(b, key.get(), options);
  } catch (...) {
    conn->close();
    throw;
  }
  Conn::Deadline handshake = std::min(deadline, Conn::Clock::now() + tunnel::kHandshakeTimeout);
  std::unique_ptr<TlsConn> tls = TlsConn::Handshake(std::move(conn), ctx.get(), b, server, handshake, options);
  try {
    SecretBytes exported = tls->exportKeys();
    SessionKeys keys = deriveSessionKeys(exported, b);
    ChannelBinding bound = b;
    bound.keyID = keys.keyID;
    auto channel = NewChannel(bound, keys.transmit.view(), keys.receive.view());
    // Clears any deadline left from the handshake, so that an idle session does not run into it;
    // each exchange sets its own.
    tls->setDeadline(Conn::kNoDeadline);
    return SecureSession::over(std::move(tls), std::move(channel), server, options);
  } catch (...) {
    tls->close();
    throw;
  }
}

SecureSession::~SecureSession() { Close(); }

// The lock then waits until the running exchange has unwound, so the channel is not closed while
// in use. A thread that already holds mu_, such as one inside a handler of ServeNativeRequest,
// must not call this, as it would wait for itself.
void SecureSession::Close() noexcept {
  // The transport first and without the lock: an exchange blocked on the
  // network holds the lock and ends only when its stream does.
  conn_->close();
  std::lock_guard lock(mu_);
  channel_->Close();
}

void SecureSession::spendForTesting(uint64_t exchanges, std::chrono::seconds age) {
  std::lock_guard lock(mu_);
  messages_ = exchanges;
  created_ -= age.count();
}

// Needs mu_ held. A wrong role is refused without counting or closing. An age of exactly 900
// seconds still passes and 901 does not; the exchange that finds messages_ at 65535 is the last
// one admitted. Counting comes before any network use, so failed exchanges are used up too.
void SecureSession::begin(bool asServer) {
  if (asServer != server_) throw Rejected("tunnel_role_denied");
  if (tunnelNow(options_) - created_ > tunnel::kMaxSessionAge.count() || messages_ >= tunnel::kMaxExchanges) {
    conn_->close();
    throw Rejected("tunnel_rekey_required");
  }
  ++messages_;
}

void SecureSession::startExchange(Conn::Deadline deadline) {
  begin(false);
  requireLive(deadline);
  conn_->setDeadline(sessionDeadline(deadline));
}

std::string SecureSession::roundTrip(const std::string& frame) {
  try {
    writeFrame(*conn_, frame);
    return readFrame(*conn_);
  } catch (...) {
    conn_->close();
    throw;
  }
}

ReceiptEvidence SecureSession::exchangeEvidence(Conn::Deadline deadline, const std::string& op, const Request& r,
                                                std::string_view payload) {
  std::lock_guard lock(mu_);
  begin(false);
  requireLive(deadline);
  // Sealing and opening both check the same command: it is decoded,
  // verified and pair-checked once, when sealing.
  DecodedRequest decoded(r);
  Command checked;
  // Outside the try on purpose of order: a request refused while sealing has put nothing on the
  // stream, which therefore stays open.
  std::string wire = channel_->SealRequest(op, decoded, payload, checked);
  conn_->setDeadline(sessionDeadline(deadline));
  try {
    writeFrame(*conn_, wire);
    std::string answer = readFrame(*conn_);
    return channel_->openEvidence(answer, op, decoded, checked);
  } catch (...) {
    // A failed exchange leaves the stream in an unknown place, and a
    // refusal by the peer ends the session as well.
    conn_->close();
    throw;
  }
}

// Runs without the lock, since the binding never changes and exchangeEvidence takes mu_ itself. A
// request refused here is neither counted nor sent, and the session stays usable.
Signed SecureSession::executeBound(Conn::Deadline deadline, const Request& r, std::string_view payload,
                                   std::initializer_list<std::string_view> actions) {
  Command c;
  try {
    Strict(Decode(r.command.body, -1), c);
  } catch (const Rejected&) {
    throw Rejected("resource_observation_scope");
  }
  const ChannelBinding& b = Binding();
  const bool admitted = std::find(actions.begin(), actions.end(), c.action) != actions.end();
  if (!admitted || c.network != b.network || c.subject != b.local || c.target != b.peer ||
      Hash(payload) != c.payloadHash) {
    throw Rejected("resource_observation_scope");
  }
  return exchangeEvidence(deadline, "execute", r, payload).signedReceipt;
}

Signed SecureSession::ObserveResource(Conn::Deadline deadline, const Request& r, std::string_view payload) {
  return executeBound(deadline, r, payload, {"security.task.prepare", "security.task.resources"});
}

Signed SecureSession::StopTextGeneration(Conn::Deadline deadline, const Request& r, std::string_view payload) {
  return executeBound(deadline, r, payload, {"agent.text.stop"});
}

void SecureSession::ServeNativeRequest(Conn::Deadline deadline, const NativeSessionHandlers& h) {
  std::lock_guard lock(mu_);
  begin(true);
  requireLive(deadline);
  // Set once for reading, handling and answering, so time spent in a handler shortens what is left
  // for writing the answer.
  conn_->setDeadline(sessionDeadline(deadline));

  json::Value frame;
  try {
    frame = json::ParseStrict(readFrame(*conn_));
    if (frame.kind != json::Value::Kind::Object) throw Rejected("invalid_schema");
  } catch (...) {
    conn_->close();
    throw;
  }

  FrameAnswer a;
  try {
    const json::Value* kind = frameKind(frame);
    if (kind == nullptr) {
      // A sealed channel message: its kind lies inside its context.
      std::function<void(const Command&)> beforeText;
      if (h.beforeText) beforeText = [&h, binding = Binding()](const Command& c) { h.beforeText(binding, c); };
      a.answer = channel_->handleFrame(std::move(frame), h.engine, beforeText);
    } else if (kind->kind == json::Value::Kind::String && kind->text == "memory-events-query") {
      a.answer = memoryEventsReply(frame, Binding(), h);
    } else if (kind->kind == json::Value::Kind::String && kind->text == "memory-consent-query") {
      a.answer = memoryConsentReply(frame, Binding(), h);
    } else {
      // Unknown and non-string kinds, such as 7, land here too. Only this branch can return an
      // answer together with an error.
      a = memoryReply(frame, Binding(), h);
    }
  } catch (...) {
    // Drops any partial answer, so a thrown failure sends nothing to the peer.
    a.answer.clear();
    a.error = std::current_exception();
  }

  if (a.error) {
    // A share's negative acknowledgement still reaches the peer before the
    // session ends.
    if (!a.answer.empty()) {
      // A failed write is swallowed so that the caller gets the handler's error, not the stream's.
      try {
        writeFrame(*conn_, a.answer);
      } catch (...) {
      }
    }
    conn_->close();
    std::rethrow_exception(a.error);
  }
  try {
    writeFrame(*conn_, a.answer);
  } catch (...) {
    conn_->close();
    throw;
  }
}

}  // namespace security
