// Desktop intents and resource results signed with the device key. An intent
// is signed only for this device or for an enrolled peer of the live policy;
// a resource result only when it comes from this device and goes to a proven
// peer, or, for a wake permission, to this device itself. The routines run
// under the server mutex and lock nothing themselves; the socket reaches them
// through PeerServices (PrepareDesktop, OpenDesktop, signResourceResult).
#pragma once

#include <cstdint>
#include <string>

#include "security/broker/server.h"
#include "security/desktop.h"
#include "security/json.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

// Largest canonical resource result in bytes, and its number of top-level
// keys.
inline constexpr size_t kMaxResourceResult = 12000;
inline constexpr size_t kResourceResultKeys = 11;

// Signs a desktop intent with the device key at `now` (whole Unix seconds):
// the intent's own rules ("desktop_request_denied"), then the live policy:
// a self-addressed power or local service tool intent, or an intent from
// this device to a peer whose grant is enabled now; else
// "desktop_peer_denied".
Signed prepareDesktopAt(Server& s, const DesktopIntent& intent, int64_t now);

// The canonical bytes of a resource result: compact JSON, object keys in
// byte order at every level, a whole number in plain decimal and any other
// number as the shortest decimal that reads back to the same double.
// Throws Rejected "resource_result_size" for a number that is no finite
// double, keys that would be written alike, or more than kMaxResourceResult
// bytes.
std::string resourceResultBody(const Map<json::Value>& result);

}  // namespace security
