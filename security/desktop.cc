#include "security/desktop.h"

#include <array>
#include <chrono>
#include <initializer_list>

#include "security/encoding.h"
#include "security/url.h"
#include "security/unix_time.h"

namespace security {
namespace {

// The rule an action's value must meet.
enum class ValueRule {
  anyShort,     // at most kMaxDesktopValue bytes of any content
  oneOf,        // exactly one of the listed words
  empty,        // nothing
  browserURL,   // an "https" address (browserURLOK)
  serviceTool,  // a descriptor that IsLocalServiceToolIntent accepts
};

struct ActionClass {
  std::initializer_list<std::string_view> actions;
  std::string_view category;
  ValueRule rule;
  std::initializer_list<std::string_view> words = {};
};

const std::array<ActionClass, 9>& actionClasses() {
  static const std::array<ActionClass, 9> table{{
      {{"file.read", "file.stat", "file.list", "file.hash", "file.search", "file.resources"},
       "files_read",
       ValueRule::anyShort},
      {{"file.move", "file.copy", "file.mkdir", "file.trash", "file.write", "file.restore"},
       "files_write",
       ValueRule::anyShort},
      {{"audio.key"},
       "audio",
       ValueRule::oneOf,
       {"mute", "next", "previous", "volume_up", "volume_down", "play_pause"}},
      {{"app.launch"}, "apps", ValueRule::oneOf, {"paint", "notepad", "explorer", "solitaire", "calculator"}},
      {{"voice.play"}, "voice_messages", ValueRule::anyShort},
      {{"power.offer", "power.probe", "power.routes", "power.signal", "power.inspect", "power.prepare",
        "power.reserve", "power.shutdown", "power.configure"},
       "wake",
       ValueRule::anyShort},
      {{"screen.lock"}, "lock", ValueRule::empty},
      {{"browser.open"}, "browser", ValueRule::browserURL},
      {{"services.local.read", "services.local.draft", "services.local.result", "services.local.status"},
       "service_connections",
       ValueRule::serviceTool},
  }};
  return table;
}

bool listed(std::initializer_list<std::string_view> xs, std::string_view x) {
  for (std::string_view y : xs) {
    if (y == x) return true;
  }
  return false;
}

// An absolute "https" address with a host name and no user information, at
// most kMaxBrowserURL bytes. No ASCII control character may appear anywhere:
// a line break or NUL could split or cut the address in whatever hands it
// on, and no valid address holds any of them.
bool browserURLOK(std::string_view url) {
  if (url.size() > kMaxBrowserURL) return false;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = url.substr(scheme.size());
  return urlAuthorityOK(rest.substr(0, rest.find_first_of("/?#")));
}

bool valueOK(const ActionClass& c, const DesktopIntent& i) {
  switch (c.rule) {
    case ValueRule::anyShort:
      return i.value.size() <= kMaxDesktopValue;
    case ValueRule::oneOf:
      return listed(c.words, i.value);
    case ValueRule::empty:
      return i.value.empty();
    case ValueRule::browserURL:
      return browserURLOK(i.value);
    case ValueRule::serviceTool:
      return IsLocalServiceToolIntent(i);
  }
  return false;
}

bool accountOK(const ServiceToolDescriptor& d) {
  if (d.operation == "status") return d.account.empty();
  if (d.operation == "read" || d.operation == "draft" || d.operation == "result") return isLowerHex(d.account, 64);
  return false;
}

}  // namespace

std::string DesktopCategory(const DesktopIntent& i) {
  for (const ActionClass& c : actionClasses()) {
    if (listed(c.actions, i.action)) return valueOK(c, i) ? std::string(c.category) : std::string();
  }
  return {};
}

bool IsLocalServiceToolIntent(const DesktopIntent& i) {
  if (i.sender != i.target || i.value.size() > kMaxDesktopValue) return false;
  ServiceToolDescriptor d;
  try {
    strictJSONLimits(i.value, d, json::kDefaultMaxBytes, json::kDefaultMaxNodes);
  } catch (const Rejected&) {
    return false;
  }
  if (d.version != 1 || !isServiceToolID(d.requestID) || !isServiceToolHash(d.argsSHA256) ||
      !isServiceToolHash(d.taskBinding)) {
    return false;
  }
  if (!accountOK(d)) return false;
  constexpr std::string_view prefix = "services.local.";
  return i.action.size() == prefix.size() + d.operation.size() && i.action.starts_with(prefix) &&
         i.action.ends_with(d.operation);
}

void DesktopIntent::Validate(int64_t now) const {
  bool ok = version == 1 && kind == "desktop-command" && isID(network) && isID(sender) && isID(target) && isID(id) &&
            // The window: 1 <= issued < expires <= issued + 45.
            issued >= 1 && issued < expires && expires - issued <= kDesktopLifetime &&
            // Issued at most five seconds ahead; still good in its last second.
            issued - kDesktopSkew <= now && expires >= now && !DesktopCategory(*this).empty();
  if (!ok) throw Rejected("desktop_request_denied");
}

DesktopIntent openDesktopAt(const Signed& s, std::string_view key, int64_t now) {
  DesktopIntent i;
  openSigned(s, key, i);
  i.Validate(now);
  return i;
}

DesktopIntent OpenDesktop(const Signed& s, std::string_view key) { return openDesktopAt(s, key, unixNow()); }

}  // namespace security
