/*
 * Drives a linked context through parent stops, its own cancel and its deadlines, and checks that
 * the stop state and the poll descriptor agree. Stops must travel from parent to child only, and
 * reaching a deadline must end the child without cancelling it.
 */
#include "security/semantic/linked_context.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace security {
namespace {

using Clock = CallContext::Clock;

// The zero timeout reports the descriptor's state at this moment and does not wait.
bool signalled(const LinkedContext& c) {
  pollfd fd{c.signal().fd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

TEST(LinkedContextTest, EndsWithAnyParent) {
  std::stop_source a, b;
  CallContext pa, pb;
  pa.stop = a.get_token();
  pb.stop = b.get_token();
  LinkedContext child({&pa, &pb});
  EXPECT_FALSE(child.ended());
  EXPECT_FALSE(signalled(child));
  // Stop callbacks run before request_stop returns, so the child can be checked without a wait.
  b.request_stop();
  EXPECT_TRUE(child.ended());
  EXPECT_TRUE(signalled(child));
  EXPECT_FALSE(a.stop_requested());
}

TEST(LinkedContextTest, CancellingTheChildLeavesTheParent) {
  std::stop_source a;
  CallContext pa;
  pa.stop = a.get_token();
  LinkedContext child({&pa});
  child.cancel();
  EXPECT_TRUE(child.ended());
  EXPECT_TRUE(signalled(child));
  EXPECT_FALSE(pa.ended());
}

TEST(LinkedContextTest, AnEndedParentEndsTheChildAtOnce) {
  std::stop_source a;
  // Stopped before the child exists, so the link has to fire while the child is constructed.
  a.request_stop();
  CallContext pa;
  pa.stop = a.get_token();
  LinkedContext child({&pa});
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(signalled(child));
}

TEST(LinkedContextTest, EarliestDeadline) {
  // The near deadline leaves room for a slow machine between the steps: a
  // cap below what is left is answered exactly.
  CallContext near = CallContext::WithTimeout(std::chrono::milliseconds(1500));
  CallContext never;
  // The child's own deadline is 10 s away and the parent's 1.5 s, so the parent's wins; `never`
  // has none and is passed over.
  LinkedContext child({&never, &near}, Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(child.context().deadline);
  EXPECT_EQ(*child.context().deadline, *near.deadline);
  EXPECT_LE(child.pollTimeout(), 1500);
  EXPECT_GT(child.pollTimeout(), 0);
  EXPECT_EQ(child.pollTimeout(std::chrono::milliseconds(5)), 5);
  std::this_thread::sleep_until(*near.deadline + std::chrono::milliseconds(10));
  EXPECT_TRUE(child.ended());
  EXPECT_EQ(child.pollTimeout(), 0);
  // A deadline is not a cancellation.
  EXPECT_FALSE(child.cancelled());
  LinkedContext free({&never});
  EXPECT_EQ(free.pollTimeout(), -1);
}

}  // namespace
}  // namespace security
