// Feeds arbitrary bytes to the readers of a network's per-peer records: the
// sharing setting, the pull cursor and the outgoing delivery. The first byte
// picks the record and, for the delivery, whether the rest is sealed here
// under the node's state key with the record's additional data (so the
// bytes reach the strict decoder and the readability rules) or written as
// the raw file. Each reader must refuse only with its own codes; a record it
// accepts must be bound to the asked network and peer and hold what its
// checks promise. In the JSON, "@peer-key" and "@owner" stand for the peer's
// enrolled key and the network owner key, so inputs can name them.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "fuzz/served_node.h"
#include "security/broker/event_sync.h"
#include "security/broker/memory_delivery.h"
#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/broker/sharing_settings.h"
#include "security/encoding.h"

namespace {

const std::string kPeer = "peer-1";
const std::string kPeerKey = security::Encode(std::string(32, 'p'));

// The one enrolled peer of the fuzzed network.
class OnePeer : public security::PeerServices {
 public:
  std::string PeerPublic(security::Server&, const std::string& network, const std::string& peer) override {
    if (network != "net-1" || peer != kPeer) throw security::Rejected("peer_not_enrolled");
    return kPeerKey;
  }
};

struct Fixture {
  std::string base;
  std::unique_ptr<security::Server> server;
  std::string dir;
  std::string owner;
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "delivery-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    base = pattern;
    security::Provision(base + "/node", "dev-1", "net-1");
    security::Services services;
    services.peer = std::make_shared<OnePeer>();
    server = security::Server::OpenWithLocalRoles(base + "/node", "", "", services);
    server->initializeMemory("net-1");
    dir = server->memoryDirectory("net-1");
    owner = server->livePolicy().networks.at("net-1").ownerKey;
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string substituted(std::string text, const Fixture& f) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"@peer-key", kPeerKey}, {"@owner", f.owner}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

const std::set<std::string> kStrictCodes = {"invalid_json", "json_limits", "duplicate_or_invalid_key",
                                            "trailing_json", "invalid_schema"};

std::set<std::string> with(std::set<std::string> codes, std::initializer_list<std::string> more) {
  codes.insert(more);
  return codes;
}

void sharing(Fixture& f, const std::string& bytes) {
  security::writePrivateBytes(f.dir + "/share-" + security::Hash(kPeer) + ".json", bytes);
  security::memorySharing s;
  if (!fuzzing::refusedWith(with(kStrictCodes, {"memory_sharing_trust_changed"}),
                            [&] { s = security::loadMemorySharing(*f.server, "net-1", kPeer); })) {
    if (s.version != 1 || s.network != "net-1" || s.peer != kPeer || s.peerKey != kPeerKey || s.ownerKey != f.owner) {
      abort();
    }
  }
}

void cursor(Fixture& f, const std::string& bytes) {
  security::writePrivateBytes(f.dir + "/cursor-" + security::Hash(kPeer) + ".json", bytes);
  int64_t offset = -1;
  if (!fuzzing::refusedWith({"memory_cursor_denied"},
                            [&] { offset = security::MemorySyncOffset(*f.server, "net-1", kPeer); })) {
    if (offset < 0 || offset > security::kMaxMemoryOffset) abort();
  }
}

void delivery(Fixture& f, const std::string& bytes, bool seal) {
  const std::string path = f.dir + "/outgoing-" + security::Hash(kPeer) + ".enc";
  if (seal) {
    security::AEAD cipher = f.server->stateCipher();
    const std::string aad = security::deliveryAAD(f.server->Policy.device, "net-1", kPeer);
    security::privateJSON(path, security::sealVault(cipher, bytes, aad));
  } else {
    security::writePrivateBytes(path, bytes);
  }
  security::memoryDeliveryState state;
  std::lock_guard<std::mutex> lock(f.server->mu);
  if (fuzzing::refusedWith(with(kStrictCodes, {"memory_delivery_corrupt", "memory_delivery_trust_changed"}),
                           [&] { state = security::loadDelivery(*f.server, "net-1", kPeer); })) {
    return;
  }
  const security::MemoryDelivery& d = state.delivery;
  if (state.network != "net-1" || state.peer != kPeer || state.peerKey != kPeerKey || state.ownerKey != f.owner ||
      !security::isID(d.requestID) || d.digest != security::deliveryDigest(state.packet) ||
      (d.phase != security::kDeliveryPrepared && d.phase != security::kDeliveryUnknown &&
       d.phase != security::kDeliveryDelivered)) {
    abort();
  }
  fuzzing::refusedWith({"memory_delivery_corrupt"}, [&] { security::deliveryPacketExpiry(state); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::string bytes = substituted(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), f);
  switch (data[0] % 4) {
    case 0:
      sharing(f, bytes);
      break;
    case 1:
      cursor(f, bytes);
      break;
    case 2:
      delivery(f, bytes, true);
      break;
    default:
      delivery(f, bytes, false);
      break;
  }
  return 0;
}
