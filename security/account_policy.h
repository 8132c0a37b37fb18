// The one-time switch of an unused joining installation to its account's
// policy, and the drawing of a joining installation's scope.
#pragma once

#include <string>
#include <string_view>

#include "security/record.h"

namespace security {

// The device id and the throw-away installation network of an installation
// provisioned to join an account.
struct JoiningScope {
  std::string device;
  std::string network;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("device", &JoiningScope::device), field("network", &JoiningScope::network)};
  }
};

// Draws a scope from one random read of 32 bytes: the given device (or
// "install-" and 32 hex digits) and "installation-" and 32 hex digits.
// Throws "invalid_installation_device" for a given device that is no id.
JoiningScope NewJoiningScope(const std::string& device);

// Whether the name is an account network's: "network-" followed by the
// canonical decimal form of a number from 1 to 2^53-1 (no sign, no leading
// zero, nothing after the digits).
bool accountNetwork(std::string_view name);

// Whether the name is an installation network's: it begins with
// "installation-" (the prefix alone included).
bool installationNetwork(std::string_view name);

}  // namespace security
