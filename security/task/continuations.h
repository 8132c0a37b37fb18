// Continuations: the memory log's account of one fenced effect that an
// installation sends to a target device through its effect outbox. The
// intent record is written before the effect is first sent; result records
// follow once the target's signed receipt is held. Each record carries its
// whole proof: the writer-lease acquisition under which the author held the
// target's lease, the target's lease receipt (possibly through a recovery
// read), the effect request and its payload, and for a result the request
// the receipt came through and the receipt itself. Every check is
// time-free, so any installation holding the same log reaches the same
// states at any later time.
//
// Records travel as framed evidence (effect_blob.h) under the kinds
// "task_continuation_fragment" and "task_continuation_commit" with the
// stages "continuation_intent" and "continuation_result".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/memory/store.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/task/effect_blob.h"
#include "security/task/readers.h"
#include "security/task_hooks.h"

namespace security {

// One continuation record. A result repeats every field of its intent and
// adds intent_hash, via and receipt.
struct ContinuationRecord {
  int64_t version = 0;
  std::string task;
  std::string id;
  std::string stage;  // "intent" or "result"
  Request leaseRequest;
  Bytes leasePayload;
  Signed leaseReceipt;
  std::optional<Request> leaseVia;
  Request original;
  Bytes payload;
  std::string intentHash;
  std::optional<Request> via;
  std::optional<Signed> receipt;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("version", &ContinuationRecord::version),
                      field("task", &ContinuationRecord::task),
                      field("id", &ContinuationRecord::id),
                      field("stage", &ContinuationRecord::stage),
                      field("lease_request", &ContinuationRecord::leaseRequest),
                      field("lease_payload", &ContinuationRecord::leasePayload),
                      field("lease_receipt", &ContinuationRecord::leaseReceipt),
                      field("lease_via", &ContinuationRecord::leaseVia, omitEmpty),
                      field("original", &ContinuationRecord::original),
                      field("payload", &ContinuationRecord::payload),
                      field("intent_hash", &ContinuationRecord::intentHash, omitEmpty),
                      field("via", &ContinuationRecord::via, omitEmpty),
                      field("receipt", &ContinuationRecord::receipt, omitEmpty)};
  }
  bool operator==(const ContinuationRecord&) const = default;
};

// What readers see of one continuation. The three authority flags are
// always false: evidence about the past authorises nothing.
struct ContinuationView {
  std::string task;
  std::string conversation;
  std::string author;
  std::string target;
  std::string id;
  std::string action;
  std::string intentHash;
  std::string requestHash;
  std::string payloadHash;
  bool receiptVerified = false;
  std::string state;
  std::string code;
  std::string resultHash;
  std::string text;
  bool needsReceiverCheck = false;
  bool executionAuthorized = false;
  bool canRetry = false;
  bool currentStateVerified = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("task", &ContinuationView::task),
                      field("conversation", &ContinuationView::conversation),
                      field("author", &ContinuationView::author),
                      field("target", &ContinuationView::target),
                      field("id", &ContinuationView::id),
                      field("action", &ContinuationView::action),
                      field("intent_hash", &ContinuationView::intentHash),
                      field("request_hash", &ContinuationView::requestHash),
                      field("payload_hash", &ContinuationView::payloadHash),
                      field("receipt_verified", &ContinuationView::receiptVerified),
                      field("state", &ContinuationView::state),
                      field("code", &ContinuationView::code),
                      field("result_hash", &ContinuationView::resultHash),
                      field("text", &ContinuationView::text),
                      field("needs_receiver_check", &ContinuationView::needsReceiverCheck),
                      field("execution_authorized", &ContinuationView::executionAuthorized),
                      field("can_retry", &ContinuationView::canRetry),
                      field("current_state_verified", &ContinuationView::currentStateVerified)};
  }
  bool operator==(const ContinuationView&) const = default;
};

