/*
 * Checks which actions and values earn a category, which windows and record fields Validate
 * accepts, and which code comes out when a signed intent is opened. The helpers build well-formed
 * intents that start at kNow, so a case can break a single rule and leave the rest intact.
 * Category tests compare the returned name, while the validation and opening tests go through
 * CodeOf, where an empty code means nothing was thrown. Times are passed in explicitly, except in
 * the last check, which uses the system clock.
 */
#include "security/desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/crypto.h"
#include "security/desktop_fixture.h"
#include "security/encoding.h"
#include "security/request_fixture.h"

namespace security {
namespace {

using testing::kNow;
// Has the shape of a SHA-256 in hex but is the digest of nothing, which is enough because a
// descriptor carries the digest without the arguments.
const std::string kHash(64, 'a');

// Sender and target differ here, so a services.local intent built this way is refused; local()
// exists for those. The window runs from kNow to kNow + 30, and the window cases below count from
// it.
DesktopIntent intent(const std::string& action, const std::string& value) {
  return testing::desktopIntent("dev-1", "dev-2", action, value, kNow);
}

// Returns canonical JSON because an intent carries the descriptor as the text of its value. The
// defaults are accepted ones, request-1 having nine characters where the five of "short" are
// refused, so a test overrides just the part it wants to fail.
std::string descriptor(const std::string& operation, const std::string& account,
                       const std::string& requestID = "request-1", int64_t version = 1) {
  ServiceToolDescriptor d;
  d.version = version;
  d.operation = operation;
  d.account = account;
  d.requestID = requestID;
  d.argsSHA256 = kHash;
  d.taskBinding = std::string(64, 'b');
  return Canonical(d);
}

// A service-tool intent, addressed to its own sender.
DesktopIntent local(const std::string& action, const std::string& value) {
  DesktopIntent i = intent(action, value);
  i.target = i.sender;
  return i;
}

TEST(DesktopCategoryTest, ActionsAndValues) {
  // The pair straddles kMaxDesktopValue and shows that the limit itself is still accepted.
  const std::string shortValue(8192, 'x');
  const std::string longValue(8193, 'x');
  // An account is 64 lowercase hex digits: the same length in capital C is refused below. The
  // read, draft and result tools need one, while status must leave it empty.
  const std::string account(64, 'c');
  struct Case {
    DesktopIntent i;
    std::string category;
  };
  std::vector<Case> cases = {
      // Files, voice and power take any value of at most 8192 bytes.
      {intent("file.read", "/home/a"), "files_read"},
      {intent("file.resources", ""), "files_read"},
      {intent("file.search", shortValue), "files_read"},
      {intent("file.search", longValue), ""},
      {intent("file.write", shortValue), "files_write"},
      {intent("file.restore", "x"), "files_write"},
      {intent("file.trash", longValue), ""},
      {intent("voice.play", shortValue), "voice_messages"},
      {intent("voice.play", longValue), ""},
      {intent("power.signal", shortValue), "wake"},
      {intent("power.configure", "{}"), "wake"},
      {intent("power.shutdown", longValue), ""},
      // Fixed words, compared byte for byte.
      {intent("audio.key", "volume_up"), "audio"},
      {intent("audio.key", "play_pause"), "audio"},
      {intent("audio.key", "Mute"), ""},
      {intent("audio.key", "volume up"), ""},
      {intent("audio.key", ""), ""},
      {intent("app.launch", "calculator"), "apps"},
      {intent("app.launch", "terminal"), ""},
      {intent("app.launch", "paint "), ""},
      {intent("screen.lock", ""), "lock"},
      {intent("screen.lock", " "), ""},
      // Web addresses.
      {intent("browser.open", "https://example.com"), "browser"},
      {intent("browser.open", "https://example.com/a/b?q=1#top"), "browser"},
      {intent("browser.open", "https://example.com:8443/"), "browser"},
      {intent("browser.open", "https://[2001:db8::1]/x"), "browser"},
      {intent("browser.open", "https://example.com/" + std::string(2048 - 20, 'p')), "browser"},
      {intent("browser.open", "https://example.com/" + std::string(2049 - 20, 'p')), ""},
      {intent("browser.open", "http://example.com/"), ""},
      {intent("browser.open", "HTTPS://example.com/"), ""},
      {intent("browser.open", "https://user@example.com/"), ""},
      {intent("browser.open", "https://user:pw@example.com/"), ""},
      {intent("browser.open", "https:///path"), ""},
      {intent("browser.open", "https://:443/"), ""},
      {intent("browser.open", "https:example.com"), ""},
      {intent("browser.open", "https://example.com/a\nb"), ""},
      {intent("browser.open", "https://example.com/a\rb"), ""},
      {intent("browser.open", std::string("https://example.com/a\0b", 23)), ""},
      {intent("browser.open", "example.com"), ""},
      {intent("browser.open", ""), ""},
      // Local service tools.
      {local("services.local.status", descriptor("status", "")), "service_connections"},
      {local("services.local.read", descriptor("read", account)), "service_connections"},
      {local("services.local.draft", descriptor("draft", account)), "service_connections"},
      {local("services.local.result", descriptor("result", account)), "service_connections"},
      {local("services.local.status", descriptor("status", account)), ""},
      {local("services.local.read", descriptor("read", "")), ""},
      {local("services.local.read", descriptor("read", std::string(64, 'C'))), ""},
      {local("services.local.read", descriptor("draft", account)), ""},
      {local("services.local.read", descriptor("read", account, "short")), ""},
      {local("services.local.read", descriptor("read", account, "request 1")), ""},
      {local("services.local.read", descriptor("read", account, "request-1", 2)), ""},
      {local("services.local.write", descriptor("write", account)), ""},
      {local("services.local.read", R"({"version":1,"operation":"read","extra":1})"), ""},
      {local("services.local.read", "not json"), ""},
      {intent("services.local.status", descriptor("status", "")), ""},  // another device
      // Unknown actions, misspelt ones among them.
      {intent("file.reads", ""), ""},
      {intent("File.read", ""), ""},
      {intent("file.read ", ""), ""},
      {intent("shell.run", "ls"), ""},
      {intent("", ""), ""},
  };
  for (const auto& c : cases) {
    // The value is cut to 80 characters in the failure message because some rows carry more than
    // 8000.
    EXPECT_EQ(DesktopCategory(c.i), c.category) << c.i.action << " " << c.i.value.substr(0, 80);
  }
}

TEST(DesktopCategoryTest, ServiceToolValueLimit) {
  // A descriptor padded past 8192 bytes with white space is refused before
  // it is read.
  std::string d = descriptor("status", "");
  EXPECT_TRUE(IsLocalServiceToolIntent(local("services.local.status", d)));
  // Trailing white space does not change what JSON text means, so length alone separates this
  // value of 8192 bytes from the refused one of 8193.
  EXPECT_TRUE(IsLocalServiceToolIntent(local("services.local.status", d + std::string(8192 - d.size(), ' '))));
  EXPECT_FALSE(IsLocalServiceToolIntent(local("services.local.status", d + std::string(8193 - d.size(), ' '))));
}

// Every row starts from the same accepted file.read intent, applies its change and validates at
// its own time, so a failure points at the one rule named in the row.
TEST(DesktopIntentTest, ValidateWindowAndRecord) {
  struct Case {
    const char* name;
    void (*change)(DesktopIntent&);
    int64_t now;
    bool ok;
  };
  // The bounds are inclusive: a lifetime of 45, an issue time 5 seconds ahead and a clock equal to
  // expires all pass, and one second more fails. The rows with issued 0 and 1 use a clock of 5 and
  // an expiry of 10, so lifetime and skew hold in both and only the lower bound of issued decides.
  // The target of 101 characters is one over the identifier limit.
  const Case cases[] = {
      {"valid", [](DesktopIntent&) {}, kNow, true},
      {"45 seconds", [](DesktopIntent& i) { i.expires = i.issued + 45; }, kNow, true},
      {"46 seconds", [](DesktopIntent& i) { i.expires = i.issued + 46; }, kNow, false},
      {"issued 5 s ahead", [](DesktopIntent&) {}, kNow - 5, true},
      {"issued 6 s ahead", [](DesktopIntent&) {}, kNow - 6, false},
      {"last second", [](DesktopIntent&) {}, kNow + 30, true},
      {"expired", [](DesktopIntent&) {}, kNow + 31, false},
      {"expires at issue", [](DesktopIntent& i) { i.expires = i.issued; }, kNow, false},
      {"issued 0", [](DesktopIntent& i) { i.issued = 0, i.expires = 10; }, 5, false},
      {"issued 1", [](DesktopIntent& i) { i.issued = 1, i.expires = 10; }, 5, true},
      {"version 2", [](DesktopIntent& i) { i.version = 2; }, kNow, false},
      {"kind", [](DesktopIntent& i) { i.kind = "desktop"; }, kNow, false},
      {"network", [](DesktopIntent& i) { i.network = "net 1"; }, kNow, false},
      {"sender", [](DesktopIntent& i) { i.sender = ""; }, kNow, false},
      {"target", [](DesktopIntent& i) { i.target = std::string(101, 't'); }, kNow, false},
      {"id", [](DesktopIntent& i) { i.id = "a.b"; }, kNow, false},
      {"no category", [](DesktopIntent& i) { i.action = "file.reads"; }, kNow, false},
  };
  for (const auto& c : cases) {
    DesktopIntent i = intent("file.read", "/tmp");
    c.change(i);
    EXPECT_EQ(CodeOf([&] { i.Validate(c.now); }), c.ok ? "" : "desktop_request_denied") << c.name;
  }
}

TEST(DesktopIntentTest, OpenChecksSignatureThenIntent) {
  SecretBytes key = GenerateEd25519Key();
  // The 64-byte Ed25519 key ends with its public half, so the last 32 bytes are what a verifier
  // needs.
  const std::string pub = Encode(key.view().substr(32));
  SecretBytes other = GenerateEd25519Key();

  DesktopIntent i = intent("audio.key", "mute");
  Signed s = Sign(i, key.view());
  // The defaulted comparison covers all ten fields, so this also shows that none is lost or
  // altered between signing and opening.
  EXPECT_EQ(openDesktopAt(s, pub, kNow + 10), i);
  // Another signer's key, a changed body and a malformed key pass their
  // own codes through.
  EXPECT_EQ(CodeOf([&] { openDesktopAt(s, Encode(other.view().substr(32)), kNow); }), "bad_signature");
  // Keeps the old signature over a new body that still decodes as an intent, so the signature is
  // what gives the change away.
  Signed changed = s;
  changed.body = Encode(Canonical(intent("audio.key", "next")));
  EXPECT_EQ(CodeOf([&] { openDesktopAt(changed, pub, kNow); }), "bad_signature");
  // Three characters cannot be padded base64, so the key is refused while it is decoded.
  EXPECT_EQ(CodeOf([&] { openDesktopAt(s, "pub", kNow); }), "invalid_encoding");
  // A signed body that is not an intent is a strict decoding refusal.
  Signed notIntent = Sign(ServiceToolDescriptor{}, key.view());
  EXPECT_EQ(CodeOf([&] { openDesktopAt(notIntent, pub, kNow); }), "invalid_schema");
  // A well-signed intent that breaks its own rules, or is out of its window.
  EXPECT_EQ(CodeOf([&] { openDesktopAt(Sign(intent("audio.key", "MUTE"), key.view()), pub, kNow); }),
            "desktop_request_denied");
  // One second past expires, with a signature that still verifies.
  EXPECT_EQ(CodeOf([&] { openDesktopAt(s, pub, kNow + 31); }), "desktop_request_denied");
  // The system clock: an intent of long ago is refused.
  EXPECT_EQ(CodeOf([&] { OpenDesktop(s, pub); }), "desktop_request_denied");
}

}  // namespace
}  // namespace security
