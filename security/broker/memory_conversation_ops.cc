// The conversation operations: a checkpoint signed by this installation,
// pages of a conversation's message references, the text of one message
// part and the full context of one task. Reads carry the context flags and
// never authorise anything.
#include <algorithm>

#include "security/broker/connection.h"
#include "security/broker/memory_ops.h"
#include "security/broker/server.h"
#include "security/broker/wire.h"
#include "security/task/effects.h"
#include "security/task/inspections.h"
#include "security/task/store_readers.h"

namespace security {
namespace {

// A page of message references: at most this many, and the JSON of the
// list at most kReferencePageBytes; a whole reply at most kReplyBytes.
constexpr size_t kReferencePage = 10;
constexpr size_t kReferencePageBytes = 65536;
constexpr size_t kReplyBytes = 131072;

// Measures the reply in its encoded form, so it has to run after the last member is set. A reply
// of exactly 131072 bytes still passes.
void requireBudget(const Reply& r, const char* code) {
  if (encodeReply(r).size() > kReplyBytes) throw Rejected(code);
}

// The view's members that both view replies carry.
void viewHeader(Reply& r, const ConversationView& view) {
  r["conversation"] = reply::text(view.conversation);
  // The view is const, so the heads, and the issues below, are copied before they are marked.
  Map<MemoryHead> heads = view.heads;
  heads.markPresent();
  r["heads"] = reply::record(heads);
  r["complete"] = reply::boolean(view.complete);
  List<std::string> issues = view.issues;
  issues.markPresent();
  r["issues"] = reply::record(issues);
}

// Appends a checkpoint under this device's name and returns the signed packet. A read-only
// configuration is refused before the store or the signer is touched.
Reply checkpoint(Server& s, const Wire& w, MemoryStore& store, const memoryConfig& config) {
  if (config.readOnly) throw Rejected("memory_read_only");
  // The heads are checked before the append, so a throw here leaves the log as it was.
  store.CheckHeads(config.minimumHeads);
  const std::shared_ptr<const Ed25519Signer> signer = s.deviceSigner();
  std::vector<ArtifactReference> artifacts(w.artifacts.begin(), w.artifacts.end());
  Signed packet = store.AppendCheckpointReference(s.Policy.device, w.conversation, w.eventID, w.key, w.value,
                                                  w.messageRef, artifacts, signer.get());
  Reply r;
  r["packet"] = reply::record(packet);
  return r;
}

// Here the wire's key is the message id and its offset the number of the part, not a position in a
// list.
Reply message(const Wire& w, MemoryStore& store, const memoryConfig& config) {
  ConversationChunkRead read = store.ReadConversationChunk(w.conversation, w.key, w.offset, config.minimumHeads);
  Reply r;
  r["conversation"] = reply::text(w.conversation);
  r["task_id"] = reply::text(read.taskID);
  r["message"] = reply::record(read.chunk);
  markContextOnly(r);
  return r;
}

// Builds one page by adding references until the list ends, ten are taken or the next one would
// pass the byte limit.
Reply conversation(const Wire& w, MemoryStore& store, const memoryConfig& config) {
  ConversationView view = store.Conversation(w.conversation, config.minimumHeads);
  const size_t count = view.messages.size();
  // An offset equal to the count is allowed and gives an empty last page: with 25 messages, 25 is
  // answered as done and 26 is refused.
  if (w.offset < 0 || uint64_t(w.offset) > count) throw Rejected("invalid_conversation_offset");
  json::Value page;
  page.kind = json::Value::Kind::Array;
  // The list's JSON is "[" and "]" around the references joined by ",".
  size_t bytes = 2;
  size_t next = size_t(w.offset);
  for (; next < count && page.items.size() < kReferencePage; ++next) {
    // The copy drops the text and the events and keeps the rest, so a page stays small; the text
    // itself is fetched with "memory.message".
    ConversationMessage ref = view.messages[next];
    ref.text.clear();
    ref.events.reset();
    std::string text = Canonical(ref);
    // Each reference after the first also costs one comma. With texts of 100 and 120 bytes the
    // count goes 2, 102, 223.
    const size_t grown = bytes + text.size() + (page.items.empty() ? 0 : 1);
    if (grown > kReferencePageBytes) {
      // A first reference that is too large on its own must be refused. An empty page would give
      // back the same next_offset, and a client following it would never advance.
      if (page.items.empty()) throw Rejected("conversation_reference_budget_exceeded");
      break;
    }
    bytes = grown;
    page.items.push_back(json::Value::encoded(std::move(text)));
  }
  std::vector<std::string> tasks;
  tasks.reserve(view.tasks.size());
  for (const TaskContext& t : view.tasks) tasks.push_back(t.id);

  Reply r;
  viewHeader(r, view);
  r["messages"] = std::move(page);
  r["task_ids"] = reply::texts(tasks);
  r["message_count"] = reply::integer(int64_t(count));
  r["concurrent_messages"] = reply::boolean(view.concurrentMessages);
  // The index of the first reference left out, so a page cut short by bytes goes on at the one
  // that did not fit.
  r["next_offset"] = reply::integer(int64_t(next));
  r["done"] = reply::boolean(next == count);
  markContextOnly(r);
  requireBudget(r, "conversation_metadata_budget_exceeded");
  return r;
}

}  // namespace

// Gathers one task's context from several separate reads of the store, then compares the heads to
// make sure they all saw the same log. The betweenReads hook runs just before that comparison; it
// may be empty.
Reply memoryContext(MemoryStore& store, const Wire& w, const memoryConfig& config,
                    const std::function<void()>& betweenReads) {
  ConversationView view = store.Conversation(w.conversation, config.minimumHeads);
  auto task = std::find_if(view.tasks.begin(), view.tasks.end(), [&](const TaskContext& t) { return t.id == w.key; });
  if (task == view.tasks.end()) throw Rejected("context_task_not_found");
  const TaskReaders& readers = storeTaskReaders();
  std::vector<TaskEffectView> effects =
      TaskEffects(store, readers, w.conversation, w.key, config.ownerKey, config.minimumHeads);
  std::vector<TaskInspectionView> inspections =
      TaskInspections(store, readers, w.conversation, w.key, config.ownerKey, config.minimumHeads);
  if (betweenReads) betweenReads();
  const MemoryHeads now = store.Heads();
  // An append made since the view was read moves the heads. The parts could then disagree, so
  // nothing is returned and the caller has to ask again.
  if (MemoryHeads(view.heads.begin(), view.heads.end()) != now) throw Rejected("context_changed_retry");
  // This empties the task inside the view. That does no harm, because viewHeader below reads only
  // the conversation, heads, completeness and issues.
  TaskContext context = std::move(*task);
  context.verifiedEffects = List<TaskEffectView>(std::move(effects));
  context.resultObservations = List<TaskInspectionView>(std::move(inspections));

  Reply r;
  viewHeader(r, view);
  r["context"] = reply::record(context);
  r["effect_coverage"] = reply::text("registered_native_outbox_only");
  r["effect_history_complete"] = reply::boolean(false);
  markContextOnly(r);
  requireBudget(r, "context_budget_exceeded");
  return r;
}

// Picks the handler by operation name. An unknown name is thrown as a plain runtime_error, unlike
// the Rejected refusals of the handlers.
Reply conversationMemory(Server& s, const Wire& w, MemoryStore& store, const memoryConfig& config) {
  if (w.op == "memory.checkpoint") return checkpoint(s, w, store, config);
  if (w.op == "memory.conversation") return conversation(w, store, config);
  if (w.op == "memory.message") return message(w, store, config);
  if (w.op == "memory.context") return memoryContext(store, w, config, {});
  throw std::runtime_error("unsupported_memory_operation");
}

}  // namespace security
