// The memory store: the memory log of one network on one installation. The
// file "memory.log" holds one signed, encrypted event per line (the
// canonical JSON {"body","signature"} of the event and a newline); it is held
// open under the advisory lock of "memory.lock", replayed into memory at
// open, and extended only by events that pass every check: the event opens
// under the store's binding, pins and key, follows its author's chain
// without a gap or fork, and does not reuse one of its author's event ids
// for other content. An event is known by its author and its id
// (MemoryEventKey): another author's event under the same id is another
// event.
// Every added event is written with one write and flushed before any index
// sees it; a failed write is cut back and poisons the store until it is
// opened again.
//
// Lock order: the task ledger's admissionMutex() before mutex(); mutex() is
// the innermost lock of the system and is never held while another store's
// lock is taken. Methods whose names end in "Locked", and apply, expect the
// caller to hold mutex(); every other method takes it itself.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "security/crypto.h"
#include "security/files.h"
#include "security/memory/account_notes.h"
#include "security/memory/block_list.h"
#include "security/memory/catalog.h"
#include "security/memory/checkpoints.h"
#include "security/memory/conversation.h"
#include "security/memory/conversation_fold.h"
#include "security/memory/embedding_encoder.h"
#include "security/memory/event.h"
#include "security/memory/hash_chain.h"
#include "security/memory/recall.h"
#include "security/memory/recall_hit.h"
#include "security/memory/prompt_context.h"
#include "security/memory/references.h"
#include "security/memory/sharing.h"
#include "security/memory/task_payloads.h"
#include "security/memory/working_memory.h"
#include "security/protocol.h"

namespace security {

// File names inside the store directory.
inline constexpr const char* kMemoryLog = "memory.log";
inline constexpr const char* kMemoryLock = "memory.lock";

// Limits of one log.
inline constexpr uint64_t kMaxMemoryEvents = 100000;
inline constexpr uint64_t kMaxMemoryLogBytes = 268435456;
inline constexpr size_t kMaxMemoryLine = 65536;
// The most bytes the store keeps of what streaming recall walked (the
// documents' hashes, sizes, token numbers and chosen vectors, and the
// numbers of the tokens; never a text). A walk keeps documents only while
// they fit and counts the rest against its query, so a scope beyond it is
// still walked once per recall; whatever passes it at the end of a recall
// is dropped.
inline constexpr size_t kMaxStreamingCacheBytes = size_t(16) << 20;

// Map of minimum heads: author -> the head the log must hold exactly.
using MemoryHeads = std::map<std::string, MemoryHead>;

// Caches and configurations that later readers keep in the store; each is
// dropped by the store whenever an added event makes it stale.
struct SharingProjection;
struct SharedRecallIndex;
struct localSemanticRecall;
struct LexicalRecallIndex;
struct HybridSelection;
struct StreamingScope;
struct StreamingSelection;
struct StreamingDocument;
struct StreamingRecallWalk;

// What the store keeps of an account note that a walk read once what it
// keeps of whole documents was full: the note's document hash (its bytes,
// not its hex) and the lengths of its text and of its compact JSON, so that
// a later walk counts the query's words in the text of the note's event
// instead of making its document and hashing it again. An event never
// changes, so a digest holds for as long as the store.
struct StreamingNoteDigest {
  std::array<uint8_t, 32> hash{};
  uint32_t textBytes = 0;
  uint32_t bytes = 0;
};

struct ContinuationReplay;
struct NativeAdmissions;

// An event's identity in the log: its author and its event id. Every id a
// protocol derives (an admission's pieces, a lease refusal, a continuation)
// is written by one author, so no other author's event can take it.
struct MemoryEventKey {
  std::string author;
  std::string eventID;
  auto operator<=>(const MemoryEventKey&) const = default;
};

// Invocation fragments are indexed by author, conversation and task.
struct invocationIndexKey {
  std::string author;
  std::string conversation;
  std::string task;
  auto operator<=>(const invocationIndexKey&) const = default;
};

// An event of the task ledger (one with a native admission, invocation or
// task-run part, a continuation fragment or commit, or of the native
// admission series, whose ids begin "admit-") as it opened when it entered the store, and its event hash. The
// store keeps these so the task ledger's replays read them without verifying
// and decrypting every event again: the pins and key of a store never change
// and neither do its events, so opening again would give the same answer.
struct StoredTaskEvent {
  OpenedMemory opened;
  std::string digest;
};

// Test and tuning knobs of a store.
// The cores this process may run on: its CPU affinity, which a pinned
// service or a container's cpuset narrows, else every online core.
unsigned usableCores();

struct MemoryStoreOptions {
  // The write, flush and cut calls; the system's when null.
  FileOps* files = nullptr;
  // The quotas; tests lower them to reach the limits quickly.
  uint64_t maxEvents = kMaxMemoryEvents;
  uint64_t maxBytes = kMaxMemoryLogBytes;
  // Threads that verify and decrypt the log at open; 0 means one per core
  // this process may run on (usableCores).
  unsigned replayThreads = 0;
  // Lines verified together at open while the lines before them are
  // applied; at most 2048 (and 16 MiB) whatever is asked, at least 1.
  size_t replayBatchLines = 2048;
  // Keep each event's opened form from the check it passed on entry, so
  // readers reuse it instead of verifying and decrypting again. Off, every
  // read opens the stored events afresh (same results, far slower).
  bool keepOpened = true;
  // The bound of what streaming recall keeps; tests lower it.
  size_t streamingCacheBytes = kMaxStreamingCacheBytes;
};

// The arguments of a task turn lookup.
struct TaskTurnQuery {
  std::string conversation;
  std::string author;
  std::string provider;
  std::string thread;
  std::string turn;
  MemoryHeads minimum;
  std::vector<std::string> messageIDs;
};

// The answer of a task turn lookup: the binding when found.
struct TaskTurnResult {
  TaskTurnBinding binding;
  bool found = false;
};

// The recall documents of one conversation in walk order, each with its
// document hash, as the document walk gave them at a task revision.
struct ConversationDocuments {
  uint64_t revision = 0;
  std::string conversation;
  std::vector<std::pair<std::string, MemoryRecallHit>> documents;
};

// A recall document that a conversation's records leave incomplete: a
// message ("message", its id), a task's checkpoint ("checkpoint", the
// checkpoint event's id, or empty when the task's checkpoints conflict),
// with the task it belongs to and the author whose records make both.
struct RecallHeldDocument {
  std::string kind;
  std::string task;
  std::string id;
  std::string author;  // whose records make the document
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("kind", &RecallHeldDocument::kind), field("task", &RecallHeldDocument::task),
                      field("id", &RecallHeldDocument::id), field("author", &RecallHeldDocument::author)};
  }
};

