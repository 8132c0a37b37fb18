/*
 * Answers the sharing requests: it refuses fields that an operation does not take, lets the memory
 * store do the work and wraps the result in a reply. sharingMemory serves a conversation named in
 * the request. sharedSourceContext starts from a chat source, resolves it to a conversation and
 * sends a new "memory.prompt.shared" request through the memory dispatcher.
 */
#include "security/broker/conversation_source.h"
#include "security/broker/memory_ops.h"
#include "security/broker/memory_sharing.h"
#include "security/broker/server.h"
#include "security/broker/wire.h"
#include "security/memory/sharing.h"

namespace security {
namespace {

constexpr const char* kSharedRetrieval = "shared-originals-v1";

Reply sharingReply(const Server& s, const memoryConfig& config, const ConversationSharingState& state) {
  Reply r;
  r["network"] = reply::text(config.network);
  r["agent"] = reply::text(config.agent);
  r["device"] = reply::text(s.Policy.device);
  r["sharing"] = reply::record(state);
  r["read_only"] = reply::boolean(config.readOnly);
  markContextOnly(r);
  return r;
}

}  // namespace

Reply sharingMemory(Server& s, const Wire& w, const memoryConfig& config, MemoryStore& store) {
  // The callback clears the fields that may be set, and anything left over, such as offset or
  // source, refuses the request. The list covers all three operations together, so the branches
  // below refuse what their own operation does not take.
  const bool accepted = onlyKeys(w, [](Wire& rest) {
    rest.op.clear();
    rest.network.clear();
    rest.conversation.clear();
    rest.key.clear();
    rest.value.clear();
    rest.eventID.clear();
    rest.query.clear();
  });
  if (!accepted) throw Rejected("sharing_fields");
  if (w.op == "memory.prompt.shared") {
    if (!w.eventID.empty()) throw Rejected("sharing_fields");
    TaskWorkingMemory snapshot =
        store.SharedPromptContext(w.conversation, s.Policy.device, w.key, w.value, w.query, config.minimumHeads);
    Reply r;
    r["network"] = reply::text(config.network);
    r["agent"] = reply::text(config.agent);
    r["snapshot"] = reply::record(snapshot);
    r["retrieval"] = reply::text(kSharedRetrieval);
    markContextOnly(r);
    return r;
  }
  // This runs before the operation is known, so an unknown one that carries a query is refused
  // "sharing_fields" too.
  if (!w.query.empty()) throw Rejected("sharing_fields");
  if (w.op == "memory.sharing.get") {
    if (!w.key.empty() || !w.value.empty() || !w.eventID.empty()) throw Rejected("sharing_fields");
    return sharingReply(s, config, store.ConversationSharing(w.conversation, config.minimumHeads));
  }
  if (w.op == "memory.sharing.set") {
    if (config.readOnly) throw Rejected("memory_read_only");
    // For a set, key carries the new mode, value the policy hash the caller expects to replace,
    // and eventID the id of the change.
    return sharingReply(s, config,
                        store.SetConversationSharing(s.Policy.device, w.conversation, w.eventID, w.key, w.value,
                                                     s.deviceSigner().get()));
  }
  throw Rejected("sharing_operation");
}

Reply sharedSourceContext(Server& s, const Wire& w, const memoryConfig& config) {
  // The conversation is not cleared here, so a request that names one is refused: the source alone
  // decides it.
  const bool accepted = onlyKeys(w, [](Wire& rest) {
    rest.op.clear();
    rest.network.clear();
    rest.source.reset();
    rest.key.clear();
    rest.value.clear();
    rest.query.clear();
  });
  if (!accepted || !validSource(w.source)) throw Rejected("sharing_source_fields");
  Wire get;
  get.op = "memory.source.get";
  get.network = w.network;
  get.source = w.source;
  const Reply found = conversationSource(s, get, config);
  const bool bound = found.at("bound").boolean;
  // An unbound source gets the conversation derived from agent, device and source id.
  const std::string conversation =
      bound ? found.at("conversation").text
            : sourceConversation(config.agent, s.Policy.device, found.at("source_id").text);

  Wire shared;
  shared.op = "memory.prompt.shared";
  shared.network = w.network;
  shared.conversation = conversation;
  shared.key = w.key;
  shared.value = w.value;
  shared.query = w.query;
  Reply r = s.services().memory->Memory(s, shared);
  r["source"] = reply::record(*w.source);
  r["conversation"] = reply::text(conversation);
  r["device"] = reply::text(s.Policy.device);
  r["source_bound"] = reply::boolean(bound);
  // These are copied only if the lookup reported them; an unbound source has no runtime epoch.
  for (const char* key : {"runtime_epoch", "runtime_current"}) {
    auto v = found.find(key);
    if (v != found.end()) r[key] = v->second;
  }
  return r;
}

}  // namespace security
