// Inspection receipts: the checks that let the task ledger keep a
// "security.result.inspect" recovery read, sent by one installation of a
// task to the device that received an effect, together with that device's
// signed answer. Both checks work on stored data alone (no clock, no ledger,
// no policy file): the network's owner key and the parties' keys are passed
// in. The resulting view is context for the task ledger and never
// authorises an action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/protocol.h"
#include "security/record.h"

namespace security {

// What a verified inspection receipt says about the inspected request. Every
// key is always written.
struct InspectionView {
  int64_t version = 0;
  std::string network;          // network of the inspect command
  std::string receiver;         // target of the inspect command, the device that answered
  std::string inspector;        // subject of the inspect command
  std::string queryID;          // id of the inspect command
  std::string queryHash;        // requestHash of the inspect request
  std::string originalSubject;  // subject of the inspected command
  std::string originalID;       // id of the inspected command
  std::string originalHash;     // request hash of the inspected request
  std::string state;            // outcome state of the receipt
  std::string code;             // outcome code of the receipt
  std::string payloadHash;      // Hash of the outcome payload ("" hashed when none)
  int64_t payloadSize = 0;
  bool receiptVerified = false;
  bool needsReceiverCheck = false;  // the receiver did not know the outcome
  bool contextOnly = false;
  bool canRetry = false;
  bool currentStateVerified = false;
  bool executionAuthorized = false;
  bool effectHistoryComplete = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &InspectionView::version),
                      field("network", &InspectionView::network),
                      field("receiver", &InspectionView::receiver),
                      field("inspector", &InspectionView::inspector),
                      field("query_id", &InspectionView::queryID),
                      field("query_hash", &InspectionView::queryHash),
                      field("original_subject", &InspectionView::originalSubject),
                      field("original_id", &InspectionView::originalID),
                      field("original_hash", &InspectionView::originalHash),
                      field("state", &InspectionView::state),
                      field("code", &InspectionView::code),
                      field("payload_hash", &InspectionView::payloadHash),
                      field("payload_size", &InspectionView::payloadSize),
                      field("receipt_verified", &InspectionView::receiptVerified),
                      field("needs_receiver_check", &InspectionView::needsReceiverCheck),
                      field("context_only", &InspectionView::contextOnly),
                      field("can_retry", &InspectionView::canRetry),
                      field("current_state_verified", &InspectionView::currentStateVerified),
                      field("execution_authorized", &InspectionView::executionAuthorized),
                      field("effect_history_complete", &InspectionView::effectHistoryComplete)};
  }
};

// Proves that the stored inspect request `query` with its `payload` was made
// by `author` (whose signing key is `key`) in `network` under the owner key
// `root`, and asks about `original`. Throws the codes of
// historicalEffectCommand, "inspection_action_denied",
// "inspection_original_mismatch", or the codes of archivedRequest.
void inspectionQuery(const Request& query, std::string_view payload, const Request& original, std::string_view root,
                     std::string_view network, std::string_view author, std::string_view key);

// Proves that `s` is the answer of the device with signing key `receiverKey`
// to `query` (with its `payload`) about `original`, under the owner key
// `ownerRoot`, and returns the view of it. Throws the codes of opening the
// envelopes, of historicalEffectCommand and archivedRequest,
// "inspection_action_denied", "inspection_original_mismatch",
// "receipt_context_mismatch" or "invalid_inspection_outcome".
InspectionView VerifyInspection(const Signed& s, std::string_view receiverKey, std::string_view ownerRoot,
                                const Request& query, std::string_view payload, const Request& original);

// The same into `out`, which holds the zero view whenever the check fails.
void VerifyInspection(const Signed& s, std::string_view receiverKey, std::string_view ownerRoot, const Request& query,
                      std::string_view payload, const Request& original, InspectionView& out);

}  // namespace security
