/*
 * Keeps the sealed book of a network's thread moves, answers where a source stands in it, and
 * appends new moves. A load opens and decodes the file, then replays each conversation's chain
 * against the source book before returning an entry, so the lookups can rely on order and links. A
 * rotation loads both books, answers a replay, refuses what the books already rule out, and then
 * enters the engine lock to check the conversation and rewrite the whole book. Nothing is cached
 * between calls: the file is the record, and a load and the write that follows it belong under one
 * hold of the server mutex.
 */
#include "security/broker/source_rotation.h"

#include <map>
#include <set>

#include "security/broker/memory_book.h"
#include "security/broker/memory_ops.h"
#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/broker/sealed.h"
#include "security/broker/server.h"
#include "security/encoding.h"

namespace security {
namespace {

// Handed to the shared reader and decoder, which pick one: a leftover ".new" file gives the first,
// a file that is no vault the second, and content that does not open or decode the third.
constexpr MemoryBookCodes kBookCodes{"runtime_source_recovery_required", "runtime_source_unavailable",
                                     "runtime_source_corrupt"};

std::string bookPath(const Server& s, const memoryConfig& config) {
  return s.memoryDirectory(config.network) + "/" + kRuntimeSourcesFile;
}

// Used for both sealing and opening. A change to any of these inputs makes an existing file fail
// to open, so they must stay the same for the life of the book.
std::string bookAAD(const Server& s, const memoryConfig& config) {
  return runtimeSourceAAD(s.Policy.device, config.network, config.agent, config.ownerKey);
}

// Serves twice in loadRuntimeSources: as the result when there is no file, and as the identities a
// stored book is compared with.
runtimeSourceBook emptyBook(const Server& s, const memoryConfig& config) {
  runtimeSourceBook book;
  book.version = 1;
  book.agent = config.agent;
  book.device = s.Policy.device;
  book.owner = config.ownerKey;
  // verifyRuntimeSources tells a null list from an empty one and refuses the null, so the list is
  // marked present even while it holds nothing.
  book.entries.markPresent();
  return book;
}

// Whether the source book binds the source's id to exactly that source and
// to the conversation: the root of a conversation's chain.
bool isRoot(const sourceBook& roots, const ConversationSource& source, const std::string& conversation) {
  // The id covers provider and thread but not the project, so the comparison of the whole source
  // is what refuses the bound thread named under another project.
  auto b = roots.sources.find(sourceID(source));
  return b != roots.sources.end() && b->second.source == source && b->second.conversation == conversation;
}

// Built from the transition alone, so a stored move and one just written give the same reply.
Reply rotationReply(const Server& s, const memoryConfig& config, const sourceTransition& t) {
  Reply r;
  r["network"] = reply::text(config.network);
  r["device"] = reply::text(s.Policy.device);
  r["conversation"] = reply::text(t.request.conversation);
  r["epoch"] = reply::integer(int64_t(t.epoch));
  r["request"] = reply::record(t.request);
  markContextOnly(r);
  return r;
}

// The checkpoint a move must name: among the verified checkpoints written
// by this device, the one of the highest event sequence (the first in task
// order on equal sequences). Checked under the engine lock.
const VerifiedCheckpoint* latestOwnCheckpoint(const ConversationView& view, const std::string& device) {
  // The result points into `view`, which must outlive it. Null means that no task shows a
  // checkpoint by this device.
  const VerifiedCheckpoint* best = nullptr;
  for (const TaskContext& task : view.tasks) {
    if (!task.checkpoint || task.checkpoint->event.author != device) continue;
    if (best == nullptr || task.checkpoint->event.sequence > best->event.sequence) best = &*task.checkpoint;
  }
  return best;
}

// The conversation state that a move of it needs.
void requireSettled(const ConversationView& view) {
  // Completeness comes first: a view with gaps could lack the very conflict or action the loop
  // looks for. The loop covers all tasks, not just the one whose checkpoint is named.
  if (!view.complete) throw Rejected("source_rotation_incomplete");
  for (const TaskContext& task : view.tasks) {
    if (task.checkpointConflict) throw Rejected("source_rotation_uncertain");
    for (const ContextAction& action : task.actions) {
      if (action.needsReceiverCheck) throw Rejected("source_rotation_uncertain");
    }
  }
}

}  // namespace

// sourceRotation dereferences its optional on the strength of this result. Stored requests pass
// through the same test on every load, so a stricter rule here also refuses existing books that
// break it.
bool validRotation(const std::optional<SourceRotation>& rotation) {
  if (!rotation) return false;
  const SourceRotation& r = *rotation;
  return r.version == 1 && isID(r.requestID) && isID(r.conversation) && r.expectedEpoch < kMaxRotationEpoch &&
         validSource(r.previous) && validSource(r.next) && r.next.provider == r.previous.provider &&
         r.next.project == r.previous.project && r.next.thread != r.previous.thread && isID(r.checkpoint);
}

// One pass in file order. Chains of several conversations may interleave; `latest` lets each entry
// be compared with the one before it in its own conversation.
void verifyRuntimeSources(const runtimeSourceBook& book, const runtimeSourceBook& expected, const sourceBook& roots) {
  if (book.version != 1 || book.agent != expected.agent || book.device != expected.device ||
      book.owner != expected.owner || book.entries.isNull() || book.entries.size() > kMaxRuntimeTransitions) {
    throw Rejected("runtime_source_corrupt");
  }
  std::set<std::string> requests;
  // Both sets span all conversations: a request id names one move in the book, and a thread can be
  // the target of one move.
  std::set<std::string> targets;
  std::map<std::string, const sourceTransition*> latest;  // conversation -> its last transition so far
  for (const sourceTransition& t : book.entries) {
    const SourceRotation& r = t.request;
    if (!validRotation(r) || t.epoch != r.expectedEpoch + 1 || !requests.insert(r.requestID).second) {
      throw Rejected("runtime_source_corrupt");
    }
    const std::string target = sourceID(r.next);
    if (!targets.insert(target).second) throw Rejected("runtime_source_corrupt");
    // A target may be bound to the same conversation here, though sourceRotation accepts no bound
    // target. Another conversation is a disagreement between two files, hence a code of its own.
    auto bound = roots.sources.find(target);
    if (bound != roots.sources.end() && bound->second.conversation != r.conversation) {
      throw Rejected("runtime_source_conflict");
    }
    auto before = latest.find(r.conversation);
    // For thread-0 to thread-1 to thread-2, the first entry expects 0 and starts at the bound
    // root; the second expects 1 and starts at thread-1.
    const bool follows = before == latest.end()
                             ? r.expectedEpoch == 0 && isRoot(roots, r.previous, r.conversation)
                             : before->second->epoch == r.expectedEpoch && before->second->request.next == r.previous;
    if (!follows) throw Rejected("runtime_source_corrupt");
    latest[r.conversation] = &t;
  }
}

runtimeSourceBook loadRuntimeSources(const Server& s, const memoryConfig& config, const sourceBook& roots) {
  const std::string path = bookPath(s, config);
  runtimeSourceBook expected = emptyBook(s, config);
  std::optional<std::string> json = readMemoryBook(s, path, bookAAD(s, config), kBookCodes);
  if (!json) return expected;
  runtimeSourceBook book = decodeMemoryBook<runtimeSourceBook>(*json, kBookCodes);
  verifyRuntimeSources(book, expected, roots);
  return book;
}

void writeRuntimeSources(const Server& s, const memoryConfig& config, const runtimeSourceBook& book) {
  const std::string json = Canonical(book);
  // The book must read back under the strict reader's limits: its bytes and
  // its value count, both checked on the value itself.
  if (!json::ProvenRoundTrip(book, json)) throw Rejected("runtime_source_quota");
  const std::string sealedBytes = sealMemoryBook(s, json, bookAAD(s, config));
  // Sealing enlarges the text, since the file carries it in base64: 196608 bytes of JSON already
  // take 262144 characters. JSON within its own limit can therefore still be too large here.
  if (sealedBytes.size() > kMaxPrivateFile) throw Rejected("runtime_source_quota");
  writePrivateBytes(bookPath(s, config), sealedBytes);
}

// Finds the conversation first, then walks its entries to the end of the chain. Expects a verified
// book, where a later entry of a conversation is the newer one.
RuntimeSourceLookup lookupRuntimeSource(const runtimeSourceBook& book, const sourceBook& roots,
                                        const ConversationSource& source) {
  const std::string id = sourceID(source);
  RuntimeSourceLookup out;
  auto bound = roots.sources.find(id);
  if (bound != roots.sources.end()) {
    if (bound->second.source == source) {
      out.found = true;
      out.conversation = bound->second.conversation;
    } else {
      // The id is bound under another project. That is a conflict only once the bound conversation
      // has moved; otherwise the source is reported as not found.
      for (const sourceTransition& t : book.entries) {
        if (t.request.conversation == bound->second.conversation) throw Rejected("runtime_source_conflict");
      }
    }
  }
  for (const sourceTransition& t : book.entries) {
    if (sourceID(t.request.next) != id) continue;
    if (!(t.request.next == source)) throw Rejected("runtime_source_conflict");
    out.found = true;
    out.conversation = t.request.conversation;
  }
  if (!out.found) return out;
  // Starting at the source itself covers a bound root without moves: the loop changes nothing, so
  // the epoch stays 0 and the source is current. After two moves the root gives epoch 2 and is not
  // current.
  const ConversationSource* current = &source;
  for (const sourceTransition& t : book.entries) {
    if (t.request.conversation != out.conversation) continue;
    out.epoch = t.epoch;
    current = &t.request.next;
  }
  out.current = *current == source;
  return out;
}

// An empty result does not tell a source that is no target from a move stored without a parent
// message.
std::string parentMessageOf(const runtimeSourceBook& book, const ConversationSource& source) {
  for (const sourceTransition& t : book.entries) {
    if (t.request.next == source) return t.parentMessage;
  }
  return "";
}

// This and runtimeParentMessage read and verify the file on each call; a caller that needs both
// answers can load once and use the two functions above.
RuntimeSourceLookup runtimeSourceLookup(const Server& s, const memoryConfig& config, const sourceBook& roots,
                                        const ConversationSource& source) {
  return lookupRuntimeSource(loadRuntimeSources(s, config, roots), roots, source);
}

std::string runtimeParentMessage(const Server& s, const memoryConfig& config, const sourceBook& roots,
                                 const ConversationSource& source) {
  return parentMessageOf(loadRuntimeSources(s, config, roots), source);
}

Reply sourceRotation(Server& s, const Wire& w, const memoryConfig& config, MemoryStore& store) {
  const bool onlyRotation = onlyKeys(w, [](Wire& rest) {
    rest.op.clear();
    rest.network.clear();
    rest.rotation.reset();
  });
  // A read-only network refuses even a replay, since this comes before the books are loaded.
  if (!onlyRotation || !validRotation(w.rotation) || config.readOnly) throw Rejected("invalid_source_rotation");
  const SourceRotation& request = *w.rotation;
  const sourceBook roots = loadSourceBook(s, config);
  runtimeSourceBook book = loadRuntimeSources(s, config, roots);

  const std::string target = sourceID(request.next);
  const sourceTransition* latest = nullptr;
  for (const sourceTransition& t : book.entries) {
    if (t.request.requestID == request.requestID) {
      // A replay of an accepted move is answered as it was.
      if (Canonical(t.request) == Canonical(request)) return rotationReply(s, config, t);
      throw Rejected("source_rotation_request_conflict");
    }
    if (t.request.conversation == request.conversation) latest = &t;
    // Compared by id, so a used thread is refused under another project too. A true replay cannot
    // trip here first, because targets are unique in a verified book.
    if (sourceID(t.request.next) == target) throw Rejected("source_rotation_target_used");
  }
  // Stands after the loop so that a full book still answers replays.
  if (book.entries.size() >= kMaxRuntimeTransitions) throw Rejected("runtime_source_quota");
  if (roots.sources.count(target) != 0) throw Rejected("source_rotation_target_used");
  if (latest != nullptr) {
    if (latest->request.checkpoint == request.checkpoint) throw Rejected("source_rotation_no_progress");
    // The request states the chain's end as its sender knows it. After a move to thread-1, only
    // expected epoch 1 with thread-1 as previous passes, so of two requests built on the same end,
    // one at most is accepted.
    if (latest->epoch != request.expectedEpoch || !(latest->request.next == request.previous)) {
      throw Rejected("source_rotation_stale");
    }
  } else if (request.expectedEpoch != 0 || !isRoot(roots, request.previous, request.conversation)) {
    throw Rejected("source_rotation_stale");
  }

  sourceTransition next{request, request.expectedEpoch + 1, ""};
  if (!s.engine) throw Rejected("metadata_unavailable");
  // No action of the network can run between the check that none is
  // unresolved and the write of the transition.
  s.engine->WithIdleMetadata(config.network, [&] {
    // Read inside the lock, so the state that is checked is the one the write relies on. A newer
    // checkpoint by this device makes the named one fail below.
    const ConversationView view = store.Conversation(request.conversation, config.minimumHeads);
    requireSettled(view);
    const VerifiedCheckpoint* checkpoint = latestOwnCheckpoint(view, s.Policy.device);
    if (checkpoint == nullptr || checkpoint->event.eventID != request.checkpoint) {
      throw Rejected("source_rotation_checkpoint");
    }
    next.parentMessage = checkpoint->summaryMessage;
    // `book` is this call's own copy, so a write that throws leaves nothing in memory to undo. The
    // push may move the entries, so `latest` must not be read from here on.
    book.entries.push_back(next);
    writeRuntimeSources(s, config, book);
  });
  return rotationReply(s, config, next);
}

}  // namespace security
