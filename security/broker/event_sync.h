// Event sync between installations that share a network's memory, broker
// side: pages of the local log served to a peer, the peers to pull from,
// one pull cursor per source peer ("cursor-<Hash(peer)>.json" in the
// network's memory directory) and the intake of a pulled page.
//
// Two relations allow a pull: a receiver pulls from the source whose share
// it accepted; a source pulls back from a peer to which it delivered a
// writer share. Both are evaluated afresh on every call from the records on
// disk. The capitalised operations take the server mutex; the others run
// under it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "security/peer/channel.h"
#include "security/peer/memory_frames.h"
#include "security/record.h"

namespace security {

class Server;

// A served page stops growing before the next event's JSON plus the page's
// JSON so far would exceed this many bytes (1024 below the page rule).
inline constexpr size_t kMemoryPageBudget = 130048;

struct memoryCursor {
  std::string network;
  std::string peer;
  std::string peerKey;
  int64_t offset = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("network", &memoryCursor::network), field("peer", &memoryCursor::peer),
                      field("peer_key", &memoryCursor::peerKey), field("offset", &memoryCursor::offset)};
  }
};

// The session is this installation's and the peer's current one:
// "broker_closed", the live policy's failure, else "memory_channel_denied".
void memoryChannel(Server& s, const ChannelBinding& b);

// We delivered a writer share to the peer and it was confirmed:
// "memory_writer_replica_denied" without a writer approval,
// "memory_writer_delivery_unconfirmed" without a delivered writer delivery,
// "memory_writer_pin_denied" unless our writable configuration pins the
// peer under the setting's key.
void deliveredWriterReplica(Server& s, const std::string& network, const std::string& peer);

// The peer is the source of the writer share we accepted:
// "memory_writer_pin_denied" unless our writable configuration pins us and
// the peer under the current keys, "memory_writer_source_denied" unless the
// accepted consent names the peer, this installation and the owner key.
void receivedWriterSource(Server& s, const std::string& network, const std::string& peer);

// The pull cursor of a source peer and its path; offset 0, unwritten, when
// there is no file. "memory_cursor_recovery_required" when only the ".new"
// sibling exists, "memory_cursor_denied" for a file that does not read or
// names another network, peer or peer key, or an offset outside 0..100000.
std::pair<memoryCursor, std::string> loadMemoryCursor(Server& s, const std::string& network,
                                                      const std::string& peer);

// A page of the local log from `offset` for the peer of session `b`: at most
// 6 events within the page budget, done at the end of the log. A peer with
// sharing approval needs its delivery confirmed ("memory_key_delivery_
// unconfirmed"); one without must be our writer source ("memory_event_
// source_denied"); "memory_cursor_denied" for an offset outside the log.
MemoryEventPage MemoryEventsFor(Server& s, const ChannelBinding& b, int64_t offset);

// The peers to pull from, sorted: the source of an accepted consent
// ("memory_source_trust_changed" when it no longer matches the live
// identity and keys) and every delivered writer replica.
std::vector<std::string> MemorySyncSources(Server& s, const std::string& network);

// The cursor's offset ("broker_closed" when closed).
int64_t MemorySyncOffset(Server& s, const std::string& network, const std::string& peer);

// Takes in a page pulled at `offset` from the peer of session `b`:
// "memory_receive_required" unless the peer is the accepted consent's
// source or, without any consent record, a delivered writer replica;
// "memory_page_denied" for a page that breaks the page rule; "memory_cursor_
// changed" unless `offset` is the cursor's. The events are applied in page
// order; the first failure is thrown with the events before it applied and
// the cursor unmoved. Then the cursor moves to the page's next offset.
void ApplyMemoryEvents(Server& s, const ChannelBinding& b, int64_t offset, const MemoryEventPage& page);

// The broker's callbacks for the sessions it serves: event pages, consent
// answers, share acceptance and the engine for sealed requests.
NativeSessionHandlers brokerSessionHandlers(Server& s);

}  // namespace security
