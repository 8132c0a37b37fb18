// The memory operations of the broker socket: one dispatcher that opens a
// network's memory, answers the status, event pages, appends, prompt
// context, recall and task ledger reads itself, and routes the conversation,
// source, sharing and rotation operations to their handlers through one
// routing table. Every reply is context only: none authorises an action.
//
// Everything here runs with the server mutex held by the caller; each store
// call takes the store's own lock for its own duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "security/broker/memory_config.h"
#include "security/broker/reply.h"
#include "security/broker/services.h"
#include "security/memory/recall.h"
#include "security/memory/store.h"

namespace security {

// One memory operation under way: the server, the request, and the open
// store and configuration of its network with the chain heads read before
// the operation ran (empty for operations passed on before that read).
struct MemoryCall {
  Server& s;
  const Wire& w;
  MemoryStore& store;
  const memoryConfig& config;
  MemoryHeads heads;
};

// Answers one memory operation of the socket table; refusals are Rejected,
// an operation that nothing here serves is the plain error
// "unsupported_memory_operation".
Reply memoryOperation(Server& s, const Wire& request);

// The conversation operations: "memory.checkpoint", "memory.conversation",
// "memory.message" and "memory.context".
Reply conversationMemory(Server& s, const Wire& request, MemoryStore& store, const memoryConfig& config);

// "memory.context" with a step run between its reads of the conversation
// and of the heads (tests append there to move the log).
Reply memoryContext(MemoryStore& store, const Wire& request, const memoryConfig& config,
                    const std::function<void()>& betweenReads);

// The recall behind "memory.recall": the store's configured recall (by
// meaning once the store holds a semantic configuration and the query's
// conversations hold vectors of its model, else by words) with the minimum
// heads. Called without the store lock.
MemoryRecallResult recallConfigured(MemoryStore& store, const MemoryRecallQuery& query, const MemoryHeads& minimum);

// The continuation views of a task, sorted by id, as reply values, from
// the store's continuation replay under the owner key `root`.
std::vector<json::Value> continuationViews(MemoryStore& store, const std::string& conversation,
                                           const std::string& task, std::string_view root,
                                           const MemoryHeads& minimum);

// Whether the request holds no key but those that `admit` clears.
bool onlyKeys(const Wire& request, void (*admit)(Wire&));

// A page of a list built whole: entries [begin, end), "next_offset" = end,
// "done" when end is the length. An offset outside 0..length is refused
// with `code`.
struct FixedPage {
  size_t begin = 0;
  size_t end = 0;
  bool done = false;
};
FixedPage fixedPage(size_t length, int64_t offset, size_t size, const char* code);

// The records as a reply array ([] when empty).
template <class T>
json::Value recordArray(const std::vector<T>& xs, size_t begin = 0, size_t end = SIZE_MAX) {
  json::Value v;
  v.kind = json::Value::Kind::Array;
  for (size_t i = begin; i < xs.size() && i < end; ++i) v.items.push_back(reply::record(xs[i]));
  return v;
}

// The fixed flags of a context view.
void markContextOnly(Reply& r);

}  // namespace security
