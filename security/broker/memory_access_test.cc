/*
 * Drives the memory access operations as a client would, sending JSON lines through the broker's
 * socket path to two paired installations, A and B. The first test follows A's side, where sharing
 * modes and delivery states change for two peers. The second follows B's side, moving one consent
 * through pending, cancelled, expired, revoked and received. Each test builds on the state left by
 * its earlier requests, so steps cannot be reordered freely.
 */
#include "security/broker/memory_access.h"

#include <gtest/gtest.h>

#include <string>

#include "security/broker/delivery_fixture.h"
#include "security/broker/socket_fixture.h"
#include "security/encoding.h"

namespace security {
namespace {

using testing::at;
using testing::SharePair;

// One request over the broker socket of `s`, answered through Serve.
json::Value ask(Server& s, const std::string& op, const std::string& network, const std::string& peer = "",
                const std::string& value = "") {
  // The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. An empty
  // peer or value is left out: a plain status request is sent as
  // {"op":"memory.access.status","network":"net-a"}.
  std::string line = R"({"op":")" + op + R"(","network":")" + network + "\"";
  if (!peer.empty()) line += R"(,"peer":")" + peer + "\"";
  if (!value.empty()) line += R"(,"value":")" + value + "\"";
  return json::ParseStrict(testing::serveLine(s, line + "}"));
}

// Gives an empty string when the reply has no code, which is how a successful request looks here.
std::string codeOf(const json::Value& reply) {
  const json::Value* code = at(reply, {"code"});
  return code ? code->text : "";
}

// The peers of a status as "peer:share_mode:delivery_state:can_share:can_receive".
std::vector<std::string> peerLines(const json::Value& reply) {
  // Needs a successful status, since a refusal carries no peers. A peer set to "writer" with no
  // delivery yet reads "dev-b:writer:none:share:-".
  std::vector<std::string> out;
  for (const json::Value& e : at(reply, {"peers"})->items) {
    out.push_back(at(e, {"peer"})->text + ":" + at(e, {"share_mode"})->text + ":" +
                  at(e, {"delivery_state"})->text + ":" + (at(e, {"can_share"})->boolean ? "share" : "-") + ":" +
                  (at(e, {"can_receive"})->boolean ? "receive" : "-"));
  }
  return out;
}

std::string receiveState(const json::Value& reply) { return at(reply, {"receive", "state"})->text; }

TEST(MemoryAccessSocket, SharingModesAndDeliveriesOfTwoPeers) {
  SharePair p;
  testing::ThirdPeer third(p);

  json::Value status = ask(*p.sa, "memory.access.status", "net-a");
  EXPECT_TRUE(at(status, {"allowed"})->boolean);
  EXPECT_EQ(at(status, {"network"})->text, "net-a");
  // The closing "-" is can_receive: A holds no join record for either peer, so it could not take a
  // share from them.
  EXPECT_EQ(peerLines(status), (std::vector<std::string>{"dev-b:off:none:share:-", "dev-c:off:none:share:-"}));
  EXPECT_EQ(at(at(status, {"peers"})->items[0], {"public_key"})->text, p.b.policy().deviceKey);
  EXPECT_EQ(receiveState(status), "none");

  EXPECT_EQ(peerLines(ask(*p.sa, "memory.share.set", "net-a", "dev-b", "writer")),
            (std::vector<std::string>{"dev-b:writer:none:share:-", "dev-c:off:none:share:-"}));
  EXPECT_EQ(peerLines(ask(*p.sa, "memory.share.set", "net-a", "dev-c", "read_only")),
            (std::vector<std::string>{"dev-b:writer:none:share:-", "dev-c:read_only:none:share:-"}));
  // Modes are compared exactly, so a capital letter is enough for a refusal.
  EXPECT_EQ(codeOf(ask(*p.sa, "memory.share.set", "net-a", "dev-c", "Writer")), "memory_mode_required");

  // B consents; a delivery to it is handed out, then confirmed.
  p.consentOnB(true);
  EXPECT_EQ(testing::deliverToB(p, false).phase, "unknown");
  EXPECT_EQ(peerLines(ask(*p.sa, "memory.access.status", "net-a"))[0], "dev-b:writer:unknown:share:-");
  EXPECT_EQ(testing::deliverToB(p).phase, "delivered");
  EXPECT_EQ(peerLines(ask(*p.sa, "memory.share.set", "net-a", "dev-c", "off")),
            (std::vector<std::string>{"dev-b:writer:delivered:share:-", "dev-c:off:none:share:-"}));
  // B is now pinned as a writer.
  EXPECT_EQ(codeOf(ask(*p.sa, "memory.share.set", "net-a", "dev-b", "read_only")),
            "memory_writer_change_requires_rotation");

  // A damaged delivery record reads as "recovery"; a disabled peer is left
  // out.
  std::string path;
  {
    // The lock covers only the path lookup and ends with the block, because the request further
    // down needs the same mutex.
    std::lock_guard<std::mutex> lock(p.sa->mu);
    path = deliveryPath(*p.sa, "net-a", "dev-b");
  }
  testing::writeFile(path, "{}");
  EXPECT_EQ(peerLines(ask(*p.sa, "memory.access.status", "net-a"))[0], "dev-b:writer:recovery:share:-");
  LocalPolicy policy = p.a.policy();
  // The running server is not restarted: the status reads the live policy on each request, so the
  // edit shows at once.
  policy.networks.at("net-a").grants.at("peer-dev-c").enabled = false;
  p.a.writePolicy(policy);
  EXPECT_EQ(peerLines(ask(*p.sa, "memory.access.status", "net-a")).size(), 1u);

  // B holds no owner key: it cannot share, and no status is returned.
  EXPECT_EQ(codeOf(ask(*p.sb, "memory.share.set", "net-a", "dev-a", "writer")), "memory_owner_required");
  // The code is not MemoryAccess's own "memory_access_operation_denied", so this op is turned away
  // before it gets there.
  EXPECT_EQ(codeOf(ask(*p.sa, "memory.share.grant", "net-a")), "operation_denied");
}