// What a walk that does not refuse left out of one conversation: the code
// of the first document it left out and every such document, in walk order.
struct RecallHeldDocuments {
  std::string code;
  std::vector<RecallHeldDocument> documents;
  void hold(const char* why, std::string kind, std::string task, std::string id, std::string author) {
    if (code.empty()) code = why;
    documents.push_back({std::move(kind), std::move(task), std::move(id), std::move(author)});
  }
};

// The view of the conversation folded last, with the number of events, the
// task revision and the chain heads of the store it was folded on. The fold
// depends on nothing but the stored events; each head's hash chains its
// author's every event, so a store (or a read snapshot sharing the memo)
// with the same count and the same heads holds the same events, and a new
// fold would give this very view. `conflicts` are the view's issues that no
// later record can undo, each as its code, "|" and the task, message,
// action or event it names.
struct KeptConversation {
  size_t events = 0;
  uint64_t revision = 0;
  MemoryHeads heads;
  ConversationView view;
  std::set<std::string> conflicts;
};

// What a store shares with its read snapshots of the state derived from its
// events without an embedding part, under a leaf lock of its own: the
// view and the documents of the conversation folded
// and walked last and the revision marks with the task revision they were set at.
struct RevisionMemo {
  std::mutex mu;
  std::shared_ptr<const ConversationDocuments> documents;
  std::shared_ptr<const KeptConversation> conversation;
  uint64_t markRevision = 0;
  std::map<std::string, std::shared_ptr<const void>> marks;  // mark -> what its check found
};

class MemoryStore;

// The task ledger's resolution of a turn, run with the store's lock held by
// the caller; it builds the task runs from the store's indexes and installs
// them with setTaskCacheLocked. Without one, every lookup finds nothing.
using TaskTurnResolver = std::function<TaskTurnResult(MemoryStore& store, const TaskTurnQuery& query)>;

class MemoryStore {
 public:
  ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Adds an event signed elsewhere; false when the same event is stored.
  bool Apply(const Signed& event);
  // The events in order, each as Apply would take it (one stored already,
  // or met earlier in the list, is passed over), with one write and one
  // flush for all the new lines: every event is opened and checked first,
  // then the lines are written and flushed, then applied. A refusal of one
  // event still writes the events before it and then throws, so the log
  // ends as it would after Apply calls in a row. How many were new.
  size_t ApplyAll(const std::vector<Signed>& events);
  // The client path: refuses the parts reserved for the node's own
  // subsystems ("native_task_operation_required") and a new transcript
  // record that would add a conflict to its conversation's view (the
  // fold's code, transcriptConflictLocked), then appendLocked. With
  // `canonical` the event's canonical JSON (its log line without the
  // newline) is left there as well, so a caller that answers with the event
  // need not encode it again.
  Signed Append(const std::string& author, const std::string& conversation, const std::string& eventID,
                const MemoryPayload& payload, const Signer* signer, std::string* canonical = nullptr);
  // Seals the next event of `author` and adds it; repeating a call with the
  // same author, conversation, id and payload returns the stored event.
  Signed appendLocked(const std::string& author, const std::string& conversation, const std::string& eventID,
                      const MemoryPayload& payload, const Signer* signer);
  // One event of a batched append.
  struct BatchedEvent {
    std::string eventID;
    MemoryPayload payload;
  };
  // The events in order, each as appendLocked would take it (an event stored
  // with the same author, conversation and payload is returned, not written
  // again), with one write and one flush for all the new lines: every line
  // is sealed and checked first, then written and flushed, then applied. A
  // refusal of one event still writes the events before it and then throws,
  // so the log ends as it would after appendLocked calls in a row. A crash
  // inside the write leaves whole lines of a prefix of the batch, possibly
  // followed by a torn line that the open cuts.
  // With `canonical`, it holds the canonical JSON of each returned event,
  // in the same order.
  std::vector<Signed> appendBatchLocked(const std::string& author, const std::string& conversation,
                                        const std::vector<BatchedEvent>& events, const Signer* signer,
                                        std::vector<std::string>* canonical = nullptr);
  // The one path by which an event enters the store.
  bool apply(const Signed& event, bool write);
  // The stored event of an author under an id, or nothing when that author
  // stored none under it.
  std::optional<Signed> eventPacketLocked(const std::string& author, const std::string& eventID) const;

