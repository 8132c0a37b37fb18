/*
 * Drives memory runtime requests through a served broker and compares whole replies, with a
 * recording service standing behind the server. The recorder notes each call it gets, so a test
 * can check both the code sent back and that a refused request never got as far as the service.
 * Most requests go over the socket; one test calls memoryRuntimeRequest directly, and the last one
 * checks the origin rule by itself. Pinned origin, loopback flag and recorder are state that the
 * requests of one test share, so they are set before each request that depends on them.
 */
#include "security/broker/memory_runtime_request.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "security/broker/private_file.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"

namespace security {
namespace {

using testing::askOnce;
using testing::ServedNode;

constexpr char kPinned[] = "https://app.example/memory/";
// Accepted only while the loopback flag is on and the pinned audience carries the same port.
constexpr char kLoopback[] = "http://127.0.0.1:8123/";

using testing::refused;

// The service as the broker sees it: records what reached it and whether the
// server mutex was free when it did.
class RecordingRuntime : public MemoryRuntimeService {
 public:
  explicit RecordingRuntime(Server& s) : s_(s) {}
  MemoryRuntimeStatus Configure(const MemoryRuntimeConfig& c) override {
    // Recorded before the throws below, so a configure that the service refuses still counts as
    // one that reached it. The token goes in by its size only.
    seen("configure " + c.scope + " " + c.network + " " + c.origin + " " + std::to_string(c.token.size()));
    // The lease picks the failure: 9 throws Rejected, whose code comes back to the caller, and 11
    // throws a plain runtime_error, whose text does not show in the expected reply.
    if (c.leaseSeconds == 9) throw Rejected("memory_runtime_lease_denied");
    if (c.leaseSeconds == 11) throw std::runtime_error("runner_broken");
    return MemoryRuntimeStatus{c.scope, c.network, "starting", ""};
  }
  MemoryRuntimeStatus Status(const std::string& scope) override {
    seen("status " + scope);
    return MemoryRuntimeStatus{scope, "", "stopped", ""};
  }
  // Answers with a network where Status leaves it empty, so the reply tells which of the two
  // methods was called.
  MemoryRuntimeStatus Stop(const std::string& scope) override {
    seen("stop " + scope);
    return MemoryRuntimeStatus{scope, "net-1", "stopped", ""};
  }
  std::vector<std::string> calls;
  bool mutexHeld = false;

 private:
  // Every method goes through here first. mutexHeld is set but never cleared, so one failed
  // try_lock among many calls still shows at the end of a test.
  void seen(const std::string& call) {
    calls.push_back(call);
    if (s_.mu.try_lock()) {
      s_.mu.unlock();
    } else {
      mutexHeld = true;
    }
  }
  // A plain reference, while the server holds the recorder by shared_ptr, so the two do not keep
  // each other alive.
  Server& s_;
};

// A configure that passes every check once its origin is pinned. Its device and network have to
// agree with the policy of the served node, and its lease of 30 keeps clear of the values that
// make the recorder throw.
MemoryRuntimeConfig Good(const std::string& origin = kPinned) {
  MemoryRuntimeConfig c;
  c.leaseSeconds = 30;
  c.scope = "scope-1";
  c.network = "net-1";
  c.device = "dev-1";
  c.origin = origin;
  c.token = "secret-token";
  return c;
}

std::string Configure(const MemoryRuntimeConfig& c) {
  Wire w;
  w.op = "memory.runtime.configure";
  w.runtime = c;
  return Canonical(w);
}

class RuntimeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_shared<RecordingRuntime>(*served.server);
    std::lock_guard lock(served.server->mu);
    served.server->MemoryRuntime = runtime;
  }
  // Writes the audience without checking its form. A case can therefore pin the very origin it
  // sends, which leaves the form of the origin as the only reason for a refusal.
  void pin(const std::string& audience) {
    privateJSON(served.node.file(kSessionOriginFile), SessionOrigin{audience});
  }
  // Takes the mutex because a configure reads the flag under it.
  void loopback(bool on) {
    std::lock_guard lock(served.server->mu);
    served.server->MemoryRuntimeLoopback = on;
  }

  ServedNode served;
  // The same object that the server holds, so a test reads here what its requests left behind.
  std::shared_ptr<RecordingRuntime> runtime;
};