TEST(MemoryAccessSocket, ReceivePrepareAndCancelMoveTheReceiveState) {
  SharePair p;
  // Without peers or consent.
  json::Value empty = ask(*p.sb, "memory.access.status", "net-b");
  EXPECT_EQ(at(empty, {"peers"})->items.size(), 0u);
  // The size alone would not tell an empty array from another kind of value without items.
  EXPECT_EQ(at(empty, {"peers"})->kind, json::Value::Kind::Array);
  EXPECT_EQ(receiveState(empty), "none");
  // Cancelling nothing changes nothing.
  EXPECT_EQ(receiveState(ask(*p.sb, "memory.receive.cancel", "net-a")), "none");

  // "off" is a valid sharing mode, but a consent to receive must be either "read_only" or
  // "writer".
  EXPECT_EQ(codeOf(ask(*p.sb, "memory.receive.prepare", "net-a", "dev-a", "off")), "memory_mode_required");
  // A did not join B: it cannot take a share from it, and writes nothing.
  EXPECT_NE(codeOf(ask(*p.sa, "memory.receive.prepare", "net-a", "dev-b", "writer")), "");
  EXPECT_EQ(receiveState(ask(*p.sa, "memory.access.status", "net-a")), "none");

  json::Value pending = ask(*p.sb, "memory.receive.prepare", "net-a", "dev-a", "read_only");
  EXPECT_EQ(receiveState(pending), "pending");
  EXPECT_EQ(at(pending, {"receive", "peer"})->text, "dev-a");
  EXPECT_FALSE(at(pending, {"receive", "allow_write"})->boolean);
  // A consent lasts 300 seconds from the pair's clock; integers are compared through their JSON
  // text.
  EXPECT_EQ(at(pending, {"receive", "expires"})->text, std::to_string(p.clock + 300));
  // B joined A and can receive, but has no owner key for the network and so cannot share.
  EXPECT_EQ(peerLines(pending), std::vector<std::string>{"dev-a:off:none:-:receive"});

  json::Value cancelled = ask(*p.sb, "memory.receive.cancel", "net-a");
  EXPECT_EQ(receiveState(cancelled), "cancelled");
  EXPECT_EQ(at(cancelled, {"receive", "expires"})->text, "0");

  json::Value again = ask(*p.sb, "memory.receive.prepare", "net-a", "dev-a", "writer");
  EXPECT_EQ(receiveState(again), "pending");
  // Preparing again after a cancel starts a new request and does not revive the old one, hence the
  // different id.
  EXPECT_NE(at(again, {"receive", "request_id"})->text, at(pending, {"receive", "request_id"})->text);
  // This lands exactly on the expiry time, which already counts as expired.
  p.clock += 300;
  EXPECT_EQ(receiveState(ask(*p.sb, "memory.access.status", "net-a")), "expired");
  // The key now reported for A differs from the one stored in the consent, and "revoked" takes the
  // place of "expired".
  p.peers->rekeyed[{"net-a", "dev-a"}] = p.b.policy().deviceKey;
  EXPECT_EQ(receiveState(ask(*p.sb, "memory.access.status", "net-a")), "revoked");
  // A's real key must be back before the next consent, which is made against the key reported at
  // that time.
  p.peers->rekeyed.clear();

  // Received: the consent can no longer be cancelled.
  MemoryConsent consent = p.consentOnB(true);
  // The share is made for this consent's request id, and accepting it is what turns the state to
  // "received".
  p.acceptOnB(p.shareFromA(consent.requestID, true));
  EXPECT_EQ(receiveState(ask(*p.sb, "memory.access.status", "net-a")), "received");
  const std::string before = testing::readFile(p.consentPath());
  EXPECT_EQ(codeOf(ask(*p.sb, "memory.receive.cancel", "net-a")), "memory_already_received");
  // Comparing the whole file shows that the refused cancel wrote nothing, not even a new expiry.
  EXPECT_EQ(testing::readFile(p.consentPath()), before);

  // A consent file that does not read fails the status.
  testing::writeFile(p.consentPath(), "{");
  // The lone brace is not valid JSON; a consent that cannot be read fails the status instead of
  // passing for "none".
  EXPECT_EQ(codeOf(ask(*p.sb, "memory.access.status", "net-a")), "memory_receive_recovery_required");
}

}  // namespace
}  // namespace security
