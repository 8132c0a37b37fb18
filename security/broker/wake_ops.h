// The wake operations of the broker socket: the dispatcher of every "wake."
// operation, the keys and intents of the senders, the configuration from a
// target's signed offer and permission (with this device's own choice of
// LAN route) and the list of routes a sender may use.
//
// Every routine runs under the server mutex held by the socket server.
#pragma once

#include <string>
#include <utility>

#include "security/broker/server.h"
#include "security/broker/wake_offer.h"
#include "security/desktop.h"
#include "security/wake/wol.h"

namespace security {

// Routes one "wake." request: "wake.reserve", "wake.configure" and
// "wake.routes" before the state is read; "wake.amt.configure",
// "wake.wol.configure", "wake.amt.status", "wake.signal" and
// "wake.amt.signal" after it. Reservations and signals go to the server's
// WakeServices. Any other operation: "wake_request_denied".
Reply WakeAMT(Server& s, const Wire& request);

// The key under which a peer's wake requests are verified: this device's
// own key for itself, else its power peer key.
std::string wakePeerPublic(Server& s, const std::string& network, const std::string& peer);

// Opens and checks the signed intent of a peer's wake request: the sender
// key and the intent, or "wake_request_denied".
std::pair<std::string, DesktopIntent> wakeIntent(Server& s, const Wire& request, const std::string& action);

// "wake.configure": a sender presents the target's offer and permission;
// the profile is configured on the first LAN route of this device that
// reaches one of the offered interfaces.
Reply ConfigureWakeOffer(Server& s, const Wire& request);

// "wake.routes": the profiles of the network that the sender may use.
Reply WakeRoutes(Server& s, const Wire& request);

// The first route from an up, broadcast-capable, non-loopback IPv4 address
// of this machine (interfaces in system order) to an offered interface that
// passes the Wake-on-LAN route check. "wake_interface_unavailable" when the
// interfaces cannot be listed, "wake_no_lan_route" when none fits.
wake::WOLConfig chooseLANRoute(const wakeTargetOffer& offer);

}  // namespace security
