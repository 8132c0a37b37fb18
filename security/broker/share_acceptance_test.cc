/*
 * Exercises the share exchange between a sender A (`sa`) and a receiver B (`sb`), both held by a
 * SharePair whose `clock` the tests move by hand. The MemoryShareExchange tests follow a share
 * from consent to installed configuration, two of them over a live session. The Acceptance tests
 * call AcceptMemoryShare directly with real or crafted packets, and the MemoryShareBuilding tests
 * cover the sender's refusals and its cached store. Refusals are compared by code, with an empty
 * code meaning success, and most are followed by a check that configuration and consent did not
 * change.
 */
#include "security/broker/share_acceptance.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "security/broker/exchange_fixture.h"
#include "security/peer/session_fixture.h"
#include "security/encoding.h"
#include "security/memory/store.h"

namespace security {
namespace {

using testing::readFile;
using testing::SharePair;
using testing::writeFile;

// Serves B's end of a session until it fails; returns the failure code.
std::future<std::string> serveB(SecureSession& s, Server& receiver) {
  return testing::serve(s, testing::receiverHandlers(receiver));
}

// A share of A's memory for B signed with A's owner key, as A would build it
// for `requestID`, changed by `change` before it is signed.
Signed craftedShare(SharePair& p, const std::string& requestID, bool allowWrite,
                    const std::function<void(MemoryShare&)>& change) {
  memoryConfig config = p.configOf(*p.sa);
  MemoryShare s;
  s.version = 1;
  s.kind = "memory-share";
  s.requestID = requestID;
  s.source = "dev-a";
  s.sourceKey = p.a.policy().deviceKey;
  s.target = "dev-b";
  s.targetKey = p.b.policy().deviceKey;
  s.allowWrite = allowWrite;
  s.issued = p.clock;
  s.expires = p.clock + 300;
  s.material.version = 1;
  s.material.network = "net-a";
  s.material.agent = config.agent;
  s.material.ownerKey = config.ownerKey;
  s.material.contentKey = config.contentKey;
  // The pins are built here and not copied from A's configuration, so a read-only share lacks
  // dev-b even after A has pinned it. prepareMemoryShare would refuse to build that packet.
  s.material.pins = Map<std::string>{{"dev-a", p.a.policy().deviceKey}};
  if (allowWrite) s.material.pins["dev-b"] = p.b.policy().deviceKey;
  s.material.heads = Map<MemoryHead>(p.headsOfA());
  // Runs before signing, so a changed share still carries a valid owner signature and its refusal
  // must come from a check on the fields.
  change(s);
  SecretBytes owner = p.ownerKeyOfA();
  Ed25519Signer signer(owner.view());
  return SignMemoryShare(s, &signer);
}

TEST(MemoryShareExchange, AWriterShareTravelsOverAPinnedSessionAndIsInstalled) {
  SharePair p;
  testing::ExchangeSession session = testing::openExchange(p);
  // B answers in the background while the test drives A's end. The future is collected only after
  // A closes the session, which ends the serving.
  auto served = serveB(*session.onB, *p.sb);

  // Without a consent B answers unavailable.
  EXPECT_FALSE(session.onA->QueryMemoryConsent(Conn::kNoDeadline).available);
  MemoryConsent consent = p.consentOnB(true);
  MemoryConsentInfo info = session.onA->QueryMemoryConsent(Conn::kNoDeadline);
  EXPECT_EQ(Canonical(info), Canonical(MemoryConsentInfo{true, consent.requestID, true, ""}));

  const MemoryHeads heads = p.headsOfA();
  ASSERT_EQ(heads.size(), 1u);
  // Built from the answer to the query, as a sender would do it, so this also shows that the
  // answer carries enough to make an acceptable share.
  Signed packet = p.shareFromA(info.requestID, info.allowWrite);
  // The sender pins B at once.
  EXPECT_EQ(p.configOf(*p.sa).pins.at("dev-b"), p.b.policy().deviceKey);
  EXPECT_EQ(CodeOf([&] { session.onA->ExchangeMemoryShare(Conn::kNoDeadline, packet); }), "");

  memoryConfig installed = p.configOf(*p.sb);
  memoryConfig source = p.configOf(*p.sa);
  EXPECT_FALSE(installed.readOnly);
  EXPECT_EQ(installed.agent, source.agent);
  EXPECT_EQ(installed.contentKey, source.contentKey);
  EXPECT_EQ(installed.ownerKey, source.ownerKey);
  // The one key that is not taken over from A: the receiver's configuration names its own device
  // key.
  EXPECT_EQ(installed.deviceKey, p.b.policy().deviceKey);
  EXPECT_EQ(Canonical(installed.pins), Canonical(source.pins));
  // The heads A had when it built the share become the minimum for B's log.
  EXPECT_EQ(MemoryHeads(installed.minimumHeads), heads);
  MemoryConsent received = p.consentOnDisk();
  EXPECT_EQ(received.acceptedDigest, memoryDigest(packet));
  EXPECT_EQ(received.requestID, consent.requestID);

  // The consent keeps answering with the digest, also after its expiry.
  p.clock += 301;
  EXPECT_EQ(Canonical(session.onA->QueryMemoryConsent(Conn::kNoDeadline)),
            Canonical(MemoryConsentInfo{true, consent.requestID, true, memoryDigest(packet)}));

  // The same packet again is acknowledged without a change; B's store
  // opens on the new configuration.
  const std::string before = readFile(p.consentPath());
  EXPECT_EQ(CodeOf([&] { session.onA->ExchangeMemoryShare(Conn::kNoDeadline, packet); }), "");
  EXPECT_EQ(readFile(p.consentPath()), before);
  {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    EXPECT_EQ(p.sb->openMemory("net-a").store->binding().agent, source.agent);
  }
  session.onA->Close();
  served.get();
}

TEST(MemoryShareExchange, AReadOnlyShareInstallsAReadOnlyConfiguration) {
  SharePair p;
  MemoryConsent consent = p.consentOnB(false);
  Signed packet = p.shareFromA(consent.requestID, false);
  // A read-only share leaves A's own configuration alone, since only a writer needs a pin. B's
  // installed pins therefore hold a single entry, checked below.
  EXPECT_EQ(p.configOf(*p.sa).pins.count("dev-b"), 0u);
  p.acceptOnB(packet);
  memoryConfig installed = p.configOf(*p.sb);
  EXPECT_TRUE(installed.readOnly);
  EXPECT_EQ(installed.pins.size(), 1u);
  EXPECT_EQ(MemoryHeads(installed.minimumHeads), p.headsOfA());
  EXPECT_EQ(p.consentOnDisk().acceptedDigest, memoryDigest(packet));
}

TEST(MemoryShareExchange, ARefusedShareIsAcknowledgedNegativelyAndChangesNothing) {
  SharePair p;
  testing::ExchangeSession session = testing::openExchange(p);
  auto served = serveB(*session.onB, *p.sb);
  MemoryConsent consent = p.consentOnB(false);
  Signed packet = p.shareFromA(consent.requestID, false);
  // Consent and share were made at the same clock reading and both have run out by now. The
  // consent's state is looked at before the packet is verified, so its code is the one reported.
  p.clock += 300;
  EXPECT_EQ(CodeOf([&] { session.onA->ExchangeMemoryShare(Conn::kNoDeadline, packet); }),
            "memory_share_unconfirmed");
  // The sender only learns that the share is unconfirmed; the actual reason surfaces on B's side.
  // The refusal also ends B's serving, so the future is ready without A closing the session.
  EXPECT_EQ(served.get(), "memory_consent_expired");
  EXPECT_EQ(Canonical(p.consentOnDisk()), Canonical(consent));
  std::lock_guard<std::mutex> lock(p.sb->mu);
  EXPECT_EQ(CodeOf([&] { p.sb->loadMemoryConfig("net-a"); }), "memory_not_initialized");
}

// Calls the acceptance without a session, so a test can hand it a binding that differs from the
// real one. The one-argument form uses B's proper binding. Every test gets a fresh pair.
struct Acceptance : ::testing::Test {
  SharePair p;
  std::string accept(const Signed& packet, const ChannelBinding& b) {
    return CodeOf([&] { AcceptMemoryShare(*p.sb, packet, b); });
  }
  std::string accept(const Signed& packet) { return accept(packet, p.bindingOnB()); }
};

TEST_F(Acceptance, ChecksRunInOrderAndARefusalLeavesEverythingAsItWas) {
  // The packet's content does not matter here: without a consent the call refuses before it
  // computes the digest or verifies anything.
  EXPECT_EQ(accept(Signed{"e30=", "c2ln"}), "memory_local_consent_required");
  MemoryConsent consent = p.consentOnB(false);
  Signed good = p.shareFromA(consent.requestID, false);
  const std::string reqID = consent.requestID;

  // Each row departs from the valid packet and binding in one respect, so its code points at one
  // check. `packet` is a function because it is called when the row runs, and a null `binding`
  // keeps B's proper binding.
  struct Case {
    const char* name;
    std::function<Signed()> packet;
    std::function<void(ChannelBinding&)> binding;
    const char* code;
  } cases[] = {
      {"other local key", [&] { return good; },
       [&](ChannelBinding& b) { b.localSigningKey = p.a.policy().deviceKey; }, "memory_consent_binding_denied"},
      {"peer under another key", [&] { return good; },
       [&](ChannelBinding& b) { b.peerSigningKey = p.b.policy().deviceKey; }, "memory_peer_revoked"},
      {"write right other than the consent's", [&] { return craftedShare(p, reqID, true, [](MemoryShare&) {}); },
       nullptr, "memory_share_binding_denied"},
      {"other request id",
       [&] { return craftedShare(p, reqID, false, [](MemoryShare& s) { s.requestID = std::string(32, 'f'); }); },
       nullptr, "memory_share_binding_denied"},
      {"issued in the future",
       [&] {
         return craftedShare(p, reqID, false, [&](MemoryShare& s) {
           // The window itself is well formed, one second long, but starts one second after the
           // receiver's clock. With the clock at 1000 it runs from 1001 to 1002.
           s.issued = p.clock + 1;
           s.expires = p.clock + 2;
         });
       },
       nullptr, "memory_share_binding_denied"},
      {"signed by another key",
       [&] {
         // Keeps the signed content and replaces only the signature. It has the 64 bytes of an
         // Ed25519 signature, so its length is not what is wrong with it.
         Signed s = good;
         s.signature = Encode(std::string(64, 'x'));
         return s;
       },
       nullptr, "bad_signature"},
  };
  const std::string before = readFile(p.consentPath());
  for (const auto& c : cases) {
    ChannelBinding b = p.bindingOnB();
    if (c.binding) c.binding(b);
    EXPECT_EQ(accept(c.packet(), b), c.code) << c.name;
    EXPECT_EQ(readFile(p.consentPath()), before) << c.name;
  }
  // Locked only after the loop, because AcceptMemoryShare takes this same non-recursive mutex.
  std::lock_guard<std::mutex> lock(p.sb->mu);
  EXPECT_EQ(CodeOf([&] { p.sb->loadMemoryConfig("net-a"); }), "memory_not_initialized");
}

TEST_F(Acceptance, AConsentTakesOnePacketInItsWindow) {
  MemoryConsent consent = p.consentOnB(false);
  Signed first = p.shareFromA(consent.requestID, false);
  // One second is enough to make a different packet for the same consent, since the issue and
  // expiry times are part of what is signed. With a start of 1000 the first is issued at 1000, the
  // second at 1001.
  p.clock += 1;
  Signed second = p.shareFromA(consent.requestID, false);
  ASSERT_NE(memoryDigest(first), memoryDigest(second));

  // Expired, then cancelled: refused.
  p.clock += 299;
  EXPECT_EQ(accept(first), "memory_consent_expired");
  // Back to one second after the consent was made, so the next refusal comes from the cancelled
  // state and not from the clock.
  p.clock -= 299;
  MemoryConsent cancelled = consent;
  // An expiry of zero is the form in which a cancelled consent lies on disk here. The original
  // consent is restored afterwards for the successful acceptance.
  cancelled.expires = 0;
  writeFile(p.consentPath(), Canonical(cancelled));
  EXPECT_EQ(accept(first), "memory_consent_expired");
  writeFile(p.consentPath(), Canonical(consent));

  EXPECT_EQ(accept(first), "");
  // Replacing the file through its ".new" sibling would put another inode in its place, so an
  // unchanged number shows that the repeat returned without writing.
  struct stat was {};
  ASSERT_EQ(::stat(p.consentPath().c_str(), &was), 0);
  p.clock += 600;
  EXPECT_EQ(accept(first), "") << "the accepted packet again, after the expiry";
  // The consent's window is over as well, but a used consent is recognised before expiry counts,
  // so the other packet gets the code for reuse.
  EXPECT_EQ(accept(second), "memory_consent_already_used");
  struct stat now {};
  ASSERT_EQ(::stat(p.consentPath().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "nothing was rewritten";
}

TEST_F(Acceptance, AShareMayAddWritersButNeverDropOrReplaceTheLog) {
  MemoryConsent writer = p.consentOnB(true);
  // Leaves B with the pins dev-a and dev-b, which the crafted shares below have to keep.
  ASSERT_EQ(accept(p.shareFromA(writer.requestID, true)), "");
  const std::string installed = Canonical(p.configOf(*p.sb));

  // Building a read-only share for a pinned writer is refused at the source.
  MemoryConsent readOnly = p.consentOnB(false);
  EXPECT_EQ(CodeOf([&] { p.shareFromA(readOnly.requestID, false); }), "memory_writer_change_requires_rotation");

  // The last two rows also lack B's pin, yet expect the other code: checkReplacement compares
  // agent and keys before it walks the pins.
  struct Case {
    const char* name;
    bool allowWrite;
    std::function<void(MemoryShare&)> change;
    const char* code;
  } cases[] = {
      {"read-only share without B's pin", false, [](MemoryShare&) {}, "memory_pin_replacement_denied"},
      {"other content key", false,
       [](MemoryShare& s) { s.material.contentKey = Encode(std::string(32, 'c')); }, "memory_replacement_denied"},
      {"other agent", false, [](MemoryShare& s) { s.material.agent = "agent-other"; }, "memory_replacement_denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept(craftedShare(p, readOnly.requestID, c.allowWrite, c.change)), c.code) << c.name;
    EXPECT_EQ(Canonical(p.configOf(*p.sb)), installed) << c.name;
    // A refusal does not use up the consent, which is why one request id serves all rows and the
    // writer share that follows.
    EXPECT_TRUE(p.consentOnDisk().acceptedDigest.empty()) << c.name;
  }

  // A writer share that adds a third writer is taken.
  MemoryConsent again = p.consentOnDisk();
  // Turns the pending consent into a writer consent under the same request id. VerifyMemoryShare
  // takes the write right from the consent, so a writer share would otherwise be refused.
  again.allowWrite = true;
  writeFile(p.consentPath(), Canonical(again));
  const std::string third = Encode(std::string(32, 't'));
  EXPECT_EQ(accept(craftedShare(p, again.requestID, true, [&](MemoryShare& s) { s.material.pins["dev-c"] = third; })),
            "");
  EXPECT_EQ(p.configOf(*p.sb).pins.at("dev-c"), third);
}

TEST_F(Acceptance, ACrashBetweenTheConfigurationAndTheConsentIsCompletedByTheSamePacket) {
  MemoryConsent consent = p.consentOnB(true);
  Signed packet = p.shareFromA(consent.requestID, true);
  // An unfinished rewrite of the consent makes its write fail after the
  // configuration was installed.
  writeFile(p.consentPath() + ".new", "");
  ASSERT_EQ(::chmod((p.consentPath() + ".new").c_str(), 0600), 0);
  // This is the state between the two writes: B is already configured as a writer, while its
  // consent still looks unused.
  EXPECT_NE(accept(packet), "");
  EXPECT_FALSE(p.configOf(*p.sb).readOnly);
  EXPECT_TRUE(p.consentOnDisk().acceptedDigest.empty());

  // The restarted server removes the unfinished write; the sender's re-send
  // completes the acceptance.
  p.sb.reset();
  p.sb = p.open(p.b);
  EXPECT_FALSE(entryExists(p.consentPath() + ".new"));
  // The installed configuration now equals what the packet carries, so checkReplacement passes,
  // the same settings are written again and the consent is marked at last.
  EXPECT_EQ(accept(packet), "");
  EXPECT_EQ(p.consentOnDisk().acceptedDigest, memoryDigest(packet));
}

TEST(MemoryShareBuilding, NeedsTheOwnerKeyAndAWritableConfiguration) {
  SharePair p;
  MemoryConsent consent = p.consentOnB(false);
  p.acceptOnB(p.shareFromA(consent.requestID, false));

  // B holds a read-only configuration: even with the owner's key it cannot
  // share.
  Credentials withOwner = p.b.credentials();
  // With A's owner key the comparison against the configured owner succeeds, which leaves the
  // read-only flag as the reason for the refusal.
  withOwner.owner = p.a.credentials().owner;
  p.b.writeCredentials(withOwner);
  p.sb.reset();
  p.sb = p.open(p.b);
  {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    EXPECT_EQ(CodeOf([&] { prepareMemoryShare(*p.sb, "net-a", "dev-a", std::string(32, 'r'), false); }),
              "memory_owner_required");
  }

  // A whose credentials hold another owner key cannot share either.
  Credentials other = p.a.credentials();
  // A well-formed key whose public half differs from the configured owner. The text set further
  // down is not a key at all, and both cases end in the same code.
  SecretBytes fresh = GenerateEd25519Key();
  other.owner = Encode(fresh.view());
  p.a.writeCredentials(other);
  p.sa.reset();
  p.sa = p.open(p.a);
  EXPECT_EQ(CodeOf([&] { p.shareFromA(std::string(32, 'r'), false); }), "memory_owner_required");
  other.owner = "not a key";
  p.a.writeCredentials(other);
  p.sa.reset();
  p.sa = p.open(p.a);
  EXPECT_EQ(CodeOf([&] { p.shareFromA(std::string(32, 'r'), false); }), "memory_owner_required");
  // The unusable owner key is still in place, so the changed code shows that the closed check
  // comes before the credentials are read.
  p.sa->Close();
  EXPECT_EQ(CodeOf([&] { p.shareFromA(std::string(32, 'r'), false); }), "broker_closed");
}

TEST(MemoryShareBuilding, AWriterSharePinsThePeerAndClosesTheCachedStoreForItsHoldersOnly) {
  SharePair p;
  Server::OpenedMemory held;
  {
    std::lock_guard<std::mutex> lock(p.sa->mu);
    held = p.sa->openMemory("net-a");
  }
  ASSERT_EQ(held.store->Heads().size(), 1u);
  // The pin is saved before the packet is returned, so it stays in A's configuration whether or
  // not B ever receives the share.
  p.shareFromA(std::string(32, 'w'), true);  // never delivered
  EXPECT_EQ(p.configOf(*p.sa).pins.at("dev-b"), p.b.policy().deviceKey);

  // The holder's store is closed but still a valid object.
  EXPECT_EQ(CodeOf([&] { held.store->Heads(); }), "memory_unavailable");
  // Held to the end of the test, as openMemory and the direct prepareMemoryShare calls below need
  // it.
  std::lock_guard<std::mutex> lock(p.sa->mu);
  EXPECT_EQ(p.sa->memory.count("net-a"), 0u);
  Server::OpenedMemory reopened = p.sa->openMemory("net-a");
  EXPECT_NE(reopened.store, held.store);
  // The new store was opened on the saved configuration and so knows dev-b, and the log kept its
  // head. These reads must come before the next writer share, whose save closes this store too.
  EXPECT_EQ(reopened.store->pins().count("dev-b"), 1u);
  EXPECT_EQ(reopened.store->Heads().size(), 1u);

  // A writer share to the pinned peer under its key is still possible, a
  // read-only one is not.
  EXPECT_EQ(CodeOf([&] { prepareMemoryShare(*p.sa, "net-a", "dev-b", std::string(32, 'x'), true); }), "");
  EXPECT_EQ(CodeOf([&] { prepareMemoryShare(*p.sa, "net-a", "dev-b", std::string(32, 'y'), false); }),
            "memory_writer_change_requires_rotation");
}

}  // namespace
}  // namespace security
