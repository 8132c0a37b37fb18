/*
 * Answers which conversation belongs to an outside thread and, on an ensure, records that binding.
 * A request is validated, its source hashed to an id, and the network's book loaded and verified.
 * The rotation chain is asked first, and the book decides only when the chain reports no move.
 * Changes are made to a local copy of the book and last only once writeSourceBook has stored it.
 */
#include "security/broker/conversation_source.h"

#include <stdexcept>

#include "security/broker/memory_book.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/sealed.h"
#include "security/broker/server.h"
#include "security/broker/source_rotation.h"
#include "security/encoding.h"

namespace security {
namespace {

constexpr size_t kMaxProject = 4096;
constexpr size_t kConversationDigits = 40;

// Used for both reading and decoding, so either failure is reported in terms of source bindings.
constexpr MemoryBookCodes kBookCodes{"source_binding_recovery_required", "source_binding_unavailable",
                                     "source_binding_corrupt"};

// The identity of a source: its provider and thread.
struct SourceIdentity {
  std::string provider;
  std::string thread;
  static constexpr auto fields() {
    using json::field;
    // These names become part of the hashed JSON. Renaming one changes the ids, and
    // verifySourceBook would then refuse the books already stored.
    return std::tuple{field("provider", &SourceIdentity::provider), field("thread", &SourceIdentity::thread)};
  }
};

std::string bookPath(const Server& s, const memoryConfig& config) {
  return s.memoryDirectory(config.network) + "/" + kSourceBookFile;
}

std::string bookAAD(const Server& s, const memoryConfig& config) {
  // Loading and writing both take this value from here; it has to be the same for a sealed book to
  // open again.
  return sourceBookAAD(s.Policy.device, config.network, config.agent, config.ownerKey);
}

// The members every source reply carries.
Reply sourceReply(const Server& s, const memoryConfig& config, const std::string& id, const ConversationSource& source,
                  const std::string* conversation) {
  Reply r;
  // A null conversation means unbound: the reply says false here and has no "conversation" member.
  r["bound"] = reply::boolean(conversation != nullptr);
  r["source_id"] = reply::text(id);
  r["source"] = reply::record(source);
  r["network"] = reply::text(config.network);
  r["device"] = reply::text(s.Policy.device);
  if (conversation) r["conversation"] = reply::text(*conversation);
  r["context_only"] = reply::boolean(true);
  r["execution_authorized"] = reply::boolean(false);
  return r;
}

}  // namespace

// The project takes no part, so one thread under "proj-a" and then "proj-b" keeps one id and one
// entry in the book.
std::string sourceID(const ConversationSource& source) {
  return Hash(Canonical(SourceIdentity{source.provider, source.thread}));
}

bool validSource(const std::optional<ConversationSource>& source) {
  // Presence is tested first because the later terms dereference the optional. The project limit
  // counts bytes, not characters.
  return source && isID(source->provider) && isID(source->thread) && !source->project.empty() &&
         source->project.size() <= kMaxProject && validUTF8(source->project);
}

std::string sourceConversation(const std::string& agent, const std::string& device, const std::string& id) {
  // Nothing random goes in, so verifySourceBook can derive the name again and compare. The result
  // has 5 + 40 = 45 characters.
  return "chat-" + Hash(agent + "|" + device + "|" + id).substr(0, kConversationDigits);
}

sourceBook emptySourceBook(const Server& s, const memoryConfig& config) {
  sourceBook book;
  book.version = 1;
  book.agent = config.agent;
  book.device = s.Policy.device;
  book.owner = config.ownerKey;
  // verifySourceBook refuses a book whose sources are null, so an empty one must still count as
  // present.
  book.sources.markPresent();
  return book;
}

void verifySourceBook(const sourceBook& book, const sourceBook& expected) {
  bool ok = book.version == 1 && book.agent == expected.agent && book.device == expected.device &&
            book.owner == expected.owner && !book.sources.isNull() && book.sources.size() <= kMaxSourceBindings;
  // Stops at the first bad entry. Deriving the id and the conversation again catches an entry
  // filed under another source's key or pointing to another conversation.
  for (auto it = book.sources.begin(); ok && it != book.sources.end(); ++it) {
    const sourceBinding& b = it->second;
    ok = validSource(b.source) && it->first == sourceID(b.source) &&
         b.conversation == sourceConversation(book.agent, book.device, it->first);
  }
  if (!ok) throw Rejected("source_binding_corrupt");
}

sourceBook loadSourceBook(const Server& s, const memoryConfig& config) {
  const std::string path = bookPath(s, config);
  sourceBook expected = emptySourceBook(s, config);
  std::optional<std::string> json = readMemoryBook(s, path, bookAAD(s, config), kBookCodes);
  // No file is the normal state before the first ensure, not an error.
  if (!json) return expected;
  sourceBook book = decodeMemoryBook<sourceBook>(*json, kBookCodes);
  verifySourceBook(book, expected);
  return book;
}

void writeSourceBook(const Server& s, const memoryConfig& config, const sourceBook& book) {
  const std::string json = Canonical(book);
  // Checked before sealing, so an oversized book leaves the stored one as it was.
  if (json.size() > kMaxSourceBookJSON) throw Rejected("source_binding_quota");
  writePrivateBytes(bookPath(s, config), sealMemoryBook(s, json, bookAAD(s, config)));
}

Reply conversationSource(const Server& s, const Wire& w, const memoryConfig& config) {
  if (!validSource(w.source) || !w.conversation.empty()) throw Rejected("invalid_conversation_source");
  const ConversationSource& source = *w.source;
  const std::string id = sourceID(source);
  sourceBook book = loadSourceBook(s, config);

  // A source of a moved conversation is answered from the chain, and an
  // ensure writes nothing for it.
  const runtimeSourceBook chains = loadRuntimeSources(s, config, book);
  const RuntimeSourceLookup moved = lookupRuntimeSource(chains, book, source);
  // A source found with epoch 0 has not moved and is answered from the book below.
  if (moved.found && moved.epoch > 0) {
    Reply r = sourceReply(s, config, id, source, &moved.conversation);
    r["runtime_epoch"] = reply::integer(int64_t(moved.epoch));
    r["runtime_current"] = reply::boolean(moved.current);
    r["parent_message"] = reply::text(parentMessageOf(chains, source));
    return r;
  }

  auto bound = book.sources.find(id);
  // An ensure that repeats the stored project is no write, which is why it also succeeds on a
  // read-only network.
  const bool write = w.op == "memory.source.ensure" &&
                     (bound == book.sources.end() || bound->second.source.project != source.project);
  if (write) {
    if (config.readOnly) throw Rejected("memory_read_only");
    // Only a new id counts against the limit; with 256 bindings an existing one can still change
    // its project.
    if (bound == book.sources.end() && book.sources.size() >= kMaxSourceBindings) {
      throw Rejected("source_binding_quota");
    }
    book.sources[id] = sourceBinding{source, sourceConversation(config.agent, s.Policy.device, id)};
    writeSourceBook(s, config, book);
    // For a new binding the earlier lookup gave end(), so the entry is looked up again.
    bound = book.sources.find(id);
  }
  if (bound == book.sources.end()) return sourceReply(s, config, id, source, nullptr);
  // Answers the stored source, whose project may differ from the one a get asked with.
  return sourceReply(s, config, id, bound->second.source, &bound->second.conversation);
}

}  // namespace security