  // Copies of every event in log order and of the chain heads.
  std::vector<Signed> Events() const;
  MemoryHeads Heads() const;
  // "memory_anchor_missing_or_forked" unless the log holds every minimum
  // head exactly, each of a pinned author.
  void CheckHeads(const MemoryHeads& minimum) const;
  // The same test for the task ledger and the readers, without the
  // availability check.
  void checkTaskAnchorsLocked(const MemoryHeads& minimum) const;

  // Closes the log, releases the lock and wipes the key. A second call does
  // nothing.
  void Close();

  // A detached copy of the store's state for a long read ("recall_unavailable"
  // for a closed or poisoned store). It has no file and refuses writes.
  std::unique_ptr<MemoryStore> readSnapshot() const;
  // Overwrites the snapshot's copy of the content key with zeros.
  void wipeSnapshotKey();
  // The revision of the task sources: moves with every added event without
  // an "embedding" part.
  uint64_t TaskSourceRevision() const;
  // ResolveTaskTurn on a snapshot; "task_source_changed" when a task source
  // was added meanwhile, "task_turn_pending" when a run of the thread has
  // started and not yet bound its turn.
  TaskTurnResult ResolveTaskTurnSnapshot(const TaskTurnQuery& query);
  // The task run bound to a turn, under this store's own lock.
  TaskTurnResult ResolveTaskTurn(const TaskTurnQuery& query);
  // Installs a snapshot's task cache when it is still current.
  void acceptTaskMemo(MemoryStore& view);
  // Installs the task ledger's resolution (before the store is shared).
  void setTaskTurnResolver(TaskTurnResolver resolver);

  // The task cache, valid only while no task source was added since it was
  // built: nothing when it is stale or missing.
  const std::map<std::string, TaskRunView>* taskCacheLocked() const;
  // Installs a task cache built from the current state.
  void setTaskCacheLocked(std::map<std::string, TaskRunView> cache);
  // The task ledger's replay of the continuation records as last built,
  // or null; `current` tells whether no task source was added since.
  std::shared_ptr<const ContinuationReplay> continuationCacheLocked(bool& current) const;
  void setContinuationCacheLocked(std::shared_ptr<const ContinuationReplay> replay);
  // The task ledger's native admissions as last read, or null when a task
  // source was added since.
  std::shared_ptr<const NativeAdmissions> nativeAdmissionCacheLocked() const;
  void setNativeAdmissionCacheLocked(std::shared_ptr<const NativeAdmissions> admissions);

  // Readers' access to the indexes (caller holds mutex()).
  const BlockList<std::shared_ptr<const Signed>>& eventsLocked() const { return events_; }
  const std::vector<size_t>& transcriptPositionsLocked() const { return transcriptPositions_; }
  const std::vector<size_t>& taskRunPositionsLocked() const { return taskRunPositions_; }
  const std::map<invocationIndexKey, std::vector<size_t>>& invocationPositionsLocked() const {
    return invocationPositions_;
  }
  // The task ledger's events by log position, in log order.
  const std::map<size_t, std::shared_ptr<const StoredTaskEvent>>& taskEventsLocked() const { return taskEvents_; }
  // The task ledger's event at a position: "memory_recovery_required" when
  // the store holds none there.
  const StoredTaskEvent& taskEventLocked(size_t position) const;
  const MemoryHeads& headsLocked() const { return heads_; }
  // The log's size in bytes.
  uint64_t logBytesLocked() const { return bytes_; }
  // False once the store is closed or poisoned.
  bool availableLocked() const { return !closed_ && !poison_; }
  const MemoryBinding& binding() const { return binding_; }
  // The pinned authors (author -> base64 Ed25519 public key); fixed for the
  // life of the store.
  const std::map<std::string, std::string>& pins() const { return pins_; }
  // The pin of `author` as stored, or "" when the author is not pinned.
  std::string pinOf(const std::string& author) const {
    auto it = pins_.find(author);
    return it == pins_.end() ? std::string() : it->second;
  }
  // Opens one stored or received event under the store's binding, pins and
  // key (caller holds mutex()).
  OpenedMemory openLocked(const Signed& event) const;
  // The opened form of the stored event at a position: the one kept when
  // it entered the store, or the event opened afresh when none is kept.
  // "memory_unavailable" once the key is gone (caller holds mutex()).
  std::shared_ptr<const OpenedMemory> openedLocked(size_t position) const;
  // The same for a walk over many events: a kept form is lent (valid while
  // mutex() stays held) and `held` stays empty; one opened afresh is kept
  // in `held`. Same refusals.
  const OpenedMemory& openedRefLocked(size_t position, std::shared_ptr<const OpenedMemory>& held) const;

