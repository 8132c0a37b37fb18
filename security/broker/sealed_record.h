// The read of a sealed JSON record that an installer or the node itself
// placed in a network's memory directory: the pending-rewrite check, the
// private read of the {"nonce", "data"} wrapper, the seal and the strict
// decode of the plaintext, each failure under the record kind's own code.
#pragma once

#include <string>
#include <string_view>

#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/broker/server.h"
#include "security/rejected.h"

namespace security {

// The codes of one sealed record kind.
struct SealedRecordCodes {
  const char* recovery;     // a ".new" sibling exists or cannot be ruled out
  const char* unavailable;  // missing, not private, too large, not a wrapper
  const char* corrupt;      // bad base64, nonce size, seal or plaintext
};

// Refuses `codes.recovery` unless "<path>.new" is known not to exist.
inline void requireNoPendingRewrite(const std::string& path, const SealedRecordCodes& codes) {
  bool pending = true;
  try {
    pending = entryExists(path + ".new");
  } catch (...) {
  }
  if (pending) throw Rejected(codes.recovery);
}

// Decodes a record's plaintext strictly (262144 bytes, 4096 values); false
// on any refusal. The installers' records and the fuzz target share it.
template <class T>
bool decodeSealedPlaintext(std::string_view plain, T& out) {
  try {
    Strict(plain, out);
    return true;
  } catch (...) {
    return false;
  }
}

// Reads and opens the sealed record at `path` under `aad`. The state
// cipher's error passes unchanged.
template <class T>
T openSealedRecord(const Server& s, const std::string& path, std::string_view aad, const SealedRecordCodes& codes) {
  requireNoPendingRewrite(path, codes);
  MemoryVault vault;
  try {
    readPrivate(path, vault);
  } catch (...) {
    throw Rejected(codes.unavailable);
  }
  AEAD cipher = s.stateCipher();
  std::string plain;
  T record;
  bool ok = openVault(cipher, vault, aad, plain) && decodeSealedPlaintext(plain, record);
  Wipe(plain);
  if (!ok) throw Rejected(codes.corrupt);
  return record;
}

}  // namespace security
