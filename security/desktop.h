// Desktop intents: short-lived, device-signed requests to do one thing on a
// device's desktop (read or change files, press a media key, start an
// application, play a voice message, lock the screen, open a web page,
// prepare or signal a wake, call a local service tool). Every action belongs
// to a category and its value must meet the action's rule; an intent is good
// for at most 45 seconds. Every rule of the intent itself is refused with the
// one code "desktop_request_denied".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/protocol.h"
#include "security/record.h"

namespace security {

// A short-lived request to act on a device's desktop, signed by its sender.
struct DesktopIntent {
  int64_t version = 0;
  std::string kind;
  std::string network;
  std::string sender;
  std::string target;
  std::string id;
  std::string action;
  std::string value;
  int64_t issued = 0;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &DesktopIntent::version), field("kind", &DesktopIntent::kind),
                      field("network", &DesktopIntent::network), field("sender", &DesktopIntent::sender),
                      field("target", &DesktopIntent::target),   field("id", &DesktopIntent::id),
                      field("action", &DesktopIntent::action),   field("value", &DesktopIntent::value),
                      field("issued", &DesktopIntent::issued),   field("expires", &DesktopIntent::expires)};
  }
  bool operator==(const DesktopIntent&) const = default;

  // Checks the record, the validity window at `now` (whole Unix seconds) and
  // the category; throws Rejected "desktop_request_denied".
  void Validate(int64_t now) const;
};

// The value of a "services.local." intent: which local service tool to call
// for which account and request.
struct ServiceToolDescriptor {
  int64_t version = 0;
  std::string operation;
  std::string account;
  std::string requestID;
  std::string argsSHA256;
  std::string taskBinding;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &ServiceToolDescriptor::version),
                      field("operation", &ServiceToolDescriptor::operation),
                      field("account", &ServiceToolDescriptor::account),
                      field("request_id", &ServiceToolDescriptor::requestID),
                      field("args_sha256", &ServiceToolDescriptor::argsSHA256),
                      field("task_binding", &ServiceToolDescriptor::taskBinding)};
  }
};

// Longest intent lifetime, the clock skew allowed for an intent issued
// ahead, in seconds, and the value limits.
inline constexpr int64_t kDesktopLifetime = 45;
inline constexpr int64_t kDesktopSkew = 5;
inline constexpr size_t kMaxDesktopValue = 8192;
inline constexpr size_t kMaxBrowserURL = 2048;

// The category of the intent's action and value ("files_read",
// "files_write", "audio", "apps", "voice_messages", "wake", "lock",
// "browser", "service_connections"), or "" when the action is unknown or
// its value breaks the action's rule.
std::string DesktopCategory(const DesktopIntent& i);

// Whether the intent is a well-formed call of a local service tool: sender
// and target are the same device and the value is a descriptor whose
// operation the action names.
bool IsLocalServiceToolIntent(const DesktopIntent& i);

// Opens an intent signed with the sender's base64 Ed25519 public key and
// validates it against the system clock. Passes the refusals of decoding,
// signature checking and strict decoding unchanged; the intent's own rules
// give "desktop_request_denied".
DesktopIntent OpenDesktop(const Signed& s, std::string_view key);
// The same at a given time (whole Unix seconds).
DesktopIntent openDesktopAt(const Signed& s, std::string_view key, int64_t now);

}  // namespace security
