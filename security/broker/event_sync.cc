/*
 * Serves pages of one network's memory log to a peer, applies pages received from a peer, and
 * lists the peers to sync from. A puller takes its sources and stored offset from here, then hands
 * the fetched page back with the same offset; the cursor file moves only after the events are
 * stored. Both directions first match the channel's keys against the live policy, then need a
 * sharing approval, a receive consent or a delivered write grant. The public entry points that
 * touch memory state take the Server mutex themselves, while the helpers they call do not lock it.
 */
#include "security/broker/event_sync.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "security/broker/memory_delivery.h"
#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/receive_consent.h"
#include "security/broker/server.h"
#include "security/broker/share_acceptance.h"
#include "security/broker/sharing_settings.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {
namespace {

// A device without a pin gives false, just as one pinned to another key does.
bool pinnedAs(const memoryConfig& config, const std::string& device, const std::string& key) {
  auto pin = config.pins.find(device);
  return pin != config.pins.end() && pin->second == key;
}

// Whether `f` runs without an error.
template <class F>
bool holds(F&& f) {
  // The refusal code is dropped here, so a caller that needs one throws its own. Anything not
  // derived from std::exception still propagates.
  try {
    f();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Both ends are compared with the current policy and peer key on every call, so a binding made
// before a key change is refused. A failed peer lookup gives the same code as a wrong key.
void memoryChannel(Server& s, const ChannelBinding& b) {
  if (s.closed) throw Rejected("broker_closed");
  const LocalPolicy live = s.livePolicy();
  if (b.local != live.device || b.localSigningKey != live.deviceKey) throw Rejected("memory_channel_denied");
  std::string peerKey;
  try {
    peerKey = s.services().peer->PeerPublic(s, b.network, b.peer);
  } catch (const std::exception&) {
    throw Rejected("memory_channel_denied");
  }
  if (peerKey != b.peerSigningKey) throw Rejected("memory_channel_denied");
}

// The sharing side's test for taking events back from a peer: write access approved now, delivered
// to that peer, and the peer's key pinned in a writable local memory.
void deliveredWriterReplica(Server& s, const std::string& network, const std::string& peer) {
  memorySharing setting;
  try {
    setting = approvedMemory(s, network, peer);
  } catch (const std::exception&) {
    throw Rejected("memory_writer_replica_denied");
  }
  if (!setting.allowWrite) throw Rejected("memory_writer_replica_denied");
  memoryDeliveryState delivery;
  try {
    delivery = loadDelivery(s, network, peer);
  } catch (const std::exception&) {
    throw Rejected("memory_writer_delivery_unconfirmed");
  }
  // The delivery carries its own write flag: if write access was approved after a read-only
  // delivery, setting.allowWrite is true but delivery.allowWrite is false, and the peer is still
  // refused.
  if (delivery.delivery.phase != kDeliveryDelivered || !delivery.allowWrite) {
    throw Rejected("memory_writer_delivery_unconfirmed");
  }
  std::optional<memoryConfig> config;
  try {
    config = s.loadMemoryConfig(network);
  } catch (const std::exception&) {
    throw Rejected("memory_writer_pin_denied");
  }
  if (config->readOnly || !pinnedAs(*config, peer, setting.peerKey)) throw Rejected("memory_writer_pin_denied");
}

// The receiving side's counterpart: this device may offer its events to the peer it accepted
// memory from, provided that consent allows writing.
void receivedWriterSource(Server& s, const std::string& network, const std::string& peer) {
  const std::string dir = s.memoryDirectory(network);
  const LocalPolicy live = s.livePolicy();
  const std::string peerKey = s.services().peer->PeerPublic(s, network, peer);
  std::optional<memoryConfig> config;
  try {
    config = s.loadMemoryConfig(network);
  } catch (const std::exception&) {
    throw Rejected("memory_writer_pin_denied");
  }
  // Both this device and the peer must be pinned under their current keys, so a key change on
  // either side ends the access.
  if (config->readOnly || !pinnedAs(*config, live.device, live.deviceKey) || !pinnedAs(*config, peer, peerKey)) {
    throw Rejected("memory_writer_pin_denied");
  }
  std::optional<MemoryConsent> consent;
  try {
    consent = readReceiveConsent(dir);
  } catch (const std::exception&) {
    throw Rejected("memory_writer_source_denied");
  }
  const std::string owner = ownerKeyOf(live, network);
  // The empty-owner test matters because an empty owner key would otherwise equal an empty one in
  // the consent record.
  if (!consent || consent->acceptedDigest.empty() || !consent->allowWrite || consent->network != network ||
      consent->source != peer || consent->sourceKey != peerKey || consent->target != live.device ||
      consent->targetKey != live.deviceKey || owner.empty() || consent->ownerKey != owner) {
    throw Rejected("memory_writer_source_denied");
  }
}

std::pair<memoryCursor, std::string> loadMemoryCursor(Server& s, const std::string& network,
                                                      const std::string& peer) {
  const std::string dir = s.memoryDirectory(network);
  const std::string peerKey = s.services().peer->PeerPublic(s, network, peer);
  const std::string path = dir + "/cursor-" + Hash(peer) + ".json";
  memoryCursor cursor;
  try {
    readPrivate(path, cursor);
  } catch (const std::exception& e) {
    if (!isMissing(e)) throw Rejected("memory_cursor_denied");
    // A leftover ".new" means a cursor write did not finish, so the absent file can't be taken as
    // a first sync and restarted from 0.
    if (entryExists(path + ".new")) throw Rejected("memory_cursor_recovery_required");
    return {memoryCursor{network, peer, peerKey, 0}, path};
  }
  // The cursor is tied to the peer's key as well as its name, so an offset reached under an old
  // key isn't carried over to a new one.
  if (cursor.network != network || cursor.peer != peer || cursor.peerKey != peerKey || cursor.offset < 0 ||
      cursor.offset > kMaxMemoryOffset) {
    throw Rejected("memory_cursor_denied");
  }
  return {cursor, path};
}

MemoryEventPage MemoryEventsFor(Server& s, const ChannelBinding& b, int64_t offset) {
  std::lock_guard<std::mutex> lock(s.mu);
  memoryChannel(s, b);
  // An existing approval settles the route: if its delivery is unconfirmed or unreadable the call
  // is refused, without trying the consent route.
  if (holds([&] { approvedMemory(s, b.network, b.peer); })) {
    bool delivered = false;
    try {
      delivered = loadDelivery(s, b.network, b.peer).delivery.phase == kDeliveryDelivered;
    } catch (const std::exception&) {
    }
    if (!delivered) throw Rejected("memory_key_delivery_unconfirmed");
  } else if (!holds([&] { receivedWriterSource(s, b.network, b.peer); })) {
    throw Rejected("memory_event_source_denied");
  }

  const Server::OpenedMemory opened = s.openMemory(b.network);
  // Only the events a page can hold are copied out of the log.
  std::vector<std::shared_ptr<const Signed>> window;
  size_t count = 0;
  {
    MemoryStore& store = *opened.store;
    std::lock_guard<std::mutex> storeLock(store.mutex());
    if (!store.availableLocked()) throw Rejected("memory_unavailable");
    const auto& events = store.eventsLocked();
    count = events.size();
    // An offset equal to the count is valid and yields an empty page with done set; only one
    // beyond the log's end is refused.
    if (offset < 0 || uint64_t(offset) > count) throw Rejected("memory_cursor_denied");
    // Only shared pointers are copied under the store lock; they keep the events alive for the
    // encoding below, which runs after it is released.
    for (size_t i = size_t(offset); i < count && window.size() < kMaxMemoryPageItems; ++i) window.push_back(events[i]);
  }

  MemoryEventPage page;
  page.network = b.network;
  page.items.markPresent();
  page.nextOffset = offset;
  page.done = true;
  for (const auto& event : window) {
    // Stops at the first event that does not fit instead of skipping it, so the page stays a
    // contiguous run of the log.
    if (Canonical(*event).size() + Canonical(page).size() > kMemoryPageBudget) break;
    page.items.push_back(*event);
    page.nextOffset += 1;
  }
  // Measured against the count taken under the store lock: from offset 10 of 15 events, a page
  // holding 3 ends at 13 with done false.
  page.done = uint64_t(page.nextOffset) == count;
  return page;
}

std::vector<std::string> MemorySyncSources(Server& s, const std::string& network) {
  std::lock_guard<std::mutex> lock(s.mu);
  const std::string dir = s.memoryDirectory(network);
  const std::optional<MemoryConsent> consent = readReceiveConsent(dir);
  const LocalPolicy live = s.livePolicy();
  std::vector<std::string> sources;
  if (consent && !consent->acceptedDigest.empty()) {
    std::string sourceKey;
    try {
      sourceKey = s.services().peer->PeerPublic(s, network, consent->source);
    } catch (const std::exception&) {
      throw Rejected("memory_source_trust_changed");
    }
    const std::string owner = ownerKeyOf(live, network);
    if (consent->network != network || consent->sourceKey != sourceKey || consent->target != live.device ||
        consent->targetKey != live.deviceKey || owner.empty() || consent->ownerKey != owner) {
      // A consent that no longer matches fails the whole call, rather than just leaving its source
      // out.
      throw Rejected("memory_source_trust_changed");
    }
    sources.push_back(consent->source);
  }
  auto n = live.networks.find(network);
  if (n != live.networks.end()) {
    for (const auto& [name, grant] : n->second.grants) {
      const std::string& subject = grant.subject;
      // Skipping the consent's source keeps it from being listed twice; a grant not named after
      // its subject's peer ID is ignored.
      if (name != peerGrantID(subject) || (consent && subject == consent->source)) continue;
      if (holds([&] { deliveredWriterReplica(s, network, subject); })) sources.push_back(subject);
    }
  }
  std::sort(sources.begin(), sources.end());
  return sources;
}

// Gives 0 for a peer with no cursor yet. ApplyMemoryEvents expects this same value back as its
// offset.
int64_t MemorySyncOffset(Server& s, const std::string& network, const std::string& peer) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) throw Rejected("broker_closed");
  return loadMemoryCursor(s, network, peer).first.offset;
}

void ApplyMemoryEvents(Server& s, const ChannelBinding& b, int64_t offset, const MemoryEventPage& page) {
  std::lock_guard<std::mutex> lock(s.mu);
  memoryChannel(s, b);
  const std::string dir = s.memoryDirectory(b.network);
  const LocalPolicy live = s.livePolicy();

  std::optional<MemoryConsent> consent;
  bool unreadable = false;
  try {
    consent = readReceiveConsent(dir);
  } catch (const std::exception&) {
    unreadable = true;
  }
  if (unreadable) throw Rejected("memory_receive_required");
  // Only a missing consent record opens the writer route; an unreadable one was refused above.
  if (!consent) {
    if (!holds([&] { deliveredWriterReplica(s, b.network, b.peer); })) throw Rejected("memory_receive_required");
  } else {
    const MemoryConsent& c = *consent;
    const std::string owner = ownerKeyOf(live, b.network);
    if (c.acceptedDigest.empty() || c.network != b.network || c.source != b.peer ||
        c.sourceKey != b.peerSigningKey || c.target != live.device || c.targetKey != live.deviceKey ||
        owner.empty() || c.ownerKey != owner) {
      throw Rejected("memory_receive_required");
    }
  }
  if (!ValidMemoryEventPage(page, b.network, offset)) throw Rejected("memory_page_denied");

  auto [cursor, path] = loadMemoryCursor(s, b.network, b.peer);
  // The mutex is not held while a page is fetched, so another call may have advanced the cursor.
  // If two pages were fetched from 40 and the first moves it to 55, the second is refused.
  if (offset != cursor.offset) throw Rejected("memory_cursor_changed");

  const Server::OpenedMemory opened = s.openMemory(b.network);
  // One write and one flush for the page's new events.
  opened.store->ApplyAll(page.items);
  // An empty page leaves the cursor file untouched. Otherwise it is written after the events, so a
  // failure in between repeats the page instead of losing it.
  if (page.nextOffset == cursor.offset) return;
  cursor.offset = page.nextOffset;
  privateJSON(path, cursor);
}

// The handlers hold the Server by reference and its engine as a raw pointer, so both must outlive
// them.
NativeSessionHandlers brokerSessionHandlers(Server& s) {
  NativeSessionHandlers h;
  h.memoryEvents = [&s](const ChannelBinding& b, int64_t offset) { return MemoryEventsFor(s, b, offset); };
  h.engine = s.engine.get();
  h.acceptMemory = [&s](const Signed& packet, const ChannelBinding& b) { AcceptMemoryShare(s, packet, b); };
  h.memoryConsent = [&s](const ChannelBinding& b) { return MemoryConsentFor(s, b); };
  return h;
}

}  // namespace security
