/*
 * Starts from one accepted sample and applies a small change per case, so that a refusal code can
 * be put down to that change. The first tests call Validate on a changed policy and compare the
 * canonical text and the hash of policies. The later ones share a Scenario that holds keys,
 * policy, grant, command and payload; it signs the request only when a result is asked for, so
 * edits must come before that call. Results are compared as code text, and empty text stands for
 * acceptance. Limits are tried on both sides where the accepted edge matters, such as 128 and 129
 * pins.
 */
#include "security/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "security/request_fixture.h"

namespace security {
namespace {

using testing::Keys;
using testing::kNow;

// "<prefix><i>", built by appending: GCC 12 at -O3 misreads the insert at
// the front that `literal + std::to_string(i)` makes as an overlapping copy.
std::string numberedName(const char* prefix, int i) {
  std::string name = prefix;
  name += std::to_string(i);
  return name;
}

// Gives the refusal code of the structural check, or empty text when Validate throws nothing, so
// acceptance and refusal can be compared in the same way.
std::string validateCode(const LocalPolicy& p) {
  return CodeOf([&] { p.Validate(); });
}

TEST(Validate, PolicyShapes) {
  Keys k;
  const LocalPolicy base = testing::samplePolicy(k);
  // The unchanged sample must pass first. Otherwise a case below could get its code from the
  // sample and not from its own change.
  EXPECT_EQ(validateCode(base), "");

  // Sixty-four lowercase hex digits, a shape accepted both for pins and for task providers. The
  // uppercase pin case has the same length and differs in its last character alone.
  auto fullHash = std::string(64, 'a');
  // `change` edits a private copy of the sample, and `name` appears in the failure message, since
  // the cases share one assertion.
  struct Case {
    const char* name;
    std::function<void(LocalPolicy&)> change;
    const char* code;
  } cases[] = {
      {"version 2", [](LocalPolicy& p) { p.version = 2; }, "invalid_local_policy"},
      {"bad device", [](LocalPolicy& p) { p.device = "dev ice"; }, "invalid_local_policy"},
      {"revision 0", [](LocalPolicy& p) { p.revision = 0; }, "invalid_local_policy"},
      {"revision 2^53", [](LocalPolicy& p) { p.revision = 9007199254740992u; }, "invalid_local_policy"},
      {"no networks", [](LocalPolicy& p) { p.networks.clear(); }, "invalid_local_policy"},
      {"short device key", [](LocalPolicy& p) { p.deviceKey = Encode("short"); }, "invalid_local_policy"},
      {"33 networks",
       [](LocalPolicy& p) {
         // The 32 added names n0 to n31 join the sample's net-1, which makes 33 networks, one more
         // than the accepted edge at the end of this test.
         for (int i = 0; i < 32; ++i) p.networks[numberedName("n", i)] = p.networks["net-1"];
       },
       "invalid_local_policy"},
      {"bad network id", [](LocalPolicy& p) { p.networks["bad id"] = p.networks["net-1"]; }, "invalid_local_policy"},
      {"bad owner key", [](LocalPolicy& p) { p.networks["net-1"].ownerKey = "x"; }, "invalid_local_policy"},
      {"duplicate writer action",
       [](LocalPolicy& p) { p.networks["net-1"].writerActions = {"a.b", "a.b"}; }, "invalid_local_policy"},
      {"grant with bad key",
       [](LocalPolicy& p) { p.networks["net-1"].grants["bad key"] = p.networks["net-1"].grants["grant-1"]; },
       "invalid_local_policy"},
      {"grant revision 0", [](LocalPolicy& p) { p.networks["net-1"].grants["grant-1"].revision = 0; },
       "invalid_local_policy"},
      {"grant without actions", [](LocalPolicy& p) { p.networks["net-1"].grants["grant-1"].actions.clear(); },
       "invalid_local_policy"},
      {"grant resource not an id",
       [](LocalPolicy& p) { p.networks["net-1"].grants["grant-1"].resources = {"a.b"}; }, "invalid_local_policy"},
      {"grant window reversed",
       [](LocalPolicy& p) { p.networks["net-1"].grants["grant-1"].notBefore = kNow + 7200; },
       "invalid_local_policy"},
      {"129 pins",
       [&](LocalPolicy& p) {
         // One pin more than the 128 accepted below. The pin values are well formed, so only their
         // count can be refused.
         for (int i = 0; i < 129; ++i) p.networks["net-1"].enrollmentPins[numberedName("peer", i)] = fullHash;
       },
       "invalid_enrollment_pins"},
      {"uppercase pin",
       [](LocalPolicy& p) { p.networks["net-1"].enrollmentPins["peer"] = std::string(63, 'a') + "A"; },
       "invalid_enrollment_pins"},
      {"fencing without managed writer",
       [&](LocalPolicy& p) {
         // The provider is well formed and present, so the missing managed writer is the one thing
         // left to refuse.
         p.networks["net-1"].taskFencing = true;
         p.networks["net-1"].taskProviders["codex"] = fullHash;
       },
       "invalid_task_policy"},
      {"fencing without providers",
       [](LocalPolicy& p) {
         // The reverse of the case before: the managed writer is on, but there is no provider to
         // fence with.
         p.networks["net-1"].taskFencing = true;
         p.networks["net-1"].managedWriter = true;
       },
       "invalid_task_policy"},
      {"fencing with 17 providers",
       [&](LocalPolicy& p) {
         // Both conditions of task fencing are met here, and p0 to p16 make seventeen providers.
         // The twenty providers accepted at the end of the test show that this limit applies only
         // while fencing is on.
         p.networks["net-1"].taskFencing = true;
         p.networks["net-1"].managedWriter = true;
         for (int i = 0; i < 17; ++i) p.networks["net-1"].taskProviders[numberedName("p", i)] = fullHash;
       },
       "invalid_task_policy"},
      {"malformed provider", [](LocalPolicy& p) { p.networks["net-1"].taskProviders["p"] = "abc"; },
       "invalid_task_policy"},
  };
  for (const auto& c : cases) {
    // Each case works on a fresh copy, so no change carries over into the next one.
    LocalPolicy p = base;
    c.change(p);
    EXPECT_EQ(validateCode(p), c.code) << c.name;
  }

  // Accepted edges: 32 networks, 128 pins, more than 16 providers without
  // task fencing, a disabled grant.
  LocalPolicy p = base;
  // With net-1 the 31 added names make exactly 32 networks. The copies are taken before the pins
  // and providers are added, so net-1 alone carries those edges.
  for (int i = 0; i < 31; ++i) p.networks[numberedName("n", i)] = p.networks["net-1"];
  for (int i = 0; i < 128; ++i) p.networks["net-1"].enrollmentPins[numberedName("peer", i)] = fullHash;
  for (int i = 0; i < 20; ++i) p.networks["net-1"].taskProviders[numberedName("p", i)] = fullHash;
  p.networks["net-1"].grants["grant-1"].enabled = false;
  EXPECT_EQ(validateCode(p), "");
}

TEST(PolicyHash, IndependentOfFileSpelling) {
  Keys k;
  LocalPolicy p = testing::samplePolicy(k);
  // A second network gives the file an order that can change. Both networks have the same content,
  // so the single text `a` serves for either.
  p.networks["net-0"] = p.networks["net-1"];
  std::string canonical = Canonical(p);
  // Re-spell the file with the networks in the other order and white space.
  std::string a = Canonical(p.networks["net-0"]);
  // The top-level members are also moved: networks comes first and device_key last, unlike in
  // fields(). The literal revision, version and device repeat the values of the sample policy, so
  // a change to those in the fixture must be made here too.
  std::string reordered = R"({ "networks": {"net-1": )" + a + R"(, "net-0": )" + a + R"(}, "revision": 7, "version": 1,)" +
                          R"( "device": "device-1", "device_key": ")" + p.deviceKey + "\"}";
  LocalPolicy back = Strict<LocalPolicy>(reordered);
  // The hash has to depend on the decoded values and not on the text they were read from. The
  // canonical text is compared as well, which shows where the equal hashes come from.
  EXPECT_EQ(policyHash(back), policyHash(p));
  EXPECT_EQ(Canonical(back), canonical);
}

// The four members marked omitEmpty vanish when unset, while the others are written even when
// empty, with null for an unset map or list. The policy hash is taken over this form, so a change
// in what is omitted would alter the hash of a policy that has not changed.
TEST(NetworkPolicy, OmitsEmptyLeadingFields) {
  NetworkPolicy n;
  n.ownerKey = "k";
  EXPECT_EQ(Canonical(n), R"({"owner_key":"k","grants":null,"writer":{"subject":"","epoch":0,"expires":0},"writer_actions":null})");
}

// One request scenario: keys, policy, grant, command and payload that a case
// may change before the request is signed and verified.
struct Scenario {
  // Members are initialised in the order of declaration, so `k` must stay ahead of the policy and
  // the grant, and `payload` ahead of the command that is built from it.
  Keys k;
  LocalPolicy policy = testing::samplePolicy(k);
  Grant grant = testing::sampleGrant(k);
  std::string payload = R"({"path":"README.md"})";
  Command command = testing::sampleCommand(payload);

