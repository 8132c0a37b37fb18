// Index maintenance of a memory store: a readiness gate that holds back the
// index of a conversation while a task in it is unfinished or a record in
// it is inconsistent (and of the whole log only while the log cannot be
// replayed or opened), a planner that picks the next recall document of one
// conversation without an embedding of a model, and a commit that checks
// the plan against the live store and appends one "memory_embedding" event
// for it.
//
// Planning works on a detached snapshot and holds the store lock only while
// the snapshot is copied; the commit holds the store lock from its first
// check to its append, so the heads comparison and the append are one step.
// The maintenance worker plans with no broker lock and commits under it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "security/crypto.h"
#include "security/memory/embedding_encoder.h"
#include "security/memory/recall_hit.h"
#include "security/memory/store.h"
#include "security/record.h"

namespace security {

// A recall document with its document hash; the text to encode is the
// hit's note text.
struct SemanticDocument {
  std::string hash;
  MemoryRecallHit hit;
};

// One plan: the store it was made on, the model, the hash of the store's
// heads at planning, the vector dimensions and no document or exactly one.
struct EmbeddingWork {
  MemoryBinding binding;
  std::string model;
  std::string heads;
  int64_t dimensions = 0;
  std::vector<SemanticDocument> documents;
  // Binds the fields above to the owner key under which the plan's
  // readiness gate passed; empty for a work that no plan made.
  std::string planSeal;
  // The code of the view refusal of the first document the conversation's
  // records leave incomplete (see embeddingConversationHold), and every such
  // document; the plan offers every other document. Empty when no document
  // is left incomplete.
  std::string held;
  std::vector<RecallHeldDocument> heldDocuments;

  bool Empty() const { return documents.empty(); }
  // The hash of the last document; empty when there is none.
  std::string Cursor() const { return documents.empty() ? std::string() : documents.back().hash; }
  // The note texts of the documents, in order.
  std::vector<std::string> Texts() const;
};

// The counts of a plan.
struct EmbeddingRefresh {
  int64_t documents = 0;  // recall documents visited in the conversation
  int64_t reused = 0;     // of those, the ones with an embedding of the model
  int64_t written = 0;    // always 0 from planning
  bool contextOnly = true;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("documents", &EmbeddingRefresh::documents), field("reused", &EmbeddingRefresh::reused),
                      field("written", &EmbeddingRefresh::written),
                      field("context_only", &EmbeddingRefresh::contextOnly),
                      field("execution_authorized", &EmbeddingRefresh::executionAuthorized)};
  }
};

// The storage kept free of embeddings: an embedding is written only while
// the log holds fewer than `events` events before it and its size plus
// 32768 bytes stays within `bytes`. Tests lower the limits.
struct EmbeddingReserve {
  uint64_t events = 98000;
  uint64_t bytes = 260046848;
};

// "embedding_storage_reserve" unless one more embedding fits the reserve
// (store lock held).
void embeddingReserveLocked(const MemoryStore& store, const EmbeddingReserve& reserve);

// The readiness gate of the whole log under the owner key `root` (standard
// base64 of the network owner's public key); the caller holds the store lock
// or works on a detached snapshot. It refuses only what holds every
// conversation: the admission, task run and continuation replay codes and
// the event opening codes. Unfinished tasks and the records below hold only
// their conversations (embeddingConversationReadyLocked); the profile
// installation asks this gate, since a log that fails it plans nothing.
void embeddingMaintenanceReadyLocked(MemoryStore& store, std::string_view root);
// The same taking the store lock.
void EmbeddingMaintenanceReady(MemoryStore& store, std::string_view root);
// The gate of one conversation: the gate of the whole log, then the holds
// on the conversation, whoever wrote what holds it. A conversation is held
// by an unfinished task: "embedding_task_pending" (a task run below its
// last record, or an admitted task without a completed or failed
// "agent.text.generate" continuation and without the target's refusal of
// its writer lease) and "embedding_task_uncertain" (a continuation that
// needs a receiver check or whose receipt is not verified, which holds its
// own conversation and its admitted task's); and by records in it:
// "embedding_task_unverified" (a continuation the replay left
// out, which holds its own conversation and its admitted task's, or a task
// run it left out, which holds its own). The first hold of a conversation
// names its code, those of records the replays left out first. Such a hold
// holds only those conversations: a task's hold goes when it finishes, a
// record's stays while the record is in the log. The answer is the tasks of
// the conversation whose documents alone wait, each as heldTaskKey of its
// author and id: an admission's pieces without a commit hold the documents
// of their own author's task there ("embedding_partial_admission"), and
// nothing else; another author's pieces under the same task id hold only
// that author's documents.
std::set<std::string> embeddingConversationReadyLocked(MemoryStore& store, std::string_view root,
                                                       const std::string& conversation);
// The key of a task whose documents wait: its author and its id.
std::string heldTaskKey(const std::string& author, const std::string& task);

// Whether a refusal of a plan, or the held code of a plan, holds back only
// its conversation: the per-conversation gate codes and the view refusals of
// the document walk ("recall_projection_incomplete",
// "recall_message_incomplete", "recall_checkpoint_conflict",
// "recall_checkpoint_incomplete").
bool embeddingConversationHold(std::string_view code);

// Plans the next document of `conversation` without an embedding of `model`:
// the one with the smallest document hash after the cursor `after`, or the
// smallest overall when none sorts after it. `minimum` is the memory
// configuration's minimum heads. `refresh` holds the counts, also when the
// plan is refused. Refusals: the snapshot's ("recall_unavailable"),
// "embedding_encoder_unavailable" (model not a hash, dimensions not 1 to
// 768), the conversation's gate's, "recall_unavailable" (conversation not
// an id), "memory_anchor_missing_or_forked", the event opening and document
// walk codes other than the view refusals, "embedding_dimension_conflict",
// "embedding_replica_conflict" and "embedding_storage_reserve". A view
// refusal is no refusal of the plan: a record, of any author, holds only
// the documents it leaves incomplete, named in the work's `held` and
// `heldDocuments`, and the plan offers every complete document. The
// snapshot's key is wiped on every way out.
EmbeddingWork PlanEmbeddingMaintenance(MemoryStore& store, const std::string& conversation, const std::string& model,
                                       const std::string& after, std::string_view root, int64_t dimensions,
                                       const MemoryHeads& minimum, EmbeddingRefresh& refresh,
                                       const EmbeddingReserve& reserve = {});

// Appends the embedding of the planned document from the encoder's reply,
// signed by `signer` as `author`; takes the store lock for the whole call.
// The gate and the document walk are pure functions of the log: when the
// heads still hash as at planning and the work is the plan's own, sealed
// under the same owner key, both are known to pass again and are not
// repeated.
// Returns 1. Refusals: "embedding_work_scope", the conversation's gate's,
// "embedding_work_changed" (the heads moved since planning),
// "embedding_dimension_conflict", "embedding_encoder_binding",
// "embedding_storage_reserve", "embedding_source_missing", the document walk
// and append codes.
int64_t CommitEmbeddingMaintenance(MemoryStore& store, const std::string& author, std::string_view root,
                                   const EmbeddingWork& work, const LocalEmbeddingBatch& reply, const Signer* signer,
                                   const EmbeddingReserve& reserve = {});

}  // namespace security
