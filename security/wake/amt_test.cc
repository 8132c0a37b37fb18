// Settings check, Digest answers, reply check and request documents of the
// AMT power-on, without any network.
#include "security/wake/amt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/wake/amt_internal.h"

namespace security::wake {
namespace {

// Checks the parts of the AMT power-on that need no firmware: the settings check, the Digest
// answer, the reply check and the request documents. The tests are mostly tables whose rows vary a
// working input and name the expected outcome. CodeOf turns a call into a string, empty on success
// and otherwise the code of the thrown error, which is compared with kErrAMTText in most places.
// Rows are independent: settings and reply parts are built afresh in each round, and this pin is a
// constant.
const std::string kPin(64, 'a');

// Settings that pass Validate, so a test which changes one field knows that this field decides the
// outcome. The default endpoint serves the tests that are about something else.
AMTConfig config(std::string endpoint = "https://10.1.2.3:16993/wsman") {
  AMTConfig c;
  c.endpoint = std::move(endpoint);
  c.certificate_sha256 = kPin;
  c.username = "admin";
  c.password = SecretBytes("secret");
  return c;
}

bool valid(const AMTConfig& c) {
  std::string code = CodeOf([&] { c.Validate(); });
  // Also checks that a refusal is the one documented error. The expectation does not end the test,
  // so the caller still gets its answer and the remaining rows still run.
  EXPECT_TRUE(code.empty() || code == kErrAMTText) << code;
  return code.empty();
}

TEST(AMTValidate, Endpoints) {
  struct Case {
    const char* endpoint;
    bool ok;
  } cases[] = {
      {"https://10.1.2.3:16993/wsman", true},
      {"https://172.16.0.5:16993/wsman", true},
      {"https://172.31.255.254:16993/wsman", true},
      {"https://192.168.1.20:16993/wsman", true},
      {"https://[fd00::1]:16993/wsman", true},
      {"https://[fc00::1]:16993/wsman", true},
      {"https://[::ffff:10.1.2.3]:16993/wsman", true},
      {"HTTPS://10.1.2.3:16993/wsman", true},
      {"https://10.1.2.3:623/wsman", false},
      {"https://10.1.2.3:16992/wsman", false},
      {"https://10.1.2.3:016993/wsman", false},
      {"https://10.1.2.3/wsman", false},
      {"https://10.1.2.3:/wsman", false},
      {"https://10.1.2.3:16993/wsman/", false},
      {"https://10.1.2.3:16993/WSMAN", false},
      {"https://10.1.2.3:16993", false},
      {"https://10.1.2.3:16993/", false},
      {"https://10.1.2.3:16993/wsman?x=1", false},
      {"https://10.1.2.3:16993/wsman?", false},
      {"https://10.1.2.3:16993/wsman#top", false},
      {"https://admin@10.1.2.3:16993/wsman", false},
      {"https://admin:pw@10.1.2.3:16993/wsman", false},
      {"http://10.1.2.3:16993/wsman", false},
      {"https:/10.1.2.3:16993/wsman", false},
      {"https:10.1.2.3:16993/wsman", false},
      {"https://amt.example:16993/wsman", false},
      {"https://localhost:16993/wsman", false},
      {"https://127.0.0.1:16993/wsman", false},
      {"https://169.254.1.1:16993/wsman", false},
      {"https://8.8.8.8:16993/wsman", false},
      {"https://172.32.0.1:16993/wsman", false},
      {"https://0.0.0.0:16993/wsman", false},
      {"https://010.1.2.3:16993/wsman", false},
      {"https://[10.1.2.3]:16993/wsman", false},
      {"https://[fe80::1]:16993/wsman", false},
      {"https://[::1]:16993/wsman", false},
      {"https://[::]:16993/wsman", false},
      {"https://[2001:db8::1]:16993/wsman", false},
      {"https://[fd00::1%25eth0]:16993/wsman", false},
      {"https://fd00::1:16993/wsman", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(config(c.endpoint)), c.ok) << c.endpoint;
}

// ParseAMTEndpoint returns two views of the same host: address is the normalized literal to
// connect to, authority is the text as it stood in the URL. The rows pick inputs where the two
// differ.
TEST(AMTValidate, EndpointConnectionParts) {
  auto v4 = ParseAMTEndpoint("https://10.1.2.3:16993/wsman");
  // Ends the test when the optional is empty, since the next lines dereference it.
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address, "10.1.2.3");
  EXPECT_EQ(v4->authority, "10.1.2.3:16993");
  // The redundant zero group tells the two apart: address is shortened to fd00::1 and loses its
  // brackets, authority keeps both.
  auto v6 = ParseAMTEndpoint("https://[fd00:0::1]:16993/wsman");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "fd00::1");
  EXPECT_EQ(v6->authority, "[fd00:0::1]:16993");
  // An IPv4-mapped address comes back as plain IPv4, here 192.168.4.5.
  auto mapped = ParseAMTEndpoint("https://[::ffff:192.168.4.5]:16993/wsman");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->address, "192.168.4.5");
}

