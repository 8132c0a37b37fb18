// Feeds arbitrary bytes to the joiner's readers of outside input: a pair
// response packet (its body as it travels and as decoded JSON) checked
// against a fixed pending join, a join record and a pinned account
// enrollment as read from disk, and a memory-share body with its rules.
// Refusals must be Rejected codes; a response that passes must be bound to
// the join, and a share that passes the rule must re-encode to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/broker/join.h"
#include "security/broker/memory_share.h"
#include "security/broker/pinned_enrollment.h"

namespace {

const security::joinState& fixedJoin() {
  static const security::joinState state = [] {
    security::joinState s;
    s.invitation.version = 1;
    s.invitation.id = std::string(32, 'a');
    s.invitation.secret = security::Encode(std::string(32, 's'));
    s.invitation.network = "net-a";
    s.invitation.target = "inviter";
    s.invitation.ownerKey = security::Encode(std::string(32, 'o'));
    s.invitation.deviceKey = security::Encode(std::string(32, 'd'));
    s.invitation.expires = 2000;
    return s;
  }();
  return state;
}

const std::string kKey = security::Encode(std::string(32, 'k'));

template <class F>
void refusalOnly(F&& f) {
  try {
    f();
  } catch (const security::Rejected&) {
  }
}

void response(const std::string& body) {
  const security::joinState& state = fixedJoin();
  security::PairPacket packet{body, security::pairMAC(state.invitation.secret, body)};
  refusalOnly([&] {
    security::joinResponse r = security::verifyJoinResponse(state, packet, "joiner", kKey, 1000);
    if (r.peer != "joiner" || r.invitation != state.invitation.id) abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  response(std::string(raw));
  response(security::Encode(raw));

  refusalOnly([&] {
    security::joinState state;
    security::Strict(raw, state);
    (void)security::validJoinInvitation(state.invitation);
  });

  refusalOnly([&] {
    security::PinnedEnrollment e;
    security::Strict(raw, e);
    (void)e.Digest();
    e.Validate("joiner", kKey, 1000);
  });

  refusalOnly([&] {
    security::MemoryShare share;
    security::Strict(raw, share);
    if (security::validMemoryShare(share)) {
      std::string canonical = security::Canonical(share);
      security::MemoryShare again;
      security::Strict(canonical, again);
      if (security::Canonical(again) != canonical || !security::validMemoryShare(again)) abort();
    }
  });
  return 0;
}
