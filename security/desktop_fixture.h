// Test support for desktop intents: a well-formed intent in "net-1".
#pragma once

#include <cstdint>
#include <string>

#include "security/desktop.h"

namespace security::testing {

// An intent of `sender` for `target`, issued at `issued` and good for 30
// seconds.
inline DesktopIntent desktopIntent(const std::string& sender, const std::string& target, const std::string& action,
                                   const std::string& value, int64_t issued) {
  DesktopIntent i;
  i.version = 1;
  i.kind = "desktop-command";
  i.network = "net-1";
  i.sender = sender;
  i.target = target;
  i.id = "intent-1";
  i.action = action;
  i.value = value;
  i.issued = issued;
  i.expires = issued + 30;
  return i;
}

}  // namespace security::testing
