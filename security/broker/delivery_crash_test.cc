// Writers of an outgoing delivery record and of a pull cursor killed at
// moments drawn over their whole work, 100 times each: after a restart the
// record holds the staged packet in an old or a newer phase and completes
// with that very packet; the cursor stays on the last applied page or moves
// to the next one only with its events in the log, and the pull completes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "security/broker/delivery_fixture.h"
#include "security/kill_fixture.h"
#include "security/memory/store.h"

namespace security {
namespace {

using testing::KilledRun;
using testing::readFile;
using testing::SharePair;
using testing::writeFile;

constexpr int kDeliveryKills = 100;
const std::string kRequest = "crash-request-00001";

std::vector<std::string> digestsOf(Server& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::string> out;
  for (const Signed& e : s.openMemory("net-a").store->Events()) out.push_back(memoryDigest(e));
  return out;
}

TEST(DeliveryCrash, AKilledDeliveryKeepsItsPacketAndCompletes) {
  SharePair p;
  std::string path;
  MemoryDelivery staged;
  {
    std::lock_guard<std::mutex> lock(p.sa->mu);
    staged = stageMemoryDelivery(*p.sa, "net-a", "dev-b", kRequest, false);
    path = deliveryPath(*p.sa, "net-a", "dev-b");
  }
  const std::string stagedBytes = readFile(path);
  const std::string packet = Canonical(testing::deliveryOnA(p).packet);
  p.sa.reset();

  // The child hands the packet out and records the acknowledgement.
  std::unique_ptr<Server> sender;
  auto prepare = [&] {
    writeFile(path, stagedBytes);
    sender = p.open(p.a);
    std::lock_guard<std::mutex> lock(sender->mu);
    loadDelivery(*sender, "net-a", "dev-b");
  };
  auto work = [&] {
    auto begun = BeginMemoryDelivery(*sender, "net-a", "dev-b", kRequest);
    ConfirmMemoryDelivery(*sender, "net-a", "dev-b", kRequest, begun.second.digest);
  };
  testing::KillDelays delays(KilledRun::Undisturbed(prepare, work));

  int prepared = 0, unknown = 0, delivered = 0, acknowledged = 0;
  for (int kill = 0; kill < kDeliveryKills; ++kill) {
    SCOPED_TRACE(kill);
    const bool done = KilledRun::Run(prepare, work, delays.next());
    acknowledged += done;

    p.sa = p.open(p.a);
    EXPECT_FALSE(entryExists(path + ".new"));
    const memoryDeliveryState state = testing::deliveryOnA(p);
    ASSERT_EQ(state.delivery.requestID, kRequest);
    ASSERT_EQ(state.delivery.digest, staged.digest);
    ASSERT_EQ(Canonical(state.packet), packet);
    if (done) {
      ASSERT_EQ(state.delivery.phase, kDeliveryDelivered) << "an acknowledged delivery was lost";
    }
    const std::string phase = state.delivery.phase;
    (phase == kDeliveryPrepared ? prepared : phase == kDeliveryUnknown ? unknown : delivered) += 1;

    // The worker resumes: the same packet goes out again and is confirmed.
    auto [again, begun] = BeginMemoryDelivery(*p.sa, "net-a", "dev-b", kRequest);
    if (begun.phase != kDeliveryDelivered) {
      EXPECT_EQ(Canonical(again), packet);
    }
    EXPECT_EQ(ConfirmMemoryDelivery(*p.sa, "net-a", "dev-b", kRequest, staged.digest).phase, kDeliveryDelivered);
    p.sa.reset();
  }
  EXPECT_GT(acknowledged, 0);
  EXPECT_GT(prepared + unknown, 0);
  std::printf("kills: %d prepared, %d unknown, %d delivered\n", prepared, unknown, delivered);
}

TEST(DeliveryCrash, AKilledPullNeverMovesTheCursorPastItsEvents) {
  SharePair p(12);
  testing::shareFromA(p, "read_only");
  p.consentOnB(false);
  ASSERT_EQ(testing::deliverToB(p).phase, kDeliveryDelivered);
  const MemoryEventPage first = MemoryEventsFor(*p.sa, p.bindingOnA(), 0);
  const MemoryEventPage second = MemoryEventsFor(*p.sa, p.bindingOnA(), 6);
  ASSERT_EQ(second.nextOffset, 12);
  const std::vector<std::string> source = digestsOf(*p.sa);
  const ChannelBinding binding = p.bindingOnB();

  // B has taken the first page; the work under test takes the second.
  ApplyMemoryEvents(*p.sb, binding, 0, first);
  std::string cursorPath, logPath;
  {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    cursorPath = loadMemoryCursor(*p.sb, "net-a", "dev-a").second;
    logPath = p.sb->memoryDirectory("net-a") + "/" + kMemoryEventsDir + "/memory.log";
  }
  p.sb.reset();
  const std::string cursorBytes = readFile(cursorPath), logBytes = readFile(logPath);

  std::unique_ptr<Server> receiver;
  auto prepare = [&] {
    writeFile(cursorPath, cursorBytes);
    writeFile(logPath, logBytes);
    receiver = p.open(p.b);
    if (MemorySyncOffset(*receiver, "net-a", "dev-a") != 6) throw std::runtime_error("cursor not restored");
  };
  auto work = [&] { ApplyMemoryEvents(*receiver, binding, 6, second); };
  testing::KillDelays delays(KilledRun::Undisturbed(prepare, work));

  int stayed = 0, moved = 0;
  for (int kill = 0; kill < kDeliveryKills; ++kill) {
    SCOPED_TRACE(kill);
    const bool done = KilledRun::Run(prepare, work, delays.next());

    p.sb = p.open(p.b);
    EXPECT_FALSE(entryExists(cursorPath + ".new"));
    const int64_t offset = MemorySyncOffset(*p.sb, "net-a", "dev-a");
    const std::vector<std::string> taken = digestsOf(*p.sb);
    ASSERT_TRUE(offset == 6 || offset == 12) << offset;
    if (done) {
      ASSERT_EQ(offset, 12) << "an acknowledged page was lost";
    }
    // Every event up to the cursor is in the log, in the source's order.
    ASSERT_GE(taken.size(), size_t(offset));
    for (int64_t i = 0; i < offset; ++i) ASSERT_EQ(taken[i], source[i]);
    (offset == 6 ? stayed : moved) += 1;

    // The next pull continues from the cursor and completes.
    if (offset == 6) ApplyMemoryEvents(*p.sb, binding, 6, second);
    EXPECT_EQ(MemorySyncOffset(*p.sb, "net-a", "dev-a"), 12);
    EXPECT_EQ(digestsOf(*p.sb), source);
    p.sb.reset();
  }
  EXPECT_GT(stayed, 0);
  EXPECT_GT(moved, 0);
  std::printf("kills: %d before the cursor moved, %d after\n", stayed, moved);
}

}  // namespace
}  // namespace security