  // Signs at the time of the call, so an edited grant or command still carries a matching
  // signature and is refused for its content. A payload edited after construction no longer fits
  // the command, which is how the hash mismatch case works.
  std::string verifyCode(int64_t now = kNow) {
    Request r = testing::signRequest(k, grant, command);
    return CodeOf([&] { Verify(r, policy, payload, now); });
  }
};

// Deriving from Scenario lets the test bodies use its members directly. The framework builds a new
// fixture for each test, so edits stay within one test.
class VerifyTest : public ::testing::Test, public Scenario {};

TEST_F(VerifyTest, ValidRequestIsStable) {
  Request r = testing::signRequest(k, grant, command);
  Verified a = Verify(r, policy, payload, kNow);
  Verified b = Verify(r, policy, payload, kNow);
  EXPECT_EQ(a.requestHash, requestHash(r));
  EXPECT_EQ(a.requestHash, b.requestHash);
  EXPECT_EQ(a.policyHash, policyHash(policy));
  EXPECT_EQ(a.policyHash, b.policyHash);
  EXPECT_EQ(Canonical(a.command), Canonical(command));
}

// The identity point as a public key, and a signature that verifies under
// it for every message without any private key.
const std::string kIdentityKey = Encode(std::string(1, '\1') + std::string(31, '\0'));
// The signature is R, the identity point as a 1 and 31 zero bytes, followed by S, 32 zero bytes.
// With the identity as key A, the equation S·B = R + h·A has the identity on both sides, whatever
// value h takes from the body.
Signed forged(const std::string& body) {
  return Signed{Encode(body), Encode(std::string(1, '\1') + std::string(63, '\0'))};
}

TEST_F(VerifyTest, SmallOrderKeysAreRefused) {
  // The forgery is real: the raw verifier accepts it.
  ASSERT_TRUE(ed25519VerifyUncached(Decode(kIdentityKey, 32), "any bytes",
                                    Decode(forged("x").signature, 64)));

  // Each policy copy has one bad key, the owner's here and the device's below, so both checks in
  // Validate are reached separately.
  LocalPolicy ownerless = policy;
  ownerless.networks["net-1"].ownerKey = kIdentityKey;
  EXPECT_EQ(CodeOf([&] { ownerless.Validate(); }), "invalid_local_policy");
  LocalPolicy deviceless = policy;
  deviceless.deviceKey = kIdentityKey;
  EXPECT_EQ(CodeOf([&] { deviceless.Validate(); }), "invalid_local_policy");

  // A grant naming the identity as subject key, and a command forged under
  // it.
  grant.subjectKey = kIdentityKey;
  // The owner signs this grant properly, so what remains to be refused is the subject key it
  // names. The code is invalid_encoding and not bad_signature: the key is turned down as a key.
  Request r{Sign(grant, k.owner.view()), forged(Canonical(command))};
  EXPECT_EQ(CodeOf([&] { Verify(r, policy, payload, kNow); }), "invalid_encoding");
  // Any envelope pinned to such a key.
  EXPECT_EQ(CodeOf([&] { verifiedBody(forged("x"), kIdentityKey); }), "invalid_encoding");
}

// The cases follow the stages of verification: policy, payload, network, grant, command, local
// grant and writer. A change can break several rules, and the first failing step gives the code.
// Thus a command for net-2 ends in network_denied although its grant also names another network.
// Expiry is exclusive: a grant or command whose expiry equals the current time is refused.
TEST_F(VerifyTest, RefusalsByStep) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> change;
    const char* code;
  } cases[] = {
      {"invalid policy", [](Scenario& t) { t.policy.version = 0; }, "invalid_local_policy"},
      {"payload too large", [](Scenario& t) { t.payload = std::string(65537, 'x'); }, "invalid_context"},
      {"unknown network", [](Scenario& t) { t.command.network = "net-2"; }, "network_denied"},
      {"grant by another key",
       [](Scenario& t) { t.policy.networks["net-1"].ownerKey = Keys::publicOf(t.k.subject); }, "bad_signature"},
      {"grant of another network", [](Scenario& t) { t.grant.network = "net-2"; }, "grant_denied"},
      {"grant for another device", [](Scenario& t) { t.grant.target = "device-2"; }, "grant_denied"},
      {"grant kind", [](Scenario& t) { t.grant.kind = "command"; }, "grant_denied"},
      {"grant expired", [](Scenario& t) { t.grant.expires = kNow; }, "grant_denied"},
      {"grant not yet valid", [](Scenario& t) { t.grant.notBefore = kNow + 1; }, "grant_denied"},
      {"grant duplicate action", [](Scenario& t) { t.grant.actions = {"files.write", "files.write"}; },
       "grant_denied"},
      {"command by another key",
       [](Scenario& t) { t.grant.subjectKey = Keys::publicOf(t.k.device); }, "bad_signature"},
      {"command for another subject", [](Scenario& t) { t.command.subject = "other"; }, "command_denied"},
      {"command for another device", [](Scenario& t) { t.command.target = "device-2"; }, "command_denied"},
      {"command of another grant revision", [](Scenario& t) { t.command.grantRevision = 4; }, "command_denied"},
      {"payload hash mismatch", [](Scenario& t) { t.payload += " "; }, "command_denied"},
      {"window of 61 seconds", [](Scenario& t) { t.command.expires = t.command.issued + 61; }, "command_denied"},
      {"now at expiry", [](Scenario& t) { t.command.expires = kNow; }, "command_denied"},
      {"issued in the future", [](Scenario& t) { t.command.issued = kNow + 1; }, "command_denied"},
      {"issued before grant", [](Scenario& t) { t.grant.notBefore = t.command.issued + 1; }, "command_denied"},
      {"epoch beyond 2^53-1", [](Scenario& t) { t.command.epoch = 9007199254740992u; }, "command_denied"},
      {"no local grant", [](Scenario& t) { t.policy.networks["net-1"].grants.clear(); }, "local_grant_denied"},
      {"disabled local grant", [](Scenario& t) { t.policy.networks["net-1"].grants["grant-1"].enabled = false; },
       "local_grant_denied"},
      {"local grant revision", [](Scenario& t) { t.policy.networks["net-1"].grants["grant-1"].revision = 4; },
       "local_grant_denied"},
      {"local grant subject", [](Scenario& t) { t.policy.networks["net-1"].grants["grant-1"].subject = "x"; },
       "local_grant_denied"},
      {"local grant ends before command",
       [](Scenario& t) { t.policy.networks["net-1"].grants["grant-1"].expires = t.command.expires - 1; },
       "local_grant_denied"},
      {"action not locally granted",
       [](Scenario& t) { t.policy.networks["net-1"].grants["grant-1"].actions = {"files.read"}; },
       "local_grant_denied"},
      {"action not in signed grant", [](Scenario& t) { t.grant.actions = {"files.read"}; }, "local_grant_denied"},
      {"resource not in signed grant", [](Scenario& t) { t.grant.resources = {"other"}; }, "local_grant_denied"},
      {"writer action without writer",
       [](Scenario& t) { t.policy.networks["net-1"].writerActions = {"files.write"}; }, "writer_denied"},
      {"managed writer without lease", [](Scenario& t) { t.policy.networks["net-1"].managedWriter = true; },
       "writer_denied"},
  };
  for (const auto& c : cases) {
    // A new scenario per case keeps the edits apart. The change has to come before verifyCode,
    // which does the signing.
    Scenario s;
    c.change(s);
    EXPECT_EQ(s.verifyCode(), c.code) << c.name;
  }
  // The fixture's own scenario is unchanged, so the time alone is refused: zero, and then 2^53, a
  // value also refused as a policy revision and as a command epoch.
  EXPECT_EQ(verifyCode(0), "invalid_context");
  EXPECT_EQ(verifyCode(9007199254740992), "invalid_context");
}

