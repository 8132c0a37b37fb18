#include "security/broker/peer_public.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "security/peer/socket_conn.h"
#include "security/broker/invite.h"
#include "security/broker/join.h"
#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/broker/server_fixture.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"
#include "security/unix_time.h"

namespace security {
namespace {

using testing::Node;

std::string codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Rejected& e) {
    return e.what();
  }
  return "";
}

// Two installations paired through their own operations: A ("dev-a")
// invites B ("dev-b") into "net-a", B joins and archives the join.
struct Paired : ::testing::Test {
  Node a{"dev-a", "net-a"};
  Node b{"dev-b", "net-b"};
  int64_t clock = unixNow();
  std::unique_ptr<Server> sa = open(a);
  std::unique_ptr<Server> sb = open(b);

  std::unique_ptr<Server> open(const Node& n) {
    auto s = n.open();
    s->clock = [this] { return clock; };
    return s;
  }

  // The pair request B recorded for its pending join.
  PairPacket pendingRequest() {
    joinState st;
    readPrivate(joinDirectory(*sb) + "/pending.json", st);
    return st.request;
  }

  void pair() {
    Invitation inv = Invite(*sa, "net-a");
    beginJoin(*sb, inv);
    PairPacket response = Enroll(*sa, pendingRequest());
    adoptJoin(*sb, response);
    finishJoin(*sb, inv.id);
  }

  void changeGrantOnA(const std::function<void(LocalGrant&)>& change) {
    LocalPolicy p = a.policy();
    change(p.networks.at("net-a").grants.at(peerGrantID("dev-b")));
    a.writePolicy(p);
  }
};

TEST_F(Paired, EachSideProvesTheOthersKey) {
  pair();
  EXPECT_EQ(PeerPublic(*sa, "net-a", "dev-b"), b.policy().deviceKey);  // from the enrollment archive
  EXPECT_EQ(PeerPublic(*sb, "net-a", "dev-a"), a.policy().deviceKey);  // from the join archive
  // B keeps no invitations: its proof is the join record alone.
  EXPECT_FALSE(entryExists(b.file(kInvitationsDir)));
  EXPECT_EQ(codeOf([&] { PeerPublic(*sa, "net-b", "dev-b"); }), "peer_not_enrolled");
  EXPECT_EQ(codeOf([&] { PeerPublic(*sa, "net-a", "dev-c"); }), "peer_not_enrolled");
}

TEST_F(Paired, TheLiveGrantDecidesEnablement) {
  pair();
  struct Case {
    const char* name;
    std::function<void(LocalGrant&)> change;
    const char* code;
  } cases[] = {
      {"expires now", [&](LocalGrant& g) { g.expires = clock; }, "peer_not_enrolled"},
      {"starts now", [&](LocalGrant& g) { g.notBefore = clock; }, ""},
      {"starts in a second", [&](LocalGrant& g) { g.notBefore = clock + 1; }, "peer_not_enrolled"},
      {"disabled", [](LocalGrant& g) { g.enabled = false; }, "peer_not_enrolled"},
      {"other subject", [](LocalGrant& g) { g.subject = "dev-c"; }, "peer_not_enrolled"},
      // The archived grant carries revision 1: a local grant of another
      // revision is not proven by it, and B holds no other proof.
      {"other revision", [](LocalGrant& g) { g.revision = 2; }, "peer_key_not_locally_proven"},
  };
  const LocalPolicy original = a.policy();
  for (const auto& c : cases) {
    changeGrantOnA(c.change);
    std::string key;
    EXPECT_EQ(codeOf([&] { key = PeerPublic(*sa, "net-a", "dev-b"); }), c.code) << c.name;
    if (std::string(c.code).empty()) {
      EXPECT_EQ(key, b.policy().deviceKey) << c.name;
    }
    a.writePolicy(original);
  }
}

