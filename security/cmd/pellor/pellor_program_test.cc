// The built program: its command line, its streams, and power-on end to end
// against the firmware stand-in inside two network namespaces made by the
// test (the program runs in one, the stand-in listens on 10.78.0.2:16993 in
// the other).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "security/wake/test_firmware.h"
#include "security/wake/test_netns.h"

namespace security::cmd::pellor {
namespace {

using wake::testing::FirmwareOptions;
using wake::testing::NetnsPair;
using wake::testing::ProgramResult;
using wake::testing::ProgramRun;
using wake::testing::TestFirmware;
using namespace std::chrono_literals;

// The values are pasted into the JSON without escaping, so a password or endpoint with a quote or
// a backslash would produce a broken request rather than test that value.
std::string programRequest(const std::string& operation, int64_t deadline, const std::string& endpoint, const std::string& pin,
                    const std::string& password = "P@ss word-1") {
  return "{\"operation\":\"" + operation + "\",\"deadline\":" + std::to_string(deadline) + ",\"amt\":{\"endpoint\":\"" +
         endpoint + "\",\"certificate_sha256\":\"" + pin + "\",\"username\":\"admin\",\"password\":\"" + password +
         "\"}}";
}

int64_t now() { return int64_t(std::time(nullptr)); }

// Starts the built program once with the given arguments and input, and returns its exit status
// and both output streams. The defaults suit an ordinary run; a test overrides only the namespace,
// output, descriptor or stack size it is about.
ProgramResult pellor(std::vector<std::string> args, std::string input, std::string netns = "",
                     ProgramRun::Output output = ProgramRun::Output::Captured, int inputFd = -1,
                     size_t stackBytes = 0) {
  ProgramRun run;
  run.inputFd = inputFd;
  run.stackBytes = stackBytes;
  run.path = PELLOR_PROGRAM;
  run.args = std::move(args);
  run.input = std::move(input);
  run.netns = std::move(netns);
  run.output = output;
  return wake::testing::RunProgram(run);
}

TEST(PellorProgram, WrongCommandLineExitsTwoWithoutOutput) {
  // The request itself is valid, so status 2 can only come from the arguments. The program must
  // also stay silent on both streams, unlike a refused request, which gets a JSON reply and status
  // 1.
  std::string input = programRequest("validate", now() + 10, "https://10.1.2.3:16993/wsman", std::string(64, 'a'));
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"--json", "x"}, {"--json", "--json"}, {"-json"}, {"validate"}}) {
    ProgramResult r = pellor(args, input);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(PellorProgram, ValidateAndRefusal) {
  std::string pin(64, 'a');
  ProgramResult ok = pellor({"--json"}, programRequest("validate", now() + 30, "https://10.1.2.3:16993/wsman", pin));
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{\"protocol\":1,\"state\":\"validated\"}\n");
  EXPECT_EQ(ok.err, "");
  // The request limit holds for standard input read from a pipe.
  std::string exactly = programRequest("validate", now() + 30, "https://10.1.2.3:16993/wsman", pin);
  // Trailing white space is accepted, so padding changes the size and nothing else. The text is
  // filled to 16384 bytes and passes; the one space added below makes 16385 and is refused.
  exactly.append(16384 - exactly.size(), '\n');
  EXPECT_EQ(pellor({"--json"}, exactly).out, "{\"protocol\":1,\"state\":\"validated\"}\n");
  ProgramResult over = pellor({"--json"}, exactly + " ");
  EXPECT_EQ(over.out, "{\"protocol\":1,\"state\":\"invalid_request\"}\n");
  EXPECT_EQ(over.status, 1);
  // Differs from the accepted request only in the port, 16992 instead of 16993.
  ProgramResult bad = pellor({"--json"}, programRequest("validate", now() + 30, "https://10.1.2.3:16992/wsman", pin));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "{\"protocol\":1,\"state\":\"invalid_request\"}\n");
  EXPECT_EQ(bad.err, "");
}

TEST(PellorProgram, ClosedStandardOutputGivesStatusOne) {
  std::string input = programRequest("validate", now() + 30, "https://10.1.2.3:16993/wsman", std::string(64, 'a'));
  // The request is valid and would give status 0 if its reply could be delivered. Status 1
  // therefore reports the lost reply, which the caller has no other way to notice.
  for (auto output : {ProgramRun::Output::ReaderGone, ProgramRun::Output::Closed}) {
    ProgramResult r = pellor({"--json"}, input, "", output);
    EXPECT_EQ(r.status, 1) << int(output);
    EXPECT_EQ(r.err, "");
  }
}