TEST_F(RuntimeRequestTest, TheFirstFailingCheckDecidesTheCode) {
  struct Case {
    std::string name;
    std::string line;
    std::string pinned;  // empty: no pinned origin file
    bool loopback;
    std::string reply;
  };
  // Starts from a good configure each time, so a refusal comes from the changed fields alone.
  auto with = [](auto change) {
    MemoryRuntimeConfig c = Good();
    change(c);
    return Configure(c);
  };
  const std::string starting = R"({"allowed":true,"runtime":{"scope":"scope-1","network":"net-1",)"
                               R"("phase":"starting","last_delivery":""}})";
  const Case cases[] = {
      {"accepted", Configure(Good()), kPinned, false, starting},
      {"no runtime", R"({"op":"memory.runtime.configure"})", kPinned, false,
       refused("memory_runtime_config_required")},
      {"other device", with([](auto& c) { c.device = "dev-2"; }), kPinned, false,
       refused("memory_runtime_identity_denied")},
      {"bad scope", with([](auto& c) { c.scope = "a b"; }), kPinned, false, refused("memory_runtime_identity_denied")},
      {"empty token", with([](auto& c) { c.token.clear(); }), kPinned, false,
       refused("memory_runtime_identity_denied")},
      {"token 4097", with([](auto& c) { c.token = std::string(4097, 'x'); }), kPinned, false,
       refused("memory_runtime_identity_denied")},
      {"token 4096", with([](auto& c) { c.token = std::string(4096, 'x'); }), kPinned, false, starting},
      // Identity comes before the network, the network before the origin.
      {"identity first", with([](auto& c) {
         c.device = "dev-2";
         c.network = "net-9";
       }),
       kPinned, false, refused("memory_runtime_identity_denied")},
      {"unknown network", with([](auto& c) { c.network = "net-9"; }), kPinned, false,
       refused("memory_network_denied")},
      {"network before origin", with([](auto& c) {
         c.network = "net-9";
         c.origin = "ftp://x/";
       }),
       kPinned, false, refused("memory_network_denied")},
      {"no trailing slash", with([](auto& c) { c.origin = "https://app.example/memory"; }),
       "https://app.example/memory", false, refused("session_origin_not_pinned")},
      {"query", with([](auto& c) { c.origin = "https://app.example/memory/?a=1"; }), "https://app.example/memory/?a=1",
       false, refused("session_origin_not_pinned")},
      {"fragment", with([](auto& c) { c.origin = "https://app.example/memory/#"; }), "https://app.example/memory/#",
       false, refused("session_origin_not_pinned")},
      {"user info", with([](auto& c) { c.origin = "https://u@app.example/memory/"; }),
       "https://u@app.example/memory/", false, refused("session_origin_not_pinned")},
      {"other audience", Configure(Good()), "https://app.example/other/", false, refused("session_origin_not_pinned")},
      {"no pinned file", Configure(Good()), "", false, refused("session_origin_not_pinned")},
      {"http without loopback", Configure(Good(kLoopback)), kLoopback, false, refused("session_origin_not_pinned")},
      {"http with loopback", Configure(Good(kLoopback)), kLoopback, true, starting},
      {"localhost never", Configure(Good("http://localhost:8123/")), "http://localhost:8123/", true,
       refused("session_origin_not_pinned")},
      {"other loopback address", Configure(Good("http://127.0.0.2:8123/")), "http://127.0.0.2:8123/", true,
       refused("session_origin_not_pinned")},
      {"http pinned elsewhere", Configure(Good(kLoopback)), "http://127.0.0.1:9000/", true,
       refused("session_origin_not_pinned")},
      // The service's own refusals pass; its other failures are internal.
      {"service refusal", with([](auto& c) { c.leaseSeconds = 9; }), kPinned, false,
       refused("memory_runtime_lease_denied")},
      {"service failure", with([](auto& c) { c.leaseSeconds = 11; }), kPinned, false, refused("internal_error")},
      {"status", R"({"op":"memory.runtime.status","key":"scope-1"})", kPinned, false,
       R"({"allowed":true,"runtime":{"scope":"scope-1","network":"","phase":"stopped","last_delivery":""}})"},
      {"status without key", R"({"op":"memory.runtime.status"})", kPinned, false,
       refused("memory_runtime_scope_required")},
      {"status bad key", R"({"op":"memory.runtime.status","key":"a/b"})", kPinned, false,
       refused("memory_runtime_scope_required")},
      {"stop", R"({"op":"memory.runtime.stop","key":"scope-2"})", "", false,
       R"({"allowed":true,"runtime":{"scope":"scope-2","network":"net-1","phase":"stopped","last_delivery":""}})"},
      {"stop bad key", R"({"op":"memory.runtime.stop","key":")" + std::string(101, 'k') + "\"}", kPinned, false,
       refused("memory_runtime_scope_required")},
  };
  // The rows share one server and one recorder, so the recorded calls pile up in row order.
  for (const Case& c : cases) {
    // Drops the pin of the row before. On the first row there may be no file yet, which remove
    // reports by returning false, not by throwing.
    std::filesystem::remove(served.node.file(kSessionOriginFile));
    if (!c.pinned.empty()) pin(c.pinned);
    // Set on every row, so a true from an earlier row does not carry over.
    loopback(c.loopback);
    EXPECT_EQ(askOnce(served.socket(), c.line), c.reply) << c.name;
  }
  // Only what passed every check reached the service, never under the
  // server mutex.
  const std::vector<std::string> expected = {
      "configure scope-1 net-1 https://app.example/memory/ 12",
      "configure scope-1 net-1 https://app.example/memory/ 4096",
      "configure scope-1 net-1 http://127.0.0.1:8123/ 12",
      "configure scope-1 net-1 https://app.example/memory/ 12",
      "configure scope-1 net-1 https://app.example/memory/ 12",
      "status scope-1",
      "stop scope-2",
  };
  // Compares order and count too. The fourth and fifth entries are the rows with leases 9 and 11,
  // and 12 is the length of "secret-token".
  EXPECT_EQ(runtime->calls, expected);
  EXPECT_FALSE(runtime->mutexHeld);
}

