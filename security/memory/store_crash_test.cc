// A writer killed at a random moment loses nothing it acknowledged: a child
// appends in a loop and reports each event whose Append returned; after it
// is killed the log opens (a torn last line is cut) and holds every
// reported event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "security/ledger_fixture.h"
#include "security/memory/memory_fixture.h"
#include "security/memory/store.h"

namespace security {
namespace {

TEST(MemoryStoreCrashTest, KilledWriterLosesNoAcknowledgedEvent) {
  testing::TempDir tmp;
  testing::MemoryKeys k;
  const std::string dir = tmp.file("events");
  std::mt19937 random(std::random_device{}());
  size_t total = 0;
  // A round whose kill came before the first acknowledged event doubles the
  // wait of the next, so a slow (loaded or instrumented) machine still gets
  // kills inside the writing.
  int scale = 1;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto s = OpenMemoryStore(dir, k.binding, k.pins, k.key);
      for (uint32_t n = 0;; ++n) {
        std::string text(1 + n % 4000, char('a' + n % 26));
        s->Append("alpha", "chat-1", "r" + std::to_string(round) + "-" + std::to_string(n), testing::messagePayload(text),
                  &k.alpha);
        if (::write(fds[1], &n, sizeof n) != sizeof n) _exit(2);
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(random) * scale));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    uint32_t n = 0, acknowledged = 0;
    bool any = false;
    while (::read(fds[0], &n, sizeof n) == sizeof n) {
      acknowledged = n;
      any = true;
    }
    ::close(fds[0]);
    if (!any) scale *= 2;

    auto s = OpenMemoryStore(dir, k.binding, k.pins, k.key);
    std::lock_guard<std::mutex> g(s->mutex());
    if (any) {
      for (uint32_t i = 0; i <= acknowledged; ++i) {
        ASSERT_TRUE(s->eventPacketLocked("alpha", "r" + std::to_string(round) + "-" + std::to_string(i)).has_value())
            << "round " << round << " event " << i;
      }
    }
    EXPECT_GE(s->eventsLocked().size(), total + (any ? acknowledged + 1 : 0));
    total = s->eventsLocked().size();
  }
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace security
