// The memory messages of pinned sessions between paired installations:
// consent queries, event-page queries and share transfers with their
// replies, as compact JSON frames. The client side (SecureSession's
// QueryMemoryConsent, FetchMemoryEvents and ExchangeMemoryShare, defined in
// memory_frames.cc) sends a query and checks the reply; the server side
// checks each query, asks the memory services' callback and checks what it
// answers against the same rules. Without its callback a frame is refused
// with the callback's "*_required" code.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "security/json.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/peer/channel.h"

namespace security {

// Largest event offset a peer may ask for.
inline constexpr int64_t kMaxMemoryOffset = 100000;
// A page holds at most this many events and encodes to at most this many
// bytes, well inside one frame.
inline constexpr size_t kMaxMemoryPageItems = 6;
inline constexpr size_t kMaxMemoryPageBytes = 131072;

// The consent of a receiving installation towards one sender: whether a
// usable consent exists, the request id a share must carry, whether the
// share makes the receiver a writer, and the digest of the packet already
// accepted under it ("" while unused).
struct MemoryConsentInfo {
  bool available = false;
  std::string requestID;
  bool allowWrite = false;
  std::string acceptedDigest;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("available", &MemoryConsentInfo::available),
                      field("request_id", &MemoryConsentInfo::requestID),
                      field("allow_write", &MemoryConsentInfo::allowWrite),
                      field("accepted_digest", &MemoryConsentInfo::acceptedDigest)};
  }
};

// One page of the serving installation's event list: the events exactly as
// its memory log holds them, from the asked offset on, the offset to ask
// for next and whether the list ends here. An empty page holds [].
struct MemoryEventPage {
  std::string network;
  List<Signed> items;
  int64_t nextOffset = 0;
  bool done = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("network", &MemoryEventPage::network), field("items", &MemoryEventPage::items),
                      field("next_offset", &MemoryEventPage::nextOffset), field("done", &MemoryEventPage::done)};
  }
};

// The tracked delivery of a network's memory to one peer: the request id
// the receiver chose, the digest of the staged packet and the phase
// ("prepared", "unknown" or "delivered").
struct MemoryDelivery {
  std::string requestID;
  std::string digest;
  std::string phase;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("request_id", &MemoryDelivery::requestID), field("digest", &MemoryDelivery::digest),
                      field("phase", &MemoryDelivery::phase)};
  }
};

// The consent rule: an available consent names a request id (an id) and an
// accepted digest that is empty or 64 lowercase hex digits; an unavailable
// one holds nothing at all.
bool validMemoryConsent(const MemoryConsentInfo& info);

// The page rule for a network and the asked offset: the page's network, an
// offset of 0 to 100000, at most 6 events, next_offset = offset + events and
// at most 100000, an empty page only at the end, and at most 131072 bytes of
// compact JSON.
bool ValidMemoryEventPage(const MemoryEventPage& page, std::string_view network, int64_t offset);

using MemoryEventsFetch = std::function<MemoryEventPage(const ChannelBinding& b, int64_t offset)>;
using MemoryAcceptor = std::function<void(const Signed& packet, const ChannelBinding& b)>;
using MemoryConsentLookup = std::function<MemoryConsentInfo(const ChannelBinding& b)>;

// The server side's callbacks; any may be absent.
struct NativeSessionHandlers {
  MemoryEventsFetch memoryEvents;
  Engine* engine = nullptr;
  // Runs before a peer's text generation or text stop is handled (see
  // Channel::handleFrame).
  std::function<void(const ChannelBinding&, const Command&)> beforeText;
  MemoryAcceptor acceptMemory;
  MemoryConsentLookup memoryConsent;
};

struct memoryEventsQuery {
  int64_t version = 0;
  std::string kind;
  std::string nonce;
  int64_t offset = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &memoryEventsQuery::version), field("kind", &memoryEventsQuery::kind),
                      field("nonce", &memoryEventsQuery::nonce), field("offset", &memoryEventsQuery::offset)};
  }
};

struct memoryConsentQuery {
  int64_t version = 0;
  std::string kind;
  std::string nonce;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &memoryConsentQuery::version), field("kind", &memoryConsentQuery::kind),
                      field("nonce", &memoryConsentQuery::nonce)};
  }
};

struct memoryShareTransfer {
  int64_t version = 0;
  std::string kind;
  Signed packet;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &memoryShareTransfer::version), field("kind", &memoryShareTransfer::kind),
                      field("packet", &memoryShareTransfer::packet)};
  }
};

struct memoryShareAck {
  int64_t version = 0;
  std::string kind;
  std::string digest;
  bool accepted = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &memoryShareAck::version), field("kind", &memoryShareAck::kind),
                      field("digest", &memoryShareAck::digest), field("accepted", &memoryShareAck::accepted)};
  }
};

struct memoryConsentResponse {
  int64_t version = 0;
  std::string kind;
  std::string nonce;
  MemoryConsentInfo consent;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &memoryConsentResponse::version), field("kind", &memoryConsentResponse::kind),
                      field("nonce", &memoryConsentResponse::nonce),
                      field("consent", &memoryConsentResponse::consent)};
  }
};

struct memoryEventsResponse {
  int64_t version = 0;
  std::string kind;
  std::string nonce;
  MemoryEventPage page;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &memoryEventsResponse::version), field("kind", &memoryEventsResponse::kind),
                      field("nonce", &memoryEventsResponse::nonce), field("page", &memoryEventsResponse::page)};
  }
};

// The answer to one frame: the bytes to send back (maybe empty) and the
// error that ends the session (maybe none). A share refusal carries both.
struct FrameAnswer {
  std::string answer;
  std::exception_ptr error;
};

// Server sides of the three memory frames, given the frame already parsed
// as strict JSON. Refusals are thrown, except the acceptor's, which comes
// back in FrameAnswer with the negative acknowledgement.
std::string memoryEventsReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h);
std::string memoryConsentReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h);
FrameAnswer memoryReply(const json::Value& frame, const ChannelBinding& b, const NativeSessionHandlers& h);

}  // namespace security
