#include "security/cmd/startup/accept_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace security::node {
namespace {

// An accept that answers from a script: a descriptor, or an errno.
struct Script {
  struct Step {
    int fd;
    int err;
  };
  std::vector<Step> steps;
  size_t at = 0;
  std::vector<int> served;
  std::atomic<bool> stopping{false};
  bool stopAfterLast = false;

  AcceptLoop loop() {
    AcceptLoop l;
    l.accept = [this] {
      if (at == steps.size()) {
        // The listener has been closed by the signal task.
        if (stopAfterLast) stopping = true;
        errno = EINVAL;
        return -1;
      }
      Step s = steps[at++];
      errno = s.err;
      return s.fd;
    };
    l.serve = [this](int fd) { served.push_back(fd); };
    l.stopping = &stopping;
    l.backoff = std::chrono::milliseconds(1);
    return l;
  }
};

TEST(AcceptLoop, TransientFailuresAreRetriedAndAStopEndsWithZero) {
  Script s;
  s.steps = {{7, 0}, {-1, EMFILE}, {-1, ENFILE}, {-1, ECONNABORTED}, {-1, EINTR}, {8, 0}, {-1, ENOBUFS}, {9, 0}};
  s.stopAfterLast = true;
  EXPECT_EQ(runAcceptLoop(s.loop()), 0);
  EXPECT_EQ(s.served, (std::vector<int>{7, 8, 9}));
}

TEST(AcceptLoop, AnyOtherFailureEndsWithOne) {
  for (int err : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
    Script s;
    s.steps = {{5, 0}, {-1, EMFILE}, {-1, err}, {6, 0}};
    EXPECT_EQ(runAcceptLoop(s.loop()), 1) << err;
    EXPECT_EQ(s.served, std::vector<int>{5}) << err;
    EXPECT_EQ(s.at, 3u) << err;
  }
}

// A program run inside another is stopped by code as a signal would stop
// it: onStop runs once, after stopping reads true; a disarm alone runs
// nothing.
TEST(StopSignal, ATriggerStopsAsTheSignalDoes) {
  for (bool trigger : {true, false}) {
    std::atomic<int> stops{0};
    std::atomic<bool> stoppingSeen{false};
    StopSignal stop;
    stop.install([&] {
      stoppingSeen = stop.stopping().load();
      ++stops;
    });
    if (trigger) {
      stop.trigger();
      stop.trigger();
      for (int i = 0; i < 5000 && stops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.disarm();
    EXPECT_EQ(stops.load(), trigger ? 1 : 0) << trigger;
    EXPECT_EQ(stop.stopping().load(), trigger);
    EXPECT_EQ(stoppingSeen.load(), trigger);
  }
}

TEST(AcceptLoop, TransientTable) {
  for (int err : {EINTR, EAGAIN, ECONNABORTED, EPROTO, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(transientAcceptError(err)) << err;
  }
  for (int err : {0, EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EFAULT, EPERM}) EXPECT_FALSE(transientAcceptError(err)) << err;
}

}  // namespace
}  // namespace security::node