TEST_F(Paired, OnlyTheNewestEnrollmentProvesARevokedAndReenrolledPeer) {
  pair();
  RevokePeer(*sa, "net-a", "dev-b");
  EXPECT_EQ(codeOf([&] { PeerPublic(*sa, "net-a", "dev-b"); }), "peer_not_enrolled");

  // The peer comes back with another key; the older archived response (an
  // earlier revision, for the old key) must be passed over whatever the
  // order of the file names.
  SecretBytes fresh = GenerateEd25519Key();
  const std::string freshKey = Encode(fresh.view().substr(32));
  const std::string dir = a.file(kInvitationsDir);
  std::string oldName;
  for (const auto& e : std::filesystem::directory_iterator(dir)) oldName = e.path().filename();
  Invitation inv = Invite(*sa, "net-a");
  Enroll(*sa, pairPacketOf(pairRequestFor(inv, "dev-b", freshKey), inv.secret));
  EXPECT_EQ(a.policy().networks.at("net-a").grants.at(peerGrantID("dev-b")).revision, 3u);
  // The old response is read first.
  ASSERT_EQ(std::rename((dir + "/" + oldName).c_str(), (dir + "/0.json").c_str()), 0);
  EXPECT_EQ(PeerPublic(*sa, "net-a", "dev-b"), freshKey);
}

// B holds the network's owner key too and once invited someone claiming to
// be "dev-a"; that enrollment stopped between its two writes, leaving an
// archived response at revision 1 for a key B's policy never enrolled. When
// the real "dev-a" then enrolls B through a join, the grant B adopts for it
// must not take that revision: the stale response would prove the
// stranger's key for "dev-a", and the join's key would never count.
TEST_F(Paired, AJoinedInviterIsNotProvenByAStaleEnrollmentOfItsID) {
  sb.reset();
  Credentials owner = b.credentials();
  owner.owner = a.credentials().owner;
  b.writeCredentials(owner);
  LocalPolicy p = b.policy();
  p.networks["net-a"].ownerKey = a.policy().networks.at("net-a").ownerKey;
  p.revision += 1;
  b.writePolicy(p);
  sb = open(b);

  const Invitation stale = Invite(*sb, "net-a");
  SecretBytes stranger = GenerateEd25519Key();
  const std::string strangerKey = Encode(stranger.view().substr(32));
  struct Stop {};
  EXPECT_THROW(Enroll(*sb, pairPacketOf(pairRequestFor(stale, "dev-a", strangerKey), stale.secret),
                      [](EnrollStep) { throw Stop{}; }),
               Stop);
  EXPECT_EQ(b.policy().networks.at("net-a").grants.count(peerGrantID("dev-a")), 0u);

  Invitation inv = Invite(*sa, "net-a");
  beginJoin(*sb, inv);
  adoptJoin(*sb, Enroll(*sa, pendingRequest()));
  finishJoin(*sb, inv.id);
  EXPECT_EQ(PeerPublic(*sb, "net-a", "dev-a"), a.policy().deviceKey);
}

TEST_F(Paired, ForgedOrDamagedArchiveEntriesAreSkipped) {
  pair();
  const std::string dir = a.file(kInvitationsDir);
  // An invitation of the right network whose response claims another key
  // under a grant the owner never signed.
  Invitation inv = Invite(*sa, "net-a");
  joinResponse forged;
  forged.version = 1;
  forged.kind = "pair-response";
  forged.peer = "dev-b";
  forged.publicKey = Encode(std::string(32, 'k'));
  Grant g;
  g.version = 1;
  g.kind = "grant";
  g.network = "net-a";
  g.id = peerGrantID("dev-b");
  g.revision = 1;
  g.subject = "dev-b";
  g.subjectKey = forged.publicKey;
  g.target = "dev-a";
  g.notBefore = 0;
  g.expires = kMaxSafeInteger;
  SecretBytes stranger = GenerateEd25519Key();
  forged.grant = Sign(g, stranger.view());
  inv.response = PairPacket{Encode(Canonical(forged)), "x"};
  inv.requestHash = Hash("x");
  // Its name sorts before every real invitation.
  privateJSON(dir + "/0.json", inv);
  testing::writeFile(dir + "/00-not-json", "{");
  ::chmod((dir + "/00-not-json").c_str(), 0600);
  EXPECT_EQ(PeerPublic(*sa, "net-a", "dev-b"), b.policy().deviceKey);
}

