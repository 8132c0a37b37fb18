#include "security/broker/conversation_source.h"

#include <stdexcept>

#include "security/broker/reply.h"
#include "security/broker/server.h"
#include "security/broker/wire.h"
#include "security/encoding.h"

namespace security {
namespace {

constexpr size_t kMaxProject = 4096;

// The identity of a source: its provider and thread.
struct SourceIdentity {
  std::string provider;
  std::string thread;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("provider", &SourceIdentity::provider), field("thread", &SourceIdentity::thread)};
  }
};

}  // namespace

std::string sourceID(const ConversationSource& source) {
  return Hash(Canonical(SourceIdentity{source.provider, source.thread}));
}

bool validSource(const std::optional<ConversationSource>& source) {
  return source && isID(source->provider) && isID(source->thread) && !source->project.empty() &&
         source->project.size() <= kMaxProject && validUTF8(source->project);
}

Reply conversationSource(const Server& s, const Wire& w, const memoryConfig&) {
  if (w.op != "memory.source.get") throw std::runtime_error("unsupported_memory_operation");
  if (!validSource(w.source) || !w.conversation.empty()) throw Rejected("invalid_conversation_source");
  // Sources are bound by "memory.source.ensure" and moved by source
  // rotation, which keep the source book and the rotated runtime sources;
  // this installation serves neither operation yet, so it holds no binding
  // and every source is answered as unbound.
  Reply r;
  r["bound"] = reply::boolean(false);
  r["source_id"] = reply::text(sourceID(*w.source));
  r["source"] = reply::record(*w.source);
  r["network"] = reply::text(w.network);
  r["device"] = reply::text(s.Policy.device);
  r["context_only"] = reply::boolean(true);
  r["execution_authorized"] = reply::boolean(false);
  return r;
}

}  // namespace security
