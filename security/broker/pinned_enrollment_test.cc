/*
 * Tests the pinned enrollment from a signed record in memory to the refusal code a caller sees.
 * PinnedSetup builds and signs the record, install() writes it to B's directory with a matching
 * policy, and restore() reports the outcome as a code, empty on success. A test must change the
 * record first, call sign() again if the grant changed, and only then install(), because the pin
 * is the digest of the record at that moment.
 */
#include "security/broker/pinned_enrollment.h"

#include <gtest/gtest.h>

#include "security/broker/join_fixture.h"
#include "security/broker/peer_public.h"
#include "security/broker/private_file.h"

namespace security {
namespace {

using testing::JoinPair;

// B holds a pinned enrollment for the inviter A in A's network: the file,
// the network with A's owner key, the pin of the file's digest and the
// enabled grant for A.
struct PinnedSetup : JoinPair {
  // Fills only e and grant; the enrollment file is not written until install(), so a test can
  // still alter either of them first.
  PinnedSetup() {
    e.version = 1;
    e.network = "net-a";
    e.peer = "inviter";
    e.ownerKey = ownerKeyA();
    e.peerKey = a.policy().deviceKey;
    grant = peerGrant("net-a", "joiner", b.policy().deviceKey, "inviter");
    sign();
  }
  // e.grant is a signed copy, so an edit to grant has no effect on the enrollment until this runs
  // again.
  void sign() {
    SecretBytes owner(Decode(a.credentials().owner, 64));
    e.grant = Sign(grant, owner.view());
  }
  // Places the file and pins `pinned` (the file's digest unless given) for
  // the enrollment's peer.
  void install(std::string pinned = "") {
    privateJSON(b.file(kPinnedEnrollmentFile), e);
    giveNetworkToB(syncGrant(e.peer));
    // The policy is read after giveNetworkToB so that the pin joins the network that call set up.
    // Reading it earlier and writing it back would drop that network.
    LocalPolicy p = b.policy();
    p.networks["net-a"].enrollmentPins[e.peer] = pinned.empty() ? e.Digest() : pinned;
    b.writePolicy(p);
  }
  // The network is fixed to net-a while the peer follows e.peer. A changed network therefore fails
  // the binding, but a changed peer is looked up under its new name.
  std::string restore() {
    return CodeOf([&] { restoredPeerRecord(*server, "net-a", e.peer); });
  }
  PinnedEnrollment e;
  Grant grant;
};

// PinnedSetup stays free of the test framework's base class so that the table test below can build
// a new one for each case.
class Pinned : public ::testing::Test, public PinnedSetup {};

TEST_F(Pinned, RebuildsThePairResponseOfThePinnedPeer) {
  install();
  const LocalPolicy p = b.policy();
  joinResponse r = restoredPeerRecord(*server, "net-a", "inviter");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.kind, "pair-response");
  EXPECT_EQ(r.invitation, "");
  EXPECT_EQ(r.network, "net-a");
  EXPECT_EQ(r.target, "inviter");
  EXPECT_EQ(r.peer, "joiner");
  EXPECT_EQ(r.publicKey, p.deviceKey);
  EXPECT_EQ(r.ownerKey, e.ownerKey);
  EXPECT_EQ(r.deviceKey, e.peerKey);
  EXPECT_EQ(r.grant, e.grant);
  // Without any join record the joined peer lookup falls back to it.
  EXPECT_EQ(joinedPeerRecord(*server, "net-a", "inviter"), r);
}

// The standalone broker proves a joined peer only from an adopted join: the
// same directory, whose pinned enrollment the node accepts, proves nothing
// there.
TEST_F(Pinned, TheStandaloneBrokerDoesNotFallBackToIt) {
  // The wider action list must be signed before install(), since it changes e.grant and with it
  // the digest that is pinned.
  grant.actions = List<std::string>(PermissionActions());
  sign();
  install();
  Intent intent = testing::runIntent("cmd-pinned");
  intent.network = "net-a";
  intent.sender = "joiner";
  intent.target = "inviter";
  struct Step {
    const char* name;
    std::function<void(Server&)> call;
  } steps[] = {
      {"joined peer record", [](Server& s) { joinedPeerRecord(s, "net-a", "inviter"); }},
      {"peer public key", [](Server& s) { PeerPublic(s, "net-a", "inviter"); }},
      {"joined preparation", [&](Server& s) { s.Prepare(intent); }},
  };
  // The same three calls succeed on the fixture's server first, which shows that the refusals
  // after reopening come from the standalone mode and not from a faulty setup.
  for (const Step& step : steps) EXPECT_EQ(CodeOf([&] { step.call(*server); }), "") << step.name;
  server->Close();
  // The ledger recorded the policy of the first opening: the edited one
  // opens as a newer revision.
  LocalPolicy p = b.policy();
  ++p.revision;
  b.writePolicy(p);
  server = Server::OpenStandalone(b.dir);
  // The new server gets the fixture's clock, so both servers judge the grant at the same time.
  server->clock = [this] { return clock; };
  for (const Step& step : steps) {
    EXPECT_EQ(CodeOf([&] { step.call(*server); }), "peer_key_not_locally_proven") << step.name;
  }
}

TEST_F(Pinned, DigestIsTheHashOfTheRecordInItsKeyOrder) {
  // The text is written out by hand to fix the member names, their order and the absence of
  // spaces. Reordering fields() would change the digest, and pins already stored in policies would
  // stop matching.
  const std::string json = "{\"version\":1,\"network\":\"net-a\",\"peer\":\"inviter\",\"owner_key\":\"" + e.ownerKey +
                           "\",\"peer_key\":\"" + e.peerKey + "\",\"grant\":{\"body\":\"" + e.grant.body +
                           "\",\"signature\":\"" + e.grant.signature + "\"}}";
  EXPECT_EQ(e.Digest(), Hash(json));
}

TEST_F(Pinned, WithoutTheFileNothingIsProven) {
  EXPECT_EQ(restore(), "peer_key_not_locally_proven");
  install();
  ::chmod(b.file(kPinnedEnrollmentFile).c_str(), 0644);
  // The file is still complete and correctly pinned; mode 0644 alone makes the read fail, with the
  // same code as a missing file.
  EXPECT_EQ(restore(), "peer_key_not_locally_proven");
}

TEST(PinnedBinding, EveryMismatchIsRefused) {
  struct Case {
    const char* name;
    std::function<void(PinnedSetup&)> change;
    const char* code;
  } cases[] = {
      {"digest one digit off",
       [](PinnedSetup& t) {
         std::string d = t.e.Digest();
         // A '0' becomes '1' and any other digit becomes '0', so the digest always differs while
         // keeping its length.
         d[10] = d[10] == '0' ? '1' : '0';
         t.install(d);
       },
       "pinned_enrollment_binding"},
      {"no pin for the peer",
       [](PinnedSetup& t) {
         t.install();
         LocalPolicy p = t.b.policy();
         p.networks["net-a"].enrollmentPins.erase("inviter");
         t.b.writePolicy(p);
       },
       "pinned_enrollment_binding"},
      {"grant disabled",
       [](PinnedSetup& t) {
         t.install();
         LocalPolicy p = t.b.policy();
         // The key must equal peerGrantID("inviter"). With another key, operator[] would insert a
         // new entry and leave the real grant enabled.
         p.networks["net-a"].grants["peer-inviter"].enabled = false;
         t.b.writePolicy(p);
       },
       "pinned_enrollment_binding"},
      {"grant for another subject",
       [](PinnedSetup& t) {
         t.install();
         LocalPolicy p = t.b.policy();
         p.networks["net-a"].grants["peer-inviter"].subject = "phone";
         t.b.writePolicy(p);
       },
       "pinned_enrollment_binding"},
      {"policy holds another owner key",
       [](PinnedSetup& t) {
         t.install();
         LocalPolicy p = t.b.policy();
         // The replacement is another network's owner key, so net-a is still found and only the
         // key comparison fails.
         p.networks["net-a"].ownerKey = p.networks.at("net-b").ownerKey;
         t.b.writePolicy(p);
       },
       "pinned_enrollment_binding"},
      {"enrollment of another network",
       [](PinnedSetup& t) {
         // install() still places the grant and the pin under net-a, and the pin matches the
         // altered file, leaving the network name as the only mismatch.
         t.e.network = "net-b";
         t.install();
       },
       "pinned_enrollment_binding"},
      {"names this device as its peer",
       [](PinnedSetup& t) {
         // File, pin and grant all name "joiner" here, so the binding holds and Validate is the
         // one to refuse.
         t.e.peer = "joiner";
         t.install();
       },
       "pinned_enrollment_scope"},
      {"grant names another subject key",
       [](PinnedSetup& t) {
         // Signed again and pinned, the grant passes the binding, scope and key checks. It carries
         // A's key instead of B's, which VerifyMemoryEnrollment refuses.
         t.grant.subjectKey = t.e.peerKey;
         t.sign();
         t.install();
       },
       "memory_enrollment_required"},
      {"peer key of 31 bytes",
       [](PinnedSetup& t) {
         // The text is valid base64, so it is the length of 31 instead of 32 that fails.
         t.e.peerKey = Encode(std::string(31, 'k'));
         t.install();
       },
       "pinned_enrollment_key"},
  };
  for (const auto& c : cases) {
    PinnedSetup t;
    c.change(t);
    EXPECT_EQ(t.restore(), c.code) << c.name;
  }
}

TEST(PinnedEnrollmentValidate, ScopeAndKeys) {
  JoinPair pair;
  const std::string device = "joiner", key = pair.b.policy().deviceKey;
  // The grant stays empty on purpose. The last case changes nothing and gets as far as the grant,
  // which proves that the other fields of this record pass the scope and key checks.
  PinnedEnrollment good;
  good.version = 1;
  good.network = "net-a";
  good.peer = "inviter";
  good.ownerKey = pair.ownerKeyA();
  good.peerKey = pair.a.policy().deviceKey;
  struct Case {
    const char* name;
    std::function<void(PinnedEnrollment&, std::string&)> change;
    const char* code;
  } cases[] = {
      {"version 2", [](PinnedEnrollment& e, std::string&) { e.version = 2; }, "pinned_enrollment_scope"},
      {"network with a space", [](PinnedEnrollment& e, std::string&) { e.network = "net a"; },
       "pinned_enrollment_scope"},
      {"empty peer", [](PinnedEnrollment& e, std::string&) { e.peer.clear(); }, "pinned_enrollment_scope"},
      {"peer is this device", [](PinnedEnrollment& e, std::string&) { e.peer = "joiner"; },
       "pinned_enrollment_scope"},
      {"owner key not base64", [](PinnedEnrollment& e, std::string&) { e.ownerKey = "owner"; },
       "pinned_enrollment_key"},
      {"device key of 33 bytes", [](PinnedEnrollment&, std::string& k) { k = Encode(std::string(33, 'k')); },
       "pinned_enrollment_key"},
      {"grant that does not open", [](PinnedEnrollment&, std::string&) {}, "invalid_encoding"},
  };
  for (const auto& c : cases) {
    PinnedEnrollment e = good;
    std::string k = key;
    c.change(e, k);
    EXPECT_EQ(CodeOf([&] { e.Validate(device, k, pair.clock); }), c.code) << c.name;
  }
}

}  // namespace
}  // namespace security
