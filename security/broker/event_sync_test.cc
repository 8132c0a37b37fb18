#include "security/broker/event_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "security/broker/delivery_fixture.h"
#include "security/encoding.h"
#include "security/memory/store.h"

namespace security {
namespace {

using testing::deliverToB;
using testing::SharePair;
using testing::shareFromA;

// A pair where B took a share of A's memory (a writer share unless told),
// delivered and confirmed through the approved deliveries.
struct Synced {
  SharePair p;
  explicit Synced(int events, bool writer = true) : p(events) {
    shareFromA(p, writer ? "writer" : "read_only");
    p.consentOnB(writer);
    EXPECT_EQ(deliverToB(p).phase, kDeliveryDelivered);
  }
  MemoryEventPage pageFromA(int64_t offset) { return MemoryEventsFor(*p.sa, p.bindingOnA(), offset); }
  void applyOnB(int64_t offset, const MemoryEventPage& page) { ApplyMemoryEvents(*p.sb, p.bindingOnB(), offset, page); }
  int64_t cursorOnB() { return MemorySyncOffset(*p.sb, "net-a", "dev-a"); }
  std::vector<Signed> eventsOf(Server& s) {
    std::lock_guard<std::mutex> lock(s.mu);
    return s.openMemory("net-a").store->Events();
  }
  std::string cursorPath() {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    return loadMemoryCursor(*p.sb, "net-a", "dev-a").second;
  }
};

TEST(EventSync, PagesHoldSixEventsAndEndWithAnEmptyDonePage) {
  Synced s(7);
  MemoryEventPage first = s.pageFromA(0);
  EXPECT_EQ(first.items.size(), 6u);
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.nextOffset, 6);
  EXPECT_EQ(first.network, "net-a");
  MemoryEventPage second = s.pageFromA(6);
  EXPECT_EQ(second.items.size(), 1u);
  EXPECT_TRUE(second.done);
  const std::vector<Signed> log = s.eventsOf(*s.p.sa);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Canonical(first.items[i]), Canonical(log[i]));
  EXPECT_EQ(Canonical(second.items[0]), Canonical(log[6]));

  MemoryEventPage end = s.pageFromA(7);
  EXPECT_TRUE(end.done);
  EXPECT_EQ(end.nextOffset, 7);
  EXPECT_EQ(Canonical(end), R"({"network":"net-a","items":[],"next_offset":7,"done":true})");
  for (int64_t bad : {int64_t(8), int64_t(-1)}) {
    EXPECT_EQ(CodeOf([&] { s.pageFromA(bad); }), "memory_cursor_denied");
  }
}

TEST(EventSync, PagesStayWithinTheBudget) {
  // Eight small events, then ten of about 29000 bytes each (payloads near
  // their 16000-byte limit): four of those fit a page, a fifth would not.
  SharePair p(8);
  {
    Wire w;
    w.op = "memory.append";
    w.network = "net-a";
    w.conversation = "chat-1";
    ConversationEvent e;
    e.version = 1;
    e.kind = "task.created";
    MemoryPayload payload;
    payload.kind = "conversation_event";
    std::lock_guard<std::mutex> lock(p.sa->mu);
    for (int i = 0; i < 10; ++i) {
      w.eventID = "large" + std::to_string(i);
      e.taskID = w.eventID;
      // Control characters travel as six bytes each in the payload's JSON.
      e.text = std::string(2600, char(14 + i));
      payload.transcript = e;
      w.memoryPayload = payload;
      memoryOperation(*p.sa, w);
    }
  }
  shareFromA(p, "read_only");
  p.consentOnB(false);
  ASSERT_EQ(deliverToB(p).phase, kDeliveryDelivered);
  std::vector<Signed> log;
  {
    std::lock_guard<std::mutex> lock(p.sa->mu);
    log = p.sa->openMemory("net-a").store->Events();
  }
  ASSERT_EQ(log.size(), 18u);

  int64_t offset = 0;
  int cut = 0;
  for (int guard = 0; guard < 20; ++guard) {
    const MemoryEventPage page = MemoryEventsFor(*p.sa, p.bindingOnA(), offset);
    EXPECT_LE(Canonical(page).size(), kMemoryPageBudget);
    EXPECT_TRUE(ValidMemoryEventPage(page, "net-a", offset));
    for (size_t i = 0; i < page.items.size(); ++i) EXPECT_EQ(Canonical(page.items[i]), Canonical(log[offset + i]));
    // A page short of six ends at the log's end or where the next event
    // would break the budget.
    if (!page.done && page.items.size() < kMaxMemoryPageItems) {
      ++cut;
      EXPECT_GT(Canonical(page).size() + Canonical(log[page.nextOffset]).size(), kMemoryPageBudget);
    }
    offset = page.nextOffset;
    if (page.done) break;
  }
  EXPECT_EQ(offset, 18);
  EXPECT_GT(cut, 0);
}