  // The conversation reader (conversation.cc). "conversation_unavailable"
  // for an id that is not an identifier or a closed or poisoned store,
  // "memory_anchor_missing_or_forked" for a minimum head not held exactly;
  // an incomplete view is no error. The locked form can fold the view
  // without the events whose ids are in `leaveOut`; such a view is not kept.
  ConversationView Conversation(const std::string& conversation, const MemoryHeads& minimum) const;
  ConversationView conversationLocked(const std::string& conversation, const MemoryHeads& minimum,
                                      const std::set<std::string>& leaveOut = {}) const;
  // The view of a conversation as one author's records show it: only that
  // author's records there (but those in `leaveOut`) are folded, their
  // action ids are tested for conflicting identities among those records
  // alone, and a message there of another author counts as a parent that
  // exists. What any other author writes, in this conversation or another,
  // changes nothing of it. The view a task of that author is checked
  // against; same refusals as conversationLocked, and not kept.
  // `troubled`, when given, gets the tasks whose records raise the view's
  // issues. With `task`, the view is judged for that task: when the task's
  // own records raise none of the issues, the author's other tasks that
  // raise them are passed over (their messages count only as parents that
  // exist), so a message the author's node left torn in one task leaves
  // none of its other tasks incomplete.
  ConversationView authorViewLocked(const std::string& conversation, const std::string& author,
                                    const MemoryHeads& minimum, const std::set<std::string>& leaveOut = {},
                                    const std::string& task = {}, std::set<std::string>* troubled = nullptr) const;
  // The log positions of a conversation's transcript records, in log
  // order, and how many there are.
  std::vector<size_t> transcriptPositionsOfLocked(const std::string& conversation) const;
  size_t transcriptCountOfLocked(const std::string& conversation) const;
  // The conflict that a transcript record of `author`, not in the log yet,
  // would add to its conversation's view as the author's next event: the
  // code of the first issue of the view folded with it that no later
  // record can undo (the first record wins, or the records can never
  // agree) and that the view without it lacks, for the same task, message,
  // action or event; "" when it adds none, or is no transcript record. A
  // view already holding conflicts still takes records that add no other.
  // The record is judged on its author's kept fold of the conversation
  // alone: another author's records never conflict with it. Its cost is
  // the record's, not the conversation's.
  std::string transcriptConflictLocked(const std::string& author, const std::string& conversation,
                                       const std::string& eventID, const MemoryPayload& payload) const;
  // Marks a reader sets after a check whose outcome depends only on the
  // events without an embedding part: a mark holds while the task revision
  // stays, and the store and its read snapshots share them. A mark carries
  // what its check found, never null, as a type that the one reader of that
  // mark owns; revisionMarkLocked answers null for a mark not set.
  std::shared_ptr<const void> revisionMarkLocked(const std::string& mark) const;
  void markRevisionLocked(const std::string& mark, std::shared_ptr<const void> found) const;

  // Checkpoints and chunks (checkpoints.cc). A checkpoint's cut is every
  // current chain head; repeating a request returns the stored event.
  Signed AppendCheckpointReference(const std::string& author, const std::string& conversation,
                                   const std::string& eventID, const std::string& taskID, const std::string& summary,
                                   const std::string& summaryMessage, const std::vector<ArtifactReference>& artifacts,
                                   const Signer* signer);
  ConversationChunkRead ReadConversationChunk(const std::string& conversation, const std::string& messageID,
                                              int64_t part, const MemoryHeads& minimum) const;
  // Every conversation with transcript records or live account notes, by
  // id (catalog.cc). The listings are kept until the next event that is not
  // an embedding, the only kind that never changes them.
  std::vector<ConversationListing> ConversationCatalog(const MemoryHeads& minimum) const;

  // Account notes (account_notes.cc). The projection is changed only by
  // apply, through projectAccountNoteLocked.
  void projectAccountNoteLocked(const MemoryHeader& h, const MemoryPayload& p, size_t position);
  bool accountNoteRemovedLocked(const MemoryHeader& h, const MemoryPayload& p) const;
  MemoryRecallHit accountNoteLocked(size_t position) const;
  const std::vector<size_t>& accountNotePositionsLocked() const { return accountNotePositions_; }
  std::vector<Signed> AccountNoteEvents() const;
  size_t AccountNoteCount() const;
  uint64_t AccountNoteRevision() const;
  // No error when the text is a removal record naming a live or an already
  // removed note; "account_note_target" otherwise.
  void ValidateNoteRemoval(const std::string& text) const;

  // Lexical recall (recall.cc). The document walk calls `add` once per
  // recall document of each conversation of the scope, in scope order;
  // recallLocked builds or reuses the cached index and answers a query.
  // When `kept` is given, it is called with the log position of each live
  // account note in place of reading it, and the note is read and passed to
  // `add` only when `kept` returns false (the caller holds none for it).
  // When `held` is given, a conversation whose records leave documents
  // incomplete does not refuse: the walk passes every complete document to
  // `add` and names in `held` the ones it leaves out, with the code the walk
  // would have refused with; a view that is incomplete without leaving any
  // document out holds nothing.
  void visitRecallSourcesLocked(const std::vector<std::string>& scope,
                                const std::function<void(MemoryRecallHit&&)>& add,
                                const std::function<bool(size_t position)>& kept = {},
                                RecallHeldDocuments* held = nullptr) const;
  // The document walk of one conversation with each document's hash. The
  // walk reads only events without an embedding part, so a completed walk
  // is kept, shared with the read snapshots, until the task revision moves
  // or another conversation is walked (only while opened forms are kept); a
  // walk that fails is not kept and throws its code.
  std::shared_ptr<const ConversationDocuments> conversationDocumentsLocked(const std::string& conversation) const;
  std::shared_ptr<const LexicalRecallIndex> buildRecallIndexLocked(const std::vector<std::string>& scope,
                                                                   std::string heads, std::string scopeHash) const;
  MemoryRecallResult recallLocked(const MemoryRecallQuery& query, const MemoryHeads& minimum);
  MemoryRecallResult Recall(const MemoryRecallQuery& query, const MemoryHeads& minimum);
  // The answer to a query before any match: version 1, the store's network
  // and agent, the index kind, the current heads hash, the hash of the
  // query over its sorted scope, "matches" [].
  MemoryRecallResult emptyRecallResultLocked(const MemoryRecallQuery& query, const std::vector<std::string>& scope,
                                             const char* indexKind) const;
  // The cached lexical index, or null when none is held.
  const LexicalRecallIndex* recallIndexLocked() const { return recall_.get(); }

