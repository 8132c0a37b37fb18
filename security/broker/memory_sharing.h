// Shared prompt context and conversation sharing rules over the socket: the
// sharing state of a conversation, its compare-and-set change signed by this
// installation, the prompt working memory of a task drawn from the
// conversations that share, and the same for a chat source, resolved
// without binding it. The rules and the recall across conversations belong
// to the memory store; this fixes the accepted request fields and replies.
//
// Callers hold the server mutex; each store call takes the store lock.
#pragma once

#include "security/broker/memory_config.h"
#include "security/broker/services.h"
#include "security/memory/store.h"

namespace security {

// "memory.prompt.shared", "memory.sharing.get" and "memory.sharing.set";
// any other op is refused "sharing_operation", a field the op does not
// accept "sharing_fields", a set on a read-only network "memory_read_only".
Reply sharingMemory(Server& s, const Wire& w, const memoryConfig& config, MemoryStore& store);

// "memory.prompt.shared.source": the shared prompt context of the
// conversation that the source is (or would be) bound to, through the
// memory dispatcher. Refuses "sharing_source_fields" for another field or
// an invalid source.
Reply sharedSourceContext(Server& s, const Wire& w, const memoryConfig& config);

}  // namespace security