TEST(EventSync, OnlyConfirmedPeersAndTheWriterSourceArePaged) {
  SharePair p;
  // Approved but not yet delivered.
  shareFromA(p, "read_only");
  EXPECT_EQ(CodeOf([&] { MemoryEventsFor(*p.sa, p.bindingOnA(), 0); }), "memory_key_delivery_unconfirmed");
  // Neither approved nor our source.
  shareFromA(p, "off");
  EXPECT_EQ(CodeOf([&] { MemoryEventsFor(*p.sa, p.bindingOnA(), 0); }), "memory_event_source_denied");
  // A binding that is not the current one.
  ChannelBinding other = p.bindingOnA();
  other.peerSigningKey = p.a.policy().deviceKey;
  EXPECT_EQ(CodeOf([&] { MemoryEventsFor(*p.sa, other, 0); }), "memory_channel_denied");

  // B took a writer share from A: A may pull B's events back, B serves A
  // as its writer source.
  shareFromA(p, "writer");
  p.consentOnB(true);
  ASSERT_EQ(deliverToB(p).phase, kDeliveryDelivered);
  EXPECT_EQ(MemorySyncSources(*p.sa, "net-a"), std::vector<std::string>{"dev-b"});
  EXPECT_EQ(MemorySyncSources(*p.sb, "net-a"), std::vector<std::string>{"dev-a"});
  EXPECT_EQ(MemoryEventsFor(*p.sb, p.bindingOnB(), 0).nextOffset, 0);
  {
    std::lock_guard<std::mutex> lock(p.sa->mu);
    EXPECT_EQ(CodeOf([&] { deliveredWriterReplica(*p.sa, "net-a", "dev-b"); }), "");
    EXPECT_EQ(CodeOf([&] { receivedWriterSource(*p.sa, "net-a", "dev-b"); }), "memory_writer_source_denied");
  }
  {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    EXPECT_EQ(CodeOf([&] { receivedWriterSource(*p.sb, "net-a", "dev-a"); }), "");
    EXPECT_EQ(CodeOf([&] { deliveredWriterReplica(*p.sb, "net-a", "dev-a"); }), "memory_writer_replica_denied");
  }
}

TEST(EventSync, ACursorMovesOnlyPastAWholeAppliedPage) {
  Synced s(12);
  EXPECT_EQ(s.cursorOnB(), 0);
  const MemoryEventPage first = s.pageFromA(0);
  const MemoryEventPage second = s.pageFromA(6);

  // A page for another offset than the cursor's is refused, nothing taken.
  EXPECT_EQ(CodeOf([&] { s.applyOnB(6, second); }), "memory_cursor_changed");
  EXPECT_TRUE(s.eventsOf(*s.p.sb).empty());
  // A page that breaks the page rule.
  MemoryEventPage wrong = first;
  wrong.nextOffset = 7;
  EXPECT_EQ(CodeOf([&] { s.applyOnB(0, wrong); }), "memory_page_denied");

  // The third event fails: the first two stay applied, the cursor stays.
  MemoryEventPage broken = first;
  broken.items[2].signature = broken.items[1].signature;
  EXPECT_NE(CodeOf([&] { s.applyOnB(0, broken); }), "");
  EXPECT_EQ(s.eventsOf(*s.p.sb).size(), 2u);
  EXPECT_EQ(s.cursorOnB(), 0);
  EXPECT_FALSE(entryExists(s.cursorPath()));

  s.applyOnB(0, first);
  EXPECT_EQ(s.cursorOnB(), 6);
  EXPECT_EQ(s.eventsOf(*s.p.sb).size(), 6u);
  s.applyOnB(6, second);
  EXPECT_EQ(s.cursorOnB(), 12);
  // The end of the log: an empty done page writes nothing.
  const std::string bytes = testing::readFile(s.cursorPath());
  const MemoryEventPage end = s.pageFromA(12);
  s.applyOnB(12, end);
  EXPECT_EQ(testing::readFile(s.cursorPath()), bytes);
  // The cursor never goes back.
  EXPECT_EQ(CodeOf([&] { s.applyOnB(0, first); }), "memory_cursor_changed");

  const std::vector<Signed> a = s.eventsOf(*s.p.sa), b = s.eventsOf(*s.p.sb);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(memoryDigest(a[i]), memoryDigest(b[i]));
}

