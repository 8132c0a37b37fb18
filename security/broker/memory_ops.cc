/*
 * Answers the memory requests of the broker. memoryOperation finds the request's op in a routing
 * table, opens the network's store and configuration, and hands both with the request to the row's
 * function as one MemoryCall. That function checks the request, calls the store or another part of
 * the broker, and builds the Reply; a refusal is thrown as Rejected with a code. Rows of the later
 * stage also get the store's heads as they stood before the function ran, which append needs to
 * tell whether it changed the log. Lists are answered in pages that the client walks by sending
 * next_offset back as offset.
 */
#include "security/broker/memory_ops.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "security/broker/connection.h"
#include "security/broker/conversation_source.h"
#include "security/broker/memory_sharing.h"
#include "security/broker/server.h"
#include "security/broker/source_rotation.h"
#include "security/broker/wire.h"
#include "security/encoding.h"
#include "security/memory/sharing.h"
#include "security/memory/working_memory.h"
#include "security/task/continuations.h"
#include "security/task/effects.h"
#include "security/task/store_readers.h"
#include "security/task/task_runs.h"
#include "security/task/task_text.h"
#include "security/task/task_turns.h"

namespace security {
namespace {

// Event pages: at most this many items and bytes of item JSON, from an
// offset of at most kMaxEventOffset.
constexpr size_t kEventPageItems = 6;
constexpr size_t kEventPageBytes = 131072;
// Inclusive: offset 100000 still passes this limit and 100001 is refused, whatever the length of
// the log.
constexpr int64_t kMaxEventOffset = 100000;
// The fixed pages.
constexpr size_t kConversationPage = 25;
constexpr size_t kEffectPage = 10;
constexpr size_t kContinuationPage = 10;

// Each item of a notes page must belong to this conversation, or eventPage refuses the page.
constexpr const char* kNoteConversation = "notes";
// An append to this conversation is a request to remove a note, so it must pass
// ValidateNoteRemoval before it is stored.
constexpr const char* kNoteDeletions = "note-deletions-v1";

// One item of "memory.read" and "memory.notes": {"header", "payload"} of an
// opened event, in the canonical layout of a record of those two fields.
// Both are written by one writer into one string, sized for the payload's
// text, instead of each into its own string first.
std::string itemJSON(const OpenedMemory& e) {
  std::string out;
  // A capacity hint only. The 1024 bytes leave room for the header and the framing; a longer item
  // makes the string grow.
  out.reserve(e.payload.text.size() + 1024);
  json::Writer w(out);
  w.raw("{\"header\":");
  json::encodeValue(w, e.header);
  w.raw(",\"payload\":");
  json::encodeValue(w, e.payload);
  w.put('}');
  return out;
}

// The kind is set explicitly so that a page without items is still an array.
json::Value emptyArray() {
  json::Value v;
  v.kind = json::Value::Kind::Array;
  return v;
}

// The value of next is a position in the list that was walked, not a count of items returned. The
// two differ for the outbox, where events are skipped.
void setPage(Reply& r, json::Value items, size_t next, bool done) {
  r["items"] = std::move(items);
  r["next_offset"] = reply::integer(int64_t(next));
  r["done"] = reply::boolean(done);
}

void requireWritable(const memoryConfig& config) {
  if (config.readOnly) throw Rejected("memory_read_only");
}

// Tells semantic maintenance that the log of a network was written.
void markWrite(MemoryCall& c, const char* op) {
  // Callers come here only after a change: apply when the store reports an addition, append when
  // this device's head moved.
  c.s.services().semantic->memoryWriteOccurredLocked(c.s, c.w.network, op);
}

// ---- Status ----

Reply statusReply(MemoryCall& c) {
  // Also answers "memory.initialize", since memoryOperation has initialized the network by then.
  // "initialized" can be a constant because this runs only once the store has opened; the reply
  // for an uninitialized network is built in memoryOperation.
  Reply r;
  r["initialized"] = reply::boolean(true);
  r["can_initialize"] = reply::boolean(c.s.canInitializeMemory(c.w.network));
  r["network"] = reply::text(c.config.network);
  r["agent"] = reply::text(c.config.agent);
  r["heads"] = reply::record(Map<MemoryHead>(c.heads));
  size_t count = 0;
  {
    // The mutex covers just the two Locked calls and is released before the store's other methods
    // are called below. An unavailable store gives a count of 0 instead of a refusal, so status
    // can still be asked.
    std::lock_guard<std::mutex> lock(c.store.mutex());
    if (c.store.availableLocked()) count = c.store.eventsLocked().size();
  }
  r["count"] = reply::integer(int64_t(count));
  r["note_count"] = reply::integer(int64_t(c.store.AccountNoteCount()));
  json::Value revision;
  // Built by hand from decimal text, so the revision does not pass through the int64_t conversion
  // used for the counts.
  revision.kind = json::Value::Kind::Number;
  revision.text = std::to_string(c.store.AccountNoteRevision());
  r["note_revision"] = std::move(revision);
  r["note_delete_protocol"] = reply::integer(1);
  // A failed head check is reported as not ready instead of refusing the request: the code is
  // caught, and only an empty one means that the store meets the configured minimum heads.
  r["memory_ready"] = reply::boolean(CodeOf([&] { c.store.CheckHeads(c.config.minimumHeads); }).empty());
  r["read_only"] = reply::boolean(c.config.readOnly);
  return r;
}

// ---- Event pages ----

enum class EventList { all, notes, outbox };

// Walks the log, or the store's list of note positions, from the requested offset until six items
// are taken, the byte limit is reached or the list ends. The offset counts entries of the list
// being walked, so an offset from a notes page means nothing to "memory.read".
Reply eventPage(MemoryCall& c, EventList kind) {
  if (kind == EventList::notes && !onlyKeys(c.w, [](Wire& w) {
        w.op.clear();
        w.network.clear();
        w.offset = 0;
      })) {
    throw Rejected("account_note_fields");
  }
  if (c.w.offset < 0 || c.w.offset > kMaxEventOffset) throw Rejected("invalid_memory_offset");
  const size_t offset = size_t(c.w.offset);
  const MemoryBinding binding{c.config.network, c.config.agent};
  const std::map<std::string, std::string>& configPins = c.config.pins;
  // The store keeps each event as it opened on entry; it opened under these
  // very binding, pins and key unless the configuration names others. Only
  // then are the key and pins taken out of the configuration.
  const bool storeForm = c.store.binding().network == binding.network && c.store.binding().agent == binding.agent &&
                         c.store.pins() == configPins;
  // In store form both stay empty and are not used, because openedLocked supplies the event.
  // Otherwise the key is decoded here, before the store's mutex is taken.
  SecretBytes key(storeForm ? std::string() : Decode(c.config.contentKey, 32));
  const std::map<std::string, std::string> pins = storeForm ? std::map<std::string, std::string>() : configPins;
  const std::string& device = c.s.Policy.device;

  json::Value items = emptyArray();
  size_t bytes = 0;
  size_t position = offset;
  // Held until the return: the loop works on the store's own events and note positions, which must
  // not change while the page is built.
  std::lock_guard<std::mutex> lock(c.store.mutex());
  if (!c.store.availableLocked()) throw Rejected("memory_unavailable");
  const auto& events = c.store.eventsLocked();
  const std::vector<size_t>* notes = kind == EventList::notes ? &c.store.accountNotePositionsLocked() : nullptr;
  const size_t length = notes ? notes->size() : events.size();
  // An offset equal to the length is accepted and gives an empty page with done set, so a client
  // may ask again from its last next_offset to look for new events.
  if (offset > length) throw Rejected("invalid_memory_offset");
  // The position advances past taken and skipped events alike, but not past one that breaks the
  // loop. With 20 events, offset 0 takes 0 to 5 and returns next_offset 6; offset 18 takes 18 and
  // 19 and returns 20 with done set.
  for (; position < length && items.items.size() < kEventPageItems; ++position) {
    const size_t at = notes ? (*notes)[position] : position;
    // A note position is an index into the events, so it is checked before it is used as one.
    if (at >= events.size()) throw Rejected("account_note_position");
    std::shared_ptr<const OpenedMemory> opened =
        storeForm ? c.store.openedLocked(at)
                  : std::make_shared<const OpenedMemory>(OpenMemory(*events[at], binding, pins, key.view()));
    std::string text;
    if (kind == EventList::outbox) {
      // Skipped events do not count towards the six items. If this device wrote only events 1 and
      // 4 of five, a page from offset 0 holds two items but returns next_offset 5 and done.
      if (opened->header.author != device) continue;
      // The outbox returns the stored signed event, not its opened form; it was opened above only
      // to learn its author.
      text = Canonical(*events[at]);
    } else {
      // The position list is not taken on its word: an entry that is no working memory of the
      // notes conversation refuses the whole page.
      if (kind == EventList::notes &&
          (opened->header.conversation != kNoteConversation || opened->payload.kind != "working_memory")) {
        throw Rejected("account_note_source");
      }
      text = itemJSON(*opened);
    }
    bytes += text.size();
    // The item that crosses the limit is left out and starts the next page. With items of 30000
    // bytes, four make 120000 and the fifth would make 150000, over 131072, so the page ends with
    // four and next_offset points at the fifth.
    if (bytes > kEventPageBytes) break;
    items.items.push_back(json::Value::encoded(std::move(text)));
  }
  Reply r;
  setPage(r, std::move(items), position, position == length);
  return r;
}

Reply readEvents(MemoryCall& c) { return eventPage(c, EventList::all); }
Reply readNotes(MemoryCall& c) { return eventPage(c, EventList::notes); }
Reply readOutbox(MemoryCall& c) { return eventPage(c, EventList::outbox); }

// ---- Writes ----

Reply apply(MemoryCall& c) {
  if (!c.w.signed_) throw Rejected("memory_packet_required");
  const bool added = c.store.Apply(*c.w.signed_);
  // An event that added nothing is answered with "added" false and causes no semantic maintenance.
  if (added) markWrite(c, "memory.apply");
  Reply r;
  r["added"] = reply::boolean(added);
  return r;
}

// All checks run before the store's Append, since a record that gets into the log stays there.
// Their order decides which code a request with several faults receives.
Reply append(MemoryCall& c) {
  requireWritable(c.config);
  c.store.CheckHeads(c.config.minimumHeads);
  if (!c.w.memoryPayload) throw Rejected("memory_payload_required");
  const MemoryPayload& payload = *c.w.memoryPayload;
  if (c.w.conversation == kNoteDeletions) {
    if (payload.kind != "working_memory") throw Rejected("account_note_target");
    c.store.ValidateNoteRemoval(payload.text);
  }
  // A checkpoint is refused even with a valid payload; "memory.checkpoint" is a separate route.
  if (payload.transcript && payload.transcript->kind == "context.checkpoint") {
    throw Rejected("native_checkpoint_operation_required");
  }
  // A sharing record must be a rule the projection takes: it stays in the
  // log for good. Checked after the checks above, whose codes come first.
  if (c.w.conversation == kSharingConversation) c.store.ValidateSharingRule(payload);
  // Nor may a working memory that is no task working memory enter (it is
  // no context of any task, and stays in the log for good), nor a record
  // that only a native admission writes (without its commit it would hold
  // its task's documents from the index for good).
  MemoryHeader header;
  // Filled only as far as the two classifiers below are given it: conversation and event id. It is
  // not the header of the stored event.
  header.conversation = c.w.conversation;
  header.eventID = c.w.eventID;
  TaskWorkingMemory memory;
  const WorkingMemoryRecord record = readWorkingMemoryRecord(header, payload, memory);
  if (record == WorkingMemoryRecord::invalid || !admissionOnlyTask(header, payload).empty()) {
    throw Rejected("invalid_memory_event");
  }
  const std::string& device = c.s.Policy.device;
  // The reply carries the event in the very canonical JSON the store wrote
  // as its log line, taken from the append instead of encoded once more.
  std::string packet;
  c.store.Append(device, c.w.conversation, c.w.eventID, payload, c.s.deviceSigner().get(), &packet);
  // The heads are compared with those memoryOperation read before this call. The log counts as
  // written if this device's head appeared, vanished or changed: for a first event there is none
  // before and one after, so moved is true. If the head stayed the same, nothing is marked, but
  // the packet is still returned.
  const MemoryHeads after = c.store.Heads();
  auto before = c.heads.find(device);
  auto now = after.find(device);
  const bool moved = (before == c.heads.end()) != (now == after.end()) ||
                     (now != after.end() && before != c.heads.end() && !(now->second == before->second));
  if (moved) markWrite(c, "memory.append");
  Reply r;
  r["packet"] = json::Value::encoded(std::move(packet));
  return r;
}

Reply recordTask(MemoryCall& c) {
  requireWritable(c.config);
  c.store.CheckHeads(c.config.minimumHeads);
  if (!c.w.taskRun) throw Rejected("task_record_required");
  RecordedTaskRun run = RecordTaskRun(c.store, storeTaskReaders(), c.s.Policy.device, c.w.conversation, c.w.eventID,
                                      *c.w.taskRun, c.s.deviceSigner().get());
  Reply r;
  r["packet"] = reply::record(run.packet);
  r["recorded"] = reply::boolean(run.recorded);
  // Computed from the packet being returned, so the hash and the packet in one reply belong
  // together.
  r["event_hash"] = reply::text(TaskRunDigest(run.packet));
  r["execution_authorized"] = reply::boolean(false);
  return r;
}

// ---- Views ----

Reply conversations(MemoryCall& c) {
  // The whole catalog is built for each request and only then cut to the page, so an offset refers
  // to the catalog as it is now.
  std::vector<ConversationListing> list = c.store.ConversationCatalog(c.config.minimumHeads);
  FixedPage page = fixedPage(list.size(), c.w.offset, kConversationPage, "invalid_conversation_offset");
  Reply r;
  r["network"] = reply::text(c.w.network);
  setPage(r, recordArray(list, page.begin, page.end), page.end, page.done);
  markContextOnly(r);
  return r;
}

Reply promptContext(MemoryCall& c) {
  // The lambda lists the fields this operation accepts. A request that sets another one is refused
  // instead of having it ignored.
  if (!onlyKeys(c.w, [](Wire& w) {
        w.op.clear();
        w.network.clear();
        w.conversation.clear();
        w.key.clear();
        w.value.clear();
      })) {
    throw Rejected("prompt_context_fields");
  }
  TaskWorkingMemory snapshot =
      c.store.PromptContext(c.w.conversation, c.s.Policy.device, c.w.key, c.w.value, c.config.minimumHeads);
  Reply r;
  r["network"] = reply::text(c.w.network);
  r["agent"] = reply::text(c.config.agent);
  r["snapshot"] = reply::record(snapshot);
  r["retrieval"] = reply::text("recent-checkpoint-v1");
  markContextOnly(r);
  return r;
}

Reply recall(MemoryCall& c) {
  // Tested before the field check, so a request without a query gets this code even if it also
  // carries fields that are not accepted.
  if (!c.w.recall) throw Rejected("recall_query_required");
  if (!onlyKeys(c.w, [](Wire& w) {
        w.op.clear();
        w.network.clear();
        w.recall.reset();
      })) {
    throw Rejected("recall_fields_denied");
  }
  MemoryRecallResult result = recallConfigured(c.store, *c.w.recall, c.config.minimumHeads);
  Reply r;
  r["network"] = reply::text(c.w.network);
  r["recall"] = reply::record(result);
  markContextOnly(r);
  return r;
}

Reply taskStatus(MemoryCall& c) {
  TaskRunView view = TaskRunStatus(c.store, storeTaskReaders(), c.w.conversation, c.w.key, c.config.minimumHeads);
  Reply r;
  r["task"] = reply::record(view);
  r["execution_authorized"] = reply::boolean(false);
  return r;
}

// The request's key is the task id, returned as "task_id". The minimum heads are passed along with
// the owner key for the store to be read against.
Reply taskEffects(MemoryCall& c) {
  std::vector<TaskEffectView> effects =
      TaskEffects(c.store, storeTaskReaders(), c.w.conversation, c.w.key, c.config.ownerKey, c.config.minimumHeads);
  FixedPage page = fixedPage(effects.size(), c.w.offset, kEffectPage, "invalid_effect_offset");
  Reply r;
  r["conversation"] = reply::text(c.w.conversation);
  r["task_id"] = reply::text(c.w.key);
  setPage(r, recordArray(effects, page.begin, page.end), page.end, page.done);
  // Hashes the full list, not the page, so a client can see that the list changed between pages:
  // 23 effects come as 10, 10 and 3 with one hash if nothing changed. It must follow recordArray,
  // because the list is moved from here.
  r["view_hash"] = reply::text(Hash(Canonical(List<TaskEffectView>(std::move(effects)))));
  r["coverage"] = reply::text("registered_native_outbox_only");
  r["effect_history_complete"] = reply::boolean(false);
  markContextOnly(r);
  return r;
}

Reply taskInvocation(MemoryCall& c) {
  // The offset goes to ReadTaskInvocation as it came; no page is cut here, and the reply holds the
  // one fragment that is returned.
  InvocationFragment fragment = ReadTaskInvocation(c.store, storeTaskReaders(), c.w.conversation, c.w.key,
                                                   c.w.offset, c.config.minimumHeads);
  Reply r;
  r["conversation"] = reply::text(c.w.conversation);
  r["fragment"] = reply::record(fragment);
  markContextOnly(r);
  return r;
}

Reply taskTextSource(MemoryCall& c) {
  if (!onlyKeys(c.w, [](Wire& w) {
        w.op.clear();
        w.network.clear();
        w.conversation.clear();
        w.key.clear();
      })) {
    throw Rejected("task_text_query_fields");
  }
  TaskTextContext source =
      PrepareTaskText(c.store, storeTaskReaders(), c.w.conversation, c.w.key, c.config.minimumHeads);
  Reply r;
  r["source"] = reply::record(source);
  r["effect_history_complete"] = reply::boolean(false);
  markContextOnly(r);
  return r;
}

Reply taskContinuations(MemoryCall& c) {
  if (!onlyKeys(c.w, [](Wire& w) {
        w.op.clear();
        w.network.clear();
        w.conversation.clear();
        w.key.clear();
        w.offset = 0;
      })) {
    throw Rejected("continuation_query_fields");
  }
  std::vector<json::Value> views =
      continuationViews(c.store, c.w.conversation, c.w.key, c.config.ownerKey, c.config.minimumHeads);
  FixedPage page = fixedPage(views.size(), c.w.offset, kContinuationPage, "continuation_query_offset");
  json::Value items = emptyArray();
  // The views are already reply values, so they are copied directly. fixedPage has kept both ends
  // within the list, which makes the iterator arithmetic valid.
  items.items.assign(views.begin() + ptrdiff_t(page.begin), views.begin() + ptrdiff_t(page.end));
  Reply r;
  setPage(r, std::move(items), page.end, page.done);
  r["effect_history_complete"] = reply::boolean(false);
  markContextOnly(r);
  return r;
}

// ---- Operations answered by other parts of the broker ----

Reply sourceOperation(MemoryCall& c) { return conversationSource(c.s, c.w, c.config); }

// Like the wrappers around it, fits a function with its own parameters to the signature the
// routing table needs. The request goes along whole, so the callee can tell the ops sharing this
// row function apart.
Reply conversationOperation(MemoryCall& c) { return conversationMemory(c.s, c.w, c.store, c.config); }

Reply sharingOperation(MemoryCall& c) { return sharingMemory(c.s, c.w, c.config, c.store); }

Reply sharedSourceOperation(MemoryCall& c) { return sharedSourceContext(c.s, c.w, c.config); }

Reply rotationOperation(MemoryCall& c) { return sourceRotation(c.s, c.w, c.config, c.store); }

// ---- The routing table ----

enum class Stage {
  // Passed on with the store and configuration before the heads are read.
  beforeHeads,
  // Run after the heads are read.
  afterHeads,
};

// One op, when it runs and what answers it. A function that reads MemoryCall::heads needs the
// afterHeads stage; in the other stage the heads are left empty.
struct MemoryRoute {
  std::string_view op;
  Stage stage;
  Reply (*run)(MemoryCall&);
};

// The order of rows does not matter, because ops are compared whole: "memory.prompt.shared" does
// not catch "memory.prompt.shared.source".
constexpr MemoryRoute kRoutes[] = {
    {"memory.prompt.shared.source", Stage::beforeHeads, sharedSourceOperation},
    {"memory.prompt.shared", Stage::beforeHeads, sharingOperation},
    {"memory.sharing.get", Stage::beforeHeads, sharingOperation},
    {"memory.sharing.set", Stage::beforeHeads, sharingOperation},
    {"memory.source.rotate", Stage::beforeHeads, rotationOperation},
    {"memory.status", Stage::afterHeads, statusReply},
    {"memory.initialize", Stage::afterHeads, statusReply},
    {"memory.read", Stage::afterHeads, readEvents},
    {"memory.notes", Stage::afterHeads, readNotes},
    {"memory.outbox", Stage::afterHeads, readOutbox},
    {"memory.apply", Stage::afterHeads, apply},
    {"memory.append", Stage::afterHeads, append},
    {"memory.conversations", Stage::afterHeads, conversations},
    {"memory.prompt.context", Stage::afterHeads, promptContext},
    {"memory.recall", Stage::afterHeads, recall},
    {"memory.task.record", Stage::afterHeads, recordTask},
    {"memory.task.status", Stage::afterHeads, taskStatus},
    {"memory.task.effects", Stage::afterHeads, taskEffects},
    {"memory.task.invocation", Stage::afterHeads, taskInvocation},
    {"memory.task.text_source", Stage::afterHeads, taskTextSource},
    {"memory.task.continuations", Stage::afterHeads, taskContinuations},
    {"memory.source.get", Stage::afterHeads, sourceOperation},
    {"memory.source.ensure", Stage::afterHeads, sourceOperation},
    {"memory.checkpoint", Stage::afterHeads, conversationOperation},
    {"memory.conversation", Stage::afterHeads, conversationOperation},
    {"memory.context", Stage::afterHeads, conversationOperation},
    {"memory.message", Stage::afterHeads, conversationOperation},
};

// Returns null for an unknown op, which memoryOperation must test before it uses the row.
const MemoryRoute* route(std::string_view op) {
  for (const MemoryRoute& r : kRoutes) {
    if (r.op == op) return &r;
  }
  return nullptr;
}

}  // namespace

// Clears the accepted fields in a copy and requires the rest to be empty. The callback must clear
// op and network too, as they are set in a normal request. An offset of 5 sent to "memory.recall"
// is not cleared there and so gets the request refused.
bool onlyKeys(const Wire& request, void (*admit)(Wire&)) {
  Wire rest = request;
  admit(rest);
  return emptyOwnerWire(rest);
}

// Cuts the half-open range from begin to end out of a list, refusing a bad offset with the
// caller's code. For length 60 and size 25, offset 50 gives 50 to 60 and done, offset 60 gives an
// empty page and done, and 61 is refused.
FixedPage fixedPage(size_t length, int64_t offset, size_t size, const char* code) {
  if (offset < 0 || uint64_t(offset) > length) throw Rejected(code);
  FixedPage p;
  p.begin = size_t(offset);
  p.end = std::min(length, p.begin + size);
  p.done = p.end == length;
  return p;
}

// Both values are constants: a reply marked this way offers material to read and never permission
// to act.
void markContextOnly(Reply& r) {
  r["context_only"] = reply::boolean(true);
  r["execution_authorized"] = reply::boolean(false);
}

MemoryRecallResult recallConfigured(MemoryStore& store, const MemoryRecallQuery& query, const MemoryHeads& minimum) {
  return store.RecallConfigured(query, minimum);
}

std::vector<json::Value> continuationViews(MemoryStore& store, const std::string& conversation,
                                           const std::string& task, std::string_view root,
                                           const MemoryHeads& minimum) {
  std::vector<ContinuationView> views = Continuations(store, storeTaskReaders(), conversation, task, root, minimum);
  std::vector<json::Value> out;
  out.reserve(views.size());
  for (const ContinuationView& v : views) out.push_back(reply::record(v));
  return out;
}

Reply memoryOperation(Server& s, const Wire& request) {
  const MemoryRoute* r = route(request.op);
  // An unknown op is refused before anything is initialized or opened for it.
  if (!r) throw std::runtime_error("unsupported_memory_operation");
  // Must come before openMemory, which would otherwise refuse a network that has no memory yet.
  if (request.op == "memory.initialize") s.initializeMemory(request.network);
  Server::OpenedMemory opened;
  try {
    opened = s.openMemory(request.network);
  } catch (const Rejected& e) {
    // Only "memory.status" may ask about an uninitialized network, and it gets a short reply
    // without heads or counts. Other ops, and other refusals, pass on unchanged.
    if (e.code() != "memory_not_initialized" || request.op != "memory.status") throw;
    Reply status;
    status["initialized"] = reply::boolean(false);
    status["network"] = reply::text(request.network);
    status["can_initialize"] = reply::boolean(s.canInitializeMemory(request.network));
    return status;
  }
  // The call is built on the store that opened holds, so opened has to stay in scope until the
  // row's function returns.
  MemoryCall call{s, request, *opened.store, opened.config, {}};
  // Read before the function runs: append compares these heads with the later ones, and reading
  // them afterwards would hide its own write.
  if (r->stage == Stage::afterHeads) call.heads = opened.store->Heads();
  return r->run(call);
}

}  // namespace security