TEST(AMTValidate, PinAndCredentials) {
  // The rows probe the limits from both sides: 64 hex digits for the pin against 63 and 65, 64
  // bytes for the user against 65, 256 for the password against 257. Printable ASCII runs from
  // space (0x20) to tilde (0x7E), so both of those pass and DEL (0x7F) fails. Quote and backslash
  // are printable but refused, because the user name is placed unescaped between quotes in the
  // Digest header.
  struct Case {
    const char* what;
    std::string pin, user, password;
    bool ok;
  } cases[] = {
      {"lower-case pin", kPin, "admin", "secret", true},
      {"upper-case pin", std::string(32, 'A') + std::string(32, 'f'), "admin", "secret", true},
      {"short pin", std::string(63, 'a'), "admin", "secret", false},
      {"long pin", std::string(65, 'a'), "admin", "secret", false},
      {"non-hex pin", std::string(63, 'a') + "g", "admin", "secret", false},
      {"user of 64", kPin, std::string(64, 'u'), "secret", true},
      {"user of 65", kPin, std::string(65, 'u'), "secret", false},
      {"empty user", kPin, "", "secret", false},
      {"user with space", kPin, "ad min", "secret", true},
      {"user with quote", kPin, "ad\"min", "secret", false},
      {"user with backslash", kPin, "ad\\min", "secret", false},
      {"user with tab", kPin, "ad\tmin", "secret", false},
      {"user outside ASCII", kPin, "adm\xC3\xA9", "secret", false},
      {"password of 256", kPin, "admin", std::string(256, 'p'), true},
      {"password of 257", kPin, "admin", std::string(257, 'p'), false},
      {"empty password", kPin, "admin", "", false},
      {"password with tilde", kPin, "admin", "~P@ss word!", true},
      {"password with quote", kPin, "admin", "pa\"ss", false},
      {"password with DEL", kPin, "admin", "pass\x7f", false},
  };
  for (const auto& c : cases) {
    // Starts again from good settings in each round, so a bad value from one row cannot decide the
    // next.
    AMTConfig cfg = config();
    cfg.certificate_sha256 = c.pin;
    cfg.username = c.user;
    cfg.password = SecretBytes(c.password);
    EXPECT_EQ(valid(cfg), c.ok) << c.what;
  }
}

// Calls PowerOn directly, without Validate before it, on a loopback endpoint that the settings
// check refuses. The caller sees the same error as for a failed exchange, and the one-second limit
// keeps the test short.
TEST(AMTPowerOn, InvalidSettingsFailWithTheOneError) {
  AMTConfig cfg = config("https://127.0.0.1:16993/wsman");
  EXPECT_EQ(CodeOf([&] { cfg.PowerOn(Context::WithTimeout(std::chrono::seconds(1))); }), kErrAMTText);
}