  // Semantic recall. The configuration (configured_recall.cc) is set once,
  // under the admission lock and then mutex(), and never changes; recall
  // by meaning fuses a word ranking and a vector ranking (hybrid_recall.cc)
  // and passes scopes beyond the index budgets to the streaming form
  // (streaming_recall.cc). RecallConfigured and RecallWithLocalEncoder must
  // be called without mutex(): they encode the query with no store lock.
  void SetLocalSemanticRecall(const std::string& model, std::shared_ptr<LocalEmbeddingEncoder> encode);
  // The configuration, or null while none is set.
  std::shared_ptr<const localSemanticRecall> semanticRecallLocked() const { return semantic_; }
  MemoryRecallResult RecallConfigured(const MemoryRecallQuery& query, const MemoryHeads& minimum);
  void semanticQueryReadyLocked(const MemoryRecallQuery& query, const MemoryHeads& minimum);
  // The readiness check, answering for a scope beyond the lexical index
  // with the walk of this recall (null when none was needed): with `rank`
  // it is the scope walk the recall ranks over, else a walk that only
  // reads. Either way each conversation of the scope is folded at most once.
  std::shared_ptr<StreamingRecallWalk> recallReadyLocked(const MemoryRecallQuery& query, const MemoryHeads& minimum,
                                                         bool rank);
  // recallLocked, with `walk` as the walk that tells a scope's index budget
  // when the scope's refusal is not known yet; false when the scope is
  // beyond the lexical index's budgets.
  bool lexicalRecallFitsLocked(const MemoryRecallQuery& query, const MemoryHeads& minimum, StreamingRecallWalk& walk);
  bool semanticIndexPresentLocked(const std::vector<std::string>& conversations, const std::string& model) const;
  // "semantic_context_changed" unless the result (when given) was answered
  // at the store's current heads.
  void semanticSelectionCurrentLocked(const MemoryRecallResult* result) const;
  MemoryRecallResult RecallWithLocalEncoder(const MemoryRecallQuery& query, const std::string& model,
                                            const std::shared_ptr<LocalEmbeddingEncoder>& encode,
                                            const MemoryHeads& minimum);
  MemoryRecallResult RecallSemantic(const MemoryRecallQuery& query, const std::string& model,
                                    const std::vector<float>& queryVector, const MemoryHeads& minimum);
  // With `walked` (the walk of this recall, from the readiness check) it
  // ranks over that walk while the heads and the scope are still those it
  // walked.
  MemoryRecallResult recallSemanticStreamingLocked(const MemoryRecallQuery& query, const std::string& model,
                                                   const std::vector<float>& vector,
                                                   const StreamingRecallWalk* walked = nullptr);
  std::shared_ptr<const HybridSelection> selectHybridVectorsLocked(const LexicalRecallIndex& index,
                                                                   const std::string& model, size_t dimensions) const;
  // A bound on the recall documents of a scope: its account notes and
  // transcript records.
  size_t recallDocumentBoundLocked(const std::vector<std::string>& scope) const;
  // Calls `each` with each recall document of the scope in walk order as
  // streaming recall walks it, and with the document read from the log when
  // this walk read it (null for a kept note and for a digested one), and
  // with the text of a counted document (empty for the others). An account
  // note is read only at the first walk that meets it and kept by the store
  // for later walks, while what the store keeps stays within its bound;
  // past that, the documents the walk reads are counted against `terms`
  // (when given) and not kept, and of a counted account note the store
  // keeps its digest (StreamingNoteDigest) while it has room for it, so
  // that later walks count it from its event's text. Without `each` the
  // walk only reads: the notes no walk has read yet, and every other
  // document. `scope` charges the room of a kept scope (its postings and
  // lists) too. Returns whether all of it fit. `each` may take the read
  // document (after it is done with the counted text).
  using StreamingVisit = std::function<void(const std::shared_ptr<const StreamingDocument>&, MemoryRecallHit* read,
                                            std::string_view countedText)>;
  bool walkStreamingDocumentsLocked(const std::vector<std::string>& scope, const StreamingVisit& each,
                                    const RecallTerms* terms = nullptr, bool forScope = false) const;
  // The budget refusal ("recall_index_budget", "recall_index_terms_budget",
  // "recall_index_postings_budget") that building the lexical index of a
  // scope of more documents than its budget meets, found by the index's own
  // arithmetic over the walked documents without building it; "" when the
  // build meets another refusal first or none, or the scope may fit. While
  // a configured recall's walk is under way (recallWalk_) the walk is that
  // recall's scope walk, and a refusal it meets first is thrown here.
  std::string recallIndexBudgetLocked(const std::vector<std::string>& scope) const;
  // The chosen documents of a streaming recall, in the order given: an
  // account note read again from its event, any other taken from `read`
  // (the documents this recall's walk read) or, when not there, by walking
  // its conversation once more (each such conversation once);
  // "embedding_source_missing" when one is not found with its hash.
  std::vector<MemoryRecallHit> streamingMatchesLocked(
      const std::vector<const StreamingDocument*>& chosen,
      const std::unordered_map<const StreamingDocument*, MemoryRecallHit>* read = nullptr) const;
  // The conversations streaming recall's walks have begun to fold, each
  // walk of a conversation counted once; for tests.
  uint64_t streamingConversationWalksLocked() const { return streamingConversationWalks_; }
  // The bytes the store keeps of what streaming recall walked: the kept
  // walk, the account notes' documents and digests and the token numbers.
  size_t streamingCacheBytesLocked() const;
  // The part of it the account notes' digests take.
  size_t streamingDigestBytesLocked() const;
  // Drops all of it when it passes the store's bound (the option
  // streamingCacheBytes, kMaxStreamingCacheBytes unless lowered). Every
  // call that walks for streaming recall ends with it (StreamingBound).
  void boundStreamingCacheLocked() const noexcept;
  struct StreamingBound {
    const MemoryStore& store;
    ~StreamingBound() { store.boundStreamingCacheLocked(); }
  };
  // The most a streaming walk of the scope keeps, digests aside: the bound
  // less a sixteenth for the error of its charges and the recall's working
  // memory for each document the scope may hold (more when a scope as large
  // was found beyond what the store keeps, whose recalls count documents,
  // with room for each document's digest).
  size_t streamingKeepTargetLocked(const std::vector<std::string>& scope) const;
  // Reserves room for the documents a streaming walk of the scope can find.
  void reserveStreamingScopeLocked(const std::vector<std::string>& scope, StreamingScope& walked) const;
  // With `into`, the walk is that recall's: it keeps there what the walk
  // read of each document that is no account note and, with
  // `tellIndexBudget`, the lexical index's budget refusal, told by the
  // index's own arithmetic over the documents walked.
  std::shared_ptr<const StreamingScope> walkStreamingScopeLocked(const std::vector<std::string>& scope,
                                                                 std::string heads, std::string scopeHash,
                                                                 const RecallTerms& terms,
                                                                 StreamingRecallWalk* into = nullptr,
                                                                 bool tellIndexBudget = false) const;
  std::shared_ptr<const StreamingSelection> selectStreamingVectorsLocked(const StreamingScope& walked,
                                                                         const std::string& model,
                                                                         size_t dimensions) const;
  // Log positions of the events that carry an embedding, in log order.
  const std::vector<size_t>& embeddingPositionsLocked() const { return embeddingPositions_; }

