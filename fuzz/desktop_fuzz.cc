// Feeds arbitrary bytes to the desktop intent checks and to the canonical
// form of resource results. As an intent: the bytes are read strictly as
// one, and also used as the value of every action of the table and as a
// service tool descriptor; the checks must never throw anything but their
// refusal, and a category must agree with validation. As a resource result:
// an object the strict reader takes must either be refused with
// "resource_result_size" or give at most 12000 bytes of valid JSON that the
// strict reader takes back and that encodes again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/broker/desktop.h"
#include "security/broker/wire.h"
#include "security/desktop_fixture.h"

namespace {

using security::DesktopIntent;

const char* const kActions[] = {"file.read",  "file.write",   "audio.key",    "app.launch",
                                "voice.play", "power.signal", "screen.lock",  "browser.open",
                                "services.local.status", "services.local.read", "file.reads"};

void checkIntent(const DesktopIntent& i) {
  const std::string category = security::DesktopCategory(i);
  if (security::IsLocalServiceToolIntent(i) && i.action.rfind("services.local.", 0) == 0 &&
      category != "service_connections") {
    abort();
  }
  std::string code;
  try {
    i.Validate(i.issued);
  } catch (const security::Rejected& r) {
    code = r.code();
  }
  if (!code.empty() && code != "desktop_request_denied") abort();
  // A record that passes the window checks at its issue time is valid
  // exactly when it has a category.
  if (i.version == 1 && i.kind == "desktop-command" && i.issued >= 1 && i.expires > i.issued &&
      i.expires - i.issued <= 45 && security::isID(i.network) && security::isID(i.sender) &&
      security::isID(i.target) && security::isID(i.id) && code.empty() == category.empty()) {
    abort();
  }
}

void checkResult(std::string_view raw) {
  security::Map<security::json::Value> result;
  try {
    security::Strict(raw, result);
  } catch (const security::Rejected&) {
    return;
  }
  std::string body;
  try {
    body = security::resourceResultBody(result);
  } catch (const security::Rejected& r) {
    if (r.code() != "resource_result_size") abort();
    return;
  }
  if (body.size() > security::kMaxResourceResult) abort();
  security::Map<security::json::Value> again;
  try {
    security::Strict(body, again);
  } catch (const security::Rejected&) {
    abort();
  }
  if (security::resourceResultBody(again) != body) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  DesktopIntent read;
  try {
    security::Strict(raw, read);
    checkIntent(read);
  } catch (const security::Rejected&) {
  }
  DesktopIntent i = security::testing::desktopIntent("dev-1", "dev-1", "", std::string(raw), 1700000000);
  for (const char* action : kActions) {
    i.action = action;
    checkIntent(i);
  }
  checkResult(raw);
  return 0;
}
