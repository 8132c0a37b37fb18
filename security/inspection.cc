#include "security/inspection.h"

#include "security/policy.h"
#include "security/receipt.h"
#include "security/recovery.h"
#include "security/stored_request.h"

namespace security {
namespace {

// The policy against which a stored inspection checks its archived request:
// the one network, with the owner root as its owner key.
LocalPolicy onlyNetwork(std::string_view network, std::string_view root) {
  LocalPolicy p;
  p.networks[std::string(network)].ownerKey = std::string(root);
  return p;
}

// The inspect payload must be the command's payload (its hash) and a version
// 1 query naming exactly `original`: the same signed texts, not merely the
// same content.
void requireNamesOriginal(std::string_view payload, const Request& original, const Command& c) {
  bool ok = payload.size() <= kMaxPayload && Hash(payload) == c.payloadHash;
  if (ok) {
    try {
      RecoveryQuery q = Strict<RecoveryQuery>(payload);
      ok = q.version == 1 && q.original == original;
    } catch (const Rejected&) {
      ok = false;
    }
  }
  require(ok, "inspection_original_mismatch");
}

}  // namespace

void inspectionQuery(const Request& query, std::string_view payload, const Request& original, std::string_view root,
                     std::string_view network, std::string_view author, std::string_view key) {
  Command c = historicalEffectCommand(query, root, network, author, key);
  require(c.action == kResultInspect, "inspection_action_denied");
  requireNamesOriginal(payload, original, c);
  archivedRequest(original, onlyNetwork(network, root), c);
}

void VerifyInspection(const Signed& s, std::string_view receiverKey, std::string_view ownerRoot, const Request& query,
                      std::string_view payload, const Request& original, InspectionView& out) {
  out = InspectionView{};

  // The inspector is whoever the owner granted the inspect request to; the
  // task ledger checks it against the recorded author itself.
  Grant g;
  openSigned(query.grant, ownerRoot, g);
  Command c = historicalEffectCommand(query, ownerRoot, g.network, g.subject, g.subjectKey);
  require(c.action == kResultInspect && isID(c.network) && isID(c.subject), "inspection_action_denied");

  Verified archived = archivedRequest(original, onlyNetwork(c.network, ownerRoot), c);
  requireNamesOriginal(payload, original, c);

  std::string queryHash = requestHash(query);
  Receipt rc = VerifyReceipt(s, receiverKey, c, queryHash);
  const Outcome& o = rc.outcome;
  require(receiptOutcomeOK(rc), "invalid_inspection_outcome");

  InspectionView v;
  v.version = 1;
  v.network = c.network;
  v.receiver = c.target;
  v.inspector = c.subject;
  v.queryID = c.id;
  v.queryHash = std::move(queryHash);
  v.originalSubject = archived.command.subject;
  v.originalID = archived.command.id;
  v.originalHash = archived.requestHash;
  v.state = o.state;
  v.code = o.code;
  v.payloadHash = Hash(o.payload);
  v.payloadSize = int64_t(o.payload.size());
  v.receiptVerified = true;
  v.needsReceiverCheck = o.state == "unknown";
  v.contextOnly = true;
  // canRetry, currentStateVerified, executionAuthorized and
  // effectHistoryComplete stay false: a receipt about the past proves none
  // of them.
  out = std::move(v);
}

InspectionView VerifyInspection(const Signed& s, std::string_view receiverKey, std::string_view ownerRoot,
                                const Request& query, std::string_view payload, const Request& original) {
  InspectionView out;
  VerifyInspection(s, receiverKey, ownerRoot, query, payload, original, out);
  return out;
}

}  // namespace security
