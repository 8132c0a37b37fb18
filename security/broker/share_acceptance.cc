/*
 * Moves a network's memory between two installations in one signed packet. prepareMemoryShare
 * copies the sender's agent, keys, writer pins and heads into a share and signs it with the owner
 * key; AcceptMemoryShare checks such a packet against the local consent and live policy and turns
 * it into this installation's configuration. Both write through saveShareConfig, which drops the
 * cached store before the new settings are saved. The acceptance locks the server mutex itself;
 * the other two expect it held.
 */
#include "security/broker/share_acceptance.h"

#include <mutex>
#include <optional>

#include "security/broker/memory_share.h"
#include "security/broker/private_file.h"
#include "security/broker/receive_consent.h"
#include "security/broker/server.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace security {
namespace {

// The installed configuration of a network, or nothing when it has none.
std::optional<memoryConfig> installedConfig(Server& s, const std::string& network) {
  try {
    return s.loadMemoryConfig(network);
  } catch (const Rejected& r) {
    // Only this code means that nothing is installed. A configuration that exists but fails to
    // load must not look absent, or the acceptance would skip checkReplacement and overwrite it.
    if (r.code() != "memory_not_initialized") throw;
  }
  return std::nullopt;
}

// A share may add writers, never drop or re-key one, and never move the
// network to another log, content key or owner.
void checkReplacement(const memoryConfig& installed, const MemoryMaterial& m) {
  if (installed.agent != m.agent || installed.contentKey != m.contentKey || installed.ownerKey != m.ownerKey) {
    throw Rejected("memory_replacement_denied");
  }
  // Walks the installed pins, so a device found only in the share passes. With {a: k1} installed,
  // {a: k1, b: k2} is taken, while {b: k2} and {a: k2} are refused.
  for (const auto& [device, key] : installed.pins) {
    auto pin = m.pins.find(device);
    if (pin == m.pins.end() || pin->second != key) throw Rejected("memory_pin_replacement_denied");
  }
}

}  // namespace

void AcceptMemoryShare(Server& s, const Signed& packet, const ChannelBinding& b) {
  std::lock_guard<std::mutex> lock(s.mu);
  const auto [dir, live] = beginPeerCall(s, b, "memory_peer_revoked");

  std::optional<MemoryConsent> found;
  try {
    found = readReceiveConsent(dir);
  } catch (const std::exception&) {
  }
  if (!found) throw Rejected("memory_local_consent_required");
  MemoryConsent& consent = *found;

  auto n = live.networks.find(b.network);
  const std::string owner = n == live.networks.end() ? std::string() : n->second.ownerKey;
  if (!consentBound(consent, b, b.peerSigningKey, live.device, live.deviceKey, owner) ||
      b.local != live.device || b.localSigningKey != live.deviceKey) {
    throw Rejected("memory_consent_binding_denied");
  }

  const std::string digest = memoryDigest(packet);
  const int64_t now = s.now();
  switch (consentState(consent, now)) {
    case ConsentState::received:
      // Returns before VerifyMemoryShare, which is given the current time, so a repeat can still
      // be acknowledged after the share's own window.
      if (consent.acceptedDigest == digest) return;
      throw Rejected("memory_consent_already_used");
    case ConsentState::expired:
    case ConsentState::cancelled:
      throw Rejected("memory_consent_expired");
    default:
      break;
  }

  MemoryShare share = VerifyMemoryShare(packet, b, consent.ownerKey, consent.requestID, consent.allowWrite, now);
  const MemoryMaterial& m = share.material;
  if (std::optional<memoryConfig> installed = installedConfig(s, b.network)) checkReplacement(*installed, m);

  memoryConfig cfg;
  cfg.version = 1;
  cfg.network = m.network;
  cfg.agent = m.agent;
  cfg.ownerKey = m.ownerKey;
  cfg.deviceKey = live.deviceKey;
  cfg.contentKey = m.contentKey;
  cfg.pins = m.pins;
  cfg.readOnly = !consent.allowWrite;
  cfg.minimumHeads = m.heads;
  saveShareConfig(s, cfg);

  // Marked last because a received consent returns early above. Marked first, a crash before the
  // configuration write would leave the repeated packet acknowledged with nothing installed.
  consent.acceptedDigest = digest;
  privateJSON(dir + "/" + kReceiveConsentFile, consent);
}

Signed prepareMemoryShare(Server& s, const std::string& network, const std::string& peer,
                          const std::string& requestID, bool allowWrite) {
  if (s.closed) throw Rejected("broker_closed");
  const LocalPolicy live = s.livePolicy();
  const std::string peerKey = s.services().peer->PeerPublic(s, network, peer);
  Server::OpenedMemory opened = s.openMemory(network);
  const memoryConfig& config = opened.config;

  SecretBytes ownerKey;
  try {
    ownerKey = s.credentials.ownerKey();
  } catch (const std::exception&) {
    throw Rejected("memory_owner_required");
  }
  Ed25519Signer owner(ownerKey.view());
  if (Encode(owner.publicKey()) != config.ownerKey || config.readOnly) throw Rejected("memory_owner_required");

  auto pinned = config.pins.find(peer);
  // An unpinned peer passes with either right; a pinned one needs allowWrite and an unchanged key.
  if (pinned != config.pins.end() && !(allowWrite && pinned->second == peerKey)) {
    throw Rejected("memory_writer_change_requires_rotation");
  }

  opened.store->CheckHeads(config.minimumHeads);
  const MemoryHeads heads = opened.store->Heads();

  const int64_t now = s.now();
  MemoryShare share;
  share.version = 1;
  share.kind = "memory-share";
  share.requestID = requestID;
  share.source = live.device;
  share.sourceKey = live.deviceKey;
  share.target = peer;
  share.targetKey = peerKey;
  share.allowWrite = allowWrite;
  share.issued = now;
  share.expires = now + kMaxMemoryShareWindow;
  MemoryMaterial& m = share.material;
  m.version = 1;
  m.network = network;
  m.agent = config.agent;
  m.ownerKey = config.ownerKey;
  m.contentKey = config.contentKey;
  m.pins = config.pins;
  if (allowWrite) m.pins[peer] = peerKey;
  m.heads = Map<MemoryHead>(heads);
  Signed packet = SignMemoryShare(share, &owner);
  owner.close();

  // Signing comes first, so a failure there leaves the pins as they were. The heads were read
  // earlier because this save closes the cached store.
  if (allowWrite) {
    memoryConfig next = config;
    next.pins = m.pins;
    saveShareConfig(s, next);
  }
  return packet;
}

void saveShareConfig(Server& s, const memoryConfig& cfg) {
  auto cached = s.memory.find(cfg.network);
  if (cached != s.memory.end()) {
    // Moved out of the map before the erase, so the store object outlives its entry until Close
    // has run.
    std::shared_ptr<MemoryStore> store = std::move(cached->second);
    s.memory.erase(cached);
    store->Close();
  }
  s.saveMemoryConfig(cfg);
}

}  // namespace security
