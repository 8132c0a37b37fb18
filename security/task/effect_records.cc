/*
 * Checks single records of effect evidence and throws a code at the first rule broken. A commit's
 * framed text is joined and decoded first; then an intent goes to the command check, or a result
 * to the check against the state its intent left. Later results are compared with the command
 * opened from the intent, so the intent must have passed before a result of it is judged.
 */
#include "security/task/effect_records.h"

#include "security/encoding.h"
#include "security/receipt.h"
#include "security/recovery.h"
#include "security/rejected.h"

namespace security {
namespace {

bool effectStage(const std::string& s) { return s == "intent" || s == "result"; }

}  // namespace

std::string effectRecordHash(const EffectRecord& record) { return Hash(Canonical(record)); }

EffectRecord decodeEffectRecord(const EffectBlobs& blobs, const MemoryHeader& h, const EffectCommit& c) {
  EffectRecord r = decodeFramed<EffectRecord>(blobs, h, c, kEffectFraming);
  // The names inside the text must agree with those of the commit around it: an intent text framed
  // under a result commit stops here.
  require(r.version == 1 && r.task == c.task && r.id == c.id && r.stage == c.stage, kEffectFraming.context);
  return r;
}

Command effectRecordCommand(const MemoryStore& store, const EffectRecord& record, std::string_view root,
                            const std::string& author) {
  require(record.version == 1 && isID(record.task) && isID(record.id) && effectStage(record.stage),
          "invalid_effect_record");
  require(record.stage == "intent" && record.intent && !record.result, "effect_intent_required");
  const EffectIntent& intent = *record.intent;
  (void)Decode(intent.receiverKey, 32);

  const auto& pins = store.pins();
  auto authorPin = pins.find(author);
  require(authorPin != pins.end(), "untrusted_memory_author");
  Command c = historicalEffectCommand(intent.original, root, store.binding().network, author, authorPin->second);
  // Effects are keyed by the record id, which must be the command's own. A recovery action only
  // asks about another request, so it cannot be an effect itself.
  require(c.id == record.id && !isRecoveryAction(c.action), "effect_original_context");

  // The receiver key decides whose receipts count for this effect, so it
  // must be the key the network pins for the command's target: a key the
  // author chose would let any author sign "receipts" of any target.
  auto targetPin = pins.find(c.target);
  require(targetPin != pins.end() && targetPin->second == intent.receiverKey, "effect_receiver_not_pinned");
  return c;
}

Receipt verifyEffectResult(const EffectRecord& record, const EffectState& prior, std::string_view root,
                           std::string_view network, std::string_view key) {
  const EffectRecord& intentRecord = prior.intent;
  require(record.version == 1 && record.stage == "result" && !record.intent && record.result &&
              intentRecord.intent && record.task == intentRecord.task && record.id == intentRecord.id &&
              record.result->intentHash == prior.hash,
          "effect_result_context");
  const EffectResult& result = *record.result;
  const Request& original = intentRecord.intent->original;

  Command via = historicalEffectCommand(result.via, root, network, prior.author, key);
  if (result.via == original) {
    require(via.action != kResultRead, "effect_recovery_context");
  } else {
    require(readsExactly(via, prior.command, original), "effect_recovery_context");
  }

  // The hash passed is that of the via request, so a receipt for the original fails when it is put
  // under a recovery read.
  Receipt rc = VerifyReceipt(result.receipt, intentRecord.intent->receiverKey, via, requestHash(result.via));
  require(receiptOutcomeOK(rc), "effect_receipt_outcome");
  return rc;
}

}  // namespace security