// The request is good and its origin pinned, so the missing policy file alone accounts for the
// refusal. Whatever livePolicy throws is turned into this code.
TEST_F(RuntimeRequestTest, AnUnreadablePolicyDeniesTheIdentity) {
  pin(kPinned);
  std::filesystem::remove(served.node.file(kPolicyFile));
  EXPECT_EQ(askOnce(served.socket(), Configure(Good())), refused("memory_runtime_identity_denied"));
  EXPECT_TRUE(runtime->calls.empty());
}

// The configure has no config and the stop an empty key, yet both get the unavailable code,
// because the service is looked up before the request is examined.
TEST(RuntimeRequest, WithoutAServiceEveryOperationIsUnavailable) {
  ServedNode served;
  for (const char* line : {R"({"op":"memory.runtime.configure"})", R"({"op":"memory.runtime.status","key":"s"})",
                           R"({"op":"memory.runtime.stop","key":""})"}) {
    EXPECT_EQ(askOnce(served.socket(), line), refused("memory_runtime_unavailable")) << line;
  }
}

TEST(RuntimeRequest, OtherOperationsAreDenied) {
  ServedNode served;
  auto runtime = std::make_shared<RecordingRuntime>(*served.server);
  {
    std::lock_guard lock(served.server->mu);
    served.server->MemoryRuntime = runtime;
  }
  Wire w;
  w.op = "memory.runtime.restart";
  // The key has to be valid, since it is checked before the operation; an empty one would give
  // "memory_runtime_scope_required" instead.
  w.key = "scope-1";
  EXPECT_EQ(CodeOf([&] { memoryRuntimeRequest(*served.server, w); }), "memory_runtime_operation_denied");
  EXPECT_TRUE(runtime->calls.empty());
  // After Close the lookup of the service refuses, so even a status with a good key gets no
  // further, though the recorder was installed.
  served.server->Close();
  w.op = "memory.runtime.status";
  EXPECT_EQ(CodeOf([&] { memoryRuntimeRequest(*served.server, w); }), "memory_runtime_unavailable");
}

TEST(RuntimeOrigin, AdmitsHttpsAndTheLoopbackFormOnly) {
  struct Case {
    const char* origin;
    bool loopback;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.example/", false, true},
      {"https://app.example/a/b/", false, true},
      {"HTTPS://app.example/", false, true},
      {"https://app.example", false, false},
      {"https://app.example/a", false, false},
      {"https:///", false, false},
      {"http://127.0.0.1/", true, true},
      {"http://127.0.0.1:1/", true, true},
      {"http://127.0.0.1/", false, false},
      {"http://[127.0.0.1]/", true, false},
      {"http://127.0.0.1.example/", true, false},
      {"ws://127.0.0.1/", true, false},
      {"wss://app.example/", false, false},
      {"https://app.example/?", false, false},
      {"https://app.example/ /", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(runtimeOriginAllowed(c.origin, c.loopback), c.allowed) << c.origin;
}

}  // namespace
}  // namespace security