  // Working memory (working_memory.cc). The admission builder returns the
  // canonical text of a task's working memory; the lookup returns the
  // stored admission text of a task, or an empty text when none is stored.
  // The builder refuses ("working_memory_incomplete") when the view of the
  // conversation as the admission's `author`'s records show it is
  // incomplete; other authors' incomplete messages are left out of it.
  std::string workingMemoryWithSelectionLocked(const std::string& conversation, const std::string& author,
                                               const std::string& task, const std::string& inputHash,
                                               const MemoryRecallResult* selection,
                                               const std::vector<std::string>& searchInput);
  std::string storedWorkingMemoryLocked(const std::string& author, const std::string& conversation,
                                        const std::string& task, const std::string& inputHash,
                                        const std::string& expected) const;
  // The decision note of the transcript event at a position when it is a
  // decision of `conversation` of a task other than `task`.
  std::optional<WorkingMemoryNote> decisionNoteLocked(size_t position, const std::string& conversation,
                                                      const std::string& task) const;

  // The prompt context of a task of `author` (prompt_context.cc): account
  // notes, messages, checkpoints and decisions of other tasks within the
  // prompt budgets; the notes-only form reads no conversation. promptContext
  // takes the lock itself.
  TaskWorkingMemory promptContext(const std::string& conversation, const std::string& author,
                                  const std::string& task, const std::string& inputHash, const MemoryHeads& minimum,
                                  bool notesOnly);
  TaskWorkingMemory PromptContext(const std::string& conversation, const std::string& author,
                                  const std::string& task, const std::string& inputHash, const MemoryHeads& minimum);
  TaskWorkingMemory promptContextLocked(const std::string& conversation, const std::string& author,
                                        const std::string& task, const std::string& inputHash,
                                        const MemoryHeads& minimum, bool notesOnly) const;

  // Conversation sharing (sharing.cc): the resolved rules (cached until an
  // event of the rules' conversation arrives), a conversation's state, the
  // compare-and-set write of a rule, and the prompt context extended with
  // user messages recalled from the other shared conversations.
  std::shared_ptr<const SharingProjection> sharingLocked();
  ConversationSharingState ConversationSharing(const std::string& conversation, const MemoryHeads& minimum);
  ConversationSharingState SetConversationSharing(const std::string& author, const std::string& conversation,
                                                  const std::string& eventID, const std::string& mode,
                                                  const std::string& expected, const Signer* signer);
  // Refuses, with "sharing_request", a payload that the projection would
  // not take as a rule: not a valid rule, or one naming heads the log lacks.
  // A record of "shared-scopes-v1" is never dropped, so one it refuses would
  // fail every later sharing read and write.
  void ValidateSharingRule(const MemoryPayload& payload) const;
  TaskWorkingMemory SharedPromptContext(const std::string& conversation, const std::string& author,
                                        const std::string& task, const std::string& inputHash,
                                        const std::string& query, const MemoryHeads& minimum);

