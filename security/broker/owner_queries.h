// The owner queries of a running durable dispatch ("dispatch.owner" lines):
// read-only questions of the client's agent about the broker, memory and
// task state, bounded by the dispatched intent. They may read only the
// intent's network and the conversation source of its project (and thread,
// when the intent names one), and the prompt-context reads only for a "run"
// command.
//
// Queries run inside the dispatch handler with the server mutex and the
// engine mutex held; memory reads take a memory store's lock inside them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "security/broker/intent.h"
#include "security/broker/memory_config.h"
#include "security/broker/services.h"

namespace security {

// The conversation source lookup that the prompt reads use
// (conversationSource in production).
using SourceLookup = std::function<Reply(const Server&, const Wire&, const memoryConfig&)>;

// Answers one owner query with one reply object; a refusal is the reply
// {"allowed": false, "code"} and never ends the dispatch.
Reply dispatchOwnerRead(Server& s, const Wire& query, const Intent& intent);
Reply dispatchOwnerRead(Server& s, const Wire& query, const Intent& intent, const SourceLookup& lookup);

// The text without leading and trailing Unicode white space.
std::string_view trimmedText(std::string_view text);

}  // namespace security
