// A connector leaves no copy of its bridge token in memory it gives back
// while it opens a stream. Only what the test's own thread frees is looked
// into: the relay runs on threads of its own. The record of freed memory
// replaces the global allocation functions, so this is a test program of its
// own.
#include <gtest/gtest.h>

#include <string>

#include "securetransport/bridge/bridge_fixture.h"
#include "securetransport/bridge/connector.h"
#include "security/crypto.h"
#include "security/test_freed_memory.h"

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
  std::string which;
  EXPECT_FALSE(security::testing::LeaksIntoFreedMemory(
      {token},
      [&] {
        try {
          // Nobody listens for the peer: the stream is refused once the
          // hello went out.
          Context ctx;
          connector->Dial(ctx, kDeviceB);
        } catch (const std::exception&) {
        }
      },
      &which, security::testing::FreedBy::thisThread))
      << "the token was freed unwiped: " << which;
  EXPECT_FALSE(relay.hellos().empty()) << "no hello reached the relay";
}

}  // namespace
}  // namespace security::bridge
