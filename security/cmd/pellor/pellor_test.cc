// The request protocol of the wake adapter, with the power-on replaced by a
// recording stand-in.
#include "security/cmd/pellor/pellor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <streambuf>

namespace security::cmd::pellor {
namespace {

// 64 characters, the length of a SHA-256 digest in hexadecimal.
const std::string kPin(64, 'c');

// The JSON of a request with the deadline written as `deadline`; `amtExtra`
// is added inside "amt", `extra` at the top.
std::string requestText(const std::string& operation, const std::string& deadline,
                        const std::string& endpoint = "https://10.1.2.3:16993/wsman", const std::string& amtExtra = "",
                        const std::string& extra = "") {
  // Both extras land directly after an existing value, so a non-empty one must start with its own
  // comma. They also come after the regular keys, which is what lets the tests for repeated keys
  // put the second value last.
  return "{\"operation\":\"" + operation + "\",\"deadline\":" + deadline + ",\"amt\":{\"endpoint\":\"" + endpoint +
         "\",\"certificate_sha256\":\"" + kPin + "\",\"username\":\"admin\",\"password\":\"pw\"" + amtExtra + "}" +
         extra + "}";
}

std::string request(const std::string& operation, int64_t deadline,
                    const std::string& endpoint = "https://10.1.2.3:16993/wsman", const std::string& amtExtra = "",
                    const std::string& extra = "") {
  // The text form exists separately so that tests can write deadlines that are no plain integer,
  // such as a quoted or fractional one.
  return requestText(operation, std::to_string(deadline), endpoint, amtExtra, extra);
}

// A descriptor to read `input` from: the read end of a pipe that holds it,
// with the write end already closed.
struct Input {
  explicit Input(const std::string& input) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    // The whole input is written before anything reads it, on the same thread, so it has to fit in
    // the pipe; a write to a full pipe would block for good. This asks for room for 1 MiB.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    size_t sent = 0;
    while (sent < input.size()) {
      ssize_t n = write(p[1], input.data() + sent, input.size() - sent);
      if (n <= 0) throw std::runtime_error("pipe write");
      sent += size_t(n);
    }
    // Without this close the reader would never see the end of the input and would wait forever
    // after the last byte.
    close(p[1]);
    fd = p[0];
  }
  ~Input() { close(fd); }
  // A copy would close the same descriptor a second time.
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  int fd;
};

// A stream socket that yields `input` and then fails with ECONNRESET: the
// peer closes while data it was sent is still unread.
int ResetAfter(const std::string& input) {
  int s[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) throw std::runtime_error("socketpair");
  // The byte written to s[1] waits unread at s[0], which is what turns the close below into a
  // reset. The request goes the other way and remains readable at s[1]. The caller closes the
  // returned descriptor.
  if (write(s[1], "x", 1) != 1 || write(s[0], input.data(), input.size()) != ssize_t(input.size())) {
    throw std::runtime_error("socket write");
  }
  close(s[0]);
  return s[1];
}

struct Outcome {
  int status;
  std::string out;
  int calls;
  wake::AMTConfig seen;
  wake::Context ctx;
};

Outcome runFd(int in, int64_t now, bool powerOnSucceeds = true) {
  std::ostringstream out;
  Outcome o{};
  o.status = execute(in, out, now, [&](const wake::AMTConfig& c, const wake::Context& ctx) {
    ++o.calls;
    o.seen = c;
    o.ctx = ctx;
    if (!powerOnSucceeds) throw wake::ErrAMT;
  });
  o.out = out.str();
  return o;
}

Outcome run(const std::string& input, int64_t now, bool powerOnSucceeds = true) {
  // The pipe has to stay open until runFd returns; it is closed when this object goes out of
  // scope.
  Input in(input);
  return runFd(in.fd, now, powerOnSucceeds);
}

// The complete expected output, final newline included: tests compare whole strings, so extra text
// in a reply fails them too.
constexpr const char* kInvalid = "{\"protocol\":1,\"state\":\"invalid_request\"}\n";
constexpr const char* kValidated = "{\"protocol\":1,\"state\":\"validated\"}\n";
constexpr const char* kAccepted = "{\"protocol\":1,\"state\":\"signal_accepted\"}\n";
constexpr const char* kUnconfirmed = "{\"protocol\":1,\"state\":\"outcome_unconfirmed\"}\n";

TEST(PellorRequest, Table) {
  // The current time is an argument of execute, so a fixed value makes the limits exact: now + 1
  // to now + 45 is accepted, while now and now + 46 are refused.
  const int64_t now = 1700000000;
  std::string exactly = request("validate", now + 10);
  exactly.append(kMaxRequest - exactly.size(), ' ');
  // Some rows need a closer look. 17000000.1e2 equals 1700000010, which is now + 10, so it is
  // refused for its notation and not its value. The smallest 64-bit deadline would overflow if now
  // were subtracted from it. The second amt holds only an endpoint, so its refusal shows that the
  // other fields are not carried over from the first. The repeated operation starts as power_on
  // and ends as validate, and must not reach the power-on.
  struct Case {
    const char* what;
    std::string input;
    const char* reply;
    int status;
  } cases[] = {
      {"validate", request("validate", now + 10), kValidated, 0},
      {"validate with trailing white space", request("validate", now + 10) + " \n\t\r\n", kValidated, 0},
      {"request of exactly 16384 bytes", exactly, kValidated, 0},
      {"request of 16385 bytes", exactly + " ", kInvalid, 1},
      {"deadline 45 s ahead", request("validate", now + 45), kValidated, 0},
      {"deadline 1 s ahead", request("validate", now + 1), kValidated, 0},
      {"deadline 46 s ahead", request("validate", now + 46), kInvalid, 1},
      {"deadline equal to now", request("validate", now), kInvalid, 1},
      {"deadline in the past", request("validate", now - 5), kInvalid, 1},
      {"deadline far in the past", request("validate", std::numeric_limits<int64_t>::min()), kInvalid, 1},
      {"endpoint on port 16992", request("validate", now + 10, "https://10.1.2.3:16992/wsman"), kInvalid, 1},
      {"operation in other case", request("Validate", now + 10), kInvalid, 1},
      {"operation POWER_ON", request("POWER_ON", now + 10), kInvalid, 1},
      {"unknown operation", request("status", now + 10), kInvalid, 1},
      {"empty operation", request("", now + 10), kInvalid, 1},
      {"extra top-level key", request("validate", now + 10, "https://10.1.2.3:16993/wsman", "", ",\"x\":1"), kInvalid,
       1},
      {"extra key inside amt", request("validate", now + 10, "https://10.1.2.3:16993/wsman", ",\"port\":16993"),
       kInvalid, 1},
      {"second JSON object", request("validate", now + 10) + "{}", kInvalid, 1},
      {"text after the object", request("validate", now + 10) + " x", kInvalid, 1},
      {"keys in other case",
       "{\"OPERATION\":\"validate\",\"Deadline\":" + std::to_string(now + 10) +
           ",\"AMT\":{\"Endpoint\":\"https://10.1.2.3:16993/wsman\",\"CERTIFICATE_SHA256\":\"" + kPin +
           "\",\"userName\":\"admin\",\"PassWord\":\"pw\"}}",
       kValidated, 0},
      {"repeated operation takes the last",
       request("power_on", now + 10, "https://10.1.2.3:16993/wsman", "", ",\"operation\":\"validate\""), kValidated, 0},
      {"repeated deadline takes the last",
       request("validate", now + 10, "https://10.1.2.3:16993/wsman", "", ",\"deadline\":" + std::to_string(now + 99)),
       kInvalid, 1},
      {"repeated key in other case takes the last",
       request("validate", now + 10, "https://10.1.2.3:16993/wsman", "", ",\"Operation\":\"status\""), kInvalid, 1},
      {"repeated endpoint takes the last",
       request("validate", now + 10, "https://10.1.2.3:16993/wsman", ",\"endpoint\":\"https://8.8.8.8:16993/wsman\""),
       kInvalid, 1},
      {"repeated amt replaces the whole value",
       request("validate", now + 10, "https://10.1.2.3:16993/wsman", "",
               ",\"amt\":{\"endpoint\":\"https://10.1.2.3:16993/wsman\"}"),
       kInvalid, 1},
      {"deadline as text", requestText("validate", std::string(1, '"').append(std::to_string(now + 10)).append(1, '"')),
       kInvalid, 1},
      {"deadline with a fraction", requestText("validate", std::to_string(now + 10) + ".0"), kInvalid, 1},
      {"deadline with an exponent", requestText("validate", "17000000.1e2"), kInvalid, 1},
      {"deadline beyond 64 bits", requestText("validate", "99999999999999999999"), kInvalid, 1},
      {"operation as a number", "{\"operation\":1}", kInvalid, 1},
      {"amt as null", "{\"operation\":\"validate\",\"deadline\":" + std::to_string(now + 10) + ",\"amt\":null}",
       kInvalid, 1},
      {"request as an array", "[]", kInvalid, 1},
      {"request as null", "null", kInvalid, 1},
      {"empty input", "", kInvalid, 1},
      {"not JSON", "operation=validate", kInvalid, 1},
      {"missing amt", "{\"operation\":\"validate\",\"deadline\":" + std::to_string(now + 10) + "}", kInvalid, 1},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.input, now);
    EXPECT_EQ(o.out, c.reply) << c.what;
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.calls, 0) << c.what << ": nothing but power_on may call the power-on";
  }
}