TEST_F(VerifyTest, WriterFence) {
  // A reference into the fixture's policy, so the edits below reach the next verifyCode call.
  NetworkPolicy& n = policy.networks["net-1"];
  n.managedWriter = true;
  // Reserved actions are never fenced: epoch 0 passes.
  command.action = "security.writer.acquire";
  // Passing also requires the sample grants to list this action; otherwise the local grant step
  // would refuse it before the writer matters.
  EXPECT_EQ(verifyCode(), "");

  command.action = "files.write";
  command.epoch = 5;
  // The lease matches in subject and epoch and ends in the same second as the command, which is
  // still enough.
  n.writer = Writer{"agent", 5, command.expires};
  EXPECT_EQ(verifyCode(), "");
  n.writer.expires = command.expires - 1;  // command outlives the lease by a second
  EXPECT_EQ(verifyCode(), "writer_denied");
  // The lease is at epoch 4 while the command names 5. The next case restores the epoch and
  // changes the subject, so each part is shown to count by itself.
  n.writer = Writer{"agent", 4, command.expires};
  EXPECT_EQ(verifyCode(), "writer_denied");
  n.writer = Writer{"someone", 5, command.expires};
  EXPECT_EQ(verifyCode(), "writer_denied");
  // Equal epochs do not suffice when they are zero: an epoch of 0 never satisfies the fence, even
  // with the right subject and expiry.
  n.writer = Writer{"agent", 0, command.expires};
  command.epoch = 0;
  EXPECT_EQ(verifyCode(), "writer_denied");

  // Without a managed writer and with no writer actions nothing is fenced.
  n.managedWriter = false;
  // The same command and writer that were just refused now pass, so the refusal came from the
  // fence alone.
  EXPECT_EQ(verifyCode(), "");
}

