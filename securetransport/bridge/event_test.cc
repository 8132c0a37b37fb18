/*
 * Checks event parsing, the exact bytes of a hello, and the replay window at its limit, driven
 * through JudgeListenerEvent as a listener would.
 */
#include "securetransport/bridge/event.h"

#include <gtest/gtest.h>

namespace security::bridge {
namespace {

// Zero-padded to the 32 digits IsStreamID demands, plus the terminator: 10 gives 31 zeros and "a".
std::string Id(int i) {
  char buf[33];
  snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

Event Incoming(const std::string& stream) { return Event{"incoming", std::string(kProtocol), "", "device-a", stream}; }

TEST(Event, ReadsTheFirstValueOnly) {
  Event e;
  // The unknown key and the stray "{" after the object must not fail the parse.
  ASSERT_TRUE(ParseEvent(R"({"type":"ready","protocol":"e2e-stream-v1","peer":"p","stream":"s","extra":[1]}{)", e));
  EXPECT_TRUE(IsStreamReady(e, "p", "s"));
  EXPECT_FALSE(IsStreamReady(e, "p", "t"));
  EXPECT_FALSE(IsStreamReady(e, "q", "s"));
  EXPECT_FALSE(IsListenerReady(e, "p"));
  ASSERT_TRUE(ParseEvent(R"({"type":"ready","protocol":"e2e-stream-v1","device":"d"})", e));
  EXPECT_TRUE(IsListenerReady(e, "d"));
  EXPECT_FALSE(ParseEvent("[]", e));
  EXPECT_FALSE(ParseEvent(R"({"peer":{}})", e));
}

TEST(Event, HelloHasSortedKeysAndANewline) {
  EXPECT_EQ(HelloText(Hello{"", std::string(kProtocol), "listen", "", "t<"}),
            "{\"protocol\":\"e2e-stream-v1\",\"role\":\"listen\",\"token\":\"t\\u003c\"}\n");
}

TEST(ReplayWindow, RemembersTheLast256StreamIds) {
  ReplayWindow w;
  for (int i = 0; i < 257; ++i) ASSERT_EQ(JudgeListenerEvent(Incoming(Id(i)), "device-b", w), ListenerEventKind::incoming);
  EXPECT_EQ(w.size(), kReplayWindow);
  // Id 0 has left the window; id 1 is still in it.
  EXPECT_EQ(JudgeListenerEvent(Incoming(Id(0)), "device-b", w), ListenerEventKind::incoming);
  // Taking id 0 again pushed out id 1, so id 2 is now the oldest one remembered.
  EXPECT_EQ(JudgeListenerEvent(Incoming(Id(2)), "device-b", w), ListenerEventKind::denied);
  EXPECT_EQ(JudgeListenerEvent(Event{"pong", "", "", "", ""}, "device-b", w), ListenerEventKind::pong);
  EXPECT_EQ(w.size(), kReplayWindow);
}

}  // namespace
}  // namespace security::bridge
