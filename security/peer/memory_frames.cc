/*
 * Builds and checks both ends of exchanges made of one question and one answer. A server function
 * needs its callback, decodes the frame and checks version and kind before the callback runs, then
 * wraps the result in a reply. A client method holds the session mutex from before startExchange
 * until the reply is checked, so two exchanges cannot mix their frames. Queries carry a fresh
 * nonce that the reply must echo, while a share is matched to its acknowledgement by the packet's
 * digest.
 */
#include "security/peer/memory_frames.h"

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/record.h"
#include "security/peer/frame.h"
#include "security/peer/session.h"

namespace security {
namespace {

constexpr size_t kNonceBytes = 16;
constexpr size_t kDigestDigits = 64;

// Decodes an already parsed frame into a record, or throws `code`.
template <class T>
T decodeFrame(const json::Value& frame, const char* code) {
  T out;
  if (!json::decodeValue(frame, out)) throw Rejected(code);
  return out;
}

// Strictly decodes a reply frame into a record, or throws `code`.
template <class T>
T decodeReply(const std::string& raw, const char* code) {
  T out;
  try {
    Strict(raw, out);
  } catch (const Rejected&) {
    // The decoder's own code is replaced, so a caller sees one code per exchange for a malformed
    // reply; exceptions of other types pass through.
    throw Rejected(code);
  }
  return out;
}

std::string freshNonce() { return Encode(RandomBytes(kNonceBytes)); }

}  // namespace

bool validMemoryConsent(const MemoryConsentInfo& info) {
  if (info.available) {
    return isID(info.requestID) && (info.acceptedDigest.empty() || isLowerHex(info.acceptedDigest, kDigestDigits));
  }
  // An unavailable consent with allowWrite set is refused, so a write permission never arrives
  // without a consent behind it.
  return info.requestID.empty() && !info.allowWrite && info.acceptedDigest.empty();
}

bool ValidMemoryEventPage(const MemoryEventPage& page, std::string_view network, int64_t offset) {
  if (page.network != network || offset < 0 || offset > kMaxMemoryOffset) return false;
  // A page always carries its list, [] when empty.
  if (!page.items.present() || page.items.size() > kMaxMemoryPageItems) return false;
  // Both operands are bounded by now, so the sum cannot overflow. Offset 12 with 6 items must give
  // 18; at offset 99996 four items still fit, but five would pass the limit.
  const int64_t next = offset + int64_t(page.items.size());
  if (page.nextOffset != next || next > kMaxMemoryOffset) return false;
  // Such a page would leave nextOffset equal to offset, and a reader following it would ask for
  // the same page forever.
  if (!page.done && page.items.empty()) return false;
  return Canonical(page).size() <= kMaxMemoryPageBytes;
}

std::string memoryEventsReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h) {
  if (!h.memoryEvents) throw Rejected("memory_events_fetch_required");
  auto q = decodeFrame<memoryEventsQuery>(frame, "memory_events_query_denied");
  if (q.version != 1 || q.kind != "memory-events-query" || q.offset < 0 || q.offset > kMaxMemoryOffset) {
    throw Rejected("memory_events_query_denied");
  }
  // The decoded bytes are dropped: the call serves only to check the nonce, which is echoed as the
  // text received.
  Decode(q.nonce, kNonceBytes);
  memoryEventsResponse r{1, "memory-events-reply", q.nonce, h.memoryEvents(b, q.offset)};
  // The client applies this same rule, so a bad page from the callback fails here instead of being
  // sent.
  if (!ValidMemoryEventPage(r.page, b.network, q.offset)) throw Rejected("invalid_native_memory_page");
  return Canonical(r);
}

std::string memoryConsentReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h) {
  if (!h.memoryConsent) throw Rejected("memory_consent_lookup_required");
  auto q = decodeFrame<memoryConsentQuery>(frame, "invalid_memory_consent_query");
  if (q.version != 1 || q.kind != "memory-consent-query") throw Rejected("invalid_memory_consent_query");
  Decode(q.nonce, kNonceBytes);
  memoryConsentResponse r{1, "memory-consent-reply", q.nonce, h.memoryConsent(b)};
  if (!validMemoryConsent(r.consent)) throw Rejected("invalid_native_memory_consent");
  return Canonical(r);
}

FrameAnswer memoryReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h) {
  if (!h.acceptMemory) throw Rejected("memory_acceptor_required");
  auto t = decodeFrame<memoryShareTransfer>(frame, "invalid_memory_transfer");
  if (t.version != 1 || t.kind != "memory-share-transfer") throw Rejected("invalid_memory_transfer");
  FrameAnswer out;
  try {
    h.acceptMemory(t.packet, b);
  } catch (...) {
    // Kept rather than passed on, so that the negative acknowledgement can still be built; the
    // caller gets both.
    out.error = std::current_exception();
  }
  out.answer = Canonical(memoryShareAck{1, "memory-share-ack", memoryDigest(t.packet), !out.error});
  return out;
}

// ---- The client side: members of SecureSession ----

MemoryConsentInfo SecureSession::QueryMemoryConsent(Conn::Deadline deadline) {
  std::lock_guard lock(mu_);
  startExchange(deadline);
  const std::string nonce = freshNonce();
  const std::string raw = roundTrip(Canonical(memoryConsentQuery{1, "memory-consent-query", nonce}));
  auto r = decodeReply<memoryConsentResponse>(raw, "memory_consent_reply_denied");
  if (r.version != 1 || r.kind != "memory-consent-reply" || r.nonce != nonce || !validMemoryConsent(r.consent)) {
    throw Rejected("memory_consent_reply_denied");
  }
  return r.consent;
}

MemoryEventPage SecureSession::FetchMemoryEvents(Conn::Deadline deadline, int64_t offset) {
  std::lock_guard lock(mu_);
  // Refused before startExchange, so a bad offset sends nothing.
  if (server_ || offset < 0 || offset > kMaxMemoryOffset) throw Rejected("memory_events_request_denied");
  startExchange(deadline);
  const std::string nonce = freshNonce();
  const std::string raw = roundTrip(Canonical(memoryEventsQuery{1, "memory-events-query", nonce, offset}));
  auto r = decodeReply<memoryEventsResponse>(raw, "memory_events_reply_denied");
  // The page is judged by the offset asked, not by its own claim: after asking for 6, a page of 6
  // items with nextOffset 6 is refused, because 12 is expected.
  if (r.version != 1 || r.kind != "memory-events-reply" || r.nonce != nonce ||
      !ValidMemoryEventPage(r.page, Binding().network, offset)) {
    throw Rejected("memory_events_reply_denied");
  }
  // A member of a local is not moved implicitly on return; without std::move the whole item list
  // would be copied.
  return std::move(r.page);
}

// A normal return means the peer accepted this packet. An exception does not prove the opposite,
// since the peer runs its acceptor before it answers and the acknowledgement may be lost or
// malformed.
void SecureSession::ExchangeMemoryShare(Conn::Deadline deadline, const Signed& packet) {
  std::lock_guard lock(mu_);
  startExchange(deadline);
  const std::string raw = roundTrip(Canonical(memoryShareTransfer{1, "memory-share-transfer", packet}));
  auto ack = decodeReply<memoryShareAck>(raw, "memory_share_unconfirmed");
  if (ack.version != 1 || ack.kind != "memory-share-ack" || ack.digest != memoryDigest(packet) || !ack.accepted) {
    throw Rejected("memory_share_unconfirmed");
  }
}

}  // namespace security
