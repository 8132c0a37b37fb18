// Test support: keys, a one-network policy and a builder for signed requests,
// shared by the tests of everything that verifies requests.
#pragma once

#include <string>

#include "security/crypto.h"
#include "security/policy.h"
#include "security/protocol.h"

namespace security::testing {

inline constexpr int64_t kNow = 1'700'000'000;

struct Keys {
  SecretBytes owner = GenerateEd25519Key();
  SecretBytes subject = GenerateEd25519Key();
  SecretBytes device = GenerateEd25519Key();

  static std::string publicOf(const SecretBytes& k) { return Encode(k.view().substr(32)); }
};

// A policy for device "device-1" with network "net-1" whose local grant
// "grant-1" lets subject "agent" run "files.write" and "files.read" on
// resource "repo".
inline LocalPolicy samplePolicy(const Keys& k) {
  LocalGrant g;
  g.enabled = true;
  g.revision = 3;
  g.subject = "agent";
  g.actions = {"files.write", "files.read", "security.writer.acquire"};
  g.resources = {"repo"};
  g.notBefore = kNow - 3600;
  g.expires = kNow + 3600;

  NetworkPolicy n;
  n.ownerKey = Keys::publicOf(k.owner);
  n.grants["grant-1"] = g;

  LocalPolicy p;
  p.version = 1;
  p.device = "device-1";
  p.deviceKey = Keys::publicOf(k.device);
  p.revision = 7;
  p.networks["net-1"] = n;
  return p;
}

inline Grant sampleGrant(const Keys& k) {
  Grant g;
  g.version = 1;
  g.kind = "grant";
  g.network = "net-1";
  g.id = "grant-1";
  g.revision = 3;
  g.subject = "agent";
  g.subjectKey = Keys::publicOf(k.subject);
  g.target = "device-1";
  g.actions = {"files.write", "files.read", "security.writer.acquire"};
  g.resources = {"repo"};
  g.notBefore = kNow - 3600;
  g.expires = kNow + 3600;
  return g;
}

inline Command sampleCommand(std::string_view payload, std::string id = "cmd-1") {
  Command c;
  c.version = 1;
  c.kind = "command";
  c.network = "net-1";
  c.id = std::move(id);
  c.subject = "agent";
  c.target = "device-1";
  c.grantID = "grant-1";
  c.grantRevision = 3;
  c.action = "files.write";
  c.resource = "repo";
  c.epoch = 0;
  c.issued = kNow - 10;
  c.expires = kNow + 30;
  c.payloadHash = Hash(payload);
  return c;
}

inline Request signRequest(const Keys& k, const Grant& g, const Command& c) {
  return Request{Sign(g, k.owner.view()), Sign(c, k.subject.view())};
}

}  // namespace security::testing
