// Feeds arbitrary bytes to the pairing decoders: the first byte picks the
// decoder, the rest is its input.
//   0: the pairing link decoder; a link it accepts must come back unchanged
//      from pairLink of the decoded invitation.
//   1: the pair request read of an enrollment (body text as it travels);
//      an accepted request must satisfy every rule the read promises.
//   2: a whole enrollment of a pair packet (strict JSON) against a node that
//      holds one fresh invitation, whose secret the input may embed by
//      writing "$" in the packet's mac.
//   3: the pair response read (body text as it travels, strict JSON into the
//      response record).
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/served_node.h"
#include "security/broker/invite.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace {

// A node that holds one fresh invitation.
struct Fixture : fuzzing::ServedNode {
  security::Invitation invitation;
  Fixture() : ServedNode("pairing-fuzz") {
    // A fixed clock keeps the invitation fresh however long the run.
    const int64_t now = server->now();
    server->clock = [now] { return now; };
    invitation = security::Invite(*server, "net-1");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void linkDecoder(std::string_view input) {
  security::Invitation inv;
  try {
    inv = security::decodePairLink(input);
  } catch (const security::Rejected&) {
    return;
  }
  // The link text of an accepted invitation is canonical only when its JSON
  // was; decoding the re-encoded link must give the same record.
  const std::string again = security::pairLink(inv);
  if (security::Canonical(security::decodePairLink(again)) != security::Canonical(inv)) abort();
}

void requestRead(std::string_view input) {
  security::PairRequest r;
  std::string raw;
  try {
    r = security::readPairRequest(input, &raw);
  } catch (const security::Rejected& e) {
    if (e.code() != "pair_request_invalid") abort();
    return;
  }
  if (raw.size() > security::kMaxPairRequest || r.version != 1 || r.kind != "pair-request" ||
      r.invitation.size() != 32 || !security::isID(r.invitation) || !security::isID(r.peer)) {
    abort();
  }
}

void enrollment(std::string_view input) {
  Fixture& f = fixture();
  security::PairPacket packet;
  try {
    security::Strict(input, packet);
  } catch (const security::Rejected&) {
    return;
  }
  if (packet.mac == "$") packet.mac = security::pairMAC(f.invitation.secret, packet.body);
  try {
    security::Enroll(*f.server, packet);
  } catch (const std::exception&) {
  }
}

void responseRead(std::string_view input) {
  std::string raw;
  if (!security::decodeCanonical(input, -1, raw)) return;
  security::joinResponse r;
  try {
    security::Strict(raw, r);
  } catch (const security::Rejected&) {
    return;
  }
  // An accepted response is read back from its own canonical form.
  if (!(security::Strict<security::joinResponse>(security::Canonical(r)) == r)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      linkDecoder(input);
      break;
    case 1:
      requestRead(input);
      break;
    case 2:
      enrollment(input);
      break;
    default:
      responseRead(input);
      break;
  }
  return 0;
}