// The replayed state of one continuation, kept under author ":" id.
struct ContinuationState {
  ContinuationRecord record;  // the intent
  ContinuationView view;
  std::string outcomeHash;  // Hash of the verified result's outcome payload; empty before
};

struct ContinuationProofs;

// A continuation the replay left out: its task and conversation (its
// verified intent's, else those of the record that failed a check) when
// the record's author is that task's own author, and the check's code. A
// record of any other author holds nothing of the task (held_back.h): task
// and conversation are empty, and the record keeps only its own key (author
// ":" id), against later records of its author.
struct LeftOutContinuation {
  std::string task;
  std::string conversation;
  std::string code;
};

// One replay of every continuation record of a log under one owner key:
// the states and the fragment groups it collected.
struct ContinuationReplay {
  std::string root;
  std::map<std::string, ContinuationState> states;
  // The continuations, under the same keys, whose commit failed a check:
  // the first failure of each. A key is in states or here, never both.
  std::map<std::string, LeftOutContinuation> leftOut;
  EffectBlobs blobs;
  // The logical effect task ":" id -> the key of the state that owns it.
  std::map<std::string, std::string> owners;
  // How many of the store's events, from the first, this replay covers.
  size_t events = 0;
  // Shared with the replays after this one under the same root.
  std::shared_ptr<ContinuationProofs> proofs;
};

inline constexpr FramingCodes kContinuationFraming{"continuation_evidence_incomplete", "continuation_evidence_order",
                                                   "continuation_evidence_oversize", "continuation_evidence_mismatch",
                                                   "continuation_fragment_conflict"};

// Hash of the record's canonical JSON.
std::string continuationHash(const ContinuationRecord& record);

// The record as its intent: stage "intent", without intent_hash, via and
// receipt.
ContinuationRecord asContinuationIntent(ContinuationRecord record);

// "continue-" and Hash of the JSON array [author, conversation, task, id,
// framing stage, record hash, part], part being the fragment's number in
// decimal or "commit".
std::string continuationEventID(const std::string& author, const std::string& conversation,
                                const std::string& task, const std::string& id, const std::string& stage,
                                const std::string& hash, const std::string& part);

// What a verified record stands on: its effect command, the lease's task
// fence and the input of the effect's envelope.
struct ContinuationBasis {
  Command effect;
  TaskFence fence;
  Bytes input;
};

// A verified result: the target's receipt and the result text.
struct ContinuationResult {
  Receipt receipt;
  std::string text;
};

// What never changes about a record once checked: the steps that depend only
// on its bytes, its author and conversation, the owner key and the store's
// pins (which are fixed for the life of a store), by Hash of those. New
// events cannot change these answers, so the memo outlives every replay of
// the store; the steps that read the log run again on every replay.
struct ContinuationProofs {
  std::map<std::string, ContinuationBasis> bases;
  std::map<std::string, ContinuationResult> results;
  // Records joined and decoded before, by the key of their fragment group
  // (effectBlobKey). Log events never change, so a group whose parts come
  // from the same events of its author holds the same text: its record is
  // not joined, hashed and decoded again.
  struct Decoded {
    std::vector<uint64_t> sequences;  // of the events that carried parts 0, 1, ...
    ContinuationRecord record;
    std::string hash;        // continuationHash(record)
    std::string intentHash;  // continuationHash(asContinuationIntent(record))
  };
  std::map<std::string, Decoded> decoded;
};

// What one replay reads of the log once and shares between its records.
struct ContinuationReads;

// A writer lease's evidence as a caller checked it: the acquisition request,
// its payload, recovery read and receipt, read under the owner key `root`
// for `author` pinned to `authorKey` in `network`, with the target pinned to
// `pin`, and what historicalEffectCommand and verifyLeaseEvidence answered
// for them. Those answers depend on nothing else, so a record that carries
// the same bytes under the same keys takes them instead of verifying the
// same signatures again.
struct LeaseEvidenceProof {
  std::string root, network, author, authorKey, pin;
  Request request;
  std::string payload;
  std::optional<Request> via;
  Signed receipt;
  Command acquisition;
  Receipt answer;
};

