/*
 * Builds the receipt for a verified command and later checks a signed one against the command and
 * request hash it should answer. Binding and outcome are judged separately: VerifyReceipt does not
 * look at the outcome, and receiptOutcomeOK does not look at the command.
 */
#include "security/receipt.h"

#include "security/encoding.h"

namespace security {

Receipt receiptFor(const Verified& v, const LocalPolicy& p, const Outcome& o) {
  Receipt r;
  r.version = 1;
  r.kind = "receipt";
  r.network = v.command.network;
  r.device = p.device;
  r.subject = v.command.subject;
  r.id = v.command.id;
  r.requestHash = v.requestHash;
  // A policy at revision 0 yields a receipt that VerifyReceipt refuses.
  r.policyRevision = p.revision;
  r.outcome = o;
  return r;
}

void VerifyReceipt(const Signed& s, std::string_view key, const Command& c, const std::string& requestHash,
                   Receipt& out) {
  openSigned(s, key, out);
  // The device is compared with the command's target, so a receipt from receiptFor passes only
  // where p.device equals that target.
  if (out.version != 1 || out.kind != "receipt" || out.network != c.network || out.device != c.target ||
      out.subject != c.subject || out.id != c.id || out.requestHash != requestHash || out.policyRevision == 0) {
    throw Rejected("receipt_context_mismatch");
  }
}

Receipt VerifyReceipt(const Signed& s, std::string_view key, const Command& c, const std::string& requestHash) {
  Receipt out;
  VerifyReceipt(s, key, c, requestHash, out);
  return out;
}

bool receiptOutcomeOK(const Receipt& r) {
  const Outcome& o = r.outcome;
  return (o.state == "completed" || o.state == "failed" || o.state == "unknown") && isID(o.code) &&
         o.payload.size() <= kMaxPayload && r.policyRevision <= uint64_t(kMaxSafeInteger);
}

}  // namespace security
