/*
 * Judges signed wake offers and permissions by the keys, names and time passed in, and throws a
 * code on refusal. An offer takes two calls: readWakeOffer yields a record that is not yet
 * verified, so the caller can look up the key of its sender, and checkWakeOffer then verifies the
 * signature over the same body. A permission needs one call, because its key is already known.
 */
#include "security/broker/wake_offer.h"

#include "security/crypto.h"
#include "security/desktop.h"
#include "security/encoding.h"

namespace security {
namespace {

// Whether `body` (decoded) carries a valid signature under the base64 key.
bool signatureValid(const Signed& packet, const std::string& body, const std::string& key) {
  std::string rawKey, signature;
  return decodeCanonical(key, 32, rawKey) && decodeCanonical(packet.signature, 64, signature) &&
         Ed25519Verify(rawKey, body, signature);
}

// Whether `t` lies in [from, to] (no overflow for any 64-bit inputs).
bool within(int64_t t, int64_t now, int64_t before, int64_t after) {
  // Both ends count: with now = 1000, before = 65 and after = 5, the range is 935 to 1005.
  return t >= now - before && t <= now + after;
}

template <class R>
bool resultOK(const wakeResult<R>& r, const std::string& network, const std::string& target) {
  return r.version == 1 && r.kind == "resource-result" && r.network == network && r.target == target &&
         r.state == "completed" && r.error.empty();
}

}  // namespace

wakeOfferResult readWakeOffer(const Signed& packet, const std::string& network, const std::string& requester,
                              int64_t now, std::string& body) {
  wakeOfferResult record;
  try {
    body = Decode(packet.body, -1);
    // The catch below takes this refusal too and throws the same code again.
    if (body.size() > kMaxWakeRecordBody) throw Rejected("wake_offer_invalid");
    Strict(body, record);
  } catch (const std::exception&) {
    throw Rejected("wake_offer_invalid");
  }
  if (!resultOK(record, network, requester) || !within(record.issued, now, kWakeOfferAge, kDesktopSkew)) {
    throw Rejected("wake_offer_invalid");
  }
  return record;
}

void checkWakeOffer(const Signed& packet, const std::string& body, const wakeOfferResult& record,
                    const std::string& targetKey, const std::string& requesterKey, int64_t now) {
  if (!signatureValid(packet, body, targetKey)) throw Rejected("wake_offer_signature");
  const wakeTargetOffer& o = record.result;
  // The offer repeats the names of the record around it with the roles turned: the record's sender
  // is the offer's target, and its target is the requester.
  if (o.protocol != 1 || o.kind != "wake-offer" || o.network != record.network || o.target != record.sender ||
      o.requester != record.target || o.requesterKey != requesterKey ||
      !within(o.expires, now, 0, kWakeOfferLifetime) || o.configuration.size() != 64 ||
      o.interfaces.size() > kMaxWakeOfferInterfaces) {
    throw Rejected("wake_offer_expired");
  }
}

wakePermission verifyWakePermission(const std::optional<Signed>& packet, const std::string& key,
                                    const std::string& network, const std::string& target, int64_t now) {
  if (!packet) throw Rejected("wake_permission_required");
  wakePermissionResult record;
  std::string body;
  // The signature is verified before Strict runs, so a body that fails it is not parsed.
  if (!decodeCanonical(packet->body, -1, body) || body.size() > kMaxWakeRecordBody ||
      !signatureValid(*packet, body, key)) {
    throw Rejected("wake_permission_invalid");
  }
  try {
    Strict(body, record);
  } catch (const std::exception&) {
    throw Rejected("wake_permission_invalid");
  }
  // An end at or before the issue skips the subtraction, which would wrap as unsigned. Otherwise,
  // issued at 1000, an end of 605800 passes (604800 seconds) and 605801 does not.
  const wakePermission& p = record.result;
  // The end may lie at most a week after the issue: checked as a difference
  // so that no sum can overflow.
  const bool lifetimeOK = p.expires <= record.issued || uint64_t(p.expires) - uint64_t(record.issued) <=
                                                            uint64_t(kWakePermissionLifetime);
  // A permission is issued by the target for itself, so sender and target must be the same device.
  if (!resultOK(record, network, target) || record.sender != target ||
      !within(record.issued, now, kWakePermissionLifetime, kDesktopSkew) || p.kind != "wake-permission" ||
      p.network != network || p.target != target || p.configuration.size() != 64 || p.generation <= 0 ||
      p.expires < now || !lifetimeOK) {
    throw Rejected("wake_permission_expired");
  }
  return p;
}

}  // namespace security