// The full, time-free check of one record written by `author` in
// `conversation` under the owner key `root`; store lock held. Throws
// "continuation_record_invalid", "untrusted_memory_author", the codes of
// historicalEffectCommand, "continuation_receiver_not_pinned",
// "continuation_lease_invalid", "continuation_scope_mismatch", the codes of
// verifyLeaseEvidence, "continuation_lease_receipt_invalid", the codes of
// openSigned, "continuation_scope_not_granted", the text source codes,
// the conversation reader's codes, "continuation_goal_changed",
// "continuation_effect_mismatch", "continuation_effect_scope_not_granted",
// the snapshot codes and "continuation_text_reference_mismatch".
// With `reads` and `proofs`, a replay's shared reads and its memo are used.
ContinuationBasis verifyContinuation(MemoryStore& store, const TaskReaders& readers, const std::string& author,
                                     const std::string& conversation, std::string_view root,
                                     const ContinuationRecord& record, ContinuationReads* reads = nullptr,
                                     ContinuationProofs* proofs = nullptr);

// Checks a result record of `author` whose intent verified to `basis`;
// store lock held. Throws "continuation_result_without_receipt", the codes
// of verifyEffectResult, "workspace_result_invalid" and
// "continuation_proposal_mismatch".
ContinuationResult continuationResult(const MemoryStore& store, const std::string& author, std::string_view root,
                                      const ContinuationRecord& record, const ContinuationBasis& basis);

// Every continuation of the log replayed and verified; store lock held. The
// answer is kept in the store until the next task source arrives, so a
// repeated read under the same root verifies nothing again. Throws
// "memory_unavailable" and the codes of Decode for the root. A commit that
// fails a check leaves its continuation (author ":" id) out of the states,
// with the code of its first failure in leftOut, and every later commit of
// it out too: the framing codes of kContinuationFraming,
// "continuation_intent_conflict", "continuation_logical_effect_conflict",
// "continuation_result_without_intent", "continuation_result_conflict" and
// the codes of verifyContinuation and continuationResult. The records a
// check reads may come from any peer and none of them can be removed, so
// one spoiled conversation leaves the others' continuations as they were,
// and a record of an author other than its task's own holds nothing of
// that task (LeftOutContinuation).
std::shared_ptr<const ContinuationReplay> continuationStatesLocked(MemoryStore& store, const TaskReaders& readers,
                                                                   std::string_view root);

// The continuations of one task in one conversation, sorted by id, after the
// minimum anchors are checked; takes the store lock. Throws
// "continuation_query_invalid", "memory_anchor_missing_or_forked", the
// replay codes and, for a task with a continuation the replay left out in
// that conversation, the code of the first such one by key.
std::vector<ContinuationView> Continuations(MemoryStore& store, const TaskReaders& readers,
                                            const std::string& conversation, const std::string& task,
                                            std::string_view root, const MemoryHeads& minimum);

// Writes one record as `author` in `conversation`, signed by `signer`;
// takes the store lock. True when this call wrote the record's commit, false
// when the identical record was committed before. A call interrupted part
// way is completed by the next identical call. Throws
// "continuation_evidence_oversize", "continuation_record_invalid", the codes
// of verifyContinuation, the replay codes, the code of a continuation the
// replay left out under this author and id, "continuation_identity_conflict",
// "continuation_intent_conflict", "continuation_logical_effect_conflict",
// "continuation_result_without_intent", the codes of continuationResult,
// "continuation_result_conflict" and the append codes.
// With `lease`, a record whose lease evidence is the proof's, under its
// keys, takes the proof's answers for it.
bool RecordContinuation(MemoryStore& store, const TaskReaders& readers, const std::string& author,
                        const std::string& conversation, std::string_view root, const Signer* signer,
                        const ContinuationRecord& record, const LeaseEvidenceProof* lease = nullptr);

}  // namespace security