TEST_F(VerifyTest, AnyChangedEnvelopeByteIsRefused) {
  Request good = testing::signRequest(k, grant, command);
  // Which code appears depends on the byte. A changed body may stop being valid base64, JSON or
  // schema, or name an unknown network, before its signature is checked; otherwise the signature
  // fails.
  const std::set<std::string> allowed = {"invalid_encoding", "bad_signature", "invalid_json", "invalid_schema",
                                         "oversize", "network_denied", "duplicate_or_invalid_key", "trailing_json",
                                         "json_limits"};
  // These point into `good`, which stays intact. The loop finds the same member in the copy `r` by
  // comparing addresses, and the replacement letter always differs from the old one: an A becomes
  // B, anything else becomes A.
  std::string* texts[] = {&good.grant.body, &good.grant.signature, &good.command.body, &good.command.signature};
  for (std::string* text : texts) {
    for (size_t i = 0; i < text->size(); ++i) {
      Request r = good;
      std::string* t = text == &good.grant.body        ? &r.grant.body
                        : text == &good.grant.signature ? &r.grant.signature
                        : text == &good.command.body    ? &r.command.body
                                                        : &r.command.signature;
      (*t)[i] = (*t)[i] == 'A' ? 'B' : 'A';
      std::string code = CodeOf([&] { Verify(r, policy, payload, kNow); });
      EXPECT_TRUE(allowed.count(code)) << "byte " << i << " gave " << code;
    }
  }
}

}  // namespace
}  // namespace security
