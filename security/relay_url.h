// The relay endpoint rules: which URLs a connector may be given, and where
// such a URL is dialled.
#pragma once

#include <string>
#include <string_view>

#include "securetransport/bridge/websocket.h"

namespace security::bridge {

// The parts of an absolute URL that the rules look at.
struct RelayURL {
  std::string scheme;    // lower case
  std::string host;      // without port or brackets
  std::string port;      // empty when not given
  std::string hostPort;  // the authority without user information
  bool userInfo = false;
  std::string rawPath;   // as written
  std::string path;      // percent-decoded
  bool hasQuery = false;
  std::string query;
  std::string fragment;
};

// Parses scheme "://" authority path ["?" query] ["#" fragment]; false when
// the text is not such a URL (bad escapes, control bytes or spaces, a port
// that is not a number, an unclosed bracket).
bool ParseRelayURL(std::string_view text, RelayURL& out);

// Checks a relay URL in the connector's order and returns "" or the code:
// "invalid_stream_origin" (unparsable, no host, user information, a query
// or fragment), "secure_stream_origin_required" (not "wss", or "ws" other
// than to 127.0.0.1 with loopback allowed), "invalid_stream_path" (the path
// does not end in "/e2e/bridge").
std::string CheckRelayURL(std::string_view text, bool allowLoopback, RelayURL& out);

// Where a checked URL is dialled: its host and port (443 or 80 when none is
// given), the request target (path and query as written).
WebSocket::Endpoint RelayEndpoint(const RelayURL& u);

}  // namespace security::bridge
