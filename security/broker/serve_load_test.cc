// Two hundred clients at once on one served node: status requests, bad
// lines, half-written lines left open and durable dispatches.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "security/broker/socket_fixture.h"
#include "security/broker/wire.h"

namespace security {
namespace {

using testing::askOnce;
using testing::LineClient;
using testing::ReceiptLine;
using testing::runIntent;
using testing::ServedNode;

// Every connection's lifetime: long enough for the sixty dispatches, which
// the server runs one at a time, to finish on a loaded machine, short enough
// that the half-written lines visibly wait it out.
constexpr auto kLifetime = std::chrono::seconds(12);

TEST(ServeLoad, TwoHundredClientsAtOnce) {
  ServedNode served({}, kLifetime);
  const std::string sock = served.socket();

  constexpr int kHalf = 20, kStatus = 80, kBad = 40, kDispatch = 60;
  static_assert(kHalf + kStatus + kBad + kDispatch == 200);
  std::atomic<int> failures{0};
  std::vector<Envelope> envelopes(kDispatch);
  std::vector<std::string> receipts(kDispatch);
  std::atomic<int> admissions{0};
  std::vector<std::thread> clients;
  const auto start = std::chrono::steady_clock::now();
  auto sinceStart = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // When the first busy client was answered and when the first half-written
  // one ran out of time.
  std::atomic<int64_t> firstBusyDoneMs{INT64_MAX}, firstHalfDoneMs{INT64_MAX};
  auto earliest = [](std::atomic<int64_t>& at, int64_t ms) {
    int64_t seen = at.load();
    while (ms < seen && !at.compare_exchange_weak(seen, ms)) {
    }
  };
  auto busyDone = [&] { earliest(firstBusyDoneMs, sinceStart()); };

  // Half-written lines go first and wait out their deadline.
  std::atomic<int> halfReady{0};
  for (int i = 0; i < kHalf; ++i) {
    clients.emplace_back([&] {
      try {
        LineClient c(sock, std::chrono::seconds(30));
        c.write(R"({"op":"status")");
        ++halfReady;
        auto sent = std::chrono::steady_clock::now();
        if (c.line() != R"({"allowed":false,"code":"internal_error"})") ++failures;
        earliest(firstHalfDoneMs, sinceStart());
        if (std::chrono::steady_clock::now() - sent < kLifetime - std::chrono::milliseconds(500)) ++failures;
      } catch (...) {
        ++failures;
      }
    });
  }
  while (halfReady < kHalf) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  for (int i = 0; i < kStatus; ++i) {
    clients.emplace_back([&] {
      try {
        std::string reply = askOnce(sock, R"({"op":"status"})");
        if (reply.find("\"device\":\"dev-1\"") == std::string::npos) ++failures;
        busyDone();
      } catch (...) {
        ++failures;
      }
    });
  }
  for (int i = 0; i < kBad; ++i) {
    clients.emplace_back([&, i] {
      try {
        std::string line = i % 2 ? R"({"op":"status","x":1})" : R"({"op":)";
        std::string want = i % 2 ? "invalid_schema" : "invalid_json";
        if (askOnce(sock, line) != "{\"allowed\":false,\"code\":\"" + want + "\"}") ++failures;
        busyDone();
      } catch (...) {
        ++failures;
      }
    });
  }
  for (int i = 0; i < kDispatch; ++i) {
    clients.emplace_back([&, i] {
      try {
        auto client = testing::admittedOn(sock, runIntent("load-" + std::to_string(i)), &envelopes[i]);
        LineClient& c = *client;
        ++admissions;
        c.write(R"({"op":"finish","state":"dispatched"})" "\n");
        receipts[i] = c.line();
        busyDone();
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(admissions, kDispatch);
  // New clients were served while the half-written ones still waited.
  EXPECT_LT(firstBusyDoneMs.load(), firstHalfDoneMs.load());

  // Each dispatch executed exactly once: the ledger holds a completed
  // receipt for it, and a repeat returns that receipt without admission.
  for (int i = 0; i < kDispatch; ++i) {
    Signed stored = served.server->engine->Result(envelopes[i].request, Decode(envelopes[i].payload, -1));
    Receipt r = Strict<Receipt>(Decode(stored.body, -1));
    EXPECT_EQ(r.outcome.code, "dispatch_acknowledged") << i;
    ReceiptLine line = Strict<ReceiptLine>(receipts[i]);
    EXPECT_EQ(line.receipt, stored) << i;
  }
  EXPECT_EQ(askOnce(sock, testing::dispatchRequest("dispatch", runIntent("load-0"), envelopes[0])), receipts[0]);
}

}  // namespace
}  // namespace security