  std::mutex& mutex() const { return mu_; }
  std::mutex& admissionMutex() const { return admissionMu_; }

  // The store never prints its contents.
  std::string String() const { return "<encrypted-memory>"; }

 private:
  friend std::unique_ptr<MemoryStore> OpenMemoryStore(const std::string&, const MemoryBinding&,
                                                      const std::map<std::string, std::string>&, std::string_view,
                                                      const MemoryStoreOptions&);
  MemoryStore(const MemoryBinding& b, const std::map<std::string, std::string>& pins, std::string_view key,
              const MemoryStoreOptions& options);

  struct Verified;
  void replay();
  bool applyVerified(Verified&& v, bool write);
  // What a batch has checked but not yet applied: its events' keys and
  // digests, the chain heads they take, their count and their line bytes.
  struct PendingEvents {
    std::map<MemoryEventKey, std::string> ids;
    MemoryHeads heads;
    size_t events = 0;
    size_t bytes = 0;
  };
  // Whether `v` is new after what is stored and `pending`: false when the
  // same event is there already; "memory_event_conflict" (its author's
  // other event under its id),
  // "memory_chain_gap_or_fork" or "memory_quota" when it cannot follow.
  bool takesLocked(const Verified& v, const PendingEvents& pending) const;
  // The checked new events of a batch: their lines written with one write
  // and one flush, then applied; then the batch's refusal, if any, thrown.
  void writeFreshLocked(std::vector<Verified>& fresh, const std::string& lines, const std::exception_ptr& refusal);
  // "memory_quota" unless one more line of `lineBytes` fits after what the
  // store holds and `pendingEvents` events of `pendingBytes` not yet applied.
  void requireRoomLocked(size_t pendingEvents, size_t pendingBytes, size_t lineBytes) const;
  void anchorsLocked(const MemoryHeads& minimum, bool pinned) const;
  void requireOpenLocked(const char* code) const;
  // What a fold reads of the store; with `author`, a view of that
  // author's records, to which the conversation's messages of the other
  // authors (and `elsewhere`) count as parents that exist.
  FoldContext foldContextLocked(const std::string& conversation, const std::string* author,
                                const std::set<std::string>* elsewhere = nullptr) const;
  // The kept fold of one author's records of a conversation, or null.
  const ConversationFold* foldOfLocked(const std::string& conversation, const std::string& author) const;
  // Adds the records of `kept` to `into` again, but those that `skip`
  // names; their message ids go to `skipped` when given.
  void refoldLocked(ConversationFold& into, const ConversationFold& kept,
                    const std::function<bool(const OpenedMemory&)>& skip, std::set<std::string>* skipped) const;
  // The kept folds of a conversation with their authors, authors in byte
  // order.
  std::vector<std::pair<const std::string*, const ConversationFold*>> foldsOfLocked(
      const std::string& conversation) const;
  // The fold of every record of a conversation but those in `leaveOut`,
  // in fold order.
  ConversationFold wholeFoldLocked(const std::string& conversation, const std::set<std::string>& leaveOut) const;
  // The views of a conversation that the document walk reads: one per
  // author with records there, authors in byte order, each of that
  // author's records alone; a message or a task's origin held in another
  // author's records counts as one that exists.
  std::vector<ConversationView> authorWalkViewsLocked(const std::string& conversation) const;
  // The view of every record of a conversation, kept for the store's
  // current state (folded now when the one kept is of another).
  std::shared_ptr<const KeptConversation> keptConversationLocked(const std::string& conversation) const;
  // Each author's action ids with the identity (conversation, task,
  // target, request) its latest observation gives, and the ids it observed
  // with two: an action is one author's, as its task is.
  struct AuthorActions {
    std::unordered_map<std::string, std::string> identities;
    std::set<std::string> conflicting;
  };
  // Adds a transcript record to its author's fold of its conversation and
  // its action to the author's identities; a fold or an identity map that
  // a read snapshot shares is copied first.
  void foldRecordLocked(const std::shared_ptr<const OpenedMemory>& opened, const std::string& digest, size_t position);
  void releaseFiles() noexcept;

  // Cached projections of later readers, dropped as events arrive.
  std::vector<size_t> sharingPositions_;
  std::shared_ptr<const SharingProjection> sharingCache_;
  std::shared_ptr<const SharedRecallIndex> sharedRecall_;
  mutable std::mutex admissionMu_;
  std::shared_ptr<const localSemanticRecall> semantic_;
  std::shared_ptr<const LexicalRecallIndex> recall_;
  // The scope whose index was last refused for a budget at these heads, and
  // the documents streaming recall last walked; both dropped as events arrive.
  std::optional<RecallIndexRefusal> recallRefusal_;
  mutable std::shared_ptr<const StreamingScope> streaming_;
  // What streaming recall derived from each account note's event, by log
  // position (its document, hash, size and tokens, and the vector chosen
  // for it), and the numbers it gives tokens. An event never changes, so an
  // entry holds for as long as the store; the chosen vector is kept with
  // the count of embedding events it was chosen among.
  mutable std::vector<std::shared_ptr<const StreamingDocument>> streamingNotes_;
  mutable std::unordered_map<std::string, uint32_t> streamingTokens_;
  // The digests of account notes read but not kept, by log position (one
  // more than the digest's place in streamingDigests_, 0 for none).
  mutable std::vector<uint32_t> streamingDigestAt_;
  mutable std::vector<StreamingNoteDigest> streamingDigests_;
  // The account notes some walk has read, kept or not, by log position:
  // such a note is readable for as long as the store.
  mutable std::vector<bool> streamingRead_;
  // The documents (as recallDocumentBoundLocked counts them) of the last
  // scope too large for what the store keeps; 0 for none.
  mutable size_t streamingCountedDocuments_ = 0;
  // The walk of the recall under way, while its readiness check or ranking
  // asks recallLocked (the index budget walk then walks for it); else null.
  StreamingRecallWalk* recallWalk_ = nullptr;
  mutable uint64_t streamingConversationWalks_ = 0;

