// The pinned HTTPS client against the firmware stand-in on loopback.
#include "security/wake/https.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "security/wake/test_firmware.h"

namespace security::wake {
namespace {

using testing::FirmwareOptions;
using testing::TestFirmware;
using namespace std::chrono_literals;

// The first test compares this with the header the firmware received, so it has to arrive byte for
// byte.
constexpr std::string_view kType = "application/soap+xml;charset=UTF-8";

// Pairs one firmware with clients aimed at it. Port 0 lets the system pick a free port, so
// client() reads the number back from the running firmware, and the Host text carries it too.
struct Loopback {
  explicit Loopback(FirmwareOptions o = {}) : firmware(std::move(o), "127.0.0.1", 0) {}
  // An empty pin means the firmware's own. It can't be a constant, because each firmware generates
  // a new key and certificate when it is constructed.
  PinnedHttpsClient client(std::string pin = "", HttpsTimeouts t = {}) {
    return PinnedHttpsClient("127.0.0.1", firmware.port(), "127.0.0.1:" + std::to_string(firmware.port()), "/wsman",
                             pin.empty() ? firmware.pin() : pin, t);
  }
  TestFirmware firmware;
};

TEST(PinnedHttps, ProbeReplyCarriesStatusFirstChallengeAndHeaders) {
  FirmwareOptions o;
  // Two challenges go out as two separate headers. The reply has to keep the first, even though it
  // is the Basic one and the Digest one follows.
  o.probeChallenges = {"Basic realm=\"x\"", "Digest realm=\"r\", nonce=\"n\""};
  Loopback lab(o);
  auto c = lab.client();
  auto reply = c.post(Context::WithTimeout(5s), "<probe/>", kType, "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 401);
  EXPECT_EQ(reply->challenge, "Basic realm=\"x\"");
  auto seen = lab.firmware.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/wsman");
  EXPECT_EQ(seen[0].contentType, kType);
  // The empty last argument of post must leave the Authorization header out or empty. That is also
  // how the firmware tells a probe from an authenticated request.
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].body, "<probe/>");
}

TEST(PinnedHttps, PinDecidesTheHandshake) {
  struct Case {
    const char* what;
    FirmwareOptions::Certificate certificate;
    bool rightPin;
    bool ok;
  } cases[] = {
      {"pinned and valid", FirmwareOptions::Certificate::Valid, true, true},
      {"another pin", FirmwareOptions::Certificate::Valid, false, false},
      {"pinned but expired", FirmwareOptions::Certificate::Expired, true, false},
      {"pinned but not yet valid", FirmwareOptions::Certificate::NotYetValid, true, false},
  };
  for (const auto& c : cases) {
    FirmwareOptions o;
    o.certificate = c.certificate;
    Loopback lab(o);
    std::string pin = lab.firmware.pin();
    // Changes the first hex digit and nothing else: '0' becomes '1', and any other digit becomes
    // '0'. The pin keeps its length and alphabet, so the refusal comes from the mismatch and not
    // from a malformed pin.
    if (!c.rightPin) pin[0] = pin[0] == '0' ? '1' : '0';
    auto client = lab.client(pin);
    auto reply = client.post(Context::WithTimeout(5s), "<probe/>", kType, "");
    EXPECT_EQ(reply.has_value(), c.ok) << c.what;
    // A refused certificate ends the exchange before any request is sent.
    EXPECT_EQ(lab.firmware.requests().size(), c.ok ? 1u : 0u) << c.what;
  }
}

TEST(PinnedHttps, RedirectsAreRefused) {
  // For each of these statuses the firmware also sends a Location header, so the client has a
  // target it could follow. The post must fail although a complete reply arrived.
  for (int status : {301, 302, 303, 307, 308}) {
    FirmwareOptions o;
    o.probeStatus = status;
    Loopback lab(o);
    auto c = lab.client();
    EXPECT_FALSE(c.post(Context::WithTimeout(5s), "<probe/>", kType, "")) << status;
    EXPECT_EQ(lab.firmware.requests().size(), 1u) << "the redirect is not followed";
  }
}

TEST(PinnedHttps, ReplyBodyCap) {
  // Tests the cap exactly and one byte above it. Without chunking a Content-Length header
  // announces the size up front; with chunking the total shows only as the data arrives, so both
  // ways of enforcing the cap are exercised.
  struct Case {
    size_t size;
    bool chunked;
    bool ok;
  } cases[] = {{kMaxReplyBody, false, true},
               {kMaxReplyBody + 1, false, false},
               {kMaxReplyBody, true, true},
               {kMaxReplyBody + 1, true, false}};
  for (const auto& c : cases) {
    FirmwareOptions o;
    o.probeStatus = 200;
    o.probeBody = std::string(c.size, 'x');
    o.chunked = c.chunked;
    Loopback lab(o);
    auto client = lab.client();
    auto reply = client.post(Context::WithTimeout(5s), "<probe/>", kType, "");
    ASSERT_EQ(reply.has_value(), c.ok) << c.size << (c.chunked ? " chunked" : "");
    if (reply) {
      EXPECT_EQ(reply->code, 200);
      EXPECT_EQ(reply->body, o.probeBody);
    }
  }
}

TEST(PinnedHttps, EndlessReplyPartsFailAtTheBufferLimit) {
  // Each reply part below never ends: the firmware sends 16 MiB of it and
  // then waits. The client must give up once its bounded buffer is full,
  // long before the request's time-out, instead of buffering it all.
  const std::string head =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
  // The chunk-size case adds zeros to a zero, so the number stays 0 and cannot overflow; just the
  // length of the line grows. The trailer case first completes a one-byte chunk "x" and the final
  // 0 chunk, then starts a field that has no end.
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string raw;
    char flood;
  } cases[] = {
      {"chunk-size line", chunked + "0", '0'},
      {"chunk extension", chunked + "1;ext=", 'a'},
      {"trailer", chunked + "1\r\nx\r\n0\r\nX-Trailer: ", 'a'},
      {"header field", head + "X-Field: ", 'a'},
  };
  for (const auto& c : cases) {
    FirmwareOptions o;
    o.rawProbe = c.raw;
    o.floodBytes = 16 << 20;
    o.floodByte = c.flood;
    Loopback lab(o);
    // Both time-outs and the 10 s context lie above the 3 s bound checked below, so a client that
    // merely waited for one of them would fail the test.
    auto client = lab.client("", HttpsTimeouts{5000ms, 8000ms});
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.post(Context::WithTimeout(10s), "<probe/>", kType, "")) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
  }
}

