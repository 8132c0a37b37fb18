/*
 * Signs contexts under a sample policy and compares the outcome with an expected refusal code,
 * where an empty code means the context was signed. Two builders give contexts that pass at kNow;
 * the table tests change a fresh copy for each row, so the result comes from that change or from
 * the clock the row passes. The other tests cover the signed bytes, the form of the audience and
 * the order of the policy, signer and audience checks.
 */
#include "security/session_proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "security/request_fixture.h"

namespace security {
namespace {

using testing::kNow;
using testing::Keys;

constexpr std::string_view kAudience = "https://app.example.test/";

// The nonce rule takes exactly 32 decoded bytes: the tables refuse 31 and 33. The value is fixed,
// so two contexts built from one policy are identical.
std::string nonce32() { return EncodeURL(std::string(32, '\x07')); }

// Builds a context that is signed at kNow when left unchanged. The bind purpose needs loginDevice
// to equal device, so both come from the policy; a row that wants a different login device and
// still a signature has to switch to restore.
SessionContext session(const LocalPolicy& p) {
  SessionContext c;
  c.version = 1;
  c.kind = "session";
  c.purpose = "bind";
  c.audience = std::string(kAudience);
  c.network = "net-1";
  c.device = p.device;
  c.loginDevice = p.device;
  c.requestID = "request-00000001";
  c.nonce = nonce32();
  c.generation = 1;
  c.resultKeyHash = Hash("result key");
  c.issued = kNow;
  // The 60 seconds are the full allowed lifetime, so one second more is refused. The end is
  // exclusive: at kNow + 59 the context is still signed, at kNow + 60 it counts as expired.
  c.expires = kNow + 60;
  return c;
}

RememberedContext remembered(const LocalPolicy& p) {
  RememberedContext c;
  c.version = 1;
  c.kind = "remembered-session";
  c.purpose = "login";
  c.audience = std::string(kAudience);
  c.network = "net-1";
  c.device = p.device;
  c.requestID = "request-00000001";
  // Must be the policy's own device key; a row that puts another key here is refused.
  c.publicKey = p.deviceKey;
  c.nonce = nonce32();
  // Zero is a valid generation here, unlike in a session context, where the lowest is 1.
  c.generation = 0;
  c.resultKeyHash = Hash("result key");
  c.issued = kNow;
  c.expires = kNow + 60;
  return c;
}

// Members are initialized in the order they are declared, and both the policy and the signer are
// built from keys. Keys must therefore stay first. Sharing them also makes the signer match the
// policy's device key.
struct Rig {
  Keys keys;
  LocalPolicy policy = testing::samplePolicy(keys);
  Ed25519Signer signer{keys.device.view()};
};

TEST(SessionProof, SignsTheExactContextWithTheDeviceKey) {
  Rig r;
  SessionContext c = session(r.policy);
  Signed s = SignSession(c, r.policy, kAudience, &r.signer, kNow);
  EXPECT_EQ(verifiedBody(s, r.policy.deviceKey), Canonical(c));
  SessionContext back;
  openSigned(s, r.policy.deviceKey, back);
  EXPECT_EQ(Canonical(back), Canonical(c));

  RememberedContext m = remembered(r.policy);
  Signed t = SignRemembered(m, r.policy, kAudience, &r.signer, kNow);
  EXPECT_EQ(verifiedBody(t, r.policy.deviceKey), Canonical(m));
  // The signed bytes carry the fields in their declared order.
  const std::string body = Canonical(m);
  // With position 0, rfind can match only at the start, so this is a prefix test. A writer that
  // sorted the names would begin with audience and fail here.
  EXPECT_EQ(body.rfind("{\"version\":1,\"kind\":\"remembered-session\",\"purpose\":\"login\",\"audience\":", 0), 0u)
      << body;
  EXPECT_LT(body.find("\"request_id\""), body.find("\"public_key\""));
  EXPECT_LT(body.find("\"public_key\""), body.find("\"nonce\""));
}

struct SessionCase {
  const char* name;
  std::function<void(SessionContext&)> change;
  int64_t now;
  const char* code;  // "" = signed
};

TEST(SessionProof, SessionRules) {
  Rig r;
  // Rows at a limit keep the other fields valid so that one rule decides. The row with issued 0
  // runs at time 10 and expires at 30, so its window holds the clock and only the zero is left to
  // refuse. The row issued one second ahead lasts just 29 seconds, which shows that a session
  // context gets no clock skew.
  const std::vector<SessionCase> cases = {
      {"restore", [](SessionContext& c) { c.purpose = "restore"; c.loginDevice = "phone-2"; }, kNow, ""},
      {"last second", [](SessionContext&) {}, kNow + 59, ""},
      {"issued one second ahead", [](SessionContext& c) { c.issued = kNow + 1; c.expires = kNow + 30; }, kNow,
       "session_context_denied"},
      {"expired", [](SessionContext&) {}, kNow + 60, "session_context_denied"},
      {"61 seconds long", [](SessionContext& c) { c.expires = kNow + 61; }, kNow, "session_context_denied"},
      {"issued 0", [](SessionContext& c) { c.issued = 0; c.expires = 30; }, 10, "session_context_denied"},
      {"generation 0", [](SessionContext& c) { c.generation = 0; }, kNow, "session_context_denied"},
      {"generation 2^53", [](SessionContext& c) { c.generation = uint64_t(kMaxSafeInteger) + 1; }, kNow,
       "session_context_denied"},
      {"generation 2^53-1", [](SessionContext& c) { c.generation = uint64_t(kMaxSafeInteger); }, kNow, ""},
      {"version 2", [](SessionContext& c) { c.version = 2; }, kNow, "session_context_denied"},
      {"kind", [](SessionContext& c) { c.kind = "remembered-session"; }, kNow, "session_context_denied"},
      {"purpose login", [](SessionContext& c) { c.purpose = "login"; }, kNow, "session_context_denied"},
      {"other audience", [](SessionContext& c) { c.audience = "https://other.example.test/"; }, kNow,
       "session_context_denied"},
      {"unknown network", [](SessionContext& c) { c.network = "net-2"; }, kNow, "session_context_denied"},
      {"other device", [](SessionContext& c) { c.device = "device-2"; }, kNow, "session_context_denied"},
      {"login device not an id", [](SessionContext& c) { c.loginDevice = "a b"; }, kNow, "session_context_denied"},
      {"request id 15", [](SessionContext& c) { c.requestID = std::string(15, 'r'); }, kNow,
       "session_context_denied"},
      {"request id 16", [](SessionContext& c) { c.requestID = std::string(16, 'r'); }, kNow, ""},
      {"request id 80", [](SessionContext& c) { c.requestID = std::string(80, 'r'); }, kNow, ""},
      {"request id 81", [](SessionContext& c) { c.requestID = std::string(81, 'r'); }, kNow,
       "session_context_denied"},
      {"nonce 31 bytes", [](SessionContext& c) { c.nonce = EncodeURL(std::string(31, 'n')); }, kNow,
       "session_context_denied"},
      {"nonce padded", [](SessionContext& c) { c.nonce += "="; }, kNow, "session_context_denied"},
      {"nonce standard alphabet", [](SessionContext& c) { c.nonce = EncodeURL(std::string(32, '\xfb')); std::replace(c.nonce.begin(), c.nonce.end(), '-', '+'); }, kNow,
       "session_context_denied"},
      {"result key hash uppercase", [](SessionContext& c) { c.resultKeyHash[0] = 'A'; }, kNow,
       "session_context_denied"},
      {"bind from another login device", [](SessionContext& c) { c.loginDevice = "phone-2"; }, kNow,
       "session_binding_identity_mismatch"},
      // Every rule of the context comes before the binding identity.
      {"bind mismatch and expired", [](SessionContext& c) { c.loginDevice = "phone-2"; }, kNow + 60,
       "session_context_denied"},
  };
  for (const auto& tc : cases) {
    SessionContext c = session(r.policy);
    tc.change(c);
    EXPECT_EQ(CodeOf([&] { SignSession(c, r.policy, kAudience, &r.signer, tc.now); }), tc.code) << tc.name;
  }
}

struct RememberedCase {
  const char* name;
  std::function<void(RememberedContext&)> change;
  int64_t now;
  const char* code;
};

TEST(SessionProof, RememberedRules) {
  Rig r;
  // The skew widens both ends of the window. With expires at kNow - 119 the limit becomes kNow + 1
  // and the context is signed; with kNow - 120 it becomes kNow itself and the context is refused.
  // Those rows last 41 and 40 seconds, so the lifetime rule plays no part. At time 0 the context
  // is issued only 1 second ahead, within the skew, so the clock value itself is refused.
  const std::vector<RememberedCase> cases = {
      {"issued 120 s ahead", [](RememberedContext& c) { c.issued = kNow + 120; c.expires = kNow + 150; }, kNow, ""},
      {"issued 121 s ahead", [](RememberedContext& c) { c.issued = kNow + 121; c.expires = kNow + 150; }, kNow,
       "remembered_context_denied"},
      {"expired 119 s ago", [](RememberedContext& c) { c.issued = kNow - 160; c.expires = kNow - 119; }, kNow, ""},
      {"expired 120 s ago", [](RememberedContext& c) { c.issued = kNow - 160; c.expires = kNow - 120; }, kNow,
       "remembered_context_denied"},
      {"61 seconds long", [](RememberedContext& c) { c.expires = kNow + 61; }, kNow, "remembered_context_denied"},
      {"now 0", [](RememberedContext& c) { c.issued = 1; c.expires = 2; }, 0, "remembered_context_denied"},
      {"generation 0", [](RememberedContext& c) { c.generation = 0; }, kNow, ""},
      {"generation 2^53", [](RememberedContext& c) { c.generation = uint64_t(kMaxSafeInteger) + 1; }, kNow,
       "remembered_context_denied"},
      {"bridge", [](RememberedContext& c) { c.purpose = "bridge"; }, kNow, ""},
      {"purpose restore", [](RememberedContext& c) { c.purpose = "restore"; }, kNow, "remembered_context_denied"},
      {"kind session", [](RememberedContext& c) { c.kind = "session"; }, kNow, "remembered_context_denied"},
      {"other public key", [](RememberedContext& c) { c.publicKey = Encode(std::string(32, 'k')); }, kNow,
       "remembered_context_denied"},
      {"unknown network", [](RememberedContext& c) { c.network = "net-2"; }, kNow, "remembered_context_denied"},
      {"other device", [](RememberedContext& c) { c.device = "device-2"; }, kNow, "remembered_context_denied"},
      {"request id 81", [](RememberedContext& c) { c.requestID = std::string(81, 'r'); }, kNow,
       "remembered_context_denied"},
      {"nonce 33 bytes", [](RememberedContext& c) { c.nonce = EncodeURL(std::string(33, 'n')); }, kNow,
       "remembered_context_denied"},
      {"other audience", [](RememberedContext& c) { c.audience = "https://app.example.test/x/"; }, kNow,
       "remembered_context_denied"},
  };
  for (const auto& tc : cases) {
    RememberedContext c = remembered(r.policy);
    tc.change(c);
    EXPECT_EQ(CodeOf([&] { SignRemembered(c, r.policy, kAudience, &r.signer, tc.now); }), tc.code) << tc.name;
  }
}

TEST(SessionProof, Audiences) {
  Rig r;
  // The scheme part takes 8 bytes and the closing slash 1, so 2039 letters bring the URL to
  // exactly 2048, the longest a session audience may be.
  const std::string longHost = "https://" + std::string(2048 - 9, 'a') + "/";
  ASSERT_EQ(longHost.size(), 2048u);
  struct Case {
    std::string audience;
    bool ok;
  };
  // The query and fragment rows still end with a slash, so the rule about the ending cannot be
  // what refuses them. The row with a port but no host shows that a port alone does not make a
  // host name.
  const std::vector<Case> cases = {
      {"https://app.example.test/", true},
      {"https://app.example.test:8443/login/", true},
      {"https://[::1]:8443/", true},
      {"https://app.example.test", false},
      {"https://app.example.test/login", false},
      {"https://app.example.test/?x=1/", false},
      {"https://app.example.test/#frag/", false},
      {"https://user@app.example.test/", false},
      {"http://app.example.test/", false},
      {"HTTPS://app.example.test/", false},
      {"https:///", false},
      {"https://:8443/", false},
      {"https://app.example.test:/", false},
      {"https://app example.test/", false},
      {longHost, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(audienceOK(tc.audience), tc.ok) << tc.audience;
    SessionContext s = session(r.policy);
    // The context carries the same text as the audience argument; otherwise a well-formed audience
    // would be refused as a mismatch with session_context_denied.
    s.audience = tc.audience;
    RememberedContext m = remembered(r.policy);
    m.audience = tc.audience;
    EXPECT_EQ(CodeOf([&] { SignSession(s, r.policy, tc.audience, &r.signer, kNow); }),
              tc.ok ? "" : "invalid_session_audience")
        << tc.audience;
    EXPECT_EQ(CodeOf([&] { SignRemembered(m, r.policy, tc.audience, &r.signer, kNow); }),
              tc.ok ? "" : "invalid_audience")
        << tc.audience;
  }
  // A session audience may be 2048 bytes at most; a remembered one has no cap.
  const std::string tooLong = "https://" + std::string(2049 - 9, 'a') + "/";
  SessionContext s = session(r.policy);
  s.audience = tooLong;
  EXPECT_EQ(CodeOf([&] { SignSession(s, r.policy, tooLong, &r.signer, kNow); }), "invalid_session_audience");
  RememberedContext m = remembered(r.policy);
  m.audience = tooLong;
  EXPECT_EQ(CodeOf([&] { SignRemembered(m, r.policy, tooLong, &r.signer, kNow); }), "");
}

// The calls break several rules at once, and the code that comes back shows which check runs
// first: the policy, then a null signer, then the signer's key, and only later the audience.
// Reordering the checks would change the codes that callers see.
TEST(SessionProof, PolicyAndSignerComeFirst) {
  Rig r;
  Keys other;
  Ed25519Signer stranger(other.device.view());
  SessionContext s = session(r.policy);
  RememberedContext m = remembered(r.policy);
  s.audience = m.audience = "not a url";  // later steps would refuse too

  EXPECT_EQ(CodeOf([&] { SignSession(s, r.policy, "not a url", nullptr, kNow); }), "invalid_signer");
  EXPECT_EQ(CodeOf([&] { SignRemembered(m, r.policy, "not a url", nullptr, kNow); }), "invalid_signer");
  EXPECT_EQ(CodeOf([&] { SignSession(s, r.policy, "not a url", &stranger, kNow); }), "device_signer_mismatch");
  EXPECT_EQ(CodeOf([&] { SignRemembered(m, r.policy, "not a url", &stranger, kNow); }), "device_signer_mismatch");

  LocalPolicy broken = r.policy;
  broken.version = 2;
  // The expected code is read from Validate itself, so the test does not depend on its wording.
  // The assertion that follows rules out an empty code, which would mean that the broken policy
  // was accepted.
  const std::string policyCode = CodeOf([&] { broken.Validate(); });
  ASSERT_NE(policyCode, "");
  EXPECT_EQ(CodeOf([&] { SignSession(s, broken, "not a url", nullptr, kNow); }), policyCode);
  EXPECT_EQ(CodeOf([&] { SignRemembered(m, broken, "not a url", nullptr, kNow); }), policyCode);
}

}  // namespace
}  // namespace security