// RFC 7616 section 3.9.1: user "Mufasa", password "Circle of Life".
TEST(DigestAuthorization, KnownVectors) {
  // The quoted qop value holds a comma of its own, so the vector also shows that the parser does
  // not split inside quotes. Of the two items offered, "auth" is the one answered.
  const std::string challengeTail =
      "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
  // Passed in instead of drawn at random: the client nonce goes into the hash, so a fixed one is
  // needed to get a fixed response.
  const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  struct Case {
    const char* algorithm;
    const char* response;
  } cases[] = {{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
               {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}};
  for (const auto& c : cases) {
    // The algorithm is appended last as a bare, unquoted value; apart from it both rows answer the
    // same challenge.
    std::string header = DigestAuthorization("Digest " + challengeTail + ", algorithm=" + c.algorithm, "Mufasa",
                                             "Circle of Life", "GET", "/dir/index.html", cnonce);
    // Compares the whole header, so the order of the parameters and their quoting are fixed too:
    // algorithm, qop and nc go without quotes, the others with them.
    EXPECT_EQ(header, std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                                  "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
                                  "response=\"") +
                          c.response + "\", algorithm=" + c.algorithm + ", qop=auth, nc=00000001, cnonce=\"" + cnonce +
                          "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  }
}

// The challenge names neither algorithm nor qop, so MD5 is used and the client nonce argument must
// leave no trace in the header. The password here is spelled with a capital "Of", unlike in the
// test above; making the two alike would change the expected response.
TEST(DigestAuthorization, WithoutQualityOfProtection) {
  // The form without quality of protection: response = H(HA1:nonce:HA2); the
  // expected value was computed separately.
  std::string header =
      DigestAuthorization("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", "Mufasa",
                          "Circle Of Life", "GET", "/dir/index.html", "unused");
  EXPECT_EQ(header,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"670fd8c2df070c60b045671b8b24ff02\", algorithm=MD5");
}

TEST(DigestAuthorization, ChallengeForms) {
  // A row with ok set may also list fragments the header must hold and fragments it must not; for
  // refused rows both lists go unused, as there is no header to search.
  struct Case {
    const char* what;
    std::string challenge;
    bool ok;
    std::vector<std::string> contains = {};
    std::vector<std::string> lacks = {};
  };
  // The smallest challenge that is accepted, 20 bytes long. Most rows append one parameter to it,
  // so that parameter decides the result.
  const std::string ok = "realm=\"r\", nonce=\"n\"";
  // Fills the challenge up to the limit: the scheme takes 7 bytes, the base 20 and the wrapping of
  // x another 6, which leaves 4096 - 33 = 4063 bytes of padding.
  std::string pad = ", x=\"" + std::string(4096 - 7 - ok.size() - 6, 'p') + "\"";
  // Parameter names ignore case and so does the algorithm, but the scheme "Digest" and the qop
  // item "auth" must be spelled exactly so. An empty algorithm, qop or opaque acts as if it were
  // absent, whereas an empty realm or nonce is refused. In the last row the extra byte is a
  // trailing space that trimming would drop, so it is the length check, made on the untrimmed
  // text, that refuses it.
  Case cases[] = {
      {"plain MD5 without qop", "Digest " + ok, true, {"algorithm=MD5"}, {"qop=", "nc=", "cnonce=", "opaque="}},
      {"md5 in lower case", "Digest " + ok + ", algorithm=md5", true, {"algorithm=MD5"}},
      {"quoted SHA-256", "Digest " + ok + ", algorithm=\"SHA-256\"", true, {"algorithm=SHA-256"}},
      {"empty algorithm means MD5", "Digest " + ok + ", algorithm=\"\"", true, {"algorithm=MD5"}},
      {"MD5-sess", "Digest " + ok + ", algorithm=MD5-sess", false},
      {"SHA-256-sess", "Digest " + ok + ", algorithm=SHA-256-sess", false},
      {"SHA-512-256", "Digest " + ok + ", algorithm=SHA-512-256", false},
      {"qop auth and auth-int",
       "Digest " + ok + ", qop=\"auth,auth-int\"",
       true,
       {", qop=auth, nc=00000001, cnonce=\"cn\""}},
      {"qop with spaces", "Digest " + ok + ", qop=\" auth-int , auth \"", true, {"qop=auth"}},
      {"qop only auth-int", "Digest " + ok + ", qop=\"auth-int\"", false},
      {"qop in upper case", "Digest " + ok + ", qop=\"AUTH\"", false},
      {"empty qop", "Digest " + ok + ", qop=\"\"", true, {}, {"qop="}},
      {"opaque echoed", "Digest " + ok + ", opaque=\"o p\"", true, {", opaque=\"o p\""}},
      {"empty opaque left out", "Digest " + ok + ", opaque=\"\"", true, {}, {"opaque"}},
      {"bare values, no spaces", "Digest realm=r,nonce=n", true, {"realm=\"r\"", "nonce=\"n\""}},
      {"names in upper case", "Digest REALM=\"r\", Nonce=\"n\"", true},
      {"unknown parameters ignored", "Digest " + ok + ", stale=false, domain=\"/wsman\", charset=UTF-8", true},
      {"extra spaces after scheme", "Digest    " + ok + "  ", true},
      {"realm twice", "Digest " + ok + ", realm=\"s\"", false},
      {"realm twice in other case", "Digest " + ok + ", Realm=\"s\"", false},
      {"trailing comma", "Digest " + ok + ",", false},
      {"trailing comma and space", "Digest " + ok + ", ", false},
      {"line feed in value", "Digest realm=\"r\nx\", nonce=\"n\"", false},
      {"carriage return in value", "Digest realm=\"r\", nonce=\"n\rx\"", false},
      {"missing comma", "Digest realm=\"r\" nonce=\"n\"", false},
      {"space before equals", "Digest realm =\"r\", nonce=\"n\"", false},
      {"name starting with digit", "Digest " + ok + ", 1x=y", false},
      {"missing realm", "Digest nonce=\"n\"", false},
      {"missing nonce", "Digest realm=\"r\"", false},
      {"empty realm", "Digest realm=\"\", nonce=\"n\"", false},
      {"empty nonce", "Digest realm=\"r\", nonce=\"\"", false},
      {"scheme in lower case", "digest " + ok, false},
      {"Basic scheme", "Basic realm=\"r\"", false},
      {"scheme alone", "Digest", false},
      {"scheme and space alone", "Digest ", false},
      {"challenge of 4096 bytes", "Digest " + ok + pad, true},
      {"challenge of 4097 bytes", "Digest " + ok + pad + " ", false},
  };
  // Guards the arithmetic of the padding: with another length the two limit rows would no longer
  // test the limit.
  ASSERT_EQ(("Digest " + ok + pad).size(), 4096u);
  for (const auto& c : cases) {
    std::string header;
    std::string code =
        CodeOf([&] { header = DigestAuthorization(c.challenge, "admin", "pw", "POST", "/wsman", "cn"); });
    EXPECT_EQ(code.empty(), c.ok) << c.what << ": " << code;
    // After a refusal header was not assigned, so the searches below would have nothing to look
    // at.
    if (!code.empty()) {
      EXPECT_EQ(code, kErrAMTText) << c.what;
      continue;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(header.rfind("Digest username=\"admin\", realm=\"", 0), 0u) << c.what;
    for (const auto& s : c.contains) EXPECT_NE(header.find(s), std::string::npos) << c.what << ": " << header;
    for (const auto& s : c.lacks) EXPECT_EQ(header.find(s), std::string::npos) << c.what << ": " << header;
  }
}

// Builds replies to the power-state change from interchangeable parts.
struct ReplyParts {
  // Comes first in the text, directly before the root element. The document type rows append to
  // it, which puts their declaration where XML allows one.
  std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // The id must be the same as the one the test passes to validatePowerResponse, or the unchanged
  // reply would fail.
  std::string relates = "<b:RelatesTo>uuid:0123456789abcdef0123456789abcdef</b:RelatesTo>";
  // Placed in the Header after the relates part, so its elements start at level 3.
  std::string headerExtra;
  // The single child that the reply check accepts at level 3 of the Body, with ReturnValue below
  // it at level 4.
  std::string output =
      "<g:RequestPowerStateChange_OUTPUT><g:ReturnValue>0</g:ReturnValue></g:RequestPowerStateChange_OUTPUT>";
  // Follows the output inside the same Body, so a copy of the output here makes two of them.
  std::string bodyExtra;
  // Text after the closing tag of the root, where XML permits white space, comments and processing
  // instructions but no second element.
  std::string afterRoot;

  // Binds the prefixes a, b and g but sets no default namespace. An element written without a
  // prefix therefore belongs to no namespace, which the rows on "another namespace" rely on.
  std::string text() const {
    return declaration +
           "<a:Envelope xmlns:a=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:b=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:g=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService\">"
           "<a:Header><b:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</b:To>" +
           relates + headerExtra + "</a:Header><a:Body>" + output + bodyExtra + "</a:Body></a:Envelope>" + afterRoot;
  }
};

TEST(ValidatePowerResponse, Replies) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string outputOpen = "<g:RequestPowerStateChange_OUTPUT>";
  const std::string outputClose = "</g:RequestPowerStateChange_OUTPUT>";
  std::string deep, deepClose;
  // Envelope is level 1 and Header level 2, so these 14 nested elements take levels 3 to 16, the
  // deepest one allowed. The last row of the table adds x17 inside them and goes one too deep.
  for (int level = 3; level <= 16; ++level) {
    deep += "<x" + std::to_string(level) + ">";
    // Closing tags are put in front, so the innermost element is closed first.
    deepClose = "</x" + std::to_string(level) + ">" + deepClose;
  }
  // ReturnValue is compared after trimming, so " 0 " passes but "00" does not. RelatesTo is
  // compared byte for byte, so white space or capitals in it fail. A comment or a CDATA section
  // inside RelatesTo does no harm, because the walk joins the pieces of text before comparing. An
  // element missing altogether raises no error during the walk; its count stays 0 and the final
  // check refuses the reply.
  struct Case {
    const char* what;
    std::function<void(ReplyParts&)> change;
    bool ok;
  } cases[] = {
      {"the usual reply", [](ReplyParts&) {}, true},
      {"without a declaration", [](ReplyParts& p) { p.declaration = ""; }, true},
      {"ReturnValue 0 inside white space",
       [&](ReplyParts& p) { p.output = outputOpen + "<g:ReturnValue>\n\t 0 \r\n</g:ReturnValue>" + outputClose; },
       true},
      {"ReturnValue 1",
       [&](ReplyParts& p) { p.output = outputOpen + "<g:ReturnValue>1</g:ReturnValue>" + outputClose; }, false},
      {"ReturnValue 00",
       [&](ReplyParts& p) { p.output = outputOpen + "<g:ReturnValue>00</g:ReturnValue>" + outputClose; }, false},
      {"empty ReturnValue", [&](ReplyParts& p) { p.output = outputOpen + "<g:ReturnValue/>" + outputClose; }, false},
      {"missing ReturnValue", [&](ReplyParts& p) { p.output = outputOpen + outputClose; }, false},
      {"two ReturnValues",
       [&](ReplyParts& p) {
         // Both values are 0, so neither is refused by itself; the count reaches 2 where the final
         // check wants exactly 1.
         p.output = outputOpen + "<g:ReturnValue>0</g:ReturnValue><g:ReturnValue>0</g:ReturnValue>" + outputClose;
       },
       false},
      {"ReturnValue in another namespace",
       [&](ReplyParts& p) { p.output = outputOpen + "<ReturnValue>0</ReturnValue>" + outputClose; }, false},
      {"ReturnValue one level deeper",
       [&](ReplyParts& p) { p.output = outputOpen + "<g:Out><g:ReturnValue>0</g:ReturnValue></g:Out>" + outputClose; },
       false},
      {"RelatesTo in upper case",
       [&](ReplyParts& p) { p.relates = "<b:RelatesTo>uuid:0123456789ABCDEF0123456789ABCDEF</b:RelatesTo>"; }, false},
      {"RelatesTo with white space", [&](ReplyParts& p) { p.relates = "<b:RelatesTo> uuid:" + id + " </b:RelatesTo>"; },
       false},
      {"RelatesTo without uuid prefix", [&](ReplyParts& p) { p.relates = "<b:RelatesTo>" + id + "</b:RelatesTo>"; },
       false},
      {"RelatesTo of another message",
       [&](ReplyParts& p) { p.relates = "<b:RelatesTo>uuid:" + std::string(32, '0') + "</b:RelatesTo>"; }, false},
      {"missing RelatesTo", [&](ReplyParts& p) { p.relates = ""; }, false},
      {"two RelatesTo", [&](ReplyParts& p) { p.headerExtra = p.relates; }, false},
      {"RelatesTo in another namespace", [&](ReplyParts& p) { p.relates = "<RelatesTo>uuid:" + id + "</RelatesTo>"; },
       false},
      {"RelatesTo split by a comment",
       [&](ReplyParts& p) { p.relates = "<b:RelatesTo>uuid:<!-- note -->" + id + "</b:RelatesTo>"; }, true},
      {"RelatesTo in a CDATA section",
       [&](ReplyParts& p) { p.relates = "<b:RelatesTo><![CDATA[uuid:" + id + "]]></b:RelatesTo>"; }, true},
      {"document type", [](ReplyParts& p) { p.declaration += "<!DOCTYPE a:Envelope>"; }, false},
      {"document type with an entity", [](ReplyParts& p) { p.declaration += "<!DOCTYPE x [<!ENTITY e \"0\">]>"; },
       false},
      {"declared encoding other than UTF-8",
       [](ReplyParts& p) { p.declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"; }, false},
      {"declared encoding utf-8 in lower case",
       [](ReplyParts& p) { p.declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"; }, true},
      {"invalid UTF-8", [](ReplyParts& p) { p.headerExtra = "<b:Note>\xC3\x28</b:Note>"; }, false},
      {"comment and processing instruction", [](ReplyParts& p) { p.headerExtra = "<!-- c --><?pi x?>"; }, true},
      {"fault instead of output", [](ReplyParts& p) { p.output = "<a:Fault><a:Code/></a:Fault>"; }, false},
      {"output in another namespace",
       [](ReplyParts& p) {
         // The names are right but carry no namespace, so the outer element is refused at level 3
         // of the Body and its ReturnValue is not reached.
         p.output = "<RequestPowerStateChange_OUTPUT><ReturnValue>0</ReturnValue></RequestPowerStateChange_OUTPUT>";
       },
       false},
      {"two outputs", [](ReplyParts& p) { p.bodyExtra = p.output; }, false},
      {"Body inside Header", [](ReplyParts& p) { p.headerExtra = "<a:Body/>"; }, false},
      {"second root element", [](ReplyParts& p) { p.afterRoot = "<a:Envelope/>"; }, false},
      {"text after the root", [](ReplyParts& p) { p.afterRoot = "junk"; }, false},
      {"unclosed element",
       [](ReplyParts& p) {
         p.afterRoot = "";
         p.bodyExtra = "<g:Open>";
       },
       false},
      {"unbound prefix", [](ReplyParts& p) { p.headerExtra = "<z:Thing/>"; }, false},
      {"nesting down to level 16", [&](ReplyParts& p) { p.headerExtra = deep + deepClose; }, true},
      {"nesting down to level 17", [&](ReplyParts& p) { p.headerExtra = deep + "<x17/>" + deepClose; }, false},
  };
  for (const auto& c : cases) {
    // New parts for each row, since change edits them in place. Rows that set nothing else inherit
    // a reply that would be accepted.
    ReplyParts p;
    c.change(p);
    std::string code = CodeOf([&] { validatePowerResponse(p.text(), id); });
    // Prints the code along with the row, so an unexpected refusal can be told from an unexpected
    // acceptance, where it is empty.
    EXPECT_EQ(code.empty(), c.ok) << c.what << ": " << code;
    if (!code.empty()) {
      EXPECT_EQ(code, kErrAMTText) << c.what;
    }
  }
}

// Covers what ReplyParts cannot vary: the root element, the number of Body elements and the way
// namespaces are declared. Here they come from xmlns attributes without prefixes, which must lead
// to the same result as prefixed names.
TEST(ValidatePowerResponse, DocumentShapes) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string pms = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService";
  const std::string wsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
  const std::string env = "http://www.w3.org/2003/05/soap-envelope";
  // The body argument brings its own Body tags, so a row can pass two of them. The root name is
  // used for both tags, which keeps the document well-formed even when that name is wrong.
  auto doc = [&](const std::string& root, const std::string& header, const std::string& body) {
    return "<" + root + " xmlns=\"" + env + "\"><Header>" + header + "</Header>" + body + "</" + root + ">";
  };
  // Its own xmlns replaces the envelope's default namespace for this element; without it RelatesTo
  // would count as a SOAP element and be ignored.
  std::string relates = "<RelatesTo xmlns=\"" + wsa + "\">uuid:" + id + "</RelatesTo>";
  // ReturnValue has no declaration of its own and inherits the namespace of the element around it,
  // as the check demands.
  std::string output = "<RequestPowerStateChange_OUTPUT xmlns=\"" + pms +
                       "\"><ReturnValue>0</ReturnValue></RequestPowerStateChange_OUTPUT>";
  // Two Bodies fail even when the second is empty, because they are counted. RelatesTo is accepted
  // inside the Body, since the walk looks for it before it applies the rule on the Body's
  // children. A SOAP 1.1 envelope has the right local name but another namespace and is refused at
  // the root. The last two rows are refused by the XML parser itself.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"default namespaces", doc("Envelope", relates, "<Body>" + output + "</Body>"), true},
      {"two Bodies", doc("Envelope", relates, "<Body>" + output + "</Body><Body>" + output + "</Body>"), false},
      {"second Body empty", doc("Envelope", relates, "<Body>" + output + "</Body><Body/>"), false},
      {"RelatesTo inside the Body", doc("Envelope", "", "<Body>" + relates + output + "</Body>"), true},
      {"root not Envelope", doc("Envelop", relates, "<Body>" + output + "</Body>"), false},
      {"SOAP 1.1 envelope",
       "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Header>" + relates + "</Header><Body>" + output +
           "</Body></Envelope>",
       false},
      {"empty document", "", false},
      {"not XML", "{\"ReturnValue\":0}", false},
  };
  for (const auto& c : cases) {
    std::string code = CodeOf([&] { validatePowerResponse(c.text, id); });
    EXPECT_EQ(code.empty(), c.ok) << c.what << ": " << code;
  }
}

// Compares the probe byte for byte, including the separate closing tag of Identify. The document
// takes no arguments, so it is the same for every machine.
TEST(AMTDocuments, IdentifyProbe) {
  EXPECT_EQ(AMTIdentifySOAP(),
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
            "<Identify xmlns=\"http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\"></Identify>"
            "</s:Body></s:Envelope>");
}

TEST(AMTDocuments, PowerOnRequest) {
  const std::string pms = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService";
  const std::string anon = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
  // The endpoint appears once, in To, and the message id once, behind the "uuid:" prefix that
  // validatePowerResponse later expects in RelatesTo. The service URI is used three times: as the
  // start of the action, as the resource and as the namespace of the input element. PowerState 2
  // is the request to switch on.
  std::string want =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\"><s:Header>"
      "<a:To>https://10.1.2.3:16993/wsman</a:To><a:ReplyTo><a:Address>" +
      anon + "</a:Address></a:ReplyTo><a:Action>" + pms +
      "/RequestPowerStateChange</a:Action><a:MessageID>uuid:00112233445566778899aabbccddeeff</a:MessageID>"
      "<w:ResourceURI>" +
      pms +
      "</w:ResourceURI><w:SelectorSet>"
      "<w:Selector Name=\"CreationClassName\">CIM_PowerManagementService</w:Selector>"
      "<w:Selector Name=\"Name\">Intel(r) AMT Power Management Service</w:Selector>"
      "<w:Selector Name=\"SystemCreationClassName\">CIM_ComputerSystem</w:Selector>"
      "<w:Selector Name=\"SystemName\">Intel(r) AMT</w:Selector></w:SelectorSet></s:Header>"
      "<s:Body><p:RequestPowerStateChange_INPUT xmlns:p=\"" +
      pms + "\"><p:PowerState>2</p:PowerState><p:ManagedElement><a:Address>" + anon +
      "</a:Address><a:ReferenceParameters>"
      "<w:ResourceURI>http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ComputerSystem</w:ResourceURI>"
      "<w:SelectorSet><w:Selector Name=\"CreationClassName\">CIM_ComputerSystem</w:Selector>"
      "<w:Selector Name=\"Name\">ManagedSystem</w:Selector></w:SelectorSet></a:ReferenceParameters>"
      "</p:ManagedElement></p:RequestPowerStateChange_INPUT></s:Body></s:Envelope>";
  // The id is passed bare; AMTPowerOnSOAP adds the prefix, so a caller that included it would send
  // it twice.
  EXPECT_EQ(AMTPowerOnSOAP("https://10.1.2.3:16993/wsman", "00112233445566778899aabbccddeeff"), want);
}

TEST(AMTDocuments, EndpointIsEscapedAsCharacterData) {
  // The letters between the special characters show which replacement belongs to which input. The
  // byte 0x01, not allowed in XML, and 0xFF, not valid in UTF-8, both become the replacement
  // character U+FFFD (EF BF BD), while the valid pair C3 A9 passes unchanged. Letters right after
  // a hex escape must not be hex digits themselves, or the compiler reads them as part of the
  // escape; j and k are not.
  std::string doc = AMTPowerOnSOAP("a&b<c>d\"e'f\tg\nh\ri\x01j\xFFk\xC3\xA9", "00");
  // Tab, line feed and carriage return are written as character references, since a parser would
  // otherwise turn a bare carriage return into a line feed. Searching for the To element alone
  // keeps the test independent of the rest of the document.
  EXPECT_NE(doc.find("<a:To>a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i\xEF\xBF\xBDj\xEF\xBF\xBDk\xC3\xA9</a:To>"),
            std::string::npos)
      << doc;
}

}  // namespace
}  // namespace security::wake
