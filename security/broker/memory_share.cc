/*
 * Checks and signs two kinds of owner-signed packet: the grant that enrolls a peer device, and the
 * share that hands a network's memory configuration to another device. One rule, validMemoryShare,
 * guards both ends: signing refuses a share that breaks it, and verification applies it again once
 * the envelope has opened. Nothing here keeps state, and the caller supplies the time.
 */
#include "security/broker/memory_share.h"

#include "security/broker/pairing.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

constexpr size_t kMaxPins = 32;
constexpr size_t kMaxHeads = 32;
constexpr size_t kMinRequestID = 16;
constexpr size_t kMaxRequestID = 80;

}  // namespace

void VerifyMemoryEnrollment(const Signed& packet, std::string_view owner, std::string_view network,
                            std::string_view source, std::string_view target, std::string_view targetKey,
                            int64_t now) {
  Grant g;
  openSigned(packet, owner, g);
  // In the grant, subject is the enrolled device and target is the device it may reach, so
  // g.target is compared with source.
  const bool ok = g.version == 1 && g.kind == "grant" && g.network == network && g.id == peerGrantID(target) &&
                  g.subject == target && g.subjectKey == targetKey && g.target == source && g.revision != 0 &&
                  g.notBefore <= now && now < g.expires;
  if (!ok) throw Rejected("memory_enrollment_required");
}

bool validMemoryMaterial(const MemoryMaterial& m) {
  if (m.version != 1 || !isID(m.network) || !isID(m.agent)) return false;
  if (m.pins.empty() || m.pins.size() > kMaxPins || m.heads.size() > kMaxHeads) return false;
  if (!isCanonicalBase64(m.ownerKey, 32) || !isCanonicalBase64(m.contentKey, 32)) return false;
  for (const auto& [device, key] : m.pins) {
    if (!isID(device) || !isCanonicalBase64(key, 32)) return false;
  }
  for (const auto& [author, head] : m.heads) {
    if (m.pins.count(author) == 0 || head.sequence < 1 || head.sequence > uint64_t(kMaxSafeInteger) ||
        !isLowerHex(head.hash, 64)) {
      return false;
    }
  }
  return true;
}

bool validMemoryShare(const MemoryShare& s) {
  if (s.version != 1 || s.kind != "memory-share" || !validMemoryMaterial(s.material)) return false;
  if (!isID(s.requestID) || s.requestID.size() < kMinRequestID || s.requestID.size() > kMaxRequestID) return false;
  if (!isID(s.source) || !isID(s.target) || s.source == s.target) return false;
  // With issued positive and expires above it, the subtraction in the last test cannot overflow.
  if (s.issued <= 0 || s.expires <= s.issued || s.expires > kMaxSafeInteger ||
      s.expires - s.issued > kMaxMemoryShareWindow) {
    return false;
  }
  if (!isCanonicalBase64(s.sourceKey, 32) || !isCanonicalBase64(s.targetKey, 32)) return false;
  const auto& pins = s.material.pins;
  auto source = pins.find(s.source);
  if (source == pins.end() || source->second != s.sourceKey) return false;
  auto target = pins.find(s.target);
  // A writer must be pinned with the key it is addressed by. A read-only target must not be pinned
  // at all, even with its right key, so the pins and the write right cannot disagree.
  if (s.allowWrite) return target != pins.end() && target->second == s.targetKey;
  return target == pins.end();
}

Signed SignMemoryShare(const MemoryShare& share, const Signer* owner) {
  // The null test has to come first, as the next check dereferences the signer.
  if (owner == nullptr || !validMemoryShare(share)) throw Rejected("invalid_memory_share");
  if (Encode(owner->publicKey()) != share.material.ownerKey) throw Rejected("memory_owner_required");
  return SignWith(share, owner);
}

MemoryShare VerifyMemoryShare(const Signed& packet, const ChannelBinding& binding, std::string_view owner,
                              std::string_view requestID, bool allowWrite, int64_t now) {
  MemoryShare s;
  openSigned(packet, owner, s);
  // The envelope proves only who signed. The material names an owner of its own, which can differ
  // from the signer, so it is compared as well.
  const bool ok = validMemoryShare(s) && s.material.ownerKey == owner && s.material.network == binding.network &&
                  s.source == binding.peer && s.sourceKey == binding.peerSigningKey && s.target == binding.local &&
                  s.targetKey == binding.localSigningKey && s.requestID == requestID &&
                  s.allowWrite == allowWrite && s.issued <= now && now < s.expires;
  if (!ok) throw Rejected("memory_share_binding_denied");
  return s;
}

}  // namespace security
