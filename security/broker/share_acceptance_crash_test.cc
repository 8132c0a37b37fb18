// A receiver killed at moments drawn over its whole acceptance of a memory
// share, 100 times, keeps a coherent state: after a restart its
// configuration is the old or the new one, the consent is pending or names
// the packet, and the sender's re-send of the same packet completes the
// acceptance.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "security/broker/exchange_fixture.h"
#include "security/kill_fixture.h"

namespace security {
namespace {

using testing::KilledRun;
using testing::readFile;
using testing::SharePair;
using testing::writeFile;

TEST(ShareAcceptanceCrash, AKilledReceiverIsCompletedByTheResend) {
  SharePair p;
  // B first holds a read-only configuration; the share under test makes it
  // a writer with newer heads.
  MemoryConsent first = p.consentOnB(false);
  p.acceptOnB(p.shareFromA(first.requestID, false));
  p.appendOnA("later");
  MemoryConsent consent = p.consentOnB(true);
  const Signed packet = p.shareFromA(consent.requestID, true);
  const std::string digest = memoryDigest(packet);
  const ChannelBinding binding = p.bindingOnB();

  std::string dir;
  {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    dir = p.sb->memoryDirectory("net-a");
  }
  const std::string configFile = dir + "/" + kMemoryConfigFile;
  const std::string consentFile = dir + "/" + kReceiveConsentFile;
  const std::string oldConfigBytes = readFile(configFile), oldConsentBytes = readFile(consentFile);
  const std::string oldConfig = Canonical(p.configOf(*p.sb));
  p.sb.reset();

  // The child opens the receiver and runs the reads of an acceptance once,
  // then accepts; only the acceptance is timed and killed.
  std::unique_ptr<Server> receiver;
  auto prepare = [&] {
    writeFile(configFile, oldConfigBytes);
    writeFile(consentFile, oldConsentBytes);
    receiver = p.open(p.b);
    std::lock_guard<std::mutex> lock(receiver->mu);
    receiver->services().peer->PeerPublic(*receiver, binding.network, binding.peer);
    receiver->loadMemoryConfig(binding.network);
    std::optional<MemoryConsent> c = readReceiveConsent(dir);
    VerifyMemoryShare(packet, binding, c->ownerKey, c->requestID, c->allowWrite, receiver->now());
  };
  auto accept = [&] { AcceptMemoryShare(*receiver, packet, binding); };
  testing::KillDelays delays(KilledRun::Undisturbed(prepare, accept));
  p.sb = p.open(p.b);
  const std::string newConfig = Canonical(p.configOf(*p.sb));
  ASSERT_NE(oldConfig, newConfig);
  p.sb.reset();

  int pendingOld = 0, pendingNew = 0, received = 0;
  for (int kill = 0; kill < 100; ++kill) {
    SCOPED_TRACE(kill);
    const bool done = KilledRun::Run(prepare, accept, delays.next());

    // Restart, then look at what the kill left.
    p.sb = p.open(p.b);
    const std::string config = Canonical(p.configOf(*p.sb));
    MemoryConsent c = p.consentOnDisk();
    ASSERT_TRUE(config == oldConfig || config == newConfig);
    if (c.acceptedDigest.empty()) {
      ASSERT_FALSE(done) << "an acknowledged acceptance was lost";
      (config == oldConfig ? pendingOld : pendingNew) += 1;
    } else {
      ASSERT_EQ(c.acceptedDigest, digest);
      ASSERT_EQ(config, newConfig);
      ++received;
    }

    // The sender sends the same packet again.
    EXPECT_EQ(CodeOf([&] { p.acceptOnB(packet); }), "");
    EXPECT_EQ(Canonical(p.configOf(*p.sb)), newConfig);
    EXPECT_EQ(p.consentOnDisk().acceptedDigest, digest);
    p.sb.reset();
  }
  // Some kills came before the consent was rewritten.
  EXPECT_GT(pendingOld + pendingNew, 0);
  std::printf("kills: %d before the configuration, %d between the writes, %d after\n", pendingOld, pendingNew,
              received);
}

}  // namespace
}  // namespace security
