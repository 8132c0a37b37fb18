// The read of a sealed JSON record that an installer or the node itself
// placed in a network's memory directory: the pending-rewrite check, the
// private read of the {"nonce", "data"} wrapper, the seal and the strict
// decode of the plaintext, each failure under the record kind's own code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "security/broker/memory_book.h"
#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/rejected.h"

namespace security {

// The codes of one sealed record kind: the same three as a memory book's.
using SealedRecordCodes = MemoryBookCodes;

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

// Reads and opens the sealed record at `path` under `aad` through the
// memory book reader; a missing record is unavailable. The state cipher's
// error passes unchanged.
template <class T>
T openSealedRecord(const Server& s, const std::string& path, std::string_view aad, const SealedRecordCodes& codes) {
  std::optional<std::string> plain = readMemoryBook(s, path, aad, codes);
  if (!plain) throw Rejected(codes.unavailable);
  T record;
  const bool ok = decodeSealedPlaintext(*plain, record);
  Wipe(*plain);
  if (!ok) throw Rejected(codes.corrupt);
  return record;
}

}  // namespace security
