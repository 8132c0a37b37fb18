// Test support for joining: two provisioned installations, the inviter A
// (device "inviter", network "net-a") and the joiner B (device "joiner"),
// with A's side of pairing built the way the inviter builds it: an issued
// invitation, and a pair response whose grant A's owner key signs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "security/broker/intent.h"
#include "security/broker/join.h"
#include "security/broker/pairing.h"
#include "security/broker/server.h"
#include "security/broker/server_fixture.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"

namespace security::testing {

struct JoinPair {
  Node a{"inviter", "net-a"};
  Node b{"joiner", "net-b"};
  int64_t clock = 1'700'000'000;
  std::unique_ptr<Server> server = openB();

  // B's server on the test clock.
  std::unique_ptr<Server> openB() const { return openOn(b); }
  std::unique_ptr<Server> openOn(const Node& n) const {
    auto s = n.open();
    s->clock = [this] { return clock; };
    return s;
  }

  static std::string publicOf(std::string_view privateText) {
    SecretBytes raw(Decode(privateText, 64));
    return Encode(raw.view().substr(32));
  }
  std::string ownerKeyA() const { return publicOf(a.credentials().owner); }

  // An invitation into "net-a" as A issues it, valid for `lifetime` seconds.
  Invitation invitation(int64_t lifetime = 600, const Node* inviter = nullptr,
                        const std::string& network = "net-a") const {
    const Node& from = inviter ? *inviter : a;
    const LocalPolicy p = from.policy();
    Invitation inv;
    inv.version = 1;
    inv.id = Hex(RandomBytes(16));
    inv.secret = Encode(RandomBytes(32));
    inv.network = network;
    inv.target = p.device;
    inv.ownerKey = p.networks.at(network).ownerKey;
    inv.deviceKey = p.deviceKey;
    inv.expires = clock + lifetime;
    return inv;
  }

  // The pair response A returns for B's pair request: the peer grant
  // (changed by `grantChange`) signed with the inviter's owner key, the body
  // (changed by `bodyChange`) MACed with the invitation's secret.
  PairPacket respond(const Invitation& inv, const PairPacket& request,
                     const std::function<void(Grant&)>& grantChange = nullptr,
                     const std::function<void(joinResponse&)>& bodyChange = nullptr,
                     const Node* inviter = nullptr) const {
    const Node& from = inviter ? *inviter : a;
    PairRequest req = Strict<PairRequest>(Decode(request.body, -1));
    Grant g = peerGrant(inv.network, req.peer, req.publicKey, inv.target);
    g.actions = List<std::string>(PermissionActions());
    g.resources = List<std::string>{std::string(kOwnerResource)};
    joinResponse r;
    r.version = 1;
    r.kind = "pair-response";
    r.invitation = inv.id;
    r.network = inv.network;
    r.target = inv.target;
    r.peer = req.peer;
    r.publicKey = req.publicKey;
    r.ownerKey = inv.ownerKey;
    r.deviceKey = inv.deviceKey;
    SecretBytes owner(Decode(from.credentials().owner, 64));
    if (grantChange) grantChange(g);
    r.grant = Sign(g, owner.view());
    if (bodyChange) bodyChange(r);
    return pairPacketOf(r, inv.secret);
  }

  // The owner's grant that enrolls `subject` (with `subjectKey`) as a peer
  // of `target`: revision 1, memory sync, valid from 5 seconds ago on.
  Grant peerGrant(const std::string& network, const std::string& subject, const std::string& subjectKey,
                  const std::string& target) const {
    Grant g;
    g.version = 1;
    g.kind = "grant";
    g.network = network;
    g.id = peerGrantID(subject);
    g.revision = 1;
    g.subject = subject;
    g.subjectKey = subjectKey;
    g.target = target;
    g.actions = List<std::string>{"memory.sync"};
    g.resources = List<std::string>{"memory"};
    g.notBefore = clock - 5;
    g.expires = kMaxSafeInteger;
    return g;
  }

  // The local grant a joiner keeps for its inviter: memory sync of `subject`.
  static LocalGrant syncGrant(const std::string& subject, uint64_t revision = 1, bool enabled = true,
                              int64_t notBefore = 1) {
    LocalGrant g;
    g.enabled = enabled;
    g.revision = revision;
    g.subject = subject;
    g.actions = List<std::string>{"memory.sync"};
    g.resources = List<std::string>{"memory"};
    g.notBefore = notBefore;
    g.expires = kMaxSafeInteger;
    return g;
  }

  // B's policy with `network` under A's owner key holding `grant` for A.
  void giveNetworkToB(const LocalGrant& grant, const std::string& network = "net-a") const {
    LocalPolicy p = b.policy();
    NetworkPolicy& n = p.networks[network];
    n.ownerKey = ownerKeyA();
    n.grants[peerGrantID(grant.subject)] = grant;
    b.writePolicy(p);
  }

  // The request packet recorded by the begun join.
  PairPacket pendingRequest() const {
    return Strict<joinState>(readFile(b.file(std::string(kJoinDirectory) + "/" + kPendingJoinFile))).request;
  }

  // Begins a join of `inv` on B and returns A's response to it.
  PairPacket begun(const Invitation& inv) {
    beginJoin(*server, inv);
    return respond(inv, pendingRequest());
  }
};

}  // namespace security::testing
