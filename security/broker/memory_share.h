// Proofs that a network's owner handed something to another installation:
// the enrollment check of an owner-signed peer grant, and the memory-share
// packet that carries a network's memory configuration to another device.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "security/peer/channel.h"
#include "security/crypto.h"
#include "security/memory/references.h"
#include "security/protocol.h"
#include "security/record.h"

namespace security {

// Proves that the network owner enrolled device `target`, with key
// `targetKey`, as a peer of device `source`: the grant envelope must open
// under `owner` (its refusals pass through) and be the current peer grant of
// target on source, valid at `now`; otherwise "memory_enrollment_required".
// Reads no state.
void VerifyMemoryEnrollment(const Signed& packet, std::string_view owner, std::string_view network,
                            std::string_view source, std::string_view target, std::string_view targetKey,
                            int64_t now);

// The memory configuration a share carries: which log it is, whom it
// trusts, its content key and the chain heads the receiver must reach. The
// content key is wiped with the record and never printed.
struct MemoryMaterial {
  int64_t version = 0;
  std::string network;
  std::string agent;
  std::string ownerKey;
  std::string contentKey;
  Map<std::string> pins;
  Map<MemoryHead> heads;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &MemoryMaterial::version),      field("network", &MemoryMaterial::network),
                      field("agent", &MemoryMaterial::agent),          field("owner_key", &MemoryMaterial::ownerKey),
                      field("content_key", &MemoryMaterial::contentKey), field("pins", &MemoryMaterial::pins),
                      field("heads", &MemoryMaterial::heads)};
  }
  ~MemoryMaterial() { Wipe(contentKey); }
};

// The owner-signed body of a memory-share packet: one sending device, one
// receiving device, the receiver's request id, one write right and a window
// of at most 300 seconds.
struct MemoryShare {
  int64_t version = 0;
  std::string kind;
  std::string requestID;
  std::string source;
  std::string sourceKey;
  std::string target;
  std::string targetKey;
  bool allowWrite = false;
  int64_t issued = 0;
  int64_t expires = 0;
  MemoryMaterial material;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &MemoryShare::version),      field("kind", &MemoryShare::kind),
                      field("request_id", &MemoryShare::requestID), field("source", &MemoryShare::source),
                      field("source_key", &MemoryShare::sourceKey), field("target", &MemoryShare::target),
                      field("target_key", &MemoryShare::targetKey), field("allow_write", &MemoryShare::allowWrite),
                      field("issued", &MemoryShare::issued),        field("expires", &MemoryShare::expires),
                      field("material", &MemoryShare::material)};
  }
};

// The longest window of a share, in seconds.
inline constexpr int64_t kMaxMemoryShareWindow = 300;

// The material rule: version 1, network, agent and pinned authors are ids,
// 1 to 32 pins and at most 32 heads, every key 32 bytes of base64, every
// head of a pinned author with a sequence from 1 to 2^53-1 and a 64-digit
// lowercase hex hash.
bool validMemoryMaterial(const MemoryMaterial& material);

// The share rule: version 1, kind "memory-share", valid material, a request
// id of 16 to 80 id characters, distinct source and target ids, a window of
// at most 300 seconds, 32-byte keys, the source pinned with its key, and the
// target pinned with its key exactly when the share lets it write.
bool validMemoryShare(const MemoryShare& share);

// Signs a share with the network owner's signer: "invalid_memory_share" for
// a share that breaks the rule or no signer, "memory_owner_required" for a
// signer that is not the material's owner key; SignWith's refusals pass.
Signed SignMemoryShare(const MemoryShare& share, const Signer* owner);

// Opens a packet under the expected owner key (openSigned's refusals pass)
// and checks it against the receiving session's binding and the receiver's
// consent: "memory_share_binding_denied" unless the share passes the rule,
// names that owner, network, sender, receiver, request id and write right,
// and `now` lies in [issued, expires).
MemoryShare VerifyMemoryShare(const Signed& packet, const ChannelBinding& binding, std::string_view owner,
                              std::string_view requestID, bool allowWrite, int64_t now);

// The records that hold memory keys print only as fixed texts.
inline constexpr std::string_view kMemorySharePrinted = "<memory-share>";
inline constexpr std::string_view kMemoryMaterialPrinted = "<memory-material>";
inline std::ostream& operator<<(std::ostream& os, const MemoryShare&) { return os << kMemorySharePrinted; }
inline std::ostream& operator<<(std::ostream& os, const MemoryMaterial&) { return os << kMemoryMaterialPrinted; }

}  // namespace security
