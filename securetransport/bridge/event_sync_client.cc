// The pulling side of event sync: one pass against one source, and the
// sweeps over every source at an interval.
#include <algorithm>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"
#include "securetransport/bridge/client.h"

namespace security::bridge {

void Client::SyncMemoryEvents(const Context& ctx, const std::string& network, const std::string& peer,
                              NativeMemoryEvents* events) const {
  if (!Transport || !Open || !events) throw NativeError("memory_events_unavailable");
  // Every page is checked afresh (session, relation, cursor), and those
  // checks prove the same peer records on every page: the pass remembers
  // which exact records verified, so each costs one verification per pass.
  VerificationMemo memo;
  ChildContext pass(ctx, kPassTime);
  const std::vector<std::string> sources = events->MemorySyncSources(network);
  if (std::find(sources.begin(), sources.end(), peer) == sources.end()) {
    throw Rejected("memory_source_not_confirmed");
  }
  int64_t offset = events->MemorySyncOffset(network, peer);
  std::unique_ptr<SecureSession> session = Open(pass.ctx(), Transport->Dial(pass.ctx(), peer), peer, false);
  if (!session) throw NativeError("native_session_unavailable");
  struct Closing {
    SecureSession& s;
    ~Closing() { s.Close(); }
  } closing{*session};
  const ChannelBinding& binding = session->Binding();
  if (binding.network != network || binding.peer != peer) throw Rejected("memory_worker_channel_denied");
  for (int64_t pages = 0;; ++pages) {
    if (pages == kMaxPages) throw Rejected("memory_sync_limit");
    const MemoryEventPage page = session->FetchMemoryEvents(exchangeDeadline(pass.ctx()), offset);
    try {
      events->ApplyMemoryEvents(binding, offset, page);
    } catch (const Rejected& e) {
      // Another pass from this source (the sweep, or the pass before a
      // text generation) moved the cursor meanwhile: the page is stale,
      // and this pass goes on from where the other one left the cursor.
      if (e.code() != "memory_cursor_changed") throw;
      offset = events->MemorySyncOffset(network, peer);
      continue;
    }
    if (page.done) return;
    offset = page.nextOffset;
  }
}

void Client::runMemoryEvents(const Context& ctx, const std::string& network, NativeMemoryEvents* events,
                             std::chrono::milliseconds interval) const {
  if (!events) throw NativeError("memory_events_unavailable");
  const auto pauseBetween = interval < kMinInterval ? kDefaultInterval : interval;
  for (;;) {
    requireLive(ctx);
    const std::vector<std::string> sources = events->MemorySyncSources(network);
    if (sources.size() > kMaxSources) throw Rejected("memory_source_limit");
    for (const std::string& source : sources) {
      requireLive(ctx);
      try {
        SyncMemoryEvents(ctx, network, source, events);
      } catch (...) {
        // A failing source only loses its pass; the next one follows and
        // its cursor keeps every page applied so far.
      }
    }
    wait(ctx, pauseBetween);
  }
}

}  // namespace security::bridge
