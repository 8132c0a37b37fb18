// Feeds arbitrary bytes to the strict reader as a request and as a local
// policy, and to envelope opening. Any refusal must be a Rejected code; a
// document that is accepted must re-encode to a canonical form that decodes
// to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/policy.h"
#include "security/protocol.h"

namespace {

template <class T>
void strictRoundTrip(std::string_view raw) {
  T out;
  try {
    security::Strict(raw, out);
  } catch (const security::Rejected&) {
    return;
  }
  std::string canonical = security::Canonical(out);
  T again;
  try {
    security::Strict(canonical, again);
  } catch (const security::Rejected&) {
    // A record decoded from a document that fits the limits re-encodes into
    // one that may exceed them only through escaping; anything else is a bug.
    if (canonical.size() <= raw.size()) abort();
    return;
  }
  if (security::Canonical(again) != canonical) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  strictRoundTrip<security::Request>(raw);
  strictRoundTrip<security::LocalPolicy>(raw);

  // Envelope opening: the first 44 bytes as the key text, the rest split in
  // half into body and signature texts.
  std::string_view key = raw.substr(0, std::min<size_t>(44, raw.size()));
  std::string_view rest = raw.substr(key.size());
  security::Signed s{std::string(rest.substr(0, rest.size() / 2)), std::string(rest.substr(rest.size() / 2))};
  security::Command c;
  try {
    security::openSigned(s, key, c);
  } catch (const security::Rejected&) {
  }
  return 0;
}
