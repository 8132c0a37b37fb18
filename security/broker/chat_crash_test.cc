// A node killed at random points of a chat submission: after each restart
// the submission reads back (an unfinished rewrite of its record is
// dropped at open), and the same request id again runs it to the end with
// one start of its effect.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "security/broker/chat_fixture.h"
#include "security/kill_fixture.h"

namespace security {
namespace {

using namespace testing;

// One round's node, set up outside the test framework's own fixture.
struct ChatRound : ChatTest {
  ChatRound() { SetUp(); }
  void TestBody() override {}
};

TEST(ChatCrash, KilledSubmissionsEndTerminalWhenSubmittedAgain) {
  killTestsOnMemoryFiles();
  int admitted = 0;
  KillLoop<ChatRound>(
      60, [] { return std::make_unique<ChatRound>(); },
      [](ChatRound& r) -> KilledRun::Work {
        return [&r] { submitChatRequest(*r.s, CallContext{}, r.submitRequest("req-1")); };
      },
      [&](ChatRound& r, bool done) {
        const std::string path = r.memoryDir() + "/chat-submit-" + sourceID(r.source) + ".enc";
        // The kill left the submission part-way: inside a rewrite of its
        // record, or between its first save and the submit's answer.
        const bool unfinished =
            std::filesystem::exists(path + ".new") || (!done && std::filesystem::exists(path));
        r.reopen();
        EXPECT_FALSE(std::filesystem::exists(path + ".new"));
        json::Value before = r.state();
        EXPECT_EQ(ChatTest::codeOf(before), "");
        if (done) {
          EXPECT_EQ(ChatTest::textAt(before, "request_id"), "req-1");
          EXPECT_EQ(ChatTest::textAt(before, "conversation"), r.bind(r.source));
        }
        if (ChatTest::textAt(before, "task") != "<absent>" && !ChatTest::textAt(before, "task").empty()) ++admitted;
        r.ledger().instant = true;
        json::Value after = r.submit("req-1");
        EXPECT_EQ(ChatTest::codeOf(after), "");
        EXPECT_EQ(ChatTest::textAt(after, "phase"), "terminal");
        EXPECT_EQ(ChatTest::textAt(after, "text"), "proposed text");
        EXPECT_FALSE(ChatTest::flagAt(after, "pending"));
        EXPECT_EQ(r.ledger().startsOf(chatEffect("net-1", "dev-1", r.source, "req-1")), 1);
        return unfinished;
      });
  // Some kills landed after the admission was recorded.
  EXPECT_GT(admitted, 0);
}

}  // namespace
}  // namespace security