  mutable std::mutex mu_;
  int file_ = -1;
  int lock_ = -1;
  MemoryBinding binding_;
  std::map<std::string, std::string> pins_;
  SecretBytes key_;
  std::optional<MemoryOpener> opener_;
  // The events and their opened forms, shared in blocks with read snapshots.
  BlockList<std::shared_ptr<const Signed>> events_;
  std::vector<size_t> transcriptPositions_;
  std::vector<size_t> taskRunPositions_;
  std::vector<size_t> embeddingPositions_;
  std::map<invocationIndexKey, std::vector<size_t>> invocationPositions_;
  std::map<size_t, std::shared_ptr<const StoredTaskEvent>> taskEvents_;
  std::map<MemoryEventKey, size_t> positions_;
  // The working memory events under an "admit-" id, by author and event id:
  // the few that stored admissions read, kept apart so a read snapshot takes
  // them (it does not copy the whole id index).
  std::map<MemoryEventKey, size_t> admissionMemoryPositions_;
  std::vector<size_t> accountNotePositions_;
  std::set<std::string> removedAccountNotes_;
  uint64_t accountNoteRevision_ = 0;
  // Live notes by removal key, so a removal finds its note in one lookup.
  std::map<std::string, size_t> accountNoteKeys_;
  // The opened form of each event, by position, while keepOpened_.
  BlockList<std::shared_ptr<const OpenedMemory>> opened_;
  bool keepOpened_;
  size_t streamingCacheBytes_;
  uint64_t taskRevision_ = 0;
  uint64_t taskCacheRevision_ = 0;
  std::optional<std::map<std::string, TaskRunView>> taskCache_;
  uint64_t continuationCacheRevision_ = 0;
  std::shared_ptr<const ContinuationReplay> continuationCache_;
  uint64_t nativeAdmissionCacheRevision_ = 0;
  std::shared_ptr<const NativeAdmissions> nativeAdmissionCache_;
  // The conversation catalog as of taskRevision_ (catalog.cc).
  mutable uint64_t catalogCacheRevision_ = 0;
  mutable std::shared_ptr<const std::vector<ConversationListing>> catalogCache_;
  // The kept folds by (conversation, author) and each author's action
  // identities, shared with read snapshots until either side adds to one.
  // A value shared with read snapshots: changed in place only when this
  // store made it after its last snapshot was taken, else copied first, so
  // neither side ever writes what the other may be reading (no use count
  // is read across threads).
  template <class T>
  struct Shared {
    std::shared_ptr<T> value;
    uint64_t made = 0;  // the share generation it was made in
  };
  template <class T>
  T& writableLocked(Shared<T>& s) {
    if (!s.value) {
      s.value = std::make_shared<T>();
    } else if (s.made != shareGeneration_) {
      s.value = std::make_shared<T>(*s.value);
    }
    s.made = shareGeneration_;
    return *s.value;
  }
  // Moves on at every read snapshot of this store.
  mutable uint64_t shareGeneration_ = 1;
  std::map<FoldKey, Shared<ConversationFold>> folds_;
  std::map<std::string, Shared<AuthorActions>> actions_;
  Shared<AuthorActions> storeActions_;  // of every author
  // The views and documents memo and the revision marks, shared with read snapshots
  // (a snapshot that adds an event of its own gets a memo of its own).
  std::shared_ptr<RevisionMemo> revisionMemo_;
  std::map<MemoryEventKey, std::string> ids_;  // each event's digest
  MemoryHeads heads_;
  // Each author's chain hashes, shared in blocks with read snapshots.
  std::map<std::string, HashChain> hashes_;
  uint64_t bytes_ = 0;
  bool closed_ = false;
  bool poison_ = false;
  bool snapshot_ = false;

  FileOps* files_;
  uint64_t maxEvents_;
  uint64_t maxBytes_;
  unsigned replayThreads_;
  size_t replayBatchLines_;
  TaskTurnResolver resolver_;
};

inline std::ostream& operator<<(std::ostream& os, const MemoryStore& s) { return os << s.String(); }

// Opens (creating when missing) the store in `dir` for a binding, pinned
// authors (author -> base64 Ed25519 public key) and a 32-byte content key,
// and replays its log. Refusals: "invalid_memory_binding",
// "invalid_memory_pin", the pin's "invalid_encoding" or "oversize",
// "unsafe_memory_directory", "nonprivate_journal", "unsafe_journal_path",
// "memory_in_use", "memory_quota", "memory_recovery_required" and the codes
// of the first event that does not replay. A last line without its newline
// was never acknowledged and is cut before the replay.
std::unique_ptr<MemoryStore> OpenMemoryStore(const std::string& dir, const MemoryBinding& b,
                                             const std::map<std::string, std::string>& pins, std::string_view key,
                                             const MemoryStoreOptions& options = {});

}  // namespace security
