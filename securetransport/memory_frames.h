// The memory messages of a pinned session's server side: event-page and
// consent queries and share transfers of paired installations. The session
// parses and checks each query and frames the answer; what a page or a
// consent holds, how it is looked up and whether a share is accepted belong
// to the memory services, which install the callbacks and rules below.
// Without its callback a frame is refused with the callback's "*_required"
// code.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "security/json.h"
#include "security/protocol.h"
#include "securetransport/channel.h"

namespace security {

// Largest event offset a peer may ask for.
inline constexpr int64_t kMaxMemoryOffset = 100000;

// A page of the serving installation's event list and the consent of this
// installation towards a sender, each as the JSON object that the memory
// services produce.
struct MemoryEventPage {
  std::string json;
};
struct MemoryConsentInfo {
  std::string json;
};

using MemoryEventsFetch = std::function<MemoryEventPage(const ChannelBinding& b, int64_t offset)>;
using MemoryAcceptor = std::function<void(const Signed& packet, const ChannelBinding& b)>;
using MemoryConsentLookup = std::function<MemoryConsentInfo(const ChannelBinding& b)>;
// The memory services' page rule for a network and asked offset, and their
// consent rule. An absent rule accepts nothing.
using MemoryPageRule = std::function<bool(const MemoryEventPage& page, const std::string& network, int64_t offset)>;
using MemoryConsentRule = std::function<bool(const MemoryConsentInfo& info)>;

// The server side's callbacks; any may be absent.
struct NativeSessionHandlers {
  MemoryEventsFetch memoryEvents;
  Engine* engine = nullptr;
  MemoryAcceptor acceptMemory;
  MemoryConsentLookup memoryConsent;
  MemoryPageRule validPage;
  MemoryConsentRule validConsent;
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
