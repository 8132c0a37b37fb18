/*
 * Exercises signing, opening and list checks through the refusal codes they give, where an empty
 * code means that nothing was thrown. Most cases break one thing in an otherwise good input, so
 * the expected code points to a single check. The DecodedRequest test uses openSigned and Strict
 * as its reference and compares codes call by call, instead of listing them again.
 */
#include "security/protocol.h"

#include <gtest/gtest.h>

#include "security/request_fixture.h"

namespace security {
namespace {

using testing::Keys;

// A signer whose public key or signature can be made wrong.
class FakeSigner : public Signer {
 public:
  std::string key;
  // Replaceable between checks, so one fake can sign properly, throw, or sign with another key.
  std::function<std::string(std::string_view)> signFn;
  std::string publicKey() const override { return key; }
  std::string sign(std::string_view m) const override { return signFn(m); }
};

// The smallest record that can be signed: one text field, which makes body sizes easy to set and
// malformed bodies easy to write by hand.
struct Text {
  std::string text;
  static constexpr auto fields() { return std::tuple{json::field("text", &Text::text)}; }
};

TEST(Sign, SignsExactCanonicalBytesAndOpens) {
  Keys k;
  Grant g = testing::sampleGrant(k);
  Signed s = Sign(g, k.owner.view());
  EXPECT_EQ(Decode(s.body, -1), Canonical(g));
  Grant back;
  openSigned(s, Keys::publicOf(k.owner), back);
  // Grant has no equality operator, so the canonical texts are compared.
  EXPECT_EQ(Canonical(back), Canonical(g));
}

TEST(Sign, BodySizeLimit) {
  Keys k;
  // {"text":"..."} has 11 bytes around the text.
  Text t{std::string(kMaxSignedBody - 11, 'a')};
  // The text is 131072 - 11 = 131061 letters long. This assertion guards that sum, so the next two
  // checks sit exactly at the limit and one byte over it.
  ASSERT_EQ(Canonical(t).size(), kMaxSignedBody);
  EXPECT_NO_THROW(Sign(t, k.owner.view()));
  t.text += 'a';
  EXPECT_EQ(CodeOf([&] { Sign(t, k.owner.view()); }), "invalid_body");
}

TEST(Sign, SignerChecks) {
  Keys k;
  Text t{"x"};
  // One byte short of the 64 that Sign requires, so it is refused before a signer is built.
  EXPECT_EQ(CodeOf([&] { Sign(t, k.owner.view().substr(0, 63)); }), "invalid_signer");
  EXPECT_EQ(CodeOf([&] { SignWith(t, static_cast<const Signer*>(nullptr)); }), "invalid_signer");

  Ed25519Signer real(k.owner.view());
  FakeSigner fake;
  // The key is cut to 31 bytes while signFn still signs properly, which leaves the key length as
  // the only possible cause.
  fake.key = real.publicKey().substr(0, 31);
  fake.signFn = [&](std::string_view m) { return real.sign(m); };
  EXPECT_EQ(CodeOf([&] { SignWith(t, &fake); }), "invalid_signer");

  fake.key = real.publicKey();
  // This is not a Rejected, so the check shows that signBytes turns a foreign exception into its
  // own code.
  fake.signFn = [&](std::string_view) -> std::string { throw std::runtime_error("hsm offline"); };
  EXPECT_EQ(CodeOf([&] { SignWith(t, &fake); }), "signer_failed");

  // A signature by another key does not verify against the signer's key.
  Ed25519Signer other(k.subject.view());
  fake.signFn = [&](std::string_view m) { return other.sign(m); };
  EXPECT_EQ(CodeOf([&] { SignWith(t, &fake); }), "signer_failed");

  fake.signFn = [&](std::string_view m) { return real.sign(m); };
  // The same fake passes once both parts are right, so the refusals above came from the part that
  // was replaced.
  EXPECT_EQ(CodeOf([&] { SignWith(t, &fake); }), "");
}

TEST(OpenSigned, RefusalsInOrder) {
  Keys k;
  std::string key = Keys::publicOf(k.owner);
  Signed good = Sign(Text{"hello"}, k.owner.view());
  std::string body = Decode(good.body, -1);
  Ed25519Signer owner(k.owner.view());

  // Signs whatever bytes it is given, so a malformed body gets past the signature check and
  // reaches Strict.
  auto withBody = [&](const std::string& raw) { return Signed{Encode(raw), Encode(owner.sign(raw))}; };
  // The break falls between two groups of four characters, so the text would be well formed
  // without it.
  std::string wrapped = good.body.substr(0, 8) + "\n" + good.body.substr(8);

  // Each row names the first check expected to fail. The oversize text has 262148 = 4 * 65537
  // characters, a whole number of base64 groups, so its length alone is at fault. The changed body
  // gains a space but keeps the old signature, and is therefore refused as bad_signature before
  // its JSON is judged.
  struct Case {
    const char* name;
    Signed s;
    std::string key;
    const char* code;
  } cases[] = {
      {"valid", good, key, ""},
      {"oversize body", {std::string(262148, 'A'), good.signature}, key, "oversize"},
      {"line break in body", {wrapped, good.signature}, key, "invalid_encoding"},
      {"63-byte signature", {good.body, Encode(Decode(good.signature, 64).substr(0, 63))}, key, "invalid_encoding"},
      {"short key", good, Encode(std::string(31, 'k')), "invalid_encoding"},
      {"other key", good, Keys::publicOf(k.subject), "bad_signature"},
      {"changed body", {Encode(body + " "), good.signature}, key, "bad_signature"},
      {"undeclared key after signature", withBody(R"({"text":"a","extra":1})"), key, "invalid_schema"},
      {"trailing after signature", withBody(R"({"text":"a"}{})"), key, "trailing_json"},
  };
  for (const auto& c : cases) {
    Text out;
    EXPECT_EQ(CodeOf([&] { openSigned(c.s, c.key, out); }), c.code) << c.name;
  }
}

TEST(DecodedRequestTest, OpensExactlyAsOpenSignedOnEveryCall) {
  Keys k;
  std::string owner = Keys::publicOf(k.owner), subject = Keys::publicOf(k.subject);
  Grant grant = testing::sampleGrant(k);
  Signed good = Sign(grant, k.owner.view());
  std::string body = Decode(good.body, -1);
  Ed25519Signer ownerSigner(k.owner.view());
  auto withBody = [&](const std::string& raw) { return Signed{Encode(raw), Encode(ownerSigner.sign(raw))}; };

  struct Case {
    const char* name;
    Signed s;
  } cases[] = {
      {"valid", good},
      {"oversize body", {std::string(262148, 'A'), good.signature}},
      {"line break in body", {good.body.substr(0, 8) + "\n" + good.body.substr(8), good.signature}},
      {"63-byte signature", {good.body, Encode(Decode(good.signature, 64).substr(0, 63))}},
      {"changed body", {Encode(body + " "), good.signature}},
      {"undeclared key", withBody(R"({"version":1,"extra":1})")},
      {"not JSON", withBody("{")},
  };
  // Each key in turn, and back: a kept verification under one key never
  // stands for another.
  const std::string keys[] = {owner, subject, Encode(std::string(31, 'k')), owner, subject};
  for (const auto& c : cases) {
    // One envelope fills both slots, so each body is read as a Grant and as a Command. Even the
    // valid grant is refused as a command under the owner key, because Command declares no
    // revision field.
    Request r{c.s, c.s};
    // Shared by all the keys below, so later rounds read kept results instead of decoding afresh.
    DecodedRequest d(r);
    for (const auto& key : keys) {
      Grant expected;
      Command expectedCommand;
      EXPECT_EQ(CodeOf([&] { d.openGrant(key); }), CodeOf([&] { openSigned(c.s, key, expected); })) << c.name;
      EXPECT_EQ(CodeOf([&] { d.openCommand(key); }), CodeOf([&] { openSigned(c.s, key, expectedCommand); }))
          << c.name;
      // No key is involved here, so the code must stay the same in every round, even after an
      // opener has refused the envelope.
      EXPECT_EQ(CodeOf([&] { d.unverifiedCommand(); }),
                CodeOf([&] { Strict(Decode(c.s.body, -1), expectedCommand); }))
          << c.name;
    }
    // The hash covers the envelope texts as they stand, so it exists even for a request whose
    // envelopes do not open.
    EXPECT_EQ(d.hash(), requestHash(r)) << c.name;
  }
  Request r{good, good};
  DecodedRequest d(r);
  // The loop above compares codes only; this checks the content of the record that is returned.
  EXPECT_EQ(Canonical(d.openGrant(owner)), Canonical(grant));
}

TEST(RequestHash, CoversEnvelopesAsTheyTravel) {
  // These signatures are far too short to open, which does not matter because hashing never
  // decodes them.
  Request r{{"Zm9v", "c2ln"}, {"YmFy", "c2lnMg=="}};
  EXPECT_EQ(Canonical(r), R"({"grant":{"body":"Zm9v","signature":"c2ln"},"command":{"body":"YmFy","signature":"c2lnMg=="}})");
  EXPECT_EQ(requestHash(r), Hash(Canonical(r)));
  Request other = r;
  // Only the command's signature differs, which shows that the hash covers signatures as well as
  // bodies.
  other.command.signature = "c2lnMw==";
  EXPECT_NE(requestHash(r), requestHash(other));
}

TEST(ListOK, Bounds) {
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) ids.push_back("id" + std::to_string(i));
  EXPECT_TRUE(listOK(ids, false));
  // The 129th distinct id, so the length alone causes the refusal.
  ids.push_back("id128");
  EXPECT_FALSE(listOK(ids, false));
  EXPECT_FALSE(listOK({}, false));
  EXPECT_FALSE(listOK({"a", "a"}, false));
  // The flag selects the grammar: a.b passes as an action but not as an id, while ab is refused as
  // an action.
  EXPECT_TRUE(listOK({"a.b", "c.d"}, true));
  EXPECT_FALSE(listOK({"a.b", "ab"}, true));
  EXPECT_FALSE(listOK({"a.b"}, false));
}

// A repeated entry is refused wherever it stands, in short lists and in long
// ones alike.
TEST(ListOK, RefusesARepeatAnywhere) {
  struct Case {
    size_t size;
    int repeatAt, of;  // list[repeatAt] = list[of]; -1: no repeat
  };
  // Sizes 16 and 17 lie on either side of the switch from pairwise comparison to a set. Repeats of
  // the first entry and of the direct neighbour test both ends of the inner loop: {16, 15, 14}
  // turns id15 into a second id14.
  const Case cases[] = {{1, -1, 0},  {2, 1, 0},   {15, -1, 0}, {16, -1, 0}, {16, 15, 0},  {16, 15, 14},
                        {16, 8, 7},  {17, -1, 0}, {17, 16, 0}, {17, 16, 15}, {64, 40, 3}, {128, 127, 0},
                        {128, -1, 0}};
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.size; ++i) ids.push_back("id" + std::to_string(i));
    if (c.repeatAt >= 0) ids[size_t(c.repeatAt)] = ids[size_t(c.of)];
    EXPECT_EQ(listOK(ids, false), c.repeatAt < 0) << c.size << " " << c.repeatAt << " " << c.of;
  }
}

}  // namespace
}  // namespace security