TEST(PinnedHttps, RequestTimeOutAndContextDeadline) {
  FirmwareOptions o;
  // Longer than the 1500 ms upper bound below, so a post that ends in time was not ended by the
  // answer. Both cases share this firmware, which can serve the second connection while the first
  // reply is still held.
  o.probeDelay = 2s;
  Loopback lab(o);
  struct Case {
    const char* what;
    std::chrono::milliseconds requestLimit;
    std::chrono::milliseconds contextLimit;
  } cases[] = {{"request time-out", 300ms, 10s}, {"context deadline", 10s, 300ms}};
  for (const auto& c : cases) {
    // One limit is 300 ms and the other 10 s in each case, so the short one must be what ends the
    // post. This shows that the client obeys whichever expires first.
    auto client = lab.client("", HttpsTimeouts{5000ms, c.requestLimit});
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.post(Context::WithTimeout(c.contextLimit), "<probe/>", kType, "")) << c.what;
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound rules out a post that failed at once, for instance on connecting. It sits 50
    // ms under the limit to leave some slack.
    EXPECT_GE(took, 250ms) << c.what;
    EXPECT_LT(took, 1500ms) << c.what;
  }
}

TEST(PinnedHttps, CancellationEndsTheRequest) {
  FirmwareOptions o;
  o.probeDelay = 3s;
  Loopback lab(o);
  auto client = lab.client();
  std::stop_source stop;
  Context ctx = Context::WithTimeout(10s);
  ctx.stop = stop.get_token();
  // Cancelled once the request is in flight (the firmware holds its answer
  // for 3 s), however slowly the machine got it there.
  auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::time_point> stoppedAt{std::chrono::steady_clock::time_point::max()};
  std::thread canceller([&] {
    // The firmware records a request before it starts the delay, so a non-empty list means the
    // reply is being held. The 5 s bound ends the loop if no request arrives, and join() below
    // still returns.
    while (lab.firmware.requests().empty() && std::chrono::steady_clock::now() - start < 5s) {
      std::this_thread::sleep_for(10ms);
    }
    // Stored before the stop is requested. The other way round, the post could end before the time
    // was taken and the order check below would fail by chance.
    stoppedAt = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  EXPECT_FALSE(client.post(ctx, "<probe/>", kType, ""));
  auto ended = std::chrono::steady_clock::now();
  // Joining before stoppedAt is read guarantees that the thread has replaced its initial maximum
  // value.
  canceller.join();
  EXPECT_LE(stoppedAt.load(), ended) << "the request ended before its cancellation";
  EXPECT_LT(ended - stoppedAt.load(), 1000ms) << "the request ends soon after its cancellation, not at the answer";
  // A stop request cannot be withdrawn, so the same context is still cancelled here. The count of
  // 1 below is the first post alone.
  EXPECT_FALSE(client.post(ctx, "<probe/>", kType, "")) << "an ended context sends nothing";
  EXPECT_EQ(lab.firmware.requests().size(), 1u);
}

TEST(PinnedHttps, ConnectionReuseAndReconnect) {
  // Two posts through one client take one connection when the firmware keeps it open. When it
  // closes after each reply, the second post has to connect again and still succeed, which makes
  // two.
  for (bool closeAfterReply : {false, true}) {
    FirmwareOptions o;
    o.closeAfterReply = closeAfterReply;
    Loopback lab(o);
    auto client = lab.client();
    for (int i = 0; i < 2; ++i) {
      auto reply = client.post(Context::WithTimeout(5s), "<probe/>", kType, "");
      ASSERT_TRUE(reply) << closeAfterReply << " " << i;
      EXPECT_EQ(reply->code, 401);
    }
    client.closeIdle();
    EXPECT_EQ(lab.firmware.requests().size(), 2u);
    EXPECT_EQ(lab.firmware.connections(), closeAfterReply ? 2 : 1) << closeAfterReply;
  }
}

TEST(PinnedHttps, UnusableAddressFailsWithoutTraffic) {
  // The pin has the 64 characters of a hex SHA-256, which leaves the address as the unusable part.
  // Construction accepts it, and the failure shows as an empty result from post.
  PinnedHttpsClient c("not-an-address", 16993, "x", "/wsman", std::string(64, 'a'));
  EXPECT_FALSE(c.post(Context::WithTimeout(1s), "<probe/>", kType, ""));
}

}  // namespace
}  // namespace security::wake
