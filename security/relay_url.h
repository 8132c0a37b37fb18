// The relay URL rules: how a relay or app origin URL is read, and which URLs
// a connector to the relay may be given.
#pragma once

#include <string>
#include <string_view>

namespace security {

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

}  // namespace security
