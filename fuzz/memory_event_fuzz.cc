// Feeds arbitrary bytes to the memory log's line reading: the strict
// envelope decoder, then OpenMemory under a fixed binding, pin and content
// key. Any refusal must be a Rejected code; an event that opens must carry a
// valid header and payload of the binding, and re-encode to a line that
// opens to the same event.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "security/memory/event.h"

namespace {

// The 64-byte private key form (seed, then public key) of a fixed seed.
std::string fixedSigningKey() {
  const std::string seed(32, '\x22');
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1) {
    abort();
  }
  EVP_PKEY_free(key);
  return seed + pub;
}

// The binding, pin and content key of the seed event in fuzz/seeds.
struct Fixed {
  std::string key = std::string(32, '\x11');
  security::MemoryBinding binding{"net-1", "agent-1"};
  security::Ed25519Signer signer{fixedSigningKey()};
  std::map<std::string, std::string> pins{{"alpha", security::Encode(signer.publicKey())}};
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixed& f = fixed();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  security::Signed event;
  security::OpenedMemory opened;
  try {
    security::Strict(line, event);
    opened = security::OpenMemory(event, f.binding, f.pins, f.key);
  } catch (const security::Rejected&) {
    return 0;
  }
  if (!security::memoryHeaderOK(opened.header) || !security::memoryPayloadOK(opened.payload) ||
      opened.header.network != f.binding.network || opened.header.author != "alpha") {
    abort();
  }
  security::Signed again = security::Strict<security::Signed>(security::Canonical(event));
  security::OpenedMemory reopened = security::OpenMemory(again, f.binding, f.pins, f.key);
  if (!(reopened.header == opened.header) || !(reopened.payload == opened.payload)) abort();
  return 0;
}
