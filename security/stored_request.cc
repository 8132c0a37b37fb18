/*
 * Opens a stored grant, then its command, and judges them by their own fields and the caller's
 * values, without reading a clock. The grant goes first because the command is compared with it.
 */
#include "security/stored_request.h"

#include "security/encoding.h"
#include "security/rejected.h"

namespace security {

bool storedGrantShapeOK(const Grant& g) {
  return g.version == 1 && g.kind == "grant" && isID(g.id) && g.revision >= 1 &&
         g.revision <= uint64_t(kMaxSafeInteger) && listOK(g.actions, true) && listOK(g.resources, false) &&
         timeOK(g.notBefore, g.expires);
}

bool storedCommandFitsGrant(const Command& c, const Grant& g) {
  // The order matters: timeOK runs before the subtraction, which then works on an ordered window.
  // A command from 150 to 210 passes the 60-second limit, one to 211 does not.
  return c.version == 1 && c.kind == "command" && isID(c.id) && c.subject == g.subject && c.target == g.target &&
         c.grantID == g.id && c.grantRevision == g.revision && isActionID(c.action) && isID(c.resource) &&
         isHashID(c.payloadHash) && c.epoch <= uint64_t(kMaxSafeInteger) && timeOK(c.issued, c.expires) &&
         c.expires - c.issued <= 60 && c.issued >= g.notBefore && c.expires <= g.expires &&
         contains(g.actions, c.action) && contains(g.resources, c.resource);
}

Command historicalEffectCommand(const Request& r, std::string_view root, std::string_view network,
                                std::string_view subject, std::string_view key) {
  Grant g;
  openSigned(r.grant, root, g);
  // The target's form is checked only here; the command's target is merely compared with it.
  if (!storedGrantShapeOK(g) || g.network != network || g.subject != subject || g.subjectKey != key ||
      !isID(g.target)) {
    throw Rejected("effect_grant_context");
  }

  Command c;
  openSigned(r.command, key, c);
  if (!storedCommandFitsGrant(c, g) || c.network != network) throw Rejected("effect_command_context");
  return c;
}

}  // namespace security
