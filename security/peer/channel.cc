/*
 * Carries engine operations between two pinned devices and binds each answer to its request. The
 * client seals with SealRequest, the peer's Handle or handleFrame opens the request, runs the
 * engine and seals a reply, and the client checks that reply with OpenReceipt or openEvidence.
 * Sealing uses tx_ and opening uses rx_. Sealing, handling, opening and closing take mu_ at the
 * public entry, and the private helpers count on it being held.
 */
#include "security/peer/channel.h"

#include "security/receipt.h"
#include "security/text_stop.h"

namespace security {
namespace {

constexpr size_t kMaxSealedMessage = json::kDefaultMaxBytes;
constexpr std::string_view kTextStop = "agent.text.stop";

// Checked after the receipt's signature, which proves who signed but not that the outcome is well
// formed. A payload of exactly kMaxPayload bytes passes.
bool validOutcome(const Outcome& o) {
  return (o.state == "completed" || o.state == "failed" || o.state == "unknown") && isID(o.code) &&
         o.payload.size() <= kMaxPayload;
}

}  // namespace

bool operationOK(std::string_view op) { return op == "execute" || op == "result" || op == "recover"; }

// Equal keys are refused because each direction needs its own; one device's transmit key has to be
// the other's receive key. All checks run before the object is built.
std::unique_ptr<Channel> NewChannel(const ChannelBinding& b, std::string_view transmit, std::string_view receive) {
  // Built only so that validContext can check the binding's names; it is not kept.
  Context c{1, "command", b.network, b.local, b.peer, b.keyID};
  if (!validContext(c) || transmit.size() != AEAD::kKeyBytes || receive.size() != AEAD::kKeyBytes ||
      transmit == receive) {
    throw Rejected("invalid_channel_binding");
  }
  // The decoded bytes are not used further: decoding only proves that each pin is canonical and 32
  // bytes long.
  std::string key;
  if (!decodeCanonical(b.localSigningKey, 32, key) || !decodeCanonical(b.peerSigningKey, 32, key)) {
    throw Rejected("invalid_channel_signing_pin");
  }
  // The constructor is private, so make_unique cannot reach it. Ownership is taken at once, so a
  // throw while setting up a cipher still frees the channel.
  std::unique_ptr<Channel> ch(new Channel(b));
  ch->tx_.emplace(transmit);
  ch->rx_.emplace(receive);
  return ch;
}

// Waits for mu_, so a close during Handle takes effect only after the engine call returns. The
// mutex is not recursive: code running under a channel call must not close that channel.
void Channel::Close() noexcept {
  std::lock_guard lock(mu_);
  tx_.reset();
  rx_.reset();
  closed_ = true;
}

// Both ends must build the same context for one message. If A sends to B, A's outgoing context
// names A then B; B's incoming one puts its peer A first and itself second, which gives the same
// order.
Context Channel::context(const std::string& kind, bool outgoing) const {
  if (outgoing) return Context{1, kind, b_.network, b_.local, b_.peer, b_.keyID};
  return Context{1, kind, b_.network, b_.peer, b_.local, b_.keyID};
}

Command pairCommand(const ChannelBinding& b, const Request& r, std::string_view payload, bool outgoing) {
  DecodedRequest decoded(r);
  return pairCommand(b, decoded, payload, outgoing);
}

Command pairCommand(const ChannelBinding& b, DecodedRequest& r, std::string_view payload, bool outgoing) {
  const std::string& key = outgoing ? b.localSigningKey : b.peerSigningKey;
  const std::string& subject = outgoing ? b.local : b.peer;
  const std::string& target = outgoing ? b.peer : b.local;
  // The command is opened under the sender's key first, so the comparisons below read signed
  // fields only.
  const Command& c = r.openCommand(key);
  // The size test stands before the hash, so an oversized payload is refused without being hashed.
  if (c.version != 1 || c.kind != "command" || c.network != b.network || c.subject != subject ||
      c.target != target || payload.size() > kMaxPayload || c.payloadHash != Hash(payload)) {
    throw Rejected("channel_command_binding");
  }
  return c;
}

Command Channel::command(const Request& r, std::string_view payload, bool outgoing) const {
  return pairCommand(b_, r, payload, outgoing);
}

Command Channel::command(DecodedRequest& r, std::string_view payload, bool outgoing) const {
  return pairCommand(b_, r, payload, outgoing);
}

template <class T>
std::string Channel::seal(const T& v, const std::string& kind) {
  // Every caller checks first that the channel is open; a closed channel
  // has freed its ciphers.
  if (!tx_) throw Rejected("channel_closed");
  std::string plaintext = Canonical(v);
  Protected p = Protect(plaintext, context(kind, true), *tx_);
  Wipe(plaintext);
  std::string wire = Canonical(p);
  // Measured on the finished envelope, which is larger than the plaintext. For a reply, this
  // refusal comes after the engine has already run.
  if (wire.size() > kMaxSealedMessage) throw Rejected("channel_frame_oversize");
  return wire;
}

template <class T>
void Channel::open(std::string_view wire, const std::string& kind, T& out) {
  Protected p;
  Strict(wire, p);
  openProtected(p, kind, out);
}

template <class T>
void Channel::openProtected(const Protected& p, const std::string& kind, T& out) {
  if (!rx_) throw Rejected("channel_closed");
  std::string plaintext = Unprotect(p, context(kind, false), *rx_);
  // A parse failure must wipe the decrypted text too, before the error goes on.
  try {
    Strict(plaintext, out);
  } catch (...) {
    Wipe(plaintext);
    throw;
  }
  Wipe(plaintext);
}

std::string Channel::SealRequest(const std::string& operation, const Request& r, std::string_view payload) {
  DecodedRequest decoded(r);
  return SealRequest(operation, decoded, payload);
}

std::string Channel::SealRequest(const std::string& operation, DecodedRequest& r, std::string_view payload) {
  Command checked;
  return SealRequest(operation, r, payload, checked);
}

std::string Channel::SealRequest(const std::string& operation, DecodedRequest& r, std::string_view payload,
                                 Command& checked) {
  std::lock_guard lock(mu_);
  if (closed_) throw Rejected("channel_closed");
  if (!operationOK(operation)) throw Rejected("channel_operation_denied");
  // Runs before sealing, so a command not signed by this device, or not matching this payload,
  // never leaves. `checked` is assigned only when the check passes.
  checked = command(r, payload, true);
  channelRequest req{1, operation, r.request(), Bytes(std::string(payload))};
  return seal(req, "command");
}

std::string Channel::Handle(std::string_view wire, Engine* engine) {
  std::lock_guard lock(mu_);
  if (closed_ || engine == nullptr) throw Rejected("channel_unavailable");
  Protected p;
  Strict(wire, p);
  return handleLocked(p, engine);
}

// The frame is consumed, so the caller must not use it again, even after a refusal.
std::string Channel::handleFrame(json::Value&& frame, Engine* engine,
                                 const std::function<void(const Command&)>& beforeText) {
  std::lock_guard lock(mu_);
  if (closed_ || engine == nullptr) throw Rejected("channel_unavailable");
  Protected p;
  json::Failure failure;
  if (!json::decodeValue(frame, p, failure)) throw Rejected("invalid_schema");
  return handleLocked(p, engine, beforeText);
}

// Needs mu_ held and an engine that is not null. Failures up to the identity check are thrown with
// no answer; failures of the engine call become a signed rejection, sealed like a receipt.
std::string Channel::handleLocked(const Protected& message, Engine* engine,
                                  const std::function<void(const Command&)>& beforeText) {
  channelRequest req;
  openProtected(message, "command", req);
  if (req.version != 1 || !operationOK(req.operation)) throw Rejected("channel_operation_denied");
  // The request is decoded and its command verified here once; the engine
  // reads the same decoded form.
  DecodedRequest decoded(req.request);
  const Command c = command(decoded, req.payload, false);

  // The device identity the engine would sign with must be this end of the
  // pair; on the stop path the text stop registry signs, read without the
  // engine mutex.
  const bool stopPath = c.action == kTextStop && req.operation == "execute";
  // The engine's path reads its shared checked snapshot rather than a copy
  // of the whole policy: only the two identity fields are compared.
  TextStopRegistry* registry = nullptr;
  std::shared_ptr<const LocalPolicy> identity;
  // Only an executed stop goes this way. A "result" or "recover" for the same action uses the
  // engine's snapshot, and the engine signs its refusal.
  if (stopPath) {
    registry = engine->textStopRegistry();
    if (registry == nullptr) throw Rejected("task_text_stop_unsupported");
    identity = std::make_shared<const LocalPolicy>(registry->channelPolicy(engine->policySource()));
  } else {
    identity = engine->currentSnapshot();
  }
  // Thrown rather than answered, because a rejection would be signed by the very identity that
  // failed to match.
  if (identity->device != b_.local || identity->deviceKey != b_.localSigningKey) {
    throw Rejected("channel_engine_binding");
  }

  // The callback runs with mu_ held, so it must not call back into this channel's locking methods.
  if (beforeText && req.operation == "execute" && (c.action == "agent.text.generate" || c.action == kTextStop)) {
    try {
      beforeText(c);
    } catch (...) {
    }
  }

  Signed receipt;
  try {
    if (req.operation == "recover") {
      receipt = engine->Recover(req.request, req.payload);
    } else if (req.operation == "result") {
      receipt = engine->Result(decoded, req.payload);
    } else {
      receipt = engine->Execute(decoded, req.payload);
    }
  } catch (...) {
    // Saved before the inner try, so that if signing the rejection fails too, the caller gets the
    // original error and not the signing one.
    std::exception_ptr failure = std::current_exception();
    const std::string code = Code(failure);
    Signed rejection;
    try {
      rejection = stopPath ? registry->reject(req.request, c, req.operation, code)
                           : engine->reject(c, req.request, req.operation, code);
    } catch (...) {
      std::rethrow_exception(failure);
    }
    // The empty receipt marks a refusal; openChecked rejects a reply that carries both.
    return seal(channelReply{1, req.operation, Signed{}, rejection}, "receipt");
  }
  return seal(channelReply{1, req.operation, receipt, std::nullopt}, "receipt");
}

Receipt Channel::OpenReceipt(std::string_view wire, const std::string& operation, const Request& r,
                             std::string_view payload) {
  return openEvidence(wire, operation, r, payload).receipt;
}

ReceiptEvidence Channel::openEvidence(std::string_view wire, const std::string& operation, const Request& r,
                                      std::string_view payload) {
  DecodedRequest decoded(r);
  return openEvidence(wire, operation, decoded, payload);
}

ReceiptEvidence Channel::openEvidence(std::string_view wire, const std::string& operation, DecodedRequest& r,
                                      std::string_view payload) {
  std::lock_guard lock(mu_);
  if (closed_) throw Rejected("channel_closed");
  if (!operationOK(operation)) throw Rejected("channel_operation_denied");
  // The pair check is evaluated as an argument, so a bad command is refused before the wire is
  // parsed.
  return openChecked(wire, operation, r, command(r, payload, true));
}

ReceiptEvidence Channel::openEvidence(std::string_view wire, const std::string& operation, DecodedRequest& r,
                                      const Command& checked) {
  std::lock_guard lock(mu_);
  if (closed_) throw Rejected("channel_closed");
  if (!operationOK(operation)) throw Rejected("channel_operation_denied");
  return openChecked(wire, operation, r, checked);
}

// A normal return means a verified receipt; a refusal by the peer always leaves as an exception.
ReceiptEvidence Channel::openChecked(std::string_view wire, const std::string& operation, DecodedRequest& r,
                                     const Command& c) {
  channelReply reply;
  open(wire, "receipt", reply);
  // The echoed operation must match: a reply to "result" is not accepted for "execute", even for
  // the same request.
  if (reply.version != 1 || reply.operation != operation) throw Rejected("channel_reply_binding");
  if (!reply.rejection) {
    ReceiptEvidence out;
    // Verified against this command and request hash, so a receipt for another request fails. The
    // envelope is moved out only afterwards.
    VerifyReceipt(reply.receipt, b_.peerSigningKey, c, r.hash(), out.receipt);
    if (!validOutcome(out.receipt.outcome)) throw Rejected("channel_receipt_outcome");
    out.signedReceipt = std::move(reply.receipt);
    return out;
  }
  if (!reply.receipt.body.empty() || !reply.receipt.signature.empty()) throw Rejected("channel_reply_binding");
  throw openRejection(*reply.rejection, b_.peerSigningKey, c, r.request(), operation);
}

}  // namespace security
