/*
 * Exercises the staged hand-over of a network's memory to one peer, from stage through begin to
 * confirm, and checks the returned phases as well as the bytes left on disk. The order matters:
 * confirm is refused until begin has moved the record to "unknown", and another request id is
 * refused until the packet was delivered or has expired. Comparing the file's bytes before and
 * after a call shows that repeats and refusals leave the record as it was. The later tests move
 * the clock, swap files and change keys to see which records still open, and check the fixed text
 * a record prints.
 */
#include "security/broker/memory_delivery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "security/broker/delivery_fixture.h"
#include "security/encoding.h"

namespace security {
namespace {

using testing::readFile;
using testing::SharePair;

const std::string kFirstRequest = "request-first-0001";
const std::string kSecondRequest = "request-second-0002";

class Deliveries : public ::testing::Test {
 protected:
  SharePair p;

  // stageMemoryDelivery expects the server mutex to be held, so this helper locks it. The begin
  // and confirm helpers call the capitalised forms, which lock for themselves; taking the mutex
  // there as well would lock it twice.
  MemoryDelivery stage(const std::string& id, bool write = false, const std::string& peer = "dev-b") {
    std::lock_guard<std::mutex> lock(p.sa->mu);
    return stageMemoryDelivery(*p.sa, "net-a", peer, id, write);
  }
  std::pair<Signed, MemoryDelivery> begin(const std::string& id, const std::string& peer = "dev-b") {
    return BeginMemoryDelivery(*p.sa, "net-a", peer, id);
  }
  MemoryDelivery confirm(const std::string& id, const std::string& digest, const std::string& peer = "dev-b") {
    return ConfirmMemoryDelivery(*p.sa, "net-a", peer, id, digest);
  }
  memoryDeliveryState load(const std::string& peer = "dev-b") { return testing::deliveryOnA(p, peer); }
  std::string path(const std::string& peer = "dev-b") {
    std::lock_guard<std::mutex> lock(p.sa->mu);
    // The path is composed here from Hash(peer) instead of being asked of deliveryPath, so a
    // changed name on disk makes these tests fail rather than move along with it.
    return p.sa->memoryDirectory("net-a") + "/outgoing-" + Hash(peer) + ".enc";
  }
};

TEST_F(Deliveries, APacketIsStagedHandedOutAsUnknownAndDeliveredOnItsDigest) {
  const MemoryDelivery staged = stage(kFirstRequest);
  EXPECT_EQ(staged.phase, kDeliveryPrepared);
  EXPECT_EQ(staged.requestID, kFirstRequest);
  memoryDeliveryState stored = load();
  // Two functions compute the digest of the stored packet and must agree with the one handed out,
  // because the peer acknowledges by this value.
  EXPECT_EQ(staged.digest, deliveryDigest(stored.packet));
  EXPECT_EQ(staged.digest, memoryDigest(stored.packet));
  EXPECT_EQ(stored.peerKey, p.b.policy().deviceKey);
  EXPECT_EQ(stored.ownerKey, p.a.policy().networks.at("net-a").ownerKey);
  EXPECT_FALSE(stored.allowWrite);

  // Staging again writes nothing; the other write right conflicts.
  const std::string bytes = readFile(path());
  EXPECT_EQ(Canonical(stage(kFirstRequest)), Canonical(staged));
  EXPECT_EQ(readFile(path()), bytes);
  EXPECT_EQ(CodeOf([&] { stage(kFirstRequest, true); }), "memory_delivery_conflict");
  // Nothing was handed out yet: an acknowledgement is refused.
  EXPECT_EQ(CodeOf([&] { confirm(kFirstRequest, staged.digest); }), "memory_delivery_ack_denied");
  EXPECT_EQ(load().delivery.phase, kDeliveryPrepared);

  auto [packet, begun] = begin(kFirstRequest);
  EXPECT_EQ(begun.phase, kDeliveryUnknown);
  EXPECT_EQ(Canonical(packet), Canonical(stored.packet));
  EXPECT_EQ(load().delivery.phase, kDeliveryUnknown);
  // Taken once the phase is "unknown": the repeated begin and the four refusals below must leave
  // these bytes as they are.
  const std::string unknownBytes = readFile(path());
  auto [again, again2] = begin(kFirstRequest);
  EXPECT_EQ(Canonical(again), Canonical(packet));
  EXPECT_EQ(again2.phase, kDeliveryUnknown);
  EXPECT_EQ(readFile(path()), unknownBytes);

  struct Refused {
    std::function<void()> call;
    const char* code;
  };
  // Each call is wrong in one respect: the digest at confirm, the id at confirm, the id at begin,
  // and a new id while the first packet is neither delivered nor expired.
  const Refused refused[] = {
      {[&] { confirm(kFirstRequest, Hash("other")); }, "memory_delivery_ack_denied"},
      {[&] { confirm(kSecondRequest, staged.digest); }, "memory_delivery_ack_denied"},
      {[&] { begin(kSecondRequest); }, "memory_delivery_conflict"},
      {[&] { stage(kSecondRequest); }, "memory_delivery_pending"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(CodeOf(r.call), r.code);
    EXPECT_EQ(readFile(path()), unknownBytes);
  }

  EXPECT_EQ(confirm(kFirstRequest, staged.digest).phase, kDeliveryDelivered);
  const std::string deliveredBytes = readFile(path());
  // A repeated acknowledgement with the right digest is accepted and changes nothing, so a peer
  // whose first answer got lost may send it again.
  EXPECT_EQ(confirm(kFirstRequest, staged.digest).phase, kDeliveryDelivered);
  // Once delivered, begin answers with an empty packet, and staging the same id returns the
  // finished delivery instead of preparing a new one.
  auto [none, done] = begin(kFirstRequest);
  EXPECT_TRUE(none.body.empty() && none.signature.empty());
  EXPECT_EQ(done.phase, kDeliveryDelivered);
  EXPECT_EQ(stage(kFirstRequest).phase, kDeliveryDelivered);
  EXPECT_EQ(readFile(path()), deliveredBytes);

  // A delivered record gives way to a new request id.
  const MemoryDelivery next = stage(kSecondRequest);
  EXPECT_EQ(next.phase, kDeliveryPrepared);
  EXPECT_NE(next.digest, staged.digest);
}

TEST_F(Deliveries, AnExpiredUndeliveredPacketGivesWayToANewRequest) {
  stage(kFirstRequest);
  begin(kFirstRequest);
  // Within the packet's window the record holds.
  p.clock += 299;
  EXPECT_EQ(CodeOf([&] { stage(kSecondRequest); }), "memory_delivery_pending");
  // The boundary is exact: 299 seconds after staging the packet still blocks a new request id, and
  // at 300 the same call replaces the record.
  p.clock += 1;
  const MemoryDelivery next = stage(kSecondRequest);
  EXPECT_EQ(next.requestID, kSecondRequest);
  EXPECT_EQ(next.phase, kDeliveryPrepared);
  EXPECT_EQ(load().delivery.requestID, kSecondRequest);
}

TEST_F(Deliveries, ARecordOpensOnlyForItsPeerAndItsTrust) {
  stage(kFirstRequest);
  const std::string original = path();

  // A peer id that is no id is refused before any file is touched.
  for (const std::string& peer : {std::string(101, 'p'), std::string("dev.b")}) {
    // One id is 101 characters long and the other contains a dot; load and stage refuse both with
    // the same code.
    EXPECT_EQ(CodeOf([&] { load(peer); }), "memory_peer_denied");
    EXPECT_EQ(CodeOf([&] { stage(kFirstRequest, false, peer); }), "memory_peer_denied");
  }

  // Copied under another peer's name it does not open.
  std::filesystem::copy_file(original, path("dev-c"));
  // The copied bytes are intact, so the refusal comes from the record's binding to dev-b and not
  // from damage.
  EXPECT_EQ(CodeOf([&] { load("dev-c"); }), "memory_delivery_corrupt");
  // A damaged record does not open either.
  const std::string bytes = readFile(original);
  testing::writeFile(original, R"({"nonce":"AAAAAAAAAAAAAAAA","data":"AAAAAAAAAAAAAAAAAAAAAAAA"})");
  EXPECT_EQ(CodeOf([&] { load(); }), "memory_delivery_corrupt");
  testing::writeFile(original, bytes);

  // Without a record: not found passes through unchanged; with a leftover
  // ".new" every step asks for recovery.
  std::filesystem::remove(path("dev-c"));
  // A missing record is reported by a file system error rather than by a code, so the exception is
  // caught here and sorted with isMissing.
  std::string missing;
  try {
    load("dev-c");
  } catch (const std::exception& e) {
    missing = isMissing(e) ? "missing" : e.what();
  }
  EXPECT_EQ(missing, "missing");
  testing::writeFile(path("dev-c") + ".new", "{}");
  ::chmod((path("dev-c") + ".new").c_str(), 0600);
  EXPECT_EQ(CodeOf([&] { load("dev-c"); }), "memory_delivery_recovery_required");
  EXPECT_EQ(CodeOf([&] { begin(kFirstRequest, "dev-c"); }), "memory_delivery_recovery_required");
  EXPECT_EQ(CodeOf([&] { confirm(kFirstRequest, Hash("x"), "dev-c"); }), "memory_delivery_recovery_required");
  EXPECT_EQ(CodeOf([&] { stage(kFirstRequest, false, "dev-c"); }), "memory_delivery_recovery_required");

  // The peer enrolled again under another key, or another network owner
  // key: the record stays refused.
  p.peers->rekeyed[{"net-a", "dev-b"}] = p.a.policy().deviceKey;
  EXPECT_EQ(CodeOf([&] { load(); }), "memory_delivery_trust_changed");
  EXPECT_EQ(CodeOf([&] { begin(kFirstRequest); }), "memory_delivery_trust_changed");
  p.peers->rekeyed.clear();
  // With the enrolled key answered as before, the same record opens again: the refusals neither
  // changed nor removed it.
  EXPECT_EQ(load().delivery.requestID, kFirstRequest);
  LocalPolicy policy = p.a.policy();
  const LocalPolicy kept = policy;
  policy.networks.at("net-a").ownerKey = p.b.policy().deviceKey;
  // The policy file is rewritten under the running server, and the next load already compares the
  // record with the new owner key.
  p.a.writePolicy(policy);
  EXPECT_EQ(CodeOf([&] { load(); }), "memory_delivery_trust_changed");
  p.a.writePolicy(kept);

  // The policy is back in place, so the refusal that follows comes from the closed server.
  p.sa->Close();
  EXPECT_EQ(CodeOf([&] { load(); }), "broker_closed");
}

TEST(DeliveryRecord, PrintsOnlyItsFixedText) {
  memoryDeliveryState state;
  // The body and the key are given values so that a printer showing either of them would fail the
  // comparison.
  state.packet.body = "c2VjcmV0";
  state.peerKey = "key";
  std::ostringstream out;
  out << state;
  EXPECT_EQ(out.str(), "<native-memory-delivery>");
}

}  // namespace
}  // namespace security
