// Effect evidence: which signed request an author of the network sent to a
// receiving device (the intent), and which signed receipt the receiver gave
// back, directly or through a recovery read (the results). Other authors
// write these records into the memory log as framed evidence; this system
// only reads them and checks every one again, with no clock, on each read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "security/memory/store.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/stored_request.h"
#include "security/task/effect_blob.h"

namespace security {

// The request an author sent and the receiving device's public key (padded
// standard base64 of 32 bytes), under which result receipts are verified. The
// key must be the store's pin of the request's target.
struct EffectIntent {
  Request original;
  std::string receiverKey;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("original", &EffectIntent::original), field("receiver_key", &EffectIntent::receiverKey)};
  }
  bool operator==(const EffectIntent&) const = default;
};

// A receipt of the receiver: for the original request itself, or for a
// "security.result.read" recovery read of it (`via`).
struct EffectResult {
  std::string intentHash;
  Request via;
  Signed receipt;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("intent_hash", &EffectResult::intentHash), field("via", &EffectResult::via),
                      field("receipt", &EffectResult::receipt)};
  }
  bool operator==(const EffectResult&) const = default;
};

// The joined text of an effect evidence record: an intent or a result.
struct EffectRecord {
  int64_t version = 0;
  std::string task;
  std::string id;
  std::string stage;
  std::optional<EffectIntent> intent;
  std::optional<EffectResult> result;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("version", &EffectRecord::version), field("task", &EffectRecord::task),
                      field("id", &EffectRecord::id),           field("stage", &EffectRecord::stage),
                      field("intent", &EffectRecord::intent, omitEmpty), field("result", &EffectRecord::result, omitEmpty)};
  }
  bool operator==(const EffectRecord&) const = default;
};

// What the views show of one effect is TaskEffectView, declared beside the
// memory store's task records (its three authority flags are always false:
// evidence about the past authorises nothing).

// The replayed state of one effect, kept under author ":" id.
struct EffectState {
  std::string author;        // of the intent's events
  std::string conversation;  // of the intent's commit event
  EffectRecord intent;
  std::string hash;  // the intent's hash: the "hash" of its commit
  Command command;   // the original command as the historical check opened it
  TaskEffectView view;
  std::string terminalHash;  // Hash of the JSON of the latest terminal outcome
  uint64_t lastTerminal = 0;  // author sequence of the latest terminal result
  uint64_t lastUnknown = 0;   // author sequence of the latest "unknown" result
};

// Hash of the record's JSON (compact, declared order, absent parts left
// out).
std::string effectRecordHash(const EffectRecord& record);

// Joins the group that an effect commit closes and decodes it. Throws the
// framing codes of kEffectFraming; "effect_evidence_context" also when the
// text is no strict EffectRecord of version 1 with the commit's task, id and
// stage.
EffectRecord decodeEffectRecord(const EffectBlobs& blobs, const MemoryHeader& h, const EffectCommit& c);

// Checks an intent record written by `author` under the owner key `root`,
// with the store's network and pins; store lock held. The original request
// must be the author's own command under an owner grant to the author's
// pinned key, carry the record's id, be no recovery read, and name a target
// whose store pin is the record's receiver key. Returns the original
// command. Throws "invalid_effect_record", "effect_intent_required", the
// codes of Decode for the receiver key, "untrusted_memory_author", the codes
// of historicalEffectCommand, "effect_original_context",
// "effect_receiver_not_pinned".
Command effectRecordCommand(const MemoryStore& store, const EffectRecord& record, std::string_view root,
                            const std::string& author);

// Checks a result record against the state of its intent; `key` is the
// pinned key of the intent's author. The via request is the original request
// or a recovery read of exactly it, and the receipt is the receiver's (under
// the intent's receiver key) for the via request with a well-formed outcome.
// Returns the verified receipt. Throws "effect_result_context", the codes of
// historicalEffectCommand, "effect_recovery_context", the codes of
// VerifyReceipt, "effect_receipt_outcome".
Receipt verifyEffectResult(const EffectRecord& record, const EffectState& prior, std::string_view root,
                           std::string_view network, std::string_view key);

}  // namespace security
