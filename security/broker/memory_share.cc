#include "security/broker/memory_share.h"

#include "security/broker/pairing.h"
#include "security/rejected.h"

namespace security {

void VerifyMemoryEnrollment(const Signed& packet, std::string_view owner, std::string_view network,
                            std::string_view source, std::string_view target, std::string_view targetKey,
                            int64_t now) {
  Grant g;
  openSigned(packet, owner, g);
  const bool ok = g.version == 1 && g.kind == "grant" && g.network == network && g.id == peerGrantID(target) &&
                  g.subject == target && g.subjectKey == targetKey && g.target == source && g.revision != 0 &&
                  g.notBefore <= now && now < g.expires;
  if (!ok) throw Rejected("memory_enrollment_required");
}

}  // namespace security