TEST(PellorRequest, PowerOnOutcomes) {
  // The real time is needed here, because the context's deadline is compared with the running
  // clock below.
  const int64_t now = int64_t(std::time(nullptr));
  Outcome ok = run(request("power_on", now + 20), now, true);
  EXPECT_EQ(ok.out, kAccepted);
  EXPECT_EQ(ok.status, 0);
  ASSERT_EQ(ok.calls, 1);
  // The values must arrive as they were sent, with each request field in its own place in the
  // configuration.
  EXPECT_EQ(ok.seen.endpoint, "https://10.1.2.3:16993/wsman");
  EXPECT_EQ(ok.seen.certificate_sha256, kPin);
  EXPECT_EQ(ok.seen.username, "admin");
  EXPECT_EQ(ok.seen.password.view(), "pw");
  // The context ends at the request's deadline.
  ASSERT_TRUE(ok.ctx.deadline);
  // The request allows 20 s. The accepted range, above 18 and up to 21, leaves room for a clock
  // read in whole seconds and for the time the call itself took.
  auto left = *ok.ctx.deadline - wake::Context::Clock::now();
  EXPECT_GT(left, std::chrono::seconds(18));
  EXPECT_LE(left, std::chrono::seconds(21));

  Outcome failed = run(request("power_on", now + 20), now, false);
  EXPECT_EQ(failed.out, kUnconfirmed);
  EXPECT_EQ(failed.status, 1);
  // One call, so a failed power-on is not tried again.
  EXPECT_EQ(failed.calls, 1);

  Outcome late = run(request("power_on", now + 46), now, true);
  EXPECT_EQ(late.out, kInvalid);
  EXPECT_EQ(late.calls, 0);
}

