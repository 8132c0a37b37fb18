/*
 * Splits a URL authority into host and port, then scans each by character set; only the shape is
 * judged and nothing is resolved.
 */
#include "security/url.h"

namespace security {
namespace {

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Empty text fails, which is how "host:" with nothing after the colon gets refused.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool urlAuthorityOK(std::string_view a) {
  std::string_view host, port;
  bool hasPort = false;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) {
        return false;
      }
    }
  } else {
    // The last colon splits off the port; without one, npos makes the host the whole text. An
    // unbracketed "::1" yields host ":", which hostChar refuses.
    size_t colon = a.rfind(':');
    host = a.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      port = a.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!hostChar(c)) return false;
    }
  }
  return !hasPort || digits(port);
}

}  // namespace security
