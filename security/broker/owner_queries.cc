/*
 * Answers the read-only questions that a running dispatch may ask. A query enters through
 * dispatchOwnerRead, answer checks the outer line and picks a handler by the inner operation, and
 * the handler checks the inner fields before it reads anything. Extra fields are found by copying
 * the query, clearing the fields it may carry and requiring the rest to be empty. Prompt reads
 * then go straight to the memory store for an unbound source, or through the memory services for a
 * bound one.
 */
#include "security/broker/owner_queries.h"

#include "security/broker/connection.h"
#include "security/broker/conversation_source.h"
#include "security/broker/reply.h"
#include "security/broker/server.h"
#include "security/broker/wire.h"
#include "security/encoding.h"
#include "security/memory/store.h"

namespace security {
namespace {

// Both names lead to promptRead; the second sets its shared flag.
constexpr std::string_view kPromptSource = "memory.prompt.source";
constexpr std::string_view kSharedPromptSource = "memory.prompt.shared.source";

// The length of the white space character that begins at i, or 0.
size_t whiteSpaceAt(std::string_view s, size_t i) {
  // Reading past the end gives 0, which matches no byte tested below, so a character cut off by
  // the end of the text is not white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = at(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    const unsigned d = at(2);
    // U+2028 is E2 80 A8 and matches; U+200B is E2 80 8B, one past the range, and does not.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// An empty thread in the intent admits every thread of the project. An empty project is no
// wildcard and is compared like any other.
bool sourceInScope(const ConversationSource& source, const Intent& intent) {
  return source.project == intent.projectID &&
         (intent.nativeThreadID.empty() || source.thread == intent.nativeThreadID);
}

// Whether the reply value is the given source.
bool sameSource(const Reply& found, const ConversationSource& source) {
  auto v = found.find("source");
  if (v == found.end()) return false;
  ConversationSource held;
  try {
    // The value is encoded again and decoded strictly, so that two records are compared; a value
    // that does not decode counts as a different source.
    Strict(Canonical(v->second), held);
  } catch (const Rejected&) {
    return false;
  }
  return held == source;
}

bool flag(const Reply& found, const char* key) {
  auto v = found.find(key);
  return v != found.end() && v->second.kind == json::Value::Kind::Bool && v->second.boolean;
}

// True only for an explicit false. A missing or mistyped "bound" is neither bound nor unbound, and
// promptRead refuses it.
bool unboundFlag(const Reply& found) {
  auto v = found.find("bound");
  return v != found.end() && v->second.kind == json::Value::Kind::Bool && !v->second.boolean;
}

json::Value copied(const Reply& found, const char* key) {
  auto v = found.find(key);
  return v == found.end() ? json::Value{} : v->second;
}

Reply status(Server& s, const Wire& owner) {
  Wire others = owner;
  others.op.clear();
  if (!emptyOwnerWire(others)) throw Rejected("dispatch_owner_fields");
  return s.ownerStatus();
}

Reply chatState(Server& s, const Wire& owner, const Intent& intent) {
  Wire others = owner;
  others.op.clear();
  others.network.clear();
  others.source.reset();
  // validSource is false for an absent source, so it has to come before the dereference in
  // sourceInScope.
  if (!emptyOwnerWire(others) || !validSource(owner.source) || owner.network != intent.network ||
      !sourceInScope(*owner.source, intent)) {
    throw Rejected("dispatch_owner_source");
  }
  Reply r = s.services().task->chatState(s, owner);
  r["allowed"] = reply::boolean(true);
  return r;
}

Reply promptRead(Server& s, const Wire& owner, const Intent& intent, bool shared, const SourceLookup& lookup) {
  Wire others = owner;
  others.op.clear();
  others.network.clear();
  others.source.reset();
  others.key.clear();
  others.value.clear();
  others.query.clear();
  // The query and the hash are held against the trimmed text: an intent text of " \tbuild it\n"
  // needs the hash of "build it".
  const std::string text(trimmedText(intent.text));
  const bool fits = emptyOwnerWire(others) && (shared ? owner.query == text : owner.query.empty()) &&
                    intent.type == "command" && intent.action == "run" && intent.attachments.empty() &&
                    owner.network == intent.network && validSource(owner.source) &&
                    sourceInScope(*owner.source, intent) && owner.value == Hash(text);
  if (!fits) throw Rejected("dispatch_prompt_source");
  const ConversationSource& source = *owner.source;

  Server::OpenedMemory opened = s.openMemory(owner.network);
  const memoryConfig& config = opened.config;
  Wire get;
  get.op = "memory.source.get";
  get.network = owner.network;
  get.source = source;
  const Reply found = lookup(s, get, config);
  const bool matches = sameSource(found, source);
  const std::string& device = s.Policy.device;

  if (unboundFlag(found) && matches) {
    // The conversation the source would be bound to (shared reads), or the
    // account's private conversation of the whole source (plain reads).
    std::string conversation;
    TaskWorkingMemory snapshot;
    if (shared) {
      conversation = sourceConversation(config.agent, device, sourceID(source));
      snapshot = opened.store->SharedPromptContext(conversation, device, owner.key, owner.value, owner.query,
                                                   config.minimumHeads);
    } else {
      // The hash covers the whole source with its project, while sourceID covers provider and
      // thread only. One thread under two projects therefore gets two ids here but a single one
      // for shared reads.
      conversation = "account-" + Hash(config.agent + "|" + device + "|" + Canonical(source)).substr(0, 40);
      snapshot = opened.store->promptContext(conversation, device, owner.key, owner.value, config.minimumHeads, true);
    }
    Reply r;
    r["allowed"] = reply::boolean(true);
    r["network"] = reply::text(owner.network);
    r["agent"] = reply::text(config.agent);
    r["device"] = reply::text(device);
    r["source"] = reply::record(source);
    r["conversation"] = reply::text(conversation);
    r["snapshot"] = reply::record(snapshot);
    r["retrieval"] = reply::text(shared ? "shared-originals-v1" : "recent-checkpoint-v1");
    r["context_only"] = reply::boolean(true);
    r["execution_authorized"] = reply::boolean(false);
    r["source_bound"] = reply::boolean(false);
    return r;
  }

  auto conversation = found.find("conversation");
  // The end test stands before the first use of the iterator. From here on the conversation is
  // known to be text.
  if (!flag(found, "bound") || !matches || conversation == found.end() ||
      conversation->second.kind != json::Value::Kind::String) {
    throw Rejected("dispatch_prompt_unbound");
  }
  Wire read;
  read.op = shared ? "memory.prompt.shared" : "memory.prompt.context";
  read.network = owner.network;
  read.conversation = conversation->second.text;
  read.key = owner.key;
  read.value = owner.value;
  read.query = owner.query;
  // The services' reply is the base, and the assignments below replace members of the same name.
  // Runtime members that the lookup did not give become null.
  Reply r = s.services().memory->Memory(s, read);
  r["runtime_epoch"] = copied(found, "runtime_epoch");
  r["runtime_current"] = copied(found, "runtime_current");
  r["source"] = reply::record(source);
  r["conversation"] = conversation->second;
  r["device"] = reply::text(device);
  r["allowed"] = reply::boolean(true);
  return r;
}

Reply answer(Server& s, const Wire& query, const Intent& intent, const SourceLookup& lookup) {
  Wire others = query;
  others.op.clear();
  others.owner.reset();
  // A field beside the owner object is refused rather than ignored, even one that agrees with the
  // intent.
  if (query.op != "dispatch.owner" || !query.owner || !emptyOwnerWire(others)) {
    throw Rejected("dispatch_owner_fields");
  }
  const Wire& owner = *query.owner;
  if (owner.op == "status") return status(s, owner);
  if (owner.op == "task.chat.state") return chatState(s, owner, intent);
  if (owner.op == kPromptSource || owner.op == kSharedPromptSource) {
    return promptRead(s, owner, intent, owner.op == kSharedPromptSource, lookup);
  }
  throw Rejected("dispatch_owner_operation_denied");
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view trimmedText(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = whiteSpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // Lead bytes of white space never occur inside another character, so
  // stepping one byte at a time finds every white space character.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    size_t n = whiteSpaceAt(text, i);
    if (n == 0) {
      // The end moves only past bytes that are not white space. For "a b  " it becomes 1, then 3,
      // and stays there while the last two spaces go by.
      end = ++i;
    } else {
      i += n;
    }
  }
  return text.substr(begin, end - begin);
}

Reply dispatchOwnerRead(Server& s, const Wire& query, const Intent& intent) {
  return dispatchOwnerRead(s, query, intent, conversationSource);
}

Reply dispatchOwnerRead(Server& s, const Wire& query, const Intent& intent, const SourceLookup& lookup) {
  try {
    return answer(s, query, intent, lookup);
  } catch (...) {
    // Whatever a check, lookup, store or service throws becomes a refusal with its code, not only
    // a Rejected.
    return refusal(Code(std::current_exception()));
  }
}

}  // namespace security