TEST_F(Paired, AnOversizedArchiveStopsEveryLookup) {
  pair();
  // B proves A through its join record, yet an archive past the cap fails
  // the lookup before that.
  const std::string dir = b.file(kInvitationsDir);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (size_t i = 0; i <= kMaxEnrollmentArchive; ++i) testing::writeFile(dir + "/" + std::to_string(i), "");
  EXPECT_EQ(codeOf([&] { PeerPublic(*sb, "net-a", "dev-a"); }), "enrollment_archive_too_large");
  ::unlink((dir + "/0").c_str());
  EXPECT_EQ(PeerPublic(*sb, "net-a", "dev-a"), a.policy().deviceKey);
}

// Both ends of a peer session over a socket pair, each opened by its own
// server.
struct SessionEnds {
  std::unique_ptr<SecureSession> server, client;
  std::string serverCode, clientCode;
};

SessionEnds openBoth(Server& listening, Server& dialing, const std::string& network, const std::string& toDialer,
                     const std::string& toListener) {
  auto [x, y] = SocketPair();
  SessionEnds ends;
  const CallContext ctx = CallContext::WithTimeout(std::chrono::seconds(20));
  auto listener = std::async(std::launch::async, [&, conn = std::move(x)]() mutable {
    try {
      ends.server = PeerSession(listening, ctx, std::move(conn), network, toDialer, true);
    } catch (const Rejected& e) {
      ends.serverCode = e.what();
    }
  });
  try {
    ends.client = PeerSession(dialing, ctx, std::move(y), network, toListener, false);
  } catch (const Rejected& e) {
    ends.clientCode = e.what();
  } catch (const std::exception& e) {
    ends.clientCode = std::string("error: ") + e.what();
  }
  listener.get();
  return ends;
}

TEST_F(Paired, SessionsOpenBetweenPairedServers) {
  pair();
  SessionEnds ends = openBoth(*sa, *sb, "net-a", "dev-b", "dev-a");
  ASSERT_TRUE(ends.server) << ends.serverCode;
  ASSERT_TRUE(ends.client) << ends.clientCode;
  EXPECT_EQ(ends.server->Binding().keyID, ends.client->Binding().keyID);
  EXPECT_EQ(ends.server->Binding().peerSigningKey, b.policy().deviceKey);
  EXPECT_EQ(ends.client->Binding().peerSigningKey, a.policy().deviceKey);
}

TEST_F(Paired, ARefusedSessionClosesTheConnectionBeforeAnyHandshake) {
  pair();
  RevokePeer(*sa, "net-a", "dev-b");
  auto [x, y] = SocketPair();
  const CallContext ctx = CallContext::WithTimeout(std::chrono::seconds(5));
  EXPECT_EQ(codeOf([&, &x = x] { PeerSession(*sa, ctx, std::move(x), "net-a", "dev-b", true); }), "peer_not_enrolled");
  // The other end sees the stream end without a byte of handshake.
  char c;
  EXPECT_EQ(y->read(&c, 1), 0u);

  sb->Close();
  auto [p, q] = SocketPair();
  EXPECT_EQ(codeOf([&, &p = p] { PeerSession(*sb, ctx, std::move(p), "net-a", "dev-a", false); }), "broker_closed");
  EXPECT_EQ(q->read(&c, 1), 0u);
  EXPECT_EQ(codeOf([&] { PeerSession(*sa, ctx, nullptr, "net-a", "dev-b", true); }), "tunnel_unavailable");
}

}  // namespace
}  // namespace security