TEST(PellorProgram, ResetStandardInputIsARefusal) {
  // Standard input is a stream socket whose peer resets it after sending a
  // complete request: the read error must not pass for the end of input.
  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  std::string input = programRequest("validate", now() + 30, "https://10.1.2.3:16993/wsman", std::string(64, 'a'));
  ASSERT_EQ(write(s[1], "x", 1), 1);  // left unread, so closing resets
  ASSERT_EQ(write(s[0], input.data(), input.size()), ssize_t(input.size()));
  // The order matters: the stray byte must already be queued on this end when it closes. The
  // request written before the close stays readable on the other end, and the read after it fails
  // with ECONNRESET instead of returning 0.
  close(s[0]);
  // This end stays open in the test until the program has finished, since it is the program's
  // standard input.
  ProgramResult r = pellor({"--json"}, "", "", ProgramRun::Output::Captured, s[1]);
  close(s[1]);
  EXPECT_EQ(r.out, "{\"protocol\":1,\"state\":\"invalid_request\"}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST(PellorProgram, DeepNestingOnASmallStack) {
  // A 1 MiB stack, the console default of another system: deep nesting is
  // refused, never a crash.
  for (char open : {'[', '{'}) {
    // 16000 bytes stay below the 16384 limit, so the size check cannot be what refuses the input
    // and the parser has to meet the nesting itself.
    ProgramResult r = pellor({"--json"}, std::string(16000, open), "", ProgramRun::Output::Captured, -1, 1 << 20);
    EXPECT_EQ(r.out, "{\"protocol\":1,\"state\":\"invalid_request\"}\n") << open;
    EXPECT_EQ(r.status, 1) << open;
  }
}

class PellorLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = NetnsPair::Create("wkp", "10.78.0", 24, &why);
    // A skip in SetUp keeps the test body from running, so the tests may use lab_ without checking
    // it for null.
    if (!lab_) GTEST_SKIP() << "network namespaces unavailable: " << why;
  }
  std::string endpoint() const { return "https://" + lab_->rightAddress() + ":16993/wsman"; }
  std::unique_ptr<NetnsPair> lab_;
};

TEST_F(PellorLab, ValidateSendsNothing) {
  TestFirmware fw({}, lab_->rightAddress(), 16993, lab_->right());
  ProgramResult r = pellor({"--json"}, programRequest("validate", now() + 30, endpoint(), fw.pin()), lab_->left());
  EXPECT_EQ(r.out, "{\"protocol\":1,\"state\":\"validated\"}\n");
  EXPECT_EQ(r.status, 0);
  // The program has already exited here, so no connection can still be on its way when the count
  // is read.
  EXPECT_EQ(fw.connections(), 0);
}

// Runs one real power-on for each row. Whatever goes wrong, whether certificate, password, HTTP
// status, reply body or time, the caller sees the same outcome_unconfirmed and status 1, with
// nothing on standard error to tell the causes apart.
TEST_F(PellorLab, PowerOnOutcomes) {
  const std::string accepted = "{\"protocol\":1,\"state\":\"signal_accepted\"}\n";
  const std::string unconfirmed = "{\"protocol\":1,\"state\":\"outcome_unconfirmed\"}\n";
  struct Case {
    const char* what;
    std::function<void(FirmwareOptions&)> firmware;
    bool rightPin;
    std::string password;
    int64_t ahead;
    // A reference to one of the two strings above, which outlive the table.
    const std::string& reply;
    int status;
  };
  auto none = [](FirmwareOptions&) {};
  // Makes a body function that ignores the id it is given. The text is captured by value because
  // the function is called after this lambda has returned.
  auto reply = [](const std::string& body) { return [body](const std::string&) { return body; }; };
  Case cases[] = {
      {"confirmed power-on", none, true, "P@ss word-1", 20, accepted, 0},
      {"wrong pin", none, false, "P@ss word-1", 20, unconfirmed, 1},
      {"expired certificate", [](FirmwareOptions& o) { o.certificate = FirmwareOptions::Certificate::Expired; }, true,
       "P@ss word-1", 20, unconfirmed, 1},
      {"wrong password", none, true, "nope", 20, unconfirmed, 1},
      {"non-zero ReturnValue", [](FirmwareOptions& o) { o.returnValue = std::string("2"); }, true, "P@ss word-1", 20, unconfirmed,
       1},
      {"second 401", [](FirmwareOptions& o) { o.actionStatus = 401; }, true, "P@ss word-1", 20, unconfirmed, 1},
      {"3xx", [](FirmwareOptions& o) { o.probeStatus = 301; }, true, "P@ss word-1", 20, unconfirmed, 1},
      {"oversize reply", [&](FirmwareOptions& o) { o.actionBody = reply(std::string(65537, ' ')); }, true,
       "P@ss word-1", 20, unconfirmed, 1},
      {"reply with a document type",
       [](FirmwareOptions& o) {
         o.actionBody = [](const std::string& id) { return "<!DOCTYPE x>" + TestFirmware::Reply("uuid:" + id, "0"); };
       },
       true, "P@ss word-1", 20, unconfirmed, 1},
      {"deadline runs out", [](FirmwareOptions& o) { o.actionDelay = 10s; }, true, "P@ss word-1", 2, unconfirmed, 1},
  };
  for (const auto& c : cases) {
    FirmwareOptions o;
    c.firmware(o);
    TestFirmware fw(o, lab_->rightAddress(), 16993, lab_->right());
    // 64 sevens have the form of a pin but do not match the certificate, so the row fails at the
    // comparison and not at request validation.
    std::string pin = c.rightPin ? fw.pin() : std::string(64, '7');
    auto start = std::chrono::steady_clock::now();
    ProgramResult r =
        pellor({"--json"}, programRequest("power_on", now() + c.ahead, endpoint(), pin, c.password), lab_->left());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out, c.reply) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // Holds the program to its deadline with a second to spare. In the last row the firmware waits
    // 10 s but the deadline is 2 s ahead, so the run must end in under 3 s; waiting for the reply
    // would fail here.
    EXPECT_LT(took, std::chrono::seconds(c.ahead + 1)) << c.what;
  }
}

}  // namespace
}  // namespace security::cmd::pellor