TEST(EventSync, AReceiverPullsOnlyFromTheSourceOfAnAcceptedConsent) {
  Synced s(3, false);
  EXPECT_EQ(MemorySyncSources(*s.p.sb, "net-a"), std::vector<std::string>{"dev-a"});
  // A read-only replica is no writer replica of A.
  EXPECT_TRUE(MemorySyncSources(*s.p.sa, "net-a").empty());
  EXPECT_EQ(CodeOf([&] { ApplyMemoryEvents(*s.p.sa, s.p.bindingOnA(), 0, MemoryEventPage{"net-a", {}, 0, true}); }),
            "memory_receive_required");

  // A new consent that is not yet accepted stops the intake.
  s.p.clock += 1;
  s.p.consentOnB(false);
  EXPECT_TRUE(MemorySyncSources(*s.p.sb, "net-a").empty());
  EXPECT_EQ(CodeOf([&] { s.applyOnB(0, s.pageFromA(0)); }), "memory_receive_required");
}

TEST(EventSync, ATrustChangeGivesItsStickyCode) {
  Synced s(3);
  s.applyOnB(0, s.pageFromA(0));
  ASSERT_EQ(s.cursorOnB(), 3);

  // A re-keyed: its cursor and its accepted consent no longer hold on B.
  s.p.peers->rekeyed[{"net-a", "dev-a"}] = s.p.b.policy().deviceKey;
  EXPECT_EQ(CodeOf([&] { s.cursorOnB(); }), "memory_cursor_denied");
  EXPECT_EQ(CodeOf([&] { MemorySyncSources(*s.p.sb, "net-a"); }), "memory_source_trust_changed");
  EXPECT_EQ(CodeOf([&] { s.applyOnB(3, s.pageFromA(3)); }), "memory_channel_denied");
  s.p.peers->rekeyed.clear();
  EXPECT_EQ(s.cursorOnB(), 3);

  // B re-keyed on A: the delivery behind the writer replica is refused.
  s.p.peers->rekeyed[{"net-a", "dev-b"}] = s.p.a.policy().deviceKey;
  EXPECT_TRUE(MemorySyncSources(*s.p.sa, "net-a").empty());
  s.p.peers->rekeyed.clear();
  EXPECT_EQ(MemorySyncSources(*s.p.sa, "net-a"), std::vector<std::string>{"dev-b"});

  // The network owner key changed on B.
  LocalPolicy policy = s.p.b.policy();
  const LocalPolicy kept = policy;
  policy.networks.at("net-a").ownerKey = s.p.b.policy().deviceKey;
  s.p.b.writePolicy(policy);
  EXPECT_EQ(CodeOf([&] { MemorySyncSources(*s.p.sb, "net-a"); }), "memory_source_trust_changed");
  s.p.b.writePolicy(kept);

  // A cursor file beyond the limit, or missing with its ".new" left over.
  const std::string path = s.cursorPath();
  privateJSON(path, memoryCursor{"net-a", "dev-a", s.p.a.policy().deviceKey, 100001});
  EXPECT_EQ(CodeOf([&] { s.cursorOnB(); }), "memory_cursor_denied");
  std::filesystem::rename(path, path + ".new");
  EXPECT_EQ(CodeOf([&] { s.cursorOnB(); }), "memory_cursor_recovery_required");
}

TEST(EventSync, APullOverAPinnedSessionTakesTheSourcesLog) {
  Synced s(8);
  testing::ExchangeSession session = testing::openSession(s.p, false);
  auto served = testing::serve(*session.onA, brokerSessionHandlers(*s.p.sa));
  int64_t offset = s.cursorOnB();
  for (int guard = 0; guard < 5; ++guard) {
    MemoryEventPage page = session.onB->FetchMemoryEvents(Conn::kNoDeadline, offset);
    ApplyMemoryEvents(*s.p.sb, session.onB->Binding(), offset, page);
    offset = page.nextOffset;
    if (page.done) break;
  }
  session.onB->Close();
  served.get();
  EXPECT_EQ(s.cursorOnB(), 8);
  EXPECT_EQ(s.eventsOf(*s.p.sb).size(), 8u);
}

}  // namespace
}  // namespace security
