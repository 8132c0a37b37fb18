// Feeds arbitrary bytes to the readers of power membership packets, wake
// offers and wake permissions. The first byte picks the reader; the rest is
// the signed body, signed here with the key the reader expects (so the bytes
// reach the strict decoder and the checks behind the signature), and once
// more as an unsigned packet read as JSON. Every reader must refuse only with
// its own codes, and whatever it accepts must hold what the checks promise.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/served_node.h"
#include "security/broker/power_membership.h"
#include "security/broker/wake_offer.h"
#include "security/crypto.h"
#include "security/encoding.h"

namespace {

constexpr int64_t kNow = 1'700'000'000;

fuzzing::ServedNode& node() {
  static fuzzing::ServedNode n("power-fuzz");
  static bool clocked = [] {
    n.server->clock = [] { return kNow; };
    return true;
  }();
  (void)clocked;
  return n;
}

void membership(const std::string& body, security::Server& s) {
  const security::SecretBytes owner = s.credentials.ownerKey();
  security::Ed25519Signer signer(owner.view());
  const security::Signed packet = security::signBytes(body, &signer);
  security::powerMembership m;
  const std::set<std::string> codes{"power_membership_invalid", "power_membership_expired",
                                    "power_membership_local_key_missing"};
  if (fuzzing::refusedWith(codes, [&] { m = security::verifyPowerMembers(s, "net-1", packet); })) return;
  if (body.size() > security::kMaxPowerMembershipBody || m.members.empty() ||
      m.members.size() > security::kMaxPowerMembers || m.expires < kNow || m.issued >= m.expires) {
    abort();
  }
  for (size_t i = 1; i < m.members.size(); ++i) {
    if (!(m.members[i - 1].device < m.members[i].device)) abort();
  }
}

void offer(const std::string& body, const security::Server& s) {
  const security::SecretBytes device = s.credentials.deviceKey();
  security::Ed25519Signer signer(device.view());
  const security::Signed packet = security::signBytes(body, &signer);
  std::string decoded;
  security::wakeOfferResult record;
  if (fuzzing::refusedWith({"wake_offer_invalid"},
                  [&] { record = security::readWakeOffer(packet, "net-1", "phone", kNow, decoded); })) {
    return;
  }
  if (decoded != body || record.target != "phone" || record.state != "completed") abort();
  fuzzing::refusedWith({"wake_offer_expired"},
              [&] { security::checkWakeOffer(packet, decoded, record, s.Policy.deviceKey, "key", kNow); });
}

void permission(const std::string& body, const security::Server& s) {
  const security::SecretBytes device = s.credentials.deviceKey();
  security::Ed25519Signer signer(device.view());
  const security::Signed packet = security::signBytes(body, &signer);
  security::wakePermission p;
  if (fuzzing::refusedWith({"wake_permission_invalid", "wake_permission_expired"}, [&] {
        p = security::verifyWakePermission(packet, s.Policy.deviceKey, "net-1", "dev-1", kNow);
      })) {
    return;
  }
  if (p.generation <= 0 || p.expires < kNow || p.target != "dev-1" || p.configuration.size() != 64) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  security::Server& s = *node().server;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      membership(body, s);
      break;
    case 1:
      offer(body, s);
      break;
    default:
      permission(body, s);
      break;
  }
  // The same bytes as an unsigned packet: refused before any state is read.
  security::Signed raw;
  if (security::Ordinary(body, raw)) {
    fuzzing::refusedWith({"power_membership_invalid"}, [&] { security::verifyPowerMembers(s, "net-1", raw); });
    fuzzing::refusedWith({"wake_permission_invalid"},
                [&] { security::verifyWakePermission(raw, s.Policy.deviceKey, "net-1", "dev-1", kNow); });
  }
  return 0;
}
