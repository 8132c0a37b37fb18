/*
 * Answers a session's memory frames: event-page queries, consent queries and share transfers. Each
 * entry point refuses first when its callback is absent, then decodes the frame, checks version
 * and kind, and only then calls out with the channel binding. The two queries put the callback's
 * result through its rule and wrap the JSON in a reply that repeats the nonce, while a transfer is
 * acknowledged with the packet's digest.
 */
#include "securetransport/memory_frames.h"

#include "security/encoding.h"
#include "security/record.h"

namespace security {
namespace {

constexpr size_t kNonceBytes = 16;

// Decodes an already parsed frame into a record, or throws `code`.
template <class T>
T decodeFrame(const json::Value& frame, const char* code) {
  T out;
  if (!json::decodeValue(frame, out)) throw Rejected(code);
  return out;
}

// {"version":1,"kind":kind,"nonce":nonce,name:value} with value a JSON
// object given as text, which must itself be strict JSON.
std::string reply(std::string_view kind, const std::string& nonce, std::string_view name, const std::string& value,
                  const char* code) {
  // Parsed only as a check, then dropped: the reply carries the original text unchanged, so text
  // that is not one JSON object would break the frame around it.
  json::Value v;
  try {
    v = json::ParseStrict(value);
  } catch (const Rejected&) {
    throw Rejected(code);
  }
  if (v.kind != json::Value::Kind::Object) throw Rejected(code);
  std::string out;
  json::Writer w(out);
  w.raw("{\"version\":1,\"kind\":");
  w.string(kind);
  w.raw(",\"nonce\":");
  w.string(nonce);
  w.put(',');
  w.string(name);
  w.put(':');
  w.raw(value);
  w.put('}');
  return out;
}

}  // namespace

std::string memoryEventsReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h) {
  if (!h.memoryEvents) throw Rejected("memory_events_fetch_required");
  auto q = decodeFrame<memoryEventsQuery>(frame, "memory_events_query_denied");
  if (q.version != 1 || q.kind != "memory-events-query" || q.offset < 0 || q.offset > kMaxMemoryOffset) {
    throw Rejected("memory_events_query_denied");
  }
  // The result is dropped, since the reply returns the nonce as the text it came in.
  Decode(q.nonce, kNonceBytes);
  MemoryEventPage page = h.memoryEvents(b, q.offset);
  // The rule also gets the network and the offset asked for, so it can judge the page against this
  // query.
  if (!h.validPage || !h.validPage(page, b.network, q.offset)) throw Rejected("invalid_native_memory_page");
  return reply("memory-events-reply", q.nonce, "page", page.json, "invalid_native_memory_page");
}

std::string memoryConsentReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h) {
  if (!h.memoryConsent) throw Rejected("memory_consent_lookup_required");
  auto q = decodeFrame<memoryConsentQuery>(frame, "invalid_memory_consent_query");
  if (q.version != 1 || q.kind != "memory-consent-query") throw Rejected("invalid_memory_consent_query");
  Decode(q.nonce, kNonceBytes);
  MemoryConsentInfo info = h.memoryConsent(b);
  if (!h.validConsent || !h.validConsent(info)) throw Rejected("invalid_native_memory_consent");
  return reply("memory-consent-reply", q.nonce, "consent", info.json, "invalid_native_memory_consent");
}

FrameAnswer memoryReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h) {
  if (!h.acceptMemory) throw Rejected("memory_acceptor_required");
  auto t = decodeFrame<memoryShareTransfer>(frame, "invalid_memory_transfer");
  if (t.version != 1 || t.kind != "memory-share-transfer") throw Rejected("invalid_memory_transfer");
  FrameAnswer out;
  try {
    h.acceptMemory(t.packet, b);
  } catch (...) {
    // Everything thrown is kept, not only Rejected, so that the peer still gets its
    // acknowledgement.
    out.error = std::current_exception();
  }
  // The digest is sent in both cases; accepted is true exactly when nothing was thrown.
  out.answer = Canonical(memoryShareAck{1, "memory-share-ack", memoryDigest(t.packet), !out.error});
  return out;
}

}  // namespace security
