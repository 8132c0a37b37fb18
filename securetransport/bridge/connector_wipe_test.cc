// A connector leaves no copy of its bridge token in memory it gives back
// while it opens a stream. This binary replaces the global allocation
// functions to look into every buffer the test's own thread frees (the
// relay runs on threads of its own), so it is a test program of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "securetransport/bridge/bridge_fixture.h"
#include "securetransport/bridge/connector.h"
#include "security/crypto.h"

namespace {

// Freed bytes while tracking is on for the freeing thread.
thread_local bool tracking = false;
char freedBytes[1 << 22];
size_t freedUsed = 0;

void remember(void* p, size_t n) {
  if (!p || !tracking) return;
  n = std::min(n, sizeof freedBytes - freedUsed);
  std::memcpy(freedBytes + freedUsed, p, n);
  freedUsed += n;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) remember(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t n) noexcept {
  remember(p, n);
  std::free(p);
}

namespace security::bridge {
namespace {

using testing::FastTiming;
using testing::kDeviceA;
using testing::kDeviceB;

TEST(ConnectorWipe, TheHelloLeavesNoCopyOfTheToken) {
  TestRelay relay;
  std::string token = RandomBytes(64);
  for (char& c : token) c = char('a' + (static_cast<unsigned char>(c) % 26));
  relay.setToken(token, kDeviceA);
  Config c;
  c.url = relay.url();
  c.device = kDeviceA;
  c.token = [token] { return token; };
  c.allowLoopback = true;
  auto connector = Connector::New(c);
  connector->setTiming(FastTiming());
  freedUsed = 0;
  tracking = true;
  try {
    // Nobody listens for the peer: the stream is refused once the hello
    // went out.
    Context ctx;
    connector->Dial(ctx, kDeviceB);
  } catch (const std::exception&) {
  }
  tracking = false;
  std::string_view freed(freedBytes, freedUsed);
  for (size_t at = 0; at + 16 <= token.size(); at += 8) {
    EXPECT_EQ(freed.find(std::string_view(token).substr(at, 16)), std::string_view::npos) << at;
  }
  EXPECT_FALSE(relay.hellos().empty()) << "no hello reached the relay";
}

}  // namespace
}  // namespace security::bridge
