/*
 * Rebuilds the acquisition's command from its stored request, then checks the receipt against
 * whichever request it answers: the acquisition itself, or the recovery read once that is bound to
 * the acquisition.
 */
#include "security/lease_evidence.h"

#include "security/encoding.h"
#include "security/receipt.h"
#include "security/recovery.h"
#include "security/rejected.h"
#include "security/stored_request.h"

namespace security {

Receipt verifyLeaseEvidence(const Request& original, std::string_view payload, const std::optional<Request>& via,
                            const Signed& receipt, std::string_view pin, std::string_view root,
                            std::string_view network, std::string_view actor, std::string_view actorKey) {
  Command acquisition = historicalEffectCommand(original, root, network, actor, actorKey);
  if (!via) return VerifyReceipt(receipt, pin, acquisition, requestHash(original));
  Command recovery = historicalEffectCommand(*via, root, network, actor, actorKey);
  // A receipt for the read vouches for the acquisition only if the read names it, so this binding
  // must hold before the receipt counts.
  if (!readsExactly(recovery, acquisition, original) || Hash(payload) != acquisition.payloadHash) {
    throw Rejected("lease_recovery_binding");
  }
  return VerifyReceipt(receipt, pin, recovery, requestHash(*via));
}

}  // namespace security
