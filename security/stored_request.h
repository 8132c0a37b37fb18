// Time-free checks of stored requests: a grant and command kept long after
// their windows ended are judged only against each other, the owner key and
// the subject's pinned key, never against the current time, the local grant
// or the writer lease. Every installation holding the same stored request
// therefore gives the same answer at any later time. Recovery reads,
// inspection receipts and the task ledger's evidence replays use them.
#pragma once

#include <string_view>

#include "security/protocol.h"

namespace security {

// The rules every stored grant meets whatever it is checked against:
// version 1, kind "grant", an identifier id, a revision from 1 to 2^53-1,
// valid action and resource lists and a window 0 < not_before < expires.
bool storedGrantShapeOK(const Grant& g);

// The rules that bind a stored command to its grant: a well-formed command
// of the grant's subject, target, id and revision whose own window (at most
// 60 s) lies inside the grant's, with an action and resource the grant
// gives. The network is left to the caller.
bool storedCommandFitsGrant(const Command& c, const Grant& g);

// Checks a stored request with no clock: the grant opens with `root` and is
// the owner's grant in `network` to `subject` under the signing key `key`;
// the command opens with `key`, is in `network` and fits the grant. Throws
// the codes of opening the envelopes, "effect_grant_context" or
// "effect_command_context". Returns the opened command, which is not to be
// used when the check throws.
Command historicalEffectCommand(const Request& r, std::string_view root, std::string_view network,
                                std::string_view subject, std::string_view key);

}  // namespace security