TEST(PellorRequest, ReadErrorIsARefusal) {
  const int64_t now = int64_t(std::time(nullptr));
  // A power_on request, so that mistaking the partial read for a complete one would show up as a
  // call and not only as a different reply.
  const std::string whole = request("power_on", now + 20);
  // A connection reset after a complete request: the bytes read so far must
  // not be taken for the whole request.
  int reset = ResetAfter(whole);
  Outcome o = runFd(reset, now);
  close(reset);
  EXPECT_EQ(o.out, kInvalid);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.calls, 0);
  // A descriptor that cannot be read at all.
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Opening a directory succeeds but reading it fails with EISDIR, so here the error comes before
  // the first byte.
  Outcome d = runFd(dir, now);
  close(dir);
  EXPECT_EQ(d.out, kInvalid);
  EXPECT_EQ(d.calls, 0);
  // The same request read to its end is carried out.
  Outcome fine = run(whole, now);
  // The control for the first case: identical bytes with a proper end are accepted, so the reset
  // alone caused that refusal.
  EXPECT_EQ(fine.out, kAccepted);
  EXPECT_EQ(fine.calls, 1);
}

TEST(PellorRequest, DeepNestingIsRefused) {
  const int64_t now = 1700000000;
  // All three stay under the 16384-byte limit; the longest has 7 + 16000 + 1 = 16008 bytes. Its
  // brackets are balanced, so it cannot be refused merely for ending too early, and its nesting
  // sits inside a known key.
  for (const std::string& deep : {std::string(16000, '['), std::string(16000, '{'),
                                  "{\"amt\":" + std::string(8000, '[') + std::string(8000, ']') + "}"}) {
    Outcome o = run(deep, now);
    EXPECT_EQ(o.out, kInvalid) << deep.substr(0, 10);
    EXPECT_EQ(o.status, 1);
  }
}

// A stream whose every write fails, like a standard output the caller closed.
struct BrokenBuffer : std::streambuf {
  // Reporting the end of file here and zero characters written below makes the stream set its
  // error state on output.
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(PellorRequest, FailedReplyWriteGivesStatusOne) {
  BrokenBuffer broken;
  std::ostream out(&broken);
  // The status passed in is 0, but the failed write turns it into 1; with a working stream the
  // same call returns 0.
  EXPECT_EQ(reply(out, "validated", 0), 1);
  std::ostringstream fine;
  EXPECT_EQ(reply(fine, "validated", 0), 0);
  EXPECT_EQ(fine.str(), kValidated);
  const int64_t now = 1700000000;
  Input in(request("validate", now + 10));
  std::ostream out2(&broken);
  // The same rule through the whole path: the request is valid and would give 0, yet execute must
  // pass on the failure of the reply.
  EXPECT_EQ(execute(in.fd, out2, now, [](const wake::AMTConfig&, const wake::Context&) {}), 1);
}

TEST(PellorRequest, CommandLine) {
  struct Case {
    std::vector<const char*> argv;
    bool ok;
  } cases[] = {
      {{"pellor", "--json"}, true},       {{"pellor"}, false},           {{"pellor", "--json", "--json"}, false},
      {{"pellor", "--json", "x"}, false}, {{"pellor", "--JSON"}, false}, {{"pellor", "-json"}, false},
      {{"pellor", "json"}, false},
  };
  // The count includes the program name, so the one accepted form has two entries and its second
  // is exactly --json, case and dashes included.
  for (const auto& c : cases) EXPECT_EQ(UsageOK(int(c.argv.size()), c.argv.data()), c.ok) << c.argv.size();
}

}  // namespace
}  // namespace security::cmd::pellor
