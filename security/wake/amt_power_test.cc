// The whole AMT power-on against the firmware stand-in, end to end inside two
// network namespaces made by the test (the stand-in listens on a private
// address on port 16993 in one, the power-on runs in the other).
#include <gtest/gtest.h>

#include <functional>

#include "security/wake/amt.h"
#include "security/wake/test_firmware.h"
#include "security/wake/test_netns.h"

namespace security::wake {
namespace {

using testing::FirmwareOptions;
using testing::NetnsPair;
using testing::TestFirmware;
using namespace std::chrono_literals;

class AMTPowerOnLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = NetnsPair::Create("wka", "10.77.0", 24, &why);
    // A skip in SetUp keeps the test body from running, so the tests and helpers may use lab_
    // without a null check.
    if (!lab_) GTEST_SKIP() << "network namespaces unavailable: " << why;
  }

  AMTConfig config(const TestFirmware& fw) const {
    AMTConfig c;
    c.endpoint = "https://" + lab_->rightAddress() + ":16993/wsman";
    c.certificate_sha256 = fw.pin();
    c.username = "admin";
    c.password = SecretBytes("P@ss word-1");
    return c;
  }

  // Runs PowerOn from the client namespace; the error code, or "".
  std::string powerOn(const AMTConfig& c, Context ctx) {
    std::string code;
    testing::RunInNetns(lab_->left(), [&] { code = CodeOf([&] { c.PowerOn(ctx); }); });
    return code;
  }

  std::unique_ptr<NetnsPair> lab_;
};

std::string padded(std::string doc, size_t size) {
  // The size must not be below the document's own length, or the unsigned subtraction wraps to a
  // huge count.
  doc.append(size - doc.size(), ' ');  // white space after the root element is allowed
  return doc;
}

TEST_F(AMTPowerOnLab, ConfirmedPowerOnSendsProbeThenDigestRequest) {
  TestFirmware fw({}, lab_->rightAddress(), 16993, lab_->right());
  EXPECT_EQ(powerOn(config(fw), Context::WithTimeout(10s)), "");
  auto seen = fw.requests();
  // An assertion that ends the test, because the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].body, AMTIdentifySOAP());
  EXPECT_EQ(seen[0].contentType, "application/soap+xml;charset=UTF-8");
  EXPECT_TRUE(seen[1].digestAccepted);
  // The id is recorded without its "uuid:" prefix, so it can be passed to AMTPowerOnSOAP as it is.
  EXPECT_EQ(seen[1].messageID.size(), 32u);
  EXPECT_EQ(seen[1].cnonce, seen[1].messageID) << "the message id is also the client nonce";
  EXPECT_EQ(seen[1].body, AMTPowerOnSOAP("https://" + lab_->rightAddress() + ":16993/wsman", seen[1].messageID));
  EXPECT_EQ(fw.connections(), 1) << "both requests share one connection";
}

TEST_F(AMTPowerOnLab, Outcomes) {
  struct Case {
    const char* what;
    std::function<void(FirmwareOptions&)> firmware;
    std::function<void(AMTConfig&)> settings;
    bool confirmed;
    // 0 means the connection was refused before any request, 1 that the probe's answer was refused
    // before credentials were sent, 2 that the power request went out.
    size_t requests;  // requests the stand-in saw
    std::chrono::milliseconds limit = 10s;
  };
  // A generic lambda, so the same object fits both the firmware and the settings column.
  auto none = [](auto&) {};
  Case cases[] = {
      {"SHA-256 challenge", [](FirmwareOptions& o) { o.algorithm = "SHA-256"; }, none, true, 2},
      {"md5 named in lower case", [](FirmwareOptions& o) { o.algorithm = "md5"; }, none, true, 2},
      {"challenge without qop", [](FirmwareOptions& o) { o.qop = false; }, none, true, 2},
      {"challenge with opaque", [](FirmwareOptions& o) { o.opaque = "0paque/+="; }, none, true, 2},
      {"pin in upper case", none,
       [](AMTConfig& c) {
         // The cast matters because toupper is undefined for negative char values.
         for (char& ch : c.certificate_sha256) ch = char(std::toupper(static_cast<unsigned char>(ch)));
       },
       true, 2},
      {"connection closed after each reply", [](FirmwareOptions& o) { o.closeAfterReply = true; }, none, true, 2},
      {"reply of exactly 64 KiB",
       [](FirmwareOptions& o) {
         // 65536 bytes is the largest reply accepted; the later row with 65537 differs by a single
         // space and must fail.
         o.actionBody = [](const std::string& id) { return padded(TestFirmware::Reply("uuid:" + id, "0"), 65536); };
       },
       none, true, 2},
      {"wrong password", none, [](AMTConfig& c) { c.password = SecretBytes("wrong"); }, false, 2},
      {"wrong pin", none, [](AMTConfig& c) { c.certificate_sha256 = std::string(64, 'e'); }, false, 0},
      {"pinned certificate expired", [](FirmwareOptions& o) { o.certificate = FirmwareOptions::Certificate::Expired; },
       none, false, 0},
      {"non-zero ReturnValue", [](FirmwareOptions& o) { o.returnValue = std::string("1"); }, none, false, 2},
      {"second 401", [](FirmwareOptions& o) { o.actionStatus = 401; }, none, false, 2},
      {"probe answered 200", [](FirmwareOptions& o) { o.probeStatus = 200; }, none, false, 1},
      {"probe redirected", [](FirmwareOptions& o) { o.probeStatus = 302; }, none, false, 1},
      {"power request redirected", [](FirmwareOptions& o) { o.actionStatus = 307; }, none, false, 2},
      {"first challenge not Digest",
       [](FirmwareOptions& o) {
         // The usable Digest challenge comes second, yet the exchange stops after the probe.
         o.probeChallenges = {"Basic realm=\"x\"", "Digest realm=\"r\", nonce=\"n\""};
       },
       none, false, 1},
      {"MD5-sess challenge", [](FirmwareOptions& o) { o.algorithm = "MD5-sess"; }, none, false, 1},
      {"reply over 64 KiB",
       [](FirmwareOptions& o) {
         o.actionBody = [](const std::string& id) { return padded(TestFirmware::Reply("uuid:" + id, "0"), 65537); };
       },
       none, false, 2},
      {"reply with a document type",
       [](FirmwareOptions& o) {
         o.actionBody = [](const std::string& id) {
           return "<!DOCTYPE a:Envelope>" + TestFirmware::Reply("uuid:" + id, "0");
         };
       },
       none, false, 2},
      {"reply to another message",
       [](FirmwareOptions& o) {
         // The return value is 0, so the foreign message id is what refuses this reply.
         o.actionBody = [](const std::string&) { return TestFirmware::Reply("uuid:" + std::string(32, 'f'), "0"); };
       },
       none, false, 2},
      {"deadline runs out", [](FirmwareOptions& o) { o.actionDelay = 3s; }, none, false, 2, 1000ms},
  };
  for (const auto& c : cases) {
    FirmwareOptions o;
    c.firmware(o);
    TestFirmware fw(o, lab_->rightAddress(), 16993, lab_->right());
    AMTConfig cfg = config(fw);
    c.settings(cfg);
    auto start = std::chrono::steady_clock::now();
    std::string code = powerOn(cfg, Context::WithTimeout(c.limit));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, c.confirmed ? "" : kErrAMTText) << c.what;
    EXPECT_EQ(fw.requests().size(), c.requests) << c.what;
    EXPECT_LT(took, c.limit + 1000ms) << c.what;
  }
}

}  // namespace
}  // namespace security::wake
